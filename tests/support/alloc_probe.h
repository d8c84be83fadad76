// A probe on the allocations that libzu and the test itself make through
// malloc and free. A test built with zu_add_test(... WRAP_MALLOC) links with
// -Wl,--wrap=malloc and -Wl,--wrap=free, so those calls reach
// alloc_probe.cpp, which counts them, remembers the blocks it hands out and
// can make chosen calls fail before handing the rest to the real allocator
// (the C library's, or the sanitizer's in the sanitized build: the probe
// works the same in both). Allocations of libstdc++ and of the other shared
// libraries never pass through it.
#ifndef ZU_TESTS_ALLOC_PROBE_H
#define ZU_TESTS_ALLOC_PROBE_H

#include <cstddef>

#include <gtest/gtest.h>

namespace zu_test {

// Armed while it exists (one at a time), and only on the thread that made
// it: a helper thread of the test (capture_stdout's reader) or of the
// framework cannot disturb a count. Everything it counts starts at arming.
class AllocationProbe
{
public:
	AllocationProbe();
	~AllocationProbe();
	AllocationProbe(const AllocationProbe &) = delete;
	AllocationProbe &operator=(const AllocationProbe &) = delete;

	// Stops watching before the probe goes: the counts keep their values,
	// so a test can read them after the code under test without counting
	// its own checks.
	void disarm();

	// Blocks handed out since arming and not yet released. A block from
	// before arming that is released does not count, so 0 means exactly
	// that nothing allocated under the probe leaked.
	[[nodiscard]] long live() const;
	[[nodiscard]] bool is_live(const void *block) const;
	// malloc calls since arming, failed ones included.
	[[nodiscard]] long calls() const;
	// Calls the probe made fail.
	[[nodiscard]] long failures() const;
	// The size the latest call asked for.
	[[nodiscard]] size_t last_size() const;

	// Makes the n-th malloc call from now fail (1 is the next one); 0
	// cancels. Only that one call fails.
	void fail_nth(long n);
};

// For a constructor that makes `allocations` allocations: failing each of
// them in turn must give null and leave nothing allocated, and a run
// without failure must make exactly that many and succeed (release then
// takes what it made).
template <class Make, class Release>
void expect_null_at_each_failure(long allocations, Make make, Release release)
{
	for (long fail = 1; fail <= allocations; ++fail)
	{
		SCOPED_TRACE(testing::Message() << "allocation " << fail << " fails");
		AllocationProbe probe;
		probe.fail_nth(fail);
		EXPECT_EQ(make(), nullptr);
		EXPECT_EQ(probe.live(), 0);
	}
	AllocationProbe probe;
	auto *made = make();
	EXPECT_NE(made, nullptr);
	EXPECT_EQ(probe.calls(), allocations);
	release(made);
	EXPECT_EQ(probe.live(), 0);
}

}  // namespace zu_test

#endif
