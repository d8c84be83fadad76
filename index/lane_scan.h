// Scans over arrays of small bounds, 16 or 8 at a time: "which of these 64
// are above n" is a handful of vector compares and one mask, with no
// branch on the values. The compilers' vector types, not the intrinsics
// headers: those declare posix_memalign, which this library defines.
//
// Arrays are 16-byte aligned and padded to whole vectors; values stay
// below the signed limit of their lane (they are compared as signed).
#ifndef ZU_INDEX_LANE_SCAN_H
#define ZU_INDEX_LANE_SCAN_H

#include <cstdint>

namespace zu::index::lanes {

typedef int16_t Shorts __attribute__((vector_size(16)));
typedef int8_t Bytes __attribute__((vector_size(16)));
typedef char MaskBytes __attribute__((vector_size(16)));

// Bit i of the result: the i-th byte of the vector has its top bit set.
[[nodiscard]] inline uint32_t byte_mask(Bytes marks)
{
#if defined(__SSE2__)
	return static_cast<uint32_t>(__builtin_ia32_pmovmskb128(reinterpret_cast<MaskBytes>(marks)));
#else
	uint32_t mask = 0;
	for (int i = 0; i < 16; ++i)
		mask |= static_cast<uint32_t>(marks[i] < 0) << i;
	return mask;
#endif
}

// Bit i: values[i] > limit, for the 64 16-bit values at values.
[[nodiscard]] inline uint64_t shorts_above(const uint16_t *values, uint16_t limit)
{
	const Shorts *vectors = reinterpret_cast<const Shorts *>(values);
	const int16_t bound = static_cast<int16_t>(limit);
	uint64_t mask = 0;
#pragma GCC unroll 4
	for (uint32_t v = 0; v < 4; ++v)
	{
#if defined(__SSE2__)
		const Bytes marks = reinterpret_cast<Bytes>(
			__builtin_ia32_packsswb128(vectors[2 * v] > bound, vectors[2 * v + 1] > bound));
		mask |= static_cast<uint64_t>(byte_mask(marks)) << (16 * v);
#else
		for (uint32_t i = 0; i < 16; ++i)
			mask |= static_cast<uint64_t>(values[16 * v + i] > limit) << (16 * v + i);
#endif
	}
	return mask;
}

// Bit i: values[i] > limit, for the 8 16-bit values at values.
[[nodiscard]] inline uint32_t eight_shorts_above(const uint16_t *values, uint16_t limit)
{
	const Shorts marks = *reinterpret_cast<const Shorts *>(values) > static_cast<int16_t>(limit);
	uint32_t mask = 0;
#pragma GCC unroll 8
	for (uint32_t i = 0; i < 8; ++i)
		mask |= static_cast<uint32_t>(marks[i] & 1) << i;
	return mask;
}

// Bit i: values[i] > limit, for the 16 * vectors bytes at values (up to 64).
[[nodiscard]] inline uint64_t bytes_above(const uint8_t *values, uint32_t vectors, uint8_t limit)
{
	const Bytes *lanes = reinterpret_cast<const Bytes *>(values);
	const int8_t bound = static_cast<int8_t>(limit);
	uint64_t mask = 0;
	for (uint32_t v = 0; v < vectors; ++v)
		mask |= static_cast<uint64_t>(byte_mask(lanes[v] > bound)) << (16 * v);
	return mask;
}

// The largest of the 64 16-bit values at values.
[[nodiscard]] inline uint16_t largest_short(const uint16_t *values)
{
	const Shorts *vectors = reinterpret_cast<const Shorts *>(values);
	Shorts largest = vectors[0];
#pragma GCC unroll 8
	for (uint32_t v = 1; v < 8; ++v)
		largest = vectors[v] > largest ? vectors[v] : largest;
	Shorts half = __builtin_shufflevector(largest, largest, 4, 5, 6, 7, 0, 1, 2, 3);
	largest = half > largest ? half : largest;
	half = __builtin_shufflevector(largest, largest, 2, 3, 0, 1, 6, 7, 4, 5);
	largest = half > largest ? half : largest;
	half = __builtin_shufflevector(largest, largest, 1, 0, 3, 2, 5, 4, 7, 6);
	largest = half > largest ? half : largest;
	return static_cast<uint16_t>(largest[0]);
}

// The largest of the 64 bytes at values.
[[nodiscard]] inline uint8_t largest_byte(const uint8_t *values)
{
	typedef uint8_t Unsigned __attribute__((vector_size(16)));
	const Unsigned *vectors = reinterpret_cast<const Unsigned *>(values);
	Unsigned largest = vectors[0];
#pragma GCC unroll 4
	for (uint32_t v = 1; v < 4; ++v)
		largest = vectors[v] > largest ? vectors[v] : largest;
	uint8_t top = 0;
	for (uint32_t i = 0; i < 16; ++i)
		top = largest[i] > top ? largest[i] : top;
	return top;
}

}  // namespace zu::index::lanes

#endif
