// Release: a LARGE block's zone leaves its list at once; a TINY or SMALL
// block is marked free and merged with its free neighbours, and a zone left
// wholly free leaves its list unless it is the only one of its class. A
// zone that leaves its list goes to the mapping cache or back to the system.
#include <cstdlib>

#include "index/zu_index.h"
#include "zu_block_ops.h"
#include "zu_check.h"
#include "zu_combine.h"
#include "zu_malloc_internal.h"
#include "zu_watch.h"
#include "zu_zone_ops.h"

using namespace zu;

extern "C" void free(void *ptr) noexcept
{
	on_entry(Call::free);
	release(ptr);
}

// free(NULL) touches nothing, so it needs no lock.
void zu::release(void *ptr)
{
	if (ptr == nullptr)
		return;
	combine::release(ptr);
}

// One forward pass over the whole zone: a free block absorbs every free
// block that follows it, whose header stays behind as stale payload bytes.
// The zone's index is read again from the headers afterwards.
extern "C" void defrag_zone(t_zone *zone)
{
	registry::ZoneEntry *checked = check::entry_for(zone);
	check::zone_header(checked);
	// A LARGE zone's one block is allocated: nothing to merge, and no
	// block map to check its header against.
	if (check::zone_type(zone, checked) == LARGE)
		return;
	char *limit = zone_end(zone) - BLOCK_HEADER_SIZE;
	t_block *block = first_block(zone);
	// Each header is checked before its size leads on, the first one too.
	check::successor_header(checked, block, nullptr);
	while (bytes(block) + block->size < limit)
	{
		t_block *next = successor(block);
		check::neighbour(checked, next, block);
		if (!is_allocated(block) && !is_allocated(next))
			absorb_successor(checked, block);
		else
			block = next;
	}
	index::rebuild_zone(zone);
	if (!is_allocated(block) && fills_zone(zone, block))
		reclaim_empty(zone);
}
