// The free blocks of a SMALL zone: a bitmap of their starts, and a max
// tree over chunks of 64 units (1 KiB, one word of the bitmap) that holds
// the largest free size starting in each chunk. The lowest fitting block
// is then a descent to the first chunk in address order that has one, and
// in that chunk the lowest start whose header is large enough: the headers
// are the truth, the tree only says where to look.
//
// A chunk's maximum is read again from its headers whenever a block in it
// leaves or shrinks, since what a header said before the change is gone
// by the time the index hears of it.
#ifndef ZU_INDEX_SMALL_MAPS_H
#define ZU_INDEX_SMALL_MAPS_H

#include <cstdint>

#include "bit_words.h"
#include "zone_geometry.h"

namespace zu::index {

struct SmallMaps
{
	static constexpr uint32_t kChunks = kSmallZoneBytes / kUnit / 64;
	static constexpr uint32_t kDepth = 9;
	static constexpr uint32_t kLeaves = 1u << kDepth;
	static_assert(kChunks <= kLeaves && 2 * kChunks > kLeaves);
	// A chunk's value in 16-byte units fits 16 bits.
	static_assert(kSmallZoneBytes / kUnit < UINT16_MAX);

	Bitmap<kChunks> starts;
	// tree[kLeaves + c] is 0 when chunk c starts no free block, else 1 +
	// the largest free size starting there, in units; tree[i] is the
	// larger of tree[2i] and tree[2i + 1].
	uint16_t tree[2 * kLeaves];

	// A request in units, rounded up: the blocks of values above it fit.
	[[nodiscard]] static size_t units_for(size_t size)
	{
		return size / kUnit + (size % kUnit != 0);
	}

	void set_chunk(uint32_t chunk, uint16_t value)
	{
		uint32_t i = kLeaves + chunk;
		if (tree[i] == value)
			return;
		tree[i] = value;
		for (i /= 2; i >= 1; i /= 2)
		{
			const uint16_t larger = tree[2 * i] > tree[2 * i + 1] ? tree[2 * i] : tree[2 * i + 1];
			if (tree[i] == larger)
				break;
			tree[i] = larger;
		}
	}

	// The chunk's value read from the headers of its free blocks.
	void refresh(t_zone *zone, uint32_t chunk)
	{
		uint16_t value = 0;
		for (uint64_t word = starts.words[chunk]; word != 0; word &= word - 1)
		{
			const size_t size = block_at(zone, 64 * chunk + bits::lowest(word))->size;
			const uint16_t v = static_cast<uint16_t>(1 + size / kUnit);
			value = v > value ? v : value;
		}
		set_chunk(chunk, value);
	}

	void place(uint32_t unit, size_t size)
	{
		starts.assign(unit, true);
		const uint32_t chunk = unit / 64;
		const uint16_t value = static_cast<uint16_t>(1 + size / kUnit);
		if (value > tree[kLeaves + chunk])
			set_chunk(chunk, value);
	}

	void clear(t_zone *zone, uint32_t unit)
	{
		starts.assign(unit, false);
		refresh(zone, unit / 64);
	}

	// The free block at unit from is now the one at unit to (the same
	// unit when only its size changed), of size bytes.
	void move(t_zone *zone, uint32_t from, uint32_t to, size_t size)
	{
		starts.assign(from, false);
		if (from / 64 == to / 64)
		{
			starts.assign(to, true);
			refresh(zone, to / 64);
			return;
		}
		refresh(zone, from / 64);
		place(to, size);
	}

	// The lowest free block of at least size bytes; the zone must have one.
	[[nodiscard]] t_block *lowest_fit(t_zone *zone, size_t size) const
	{
		const size_t need = units_for(size);
		uint32_t i = 1;
#pragma GCC unroll 16
		for (uint32_t level = 0; level < kDepth; ++level)
			i = 2 * i + (tree[2 * i] <= need);
		const uint32_t chunk = i - kLeaves;
		uint64_t word = starts.words[chunk];
		for (;;)
		{
			t_block *block = block_at(zone, 64 * chunk + bits::lowest(word));
			if (block->size >= size)
				return block;
			word &= word - 1;
		}
	}

	// 0 without free blocks, else 1 + the largest free size.
	[[nodiscard]] size_t value() const
	{
		return tree[1] == 0 ? 0 : 1 + kUnit * (size_t{tree[1]} - 1);
	}
};
static_assert(SmallMaps::kChunks == 404);

}  // namespace zu::index

#endif
