// Hashes of addresses and containers. Lists and maps hash by identity (the
// address of the object), never by content; a byte vector hashes its bytes.
#include <cstdint>

#include "zu_hashmap_private.h"

extern "C" size_t zu_hash_address(const void *key)
{
	// Heap addresses are 8-byte aligned; the low three bits carry nothing.
	return reinterpret_cast<uintptr_t>(key) >> 3;
}

extern "C" size_t zu_hash_list(const t_list *list)
{
	return zu_hash_address(list);
}

extern "C" size_t zu_hash_hashmap(const t_hashmap *hashmap)
{
	return zu_hash_address(hashmap);
}

// The same djb2 as zu_hash_string, over exactly index bytes, NULs included.
extern "C" size_t zu_hash_vector(const t_vector *vec)
{
	size_t hash = zu::hashmap_detail::kDjb2Seed;
	for (size_t i = 0; i < vec->index; ++i)
		hash = zu::hashmap_detail::djb2_step(hash, vec->buffer[i]);
	return hash;
}
