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

// Fixed-size records with a free list. Chunks are kept for the life of the
// process: a heap that had many free blocks once is likely to have them
// again, and a chunk cannot be returned while any record in it is live.
template <class T>
class Pool
{
public:
	[[nodiscard]] T *get()
	{
		if (refused_for_testing() || (free_ == nullptr && !grow()))
			return nullptr;
		Slot *slot = free_;
		free_ = slot->next;
		return reinterpret_cast<T *>(slot);
	}
	void put(T *record)
	{
		Slot *slot = reinterpret_cast<Slot *>(record);
		slot->next = free_;
		free_ = slot;
	}

private:
	union Slot
	{
		Slot *next;
		alignas(T) unsigned char bytes[sizeof(T)];
	};
	// 64 KiB holds 1365 tree nodes: few enough mapping calls for a heap of
	// a million free blocks, little memory tied up for a heap of ten.
	static constexpr size_t kChunk = 64 * 1024;

	[[nodiscard]] bool grow()
	{
		auto *slots = static_cast<Slot *>(map_system(kChunk));
		if (slots == nullptr)
			return false;
		for (size_t i = 0; i < kChunk / sizeof(Slot); ++i)
		{
			slots[i].next = free_;
			free_ = &slots[i];
		}
		return true;
	}

	Slot *free_ = nullptr;
};

}  // namespace zu::index

#endif
