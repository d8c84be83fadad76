// The site table: for every live block, the call stack that handed it
// out, kept outside the zones so that the heap's bytes and layout are
// exactly those of a run without sites.
//
// Two parts, in mappings of their own (never from malloc: they are used
// under g_mut, inside malloc itself), placed away from where the kernel
// puts the zones (see zu_site_table.cpp):
//   stacks  every distinct call stack once, under a 32-bit id (0: none)
//   blocks  for each 2 MiB of address space that holds a payload, an array
//           of ids with one entry per 48 bytes, the least distance between
//           two payloads (a header and 16 bytes), found through two levels
//           of pointers like a page table
// So a block's id lies beside its neighbours' ids, the table needs no
// probing or rehashing, and its memory does not grow with the number of
// frames: 4 bytes per 48 bytes of the regions in use, and 8 bytes a frame
// per distinct stack.
//
// When the table cannot get memory, the blocks that find no room have no
// site, which the dump and the statistics show as unknown; nothing else
// changes.
//
// Which call a block's site is: the malloc, calloc or aligned call that
// made it, or the last realloc that sized it, whether that realloc moved
// the block or resized it in place (so the answer does not depend on
// where the allocator found room).
//
// Every function here runs under g_mut.
#ifndef ZU_SITE_TABLE_H
#define ZU_SITE_TABLE_H

#include <cstddef>
#include <cstdint>

#include "zu_malloc_internal.h"
#include "zu_site.h"

namespace zu::sites {

// The key of a block: its payload address as the zone walk sees it. An
// aligned LARGE pointer lies inside its zone's one block, whose payload is
// the key. type is the zone's class (free has it from the registry).
inline uintptr_t key_of(t_zone_type type, t_zone *zone, t_block *block)
{
	return reinterpret_cast<uintptr_t>(payload_of(type == LARGE ? first_block(zone) : block));
}
inline uintptr_t key_of(t_zone *zone, t_block *block)
{
	return key_of(zone->type, zone, block);
}

// The block at key now has this site (one it had before included).
void record(uintptr_t key, const Site &site) ZU_REQUIRES(g_mut);
void forget(uintptr_t key) ZU_REQUIRES(g_mut);
// The id of the block's stack, 0 when it has none.
[[nodiscard]] uint32_t find(uintptr_t key) ZU_REQUIRES(g_mut);
// The frames of a stack (g_site_depth of them, innermost first, unused
// ones 0); id is not 0.
[[nodiscard]] const uintptr_t *frames(uint32_t id) ZU_REQUIRES(g_mut);

// Blocks handed out with no room in the table for their site.
[[nodiscard]] uint64_t dropped() ZU_REQUIRES(g_mut);

// Of the table's next requests for memory, `skip` are served and the
// `count` after them fail; count 0 turns failures off.
void fail_memory_for_testing(unsigned skip, unsigned count) ZU_REQUIRES(g_mut);

// The hooks of the entry points: a block handed out (payload null when the
// request failed) and a block about to be released.
inline void handed_out(void *payload, const Site &site) ZU_REQUIRES(g_mut)
{
	if (__builtin_expect(site.depth != 0, false) && payload != nullptr)
	{
		t_block *block = block_of(payload);
		record(key_of(block->zone, block), site);
	}
}

inline void released(t_zone_type type, t_zone *zone, t_block *block) ZU_REQUIRES(g_mut)
{
	if (__builtin_expect(g_site_depth != 0, false))
		forget(key_of(type, zone, block));
}

}  // namespace zu::sites

#endif
