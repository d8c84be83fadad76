// The per-class zone order (see zone_order.h).
#include "zone_order.h"

#include "index_memory.h"

namespace zu::index::order {

namespace {

// The first arrays: 64 slots fill one page of slot pointers with room to
// spare, and most programs never have more zones of a class than that.
constexpr uint32_t kFirstSlots = 64;

// The level counts and their groups fit in the tree array.
static_assert(kFirstSlots % 64 == 0);

// Moves the live records to the front, in order, into arrays of capacity
// slots, and lays out the max tree or the level bitmaps again.
[[nodiscard]] bool relayout(ZoneOrder &order, uint32_t capacity)
{
	auto *slots = static_cast<ZoneRecord **>(map_bytes(capacity * sizeof(ZoneRecord *)));
	auto *tree = static_cast<size_t *>(map_bytes(2 * size_t{capacity} * sizeof(size_t)));
	if (slots == nullptr || tree == nullptr)
	{
		unmap_bytes(slots, capacity * sizeof(ZoneRecord *));
		unmap_bytes(tree, 2 * size_t{capacity} * sizeof(size_t));
		return false;
	}
	ZoneOrder laid{slots, tree, 0, capacity, order.live, capacity / 64, order.by_level};
	for (uint32_t i = 0; i < order.count; ++i)
	{
		ZoneRecord *record = order.slots[i];
		if (record == nullptr)
			continue;
		const uint32_t slot = laid.count++;
		record->slot = slot;
		slots[slot] = record;
		if (!order.by_level)
			tree[capacity + slot] = order.tree[order.capacity + i];
		else
			mark_levels(laid, slot, level_counts(order)[i], true);
	}
	if (!order.by_level)
		for (uint32_t i = capacity - 1; i >= 1; --i)
			tree[i] = tree[2 * i] > tree[2 * i + 1] ? tree[2 * i] : tree[2 * i + 1];
	unmap_bytes(order.slots, order.capacity * sizeof(ZoneRecord *));
	unmap_bytes(order.tree, 2 * size_t{order.capacity} * sizeof(size_t));
	order = laid;
	return true;
}

}  // namespace

ZoneRecord *newest_in_groups(ZoneOrder &order, uint8_t limit)
{
	uint8_t *counts = level_counts(order);
	uint8_t *groups = counts + order.capacity;
	for (uint32_t block = (order.groups + 63) / 64; block-- > 0;)
		for (uint64_t above = lanes::bytes_above(groups + 64 * block, 4, limit); above != 0;)
		{
			const uint32_t g = 64 * block + bits::highest(above);
			if (const uint64_t slots = lanes::bytes_above(counts + 64 * g, 4, limit))
				return order.slots[64 * g + bits::highest(slots)];
			// A stale bound: none of the group's zones has the level.
			groups[g] = lanes::largest_byte(counts + 64 * g);
			above &= ~(uint64_t{1} << (g % 64));
		}
	return nullptr;
}

bool append(ZoneOrder &order, ZoneRecord *record, size_t value)
{
	if (order.count == order.capacity)
	{
		// At most half the new slots are taken, so vacant slots cost at
		// most one relayout per as many appends as there are live zones.
		uint32_t capacity = order.capacity == 0 ? kFirstSlots : order.capacity;
		while (capacity < 2 * (order.live + 1))
			capacity *= 2;
		order.by_level = record->type == TINY;
		if (!relayout(order, capacity))
			return false;
	}
	record->slot = order.count;
	order.slots[order.count++] = record;
	++order.live;
	set(order, record->slot, value);
	return true;
}

void vacate(ZoneOrder &order, ZoneRecord *record)
{
	set(order, record->slot, 0);
	order.slots[record->slot] = nullptr;
	--order.live;
}

}  // namespace zu::index::order
