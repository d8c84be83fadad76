// The free blocks of a SMALL zone: a bitmap of their starts, and for each
// chunk of 64 units (1 KiB, one word of the bitmap) a bound on the largest
// free size starting in it, with the largest bound of each group of 64
// chunks above them. The lowest fitting block is then the first group in
// address order whose bound is large enough, the first such chunk in it,
// both found by comparing 8 or 64 bounds at once, and in that chunk the
// lowest start whose header is large enough: the headers are the truth,
// the bounds only say where to look.
//
// The bounds work as the zone order's do (zone_order.h): a new or grown
// block raises its chunk's and group's at once, a block taken leaves them,
// and a search that finds no fitting block in a chunk it was sent to
// lowers that chunk's bound to what the headers it has just read say, then
// looks again. So taking a block never reads the headers of its
// neighbours, and no update walks a tree.
#ifndef ZU_INDEX_SMALL_MAPS_H
#define ZU_INDEX_SMALL_MAPS_H

#include <cstdint>

#include "bit_words.h"
#include "lane_scan.h"
#include "zone_geometry.h"

namespace zu::index {

struct SmallMaps
{
	static constexpr uint32_t kChunks = kSmallZoneBytes / kUnit / 64;
	static constexpr uint32_t kGroups = (kChunks + 63) / 64;
	// Bounds are in units and compared as signed 16-bit lanes.
	static_assert(kSmallZoneBytes / kUnit < INT16_MAX);
	static_assert(kGroups <= 8, "one vector of group bounds");

	Bitmap<kChunks> starts;
	// chunk[c] is 0 when chunk c starts no free block, else at least 1 +
	// the largest free size starting there, in units; chunks past the zone
	// stay 0. group[g] is at least the largest of chunk[64g] to
	// chunk[64g + 63].
	alignas(16) uint16_t chunk[64 * kGroups];
	alignas(16) uint16_t group[8];  // the last one past the zone, 0

	// A request in units, rounded up and held below every bound's limit:
	// the blocks of bounds above it may fit.
	[[nodiscard]] static uint16_t units_for(size_t size)
	{
		const size_t units = size / kUnit + (size % kUnit != 0);
		return static_cast<uint16_t>(units < INT16_MAX ? units : INT16_MAX);
	}

	// The first group whose bound is above need, or kGroups.
	[[nodiscard]] uint32_t first_group_above(uint16_t need) const
	{
		const uint32_t mask = lanes::byte_mask(
			reinterpret_cast<lanes::Bytes>(*reinterpret_cast<const lanes::Shorts *>(group) > static_cast<int16_t>(need)));
		return mask == 0 ? kGroups : bits::lowest(mask) / 2;
	}

	void raise(uint32_t c, uint16_t value)
	{
		chunk[c] = chunk[c] > value ? chunk[c] : value;
		group[c / 64] = group[c / 64] > value ? group[c / 64] : value;
	}

	// The chunk's bound becomes value, which is below it.
	void lower(uint32_t c, uint16_t value)
	{
		chunk[c] = value;
		group[c / 64] = lanes::largest_short(&chunk[64 * (c / 64)]);
	}

	void place(uint32_t unit, size_t size)
	{
		starts.set(unit);
		raise(unit / 64, static_cast<uint16_t>(1 + size / kUnit));
	}

	void clear(uint32_t unit) { starts.reset(unit); }

	// The lowest free block of at least size bytes, or null. others: the
	// exact bound of the chunk without that block, read from the headers
	// of the other free blocks that start in it; taking the block then
	// leaves the chunk's bound exact.
	[[nodiscard]] t_block *lowest_fit(t_zone *zone, size_t size, uint16_t &others)
	{
		const uint16_t need = units_for(size);
		for (;;)
		{
			const uint32_t g = first_group_above(need);
			if (g == kGroups)
				return nullptr;
			const uint64_t chunks = lanes::above64(&chunk[64 * g], need);
			if (chunks == 0)
			{
				// The group's bound was stale.
				group[g] = lanes::largest_short(&chunk[64 * g]);
				continue;
			}
			const uint32_t c = 64 * g + bits::lowest(chunks);
			t_block *fit = nullptr;
			uint16_t value = 0;
			for (uint64_t word = starts.words[c]; word != 0; word &= word - 1)
			{
				t_block *block = block_at(zone, 64 * c + bits::lowest(word));
				if (fit == nullptr && block->size >= size)
				{
					fit = block;
					continue;
				}
				const uint16_t v = static_cast<uint16_t>(1 + block->size / kUnit);
				value = v > value ? v : value;
			}
			if (fit != nullptr)
			{
				others = value;
				return fit;
			}
			lower(c, value);
		}
	}

	// The fit found by lowest_fit leaves its chunk, whose bound becomes
	// others; the group's is read again when the chunk held it.
	void take(uint32_t unit, uint16_t others)
	{
		starts.reset(unit);
		const uint32_t c = unit / 64;
		const bool held = chunk[c] == group[c / 64];
		chunk[c] = others;
		if (held)
			group[c / 64] = lanes::largest_short(&chunk[64 * (c / 64)]);
	}

	// 0 without free blocks, else a bound of 1 + the largest free size.
	[[nodiscard]] size_t value() const
	{
		// The eighth group lies past the zone, and is 0.
		const uint16_t largest = lanes::largest_of_8(group);
		return largest == 0 ? 0 : 1 + kUnit * (size_t{largest} - 1);
	}
};
static_assert(SmallMaps::kChunks == 404 && SmallMaps::kGroups == 7);

}  // namespace zu::index

#endif
