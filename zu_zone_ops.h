// Zone operations: mapping a zone, putting it at the head of its list, and
// taking it out and unmapping it again. Every function here runs under
// g_mut.
#ifndef ZU_ZONE_OPS_H
#define ZU_ZONE_OPS_H

#include <cstddef>

#include "zu_malloc_internal.h"

namespace zu {

// Mapping length for a request: one page more than the whole pages in it.
// False when the length does not fit in a size_t.
[[nodiscard]] bool mapping_length(size_t request, size_t *length);

// A fresh zone of type for request bytes, covered by one block (allocated
// or free), at the head of its list; null when it cannot be mapped. The
// index is not told. A caller that copies `copied` bytes into the block at
// once says so: a mapping from the cache is then not cleared where they go.
[[nodiscard]] t_zone *new_zone(t_zone_type type, size_t request, bool allocated, size_t copied = 0)
	ZU_REQUIRES(g_mut);

// A LARGE zone for request bytes with its one allocated block.
[[nodiscard]] t_zone *map_large_zone(size_t request) ZU_REQUIRES(g_mut);

// What allocating a LARGE zone for request bytes, copying the first keep
// bytes of zone's payload into it and releasing zone leaves, with the pages
// moved instead of copied: a new mapping at the head of the list, the old
// one gone, every byte behind the kept ones zero. Null, with zone as it
// was, when the pages cannot be moved.
[[nodiscard]] t_zone *remap_large_zone(t_zone *zone, size_t request, size_t keep) ZU_REQUIRES(g_mut);

// The same by a copy of the keep bytes at from, zone's payload, done in one
// step, so that a mapping from the cache is cleared only where the copy
// does not land. Null, with zone as it was, when no zone can be had.
[[nodiscard]] t_zone *copy_large_zone(t_zone *zone, const void *from, size_t request, size_t keep)
	ZU_REQUIRES(g_mut);

// realloc moves a LARGE block's pages only when it keeps more than this
// many bytes of it, and copies them otherwise.
constexpr size_t kLargeCopiedAtMost = size_t{64} << 10;

// How often remap_large_zone has moved a zone, and copy_large_zone copied
// one (for tests).
[[nodiscard]] unsigned long large_remaps();
[[nodiscard]] unsigned long large_copies();

// How often a zone's mapping or its registry records, refused by the
// system while the mapping cache held some, were asked for again once the
// cache had given its mappings back (for tests).
[[nodiscard]] unsigned long cache_retries() ZU_REQUIRES(g_mut);
// Of the next fresh mappings of zones (those the cache does not serve),
// skip are made and the count after them refused with ENOMEM, as the
// system refuses them under a cap (a test hook's).
void fail_mappings_for_testing(unsigned skip, unsigned count) ZU_REQUIRES(g_mut);

// A LARGE block's release: its zone leaves the list and the system. The
// zone's header is one that the pointer's check found sound, or a fresh
// one.
void release_large_zone(t_zone *zone) ZU_REQUIRES(g_mut);

// A zone that a release left wholly free goes back to the system unless it
// is the only zone of its class (or the dump is printing it).
void reclaim_empty(t_zone *zone) ZU_REQUIRES(g_mut);
// The free block fills the whole zone: the zone is wholly free, which a
// release decides from the block that it merged (so from checked headers
// only). Both tests made, one branch taken: whether the merged block is the
// first is as random as the program's frees, and it is almost never the
// whole zone.
// zone_size is the zone's, from its header or from the registry.
[[nodiscard]] inline bool fills_zone(t_zone *zone, const t_block *block, size_t zone_size)
{
	return (block == first_block(zone)) & (BLOCK_HEADER_SIZE + block->size == zone_size - ZONE_HEADER_SIZE);
}
[[nodiscard]] inline bool fills_zone(t_zone *zone, const t_block *block)
{
	return fills_zone(zone, block, zone->size);
}

}  // namespace zu

#endif
