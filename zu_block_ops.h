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
#include "zu_zone_ops.h"

namespace zu {

// The free block absorbs the free block behind it, whose header stays as
// stale payload bytes. Headers and block map (checked is the zone's
// check::entry_for()) only: the caller tells the index.
inline void absorb_successor(registry::ZoneEntry *checked, t_block *block)
{
	t_block *next = successor(block);
	const size_t was = block->size;
	const size_t size = was + BLOCK_HEADER_SIZE + next->size;
	// The successor's note goes before the block's: they can share a word.
	check::start_erased(checked, next, next->size);
	block->size = size;
	check::size_written(checked, block, was, size);
}

// The steps that the operations below share, inline so that the take of a
// fit (take_fit) is compiled for what it knows.
namespace block_ops {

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

// The split rule on the headers alone: cuts block to size bytes and writes
// the rest as a free block behind it when the rule says so. Returns that
// free block, or null when nothing was split off.
[[gnu::always_inline]] inline t_block *split_block(t_zone *zone, t_block *block, size_t size,
	registry::ZoneEntry *checked)
{
	const size_t was = block->size;
	const size_t remainder = was - size;
	if (remainder <= BLOCK_HEADER_SIZE)
		return nullptr;
	// The block's change first: its note may have to go from the word in
	// which the rest's starts.
	block->size = size;
	check::size_written(checked, block, was, size);
	t_block *rest = reinterpret_cast<t_block *>(bytes(payload_of(block)) + size);
	write_header(rest, remainder - BLOCK_HEADER_SIZE, false, zone);
	check::start_written(checked, rest, remainder - BLOCK_HEADER_SIZE);
	return rest;
}

// take_block and take_fit; checked is the zone's check::entry_for().
[[gnu::always_inline]] inline void *take(t_zone *zone, t_block *block, size_t size, bool in_index,
	const index::Fit *fit, registry::ZoneEntry *checked) ZU_REQUIRES(g_mut)
{
	if (in_index)
		check::fit(checked, block, size);
	// The block map first: no header has been written since the check read
	// what it needs, so nothing it found is read again.
	check::set_allocated(checked, block, true);
	t_block *rest = split_block(zone, block, size, checked);
	replace_free(fit != nullptr ? fit->record : record_for(zone, checked), in_index ? block : nullptr, rest, fit);
	block->allocated = 1;
	return payload_of(block);
}

// The merge around one released block, found through the index. Free
// blocks are never adjacent before the release, so only the free block in
// front of it and the one behind it can merge with it, and the result is
// the one a pass over the whole zone gives. Returns the free block that
// holds the released one now.
[[nodiscard, gnu::always_inline]] inline t_block *merge_indexed(t_zone *zone, t_block *block,
	registry::ZoneEntry *checked) ZU_REQUIRES(g_mut)
{
	// One lookup of the zone's record for every change below. The free
	// block in front comes from the index alone, so its header is on its
	// way in while the successor's is read and checked: in a large heap,
	// two cache misses at once in place of one after the other.
	index::ZoneRecord *record = record_for(zone, checked);
	t_block *before = index::free_block_before(record, block);
	if (before != nullptr)
		__builtin_prefetch(before);
	t_block *next = successor(block);
	const bool has_next = header_fits(zone, next, check::zone_size(zone, checked));
	if (has_next)
		check::successor_header(checked, next, block);
	const bool next_free = has_next && !is_allocated(next);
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
		return before;
	}
	if (next_free)
	{
		absorb_successor(checked, block);
		replace_free(record, next, block);
	}
	else
		replace_free(record, nullptr, block);
	return block;
}

// Marks an allocated block free and merges it with its free neighbours
// (the zone is merged as a whole when the class has no index), then
// reclaims the zone if it has become wholly free. checked is the zone's
// check::entry_for(). Inline in free's work, its one caller.
[[gnu::always_inline]] inline void release(t_zone *zone, t_block *block, registry::ZoneEntry *checked)
	ZU_REQUIRES(g_mut)
{
	// Asked first: a rebuild reads the headers, and must not see the block
	// free before it is merged.
	const bool indexed = index::ready(check::zone_type(zone, checked));
	check::set_allocated(checked, block, false);
	block->allocated = 0;
	if (indexed)
	{
		if (fills_zone(zone, merge_indexed(zone, block, checked), check::zone_size(zone, checked)))
			reclaim_empty(zone);
	}
	else
		defrag_zone(zone);
}

}  // namespace block_ops

// Hands out the free block for size bytes by the split rule. in_index: the
// block is one of the index's free blocks.
void *take_block(t_zone *zone, t_block *block, size_t size, bool in_index = true) ZU_REQUIRES(g_mut);

// The same for the block that index::find_first_fit found, in the zone
// where it found it, inline: the fit's record names the zone's registry
// entry, so nothing is looked up.
[[gnu::always_inline]] inline void *take_fit(const index::Fit &fit, size_t size) ZU_REQUIRES(g_mut)
{
	return block_ops::take(fit.record->zone, fit.block, size, true, &fit,
		check::enabled() ? fit.record->entry : nullptr);
}

// An allocated block becomes size bytes in place: it first absorbs its free
// successor next (when next is not null), then gives back what lies beyond
// size by the split rule.
void resize_allocated(t_zone *zone, t_block *block, t_block *next, size_t size) ZU_REQUIRES(g_mut);

// Hands out size bytes at gap bytes into the free block's payload; the gap
// in front (0, or at least one header) stays a free block of its own.
void *carve_aligned(t_zone *zone, t_block *block, size_t gap, size_t size) ZU_REQUIRES(g_mut);

}  // namespace zu

#endif
