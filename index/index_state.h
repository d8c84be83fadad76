// The index's state, shared by its entry points and its checker.
#ifndef ZU_INDEX_STATE_H
#define ZU_INDEX_STATE_H

#include <cstdint>

#include "index_memory.h"
#include "zone_order.h"
#include "zone_table.h"

namespace zu::index {

struct ClassIndex
{
	ZoneOrder order;
	bool dropped;
	uint32_t calls_since_drop;
	uint32_t rebuilds_tried;  // for tests: the retry path ran
};

struct IndexState
{
	ClassIndex classes[2];
	ZoneTable table;
	Pool<TinyRecord> tiny_records;
	Pool<SmallRecord> small_records;
	uint32_t trees_made;  // for tests: zones that left their maps for a tree
	uint32_t free_block_searches[3];  // for tests: find_free_block's, by layout
	unsigned long zones_offered;      // for tests: each_zone_for's visits
	bool maps_refused;    // for tests: zones are indexed as if of another size
};

extern IndexState g_index;

constexpr t_zone_type kIndexedClasses[] = {TINY, SMALL};

inline ClassIndex &class_of(t_zone_type type)
{
	return g_index.classes[type == TINY ? 0 : 1];
}

}  // namespace zu::index

#endif
