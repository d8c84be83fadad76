// Hash map pieces: moving entries into a new bucket array, unlinking a
// chain node, halving. A rebuild relinks the existing nodes by their stored
// hashes, so the new array is its only allocation.
#include <cstdlib>

#include "zu_hashmap_private.h"

namespace {

constexpr size_t kMinShrinkSize = 16;

}  // namespace

extern "C" void zu_copy_hashmap_table(t_list **new_table, t_list **old_table, size_t new_size,
	size_t old_size)
{
	for (size_t index = 0; index < old_size; ++index)
	{
		t_list *node = old_table[index];
		while (node != nullptr)
		{
			t_list *next = node->next;
			t_list **bucket = &new_table[static_cast<t_hash_element *>(node->content)->hash % new_size];
			node->next = *bucket;
			*bucket = node;
			node = next;
		}
	}
}

namespace zu::hashmap_detail {

bool rebuild_table(t_hashmap *map, size_t new_size)
{
	t_list **table = static_cast<t_list **>(zu_calloc(new_size, sizeof(t_list *)));
	if (table == nullptr)
		return false;
	zu_copy_hashmap_table(table, map->table, new_size, map->hashmap_size);
	free(map->table);
	map->table = table;
	map->hashmap_size = new_size;
	return true;
}

}  // namespace zu::hashmap_detail

extern "C" void zu_delete_hashmap_list_node(t_list *curr, t_list *prev, size_t index,
	t_hashmap *map)
{
	if (prev != nullptr)
		prev->next = curr->next;
	else
		map->table[index] = curr->next;
	zu_free_hash_element(static_cast<t_hash_element *>(curr->content), map);
	free(curr);
	--map->nb_elems;
}

// An array of fewer than 16 buckets is rebuilt with 16: it grows.
extern "C" int zu_shrink_hashmap(t_hashmap *map)
{
	if (map == nullptr || map->hashmap_size == kMinShrinkSize)
		return 0;
	const size_t half = map->hashmap_size / 2;
	return zu::hashmap_detail::rebuild_table(map, half > kMinShrinkSize ? half : kMinShrinkSize) ? 1 : 0;
}
