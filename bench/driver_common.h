// What the allocator drivers share: a small fast random generator, the
// clock, the peak resident size, and the parsing of "--name value"
// options. The drivers use plain malloc/free and are linked against no
// allocator: the harness picks one with LD_PRELOAD, so the code here must
// not allocate behind their back in a timed section.
#ifndef ZU_BENCH_DRIVER_COMMON_H
#define ZU_BENCH_DRIVER_COMMON_H

#include <sys/resource.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zu_bench {

// splitmix64: a few instructions per number, so the generator costs little
// next to even the fastest malloc+free pair, and every run of a driver
// draws the same sequence for the same seed.
class Random
{
public:
	explicit Random(uint64_t seed) : state_(seed) {}

	uint64_t next()
	{
		uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
		z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
		z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
		return z ^ (z >> 31);
	}

	// Uniform in [0, bound) by a multiply and a shift; the bias is below
	// bound / 2^32, far under anything these figures can show.
	uint64_t below(uint64_t bound)
	{
		return ((next() >> 32) * bound) >> 32;
	}

	// Uniform in [low, high].
	uint64_t between(uint64_t low, uint64_t high)
	{
		return low + below(high - low + 1);
	}

private:
	uint64_t state_;
};

inline uint64_t now_ns()
{
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// Peak resident set of this process so far, in KiB (Linux reports KiB).
inline long peak_rss_kib()
{
	rusage usage{};
	getrusage(RUSAGE_SELF, &usage);
	return usage.ru_maxrss;
}

// A driver's options, all unsigned numbers given as "--name value".
struct Option
{
	const char *name;
	uint64_t *value;
};

template <size_t N>
bool parse_options(int argc, char **argv, const Option (&options)[N])
{
	for (int i = 1; i < argc; i += 2)
	{
		const Option *match = nullptr;
		for (const Option &option : options)
			if (argv[i][0] == '-' && argv[i][1] == '-' && std::strcmp(argv[i] + 2, option.name) == 0)
				match = &option;
		char *end = nullptr;
		if (match == nullptr || i + 1 >= argc)
			return false;
		*match->value = std::strtoull(argv[i + 1], &end, 10);
		if (end == argv[i + 1] || *end != '\0')
			return false;
	}
	return true;
}

template <size_t N>
int usage(const char *program, const Option (&options)[N])
{
	std::fprintf(stderr, "usage: %s", program);
	for (const Option &option : options)
		std::fprintf(stderr, " [--%s N]", option.name);
	std::fprintf(stderr, "\n");
	return 2;
}

// Keeps a store into a block that is only ever freed from being dropped.
inline void keep(const void *block)
{
	asm volatile("" : : "r"(block) : "memory");
}

}  // namespace zu_bench

#endif
