// The bubble sorts and their comparators. Elements are exchanged byte by
// byte in place, so elements of any size are sorted without a buffer or an
// allocation.
#include "zu_sorting.h"

static void zu_swap_bytes(unsigned char *a, unsigned char *b, size_t count)
{
	for (size_t i = 0; i < count; ++i)
	{
		const unsigned char byte = a[i];
		a[i] = b[i];
		b[i] = byte;
	}
}

// Compares instead of subtracting: the difference of two ints need not fit.
static int compare_ints_asc(const void *a, const void *b)
{
	const int left = *static_cast<const int *>(a);
	const int right = *static_cast<const int *>(b);
	return (left > right) - (left < right);
}

extern "C" void zu_naive_bubblesort(void *base, size_t nmemb, size_t size, t_compar compar)
{
	if (nmemb == 0)
		return;
	const size_t pass_limit = (nmemb - 1) * size;
	if (pass_limit == 0)
		return;
	unsigned char *bytes = static_cast<unsigned char *>(base);
	bool swapped = true;
	while (swapped)
	{
		swapped = false;
		for (size_t i = 0; i < pass_limit; i += size)
		{
			// Only a result above 0 exchanges, which keeps equal elements in
			// order.
			if (compar(bytes + i, bytes + i + size) > 0)
			{
				zu_swap_bytes(bytes + i, bytes + i + size, size);
				swapped = true;
			}
		}
	}
}

extern "C" void zu_naive_bubblesort_int_asc(int *base, size_t size)
{
	zu_naive_bubblesort(base, size, sizeof(int), compare_ints_asc);
}

extern "C" int compare_strs_ptrs_asc(const void *a, const void *b)
{
	const char *left = *static_cast<const char *const *>(a);
	const char *right = *static_cast<const char *const *>(b);
	return zu_strcmp(left, right);
}
