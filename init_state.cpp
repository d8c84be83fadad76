// The allocator's globals and the routines that create blocks: fresh zones
// (add_page), first fit with split inside TINY and SMALL zones (add_tiny,
// add_small) and one mapping per LARGE block (add_large). All of them run
// under g_mut, held by the caller.
#include <cerrno>
#include <cstdint>

#include "index/zu_index.h"
#include "zu_block_ops.h"
#include "zu_check.h"
#include "zu_malloc_internal.h"
#include "zu_walk.h"
#include "zu_zone_ops.h"

using namespace zu;

namespace {

// The walk over the headers: first zone in list order, first block in
// address order, that is free and large enough; *zone is the one it lies in.
t_block *walk_first_fit(t_zone_type type, size_t size, t_zone **in) ZU_REQUIRES(g_mut)
{
	for (t_zone *zone = *list_head(type); zone != nullptr; zone = zone->next)
		if (t_block *block = walk::find_block(zone, [&](t_block *b) { return !is_allocated(b) && b->size >= size; }))
		{
			*in = zone;
			return block;
		}
	return nullptr;
}

// add_tiny and add_small. The index finds the first-fit block at once; a
// class without an index is walked. The zone is the one the index or the
// walk found the block in, never the header's zone field: that is one of
// the fields the checks compare with it, and an overflow can rewrite it.
[[gnu::always_inline]] inline void *first_fit(t_zone_type type, size_t size) ZU_REQUIRES(g_mut)
{
	t_zone *zone;
	if (index::ready(type))
	{
		index::Fit fit;
		if (index::find_first_fit(type, size, fit))
			return take_fit(fit, size);
	}
	else if (t_block *block = walk_first_fit(type, size, &zone))
		return take_block(zone, block, size);
	zone = add_page(type);
	if (zone == nullptr || first_block(zone)->size < size)
		return nullptr;
	return take_block(zone, first_block(zone), size);
}

}  // namespace

extern "C" t_zone *add_page(t_zone_type type)
{
	size_t request;
	if (type == TINY)
		request = TINY_ZONE_REQUEST;
	else if (type == SMALL)
		request = SMALL_ZONE_REQUEST;
	else
		return nullptr;
	t_zone *zone = new_zone(type, request, false);
	if (zone != nullptr)
		index::zone_added(zone);
	return zone;
}

extern "C" void *add_tiny(size_t size)
{
	return first_fit(TINY, size);
}

extern "C" void *add_small(size_t size)
{
	return first_fit(SMALL, size);
}

// A request within 64 bytes of SIZE_MAX, or whose length would not fit,
// is refused with ENOMEM before anything is mapped.
extern "C" void *add_large(size_t size)
{
	constexpr size_t overhead = ZONE_HEADER_SIZE + BLOCK_HEADER_SIZE;
	if (size > SIZE_MAX - overhead)
	{
		errno = ENOMEM;
		return nullptr;
	}
	t_zone *zone = map_large_zone(size + overhead);
	return zone == nullptr ? nullptr : payload_of(first_block(zone));
}

// The state and the lock, under hidden names that bind inside the library,
// exported as g_state and g_mut (zu_exported_state.cpp says which object
// the library then works on). Last in this file: the exported names are
// unmasked from here on.
extern "C" {
__attribute__((visibility("hidden"))) t_alloc_state zu_own_state = {nullptr, nullptr, nullptr};
__attribute__((visibility("hidden"))) zu_mutex_t zu_own_mut = PTHREAD_MUTEX_INITIALIZER;
}
#undef g_state
#undef g_mut
extern "C" ZU_EXPORT t_alloc_state g_state __attribute__((alias("zu_own_state")));
extern "C" ZU_EXPORT zu_mutex_t g_mut __attribute__((alias("zu_own_mut")));
// Read by every call, and by every thread that waits for the lock: the
// line they start is not one that a lock holder writes on every call.
alignas(64) t_alloc_state *zu::g_state_in_use = &zu_own_state;
zu_mutex_t *zu::g_mut_in_use = &zu_own_mut;
