// The free-block index: a cache that lets first fit and merging find their
// blocks without walking the zones.
//
// The headers stay the one source of truth; the index only remembers where
// the free blocks of each TINY and SMALL zone are and how large they are,
// so it can be rebuilt from the headers at any time. It lives in mappings
// of its own (never from malloc) and writes nothing inside the zones.
//
//   zone order  per class, the zones in creation order with a bound of
//               each one's largest free size (zone_order.h)
//   maps        per zone, address-ordered bitmaps of its free blocks: by
//               size level in a TINY zone (tiny_maps.h), with bounds over
//               1 KiB chunks in a SMALL zone (small_maps.h)
//   free tree   per zone that the maps cannot hold (a block start or size
//               that is not a multiple of 16, an empty free block, a zone
//               of another size), a treap of its free blocks (free_tree.h)
//   zone table  zone address to its record (zone_table.h)
//
// First fit is a scan of the zone order for the newest zone with a block
// large enough, then in that zone a count of zeros on one level's bitmap
// (TINY), or a compare of the chunks' bounds and a look at the headers
// that start in the first chunk that may have one (SMALL): a few word and
// vector scans, no pointers chased. A bound found stale on the way is
// lowered to what the maps or the headers say, and the scan goes on.
// Merging asks the same bitmaps for the free block in front of an address.
//
// The hot paths are inline below, for the zones in maps; the rest (trees,
// a zone leaving its maps, a search that meets a stale bound) is out of
// line in zu_index.cpp.
//
// Memory: a record of 448 bytes per TINY zone (12 KiB) and of 4 240 per
// SMALL zone (404 KiB), whatever their blocks; 48 bytes per free block of
// a zone in a tree; plus the zone order's arrays and the zone table, some
// 50 bytes a zone.
//
// When the index cannot get memory for a class, that class drops its index
// and is served by the plain walks over the headers; every kRetryInterval
// calls of ready() it tries to rebuild the index from the headers. Results
// are the same either way.
//
// Every function here runs under g_mut.
#ifndef ZU_INDEX_H
#define ZU_INDEX_H

#include <cstddef>

#include "index_state.h"
#include "zu_malloc_internal.h"

