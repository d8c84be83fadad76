// The zone table (see zone_table.h).
#include "zone_table.h"

#include <cstdint>

#include "index_memory.h"

namespace zu::index::table {

namespace {

// The first table is one page of cells, which is what its mapping takes
// anyway: 256 zones before the first rehash.
constexpr size_t kFirstCapacity = 4096 / sizeof(ZoneRecord *);
static_assert((kFirstCapacity & (kFirstCapacity - 1)) == 0);

// Zones are page-aligned, so the low 12 bits carry nothing; a Fibonacci
// hash of the rest spreads consecutive zones over the table.
size_t cell_of(const t_zone *zone, size_t capacity)
{
	uint64_t h = reinterpret_cast<uintptr_t>(zone) >> 12;
	h *= 0x9e3779b97f4a7c15ull;
	return static_cast<size_t>(h >> 20) & (capacity - 1);
}

void place(ZoneRecord **cells, size_t capacity, ZoneRecord *record)
{
	size_t i = cell_of(record->zone, capacity);
	while (cells[i] != nullptr)
		i = (i + 1) & (capacity - 1);
	cells[i] = record;
}

}  // namespace

ZoneRecord *find(ZoneTable &table, const t_zone *zone)
{
	if (table.last != nullptr && table.last->zone == zone)
		return table.last;
	if (table.capacity == 0)
		return nullptr;
	for (size_t i = cell_of(zone, table.capacity);; i = (i + 1) & (table.capacity - 1))
	{
		ZoneRecord *record = table.cells[i];
		if (record == nullptr)
			return nullptr;
		if (record->zone == zone)
			return table.last = record;
	}
}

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
	if (table.last != nullptr && table.last->zone == zone)
		table.last = nullptr;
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
