// The hash map's public operations: create, insert, delete, lookup, free.
// Load tests run at the start of insert (growth) and delete (shrink) calls,
// in integer arithmetic only.
#include <cstdlib>

#include "zu_hashmap_private.h"

namespace {

// More than two entries per bucket on average.
constexpr bool needs_growth(const t_hashmap *map)
{
	return map->nb_elems * 100 > map->hashmap_size * 200;
}

// Half an entry per bucket or less (percentage, truncated).
constexpr bool needs_shrink(const t_hashmap *map)
{
	return (map->nb_elems * 100) / map->hashmap_size <= 50;
}

t_list **bucket_of(t_hashmap *map, size_t hash)
{
	return &map->table[hash % map->hashmap_size];
}

// The first node of the key's bucket whose entry matches key, or null.
// prev, when given, receives the node before it (null at the head).
t_list *find_node(t_hashmap *map, void *key, size_t hash, t_list **prev)
{
	t_list *before = nullptr;
	for (t_list *node = *bucket_of(map, hash); node != nullptr; node = node->next)
	{
		if (map->cmp(static_cast<t_hash_element *>(node->content)->key, key) == 0)
		{
			if (prev != nullptr)
				*prev = before;
			return node;
		}
		before = node;
	}
	return nullptr;
}

}  // namespace

extern "C" t_hashmap *zu_create_hashmap(size_t initial_size, void (*free_key)(void *),
	void (*free_value)(void *), int (*cmp)(void *, void *))
{
	if (initial_size == 0 || cmp == nullptr)
		return nullptr;
	t_hashmap *map = static_cast<t_hashmap *>(malloc(sizeof(t_hashmap)));
	if (map == nullptr)
		return nullptr;
	map->nb_elems = 0;
	map->hashmap_size = initial_size;
	map->free_key = free_key;
	map->free_value = free_value;
	map->cmp = cmp;
	map->table = static_cast<t_list **>(zu_calloc(initial_size, sizeof(t_list *)));
	if (map->table == nullptr)
	{
		free(map);
		return nullptr;
	}
	return map;
}

extern "C" int zu_hashmap_insert_element(t_hashmap *map, void *key, void *value, size_t hash)
{
	if (map == nullptr || key == nullptr)
		return 0;
	if (needs_growth(map))
		(void)zu_resize_hashmap(map);
	if (t_list *node = find_node(map, key, hash, nullptr))
	{
		t_hash_element *elem = static_cast<t_hash_element *>(node->content);
		// Storing the pointer that is already there must not release it.
		if (elem->value != value && map->free_value != nullptr)
			map->free_value(elem->value);
		elem->value = value;
		return 1;
	}
	t_hash_element *elem = zu_create_hash_element(key, value, hash);
	if (elem == nullptr)
		return 0;
	if (!zu_add_hashmap_element(hash % map->hashmap_size, map, elem))
	{
		zu_free_hash_element(elem, map);
		return 0;
	}
	return 2;
}

extern "C" int zu_delete_hashmap_element(t_hashmap *map, void *key, size_t hash)
{
	if (map == nullptr || key == nullptr)
		return 0;
	if (needs_shrink(map))
		(void)zu_shrink_hashmap(map);
	t_list *prev = nullptr;
	t_list *node = find_node(map, key, hash, &prev);
	if (node == nullptr)
		return 0;
	zu_delete_hashmap_list_node(node, prev, hash % map->hashmap_size, map);
	return 1;
}

extern "C" void *zu_lookup_hashmap_element(t_hashmap *map, void *key, size_t hash)
{
	if (map == nullptr || key == nullptr)
		return nullptr;
	t_list *node = find_node(map, key, hash, nullptr);
	return node != nullptr ? static_cast<t_hash_element *>(node->content)->value : nullptr;
}

extern "C" void *zu_free_hashmap(t_hashmap *map)
{
	if (map == nullptr)
		return nullptr;
	for (size_t index = 0; index < map->hashmap_size; ++index)
	{
		t_list *node = map->table[index];
		while (node != nullptr)
		{
			t_list *next = node->next;
			zu_free_hash_element(static_cast<t_hash_element *>(node->content), map);
			free(node);
			node = next;
		}
	}
	free(map->table);
	free(map);
	return nullptr;
}
