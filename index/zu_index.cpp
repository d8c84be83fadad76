// The index's entry points: zones entering and leaving, first fit, the
// changes to free blocks, and the fallback when the index has no memory.
#include "zu_index.h"

#include <cstring>

#include "zu_walk.h"
#include "zu_zone_registry.h"

namespace zu::index {

constinit IndexState g_index{};

namespace {

// A dropped class tries to rebuild its index every this many calls of
// ready(). A rebuild walks every header of the class, so under a real
// shortage of memory the tries stay a small part of the walks' own cost.
constexpr uint32_t kRetryInterval = 4096;

ZoneOrder &order_of(const ZoneRecord *record)
{
	return class_of(static_cast<t_zone_type>(record->type)).order;
}

// The zone order's value for the record: 0 without free blocks, else 1 +
// the largest free size, capped at 64 in a TINY zone (in a SMALL zone's
// maps, their bound of it).
size_t value_of(ZoneRecord *record)
{
	switch (record->layout)
	{
	case Layout::tiny_maps:
		return tiny_maps(record).capped_value();
	case Layout::small_maps:
		return small_maps(record).value();
	case Layout::tree:
		break;
	}
	if (record->root == nullptr)
		return 0;
	const size_t largest = record->root->largest;
	return 1 + (record->type == TINY && largest > TINY_MAX ? TINY_MAX : largest);
}

// Empties the maps and marks the free blocks that the headers show. False
// when one of them does not fit the units (the maps are then partly
// filled, and the zone goes to a tree).
[[nodiscard]] bool fill_maps(ZoneRecord *record) ZU_REQUIRES(g_mut)
{
	t_zone *zone = record->zone;
	if (record->type == TINY)
	{
		record->layout = Layout::tiny_maps;
		memset(&tiny_maps(record), 0, sizeof(TinyMaps));
	}
	else
	{
		record->layout = Layout::small_maps;
		memset(&small_maps(record), 0, sizeof(SmallMaps));
	}
	// Stops at the first free block that does not fit.
	return walk::find_block(zone, [&](t_block *block) {
		if (is_allocated(block))
			return false;
		if (!fits_units(block))
			return true;
		const uint32_t unit = unit_of(zone, block);
		if (record->type == TINY)
			tiny_maps(record).place(unit, block->size);
		else
			small_maps(record).place(unit, block->size);
		return false;
	}) == nullptr;
}

// Reads the zone's free blocks from its headers: into its maps when they
// fit, else into a tree. False when the tree cannot get its nodes.
[[nodiscard]] bool read_zone(ZoneRecord *record) ZU_REQUIRES(g_mut)
{
	tree::release(record->root);
	record->root = nullptr;
	if (record->maps_fit)
	{
		if (fill_maps(record))
			return true;
		++g_index.trees_made;
	}
	record->layout = Layout::tree;
	return tree::build(record->zone, &record->root);
}

// The free blocks in the maps move to a tree, the zone's layout from now
// on. Built from the maps, not the headers: a change may be half told. The
// Fit of a block found in the maps holds no tree path, so none is used.
[[nodiscard]] bool to_tree(ZoneRecord *record)
{
	tree::Builder builder;
	t_zone *zone = record->zone;
	if (!each_start(record, kUnit, [&](uint32_t unit) { return builder.add(block_at(zone, unit)); }))
		return false;
	record->root = builder.finish();
	record->layout = Layout::tree;
	++g_index.trees_made;
	return true;
}

void put_record(ZoneRecord *record)
{
	if (record->type == TINY)
		g_index.tiny_records.put(static_cast<TinyRecord *>(record));
	else
		g_index.small_records.put(static_cast<SmallRecord *>(record));
}

ZoneRecord *get_record(t_zone_type type)
{
	if (type == TINY)
		return g_index.tiny_records.get();
	return g_index.small_records.get();
}

// The registry's entry of the zone (when the checks keep one) and the
// record name each other while the zone table holds the record.
void link_entry(ZoneRecord *record)
{
	record->entry = registry::entry_of(record->zone);
	if (record->entry != nullptr)
		record->entry->record = record;
}

// The entry is looked up again, not taken from the record: the registry
// may have let it go first (the test hook that resets the heap).
void forget_zone(ZoneRecord *record)
{
	if (registry::ZoneEntry *entry = registry::entry_of(record->zone))
		entry->record = nullptr;
	order::vacate(order_of(record), record);
	table::erase(g_index.table, record->zone);
	tree::release(record->root);
	put_record(record);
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

[[nodiscard]] bool index_zone(t_zone *zone) ZU_REQUIRES(g_mut)
{
	ZoneRecord *record = get_record(zone->type);
	if (record == nullptr)
		return false;
	const size_t fitting_size = zone->type == TINY ? kTinyZoneBytes : kSmallZoneBytes;
	record->zone = zone;
	record->root = nullptr;
	record->entry = nullptr;
	record->slot = 0;
	record->type = static_cast<uint8_t>(zone->type);
	record->layout = Layout::tree;
	record->maps_fit = zone->size == fitting_size && !g_index.maps_refused;
	if (!read_zone(record))
	{
		put_record(record);
		return false;
	}
	if (!table::insert(g_index.table, record))
	{
		tree::release(record->root);
		put_record(record);
		return false;
	}
	if (!order::append(class_of(zone->type).order, record, value_of(record)))
	{
		table::erase(g_index.table, zone);
		tree::release(record->root);
		put_record(record);
		return false;
	}
	link_entry(record);
	return true;
}

// Indexes every zone of the class, oldest first, so slots follow creation
// order as the list (newest first) implies.
[[nodiscard]] bool rebuild_class(t_zone_type type) ZU_REQUIRES(g_mut)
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

// The tree path of a fit, when it has one.
const Location *where_of(const Fit *fit)
{
	return fit != nullptr ? &fit->where : nullptr;
}

// The lowest free block of at least size bytes in the record's zone, if it
// has one.
[[nodiscard]] bool fit_in(ZoneRecord *record, size_t size, Fit &fit)
{
	fit.record = record;
	fit.where.link = nullptr;
	switch (record->layout)
	{
	case Layout::tiny_maps:
		if (size <= TINY_MAX)
		{
			// Every block in the maps has at least 16 bytes.
			const uint32_t unit = tiny_maps(record).lowest(size <= kUnit ? 0 : TinyMaps::level_of(size));
			fit.block = unit == kNoUnit ? nullptr : block_at(record->zone, unit);
			return unit != kNoUnit;
		}
		// Above every level (a direct call of add_tiny): the blocks of the
		// top level in address order, with their headers read.
		for (uint32_t w = 0; w < TinyMaps::kWords; ++w)
			for (uint64_t word = tiny_maps(record).words[w][TinyMaps::kLevels - 1]; word != 0; word &= word - 1)
			{
				fit.block = block_at(record->zone, 64 * w + bits::lowest(word));
				if (fit.block->size >= size)
					return true;
			}
		return false;
	case Layout::small_maps:
		fit.block = small_maps(record).lowest_fit(record->zone, size, fit.chunk_others);
		return fit.block != nullptr;
	case Layout::tree:
		break;
	}
	if (record->root == nullptr || tree::largest_of(record->root) < size)
		return false;
	fit.block = reinterpret_cast<t_block *>(tree::lowest_fit(&record->root, size, fit.where)->key);
	return true;
}

// A TINY request that is no level's (a direct call of add_tiny with a size
// that is not a multiple of 16, 0, or above 64): the zones newest first.
[[nodiscard]] bool tiny_fit_by_walk(size_t size, Fit &fit)
{
	const ZoneOrder &order = class_of(TINY).order;
	for (uint32_t slot = order.count; slot-- > 0;)
		if (order.slots[slot] != nullptr && fit_in(order.slots[slot], size, fit))
			return true;
	return false;
}

}  // namespace

bool retry_dropped(t_zone_type type) ZU_REQUIRES(g_mut)
{
	ClassIndex &index = class_of(type);
	if (++index.calls_since_drop < kRetryInterval)
		return false;
	index.calls_since_drop = 0;
	++index.rebuilds_tried;
	return rebuild_class(type);
}

void zone_added(t_zone *zone) ZU_REQUIRES(g_mut)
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

namespace rest {

// A zone that the order names but that has no fitting block after all
// gets its real value, and the search goes on.
bool find_first_fit(t_zone_type type, size_t size, Fit &fit)
{
	ZoneOrder &order = class_of(type).order;
	const bool tiny = type == TINY;
	if (tiny && (size % kUnit != 0 || size < kUnit || size > TINY_MAX))
		return tiny_fit_by_walk(size, fit);
	for (;;)
	{
		ZoneRecord *record = tiny ? order::newest_at_level(order, TinyMaps::level_of(size))
		                          : order::newest_fit(order, size);
		if (record == nullptr)
			return false;
		if (fit_in(record, size, fit))
			return true;
		order::set(order, record->slot, value_of(record));
	}
}

void freed(ZoneRecord *record, t_block *block)
{
	if ((record->layout != Layout::tree && !to_tree(record)) || !tree::insert(&record->root, block))
	{
		drop_class(static_cast<t_zone_type>(record->type));
		return;
	}
	order::raise(order_of(record), record->slot, 1 + block->size);
}

void taken(ZoneRecord *record, t_block *block, const Fit *fit)
{
	tree::erase(&record->root, bytes(block), where_of(fit));
}

void moved(ZoneRecord *record, t_block *from, t_block *to, const Fit *fit)
{
	if (record->layout != Layout::tree && !to_tree(record))
	{
		drop_class(static_cast<t_zone_type>(record->type));
		return;
	}
	if (!tree::rekey(&record->root, bytes(from), to, where_of(fit)))
	{
		// Not found on a short path: do it the long way.
		tree::erase(&record->root, bytes(from), nullptr);
		freed(record, to);
		return;
	}
	order::raise(order_of(record), record->slot, 1 + to->size);
}

t_block *before_in_tree(ZoneRecord *record, t_block *block)
{
	Node *best = tree::highest_below(record->root, bytes(block));
	return best == nullptr ? nullptr : reinterpret_cast<t_block *>(best->key);
}

}  // namespace rest

void rebuild_zone(t_zone *zone) ZU_REQUIRES(g_mut)
{
	ZoneRecord *record = record_of(zone);
	if (record == nullptr)
		return;
	if (!read_zone(record))
	{
		drop_class(zone->type);
		return;
	}
	order::set(order_of(record), record->slot, value_of(record));
}

// Back to the state at load, but for the pools, whose records are all free
// again: the next zone maps a new table and new slot arrays.
void reset_for_testing()
{
	for (t_zone_type type : kIndexedClasses)
	{
		forget_class(type);
		ZoneOrder &order = class_of(type).order;
		order::release(order);
		class_of(type) = ClassIndex{};
	}
	unmap_bytes(g_index.table.cells, g_index.table.capacity * sizeof(ZoneRecord *));
	g_index.table = ZoneTable{};
	g_index.trees_made = 0;
	for (uint32_t &searches : g_index.free_block_searches)
		searches = 0;
	g_index.zones_offered = 0;
	g_index.maps_refused = false;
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

unsigned trees_made_for_testing()
{
	return g_index.trees_made;
}

unsigned free_block_searches_for_testing(Layout layout)
{
	return g_index.free_block_searches[static_cast<int>(layout)];
}

unsigned long zones_offered_for_testing()
{
	return g_index.zones_offered;
}

void use_maps_for_testing(bool on)
{
	g_index.maps_refused = !on;
}

}  // namespace zu::index
