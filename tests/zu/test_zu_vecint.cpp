// The int vector: its two growth points (pushback fills the last slot
// first, concat grows when its run would reach the end), refused nulls,
// release, and appends that fail to grow leaving the vector as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "alloc_probe.h"
#include "zu_vecint.h"

namespace {

using zu_test::AllocationProbe;

std::vector<int> values_of(const t_vecint *vec)
{
	return std::vector<int>(vec->buffer, vec->buffer + vec->index);
}

// One step of a growth scenario: push one value, or concatenate count.
struct Step
{
	bool push;
	size_t count;
	size_t size_after;
};

constexpr Step push(size_t size_after)
{
	return {true, 1, size_after};
}

constexpr Step concat(size_t count, size_t size_after)
{
	return {false, count, size_after};
}

}  // namespace

TEST(Vecint, GrowthPoints)
{
	struct Case
	{
		const char *what;
		size_t created;
		std::vector<Step> steps;
	};
	const Case cases[] = {
		{"capacity 1 by pushes", 1, {push(1), push(4), push(4), push(4), push(10)}},
		{"capacity 4 by pushes", 4, {push(4), push(4), push(4), push(4), push(10)}},
		{"concat that would fill exactly", 4, {push(4), concat(3, 14)}},
		{"concat that leaves a slot", 4, {push(4), concat(2, 4), push(4), push(10)}},
		{"concat 0 into a full vector", 2, {push(2), push(2), concat(0, 4)}},
		{"concat 0 into a vector with room", 2, {push(2), concat(0, 2)}},
		{"concat larger than the capacity", 2, {concat(5, 14), concat(8, 14), concat(1, 30)}},
		{"capacity 0", 0, {push(2), push(2), push(6)}},
	};
	for (const Case &c : cases)
	{
		SCOPED_TRACE(c.what);
		AllocationProbe probe;
		t_vecint *vec = zu_create_vecint(c.created);
		ASSERT_NE(vec, nullptr);
		EXPECT_EQ(vec->size, c.created);
		EXPECT_EQ(vec->index, 0U);
		EXPECT_EQ(vec->finished, 0);
		std::vector<int> expected;
		for (const Step &step : c.steps)
		{
			// Never empty, so that a count of 0 still passes a valid source.
			std::vector<int> run(step.count + 1);
			std::iota(run.begin(), run.end(), static_cast<int>(expected.size()) * 10);
			if (step.push)
				ASSERT_EQ(zu_vecint_pushback(vec, run[0]), vec);
			else
				ASSERT_EQ(zu_vecint_concat(vec, run.data(), step.count), vec);
			expected.insert(expected.end(), run.begin(), run.begin() + static_cast<long>(step.count));
			EXPECT_EQ(vec->size, step.size_after) << "after " << expected.size() << " values";
			EXPECT_EQ(values_of(vec), expected);
		}
		EXPECT_EQ(probe.live(), 2);
		zu_free_vecint(&vec);
		EXPECT_EQ(vec, nullptr);
		EXPECT_EQ(probe.live(), 0);
	}
}

TEST(Vecint, NullArgumentsAndRelease)
{
	t_vecint *vec = zu_create_vecint(4);
	const int one = 1;
	EXPECT_EQ(zu_vecint_concat(vec, nullptr, 0), nullptr);
	EXPECT_EQ(zu_vecint_concat(vec, nullptr, 3), nullptr);
	EXPECT_EQ(zu_vecint_concat(nullptr, &one, 1), nullptr);
	EXPECT_EQ(zu_vecint_pushback(nullptr, 1), nullptr);
	EXPECT_EQ(vec->index, 0U);
	EXPECT_EQ(vec->size, 4U);

	zu_free_vecint(nullptr);
	t_vecint *none = nullptr;
	zu_free_vecint(&none);
	EXPECT_EQ(none, nullptr);
	zu_free_vecint(&vec);
	EXPECT_EQ(vec, nullptr);
}

TEST(Vecint, CreateFailureLeavesNothing)
{
	zu_test::expect_null_at_each_failure(2, [] { return zu_create_vecint(8); },
		[](t_vecint *vec) { zu_free_vecint(&vec); });
	EXPECT_EQ(zu_create_vecint(SIZE_MAX / 2), nullptr);
}

// A growth that cannot be had, for want of memory or because its size
// cannot be counted, returns null and leaves buffer, values and counts.
TEST(Vecint, FailedGrowthLeavesTheVectorAsItWas)
{
	AllocationProbe probe;
	t_vecint *vec = zu_create_vecint(2);
	ASSERT_EQ(zu_vecint_pushback(vec, 7), vec);
	ASSERT_EQ(zu_vecint_pushback(vec, 8), vec);
	const int *buffer = vec->buffer;
	const int run[] = {1, 2, 3};

	probe.fail_nth(1);
	EXPECT_EQ(zu_vecint_pushback(vec, 9), nullptr);
	probe.fail_nth(1);
	EXPECT_EQ(zu_vecint_concat(vec, run, 3), nullptr);
	EXPECT_EQ(zu_vecint_concat(vec, run, SIZE_MAX / 2), nullptr);
	EXPECT_EQ(vec->buffer, buffer);
	EXPECT_EQ(vec->size, 2U);
	EXPECT_EQ(values_of(vec), (std::vector<int>{7, 8}));
	EXPECT_EQ(probe.live(), 2);

	EXPECT_EQ(zu_vecint_concat(vec, run, 3), vec);
	EXPECT_EQ(values_of(vec), (std::vector<int>{7, 8, 1, 2, 3}));
	EXPECT_EQ(vec->size, 10U);
	zu_free_vecint(&vec);
	EXPECT_EQ(probe.live(), 0);
}
