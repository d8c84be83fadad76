// The zone table (see zone_table.h).
#include "zone_table.h"

#include "index_memory.h"

namespace zu::index::table {

namespace {

// The first table is one page of cells, which is what its mapping takes
// anyway: 128 zones before the first rehash.
constexpr size_t kFirstCapacity = 4096 / sizeof(ZoneCell);
static_assert((kFirstCapacity & (kFirstCapacity - 1)) == 0);

void place(ZoneCell *cells, size_t capacity, ZoneRecord *record)
{
	size_t i = cell_of(record->zone, capacity);
	while (cells[i].zone != nullptr)
		i = (i + 1) & (capacity - 1);
	cells[i] = ZoneCell{record->zone, record};
}

}  // namespace

bool insert(ZoneTable &table, ZoneRecord *record)
{
	if ((table.used + 1) * 2 > table.capacity)
	{
		const size_t capacity = table.capacity == 0 ? kFirstCapacity : table.capacity * 2;
		auto *cells = static_cast<ZoneCell *>(map_bytes(capacity * sizeof(ZoneCell)));
		if (cells == nullptr)
			return false;
		for (size_t i = 0; i < table.capacity; ++i)
			if (table.cells[i].zone != nullptr)
				place(cells, capacity, table.cells[i].record);
		unmap_bytes(table.cells, table.capacity * sizeof(ZoneCell));
		table.cells = cells;
		table.capacity = capacity;
	}
	place(table.cells, table.capacity, record);
	++table.used;
	return true;
}

// Backward-shift deletion keeps every probe chain unbroken.
void erase(ZoneTable &table, const t_zone *zone)
{
	if (table.last.zone == zone)
		table.last = ZoneCell{nullptr, nullptr};
	const size_t mask = table.capacity - 1;
	size_t i = cell_of(zone, table.capacity);
	while (table.cells[i].zone != zone)
		i = (i + 1) & mask;
	table.cells[i] = ZoneCell{nullptr, nullptr};
	--table.used;
	for (size_t j = (i + 1) & mask; table.cells[j].zone != nullptr; j = (j + 1) & mask)
	{
		const size_t home = cell_of(table.cells[j].zone, table.capacity);
		// The entry at j may move to the hole at i when its home does not
		// lie cyclically in (i, j].
		const bool stays = (i <= j) ? (i < home && home <= j) : (i < home || home <= j);
		if (!stays)
		{
			table.cells[i] = table.cells[j];
			table.cells[j] = ZoneCell{nullptr, nullptr};
			i = j;
		}
	}
}

}  // namespace zu::index::table
