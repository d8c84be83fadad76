// The free-block index: a cache that lets first fit and merging find their
// blocks without walking the zones.
//
// The headers stay the one source of truth; the index only remembers where
// the free blocks of each TINY and SMALL zone are and how large they are,
// so it can be rebuilt from the headers at any time. It lives in mappings
// of its own (never from malloc) and writes nothing inside the zones.
//
//   zone order  per class, the zones in creation order (a list runs newest
//               first, so the newest zone is the last slot), with a max tree
//               over the slots: "the newest zone that has a free block of at
//               least n bytes" is one descent.
//   free tree   per zone, a treap of its free blocks keyed by address and
//               augmented with the largest size below each node: "the lowest
//               free block of at least n bytes" and "the free block in front
//               of this one" are one descent each.
//   zone table  an open-addressing hash from zone address to its record.
//
// Memory: 48 bytes per free block, 24 per zone, plus the slot arrays and
// the zone table.
// When the index cannot get memory for a class, that class drops its index
// and is served by the plain walks over the headers until a later attempt
// to rebuild it succeeds; results are the same either way.
//
// Every function here runs under g_mut.
#ifndef ZU_INDEX_H
#define ZU_INDEX_H

#include <cstddef>

#include "zu_malloc_internal.h"

namespace zu::index {

// True when the class's zones are indexed; tries to rebuild a dropped index
// now and then.
[[nodiscard]] bool ready(t_zone_type type);

// A zone made by add_page (one free block) has entered its list.
void zone_added(t_zone *zone);
// A zone is about to be unmapped.
void zone_removed(t_zone *zone);

// The block that first fit takes for size in an indexed class: the lowest
// free block of at least size bytes in the newest zone that has one. Null
// when no zone has one.
[[nodiscard]] t_block *find_first_fit(t_zone_type type, size_t size);

// Changes to a zone's set of free blocks, made after the headers are
// written. block_freed adds a free block, block_taken removes one, and
// block_resized refreshes the size of one that stays free.
void block_freed(t_zone *zone, t_block *block);
void block_taken(t_zone *zone, t_block *block);
void block_resized(t_zone *zone, t_block *block);
// The free block at from is now the free block at to, with no other free
// block between the two: its node is moved, not removed and added.
void block_moved(t_zone *zone, t_block *from, t_block *to);

// The highest free block below block in its zone, or null.
[[nodiscard]] t_block *free_block_before(t_zone *zone, t_block *block);

// Forgets what is known of zone's blocks and reads them again from its
// headers.
void rebuild_zone(t_zone *zone);

}  // namespace zu::index

#endif
