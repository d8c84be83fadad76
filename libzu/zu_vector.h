/*
 * t_vector: a growable byte buffer. Its first index bytes are the content,
 * without a terminating NUL. The record never moves; only buffer is replaced
 * as it grows, and after a failed append the vector is still valid.
 */
#ifndef ZU_VECTOR_H
#define ZU_VECTOR_H

#include <stddef.h>

#include "libzu.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct s_vector
{
	char	*buffer;
	size_t	index;
	size_t	size;
	char	finished;
}	t_vector;

/* A new empty vector with room for capacity bytes (16 when capacity is 0);
 * null when memory runs out. */
ZU_NODISCARD t_vector *zu_create_vector(size_t capacity);
/* Appends c. Returns vec, or null when memory runs out (vec unchanged). */
ZU_NODISCARD t_vector *zu_vector_pushback(t_vector *vec, char c);
/* Appends n bytes from src (n may be 0). Returns vec, or null when memory
 * runs out (vec unchanged). */
ZU_NODISCARD t_vector *zu_vector_concat(t_vector *vec, const void *src, size_t n);
/* A new NUL-terminated copy of the content; null when memory runs out. */
ZU_NODISCARD char *zu_vtoc(t_vector *vec);
/* Releases the buffer and the record and clears *vec. Accepts null and a
 * pointer to null. */
void zu_free_vector(t_vector **vec);

#ifdef __cplusplus
}
#endif

#endif
