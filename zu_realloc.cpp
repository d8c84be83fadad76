// realloc: in place where the block stays in its class and it, or it with a
// free successor, has room; otherwise a move to a new allocation. A LARGE
// block always moves. The mutex is released around the move's calls to
// malloc and free, which take it themselves.
#include <cstdint>
#include <cstdlib>

#include "libzu.h"
#include "zu_index.h"
#include "zu_malloc_internal.h"
#include "zu_watch.h"

using namespace zu;

namespace {

// True when a block of this zone type must leave its class for size. A
// class is only ever left upwards.
bool is_upgraded(size_t size, t_zone_type type)
{
	return (size > SMALL_MAX && type != LARGE) || (size > TINY_MAX && type != SMALL);
}

// Writes a free block of surplus bytes (its header included) behind the
// first size bytes of block's payload, trims block to size, and returns
// the new free block.
t_block *split_behind(t_block *block, size_t size, size_t surplus)
{
	t_block *rest = reinterpret_cast<t_block *>(bytes(payload_of(block)) + size);
	write_header(rest, surplus - BLOCK_HEADER_SIZE, false, block->zone);
	block->size = size;
	return rest;
}

// The block's successor inside its zone, or null when the block is last.
t_block *successor_in_zone(t_block *block)
{
	t_block *next = successor(block);
	if (bytes(next) > zone_end(block->zone) - BLOCK_HEADER_SIZE)
		return nullptr;
	return next;
}

// Resizes a TINY or SMALL block that stays in its class, if it can be done
// in place; returns false when the block must move.
bool resize_in_place(t_block *block, size_t size)
{
	t_block *next = successor_in_zone(block);
	const bool next_free = next != nullptr && !is_allocated(next);
	if (size > block->size)
	{
		if (!next_free || block->size + BLOCK_HEADER_SIZE + next->size < size)
			return false;
		const size_t total = block->size + BLOCK_HEADER_SIZE + next->size;
		if (total - size > BLOCK_HEADER_SIZE)
			index::block_moved(block->zone, next, split_behind(block, size, total - size));
		else
		{
			block->size = total;
			index::block_taken(block->zone, next);
		}
		return true;
	}
	size_t surplus = block->size - size;
	if (next_free)
		surplus += BLOCK_HEADER_SIZE + next->size;
	if (surplus > BLOCK_HEADER_SIZE)
	{
		t_block *rest = split_behind(block, size, surplus);
		if (next_free)
			index::block_moved(block->zone, next, rest);
		else
			index::block_freed(block->zone, rest);
	}
	return true;
}

// Entered with the lock held; allocate and release are malloc and free
// without counting a call of their own. copies the smaller of the caller's size and
// the old block's size.
void *move_block(MutexGuard &guard, void *ptr, size_t size, size_t copy_limit)
{
	guard.unlock();
	void *moved = allocate(size);
	if (moved == nullptr)
		return nullptr;
	guard.lock();
	const size_t old_size = block_of(ptr)->size;
	zu_memcpy(moved, ptr, copy_limit <= old_size ? copy_limit : old_size);
	guard.unlock();
	release(ptr);
	return moved;
}

}  // namespace

// realloc(NULL, size) is malloc(size) for every size, 0 included: programs
// take a null result of realloc(NULL, 0) for running out of memory.
extern "C" void *realloc(void *ptr, size_t size) noexcept
{
	on_entry(Call::realloc);
	if (ptr == nullptr)
		return allocate(size);
	if (size == 0)
	{
		release(ptr);
		return nullptr;
	}
	const size_t copy_limit = size;
	if (!round_request(size, &size))
	{
		stats::count_refused();
		return nullptr;
	}
	MutexGuard guard(g_mut);
	t_block *block = block_of(ptr);
	t_zone *zone = block->zone;
	if (zone->type == LARGE || is_upgraded(size, zone->type) || !resize_in_place(block, size))
		return move_block(guard, ptr, size, copy_limit);
	return ptr;
}
