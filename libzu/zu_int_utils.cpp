// int helpers: the checked decimal parser for int, the length of an int's
// decimal text, and the largest element of an unsigned array (which the
// radix sort uses to decide its number of passes).
#include "libzu.h"
#include "zu_parse_decimal.h"

extern "C" int zu_atoie(const char *nptr)
{
	return zu::detail::parse_decimal<int>(nptr);
}

extern "C" size_t i_drep_len(int n)
{
	// n is divided towards zero and never negated, so INT_MIN is no special
	// case.
	size_t count = n < 0 ? 1 : 0;
	while (true)
	{
		++count;
		if (n >= -9 && n <= 9)
			return count;
		n /= 10;
	}
}

extern "C" unsigned int zu_max_uint(size_t len, unsigned int *a)
{
	unsigned int max = 0;
	for (size_t i = 0; i < len; ++i)
		if (a[i] > max)
			max = a[i];
	return max;
}
