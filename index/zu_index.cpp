// The index's entry points: zones entering and leaving, first fit, the
// changes to free blocks, and the fallback when the index has no memory.
#include "zu_index.h"

#include "index_state.h"

namespace zu::index {

constinit IndexState g_index{};

namespace {

// A dropped class tries to rebuild its index every this many calls of
// ready(). A rebuild walks every header of the class, so under a real
// shortage of memory the tries stay a small part of the walks' own cost.
constexpr uint32_t kRetryInterval = 4096;

ZoneRecord *record_of(const t_zone *zone)
{
	return table::find(g_index.table, zone);
}

void refresh(const ZoneRecord *record)
{
	order::refresh(class_of(static_cast<t_zone_type>(record->type)).order, record);
}

void forget_zone(ZoneRecord *record)
{
	order::vacate(class_of(static_cast<t_zone_type>(record->type)).order, record);
	table::erase(g_index.table, record->zone);
	tree::release(record->root);
	g_index.records.put(record);
}

void forget_class(t_zone_type type)
{
	ZoneOrder &order = class_of(type).order;
	for (uint32_t i = 0; i < order.count; ++i)
		if (order.slots[i] != nullptr)
			forget_zone(order.slots[i]);
	order.count = 0;
	order.live = 0;
}

// Gives up the class's index; the plain walks serve it from now on.
void drop_class(t_zone_type type)
{
	forget_class(type);
	class_of(type).dropped = true;
	class_of(type).calls_since_drop = 0;
}

[[nodiscard]] bool index_zone(t_zone *zone)
{
	ZoneRecord *record = g_index.records.get();
	if (record == nullptr)
		return false;
	*record = ZoneRecord{zone, nullptr, 0, static_cast<uint32_t>(zone->type)};
	if (!tree::build(zone, &record->root))
	{
		g_index.records.put(record);
		return false;
	}
	if (!table::insert(g_index.table, record))
	{
		tree::release(record->root);
		g_index.records.put(record);
		return false;
	}
	if (!order::append(class_of(zone->type).order, record))
	{
		table::erase(g_index.table, zone);
		tree::release(record->root);
		g_index.records.put(record);
		return false;
	}
	return true;
}

// Indexes every zone of the class, oldest first, so slots follow creation
// order as the list (newest first) implies.
[[nodiscard]] bool rebuild_class(t_zone_type type)
{
	t_zone *oldest = *list_head(type);
	while (oldest != nullptr && oldest->next != nullptr)
		oldest = oldest->next;
	class_of(type).dropped = false;
	for (t_zone *zone = oldest; zone != nullptr; zone = zone->prev)
		if (!index_zone(zone))
		{
			drop_class(type);
			return false;
		}
	return true;
}

// The record a change is about: the fit's when it is the fit's block.
ZoneRecord *record_for(t_zone *zone, const t_block *block, const Fit *&fit)
{
	if (fit != nullptr && fit->block == block)
		return fit->record;
	fit = nullptr;
	return record_of(zone);
}

}  // namespace

bool ready(t_zone_type type)
{
	ClassIndex &index = class_of(type);
	if (!index.dropped)
		return true;
	if (++index.calls_since_drop < kRetryInterval)
		return false;
	index.calls_since_drop = 0;
	++index.rebuilds_tried;
	return rebuild_class(type);
}

void zone_added(t_zone *zone)
{
	if (class_of(zone->type).dropped)
		return;
	if (!index_zone(zone))
		drop_class(zone->type);
}

void zone_removed(t_zone *zone)
{
	if (ZoneRecord *record = record_of(zone))
		forget_zone(record);
}

bool find_first_fit(t_zone_type type, size_t size, Fit &fit)
{
	ZoneRecord *record = order::newest_fit(class_of(type).order, size);
	if (record == nullptr)
		return false;
	Node *node = tree::lowest_fit(&record->root, size, fit.where);
	fit.record = record;
	fit.block = reinterpret_cast<t_block *>(node->key);
	return true;
}

void block_freed(t_zone *zone, t_block *block)
{
	ZoneRecord *record = record_of(zone);
	if (record == nullptr)
		return;
	if (!tree::insert(&record->root, block))
	{
		drop_class(zone->type);
		return;
	}
	refresh(record);
}

void block_taken(t_zone *zone, t_block *block, const Fit *fit)
{
	ZoneRecord *record = record_for(zone, block, fit);
	if (record == nullptr)
		return;
	tree::erase(&record->root, bytes(block), fit != nullptr ? &fit->where : nullptr);
	refresh(record);
}

void block_resized(t_zone *zone, t_block *block)
{
	block_moved(zone, block, block);
}

void block_moved(t_zone *zone, t_block *from, t_block *to, const Fit *fit)
{
	ZoneRecord *record = record_for(zone, from, fit);
	if (record == nullptr)
		return;
	if (!tree::rekey(&record->root, bytes(from), to, fit != nullptr ? &fit->where : nullptr))
	{
		// Not found on a short path: do it the long way.
		block_taken(zone, from);
		block_freed(zone, to);
		return;
	}
	refresh(record);
}

t_block *free_block_before(t_zone *zone, t_block *block)
{
	ZoneRecord *record = record_of(zone);
	Node *best = record == nullptr ? nullptr : tree::highest_below(record->root, bytes(block));
	return best == nullptr ? nullptr : reinterpret_cast<t_block *>(best->key);
}

void rebuild_zone(t_zone *zone)
{
	ZoneRecord *record = record_of(zone);
	if (record == nullptr)
		return;
	Node *root;
	if (!tree::build(zone, &root))
	{
		drop_class(zone->type);
		return;
	}
	tree::release(record->root);
	record->root = root;
	refresh(record);
}

// Back to the state at load, but for the pools, whose records are all free
// again: the next zone maps a new table and new slot arrays.
void reset_for_testing()
{
	for (t_zone_type type : kIndexedClasses)
	{
		forget_class(type);
		ZoneOrder &order = class_of(type).order;
		unmap_bytes(order.slots, order.capacity * sizeof(ZoneRecord *));
		unmap_bytes(order.tree, 2 * size_t{order.capacity} * sizeof(size_t));
		class_of(type) = ClassIndex{};
	}
	unmap_bytes(g_index.table.cells, g_index.table.capacity * sizeof(ZoneRecord *));
	g_index.table = ZoneTable{};
	g_state = t_alloc_state{nullptr, nullptr, nullptr};
}

bool indexed_for_testing(t_zone_type type)
{
	return !class_of(type).dropped;
}

unsigned rebuilds_tried_for_testing(t_zone_type type)
{
	return class_of(type).rebuilds_tried;
}

}  // namespace zu::index
