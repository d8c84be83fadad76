// The zone table: zone address to the index's record of it, an
// open-addressing hash with linear probing, at most half full. A cell is
// the record alone: the record's first line, with its zone's address, is
// what a lookup reads next anyway, and cells of eight bytes keep the
// table small enough to stay in the cache.
#ifndef ZU_INDEX_ZONE_TABLE_H
#define ZU_INDEX_ZONE_TABLE_H

#include <cstddef>
#include <cstdint>

#include "zone_record.h"

namespace zu::index {

struct ZoneTable
{
	ZoneRecord **cells;  // null: an empty cell
	size_t capacity;     // a power of two
	size_t used;
};

namespace table {

// The zone's page number: zones are page-aligned, and the mappings of a
// class mostly lie side by side, so neighbouring zones get neighbouring
// cells (a TINY zone is three pages, a SMALL one 101, odd strides that
// cover the table before they wrap onto a taken cell).
[[nodiscard]] inline size_t cell_of(const t_zone *zone, size_t capacity)
{
	return static_cast<size_t>(reinterpret_cast<uintptr_t>(zone) >> 12) & (capacity - 1);
}

// No cache of the last zone found: its hit or miss would follow the
// program's choice of zone, a branch the processor cannot predict, where
// the probe mostly ends at the first cell.
[[nodiscard]] inline ZoneRecord *find(ZoneTable &table, const t_zone *zone)
{
	if (table.capacity == 0)
		return nullptr;
	for (size_t i = cell_of(zone, table.capacity);; i = (i + 1) & (table.capacity - 1))
	{
		ZoneRecord *record = table.cells[i];
		if (record == nullptr || record->zone == zone)
			return record;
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
