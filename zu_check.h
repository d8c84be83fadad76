// The heap checks: every pointer that free, realloc and malloc_usable_size
// receive is proven to be an allocated block of a live zone before anything
// it points at is read, and the headers that the allocator itself reads
// next to a block are checked against the zone registry. A failure is
// reported and ends the process (zu_report.h).
//
// ZU_MALLOC_CHECK=0 in the environment turns every check off, and with
// them the upkeep of the registry's block maps: the heap then trusts its
// callers.
//
// Every function here runs under g_mut.
#ifndef ZU_CHECK_H
#define ZU_CHECK_H

#include <cstddef>

#include "zu_malloc_internal.h"
#include "zu_zone_registry.h"

namespace zu::check {

// Written once, by a constructor, before main.
extern bool g_enabled __attribute__((visibility("hidden")));

[[nodiscard]] inline bool enabled() { return g_enabled; }

// The header of the payload ptr that call received, once it is proven to
// be an allocated block of a live zone; otherwise reports and aborts.
[[nodiscard]] t_block *payload_block(const char *call, void *ptr) ZU_REQUIRES(g_mut);

// The entry point at work, for the reports of faults found later on.
void entering(const char *call, const void *pointer);

// A header that the allocator reads beside a block: the successor of
// in_front, or a free block found in front of in_front by the index. It
// must be a sound header of the zone; free says what the index or the
// caller takes it for.
void neighbour(t_zone *zone, t_block *block, const t_block *in_front) ZU_REQUIRES(g_mut);
// The same for the successor of a block whose own header was found sound
// (so the successor is known to start a block).
void successor_header(t_zone *zone, t_block *block, const t_block *in_front) ZU_REQUIRES(g_mut);
// A free block that first fit is about to hand out for size bytes.
void fit(t_zone *zone, t_block *block, size_t size) ZU_REQUIRES(g_mut);
// A zone about to leave the list at *head.
void links(t_zone **head, t_zone *zone) ZU_REQUIRES(g_mut);

// The registry's entry of a zone whose headers are checked: null when the
// checks are off or the zone is not a live one.
inline registry::ZoneEntry *entry_for(t_zone *zone)
{
	return enabled() ? registry::entry_of(zone) : nullptr;
}

// Upkeep of the block maps, next to each header change.
inline void start_written(t_zone *zone, const t_block *block)
{
	if (registry::ZoneEntry *entry = entry_for(zone))
		registry::start_written(*entry, block);
}
inline void start_erased(t_zone *zone, const t_block *block)
{
	if (registry::ZoneEntry *entry = entry_for(zone))
		registry::start_erased(*entry, block);
}
inline void set_allocated(t_zone *zone, const t_block *block, bool allocated)
{
	if (registry::ZoneEntry *entry = entry_for(zone))
		registry::set_allocated(*entry, block, allocated);
}

}  // namespace zu::check

#endif
