// Fixed-size slots with a free list, for the allocator's own records (the
// zone registry's entries and block maps, the index's zone records and tree
// nodes): never from malloc, which these records serve.
//
// Slots are carved from chunks that a mapping function gets from the
// system, in address order and only when one is handed out, so a chunk's
// pages are touched as the slots in them are used: a process with a few
// zones pays a few pages, not whole chunks. Chunks are kept for the life of
// the process (a chunk cannot be returned while any slot in it is live).
//
// Runs under g_mut.
#ifndef ZU_SLOTS_H
#define ZU_SLOTS_H

#include <cstddef>

namespace zu {

class Slots
{
public:
	using MapFunction = void *(*)(size_t length);

	// Slots of slot bytes (at least a pointer's), from chunks of chunk bytes
	// or of one slot when that is larger.
	constexpr Slots(size_t slot, size_t chunk, MapFunction map)
		: slot_(slot < sizeof(void *) ? sizeof(void *) : slot), chunk_(chunk), map_(map)
	{
	}

	// Null when the system refuses a new chunk.
	[[nodiscard]] void *get()
	{
		if (free_ != nullptr)
		{
			void *slot = free_;
			free_ = *static_cast<void **>(slot);
			return slot;
		}
		if (next_ == end_ && !grow())
			return nullptr;
		void *slot = next_;
		next_ += slot_;
		return slot;
	}

	void put(void *slot)
	{
		*static_cast<void **>(slot) = free_;
		free_ = slot;
	}

	[[nodiscard]] size_t slot() const { return slot_; }

private:
	[[nodiscard]] bool grow()
	{
		const size_t chunk = slot_ > chunk_ ? slot_ : chunk_;
		char *memory = static_cast<char *>(map_(chunk));
		if (memory == nullptr)
			return false;
		next_ = memory;
		end_ = memory + chunk / slot_ * slot_;
		return true;
	}

	size_t slot_;
	size_t chunk_;
	MapFunction map_;
	void *free_ = nullptr;
	char *next_ = nullptr;  // the chunk's next slot never handed out
	char *end_ = nullptr;
};

}  // namespace zu

#endif
