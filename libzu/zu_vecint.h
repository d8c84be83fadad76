/*
 * t_vecint: a growable array of int values, shaped like t_vector with int
 * elements; capacities and counts are in values, not bytes. Values are
 * only ever appended. After a failed append the vector is unchanged and
 * still the caller's. Valid C and C++.
 */
#ifndef ZU_VECINT_H
#define ZU_VECINT_H

#include <stddef.h>

#include "libzu.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct s_vecint
{
	int		*buffer;
	size_t	index;    /* values stored */
	size_t	size;     /* capacity, in values */
	char	finished; /* 0 after creation; no operation here uses it */
}	t_vecint;

/* An empty vector with room for size values; null when memory runs out
 * (also for a size of 0 when the allocator answers a zero-byte request
 * with null). */
ZU_NODISCARD t_vecint *zu_create_vecint(size_t size);
/* Appends c, first growing a full buffer to 2 * size + 2 values. Returns
 * dest, or null when memory runs out (or dest is null). */
ZU_NODISCARD t_vecint *zu_vecint_pushback(t_vecint *dest, int c);
/* Appends the size values at src. Grows to 2 * (capacity + size) values
 * whenever the run would reach the end of the buffer, so also when it would
 * fill it exactly. Returns dest, or null when dest or src is null (even for
 * a count of 0) or memory runs out. */
ZU_NODISCARD t_vecint *zu_vecint_concat(t_vecint *dest, const void *src, size_t size);
/* Releases the buffer and the record and clears *vec. Accepts null and a
 * pointer to null. */
void zu_free_vecint(t_vecint **vec);

#ifdef __cplusplus
}
#endif

#endif
