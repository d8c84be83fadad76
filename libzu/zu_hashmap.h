/*
 * t_hashmap: a map from untyped keys to untyped values, by separate chaining
 * over an array of t_list buckets.
 *
 * The caller computes every key's hash (for instance with the functions
 * below) and passes it with every call; equal keys must get equal hashes.
 * Keys are told apart only by cmp, which returns 0 for equal keys and is
 * called as cmp(stored key, key passed in). The map keeps the caller's
 * pointers, never copies, and gives a key or value up only through
 * free_key / free_value, each only when it is set:
 *  - deletion and zu_free_hashmap pass the entry's key, then its value;
 *  - replacing the value of a present key passes the old value, unless the
 *    new value is that very pointer: then nothing is released and the entry
 *    keeps it. The key passed in for a replacement is neither stored nor
 *    released;
 *  - a failed insertion: when the entry record cannot be allocated, key and
 *    value stay the caller's; when its chain node cannot be allocated, both
 *    have already gone to the release functions.
 * The bucket array doubles, at the start of an insert call, when there are
 * more than two entries per bucket, and halves towards 16 (never below), at
 * the start of a delete call, when there is at most half an entry per
 * bucket. Valid C and C++.
 */
#ifndef ZU_HASHMAP_H
#define ZU_HASHMAP_H

#include <stddef.h>

#include "libzu.h"
#include "zu_vector.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct s_hashmap
{
	t_list	**table;
	size_t	hashmap_size;
	size_t	nb_elems;
	void	(*free_key)(void *);
	void	(*free_value)(void *);
	int		(*cmp)(void *, void *);
}	t_hashmap;

/* A map of initial_size empty buckets (any size from 1 up, used as given).
 * Null for a size of 0, a null cmp, or when memory runs out. */
ZU_NODISCARD t_hashmap *zu_create_hashmap(size_t initial_size,
	void (*free_key)(void *), void (*free_value)(void *),
	int (*cmp)(void *, void *));
/* 2: a new entry was added; 1: the value of the present key was replaced;
 * 0: nothing was inserted (null map or key, or memory ran out; see the
 * ownership rules above). A failed doubling does not stop the insertion. */
ZU_NODISCARD int zu_hashmap_insert_element(t_hashmap *map, void *key, void *value,
	size_t hash);
/* 1: the entry was removed (key and value released); 0: no such entry, or
 * a null map or key. */
int zu_delete_hashmap_element(t_hashmap *map, void *key, size_t hash);
/* The stored value, which the map keeps; null when the key is absent (a
 * stored null value looks the same). Never rebuilds the array. */
void *zu_lookup_hashmap_element(t_hashmap *map, void *key, size_t hash);
/* Releases every entry, the buckets and the map. Accepts null. Always
 * returns null. */
void *zu_free_hashmap(t_hashmap *map);
/* Doubles the bucket array: 1 done, 0 memory ran out (map unchanged). */
int zu_resize_hashmap(t_hashmap *map);
/* Rebuilds the array with half the buckets, but 16 at the least (so a map
 * of fewer than 16 grows to 16): 1 done, 0 when it has exactly 16 buckets
 * or memory ran out (map unchanged). */
int zu_shrink_hashmap(t_hashmap *map);

/* ---- hashes of keys ----------------------------------------------------- */

/* Multiplicative hash of the 32 bits of value; always below 2^32. */
size_t zu_hash_int(int value);
size_t zu_hash_uint(unsigned int value);
/* value, taken as a signed char and widened to size_t, times 31: a byte of
 * 0x80 or more hashes to near SIZE_MAX. */
size_t zu_hash_char(char value);
/* djb2 over the bytes before the terminating NUL, each taken as a signed
 * char. */
size_t zu_hash_string(const char *str);
size_t zu_hash_size_t(size_t value);
/* Identity hashes: the address shifted right by 3, never the contents. */
size_t zu_hash_address(const void *key);
size_t zu_hash_list(const t_list *list);
size_t zu_hash_hashmap(const t_hashmap *hashmap);
/* djb2 over the first index bytes of the buffer, zero bytes included. */
size_t zu_hash_vector(const t_vector *vec);

/* ---- key comparisons (the cmp type); 0 exactly for equal keys ----------- */

/* -1, 0 or 1, comparing the int, unsigned int or size_t at each pointer. */
int int_cmp(void *key1, void *key2);
int uint_cmp(void *key1, void *key2);
int sizet_cmp(void *key1, void *key2);
/* The byte at key1 minus the byte at key2, as unsigned chars. */
int cmp_uchar(void *key1, void *key2);
/* zu_strcmp of the two NUL-terminated strings. */
int cmp_str(void *key1, void *key2);

#ifdef __cplusplus
}
#endif

#endif
