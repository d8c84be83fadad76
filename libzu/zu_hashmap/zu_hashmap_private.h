/*
 * Private to the hash map: the entry record, the operations on entries and
 * chains that the map's public operations are built from, and the djb2 step
 * that the string and vector hashes share.
 */
#ifndef ZU_HASHMAP_PRIVATE_H
#define ZU_HASHMAP_PRIVATE_H

#include <stddef.h>

#include "zu_hashmap.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One entry; the content of a bucket's chain node. */
typedef struct s_hash_element
{
	void	*key;   /* never null */
	void	*value;
	size_t	hash;   /* as passed when the entry was added */
}	t_hash_element;

ZU_NODISCARD t_hash_element *zu_create_hash_element(void *key, void *value, size_t hash);
/* Passes the key to free_key and the value to free_value, each when set,
 * then releases the record. */
void zu_free_hash_element(t_hash_element *elem, t_hashmap *map);
/* Links elem at the head of bucket index: 1, or 0 with nothing changed when
 * the chain node cannot be allocated. */
ZU_NODISCARD int zu_add_hashmap_element(size_t index, t_hashmap *map, t_hash_element *elem);
/* Moves every node of old_table into the empty new_table, by stored hash;
 * allocates nothing. */
void zu_copy_hashmap_table(t_list **new_table, t_list **old_table, size_t new_size,
	size_t old_size);
/* Unlinks curr (prev is the node before it, null at the head of bucket
 * index), destroys its entry and releases it. */
void zu_delete_hashmap_list_node(t_list *curr, t_list *prev, size_t index, t_hashmap *map);

#ifdef __cplusplus
}

#include <cstdint>

namespace zu::hashmap_detail {

constexpr size_t kDjb2Seed = 5381;

// One djb2 step. The byte counts as a signed char widened with its sign, so
// bytes of 0x80 and above subtract; unsigned arithmetic wraps modulo 2^64.
constexpr size_t djb2_step(size_t hash, char c)
{
	return hash * 33 + static_cast<size_t>(static_cast<int64_t>(static_cast<signed char>(c)));
}

// Replaces the bucket array by one of new_size buckets and moves every entry
// into it; false, with the map unchanged, when the array cannot be had.
[[nodiscard]] bool rebuild_table(t_hashmap *map, size_t new_size);

}  // namespace zu::hashmap_detail
#endif

#endif
