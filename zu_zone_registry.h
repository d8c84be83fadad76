// The zone registry: which addresses belong to a live zone of this
// allocator, and where the blocks of each TINY and SMALL zone start. free,
// realloc and malloc_usable_size look a pointer up here before they read
// anything it points at.
//
//   page map    address >> 12 to the zone's entry, a two-level radix table:
//               every page of a TINY or SMALL zone (a header can lie
//               anywhere in it), the first page of a LARGE zone and the
//               page of its aligned payload's second header (the only
//               places a LARGE header can lie)
//   block map   per TINY or SMALL zone, one bit per 16 bytes for "a block
//               starts here" and one for "that block is allocated", kept
//               beside the headers so that a forged or overwritten header
//               disagrees with it
//
// The block map is written where the headers are (zu_block_ops, the first
// block in zu_zone_ops). A zone that has a block starting off the 16-byte
// grid (add_tiny and add_small take any size) cannot be represented; it is
// marked irregular and its checks walk its headers instead.
//
// Memory: 8 bytes of page map per zone page, 2 bits per 16 bytes of a
// TINY or SMALL zone (192 bytes for a TINY zone, 6.3 KiB for a SMALL one),
// 64 bytes per zone, all in mappings of its own. A zone whose entry cannot
// be had is not made (its mapping is returned and the allocation fails),
// so no live zone is ever unchecked.
//
// Every function here runs under g_mut.
#ifndef ZU_ZONE_REGISTRY_H
#define ZU_ZONE_REGISTRY_H

#include <cstddef>
#include <cstdint>

#include "zu_malloc_internal.h"

namespace zu::registry {

constexpr size_t kGrain = 16;

struct ZoneEntry
{
	t_zone *zone;
	size_t size;          // the zone's size when it was made
	t_zone_type type;
	bool irregular;       // a block start off the grid: walk the headers
	uint64_t *starts;     // TINY and SMALL: bit i = a block starts at zone + 16 i
	uint64_t *allocated;  // bit i = the block there is allocated
	t_block *aligned;     // LARGE: the second header of an aligned payload
};

// Registers a fresh zone, covered by its first block. False when no memory
// could be had; nothing is registered then.
[[nodiscard]] bool add(t_zone *zone);
// Forgets a zone that is about to be unmapped (nothing when it is not
// registered); remembers its range for the report of a later stale pointer.
void remove(t_zone *zone);
// A LARGE zone's pages are about to move to target: true when the registry
// has what it needs to follow them there (so large_moved cannot fail).
[[nodiscard]] bool ready_for_large_at(const void *target);
// The LARGE zone at was (no longer mapped there) now lies at zone.
void large_moved(const t_zone *was, t_zone *zone);
// Forgets every zone (the test hook that resets the heap).
void remove_all();

// The entry of the live zone that holds address in one of its registered
// pages, or null. Reads nothing outside the registry.
[[nodiscard]] ZoneEntry *entry_at(const void *address);
// The entry of zone itself, or null when zone is not a live zone.
[[nodiscard]] ZoneEntry *find_entry_of(const t_zone *zone);
// Consecutive header changes mostly touch one zone: its entry is kept.
extern ZoneEntry *g_last __attribute__((visibility("hidden")));
[[nodiscard]] inline ZoneEntry *entry_of(const t_zone *zone)
{
	if (g_last != nullptr && g_last->zone == zone)
		return g_last;
	return find_entry_of(zone);
}
// A LARGE zone's aligned payload got its second header at block. False
// when no memory could be had for its page.
[[nodiscard]] bool set_aligned(t_zone *zone, t_block *block);
// The zone released last that held address (zone and size), for reports.
[[nodiscard]] bool released_zone_at(const void *address, const t_zone **zone, size_t *size,
	t_zone_type *type);

// The block map.
[[nodiscard]] inline size_t bit_of(const ZoneEntry &entry, const void *block)
{
	return static_cast<size_t>(static_cast<const char *>(block) - reinterpret_cast<const char *>(entry.zone)) / kGrain;
}
[[nodiscard]] inline bool test(const uint64_t *bits, size_t i)
{
	return (bits[i / 64] >> (i % 64) & 1) != 0;
}
// A block now starts at block (free), or no longer does; its allocated bit.
// A start off the grid makes the zone irregular (its checks walk).
inline void start_written(ZoneEntry &entry, const t_block *block)
{
	const size_t offset = static_cast<size_t>(reinterpret_cast<const char *>(block) - reinterpret_cast<const char *>(entry.zone));
	if (offset % kGrain != 0)
	{
		entry.irregular = true;
		return;
	}
	const size_t i = offset / kGrain;
	entry.starts[i / 64] |= uint64_t{1} << (i % 64);
	entry.allocated[i / 64] &= ~(uint64_t{1} << (i % 64));
}
inline void start_erased(ZoneEntry &entry, const t_block *block)
{
	const size_t offset = static_cast<size_t>(reinterpret_cast<const char *>(block) - reinterpret_cast<const char *>(entry.zone));
	if (offset % kGrain != 0)
		return;
	const size_t i = offset / kGrain;
	entry.starts[i / 64] &= ~(uint64_t{1} << (i % 64));
	entry.allocated[i / 64] &= ~(uint64_t{1} << (i % 64));
}
inline void set_allocated(ZoneEntry &entry, const t_block *block, bool allocated)
{
	const size_t offset = static_cast<size_t>(reinterpret_cast<const char *>(block) - reinterpret_cast<const char *>(entry.zone));
	if (offset % kGrain != 0)
		return;
	const size_t i = offset / kGrain;
	const uint64_t bit = uint64_t{1} << (i % 64);
	entry.allocated[i / 64] = allocated ? entry.allocated[i / 64] | bit : entry.allocated[i / 64] & ~bit;
}
// The highest block start below i and the lowest above it in a regular
// zone, or SIZE_MAX.
[[nodiscard]] size_t start_before(const ZoneEntry &entry, size_t i);
[[nodiscard]] size_t start_after(const ZoneEntry &entry, size_t i);

}  // namespace zu::registry

#endif
