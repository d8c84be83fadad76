// Scans over arrays of small bounds, 16 at a time: "which of these are
// above n" is a few vector compares and one mask, with no branch on the
// values. The compilers' vector types, not the intrinsics headers: those
// declare posix_memalign, which this library defines.
//
// Arrays are 16-byte aligned and padded to whole vectors; values stay
// below the signed limit of their lane (they are compared as signed).
#ifndef ZU_INDEX_LANE_SCAN_H
#define ZU_INDEX_LANE_SCAN_H

#include <cstdint>

namespace zu::index::lanes {

typedef int32_t Ints __attribute__((vector_size(16)));
typedef int16_t Shorts __attribute__((vector_size(16)));
typedef int8_t Bytes __attribute__((vector_size(16)));
typedef uint8_t UnsignedBytes __attribute__((vector_size(16)));
typedef char MaskBytes __attribute__((vector_size(16)));

// Bit i of the result: byte i of marks (all ones or zero) is set.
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

// Two vectors of lane marks narrowed into one, order kept.
[[nodiscard]] inline Bytes narrow(Shorts low, Shorts high)
{
#if defined(__SSE2__)
	return reinterpret_cast<Bytes>(__builtin_ia32_packsswb128(low, high));
#else
	Bytes out;
	for (int i = 0; i < 8; ++i)
	{
		out[i] = static_cast<int8_t>(low[i]);
		out[8 + i] = static_cast<int8_t>(high[i]);
	}
	return out;
#endif
}

[[nodiscard]] inline Shorts narrow(Ints low, Ints high)
{
#if defined(__SSE2__)
	return reinterpret_cast<Shorts>(__builtin_ia32_packssdw128(low, high));
#else
	Shorts out;
	for (int i = 0; i < 4; ++i)
	{
		out[i] = static_cast<int16_t>(low[i]);
		out[4 + i] = static_cast<int16_t>(high[i]);
	}
	return out;
#endif
}

// Bit i: values[i] > limit, for the 16 values at values.
[[nodiscard]] inline uint32_t bytes_above(const uint8_t *values, uint8_t limit)
{
	return byte_mask(*reinterpret_cast<const Bytes *>(values) > static_cast<int8_t>(limit));
}

[[nodiscard]] inline uint32_t shorts_above(const uint16_t *values, uint16_t limit)
{
	const Shorts *v = reinterpret_cast<const Shorts *>(values);
	const int16_t bound = static_cast<int16_t>(limit);
	return byte_mask(narrow(v[0] > bound, v[1] > bound));
}

[[nodiscard]] inline uint32_t ints_above(const uint32_t *values, uint32_t limit)
{
	const Ints *v = reinterpret_cast<const Ints *>(values);
	const int32_t bound = static_cast<int32_t>(limit);
	return byte_mask(narrow(narrow(v[0] > bound, v[1] > bound), narrow(v[2] > bound, v[3] > bound)));
}

// Bit i: values[i] > limit, for the 16 values at values, of any width.
template <class T>
[[nodiscard]] inline uint32_t above16(const T *values, T limit)
{
	if constexpr (sizeof(T) == 1)
		return bytes_above(values, limit);
	else if constexpr (sizeof(T) == 2)
		return shorts_above(values, limit);
	else
		return ints_above(values, limit);
}

// Bit i: values[i] > limit, for the 64 values at values.
template <class T>
[[nodiscard]] inline uint64_t above64(const T *values, T limit)
{
	uint64_t mask = 0;
#pragma GCC unroll 4
	for (uint32_t q = 0; q < 4; ++q)
		mask |= static_cast<uint64_t>(above16(values + 16 * q, limit)) << (16 * q);
	return mask;
}

// The largest of the 64 values at values. Rare (a bound found stale), so
// plain code does.
template <class T>
[[nodiscard]] inline T largest64(const T *values)
{
	T largest = 0;
	for (uint32_t i = 0; i < 64; ++i)
		largest = values[i] > largest ? values[i] : largest;
	return largest;
}

// The largest of the 8 lanes of v.
[[nodiscard]] inline uint16_t largest_lane(Shorts v)
{
	Shorts half = __builtin_shufflevector(v, v, 4, 5, 6, 7, 0, 1, 2, 3);
	v = half > v ? half : v;
	half = __builtin_shufflevector(v, v, 2, 3, 0, 1, 6, 7, 4, 5);
	v = half > v ? half : v;
	half = __builtin_shufflevector(v, v, 1, 0, 3, 2, 5, 4, 7, 6);
	v = half > v ? half : v;
	return static_cast<uint16_t>(v[0]);
}

// The largest of the 8 16-bit values at values.
[[nodiscard]] inline uint16_t largest_of_8(const uint16_t *values)
{
	return largest_lane(*reinterpret_cast<const Shorts *>(values));
}

// The same for 64 16-bit values, in vectors: a SMALL chunk's bound is found
// stale often enough for this to count.
[[nodiscard]] inline uint16_t largest_short(const uint16_t *values)
{
	const Shorts *v = reinterpret_cast<const Shorts *>(values);
	Shorts largest = v[0];
#pragma GCC unroll 8
	for (uint32_t i = 1; i < 8; ++i)
		largest = v[i] > largest ? v[i] : largest;
	return largest_lane(largest);
}

}  // namespace zu::index::lanes

#endif
