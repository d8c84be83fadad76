// The zone order: per class, the zones in creation order, so that "the
// newest zone that has a free block of at least n bytes" is found without
// looking at the zones one by one.
//
// Each zone has a value: 0 when it has no free block, else 1 + its largest
// free size, capped at 64 in the TINY class (TINY_MAX: malloc asks a TINY
// zone for no more). SMALL keeps a max tree over the values: one descent.
// TINY keeps, per size level (16 bytes each, as in tiny_maps.h), a bitmap
// over the slots of the zones that have a free block of that level: the
// newest is the highest bit, and a value changes the bitmaps only when it
// crosses a level.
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
	// tree[capacity + slot] is the slot's value (0 for a vacant slot).
	// SMALL: tree[i] is the larger of tree[2i] and tree[2i + 1]. TINY:
	// the first half holds the level bitmaps instead (level_bits).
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
// slot s has a free block of the level, and bit w % 64 of summary word
// [words + w / 64][level] when word [w][level] is not zero (kept only for
// more than one word). The words of all levels for one range of slots lie
// side by side.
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

// The TINY slot has free blocks of the levels up to count - 1 and none of
// the others. Up to 64 slots (most programs) there is one word per level,
// and no summary to keep.
inline void mark_levels(ZoneOrder &order, uint32_t slot, uint32_t count)
{
	const uint32_t w = slot / 64;
	uint64_t *word = level_bits(order) + kLevels * w;
	const uint64_t bit = uint64_t{1} << (slot % 64);
#pragma GCC unroll 8
	for (uint32_t level = 0; level < kLevels; ++level)
		bits::assign(word[level], bit, level < count);
	if (order.words > 1)
		mark_summary(order, w);
}

// The value of a slot has changed.
inline void set(ZoneOrder &order, uint32_t slot, size_t value)
{
	size_t i = order.capacity + slot;
	const size_t before = order.tree[i];
	if (before == value)
		return;
	order.tree[i] = value;
	if (order.by_level)
	{
		if (levels_of(before) != levels_of(value))
			mark_levels(order, slot, levels_of(value));
		return;
	}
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

// SMALL: the newest zone whose value is above size, or null.
[[nodiscard]] inline ZoneRecord *newest_fit(const ZoneOrder &order, size_t size)
{
	if (order.capacity == 0 || order.tree[1] <= size)
		return nullptr;
	size_t i = 1;
	while (i < order.capacity)
		i = 2 * i + (order.tree[2 * i + 1] > size);
	return order.slots[i - order.capacity];
}

// TINY: the newest zone with a free block of the level, or null.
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
