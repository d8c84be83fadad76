// The allocator's invariant checker: walks every zone list and every block
// and reports the first broken rule, or null when the heap is sound.
// Tests call it after operations; it allocates nothing. Once the headers
// are sound, the free-block index is checked against them. Payloads are 16-byte
// aligned as long as every size is a multiple of 16, which the routines
// called directly with other sizes do not keep.
#ifndef ZU_TESTS_ZONE_WALKER_H
#define ZU_TESTS_ZONE_WALKER_H

#include <cstdint>
#include <cstdio>

#include "zu_malloc_internal.h"
#include "zu_testing.h"

namespace zu_test {

inline const char *check_heap(bool aligned_payloads = true)
{
	static char message[256];
	const t_zone_type types[] = {TINY, SMALL, LARGE};
	t_zone *heads[] = {g_state.tiny, g_state.small, g_state.large};
	for (int list = 0; list < 3; ++list)
	{
		t_zone *previous = nullptr;
		for (t_zone *zone = heads[list]; zone != nullptr; previous = zone, zone = zone->next)
		{
			auto fail = [&](const char *what, const void *where) {
				snprintf(message, sizeof message, "zone %p (list %d): %s at %p",
					static_cast<void *>(zone), list, what, where);
				return message;
			};
			if (zone->type != types[list])
				return fail("zone in the wrong list", zone);
			if (zone->prev != previous)
				return fail("prev link broken", zone->prev);
			if (reinterpret_cast<uintptr_t>(zone) % 4096 != 0)
				return fail("zone not page-aligned", zone);
			if (zone->type == LARGE)
			{
				t_block *block = zu::first_block(zone);
				if (!zu::is_allocated(block) || block->size != zone->size - 64 || block->zone != zone)
					return fail("large block header wrong", block);
				continue;
			}
			t_block *block = zu::first_block(zone);
			bool previous_free = false;
			while (zu::header_fits(zone, block))
			{
				if (block->zone != zone)
					return fail("block names another zone", block);
				if (aligned_payloads && reinterpret_cast<uintptr_t>(zu::payload_of(block)) % 16 != 0)
					return fail("payload not 16-byte aligned", block);
				if (!zu::is_allocated(block) && previous_free)
					return fail("two adjacent free blocks", block);
				if (block->size > zone->size)
					return fail("block larger than its zone", block);
				previous_free = !zu::is_allocated(block);
				block = zu::successor(block);
			}
			if (zu::bytes(block) != zu::zone_end(zone))
				return fail("blocks do not tile the zone", block);
		}
	}
	return zu_check_index_for_testing();
}

}  // namespace zu_test

#endif
