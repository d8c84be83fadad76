// realloc: in place where the block stays in its class and it, or it with a
// free successor, has room; otherwise a move to a new allocation. A LARGE
// block always moves. The part under the mutex is served as malloc's and
// free's are (zu_combine.h); a move is then malloc, a copy and free, which
// take the mutex themselves.
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "libzu.h"
#include "zu_block_ops.h"
#include "zu_check.h"
#include "zu_combine.h"
#include "zu_malloc_internal.h"
#include "zu_site_table.h"
#include "zu_watch.h"
#include "zu_zone_ops.h"

using namespace zu;

namespace {

// True when a block of this zone type must leave its class for size. A
// class is only ever left upwards.
bool is_upgraded(size_t size, t_zone_type type)
{
	return (size > SMALL_MAX && type != LARGE) || (size > TINY_MAX && type != SMALL);
}

// The block's successor inside its zone, or null when the block is last.
t_block *successor_in_zone(t_block *block)
{
	t_block *next = successor(block);
	if (bytes(next) > zone_end(block->zone) - BLOCK_HEADER_SIZE)
		return nullptr;
	return next;
}

// Resizes a TINY or SMALL block that stays in its class, if it can be done
// in place; returns false when the block must move. A growth takes the free
// successor; a shrink gives back the surplus (with the free successor, if
// any) only when it is more than one header.
bool resize_in_place(t_block *block, size_t size) ZU_REQUIRES(g_mut)
{
	t_block *next = successor_in_zone(block);
	if (next != nullptr)
		check::successor_header(block->zone, next, block);
	if (next != nullptr && is_allocated(next))
		next = nullptr;
	if (size > block->size)
	{
		if (next == nullptr || block->size + BLOCK_HEADER_SIZE + next->size < size)
			return false;
		resize_allocated(block->zone, block, next, size);
		return true;
	}
	size_t surplus = block->size - size;
	if (next != nullptr)
		surplus += BLOCK_HEADER_SIZE + next->size;
	if (surplus > BLOCK_HEADER_SIZE)
		resize_allocated(block->zone, block, next, size);
	return true;
}

// realloc's work under g_mut, for a block that is not null and a rounded
// size: the block resized in place (or a LARGE block moved to a new LARGE
// one), or null when it must move by a copy of *keep bytes, the smaller of
// the caller's size and the block's (or the LARGE one could not be had).
void *resize_locked(void *ptr, size_t size, size_t copy_limit, const Site &site, size_t *keep) ZU_REQUIRES(g_mut)
{
	t_block *block = check::payload_block("realloc", ptr);
	t_zone *zone = block->zone;
	*keep = copy_limit <= block->size ? copy_limit : block->size;
	// LARGE to LARGE: the pages move instead of being copied (an aligned
	// pointer, which lies elsewhere in its block, is copied), unless there
	// are few bytes to keep. A move costs two system calls, where a copy
	// between mappings that the mapping cache holds costs none; and the
	// kernel never merges a moved mapping with its neighbours, so each one
	// stays an entry of its own in the process's map, of which a process
	// may have vm.max_map_count (65 530 by default). A copy is made here,
	// under the lock, so that a mapping from the cache is cleared only
	// behind the copied bytes. Either way the block gets a new address and
	// its site goes with it; the old key is read while its header is there.
	constexpr size_t overhead = ZONE_HEADER_SIZE + BLOCK_HEADER_SIZE;
	if (zone->type == LARGE && size > SMALL_MAX && size <= SIZE_MAX - overhead)
	{
		const uintptr_t old_key = __builtin_expect(g_site_depth != 0, false) ? sites::key_of(zone, block) : 0;
		t_zone *moved = nullptr;
		if (ptr == payload_of(first_block(zone)) && *keep > kLargeCopiedAtMost)
			moved = remap_large_zone(zone, size + overhead, *keep);
		if (moved == nullptr)
			moved = copy_large_zone(zone, ptr, size + overhead, *keep);
		if (moved == nullptr)
			return nullptr;
		if (old_key != 0)
			sites::forget(old_key);
		void *payload = payload_of(first_block(moved));
		sites::handed_out(payload, site);
		return payload;
	}
	if (zone->type == LARGE || is_upgraded(size, zone->type) || !resize_in_place(block, size))
		return nullptr;
	sites::handed_out(ptr, site);
	return ptr;
}

// Entered without the lock: malloc, copy keep bytes (measured under the
// lock, by resize_locked), free. The payloads are the caller's, so the
// copy needs no lock. allocate and release are malloc and free without
// counting calls of their own.
void *move_block(void *ptr, size_t size, size_t keep, const Site &site) ZU_EXCLUDES(g_mut)
{
	void *moved = allocate(size, site);
	if (moved == nullptr)
		return nullptr;
	zu_memcpy(moved, ptr, keep);
	combine::release_in_realloc(ptr);
	return moved;
}

}  // namespace

// realloc(NULL, size) is malloc(size) for every size, 0 included: programs
// take a null result of realloc(NULL, 0) for running out of memory.
extern "C" void *realloc(void *ptr, size_t size) noexcept
{
	on_entry(Call::realloc);
	return reallocate(ptr, size, __builtin_return_address(0));
}

void *zu::reallocate(void *ptr, size_t size, void *caller)
{
	if (ptr == nullptr)
		return allocate(size, caller);
	if (size == 0)
	{
		combine::release_in_realloc(ptr);
		return nullptr;
	}
	const Site site(caller);
	const size_t copy_limit = size;
	if (!round_request(size, &size))
	{
		errno = ENOMEM;
		stats::count_refused();
		return nullptr;
	}
	size_t keep = 0;
	void *resized = nullptr;
	auto resize = [&]() ZU_NO_THREAD_SAFETY_ANALYSIS {
		resized = resize_locked(ptr, size, copy_limit, site, &keep);
		combine::ran(ZU_LOGGED_REALLOC, size, 0, ptr, resized);
	};
	combine::call(resize);
	if (resized != nullptr)
		return resized;
	return move_block(ptr, size, keep, site);
}
