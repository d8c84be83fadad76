// Hash map pieces: entry records, linking a new chain node, doubling.
#include <cstdint>
#include <cstdlib>

#include "zu_hashmap_private.h"

extern "C" t_hash_element *zu_create_hash_element(void *key, void *value, size_t hash)
{
	t_hash_element *elem = static_cast<t_hash_element *>(malloc(sizeof(t_hash_element)));
	if (elem == nullptr)
		return nullptr;
	elem->key = key;
	elem->value = value;
	elem->hash = hash;
	return elem;
}

extern "C" void zu_free_hash_element(t_hash_element *elem, t_hashmap *map)
{
	if (map->free_key != nullptr)
		map->free_key(elem->key);
	if (map->free_value != nullptr)
		map->free_value(elem->value);
	free(elem);
}

// The map makes its chain nodes itself rather than through zu_lstnew, so
// that a node is the only thing it allocates here.
extern "C" int zu_add_hashmap_element(size_t index, t_hashmap *map, t_hash_element *elem)
{
	t_list *node = static_cast<t_list *>(malloc(sizeof(t_list)));
	if (node == nullptr)
		return 0;
	node->content = elem;
	node->next = map->table[index];
	map->table[index] = node;
	++map->nb_elems;
	return 1;
}

extern "C" int zu_resize_hashmap(t_hashmap *map)
{
	if (map == nullptr || map->hashmap_size > SIZE_MAX / 2)
		return 0;
	return zu::hashmap_detail::rebuild_table(map, map->hashmap_size * 2) ? 1 : 0;
}
