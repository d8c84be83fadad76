// The bubble sorts, the string comparator and the radix sort.
//
// The radix sort allocates one work array per digit pass, so counting
// malloc calls counts its passes, and failing one shows what the sort does
// without its work array. AllocationProbe (support/alloc_probe.h) does both,
// in the plain build and in the sanitized one.
#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_probe.h"
#include "libzu.h"
#include "zu_sorting.h"

namespace {

using zu_test::AllocationProbe;

// Counts radix passes: one work array each.
size_t radix_passes(std::vector<unsigned int> &values, size_t fail_at = 0)
{
	// The probe covers just this one sort, so its count belongs to this call alone. With fail_at
	// left at 0 no allocation is refused. Otherwise the call with that number, counted from 1,
	// gets no memory, and that refused call still enters the returned count.
	AllocationProbe probe;
	probe.fail_nth(static_cast<long>(fail_at));
	// Sorts the caller's vector in place, so a test that needs the input again has to copy it
	// first.
	zu_naive_radixsort(values.size(), values.data());
	return static_cast<size_t>(probe.calls());
}

// Guards the counting tests below: with malloc not intercepted, the probe would read 0 and the
// checks that expect no allocation would pass without proving anything.
TEST(MallocHook, SeesTheLibrarysAllocations)
{
	AllocationProbe probe;
	free(zu_strdup("x"));
	probe.disarm();
	ASSERT_EQ(probe.calls(), 1) << "malloc is not routed through the probe: the test must be "
	                               "built with zu_add_test(... WRAP_MALLOC)";
}

// ------------------------------------------------------------- bubble sort

// What the comparator saw: every call, and every pass (a pass starts with the
// pair at the start of the array).
struct ComparatorLog
{
	const void *base = nullptr;
	size_t calls = 0;
	size_t passes = 0;
};

// Global because a comparator receives just the two elements and has no argument through which to
// pass a log.
ComparatorLog g_log;

void record_call(const void *a)
{
	++g_log.calls;
	// Pass counting relies on the sort handing over the address of the lower element first, inside
	// the array itself. A sort that compared copies would leave passes at 0.
	if (a == g_log.base)
		++g_log.passes;
}

int logged_compare_ints(const void *a, const void *b)
{
	record_call(a);
	const int left = *static_cast<const int *>(a);
	const int right = *static_cast<const int *>(b);
	// Gives -1, 0 or 1 without subtracting the values, since a difference such as INT_MAX - (-1)
	// overflows an int.
	return (left > right) - (left < right);
}

int logged_always_equal(const void *a, const void *)
{
	record_call(a);
	return 0;
}

ComparatorLog logged_sort(void *base, size_t nmemb, size_t size, t_compar compar)
{
	// Resets the log and sets its base before the sort runs. The result is returned as a copy, so
	// a later sort cannot change it.
	g_log = ComparatorLog{base, 0, 0};
	zu_naive_bubblesort(base, nmemb, size, compar);
	return g_log;
}

TEST(BubbleSort, NothingToSortCallsNoComparator)
{
	// Out of order on purpose: any exchange in the calls below would show in the final values. The
	// last call has three elements but an element size of 0.
	int values[] = {3, 1, 2};
	EXPECT_EQ(logged_sort(nullptr, 0, sizeof(int), logged_compare_ints).calls, 0u);
	EXPECT_EQ(logged_sort(values, 0, sizeof(int), logged_compare_ints).calls, 0u);
	EXPECT_EQ(logged_sort(values, 1, sizeof(int), logged_compare_ints).calls, 0u);
	EXPECT_EQ(logged_sort(values, 3, 0, logged_compare_ints).calls, 0u);
	EXPECT_EQ(values[0], 3);
	EXPECT_EQ(values[1], 1);
	EXPECT_EQ(values[2], 2);
}

TEST(BubbleSort, AllEqualComparatorMakesOnePassAndMovesNothing)
{
	int values[] = {5, -3, 9, 0, 5, 1, 7};
	const std::vector<int> before(std::begin(values), std::end(values));
	// Seven elements form six neighbouring pairs, and a pass without an exchange ends the sort.
	const ComparatorLog log = logged_sort(values, 7, sizeof(int), logged_always_equal);
	EXPECT_EQ(log.calls, 6u);
	EXPECT_EQ(log.passes, 1u);
	EXPECT_EQ(std::vector<int>(std::begin(values), std::end(values)), before);
}

// For n = 3, the array 3 2 1 becomes 2 1 3, then 1 2 3, and a third pass finds it in order: three
// passes of two calls, six in all. The call count holds only if every pass walks the whole array,
// so a sort that shortens its later passes would fail here.
TEST(BubbleSort, ReversedInputTakesOnePassPerElement)
{
	for (int n : {2, 3, 8, 25})
	{
		std::vector<int> values(n);
		for (int i = 0; i < n; ++i)
			values[i] = n - i;
		const ComparatorLog log = logged_sort(values.data(), n, sizeof(int), logged_compare_ints);
		// n - 1 passes that exchange, then one that finds nothing to do.
		EXPECT_EQ(log.passes, static_cast<size_t>(n)) << n;
		EXPECT_EQ(log.calls, static_cast<size_t>(n) * (n - 1)) << n;
		EXPECT_TRUE(std::is_sorted(values.begin(), values.end())) << n;
	}
}

TEST(BubbleSort, SortedInputTakesOnePass)
{
	// The equal neighbours matter: exchanging on a tie would count as work and cause a second
	// pass.
	int values[] = {-4, -4, 0, 1, 8, 8, 9};
	const ComparatorLog log = logged_sort(values, 7, sizeof(int), logged_compare_ints);
	EXPECT_EQ(log.passes, 1u);
	EXPECT_EQ(log.calls, 6u);
}

TEST(BubbleSort, IntAscendingAcrossTheWholeRange)
{
	int values[] = {INT_MAX, -1, INT_MIN};
	zu_naive_bubblesort_int_asc(values, 3);
	EXPECT_EQ(values[0], INT_MIN);
	EXPECT_EQ(values[1], -1);
	EXPECT_EQ(values[2], INT_MAX);
}

// Kinds 3 and 4 take their values from the default case and are then put in ascending and
// descending order.
std::vector<int> random_ints(std::mt19937_64 &rng, size_t count, int kind)
{
	std::vector<int> values(count);
	for (auto &value : values)
	{
		switch (kind)
		{
		case 0: value = static_cast<int>(static_cast<std::uint32_t>(rng())); break;
		case 1: value = static_cast<int>(rng() % 5) - 2; break;  // duplicates
		default:  // limits, where a subtracting comparator would overflow
		{
			const int limits[] = {INT_MIN, INT_MIN + 1, -1, 0, 1, INT_MAX - 1, INT_MAX};
			value = limits[rng() % 7];
		}
		}
	}
	if (kind == 3)
		std::sort(values.begin(), values.end());
	if (kind == 4)
		std::sort(values.rbegin(), values.rend());
	return values;
}

TEST(BubbleSort, IntAscendingMatchesStdSort)
{
	std::mt19937_64 rng(0x5eed);
	for (size_t count : {2, 3, 17, 64, 301})
		for (int kind = 0; kind < 5; ++kind)
		{
			std::vector<int> values = random_ints(rng, count, kind);
			std::vector<int> expected = values;
			std::sort(expected.begin(), expected.end());
			zu_naive_bubblesort_int_asc(values.data(), values.size());
			ASSERT_EQ(values, expected) << "count " << count << ", kind " << kind;
		}
}

// Seven-byte records, sorted by their first byte alone: the rest tells equal
// keys apart, so the result shows both stability and that whole records of
// an odd size move.
using Record = std::array<unsigned char, 7>;
static_assert(sizeof(Record) == 7);

int compare_record_keys(const void *a, const void *b)
{
	const unsigned char left = static_cast<const unsigned char *>(a)[0];
	const unsigned char right = static_cast<const unsigned char *>(b)[0];
	// Both bytes are widened to int, so the difference stays between -255 and 255 and cannot
	// overflow.
	return left - right;
}

TEST(BubbleSort, KeyOnlyComparatorKeepsEqualKeysInOrder)
{
	std::mt19937_64 rng(0xab1e);
	for (size_t count : {2, 9, 150})
	{
		std::vector<Record> records(count);
		for (size_t i = 0; i < count; ++i)
		{
			records[i][0] = static_cast<unsigned char>(rng() % 4);
			// Even bytes take the low eight bits of the position and odd bytes the next eight, so
			// record 149 holds 0 and 149 in turn. The last byte is then overwritten with a random
			// one.
			for (size_t byte = 1; byte < sizeof(Record); ++byte)
				records[i][byte] = static_cast<unsigned char>(i >> (byte % 2 * 8));
			records[i][6] = static_cast<unsigned char>(rng());
		}
		std::vector<Record> expected = records;
		// The reference must be a stable sort, because std::sort may leave equal keys in any
		// order.
		std::stable_sort(expected.begin(), expected.end(),
		                 [](const Record &l, const Record &r) { return l[0] < r[0]; });
		zu_naive_bubblesort(records.data(), count, sizeof(Record), compare_record_keys);
		ASSERT_EQ(records, expected) << count;
	}
}

TEST(BubbleSort, StringPointersSortByStrcmp)
{
	// The elements are pointers, so the comparator receives the address of a char pointer, not the
	// text itself.
	const char *words[] = {"pear", "apple", "fig"};
	zu_naive_bubblesort(words, 3, sizeof(char *), compare_strs_ptrs_asc);
	EXPECT_STREQ(words[0], "apple");
	EXPECT_STREQ(words[1], "fig");
	EXPECT_STREQ(words[2], "pear");

	// Prefixes first, bytes compared unsigned, equal texts kept in order.
	const char same_a[] = "fig";
	// Two named arrays have distinct addresses, whereas equal string literals may share one.
	const char same_b[] = "fig";
	// Where char is signed, 0xe9 is negative, and a signed comparison would put that word first
	// instead of last.
	const char *more[] = {"\xe9t\xe9", same_a, "applesauce", "", same_b, "apple"};
	zu_naive_bubblesort(more, 6, sizeof(char *), compare_strs_ptrs_asc);
	const char *expected[] = {"", "apple", "applesauce", same_a, same_b, "\xe9t\xe9"};
	for (size_t i = 0; i < 6; ++i)
		EXPECT_STREQ(more[i], expected[i]) << i;
	// Compares addresses, since the text check above cannot tell the two equal words apart.
	EXPECT_EQ(more[3], same_a);
	EXPECT_EQ(more[4], same_b);
}

// -------------------------------------------------------------- radix sort

TEST(RadixSort, NothingToSortAllocatesNothing)
{
	std::vector<unsigned int> empty;
	EXPECT_EQ(radix_passes(empty), 0u);
	// A largest element of 0 calls for no digit pass, so even nine elements need no work array.
	std::vector<unsigned int> zeros(9, 0);
	EXPECT_EQ(radix_passes(zeros), 0u);
	EXPECT_EQ(zeros, std::vector<unsigned int>(9, 0));
	AllocationProbe probe;
	zu_naive_radixsort(0, nullptr);
	probe.disarm();
	EXPECT_EQ(probe.calls(), 0);
}

TEST(RadixSort, SortsTheTextbookExampleInThreePasses)
{
	std::vector<unsigned int> values = {170, 45, 75, 90, 802, 24, 2, 66};
	// 802, the largest value, has three decimal digits.
	EXPECT_EQ(radix_passes(values), 3u);
	EXPECT_EQ(values, (std::vector<unsigned int>{2, 24, 45, 66, 75, 90, 170, 802}));
}

TEST(RadixSort, OnePassPerDigitOfTheLargestElement)
{
	const struct
	{
		unsigned int max;
		size_t passes;
	} cases[] = {
		{1, 1}, {9, 1}, {10, 2}, {99, 2}, {100, 3},
		{999999999, 9}, {1000000000, 10}, {3999999999u, 10}, {4294967295u, 10},
	};
	std::mt19937_64 rng(0x7a5);
	for (const auto &c : cases)
	{
		// The maximum itself is always present, so the pass count does not depend on the random
		// values.
		std::vector<unsigned int> values = {c.max, 0};
		// The 1ull widens the sum to 64 bits. In 32 bits, 4294967295 + 1 would wrap to 0 and the
		// remainder would divide by zero.
		for (int i = 0; i < 40; ++i)
			values.push_back(static_cast<unsigned int>(rng() % (c.max + 1ull)));
		std::vector<unsigned int> expected = values;
		std::sort(expected.begin(), expected.end());
		EXPECT_EQ(radix_passes(values), c.passes) << c.max;
		EXPECT_EQ(values, expected) << c.max;
	}
	std::vector<unsigned int> limits = {4294967295u, 0};
	EXPECT_EQ(radix_passes(limits), 10u);
	EXPECT_EQ(limits, (std::vector<unsigned int>{0, 4294967295u}));
}

std::vector<unsigned int> random_uints(std::mt19937_64 &rng, size_t count, int kind)
{
	std::vector<unsigned int> values(count);
	for (auto &value : values)
	{
		switch (kind)
		{
		case 0: value = static_cast<unsigned int>(rng()); break;
		case 1: value = static_cast<unsigned int>(rng() % 12); break;  // duplicates
		case 2:  // values of every length
			// The shift runs from 0 to 31, which stays below the width of a 32-bit value; a shift
			// of 31 leaves 0 or 1.
			value = static_cast<unsigned int>(rng()) >> (rng() % 32);
			break;
		default:  // limits and digit boundaries
		{
			const unsigned int limits[] = {0, 1, 9, 10, 999999999, 1000000000, 4294967294u, 4294967295u};
			value = limits[rng() % 8];
		}
		}
	}
	return values;
}

TEST(RadixSort, MatchesStdSort)
{
	std::mt19937_64 rng(0xc0ffee);
	for (size_t count : {1, 2, 5, 100, 4096})
		for (int kind = 0; kind < 4; ++kind)
			for (int order = 0; order < 3; ++order)  // random, sorted, reversed
			{
				std::vector<unsigned int> values = random_uints(rng, count, kind);
				if (order == 1)
					std::sort(values.begin(), values.end());
				if (order == 2)
					std::sort(values.rbegin(), values.rend());
				std::vector<unsigned int> expected = values;
				std::sort(expected.begin(), expected.end());
				zu_naive_radixsort(values.size(), values.data());
				ASSERT_EQ(values, expected) << "count " << count << ", kind " << kind << ", order " << order;
			}
}

// Whichever pass finds no work array, the sort finishes in place without
// allocating again, and the array comes back sorted with its own elements.
TEST(RadixSort, FailedWorkArrayStillSorts)
{
	std::mt19937_64 rng(0xfa11);
	for (int kind : {0, 1, 3})
	{
		const std::vector<unsigned int> input = random_uints(rng, 1000, kind);
		std::vector<unsigned int> expected = input;
		std::sort(expected.begin(), expected.end());
		std::vector<unsigned int> probe = input;
		// A run without failures finds how many passes this input takes, which sets the range of
		// the loop below. Here probe is a copy of the input, not an AllocationProbe.
		const size_t passes = radix_passes(probe);
		// With zero passes the loop would not run and the test would check nothing.
		ASSERT_GT(passes, 0u);
		for (size_t fail_at = 1; fail_at <= passes; ++fail_at)
		{
			std::vector<unsigned int> values = input;
			// With fail_at = 3, two work arrays are granted and the third is refused. A total of
			// exactly 3 shows that nothing was requested afterwards.
			EXPECT_EQ(radix_passes(values, fail_at), fail_at) << "kind " << kind << ", failing pass " << fail_at;
			EXPECT_EQ(values, expected) << "kind " << kind << ", failing pass " << fail_at;
		}
	}
}

}  // namespace
