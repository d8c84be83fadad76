// Block operations: every change to the headers of a TINY or SMALL zone,
// each with the matching change to the free-block index, in one place.
//
// The split rule lives here and only here: when a block is cut to size
// bytes and more than one header's worth is left over, the rest becomes a
// free block behind it; a remainder of 32 bytes or less stays with the
// block.
//
// Every function here runs under g_mut.
#ifndef ZU_BLOCK_OPS_H
#define ZU_BLOCK_OPS_H

#include <cstddef>

#include "index/zu_index.h"
#include "zu_check.h"
#include "zu_malloc_internal.h"

namespace zu {

// Hands out the free block for size bytes by the split rule. in_index: the
// block is one of the index's free blocks (a fit, when given, is where the
// index found it).
void *take_block(t_zone *zone, t_block *block, size_t size, bool in_index = true,
	const index::Fit *fit = nullptr) ZU_REQUIRES(g_mut);

// An allocated block becomes size bytes in place: it first absorbs its free
// successor next (when next is not null), then gives back what lies beyond
// size by the split rule.
void resize_allocated(t_zone *zone, t_block *block, t_block *next, size_t size) ZU_REQUIRES(g_mut);

// Marks an allocated block free and merges it with its free neighbours
// (the zone is merged as a whole when the class has no index), then
// reclaims the zone if it has become wholly free. checked is the zone's
// check::entry_for(), when the caller has it at hand.
void release_block(t_zone *zone, t_block *block, registry::ZoneEntry *checked) ZU_REQUIRES(g_mut);
inline void release_block(t_zone *zone, t_block *block) ZU_REQUIRES(g_mut)
{
	release_block(zone, block, check::entry_for(zone));
}

// Hands out size bytes at gap bytes into the free block's payload; the gap
// in front (0, or at least one header) stays a free block of its own.
void *carve_aligned(t_zone *zone, t_block *block, size_t gap, size_t size) ZU_REQUIRES(g_mut);

// The free block absorbs the free block behind it, whose header stays as
// stale payload bytes. Headers and block map (checked is the zone's
// check::entry_for()) only: the caller tells the index.
inline void absorb_successor(registry::ZoneEntry *checked, t_block *block)
{
	t_block *next = successor(block);
	check::start_erased(checked, next);
	block->size += BLOCK_HEADER_SIZE + next->size;
}

}  // namespace zu

#endif
