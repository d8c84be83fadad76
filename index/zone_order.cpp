// The per-class zone order and its max tree (see zone_order.h).
#include "zone_order.h"

#include "index_memory.h"

namespace zu::index::order {

namespace {

// The first arrays: 64 slots fill one page of slot pointers with room to
// spare, and most programs never have more zones of a class than that.
constexpr uint32_t kFirstSlots = 64;

void set(ZoneOrder &order, uint32_t slot, size_t value)
{
	size_t i = order.capacity + slot;
	if (order.tree[i] == value)
		return;
	order.tree[i] = value;
	for (i /= 2; i >= 1; i /= 2)
	{
		const size_t left = order.tree[2 * i];
		const size_t right = order.tree[2 * i + 1];
		const size_t largest = left > right ? left : right;
		if (order.tree[i] == largest)
			break;
		order.tree[i] = largest;
	}
}

// Moves the live records to the front, in order, into arrays of capacity
// slots, and rebuilds the max tree.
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
	uint32_t count = 0;
	for (uint32_t i = 0; i < order.count; ++i)
	{
		ZoneRecord *record = order.slots[i];
		if (record == nullptr)
			continue;
		record->slot = count;
		slots[count] = record;
		tree[capacity + count] = slot_value(record);
		++count;
	}
	for (uint32_t i = capacity - 1; i >= 1; --i)
		tree[i] = tree[2 * i] > tree[2 * i + 1] ? tree[2 * i] : tree[2 * i + 1];
	unmap_bytes(order.slots, order.capacity * sizeof(ZoneRecord *));
	unmap_bytes(order.tree, 2 * size_t{order.capacity} * sizeof(size_t));
	order.slots = slots;
	order.tree = tree;
	order.count = count;
	order.capacity = capacity;
	return true;
}

}  // namespace

bool append(ZoneOrder &order, ZoneRecord *record)
{
	if (order.count == order.capacity)
	{
		// At most half the new slots are taken, so vacant slots cost at
		// most one relayout per as many appends as there are live zones.
		uint32_t capacity = order.capacity == 0 ? kFirstSlots : order.capacity;
		while (capacity < 2 * (order.live + 1))
			capacity *= 2;
		if (!relayout(order, capacity))
			return false;
	}
	record->slot = order.count;
	order.slots[order.count++] = record;
	++order.live;
	set(order, record->slot, slot_value(record));
	return true;
}

void vacate(ZoneOrder &order, ZoneRecord *record)
{
	set(order, record->slot, 0);
	order.slots[record->slot] = nullptr;
	--order.live;
}

void refresh(ZoneOrder &order, const ZoneRecord *record)
{
	set(order, record->slot, slot_value(record));
}

ZoneRecord *newest_fit(const ZoneOrder &order, size_t size)
{
	if (order.capacity == 0 || order.tree[1] < size + 1)
		return nullptr;
	size_t i = 1;
	while (i < order.capacity)
		i = order.tree[2 * i + 1] >= size + 1 ? 2 * i + 1 : 2 * i;
	return order.slots[i - order.capacity];
}

}  // namespace zu::index::order
