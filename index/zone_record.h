// What the index keeps for one TINY or SMALL zone: its maps (tiny_maps.h,
// small_maps.h) or, for a zone beyond them, a free tree (free_tree.h).
#ifndef ZU_INDEX_ZONE_RECORD_H
#define ZU_INDEX_ZONE_RECORD_H

#include <cstddef>
#include <cstdint>

#include "free_tree.h"
#include "small_maps.h"
#include "tiny_maps.h"

namespace zu::registry {
struct ZoneEntry;
}

namespace zu::index {

// How a zone's free blocks are kept. The maps hold a zone of the size they
// are made for while every free block's start and size are multiples of
// 16; a zone that leaves that (the exported add_tiny and add_small take any
// size) moves to a tree, and back to its maps when it is read again from
// its headers and fits them once more.
enum class Layout : uint8_t
{
	tiny_maps,
	small_maps,
	tree,
};

struct ZoneRecord
{
	t_zone *zone;
	Node *root;       // the free tree, while the layout is tree
	// The zone registry's entry of the zone, null when the checks keep
	// none: the block operations on a fit check its headers with it.
	registry::ZoneEntry *entry;
	uint32_t slot;    // its place in its class's zone order
	uint8_t type;
	Layout layout;
	bool maps_fit;    // the zone has the size the maps are made for
};

struct TinyRecord : ZoneRecord
{
	TinyMaps maps;
};
// The TINY maps' rows of 32 bytes start 64 bytes into the record (after
// the summary, on a boundary of 32), and records lie at multiples of their
// size in page-aligned pool chunks: no row crosses a cache line.
static_assert(sizeof(ZoneRecord) == 32 && offsetof(TinyMaps, words) == 32 && sizeof(TinyRecord) % 64 == 0);

struct SmallRecord : ZoneRecord
{
	SmallMaps maps;
};

[[nodiscard]] inline TinyMaps &tiny_maps(ZoneRecord *record)
{
	return static_cast<TinyRecord *>(record)->maps;
}

[[nodiscard]] inline SmallMaps &small_maps(ZoneRecord *record)
{
	return static_cast<SmallRecord *>(record)->maps;
}

[[nodiscard]] inline const TinyMaps &tiny_maps(const ZoneRecord *record)
{
	return static_cast<const TinyRecord *>(record)->maps;
}

[[nodiscard]] inline const SmallMaps &small_maps(const ZoneRecord *record)
{
	return static_cast<const SmallRecord *>(record)->maps;
}

}  // namespace zu::index

#endif
