// The per-class zone order (see zone_order.h).
#include "zone_order.h"

#include "index_memory.h"

namespace zu::index::order {

namespace {

// The first arrays: 64 slots fill one page of slot pointers with room to
// spare, and most programs never have more zones of a class than that.
constexpr uint32_t kFirstSlots = 64;
static_assert(kFirstSlots % 64 == 0);

// Bytes of the bounds for capacity slots: room for 32-bit bounds of the
// slots and of their groups, padded to 64.
size_t bounds_bytes(uint32_t capacity)
{
	return sizeof(uint32_t) * (size_t{capacity} + (capacity / 64 + 63) / 64 * 64);
}

// The bound of each group is the largest of its slots again.
template <class Bound>
void lay_groups(ZoneOrder &order)
{
	Bound *bounds = static_cast<Bound *>(order.bounds);
	if (order.groups > 1)
		for (uint32_t g = 0; g < order.groups; ++g)
			bounds[order.capacity + g] = lanes::largest64(bounds + 64 * g);
}

template <class Bound>
void copy_bound(const ZoneOrder &from, uint32_t from_slot, ZoneOrder &to, uint32_t to_slot)
{
	static_cast<Bound *>(to.bounds)[to_slot] = static_cast<const Bound *>(from.bounds)[from_slot];
}

// Moves the live records to the front, in order, into arrays of capacity
// slots.
[[nodiscard]] bool relayout(ZoneOrder &order, uint32_t capacity)
{
	auto *slots = static_cast<ZoneRecord **>(map_bytes(capacity * sizeof(ZoneRecord *)));
	void *bounds = map_bytes(bounds_bytes(capacity));
	if (slots == nullptr || bounds == nullptr)
	{
		unmap_bytes(slots, capacity * sizeof(ZoneRecord *));
		unmap_bytes(bounds, bounds_bytes(capacity));
		return false;
	}
	ZoneOrder laid{slots, bounds, 0, capacity, order.live, capacity / 64, order.by_level};
	for (uint32_t i = 0; i < order.count; ++i)
	{
		ZoneRecord *record = order.slots[i];
		if (record == nullptr)
			continue;
		const uint32_t slot = laid.count++;
		record->slot = slot;
		slots[slot] = record;
		if (order.by_level)
			copy_bound<uint8_t>(order, i, laid, slot);
		else
			copy_bound<uint32_t>(order, i, laid, slot);
	}
	if (order.by_level)
		lay_groups<uint8_t>(laid);
	else
		lay_groups<uint32_t>(laid);
	unmap_bytes(order.slots, order.capacity * sizeof(ZoneRecord *));
	unmap_bytes(order.bounds, bounds_bytes(order.capacity));
	order = laid;
	return true;
}

// The newest slot above limit, through the groups from the top, 16 groups
// at a time; a group whose bound is stale gets the largest of its slots.
template <class Bound>
ZoneRecord *newest_in_groups(ZoneOrder &order, Bound limit)
{
	Bound *bounds = static_cast<Bound *>(order.bounds);
	Bound *groups = bounds + order.capacity;
	for (uint32_t v = (order.groups + 15) / 16; v-- > 0;)
		for (uint32_t above = lanes::above16(groups + 16 * v, limit); above != 0;)
		{
			const uint32_t g = 16 * v + bits::highest(above);
			// All 64 at once: a branch per 16 would be a guess.
			if (const uint64_t slots = lanes::above64(bounds + 64 * g, limit))
				return order.slots[64 * g + bits::highest(slots)];
			groups[g] = lanes::largest64(bounds + 64 * g);
			above &= ~(uint32_t{1} << (g % 16));
		}
	return nullptr;
}

}  // namespace

ZoneRecord *newest_level_in_groups(ZoneOrder &order, uint8_t limit)
{
	return newest_in_groups(order, limit);
}

ZoneRecord *newest_fit_in_groups(ZoneOrder &order, uint32_t limit)
{
	return newest_in_groups(order, limit);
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

void release(ZoneOrder &order)
{
	unmap_bytes(order.slots, order.capacity * sizeof(ZoneRecord *));
	unmap_bytes(order.bounds, bounds_bytes(order.capacity));
	order = ZoneOrder{};
}

}  // namespace zu::index::order
