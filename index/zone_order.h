// The zone order: per class, the zones in creation order, so that "the
// newest zone that has a free block of at least n bytes" is found without
// looking at the zones one by one.
//
// Each slot holds a bound for its zone: in SMALL, 1 + the largest free
// size (0 without free blocks); in TINY, the number of size levels (16
// bytes each, as in tiny_maps.h) that the zone has free blocks of, since
// malloc asks a TINY zone for at most 64 bytes. Above the slots, each
// group of 64 has a bound of its largest. The newest zone above a request
// is the highest slot above it, found 16 slots at a time from the top,
// through the groups when there is more than one.
//
// A bound is never below the truth. A new or grown free block raises its
// zone's bound and its group's at once, but taking a block leaves them
// alone; a search checks the zone it lands on, and when that zone has no
// fitting block after all, its bound is set to the zone's real value and
// the search goes on (so for a group whose zones turn out to have none).
// Each miss pays for a change that was not made, and the many changes that
// take blocks cost nothing here. The zone found is still exactly the newest
// that fits: a newer zone that fits has a bound above the request and is
// seen first. The counts of TINY zones in their maps are kept exact, at
// every change, without a branch: there a miss would come with nearly
// every other request.
//
// A list runs newest first, so the newest zone holds the last slot. Slots
// of removed zones stay vacant (0) until the arrays are laid out anew,
// which happens when they are full: then live zones move to the front, in
// order.
#ifndef ZU_INDEX_ZONE_ORDER_H
#define ZU_INDEX_ZONE_ORDER_H

#include <cstddef>
#include <cstdint>

#include "bit_words.h"
#include "lane_scan.h"
#include "zone_record.h"

namespace zu::index {

struct ZoneOrder
{
	ZoneRecord **slots;
	// capacity bounds, one per slot (uint8_t in TINY, uint32_t in SMALL),
	// then from index capacity on, for more than one group, one per group
	// padded with zeros to a multiple of 64.
	void *bounds;
	uint32_t count;     // slots in use, vacant ones included
	uint32_t capacity;  // a power of two, at least 64
	uint32_t live;
	uint32_t groups;    // capacity / 64
	bool by_level;      // the TINY class's form
};

namespace order {

constexpr uint32_t kLevels = TINY_MAX / kUnit;
// SMALL bounds are compared as signed 32-bit lanes; no zone comes near.
constexpr size_t kLargestBound = INT32_MAX;

// The levels a TINY value (1 + the largest free size) stands for: levels
// 0 to the result - 1, level k for blocks of at least 16 (k + 1) bytes.
[[nodiscard]] inline uint32_t levels_of(size_t value)
{
	if (value == 0)
		return 0;
	const size_t largest = value - 1 < TINY_MAX ? value - 1 : TINY_MAX;
	return static_cast<uint32_t>(largest / kUnit);
}

[[nodiscard]] inline uint8_t *level_counts(const ZoneOrder &order)
{
	return static_cast<uint8_t *>(order.bounds);
}

[[nodiscard]] inline uint32_t *size_bounds(const ZoneOrder &order)
{
	return static_cast<uint32_t *>(order.bounds);
}

// Gives record the next slot, with its value (1 + its largest free size).
// False when the arrays had to grow and could not; nothing has changed
// then.
[[nodiscard]] bool append(ZoneOrder &order, ZoneRecord *record, size_t value);
// The record's slot becomes vacant.
void vacate(ZoneOrder &order, ZoneRecord *record);
// Gives the arrays back; the order is empty again.
void release(ZoneOrder &order);
// The searches beyond one group.
[[nodiscard]] ZoneRecord *newest_level_in_groups(ZoneOrder &order, uint8_t limit);
[[nodiscard]] ZoneRecord *newest_fit_in_groups(ZoneOrder &order, uint32_t limit);

// The slot's bound becomes bound (exact), or at least bound (not exact);
// its group's rises with it.
template <class Bound>
inline void mark(ZoneOrder &order, uint32_t slot, Bound bound, bool exact)
{
	Bound *bounds = static_cast<Bound *>(order.bounds);
	const Bound now = exact || bound > bounds[slot] ? bound : bounds[slot];
	bounds[slot] = now;
	if (order.groups > 1)
	{
		Bound &group = bounds[order.capacity + slot / 64];
		group = group > now ? group : now;
	}
}

// TINY: the zone now has free blocks of levels 0 to count - 1 (exact), or
// at least those (not exact).
inline void mark_levels(ZoneOrder &order, uint32_t slot, uint32_t count, bool exact)
{
	mark(order, slot, static_cast<uint8_t>(count), exact);
}

// The slot's bound becomes value (1 + the largest free size), the zone's
// real value.
inline void set(ZoneOrder &order, uint32_t slot, size_t value)
{
	if (order.by_level)
		mark_levels(order, slot, levels_of(value), true);
	else
		mark(order, slot, static_cast<uint32_t>(value < kLargestBound ? value : kLargestBound), true);
}

// The slot's zone has a free block of value - 1 bytes now (value > 0).
inline void raise(ZoneOrder &order, uint32_t slot, size_t value)
{
	if (order.by_level)
		mark_levels(order, slot, levels_of(value), false);
	else
		mark(order, slot, static_cast<uint32_t>(value < kLargestBound ? value : kLargestBound), false);
}

// The zones whose bound is above limit, newest first: calls visit(record)
// for each until it returns true, and tells whether one did. A group whose
// bound is not above limit is passed over whole. The bounds of slots past
// the count are 0, so whole groups are read.
template <class Bound, class Visit>
bool each_above(const ZoneOrder &order, Bound limit, Visit visit)
{
	const Bound *bounds = static_cast<const Bound *>(order.bounds);
	for (uint32_t g = (order.count + 63) / 64; g-- > 0;)
	{
		if (order.groups > 1 && bounds[order.capacity + g] <= limit)
			continue;
		for (uint64_t slots = lanes::above64(bounds + 64 * g, limit); slots != 0;)
		{
			const unsigned highest = bits::highest(slots);
			if (visit(order.slots[64 * g + highest]))
				return true;
			slots &= ~(uint64_t{1} << highest);
		}
	}
	return false;
}

// SMALL: the newest zone whose bound is above size, or null.
[[nodiscard]] inline ZoneRecord *newest_fit(ZoneOrder &order, size_t size)
{
	if (size >= kLargestBound)
		return nullptr;
	const uint32_t limit = static_cast<uint32_t>(size);
	if (order.groups > 1)
		return newest_fit_in_groups(order, limit);
	const uint32_t *bounds = size_bounds(order);
	for (uint32_t v = (order.count + 15) / 16; v-- > 0;)
		if (const uint32_t above = lanes::ints_above(bounds + 16 * v, limit))
			return order.slots[16 * v + bits::highest(above)];
	return nullptr;
}

// TINY: the newest zone that may have a free block of the level, or null.
[[nodiscard]] inline ZoneRecord *newest_at_level(ZoneOrder &order, uint32_t level)
{
	const uint8_t limit = static_cast<uint8_t>(level);
	if (order.groups > 1)
		return newest_level_in_groups(order, limit);
	const uint8_t *counts = level_counts(order);
	for (uint32_t v = (order.count + 15) / 16; v-- > 0;)
		if (const uint32_t above = lanes::bytes_above(counts + 16 * v, limit))
			return order.slots[16 * v + bits::highest(above)];
	return nullptr;
}

}  // namespace order

}  // namespace zu::index

#endif
