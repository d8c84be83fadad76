// Release: a LARGE block's mapping goes back to the system at once; a TINY
// or SMALL block is marked free and its zone merged, and a zone left wholly
// free is unmapped unless it is the only one of its class.
#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>

#include "zu_index.h"
#include "zu_malloc_internal.h"
#include "zu_stats.h"
#include "zu_watch.h"

using namespace zu;

namespace {

// free must leave errno as it found it, munmap included.
void unmap_zone(t_zone *zone)
{
	const int saved_errno = errno;
	stats::zone_unmapped(zone);
	munmap(zone, zone->size);
	errno = saved_errno;
}

// A zone that a release left wholly free goes back to the system unless it
// is the only zone of its class (or the dump is printing it).
void reclaim_if_empty(t_zone *zone)
{
	t_block *first = first_block(zone);
	if (is_allocated(first) || BLOCK_HEADER_SIZE + first->size != zone->size - ZONE_HEADER_SIZE)
		return;
	t_zone **head = list_head(zone->type);
	if ((*head == zone && zone->next == nullptr) || zone == g_zone_being_printed)
		return;
	index::zone_removed(zone);
	unlink_zone(head, zone);
	unmap_zone(zone);
}

// The merge around one released block, found through the index. Free
// blocks are never adjacent before the release, so only the free block in
// front of it and the one behind it can merge with it, and the result is
// the one a pass over the whole zone gives.
void release_indexed(t_zone *zone, t_block *block)
{
	t_block *next = successor(block);
	const bool next_free = header_fits(zone, next) && !is_allocated(next);
	t_block *before = index::free_block_before(zone, block);
	if (before != nullptr && successor(before) == block)
	{
		before->size += BLOCK_HEADER_SIZE + block->size;
		if (next_free)
		{
			before->size += BLOCK_HEADER_SIZE + next->size;
			index::block_taken(zone, next);
		}
		index::block_resized(zone, before);
	}
	else
	{
		if (next_free)
		{
			block->size += BLOCK_HEADER_SIZE + next->size;
			index::block_moved(zone, next, block);
		}
		else
			index::block_freed(zone, block);
	}
	reclaim_if_empty(zone);
}

}  // namespace

extern "C" void free(void *ptr) noexcept
{
	on_entry(Call::free);
	release(ptr);
}

void zu::release(void *ptr)
{
	MutexGuard guard(g_mut);
	if (ptr == nullptr)
		return;
	t_block *block = block_of(ptr);
	t_zone *zone = block->zone;
	if (zone->type == LARGE)
	{
		unlink_zone(&g_state.large, zone);
		unmap_zone(zone);
		return;
	}
	block->allocated = 0;
	if (index::ready(zone->type))
		release_indexed(zone, block);
	else
		defrag_zone(zone);
}

// One forward pass over the whole zone: a free block absorbs every free
// block that follows it, whose header stays behind as stale payload bytes.
// The zone's index is read again from the headers afterwards.
extern "C" void defrag_zone(t_zone *zone)
{
	char *limit = zone_end(zone) - BLOCK_HEADER_SIZE;
	t_block *block = first_block(zone);
	while (bytes(block) + block->size < limit)
	{
		t_block *next = successor(block);
		if (!is_allocated(block) && !is_allocated(next))
			block->size += BLOCK_HEADER_SIZE + next->size;
		else
			block = next;
	}
	index::rebuild_zone(zone);
	if (block == first_block(zone) && !is_allocated(block))
		reclaim_if_empty(zone);
}
