// The zone order: per class, the zones in creation order, so that "the
// newest zone that has a free block of at least n bytes" is found without
// looking at the zones one by one.
//
// Each zone has a value: 0 when it has no free block, else 1 + its largest
// free size, capped at 64 in the TINY class (TINY_MAX: malloc asks a TINY
// zone for no more). SMALL keeps a max tree over the values: one descent.
// TINY keeps, per size level (16 bytes each, as in tiny_maps.h), a bitmap
// over the slots of the zones that have a free block of that level: the
// newest is the highest bit.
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
#include "zone_record.h"

namespace zu::index {

struct ZoneOrder
{
	ZoneRecord **slots;
	// SMALL: tree[capacity + slot] is the slot's bound (0 for a vacant
	// slot) and tree[i] the larger of tree[2i] and tree[2i + 1]. TINY: the
	// level bitmaps (level_bits).
	size_t *tree;
	uint32_t count;     // slots in use, vacant ones included
	uint32_t capacity;  // a power of two, at least 64
	uint32_t live;
	uint32_t words;     // TINY: words of one level's slot bitmap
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

// The TINY level bitmaps: bit s % 64 of word [s / 64][level] is set when
// slot s may have a free block of the level, and bit w % 64 of summary
// word [words + w / 64][level] when word [w][level] is not zero (kept only
// for more than one word). The words of all levels for one range of slots
// lie side by side.
[[nodiscard]] inline uint64_t *level_bits(const ZoneOrder &order)
{
	return reinterpret_cast<uint64_t *>(order.tree);
}

[[nodiscard]] inline uint32_t summary_words(uint32_t words)
{
	return (words + 63) / 64;
}

// Gives record the next slot, with its value. False when the arrays had to
// grow and could not; nothing has changed then.
[[nodiscard]] bool append(ZoneOrder &order, ZoneRecord *record, size_t value);
// The record's slot becomes vacant.
void vacate(ZoneOrder &order, ZoneRecord *record);
// The summary of the word of the level bitmaps that holds slot w * 64.
void mark_summary(ZoneOrder &order, uint32_t w);

// The TINY slot may have free blocks of the levels up to count - 1 and has
// none of the others (exact), or gains the levels up to count - 1 (only).
// Up to 64 slots (most programs) there is one word per level, and no
// summary to keep.
inline void mark_levels(ZoneOrder &order, uint32_t slot, uint32_t count, bool exact)
{
	const uint32_t w = slot / 64;
	uint64_t *word = level_bits(order) + kLevels * w;
	const uint64_t bit = uint64_t{1} << (slot % 64);
	const uint64_t keep = exact ? ~bit : ~uint64_t{0};
#pragma GCC unroll 8
	for (uint32_t level = 0; level < kLevels; ++level)
		word[level] = (word[level] & keep) | (bit & (0 - static_cast<uint64_t>(level < count)));
	if (order.words > 1)
		mark_summary(order, w);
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
		// A slot's levels run from 0 up: when the top one is marked, all
		// are.
		const uint32_t count = levels_of(value);
		if ((level_bits(order)[kLevels * (slot / 64) + count - 1] >> (slot % 64) & 1) == 0)
			mark_levels(order, slot, count, false);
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

// TINY: the newest zone that may have a free block of the level, or null.
[[nodiscard]] inline ZoneRecord *newest_at_level(const ZoneOrder &order, uint32_t level)
{
	const uint64_t *bits = level_bits(order);
	if (order.words == 1)
		return bits[level] == 0 ? nullptr : order.slots[bits::highest(bits[level])];
	for (uint32_t s = summary_words(order.words); s-- > 0;)
		if (const uint64_t marks = bits[kLevels * (order.words + s) + level])
		{
			const uint32_t w = 64 * s + bits::highest(marks);
			return order.slots[64 * w + bits::highest(bits[kLevels * w + level])];
		}
	return nullptr;
}

}  // namespace order

}  // namespace zu::index

#endif
