// What the index keeps for one TINY or SMALL zone.
#ifndef ZU_INDEX_ZONE_RECORD_H
#define ZU_INDEX_ZONE_RECORD_H

#include <cstdint>

#include "free_tree.h"

namespace zu::index {

struct ZoneRecord
{
	t_zone *zone;
	Node *root;      // its free tree
	uint32_t slot;   // its place in its class's zone order
	uint32_t type;
};

}  // namespace zu::index

#endif
