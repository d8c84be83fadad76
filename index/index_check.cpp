// The index checker for tests: compares every part of the index with the
// headers, which are the truth. What it expects is worked out from the
// headers here, apart from the code that keeps the index. The bitmaps of
// free blocks must be exact; the bounds (chunk maxima, the zone order)
// must not be below the truth, and their max trees exact over them.
// Allocates nothing; runs under g_mut.
#include <cstdio>
#include <cstring>

#include "index_state.h"
#include "zu_index.h"
#include "zu_zone_registry.h"

namespace zu::index {

namespace {

char g_message[256];

const char *fail(const char *what, const void *where)
{
	snprintf(g_message, sizeof g_message, "index: %s at %p", what, where);
	return g_message;
}

// The next free block from block on, or the end of the zone.
t_block *next_free(t_zone *zone, t_block *block)
{
	while (header_fits(zone, block) && is_allocated(block))
		block = successor(block);
	return block;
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
	*next = next_free(zone, *next);
	if (!header_fits(zone, *next) || bytes(*next) != node->key)
		return fail("node is not the next free block", node->key);
	if ((*next)->size != node->size)
		return fail("node size differs from its header", node->key);
	*next = successor(*next);
	return check_tree(node->right, zone, next, depth + 1);
}

const char *check_whole_tree(const ZoneRecord *record)
{
	t_zone *zone = record->zone;
	t_block *next = first_block(zone);
	if (const char *error = check_tree(record->root, zone, &next, 0))
		return error;
	next = next_free(zone, next);
	if (header_fits(zone, next))
		return fail("free block missing from the free tree", next);
	return nullptr;
}

// Bit w of summary must say whether word w is not zero.
const char *check_summary(const uint64_t *summary, const uint64_t *words, size_t count, const void *where)
{
	for (size_t w = 0; w < count; ++w)
	{
		const bool marked = (summary[w / 64] >> (w % 64) & 1) != 0;
		if (marked != (words[w] != 0))
			return fail("summary bit disagrees with its word", where);
	}
	for (size_t w = count; w % 64 != 0; ++w)
		if ((summary[w / 64] >> (w % 64) & 1) != 0)
			return fail("summary bit beyond the words", where);
	return nullptr;
}

// Calls visit(block, offset) for each free block of a zone kept in maps;
// the failure when a block lies off the 16-byte units they count in.
template <typename Visit>
const char *each_free_block_on_units(t_zone *zone, Visit visit)
{
	for (t_block *block = next_free(zone, first_block(zone)); header_fits(zone, block);
		block = next_free(zone, successor(block)))
	{
		const uintptr_t offset = static_cast<uintptr_t>(bytes(block) - bytes(zone));
		if (offset % 16 != 0 || block->size % 16 != 0 || block->size == 0)
			return fail("free block off the units in a zone kept in maps", block);
		visit(block, offset);
	}
	return nullptr;
}

// Every free block of the zone starts and ends on a unit, and the bits of
// the maps are exactly those the headers call for.
const char *check_tiny_maps(ZoneRecord *record)
{
	static uint64_t expected[TinyMaps::kWords][TinyMaps::kLevels];
	memset(expected, 0, sizeof expected);
	t_zone *zone = record->zone;
	const char *error = each_free_block_on_units(zone, [](t_block *block, uintptr_t offset) {
		for (uint32_t level = 0; level < TinyMaps::kLevels; ++level)
			if (block->size >= 16 * (level + 1))
				expected[offset / 1024][level] |= uint64_t{1} << (offset / 16 % 64);
	});
	if (error != nullptr)
		return error;
	const TinyMaps &maps = tiny_maps(record);
	if (memcmp(expected, maps.words, sizeof expected) != 0)
		return fail("level bitmaps differ from the free blocks", zone);
	uint64_t summary = 0;
	for (uint32_t level = 0; level < TinyMaps::kLevels; ++level)
		for (uint32_t w = 0; w < TinyMaps::kWords; ++w)
			if (expected[w][level] != 0)
				summary |= uint64_t{1} << (TinyMaps::kWords * level + w);
	if (maps.summary != summary)
		return fail("level summary disagrees with the level bitmaps", zone);
	return nullptr;
}

const char *check_small_maps(ZoneRecord *record)
{
	static uint64_t expected_starts[SmallMaps::kChunks];
	static uint16_t expected_chunk[64 * SmallMaps::kGroups];
	memset(expected_starts, 0, sizeof expected_starts);
	memset(expected_chunk, 0, sizeof expected_chunk);
	t_zone *zone = record->zone;
	const char *error = each_free_block_on_units(zone, [](t_block *block, uintptr_t offset) {
		const size_t chunk = offset / 1024;
		expected_starts[chunk] |= uint64_t{1} << (offset / 16 % 64);
		const uint16_t value = static_cast<uint16_t>(1 + block->size / 16);
		if (value > expected_chunk[chunk])
			expected_chunk[chunk] = value;
	});
	if (error != nullptr)
		return error;
	const SmallMaps &maps = small_maps(record);
	if (memcmp(expected_starts, maps.starts.words, sizeof expected_starts) != 0)
		return fail("start bitmap differs from the free blocks", zone);
	if (const char *error = check_summary(maps.starts.summary, maps.starts.words, SmallMaps::kChunks, zone))
		return error;
	for (uint32_t c = 0; c < 64 * SmallMaps::kGroups; ++c)
		if (maps.chunk[c] < expected_chunk[c] || (c >= SmallMaps::kChunks && maps.chunk[c] != 0))
			return fail("chunk bound below its free blocks", bytes(zone) + 1024 * c);
	for (uint32_t g = 0; g < 8; ++g)
	{
		uint16_t largest = 0;
		for (uint32_t c = 64 * g; g < SmallMaps::kGroups && c < 64 * (g + 1); ++c)
			largest = maps.chunk[c] > largest ? maps.chunk[c] : largest;
		if (maps.group[g] < largest || (g >= SmallMaps::kGroups && maps.group[g] != 0))
			return fail("group bound below the largest of its chunks", bytes(zone) + 65536 * g);
	}
	return nullptr;
}

const char *check_record(ZoneRecord *record, t_zone_type type)
{
	const bool fitting = record->zone->size == (type == TINY ? kTinyZoneBytes : kSmallZoneBytes);
	if (record->maps_fit && !fitting)
		return fail("record misjudges the zone's size", record->zone);
	switch (record->layout)
	{
	case Layout::tiny_maps:
	case Layout::small_maps:
		if (!record->maps_fit || (record->layout == Layout::tiny_maps) != (type == TINY))
			return fail("maps of the wrong kind for the zone", record->zone);
		if (record->root != nullptr)
			return fail("a zone in maps keeps a tree", record->zone);
		return type == TINY ? check_tiny_maps(record) : check_small_maps(record);
	case Layout::tree:
		return check_whole_tree(record);
	}
	return fail("record has no layout", record->zone);
}

// The zone order's value for a zone, from its headers.
size_t expected_value(t_zone *zone, t_zone_type type)
{
	size_t value = 0;
	for (t_block *block = next_free(zone, first_block(zone)); header_fits(zone, block);
		block = next_free(zone, successor(block)))
	{
		const size_t size = type == TINY && block->size > TINY_MAX ? TINY_MAX : block->size;
		if (size + 1 > value)
			value = size + 1;
	}
	return value;
}

// Vacant slots and padding hold 0; each group's bound is not below the
// largest of its slots.
template <class Bound>
const char *check_bounds(const ZoneOrder &order)
{
	const Bound *bounds = static_cast<const Bound *>(order.bounds);
	for (uint32_t i = 0; i < order.capacity; ++i)
		if ((i >= order.count || order.slots[i] == nullptr) && bounds[i] != 0)
			return fail("vacant slot of the zone order has a bound", &bounds[i]);
	if (order.groups == 1)
		return nullptr;
	for (uint32_t g = 0; g < (order.groups + 63) / 64 * 64; ++g)
	{
		Bound largest = 0;
		for (uint32_t slot = 64 * g; g < order.groups && slot < 64 * (g + 1); ++slot)
			largest = bounds[slot] > largest ? bounds[slot] : largest;
		const Bound group = bounds[order.capacity + g];
		if (group < largest || (g >= order.groups && group != 0))
			return fail("zone order group bound below the largest of its slots", &bounds[order.capacity + g]);
	}
	return nullptr;
}

const char *check_order(const ZoneOrder &order)
{
	if (order.groups != order.capacity / 64)
		return fail("zone order has the wrong number of groups", order.slots);
	for (uint32_t i = 0; i < order.count; ++i)
		if (order.slots[i] != nullptr && order.slots[i]->slot != i)
			return fail("record names another slot", order.slots[i]->zone);
	return order.by_level ? check_bounds<uint8_t>(order) : check_bounds<uint32_t>(order);
}

// The zone's bound in the order must not be below its value; the levels
// of a TINY zone in its maps are exact.
const char *check_bound(const ZoneOrder &order, const ZoneRecord *record, size_t value)
{
	if (!order.by_level)
		return order::size_bounds(order)[record->slot] < value
			? fail("zone order bound below the zone's largest free block", record->zone)
			: nullptr;
	const uint8_t count = order::level_counts(order)[record->slot];
	if (count < order::levels_of(value))
		return fail("zone order misses a level the zone has", record->zone);
	if (count > order::kLevels || (record->layout == Layout::tiny_maps && count != order::levels_of(value)))
		return fail("zone order has a level that the zone's maps do not", record->zone);
	return nullptr;
}

const char *check_class(t_zone_type type, size_t *zones)
{
	const ClassIndex &index = class_of(type);
	if (index.dropped)
	{
		for (t_zone *zone = *list_head(type); zone != nullptr; zone = zone->next)
			if (const registry::ZoneEntry *entry = registry::entry_of(zone); entry != nullptr && entry->record != nullptr)
				return fail("registry entry names a record of a dropped class", zone);
		return nullptr;
	}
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
		if (record->entry != registry::entry_of(zone) || (record->entry != nullptr && record->entry->record != record))
			return fail("record and registry entry do not name each other", zone);
		if (record->slot >= order.count || order.slots[record->slot] != record)
			return fail("zone missing from the zone order", zone);
		// Newest first in the list, so slots fall along it.
		if (record->slot >= newer_slot)
			return fail("zone order differs from the list", zone);
		newer_slot = record->slot;
		if (const char *error = check_record(record, type))
			return error;
		if (const char *error = check_bound(order, record, expected_value(zone, type)))
			return error;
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
