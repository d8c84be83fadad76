// The zone table: zone address to the index's record of it, an
// open-addressing hash with linear probing, at most half full.
#ifndef ZU_INDEX_ZONE_TABLE_H
#define ZU_INDEX_ZONE_TABLE_H

#include <cstddef>

#include "zone_record.h"

namespace zu::index {

struct ZoneTable
{
	ZoneRecord **cells;
	size_t capacity;  // a power of two
	size_t used;
	// Consecutive updates mostly touch one zone.
	ZoneRecord *last;
};

namespace table {

[[nodiscard]] ZoneRecord *find(ZoneTable &table, const t_zone *zone);
// False when the table had to grow and could not; nothing has changed
// then.
[[nodiscard]] bool insert(ZoneTable &table, ZoneRecord *record);
// The zone must be in the table.
void erase(ZoneTable &table, const t_zone *zone);

}  // namespace table

}  // namespace zu::index

#endif
