// The tests' pseudo-random sequence (xorshift64): fast, and the same seed
// gives the same operations on every run, so a failure can be replayed.
#ifndef ZU_TEST_XORSHIFT_H
#define ZU_TEST_XORSHIFT_H

#include <cstdint>

struct XorShift
{
	uint64_t state;  // never 0

	uint64_t next()
	{
		state ^= state << 13;
		state ^= state >> 7;
		state ^= state << 17;
		return state;
	}
};

#endif