namespace zu::index {

// What find_first_fit found: the block, and where the index keeps it, so
// that taking the block (the next change to the index, always) does not
// look for it again. chunk_others is filled in for a zone in SMALL maps
// (the bound its chunk has without the block), where for a zone in a tree.
struct Fit
{
	t_block *block;
	ZoneRecord *record;
	uint16_t chunk_others;
	Location where;
};

// A dropped class's call of ready(): now and then it rebuilds the index.
[[nodiscard]] bool retry_dropped(t_zone_type type) ZU_REQUIRES(g_mut);

// True when the class's zones are indexed; a dropped index is rebuilt now
// and then.
[[nodiscard]] inline bool ready(t_zone_type type) ZU_REQUIRES(g_mut)
{
	return !class_of(type).dropped || retry_dropped(type);
}

// A zone made by add_page (one free block) has entered its list.
void zone_added(t_zone *zone) ZU_REQUIRES(g_mut);
// A zone is about to be unmapped.
void zone_removed(t_zone *zone);

// First fit in an indexed class: the lowest free block of at least size
// bytes in the newest zone that has one. False when no zone has one.
[[nodiscard]] inline bool find_first_fit(t_zone_type type, size_t size, Fit &fit);

// The index's record of a zone (record_of, below), looked up once for the
// changes that one block operation makes: null when the zone is not
// indexed, and then each change below does nothing.
//
// Changes to a zone's set of free blocks, made after the headers are
// written. block_freed adds a free block, block_taken removes one, and
// block_resized refreshes the size of one that stays free. block_moved: the
// free block at from is now the free block at to, with no other free block
// between the two. A fit, when given, is the one find_first_fit returned
// for the block at hand (and its record the zone's).
inline void block_freed(ZoneRecord *record, t_block *block);
inline void block_taken(ZoneRecord *record, t_block *block, const Fit *fit = nullptr);
inline void block_resized(ZoneRecord *record, t_block *block);
inline void block_moved(ZoneRecord *record, t_block *from, t_block *to, const Fit *fit = nullptr);

// The highest free block below block in the record's zone, or null.
[[nodiscard, gnu::always_inline]] inline t_block *free_block_before(ZoneRecord *record, t_block *block);

// The free blocks of zone that may have size bytes (a multiple of 16, up
// to the class's largest), in address order: calls found(block) for each
// until it returns true, and gives that block, or null, in *block. Every
// free block of at least size bytes is offered; smaller ones may be too.
// False when the zone is not indexed, or its tree is deeper than the
// search keeps track of: the caller walks its headers then.
template <typename Found>
[[nodiscard]] bool find_free_block(t_zone *zone, size_t size, Found found, t_block **block) ZU_REQUIRES(g_mut);

// The zones of an indexed class that may have a free block of at least
// size bytes (a multiple of 16, up to the class's largest), newest first,
// as its list runs: calls visit(zone) for each until it returns true.
// Every zone that has such a block is visited; others may be too. Each
// zone visited is counted for tests.
template <typename Visit>
void each_zone_for(t_zone_type type, size_t size, Visit visit) ZU_REQUIRES(g_mut);

// Forgets what is known of zone's blocks and reads them again from its
// headers.
void rebuild_zone(t_zone *zone) ZU_REQUIRES(g_mut);

// Test hooks. reset forgets every zone of both classes (they stay mapped)
// and empties the lists with them; check compares the index with the
// headers and returns the first disagreement, or null; indexed tells
// whether a class is served by the index now; rebuilds_tried counts the
// tries to rebuild a dropped index; trees_made counts the zones that left
// their maps for a free tree; use_maps(false) makes every zone indexed from
// then on a zone of a size the maps are not made for.
void reset_for_testing();
[[nodiscard]] const char *check_for_testing();
[[nodiscard]] bool indexed_for_testing(t_zone_type type);
[[nodiscard]] unsigned rebuilds_tried_for_testing(t_zone_type type);
[[nodiscard]] unsigned trees_made_for_testing();
// The searches of find_free_block in zones of each layout.
[[nodiscard]] unsigned free_block_searches_for_testing(Layout layout);
// The zones that each_zone_for offered.
[[nodiscard]] unsigned long zones_offered_for_testing();
void use_maps_for_testing(bool on);

// The parts of the entry points above that run out of line: zones kept in
// a tree, a free block that takes its zone out of its maps, a search that
// lands on a zone without a fitting block.
namespace rest {

[[nodiscard]] bool find_first_fit(t_zone_type type, size_t size, Fit &fit);
void freed(ZoneRecord *record, t_block *block);
void taken(ZoneRecord *record, t_block *block, const Fit *fit);
void moved(ZoneRecord *record, t_block *from, t_block *to, const Fit *fit);
[[nodiscard]] t_block *before_in_tree(ZoneRecord *record, t_block *block);

}  // namespace rest

// The hot paths, here so that they inline into the block operations: a
// zone in its maps is served without a call into zu_index.cpp.

[[nodiscard, gnu::always_inline]] inline ZoneRecord *record_of(const t_zone *zone)
{
	return table::find(g_index.table, zone);
}

// A fit is about a change only when it is the fit's block.
[[gnu::always_inline]] inline void fit_for(const t_block *block, const Fit *&fit)
{
	if (fit != nullptr && fit->block != block)
		fit = nullptr;
}

// The zone order learns the TINY zone's levels after a block left it.
[[gnu::always_inline]] inline void sync_levels(const ZoneRecord *record)
{
	order::mark_levels(class_of(TINY).order, record->slot, tiny_maps(record).level_count(), true);
}

// A free block enters the maps of its record (whose layout is one of them,
// and whose units it fits), and the zone order rises to it.
[[gnu::always_inline]] inline void place(ZoneRecord *record, t_block *block)
{
	const uint32_t unit = unit_of(record->zone, block);
	const size_t size = block->size;
	if (record->layout == Layout::tiny_maps)
	{
		order::mark_levels(class_of(TINY).order, record->slot, tiny_maps(record).place(unit, size), false);
		return;
	}
	small_maps(record).place(unit, size);
	order::raise(class_of(SMALL).order, record->slot, 1 + size);
}

[[gnu::always_inline]] inline bool find_first_fit(t_zone_type type, size_t size, Fit &fit)
{
	fit.where.link = nullptr;
	ZoneRecord *record = nullptr;
	if (type != TINY)
	{
		// A zone whose bound was stale gets its maps' bound, and the
		// search goes on.
		ZoneOrder &order = class_of(SMALL).order;
		for (;;)
		{
			record = order::newest_fit(order, size);
			if (record == nullptr)
				return false;
			if (record->layout != Layout::small_maps)
				break;
			if (t_block *block = small_maps(record).lowest_fit(record->zone, size, fit.chunk_others))
			{
				fit.record = record;
				fit.block = block;
				return true;
			}
			order::set(order, record->slot, small_maps(record).value());
		}
	}
	else if (size % kUnit == 0 && size >= kUnit && size <= TINY_MAX)
	{
		const uint32_t level = TinyMaps::level_of(size);
		record = order::newest_at_level(class_of(TINY).order, level);
		if (record != nullptr && record->layout == Layout::tiny_maps)
		{
			const uint32_t unit = tiny_maps(record).lowest(level);
			if (unit != kNoUnit)
			{
				fit.record = record;
				fit.block = block_at(record->zone, unit);
				return true;
			}
		}
	}
	return rest::find_first_fit(type, size, fit);
}

[[gnu::always_inline]] inline void block_freed(ZoneRecord *record, t_block *block)
{
	if (record == nullptr)
		return;
	if (record->layout != Layout::tree && fits_units(block))
		place(record, block);
	else
		rest::freed(record, block);
}

// A SMALL zone's bound in the zone order stays: the next search that finds
// the zone without a fitting block lowers it.
[[gnu::always_inline]] inline void block_taken(ZoneRecord *record, t_block *block, const Fit *fit)
{
	if (record == nullptr)
		return;
	fit_for(block, fit);
	const t_zone *zone = record->zone;
	if (record->layout == Layout::tiny_maps)
	{
		tiny_maps(record).clear(unit_of(zone, block));
		sync_levels(record);
	}
	else if (record->layout == Layout::small_maps)
	{
		if (fit != nullptr)
		{
			small_maps(record).take(unit_of(zone, block), fit->chunk_others);
			order::set(class_of(SMALL).order, record->slot, small_maps(record).value());
		}
		else
			small_maps(record).clear(unit_of(zone, block));
	}
	else
		rest::taken(record, block, fit);
}

[[gnu::always_inline]] inline void block_moved(ZoneRecord *record, t_block *from, t_block *to, const Fit *fit)
{
	if (record == nullptr)
		return;
	fit_for(from, fit);
	const t_zone *zone = record->zone;
	if (record->layout == Layout::tree || !fits_units(to))
	{
		rest::moved(record, from, to, fit);
		return;
	}
	if (record->layout == Layout::tiny_maps)
	{
		tiny_maps(record).move(unit_of(zone, from), unit_of(zone, to), to->size);
		sync_levels(record);
		return;
	}
	if (fit == nullptr)
	{
		small_maps(record).clear(unit_of(zone, from));
		place(record, to);
		return;
	}
	// A fit taken: the zone's bound follows its maps down.
	small_maps(record).take(unit_of(zone, from), fit->chunk_others);
	small_maps(record).place(unit_of(zone, to), to->size);
	order::set(class_of(SMALL).order, record->slot, small_maps(record).value());
}

[[gnu::always_inline]] inline void block_resized(ZoneRecord *record, t_block *block)
{
	block_moved(record, block, block);
}

inline t_block *free_block_before(ZoneRecord *record, t_block *block)
{
	if (record == nullptr)
		return nullptr;
	t_zone *zone = record->zone;
	if (record->layout == Layout::tree)
		return rest::before_in_tree(record, block);
	// Rounded up: a block that starts inside a unit has that unit's start
	// below it.
	const uint32_t unit = static_cast<uint32_t>((bytes(block) - bytes(zone) + kUnit - 1) / kUnit);
	const uint32_t before = record->layout == Layout::tiny_maps ? tiny_maps(record).highest_below(unit)
	                                                            : small_maps(record).starts.highest_below(unit);
	return before == kNoUnit ? nullptr : block_at(zone, before);
}

// Calls visit(unit) for the free block starts in the record's maps that
// may hold size bytes (16 to the class's largest, a multiple of 16), in
// address order, while it returns true; false when a visit did. Every
// free block of at least size bytes is visited; with size 16, every one.
template <class Visit>
bool each_start(const ZoneRecord *record, size_t size, Visit visit)
{
	if (record->layout == Layout::tiny_maps)
	{
		// Level k holds the free blocks of at least 16 (k + 1) bytes.
		const TinyMaps &maps = tiny_maps(record);
		const uint32_t level = TinyMaps::level_of(size < TINY_MAX ? size : TINY_MAX);
		for (uint32_t w = 0; w < TinyMaps::kWords; ++w)
			for (uint64_t word = maps.words[w][level]; word != 0; word &= word - 1)
				if (!visit(64 * w + bits::lowest(word)))
					return false;
		return true;
	}
	// A chunk whose bound is not above the request starts no block of its
	// size (the bound of lowest_fit); one that starts a block has a bound
	// of at least 2 units, above a request of 16 bytes.
	const SmallMaps &maps = small_maps(record);
	const uint16_t need = SmallMaps::units_for(size);
	for (uint32_t c = 0; c < SmallMaps::kChunks; ++c)
		if (maps.chunk[c] > need)
			for (uint64_t word = maps.starts.words[c]; word != 0; word &= word - 1)
				if (!visit(64 * c + bits::lowest(word)))
					return false;
	return true;
}

template <typename Found>
bool find_free_block(t_zone *zone, size_t size, Found found, t_block **block)
{
	*block = nullptr;
	const ZoneRecord *record = record_of(zone);
	if (record == nullptr)
		return false;
	++g_index.free_block_searches[static_cast<int>(record->layout)];
	auto offer = [&](t_block *candidate) {
		if (!found(candidate))
			return true;
		*block = candidate;
		return false;
	};
	if (record->layout == Layout::tree)
		return tree::each_in_order(record->root, size, offer);
	(void)each_start(record, size, [&](uint32_t unit) { return offer(block_at(zone, unit)); });
	return true;
}

template <typename Visit>
void each_zone_for(t_zone_type type, size_t size, Visit visit)
{
	const ZoneOrder &order = class_of(type).order;
	auto offer = [&](ZoneRecord *record) {
		++g_index.zones_offered;
		return visit(record->zone);
	};
	// A TINY bound counts levels, a SMALL one is 1 + the largest free size.
	if (type == TINY)
		(void)order::each_above(order, static_cast<uint8_t>(TinyMaps::level_of(size)), offer);
	else if (size < order::kLargestBound)
		(void)order::each_above(order, static_cast<uint32_t>(size), offer);
}

}  // namespace zu::index

#endif
