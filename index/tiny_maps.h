// The free blocks of a TINY zone, as bitmaps by size level: level k holds
// the starts of the free blocks of at least 16 (k + 1) bytes. A zone is
// kept this way while its free blocks' starts and sizes are multiples of
// 16 and none is empty, so level 0 holds every free block, and a request
// of n bytes (16 to 64) fits exactly the blocks of level ceil(n / 16) - 1:
// the lowest of them is the lowest bit of one map, two counts of zeros
// through the summary. Level 0 also gives the free block in front of any
// address.
//
// The four words that hold one word's range of the zone lie side by side
// in 32 bytes, so a change touches one cache line for all levels at once.
#ifndef ZU_INDEX_TINY_MAPS_H
#define ZU_INDEX_TINY_MAPS_H

#include <cstdint>

#include "bit_words.h"
#include "zone_geometry.h"

namespace zu::index {

struct TinyMaps
{
	static constexpr uint32_t kLevels = TINY_MAX / kUnit;
	static constexpr uint32_t kWords = kTinyZoneBytes / kUnit / 64;

	// Bit kWords * level + w: words[w][level] is not zero. The levels
	// nest, so the bits of a column w are always those of levels 0 to some
	// top, and the highest bit of all names the zone's top level.
	uint64_t summary;
	alignas(32) uint64_t words[kWords][kLevels];

	// The level of a request of 16 to 64 bytes: every block of that level
	// fits it.
	[[nodiscard]] static uint32_t level_of(size_t size)
	{
		return static_cast<uint32_t>((size + kUnit - 1) / kUnit) - 1;
	}

	// The number of levels a free block of size bytes (at least 16) is on.
	[[nodiscard]] static uint32_t count_of(size_t size)
	{
		const size_t count = size / kUnit;
		return static_cast<uint32_t>(count < kLevels ? count : kLevels);
	}

	// The summary bits of levels 0 to count - 1 in column 0.
	[[nodiscard]] static uint64_t column(uint32_t count)
	{
		static constexpr uint64_t kColumns[kLevels + 1] = {
			0,
			1,
			1 | 1ull << kWords,
			1 | 1ull << kWords | 1ull << 2 * kWords,
			1 | 1ull << kWords | 1ull << 2 * kWords | 1ull << 3 * kWords,
		};
		return kColumns[count];
	}

	// The unit's bit on the levels below count, without a branch on the
	// size: which levels a block is on is as random as the sizes programs
	// ask for. The summary is the caller's.
	void set_bits(uint32_t unit, uint32_t count)
	{
		// kOn[count][level]: all ones for the levels below count.
		static constexpr uint64_t kOn[kLevels + 1][kLevels] = {
			{0, 0, 0, 0},
			{~0ull, 0, 0, 0},
			{~0ull, ~0ull, 0, 0},
			{~0ull, ~0ull, ~0ull, 0},
			{~0ull, ~0ull, ~0ull, ~0ull},
		};
		const uint64_t bit = uint64_t{1} << (unit % 64);
#pragma GCC unroll 8
		for (uint32_t level = 0; level < kLevels; ++level)
			words[unit / 64][level] |= bit & kOn[count][level];
	}

	void clear_bits(uint32_t unit)
	{
#pragma GCC unroll 8
		for (uint32_t level = 0; level < kLevels; ++level)
			words[unit / 64][level] &= ~(uint64_t{1} << (unit % 64));
	}

	// The summary's column for word w, from the words.
	void sync_column(uint32_t w)
	{
		uint32_t count = 0;
#pragma GCC unroll 8
		for (uint32_t level = 0; level < kLevels; ++level)
			count += words[w][level] != 0;
		summary = (summary & ~(column(kLevels) << w)) | column(count) << w;
	}

	// Returns the number of levels the block is on.
	uint32_t place(uint32_t unit, size_t size)
	{
		const uint32_t count = count_of(size);
		set_bits(unit, count);
		summary |= column(count) << (unit / 64);
		return count;
	}

	void clear(uint32_t unit)
	{
		clear_bits(unit);
		sync_column(unit / 64);
	}

	// The free block at unit from is now the one of size bytes at unit to
	// (the same unit when only its size changed).
	void move(uint32_t from, uint32_t to, size_t size)
	{
		const uint32_t count = count_of(size);
		clear_bits(from);
		set_bits(to, count);
		sync_column(from / 64);
		summary |= column(count) << (to / 64);
	}

	[[nodiscard]] uint32_t lowest(uint32_t level) const
	{
		const uint64_t band = summary >> (kWords * level) & bits::below(kWords);
		if (band == 0)
			return kNoUnit;
		const uint32_t w = bits::lowest(band);
		return 64 * w + bits::lowest(words[w][level]);
	}

	// The highest free block start below unit.
	[[nodiscard]] uint32_t highest_below(uint32_t unit) const
	{
		uint32_t w = unit / 64;
		if (w < kWords)
			if (const uint64_t word = words[w][0] & bits::below(unit % 64))
				return 64 * w + bits::highest(word);
		const uint64_t marks = summary & bits::below(w);
		if (marks == 0)
			return kNoUnit;
		w = bits::highest(marks);
		return 64 * w + bits::highest(words[w][0]);
	}

	// The number of levels that have a free block: they are levels 0 up.
	[[nodiscard]] uint32_t level_count() const
	{
		// Without a branch: whether the zone has a free block left is as
		// random as the program's frees.
		const uint32_t length = static_cast<uint32_t>(64 - __builtin_clzll(summary | 1));
		return (length + kWords - 1) / kWords & -static_cast<uint32_t>(summary != 0);
	}

	// 0 without free blocks, else 1 + the largest free size as far as the
	// levels tell (16 to 64): the zone order's value, exact for every
	// request a TINY zone serves from the maps.
	[[nodiscard]] size_t capped_value() const
	{
		const uint32_t count = level_count();
		return count == 0 ? 0 : 1 + kUnit * count;
	}
};
static_assert(TinyMaps::kLevels == 4 && TinyMaps::kWords == 12);
static_assert(TinyMaps::kWords * TinyMaps::kLevels <= 64, "one summary word for all levels");

}  // namespace zu::index

#endif
