// The index checker for tests: compares every part of the index with the
// headers, which are the truth. Allocates nothing; runs under g_mut.
#include <cstdio>

#include "index_state.h"
#include "zu_index.h"

namespace zu::index {

namespace {

char g_message[256];

const char *fail(const char *what, const void *where)
{
	snprintf(g_message, sizeof g_message, "index: %s at %p", what, where);
	return g_message;
}

// The tree's nodes in address order must be exactly the zone's free blocks,
// walked from *next on; each node's largest size is that of its subtree
// and no child outranks its parent.
const char *check_tree(const Node *node, t_zone *zone, t_block **next, int depth)
{
	if (node == nullptr)
		return nullptr;
	if (depth > 4 * Path::kDeepest)
		return fail("free tree far too deep", node);
	const Node *const children[] = {node->left, node->right};
	for (const Node *child : children)
		if (child != nullptr && child->priority > node->priority)
			return fail("child outranks its parent", child->key);
	size_t largest = node->size;
	for (const Node *child : children)
		if (child != nullptr && child->largest > largest)
			largest = child->largest;
	if (node->largest != largest)
		return fail("largest size below a node is wrong", node->key);
	if (const char *error = check_tree(node->left, zone, next, depth + 1))
		return error;
	while (header_fits(zone, *next) && is_allocated(*next))
		*next = successor(*next);
	if (!header_fits(zone, *next) || bytes(*next) != node->key)
		return fail("node is not the next free block", node->key);
	if ((*next)->size != node->size)
		return fail("node size differs from its header", node->key);
	*next = successor(*next);
	return check_tree(node->right, zone, next, depth + 1);
}

const char *check_order(const ZoneOrder &order)
{
	for (uint32_t i = 0; i < order.capacity; ++i)
	{
		const ZoneRecord *record = i < order.count ? order.slots[i] : nullptr;
		if (record != nullptr && record->slot != i)
			return fail("record names another slot", record->zone);
		if (order.tree[order.capacity + i] != order::slot_value(record))
			return fail("zone order leaf is stale", record != nullptr ? record->zone : nullptr);
	}
	for (uint32_t i = order.capacity - 1; i >= 1; --i)
	{
		const size_t left = order.tree[2 * i];
		const size_t right = order.tree[2 * i + 1];
		if (order.tree[i] != (left > right ? left : right))
			return fail("zone order max tree is stale", &order.tree[i]);
	}
	return nullptr;
}

const char *check_class(t_zone_type type, size_t *zones)
{
	const ClassIndex &index = class_of(type);
	if (index.dropped)
		return nullptr;
	const ZoneOrder &order = index.order;
	uint32_t newer_slot = UINT32_MAX;
	size_t count = 0;
	for (t_zone *zone = *list_head(type); zone != nullptr; zone = zone->next, ++count)
	{
		ZoneRecord *record = table::find(g_index.table, zone);
		if (record == nullptr || record->zone != zone)
			return fail("zone missing from the zone table", zone);
		if (record->type != type)
			return fail("record has another class", zone);
		if (record->slot >= order.count || order.slots[record->slot] != record)
			return fail("zone missing from the zone order", zone);
		// Newest first in the list, so slots fall along it.
		if (record->slot >= newer_slot)
			return fail("zone order differs from the list", zone);
		newer_slot = record->slot;
		t_block *next = first_block(zone);
		if (const char *error = check_tree(record->root, zone, &next, 0))
			return error;
		while (header_fits(zone, next) && is_allocated(next))
			next = successor(next);
		if (header_fits(zone, next))
			return fail("free block missing from the free tree", next);
	}
	if (order.live != count)
		return fail("zone order holds zones that are not in the list", *list_head(type));
	*zones += count;
	return order.capacity == 0 ? nullptr : check_order(order);
}

}  // namespace

const char *check_for_testing()
{
	size_t zones = 0;
	for (t_zone_type type : kIndexedClasses)
		if (const char *error = check_class(type, &zones))
			return error;
	if (g_index.table.used != zones)
		return fail("zone table holds zones that are not indexed", nullptr);
	return nullptr;
}

}  // namespace zu::index
