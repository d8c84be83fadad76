// The index's own memory: anonymous mappings, never malloc (the index runs
// under g_mut, inside malloc itself), and fixed-size records carved from
// chunks of them.
//
// Every request for memory may fail; callers then drop the class's index
// and the walks over the headers take over. The test hook below makes that
// happen on demand, at the request a test chooses.
#ifndef ZU_INDEX_MEMORY_H
#define ZU_INDEX_MEMORY_H

#include <cstddef>

#include "zu_slots.h"

namespace zu::index {

// Null when the system refuses, or when a test asked for a failure.
[[nodiscard]] void *map_bytes(size_t length);
void unmap_bytes(void *memory, size_t length);
// A mapping that no test can refuse (for a request already counted).
[[nodiscard]] void *map_system(size_t length);

// Of the next requests for memory (mappings and pool records), `skip` are
// served and the `count` after them fail; count 0 turns failures off.
void fail_memory_for_testing(unsigned skip, unsigned count);
// Counts one request: true when a test wants it to fail.
[[nodiscard]] bool refused_for_testing();

// Fixed-size records with a free list, from 64 KiB chunks (zu_slots.h):
// 64 KiB holds 1365 tree nodes, few enough mapping calls for a heap of a
// million free blocks. A record lies at a multiple of its size from the
// chunk's start, which is page-aligned.
template <class T>
class Pool
{
public:
	[[nodiscard]] T *get()
	{
		if (refused_for_testing())
			return nullptr;
		return static_cast<T *>(slots_.get());
	}
	void put(T *record) { slots_.put(record); }

private:
	static_assert(sizeof(T) % alignof(T) == 0 && sizeof(T) >= sizeof(void *));
	static constexpr size_t kChunk = 64 * 1024;
	Slots slots_{sizeof(T), kChunk, map_system};
};

}  // namespace zu::index

#endif
