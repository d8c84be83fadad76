// The zone table (see zone_table.h).
#include "zone_table.h"

#include "index_memory.h"

namespace zu::index::table {

namespace {

// The first table is one page of cells, which is what its mapping takes
// anyway: 256 zones before the first rehash.
constexpr size_t kFirstCapacity = 4096 / sizeof(ZoneRecord *);
static_assert((kFirstCapacity & (kFirstCapacity - 1)) == 0);

void place(ZoneRecord **cells, size_t capacity, ZoneRecord *record)
{
	size_t i = cell_of(record->zone, capacity);
	while (cells[i] != nullptr)
		i = (i + 1) & (capacity - 1);
	cells[i] = record;
}

}  // namespace

bool insert(ZoneTable &table, ZoneRecord *record)
{
	if ((table.used + 1) * 2 > table.capacity)
	{
		const size_t capacity = table.capacity == 0 ? kFirstCapacity : table.capacity * 2;
		auto *cells = static_cast<ZoneRecord **>(map_bytes(capacity * sizeof(ZoneRecord *)));
		if (cells == nullptr)
			return false;
		for (size_t i = 0; i < table.capacity; ++i)
			if (table.cells[i] != nullptr)
				place(cells, capacity, table.cells[i]);
		unmap_bytes(table.cells, table.capacity * sizeof(ZoneRecord *));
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
	const size_t mask = table.capacity - 1;
	size_t i = cell_of(zone, table.capacity);
	while (table.cells[i]->zone != zone)
		i = (i + 1) & mask;
	table.cells[i] = nullptr;
	--table.used;
	for (size_t j = (i + 1) & mask; table.cells[j] != nullptr; j = (j + 1) & mask)
	{
		const size_t home = cell_of(table.cells[j]->zone, table.capacity);
		// The entry at j may move to the hole at i when its home does not
		// lie cyclically in (i, j].
		const bool stays = (i <= j) ? (i < home && home <= j) : (i < home || home <= j);
		if (!stays)
		{
			table.cells[i] = table.cells[j];
			table.cells[j] = nullptr;
			i = j;
		}
	}
}

}  // namespace zu::index::table
