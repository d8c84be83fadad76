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
#include "zu_report.h"
#include "zu_zone_registry.h"

namespace zu::check {

// Written once, by a constructor, before main.
extern bool g_enabled __attribute__((visibility("hidden")));

[[nodiscard]] inline bool enabled() { return g_enabled; }

// The entry point at work, for the reports of faults found later on.
inline void entering(const char *call, const void *pointer)
{
	report::set_call(call, pointer);
}

// A TINY or SMALL header of a zone whose blocks all start on the grid, at
// offset bytes into it with room for the whole header: a block starts
// there, the block map agrees with its allocated byte (which is 0 or 1),
// it names the zone, and its size ends at the zone's end or on the very
// next block's start, so that it covers no other block. The marks say
// "start" and "allocated" in two bits, so the first test is one compare;
// on the grid every size is a multiple of 16, and the block map marks the
// zone's end as a start, so the last test is the start bits up to the
// block's end, or a long block's noted length (registry::spans_exactly).
// A short block's end is the first start behind it, which that mark
// bounds, so only a long block's size is held to the zone's end: its note
// keeps the length in 32 bits.
[[nodiscard, gnu::always_inline]] inline bool sound_on_grid(const registry::ZoneEntry &zone, const t_block *block,
	size_t offset)
{
	const size_t size = block->size;
	const size_t grain = offset / registry::kGrain;
	// One read: the block's own two bits, and for a short block the start
	// bits up to its end.
	const uint64_t marks = registry::marks_from(zone, grain);
	if ((marks & 3) != (registry::kStartMark | size_t{block->allocated} << 1) || block->zone != zone.zone
		|| size % registry::kGrain != 0)
		return false;
	// The block's grains, its header's included, without an overflow.
	const size_t grains = size / registry::kGrain + BLOCK_HEADER_SIZE / registry::kGrain;
	if (grains >= registry::kLongGrains && size > zone.size - offset - BLOCK_HEADER_SIZE)
		return false;
	return registry::spans_exactly(zone, grain, grains, marks);
}

// The checks of the pointer in full, with the report of what is wrong:
// the header of an allocated block of a live zone, or a report and abort.
[[nodiscard]] t_block *examine_payload(const char *call, void *ptr) ZU_REQUIRES(g_mut);

// The registry's entry of a zone whose headers are checked: null when the
// checks are off or the zone is not a live one.
[[nodiscard, gnu::always_inline]] inline registry::ZoneEntry *entry_for(t_zone *zone)
{
	return enabled() ? registry::entry_of(zone) : nullptr;
}

// The header of the payload ptr that call received, once it is proven to
// be an allocated block of a live zone; otherwise reports and aborts. The
// common case, a TINY or SMALL block on the grid, is decided here; every
// other one, and every fault, by examine_payload. *checked is the block's
// zone's entry_for(), which the common case has found on the way.
// kReadsZone: the caller goes on to read the zone's header, whose class and
// size must then agree with the registry. free and malloc_usable_size do
// not: free takes both from the registry (zone_type, zone_size).
template <bool kReadsZone = true>
[[nodiscard, gnu::always_inline]] inline t_block *payload_block(const char *call, void *ptr,
	registry::ZoneEntry **checked) ZU_REQUIRES(g_mut)
{
	*checked = nullptr;
	if (!enabled())
		return block_of(ptr);
	entering(call, ptr);
	t_block *block = block_of(ptr);
	registry::ZoneEntry *zone = registry::entry_at(block);
	if (zone != nullptr && zone->type != LARGE && !zone->irregular)
	{
		const size_t offset = static_cast<size_t>(bytes(block) - bytes(zone->zone));
		// The header lies after the zone's header and wholly inside it.
		if (offset % ALIGNMENT == 0 && offset - ZONE_HEADER_SIZE <= zone->size - ZONE_HEADER_SIZE - BLOCK_HEADER_SIZE
			&& (!kReadsZone || (zone->zone->type == zone->type && zone->zone->size == zone->size))
			&& block->allocated == 1
			&& sound_on_grid(*zone, block, offset))
		{
			// Sound: the header names this entry's zone.
			*checked = zone;
			return block;
		}
	}
	block = examine_payload(call, ptr);
	*checked = entry_for(block->zone);
	return block;
}
template <bool kReadsZone = true>
[[nodiscard, gnu::always_inline]] inline t_block *payload_block(const char *call, void *ptr) ZU_REQUIRES(g_mut)
{
	registry::ZoneEntry *checked;
	return payload_block<kReadsZone>(call, ptr, &checked);
}

// A zone's class and size: the registry's when checked (the zone's
// entry_for()) is at hand, else its header's. A release reads them so: a
// zone's header is a line of its own at the start of a page, and the
// headers of many zones compete for the few cache sets that page starts
// map to, where the registry's entries lie side by side.
[[nodiscard, gnu::always_inline]] inline t_zone_type zone_type(const t_zone *zone,
	const registry::ZoneEntry *checked)
{
	return checked != nullptr ? checked->type : zone->type;
}
[[nodiscard, gnu::always_inline]] inline size_t zone_size(const t_zone *zone, const registry::ZoneEntry *checked)
{
	return checked != nullptr ? checked->size : zone->size;
}

// A zone whose header is about to be read for its class or size (a walk
// over it, its unmapping): with the checks on (checked, its entry_for(),
// is not null), that header must agree with the registry, or a report of
// heap corruption. free reads neither from the header, and so checks it
// only on these rarer paths.
[[noreturn, gnu::cold]] void rewritten_zone(const registry::ZoneEntry &entry) ZU_REQUIRES(g_mut);
[[gnu::always_inline]] inline void zone_header(const registry::ZoneEntry *checked) ZU_REQUIRES(g_mut)
{
	if (checked != nullptr && (checked->zone->type != checked->type || checked->zone->size != checked->size))
		rewritten_zone(*checked);
}

// The faults the checks below find, reported.
[[noreturn, gnu::cold]] void corrupted_beside(registry::ZoneEntry &entry, t_block *block, const t_block *in_front)
	ZU_REQUIRES(g_mut);
[[noreturn, gnu::cold]] void unfit(registry::ZoneEntry &entry, t_block *block) ZU_REQUIRES(g_mut);

// A header that is sound, on the grid or not.
[[nodiscard, gnu::always_inline]] inline bool sound(const registry::ZoneEntry &zone, t_block *block);

// A header that the allocator reads beside a block: the successor of
// in_front, or a free block found in front of in_front by the index. It
// must be a sound header of the zone (which says that a block starts
// there); checked is the zone's entry_for().
[[noreturn, gnu::cold]] void unsound_neighbour(registry::ZoneEntry &entry, t_block *block, const t_block *in_front)
	ZU_REQUIRES(g_mut);
[[gnu::always_inline]] inline void neighbour(registry::ZoneEntry *checked, t_block *block, const t_block *in_front)
	ZU_REQUIRES(g_mut)
{
	if (checked != nullptr && !sound(*checked, block))
		unsound_neighbour(*checked, block, in_front);
}

// The same for the successor of a block whose own header was found sound
// (so the successor is known to start a block). checked is the zone's
// entry_for(): null when there is nothing to check.
[[gnu::always_inline]] inline void successor_header(registry::ZoneEntry *checked, t_block *block,
	const t_block *in_front) ZU_REQUIRES(g_mut)
{
	if (checked != nullptr && !sound(*checked, block))
		corrupted_beside(*checked, block, in_front);
}
[[gnu::always_inline]] inline void successor_header(t_zone *zone, t_block *block, const t_block *in_front)
	ZU_REQUIRES(g_mut)
{
	successor_header(entry_for(zone), block, in_front);
}

// A zone that a walk over the heap is about to read, from a zone list:
// with the checks on, a live zone of this allocator whose header agrees
// with the registry, or a report of heap corruption. Returns the zone's
// entry_for().
[[nodiscard]] registry::ZoneEntry *walked_zone(const t_zone *zone) ZU_REQUIRES(g_mut);

// A header that a walk over its zone is about to follow by its size:
// sound in a TINY or SMALL zone; in a LARGE zone, which has no block map,
// one that ends inside the zone. checked is walked_zone()'s answer,
// in_front the header before it (null for the first).
[[noreturn, gnu::cold]] void runs_past_zone(registry::ZoneEntry &entry, t_block *block) ZU_REQUIRES(g_mut);
[[gnu::always_inline]] inline void walked_header(registry::ZoneEntry *checked, t_block *block,
	const t_block *in_front) ZU_REQUIRES(g_mut)
{
	if (checked == nullptr)
		return;
	if (checked->type != LARGE)
	{
		successor_header(checked, block, in_front);
		return;
	}
	const size_t offset = static_cast<size_t>(bytes(block) - bytes(checked->zone));
	if (offset > checked->size - BLOCK_HEADER_SIZE || block->size > checked->size - BLOCK_HEADER_SIZE - offset)
		runs_past_zone(*checked, block);
}

// A free block that first fit is about to hand out for size bytes.
[[gnu::always_inline]] inline void fit(registry::ZoneEntry *checked, t_block *block, size_t size) ZU_REQUIRES(g_mut)
{
	if (checked != nullptr && (block->allocated != 0 || block->size < size || !sound(*checked, block)))
		unfit(*checked, block);
}

// A zone about to leave the list at *head: its links. Its header, whose
// size is then unmapped, the caller has checked (zone_header).
void links(t_zone **head, t_zone *zone) ZU_REQUIRES(g_mut);

// Upkeep of the block maps, next to each header change; checked is the
// zone's entry_for().
inline void start_written(registry::ZoneEntry *checked, const t_block *block, size_t size)
{
	if (checked != nullptr)
		registry::start_written(*checked, block, size);
}
inline void start_erased(registry::ZoneEntry *checked, const t_block *block, size_t size)
{
	if (checked != nullptr)
		registry::start_erased(*checked, block, size);
}
inline void set_allocated(registry::ZoneEntry *checked, const t_block *block, bool allocated)
{
	if (checked != nullptr)
		registry::set_allocated(*checked, block, allocated);
}
inline void size_written(registry::ZoneEntry *checked, const t_block *block, size_t was, size_t now)
{
	if (checked != nullptr)
		registry::size_written(*checked, block, was, now);
}

// A header walked in a zone whose blocks do not all start on the grid.
[[nodiscard]] bool sound_off_grid(const registry::ZoneEntry &zone, t_block *block);

inline bool sound(const registry::ZoneEntry &zone, t_block *block)
{
	if (__builtin_expect(zone.irregular, false))
		return sound_off_grid(zone, block);
	return sound_on_grid(zone, block, static_cast<size_t>(bytes(block) - bytes(zone.zone)));
}

}  // namespace zu::check

#endif
