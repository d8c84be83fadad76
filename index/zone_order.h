// The zone order: per class, the zones in creation order, with a max tree
// over them, so that "the newest zone that has a free block of at least n
// bytes" is one descent.
//
// A list runs newest first, so the newest zone holds the last slot. Slots
// of removed zones stay vacant until the arrays are laid out anew, which
// happens when they are full: then live zones move to the front, in order.
#ifndef ZU_INDEX_ZONE_ORDER_H
#define ZU_INDEX_ZONE_ORDER_H

#include <cstddef>
#include <cstdint>

#include "zone_record.h"

namespace zu::index {

struct ZoneOrder
{
	ZoneRecord **slots;
	// tree[capacity + slot] is 0 for a vacant slot or a zone without free
	// blocks, else 1 + the zone's largest free size; tree[i] is the larger
	// of tree[2i] and tree[2i + 1].
	size_t *tree;
	uint32_t count;     // slots in use, vacant ones included
	uint32_t capacity;  // a power of two
	uint32_t live;
};

namespace order {

// Gives record the next slot. False when the arrays had to grow and could
// not; nothing has changed then.
[[nodiscard]] bool append(ZoneOrder &order, ZoneRecord *record);
// The record's slot becomes vacant.
void vacate(ZoneOrder &order, ZoneRecord *record);
// The record's largest free size has changed.
void refresh(ZoneOrder &order, const ZoneRecord *record);
// The newest zone whose largest free block has at least size bytes, or
// null.
[[nodiscard]] ZoneRecord *newest_fit(const ZoneOrder &order, size_t size);

// What a slot of the max tree holds for record.
[[nodiscard]] inline size_t slot_value(const ZoneRecord *record)
{
	if (record == nullptr || record->root == nullptr)
		return 0;
	return record->root->largest + 1;
}

}  // namespace order

}  // namespace zu::index

#endif
