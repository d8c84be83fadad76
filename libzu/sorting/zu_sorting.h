/*
 * In-place sorts: a bubble sort over elements of any size with a caller's
 * comparison function (with ready-made int and string-pointer forms), and a
 * least-significant-digit radix sort in base 10 for unsigned int arrays.
 * Both are the plain forms: the bubble sort always passes over the whole
 * array, and the radix sort allocates a fresh work array for every digit
 * pass. Valid C and C++.
 */
#ifndef ZU_SORTING_H
#define ZU_SORTING_H

#include <stddef.h>

#include "libzu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A result greater than 0 means that the first element belongs after the
 * second; 0 and negative results mean that the pair is in order. */
typedef int	(*t_compar)(const void *, const void *);

/* One radix pass, as the counting step hands it to the placing step. */
typedef struct s_countsort
{
	size_t			size;	/* elements in the array */
	unsigned int	*a;		/* the array being sorted */
	unsigned int	exp;	/* weight of this pass's digit: 1, 10, 100, ... */
	unsigned int	*tmp;	/* work array of size elements */
	unsigned int	*count;	/* the ten digit counters, as running totals */
}	t_countsort;

/* Sorts the nmemb elements of size bytes at base so that compar never
 * returns more than 0 for two neighbours. Stable: elements for which compar
 * returns 0 keep their order. compar is not called when nmemb is 0 or 1 or
 * size is 0. Allocates nothing. */
void zu_naive_bubblesort(void *base, size_t nmemb, size_t size, t_compar compar);
/* Sorts the size ints at base ascending by signed value. */
void zu_naive_bubblesort_int_asc(int *base, size_t size);
/* Comparator for arrays of const char *: zu_strcmp of the two strings that
 * a and b point to. Pass it with an element size of sizeof(char *). */
ZU_NODISCARD int compare_strs_ptrs_asc(const void *a, const void *b);
/* Sorts the size elements of a ascending, one pass per decimal digit of the
 * largest element, each with a work array of size elements from malloc.
 * When a work array cannot be allocated, and for arrays of more than
 * 4294967295 elements (beyond the 32-bit digit counters), the sort finishes
 * with an in-place heap sort instead, which allocates nothing: the array is
 * sorted on return in every case and holds exactly the elements that it
 * held on entry. Nothing is reported. An empty array, or one of zeros, is
 * left as it is without an allocation. */
void zu_naive_radixsort(size_t size, unsigned int *a);

#ifdef __cplusplus
}
#endif

#endif
