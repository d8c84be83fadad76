// The free blocks of a TINY zone, as bitmaps by size level: level k holds
// the starts of the free blocks of at least 16k bytes, level 0 those of
// every free block. The sizes in a zone kept this way are multiples of 16,
// so a request of n bytes (up to 64) fits exactly the blocks of level
// ceil(n / 16), and the lowest of them is the lowest bit of one map: two
// counts of zeros, through the summary. Level 0 also gives the free block
// in front of any address.
//
// The five words that hold one word's range of the zone lie side by side,
// so a change touches one or two cache lines for all levels at once.
#ifndef ZU_INDEX_TINY_MAPS_H
#define ZU_INDEX_TINY_MAPS_H

#include <cstdint>

#include "bit_words.h"
#include "zone_geometry.h"

namespace zu::index {

struct TinyMaps
{
	static constexpr uint32_t kLevels = TINY_MAX / kUnit + 1;
	static constexpr uint32_t kWords = kTinyZoneBytes / kUnit / 64;

	// Bit kWords * level + w: words[w][level] is not zero. The levels
	// nest, so the bits of a column w are always those of levels 0 to some
	// top, and the highest bit of all names the zone's top level.
	uint64_t summary;
	uint64_t words[kWords][kLevels];

	// The level of a request: every block of that level fits it.
	[[nodiscard]] static uint32_t level_of(size_t size)
	{
		return static_cast<uint32_t>((size + kUnit - 1) / kUnit);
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
			1 | 1ull << kWords | 1ull << 2 * kWords | 1ull << 3 * kWords | 1ull << 4 * kWords,
		};
		return kColumns[count];
	}

	// Without a branch on the size: which levels a block is on is as
	// random as the sizes programs ask for. Returns the number of levels
	// the block is on.
	uint32_t place(uint32_t unit, size_t size)
	{
		// kOn[count][level]: all ones for the levels below count.
		static constexpr uint64_t kOn[kLevels + 1][kLevels] = {
			{0, 0, 0, 0, 0},
			{~0ull, 0, 0, 0, 0},
			{~0ull, ~0ull, 0, 0, 0},
			{~0ull, ~0ull, ~0ull, 0, 0},
			{~0ull, ~0ull, ~0ull, ~0ull, 0},
			{~0ull, ~0ull, ~0ull, ~0ull, ~0ull},
		};
		const size_t top = size / kUnit;
		const uint32_t count = static_cast<uint32_t>(top < kLevels - 1 ? top : kLevels - 1) + 1;
		const uint32_t w = unit / 64;
		const uint64_t bit = uint64_t{1} << (unit % 64);
#pragma GCC unroll 8
		for (uint32_t level = 0; level < kLevels; ++level)
			words[w][level] |= bit & kOn[count][level];
		summary |= column(count) << w;
		return count;
	}

	void clear(uint32_t unit)
	{
		const uint32_t w = unit / 64;
		const uint64_t bit = uint64_t{1} << (unit % 64);
		uint32_t count = 0;
#pragma GCC unroll 8
		for (uint32_t level = 0; level < kLevels; ++level)
		{
			words[w][level] &= ~bit;
			count += words[w][level] != 0;
		}
		summary = (summary & ~(column(kLevels) << w)) | column(count) << w;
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
		const uint32_t length = static_cast<uint32_t>(64 - __builtin_clzll(summary | 1));
		return summary == 0 ? 0 : (length + kWords - 1) / kWords;
	}

	// 0 without free blocks, else 1 + the largest free size up to 64: the
	// zone order's value, exact for every request a TINY zone serves from
	// the maps.
	[[nodiscard]] size_t capped_value() const
	{
		const uint32_t count = level_count();
		return count == 0 ? 0 : 1 + kUnit * (count - 1);
	}
};
static_assert(TinyMaps::kLevels == 5 && TinyMaps::kWords == 12);
static_assert(TinyMaps::kWords * TinyMaps::kLevels <= 64, "one summary word for all levels");

}  // namespace zu::index

#endif
