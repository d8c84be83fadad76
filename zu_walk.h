// The walks over the heap's blocks: a zone's blocks in address order, from
// its first block on by each header's size, and the blocks of every zone
// of the lists, tiny then small then large. The first-fit walks, the
// index reading a zone, the dumps, the statistics and the introspection
// calls all walk here, so that a zone or a header that an overflow
// rewrote is reported as heap corruption (zu_check.h) before its size
// leads the walk anywhere: past the zone's end, back onto itself, into
// another mapping. With the checks off, the headers are trusted.
//
// Every function here runs under g_mut, or alone by contract.
#ifndef ZU_WALK_H
#define ZU_WALK_H

#include <type_traits>

#include "zu_check.h"
#include "zu_malloc_internal.h"

namespace zu::walk {

// The first block of zone, in address order, for which found(block) is
// true, or null. Every header is checked against checked, the zone's
// entry (null: trusted), before found() sees it.
template <typename Found>
[[gnu::always_inline]] inline t_block *find_block(t_zone *zone, registry::ZoneEntry *checked, Found found)
	ZU_REQUIRES(g_mut)
{
	const t_block *in_front = nullptr;
	for (t_block *block = first_block(zone); header_fits(zone, block); in_front = block, block = successor(block))
	{
		check::walked_header(checked, block, in_front);
		if (found(block))
			return block;
	}
	return nullptr;
}
// The same in a zone of the allocator's own lists, proven live first.
template <typename Found>
[[gnu::always_inline]] inline t_block *find_block(t_zone *zone, Found found) ZU_REQUIRES(g_mut)
{
	return find_block(zone, check::walked_zone(zone), found);
}

// Calls visit(block) for every block of zone, in address order.
template <typename Visit>
inline void each_block(t_zone *zone, registry::ZoneEntry *checked, Visit visit) ZU_REQUIRES(g_mut)
{
	(void)find_block(zone, checked, [&](t_block *block) {
		visit(block);
		return false;
	});
}
template <typename Visit>
inline void each_block(t_zone *zone, Visit visit) ZU_REQUIRES(g_mut)
{
	each_block(zone, check::walked_zone(zone), visit);
}

// Calls visit(zone) for every zone of the list at head, in list order,
// each one proven a live zone before anything of it is read; a visitor
// that takes two arguments gets the zone's entry as well (walked_zone()'s
// answer), so that it need not look the zone up again.
template <typename Visit>
void each_zone_of(t_zone *head, Visit visit) ZU_REQUIRES(g_mut)
{
	for (t_zone *zone = head; zone != nullptr; zone = zone->next)
	{
		registry::ZoneEntry *checked = check::walked_zone(zone);
		if constexpr (std::is_invocable_v<Visit &, t_zone *, registry::ZoneEntry *>)
			visit(zone, checked);
		else
			visit(zone);
	}
}

// The same for every zone of the lists in dump order: TINY, SMALL, LARGE.
template <typename Visit>
void each_zone(Visit visit) ZU_REQUIRES(g_mut)
{
	t_zone *const heads[] = {g_state.tiny, g_state.small, g_state.large};
	for (t_zone *head : heads)
		each_zone_of(head, visit);
}

// Calls visit(zone, block) for every block of every zone, in that order.
template <typename Visit>
void each_block_of_heap(Visit visit) ZU_REQUIRES(g_mut)
{
	// The lambdas run within this call, under its hold of g_mut, which the
	// analysis does not follow into lambdas.
	each_zone([&](t_zone *zone, registry::ZoneEntry *checked) ZU_NO_THREAD_SAFETY_ANALYSIS {
		each_block(zone, checked, [&](t_block *block) { visit(zone, block); });
	});
}

}  // namespace zu::walk

#endif
