// The zone table: zone address to the index's record of it, an
// open-addressing hash with linear probing, at most half full. Each cell
// holds the zone's address beside its record, so a lookup reads one cell.
#ifndef ZU_INDEX_ZONE_TABLE_H
#define ZU_INDEX_ZONE_TABLE_H

#include <cstddef>
#include <cstdint>

#include "zone_record.h"

namespace zu::index {

struct ZoneCell
{
	const t_zone *zone;  // null: an empty cell
	ZoneRecord *record;
};

struct ZoneTable
{
	ZoneCell *cells;
	size_t capacity;  // a power of two
	size_t used;
	// Consecutive updates mostly touch one zone: the last one found, held
	// here so that checking it reads nothing else.
	ZoneCell last;
};

namespace table {

// Zones are page-aligned, so the low 12 bits carry nothing; a Fibonacci
// hash of the rest spreads consecutive zones over the table.
[[nodiscard]] inline size_t cell_of(const t_zone *zone, size_t capacity)
{
	uint64_t h = reinterpret_cast<uintptr_t>(zone) >> 12;
	h *= 0x9e3779b97f4a7c15ull;
	return static_cast<size_t>(h >> 20) & (capacity - 1);
}

[[nodiscard]] inline ZoneRecord *find(ZoneTable &table, const t_zone *zone)
{
	if (table.last.zone == zone)
		return table.last.record;
	if (table.capacity == 0)
		return nullptr;
	for (size_t i = cell_of(zone, table.capacity);; i = (i + 1) & (table.capacity - 1))
	{
		const ZoneCell &cell = table.cells[i];
		if (cell.zone == zone)
		{
			table.last = cell;
			return cell.record;
		}
		if (cell.zone == nullptr)
			return nullptr;
	}
}

// False when the table had to grow and could not; nothing has changed
// then.
[[nodiscard]] bool insert(ZoneTable &table, ZoneRecord *record);
// The zone must be in the table.
void erase(ZoneTable &table, const t_zone *zone);

}  // namespace table

}  // namespace zu::index

#endif
