// The zone order: per class, the zones in creation order, so that "the
// newest zone that has a free block of at least n bytes" is found without
// looking at the zones one by one.
//
// Each zone has a value: 0 when it has no free block, else 1 + its largest
// free size, capped at 64 in the TINY class (TINY_MAX: malloc asks a TINY
// zone for no more). SMALL keeps a max tree over the values: one descent.
// TINY keeps per slot the number of size levels (16 bytes each, as in
// tiny_maps.h) that its zone has free blocks of, one byte each, with the
// largest of each 64: the newest zone with a level is the highest byte
// above it, found 16 bytes at a time.
//
// What the order holds for a SMALL zone (or a zone in a tree) is a bound,
// never below the truth: a new or grown free block raises it at once, but
// taking a block leaves it alone. A search checks the zone it lands on,
// and when that zone has no fitting block after all, lowers the zone's
// bound to its real value and searches again. Each miss pays for a change
// that was not made, so a search costs little more on average, and the
// many changes that take blocks cost nothing here. The zone found is still
// exactly the newest that fits: a newer zone that fits has a bound above
// the request, and is seen first. The levels of a TINY zone in its maps
// are kept exact instead, without a branch, at every change: there a miss
// would come with nearly every other request.
//
// A list runs newest first, so the newest zone holds the last slot. Slots
// of removed zones stay vacant until the arrays are laid out anew, which
// happens when they are full: then live zones move to the front, in order.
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
	// SMALL: tree[capacity + slot] is the slot's bound (0 for a vacant
	// slot) and tree[i] the larger of tree[2i] and tree[2i + 1]. TINY: the
	// level counts (level_counts).
	size_t *tree;
	uint32_t count;     // slots in use, vacant ones included
	uint32_t capacity;  // a power of two, at least 64
	uint32_t live;
	uint32_t groups;    // capacity / 64
	bool by_level;      // the TINY class's form
};

namespace order {

constexpr uint32_t kLevels = TINY_MAX / kUnit + 1;

// The levels a TINY value stands for: levels 0 to the result - 1.
[[nodiscard]] inline uint32_t levels_of(size_t value)
{
	if (value == 0)
		return 0;
	const size_t largest = value - 1 < TINY_MAX ? value - 1 : TINY_MAX;
	return static_cast<uint32_t>(largest / kUnit) + 1;
}

// The TINY level counts: byte s for slot s (0 for a vacant slot), then
// from byte capacity on, for more than one group, byte g for a bound of
// the largest of slots 64g to 64g + 63 (raised with them, lowered by the
// search that finds it stale), padded with zeros to a multiple of 64.
[[nodiscard]] inline uint8_t *level_counts(const ZoneOrder &order)
{
	return reinterpret_cast<uint8_t *>(order.tree);
}

// Gives record the next slot, with its value. False when the arrays had to
// grow and could not; nothing has changed then.
[[nodiscard]] bool append(ZoneOrder &order, ZoneRecord *record, size_t value);
// The record's slot becomes vacant.
void vacate(ZoneOrder &order, ZoneRecord *record);

// The TINY slot's count is now count (exact), or at least count (not
// exact). Up to 64 slots (most programs) there is one group, and nothing
// above the slots to keep.
inline void mark_levels(ZoneOrder &order, uint32_t slot, uint32_t count, bool exact)
{
	uint8_t *counts = level_counts(order);
	const uint8_t had = counts[slot];
	const uint8_t now = static_cast<uint8_t>(exact || count > had ? count : had);
	counts[slot] = now;
	if (order.groups > 1)
	{
		uint8_t &group = counts[order.capacity + slot / 64];
		group = group > now ? group : now;
	}
}

// The slot's bound becomes value, the zone's real value.
inline void set(ZoneOrder &order, uint32_t slot, size_t value)
{
	if (order.by_level)
	{
		mark_levels(order, slot, levels_of(value), true);
		return;
	}
	size_t i = order.capacity + slot;
	if (order.tree[i] == value)
		return;
	order.tree[i] = value;
	for (i /= 2; i >= 1; i /= 2)
	{
		const size_t left = order.tree[2 * i];
		const size_t right = order.tree[2 * i + 1];
		const size_t largest = left > right ? left : right;
		if (order.tree[i] == largest)
			break;
		order.tree[i] = largest;
	}
}

// The slot's zone has a free block of value - 1 bytes now (value > 0).
inline void raise(ZoneOrder &order, uint32_t slot, size_t value)
{
	if (order.by_level)
	{
		mark_levels(order, slot, levels_of(value), false);
		return;
	}
	for (size_t i = order.capacity + slot; i >= 1 && order.tree[i] < value; i /= 2)
		order.tree[i] = value;
}

// SMALL: the newest zone whose bound is above size, or null.
[[nodiscard]] inline ZoneRecord *newest_fit(const ZoneOrder &order, size_t size)
{
	if (order.capacity == 0 || order.tree[1] <= size)
		return nullptr;
	size_t i = 1;
	while (i < order.capacity)
		i = 2 * i + (order.tree[2 * i + 1] > size);
	return order.slots[i - order.capacity];
}

// More than one group: the newest zone with a count above limit.
[[nodiscard]] ZoneRecord *newest_in_groups(ZoneOrder &order, uint8_t limit);

// TINY: the newest zone that may have a free block of the level, or null.
// The newest zones hold the last slots, so the scan runs from the top.
[[nodiscard]] inline ZoneRecord *newest_at_level(ZoneOrder &order, uint32_t level)
{
	const uint8_t *counts = level_counts(order);
	const uint8_t limit = static_cast<uint8_t>(level);
	if (order.groups > 1)
		return newest_in_groups(order, limit);
	for (uint32_t v = (order.count + 15) / 16; v-- > 0;)
		if (const uint64_t above = lanes::bytes_above(counts + 16 * v, 1, limit))
			return order.slots[16 * v + bits::highest(above)];
	return nullptr;
}

}  // namespace order

}  // namespace zu::index

#endif
