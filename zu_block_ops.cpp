// Block operations (see zu_block_ops.h).
#include "zu_block_ops.h"

#include "zu_zone_ops.h"

namespace zu {

using block_ops::record_for;
using block_ops::replace_free;
using block_ops::split_block;

namespace {

// The merge around one released block, found through the index. Free
// blocks are never adjacent before the release, so only the free block in
// front of it and the one behind it can merge with it, and the result is
// the one a pass over the whole zone gives.
[[gnu::always_inline]] inline void merge_indexed(t_zone *zone, t_block *block, registry::ZoneEntry *checked)
	ZU_REQUIRES(g_mut)
{
	t_block *next = successor(block);
	const bool has_next = header_fits(zone, next);
	if (has_next)
		check::successor_header(checked, next, block);
	const bool next_free = has_next && !is_allocated(next);
	// One lookup of the zone's record for every change below.
	index::ZoneRecord *record = record_for(zone, checked);
	t_block *before = index::free_block_before(record, block);
	// The block in front is read only to be merged: checked then.
	if (before != nullptr && successor(before) == block)
	{
		check::neighbour(checked, before, block);
		absorb_successor(checked, before);
		if (next_free)
		{
			absorb_successor(checked, before);
			index::block_taken(record, next);
		}
		index::block_resized(record, before);
	}
	else if (next_free)
	{
		absorb_successor(checked, block);
		replace_free(record, next, block);
	}
	else
		replace_free(record, nullptr, block);
}

}  // namespace

void *take_block(t_zone *zone, t_block *block, size_t size, bool in_index)
{
	return block_ops::take(zone, block, size, in_index, nullptr, check::entry_for(zone));
}

void resize_allocated(t_zone *zone, t_block *block, t_block *next, size_t size)
{
	registry::ZoneEntry *checked = check::entry_for(zone);
	if (next != nullptr)
		absorb_successor(checked, block);
	replace_free(record_for(zone, checked), next, split_block(zone, block, size, checked));
}

void release_block(t_zone *zone, t_block *block, registry::ZoneEntry *checked)
{
	// Asked first: a rebuild reads the headers, and must not see the block
	// free before it is merged.
	const bool indexed = index::ready(zone->type);
	block->allocated = 0;
	check::set_allocated(checked, block, false);
	if (indexed)
	{
		merge_indexed(zone, block, checked);
		reclaim_if_empty(zone);
	}
	else
		defrag_zone(zone);
}

void *carve_aligned(t_zone *zone, t_block *block, size_t gap, size_t size)
{
	if (gap == 0)
		return take_block(zone, block, size);
	t_block *aligned = reinterpret_cast<t_block *>(bytes(block) + gap);
	write_header(aligned, block->size - gap, false, zone);
	registry::ZoneEntry *checked = check::entry_for(zone);
	check::start_written(checked, aligned);
	block->size = gap - BLOCK_HEADER_SIZE;
	index::block_resized(record_for(zone, checked), block);
	// The aligned block is taken at once, so it never enters the index.
	return take_block(zone, aligned, size, false);
}

}  // namespace zu
