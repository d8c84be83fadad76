// Least-significant-digit radix sort in base 10 for unsigned int arrays.
// Each pass is a stable counting sort on one decimal digit, through a work
// array allocated for that pass alone. A pass whose work array cannot be
// allocated is not run: the array is then finished with an in-place heap
// sort, so it is still sorted on return (the sort has no way to report the
// failure).
#include <climits>
#include <cstdlib>

#include "zu_sorting.h"

constexpr unsigned int RADIX = 10;
constexpr unsigned int LAST_EXP = 1000000000;  // no 32-bit value has an 11th digit

static_assert(UINT_MAX / RADIX < LAST_EXP, "LAST_EXP must weigh the highest digit");

[[nodiscard]] static unsigned int digit_of(unsigned int x, unsigned int exp)
{
	return x / exp % RADIX;
}

static void swap_elements(unsigned int *a, size_t i, size_t j)
{
	const unsigned int element = a[i];
	a[i] = a[j];
	a[j] = element;
}

// Moves a[root] down the max-heap held in a[0 .. end - 1].
static void sift_down(unsigned int *a, size_t root, size_t end)
{
	while (true)
	{
		size_t child = 2 * root + 1;
		if (child >= end)
			return;
		if (child + 1 < end && a[child] < a[child + 1])
			++child;
		if (a[root] >= a[child])
			return;
		swap_elements(a, root, child);
		root = child;
	}
}

// The fallback: sorts without allocating, whatever order the passes run so
// far have left.
static void heap_sort(size_t size, unsigned int *a)
{
	if (size < 2)
		return;
	for (size_t root = size / 2; root-- > 0;)
		sift_down(a, root, size);
	for (size_t end = size - 1; end > 0; --end)
	{
		swap_elements(a, 0, end);
		sift_down(a, 0, end);
	}
}

// Places the elements by the running totals, walking backwards so that
// elements with equal digits keep their order, then copies them back.
static void zu_naive_countsort2(t_countsort cs)
{
	for (size_t i = cs.size; i-- > 0;)
	{
		const unsigned int digit = digit_of(cs.a[i], cs.exp);
		cs.tmp[--cs.count[digit]] = cs.a[i];
	}
	zu_memcpy(cs.a, cs.tmp, cs.size * sizeof(unsigned int));
}

// One pass on the digit of weight exp. Returns false, having changed
// nothing, when its work array cannot be allocated.
[[nodiscard]] static bool zu_naive_countsort(size_t size, unsigned int *a, unsigned int exp)
{
	unsigned int *tmp = static_cast<unsigned int *>(malloc(size * sizeof(unsigned int)));
	if (tmp == nullptr)
		return false;
	unsigned int count[RADIX];
	static_assert(sizeof count == 40);
	zu_bzero(count, sizeof count);
	for (size_t i = 0; i < size; ++i)
		++count[digit_of(a[i], exp)];
	for (unsigned int k = 1; k < RADIX; ++k)
		count[k] += count[k - 1];
	zu_naive_countsort2(t_countsort{size, a, exp, tmp, count});
	free(tmp);
	return true;
}

extern "C" void zu_naive_radixsort(size_t size, unsigned int *a)
{
	const unsigned int max = zu_max_uint(size, a);
	if (max == 0)
		return;
	// The counters and the positions derived from them are 32-bit.
	if (size > UINT_MAX)
	{
		heap_sort(size, a);
		return;
	}
	for (unsigned int exp = 1;; exp *= RADIX)
	{
		if (!zu_naive_countsort(size, a, exp))
		{
			heap_sort(size, a);
			return;
		}
		// Stops once exp * 10 > max, without computing exp * 10: that holds
		// after the pass of weight LAST_EXP at the latest, so exp never wraps.
		if (exp > max / RADIX)
			return;
	}
}
