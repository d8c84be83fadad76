// A probe on the allocations that libzu and the test itself make through
// malloc and free. The container tests link with -Wl,--wrap=malloc and
// -Wl,--wrap=free (see containers.cmake), so those calls reach
// alloc_probe.cpp, which counts them and can make one of them fail before
// handing the rest to the real allocator (the C library's, or the
// sanitizer's in the sanitized build). Allocations of libstdc++ and of the
// other shared libraries never pass through it.
#ifndef ZU_TESTS_ALLOC_PROBE_H
#define ZU_TESTS_ALLOC_PROBE_H

#include <gtest/gtest.h>

namespace zu_test {

// Armed while it exists (one at a time). live() is the number of blocks
// allocated minus the number released since arming, so a test that releases
// only what was allocated under the probe ends at 0 exactly when nothing
// leaked.
class AllocationProbe
{
public:
	AllocationProbe();
	~AllocationProbe();
	AllocationProbe(const AllocationProbe &) = delete;
	AllocationProbe &operator=(const AllocationProbe &) = delete;

	long live() const;
	// malloc calls since arming, failed ones included.
	long calls() const;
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
