// Block operations (see zu_block_ops.h).
#include "zu_block_ops.h"

#include "zu_zone_ops.h"

namespace zu {

using block_ops::record_for;
using block_ops::replace_free;
using block_ops::split_block;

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

void *carve_aligned(t_zone *zone, t_block *block, size_t gap, size_t size)
{
	if (gap == 0)
		return take_block(zone, block, size);
	t_block *aligned = reinterpret_cast<t_block *>(bytes(block) + gap);
	const size_t was = block->size;
	registry::ZoneEntry *checked = check::entry_for(zone);
	// The block's change first, as in a split.
	block->size = gap - BLOCK_HEADER_SIZE;
	check::size_written(checked, block, was, gap - BLOCK_HEADER_SIZE);
	write_header(aligned, was - gap, false, zone);
	check::start_written(checked, aligned, was - gap);
	index::block_resized(record_for(zone, checked), block);
	// The aligned block is taken at once, so it never enters the index.
	return take_block(zone, aligned, size, false);
}

}  // namespace zu
