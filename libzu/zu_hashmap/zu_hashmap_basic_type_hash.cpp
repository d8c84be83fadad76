// Hashes of plain key types: integers, characters, strings, 64-bit values.
#include <cstdint>

#include "zu_hashmap_private.h"

namespace {

constexpr uint32_t kGoldenRatio32 = 2654435761U;  // 0x9E3779B1

// Multiplication by the 32-bit golden ratio; the product wraps modulo 2^32.
constexpr size_t multiplicative_hash(uint32_t value)
{
	return static_cast<uint32_t>(value * kGoldenRatio32);
}

static_assert(multiplicative_hash(2) == 1013904226U);

}  // namespace

extern "C" size_t zu_hash_int(int value)
{
	return multiplicative_hash(static_cast<uint32_t>(value));
}

extern "C" size_t zu_hash_uint(unsigned int value)
{
	return multiplicative_hash(value);
}

extern "C" size_t zu_hash_char(char value)
{
	return static_cast<size_t>(static_cast<int64_t>(static_cast<signed char>(value))) * 31;
}

extern "C" size_t zu_hash_string(const char *str)
{
	size_t hash = zu::hashmap_detail::kDjb2Seed;
	for (; *str != '\0'; ++str)
		hash = zu::hashmap_detail::djb2_step(hash, *str);
	return hash;
}

// The 64-bit finalisation mix of MurmurHash3 (fmix64).
extern "C" size_t zu_hash_size_t(size_t value)
{
	uint64_t h = value;
	h ^= h >> 33;
	h *= 0xff51afd7ed558ccdULL;
	h ^= h >> 33;
	h *= 0xc4ceb9fe1a85ec53ULL;
	h ^= h >> 33;
	return h;
}
