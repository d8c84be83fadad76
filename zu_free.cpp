// Release: a LARGE block's mapping goes back to the system at once; a TINY
// or SMALL block is marked free and its zone merged, and a zone left wholly
// free is unmapped unless it is the only one of its class.
#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>

#include "zu_malloc_internal.h"

using namespace zu;

namespace {

// free must leave errno as it found it, munmap included.
void unmap_zone(t_zone *zone)
{
	const int saved_errno = errno;
	munmap(zone, zone->size);
	errno = saved_errno;
}

}  // namespace

extern "C" void free(void *ptr) noexcept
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
	defrag_zone(zone);
}

// One forward pass over the whole zone: a free block absorbs every free
// block that follows it, whose header stays behind as stale payload bytes.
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
	if (block != first_block(zone) || is_allocated(block))
		return;
	t_zone **head = list_head(zone->type);
	if ((*head == zone && zone->next == nullptr) || zone == g_zone_being_printed)
		return;
	unlink_zone(head, zone);
	unmap_zone(zone);
}
