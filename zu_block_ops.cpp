// Block operations (see zu_block_ops.h).
#include "zu_block_ops.h"

#include "zu_zone_ops.h"

namespace zu {

namespace {

// The zone's index::record_of(): the registry's entry names it when the
// checks keep one, which saves the zone table's lookup.
[[nodiscard, gnu::always_inline]] inline index::ZoneRecord *record_for(const t_zone *zone,
	const registry::ZoneEntry *checked) ZU_REQUIRES(g_mut)
{
	return checked != nullptr ? checked->record : index::record_of(zone);
}

// The index's free block `was` (null: none) is now the free block `now`
// (null: none), with no other free block between them; record is the
// zone's index::record_of().
[[gnu::always_inline]] inline void replace_free(index::ZoneRecord *record, t_block *was, t_block *now,
	const index::Fit *fit = nullptr) ZU_REQUIRES(g_mut)
{
	if (was != nullptr && now != nullptr)
		index::block_moved(record, was, now, fit);
	else if (was != nullptr)
		index::block_taken(record, was, fit);
	else if (now != nullptr)
		index::block_freed(record, now);
}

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

namespace {

// The split rule on the headers alone: cuts block to size bytes and writes
// the rest as a free block behind it when the rule says so. Returns that
// free block, or null when nothing was split off.
[[gnu::always_inline]] inline t_block *split_block(t_zone *zone, t_block *block, size_t size,
	registry::ZoneEntry *checked)
{
	const size_t remainder = block->size - size;
	if (remainder <= BLOCK_HEADER_SIZE)
		return nullptr;
	t_block *rest = reinterpret_cast<t_block *>(bytes(payload_of(block)) + size);
	write_header(rest, remainder - BLOCK_HEADER_SIZE, false, zone);
	check::start_written(checked, rest);
	block->size = size;
	return rest;
}

}  // namespace

void *take_block(t_zone *zone, t_block *block, size_t size, bool in_index, const index::Fit *fit)
{
	// A fit's record names the zone's entry: no lookup.
	registry::ZoneEntry *checked = !check::enabled() ? nullptr
	                             : fit != nullptr    ? fit->record->entry
	                                                 : registry::entry_of(zone);
	if (in_index)
		check::fit(checked, block, size);
	t_block *rest = split_block(zone, block, size, checked);
	replace_free(fit != nullptr ? fit->record : record_for(zone, checked), in_index ? block : nullptr, rest, fit);
	block->allocated = 1;
	check::set_allocated(checked, block, true);
	return payload_of(block);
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
