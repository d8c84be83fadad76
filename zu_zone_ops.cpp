// Zone operations (see zu_zone_ops.h).
#include "zu_zone_ops.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "index/zu_index.h"
#include "libzu.h"
#include "zu_stats.h"
#include "zu_mapping_cache.h"
#include "zu_page_settings.h"
#include "zu_check.h"
#include "zu_refusals.h"
#include "zu_zone_registry.h"

namespace zu {

namespace {

// Set by tests through the hook: each fresh mapping of a zone is one
// request.
RefusalsForTesting g_mapping_refusals;
unsigned long g_cache_retries = 0;

void *map_fresh(size_t length)
{
	if (g_mapping_refusals.refuse())
		return nullptr;
	void *memory = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	return memory == MAP_FAILED ? nullptr : memory;
}

// The mappings the cache keeps take address space and commit: a request
// for memory that the system refuses while the cache holds some is asked
// again once the cache has given them back, so that it fails only where
// it would without the cache. A request that is granted in the end leaves
// errno as it found it: the refusal before it is not the caller's.
template <class Attempt>
[[nodiscard]] auto retried_without_the_cache(Attempt attempt) ZU_REQUIRES(g_mut)
{
	const int saved_errno = errno;
	auto result = attempt();
	if (!result && mapping_cache::held_bytes() != 0)
	{
		++g_cache_retries;
		drain_mapping_cache();
		result = attempt();
	}
	if (result)
		errno = saved_errno;
	return result;
}

// A cached mapping of the same length when there is one: it reads as zero
// like a fresh one, but for the first payload's first `copied` bytes, which
// the caller writes at once; a fresh one, asked again without the cache's
// mappings when the system refuses it (a cap on the address space, the
// commit limit).
t_zone *map_zone(size_t length, size_t copied) ZU_REQUIRES(g_mut)
{
	constexpr size_t payload = ZONE_HEADER_SIZE + BLOCK_HEADER_SIZE;
	if (void *cached = copied == 0 ? mapping_cache::take(length) : mapping_cache::take(length, payload, payload + copied))
		return static_cast<t_zone *>(cached);
	return static_cast<t_zone *>(retried_without_the_cache([length] { return map_fresh(length); }));
}

// New zones enter at the head, so a list runs from newest to oldest.
void push_zone(t_zone **head, t_zone *zone)
{
	zone->next = *head;
	if (*head != nullptr)
		(*head)->prev = zone;
	*head = zone;
}

// A zone in which a program may have been given whole pages of its own:
// a LARGE one (from its second page on: malloc_usable_size tells it so),
// or a SMALL one (a page-aligned block of a page). No TINY block spans a
// page.
bool held_whole_pages(const t_zone *zone)
{
	return zone->type != TINY;
}

// The mapping goes to the cache, or back to the system. A mapping whose
// pages the program may have changed first gets back a fresh mapping's
// settings for every kind the program has changed (page_settings), and is
// then checked for a change that split it (mapping_cache::unaltered).
// free must leave errno as it found it, munmap included.
void give_back(t_zone *zone) ZU_REQUIRES(g_mut)
{
	if (page_settings::keeping()
		&& (!held_whole_pages(zone)
			|| (page_settings::restore(zone, zone->size) && mapping_cache::unaltered(zone, zone->size)))
		&& mapping_cache::keep(zone, zone->size))
		return;
	const int saved_errno = errno;
	mapping_cache::unmapping(zone);
	munmap(zone, zone->size);
	errno = saved_errno;
}

void unmap_zone(t_zone *zone) ZU_REQUIRES(g_mut)
{
	stats::zone_unmapped(zone);
	give_back(zone);
}

unsigned long g_large_remaps = 0;
unsigned long g_large_copies = 0;

// Makes [start, end) read as zero: whole pages are given back, the rest
// cleared.
void zero_range(char *start, char *end)
{
	const uintptr_t page = static_cast<uintptr_t>(getpagesize());
	char *first_page = reinterpret_cast<char *>((reinterpret_cast<uintptr_t>(start) + page - 1) & ~(page - 1));
	char *last_page = reinterpret_cast<char *>(reinterpret_cast<uintptr_t>(end) & ~(page - 1));
	if (first_page >= last_page || madvise(first_page, static_cast<size_t>(last_page - first_page), MADV_DONTNEED) != 0)
	{
		memset(start, 0, static_cast<size_t>(end - start));
		return;
	}
	memset(start, 0, static_cast<size_t>(first_page - start));
	memset(last_page, 0, static_cast<size_t>(end - last_page));
}

}  // namespace

bool mapping_length(size_t request, size_t *length)
{
	const size_t page = static_cast<size_t>(getpagesize());
	const size_t pages = request / page + 1;
	if (pages > SIZE_MAX / page)
		return false;
	*length = pages * page;
	return true;
}

t_zone *new_zone(t_zone_type type, size_t request, bool allocated, size_t copied)
{
	size_t length;
	if (!mapping_length(request, &length))
	{
		errno = ENOMEM;
		return nullptr;
	}
	t_zone *zone = map_zone(length, copied);
	if (zone == nullptr)
		return nullptr;
	zone->size = length;
	zone->type = type;
	zone->prev = nullptr;
	write_header(first_block(zone), length - ZONE_HEADER_SIZE - BLOCK_HEADER_SIZE, allocated, zone);
	// A zone that cannot be checked is not made. The registry's records
	// take address space too.
	if (check::enabled() && !retried_without_the_cache([zone]() ZU_REQUIRES(g_mut) { return registry::add(zone); }))
	{
		give_back(zone);
		errno = ENOMEM;
		return nullptr;
	}
	push_zone(list_head(type), zone);
	stats::zone_mapped(zone);
	return zone;
}

t_zone *map_large_zone(size_t request)
{
	return new_zone(LARGE, request, true);
}

t_zone *copy_large_zone(t_zone *zone, const void *from, size_t request, size_t keep)
{
	// Two calls to the cache's clock, as the malloc and the free it stands
	// for would make: its entries' ages order its reuses and evictions.
	mapping_cache::on_call();
	t_zone *copy = new_zone(LARGE, request, true, keep);
	if (copy == nullptr)
		return nullptr;
	zu_memcpy(payload_of(first_block(copy)), from, keep);
	mapping_cache::on_call();
	release_large_zone(zone);
	++g_large_copies;
	return copy;
}

t_zone *remap_large_zone(t_zone *zone, size_t request, size_t keep)
{
	size_t length;
	if (!mapping_length(request, &length))
		return nullptr;
	const int saved_errno = errno;
	// A range of its own first, so the block moves as a copy would move
	// it, never onto its old address.
	void *target = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (target == MAP_FAILED)
	{
		errno = saved_errno;
		return nullptr;
	}
	if (check::enabled() && !registry::ready_for_large_at(target))
	{
		munmap(target, length);
		errno = saved_errno;
		return nullptr;
	}
	// The old header is gone once the pages have moved: its links are read
	// now, and the zone leaves its list only when the move succeeded.
	t_zone *const prev = zone->prev;
	t_zone *const next = zone->next;
	const size_t old_length = zone->size;
	mapping_cache::unmapping(zone);
	void *moved = mremap(zone, old_length, length, MREMAP_MAYMOVE | MREMAP_FIXED, target);
	if (moved == MAP_FAILED)
	{
		munmap(target, length);
		errno = saved_errno;
		return nullptr;
	}
	if (prev != nullptr)
		prev->next = next;
	if (next != nullptr)
		next->prev = prev;
	if (g_state.large == zone)
		g_state.large = next;
	t_zone *fresh = static_cast<t_zone *>(moved);
	// Counted as the release of the old zone and a fresh one's mapping.
	stats::zone_unmapped(fresh);
	// Behind the kept bytes, what was the old mapping's must read as zero;
	// what lies beyond its length is new and zero already.
	char *kept_end = bytes(payload_of(first_block(fresh))) + keep;
	char *old_end = bytes(fresh) + (old_length < length ? old_length : length);
	if (kept_end < old_end)
		zero_range(kept_end, old_end);
	fresh->size = length;
	fresh->prev = nullptr;
	write_header(first_block(fresh), length - ZONE_HEADER_SIZE - BLOCK_HEADER_SIZE, true, fresh);
	push_zone(&g_state.large, fresh);
	registry::large_moved(zone, fresh);
	stats::zone_mapped(fresh);
	++g_large_remaps;
	errno = saved_errno;
	return fresh;
}

unsigned long large_remaps()
{
	return g_large_remaps;
}

unsigned long large_copies()
{
	return g_large_copies;
}

unsigned long cache_retries()
{
	return g_cache_retries;
}

void fail_mappings_for_testing(unsigned skip, unsigned count)
{
	g_mapping_refusals.set(skip, count);
}

void release_large_zone(t_zone *zone)
{
	check::links(&g_state.large, zone);
	registry::remove(zone);
	unlink_zone(&g_state.large, zone);
	unmap_zone(zone);
}

void reclaim_empty(t_zone *zone)
{
	// The header's class picks the list, and its size is unmapped.
	check::zone_header(check::entry_for(zone));
	t_zone **head = list_head(zone->type);
	if ((*head == zone && zone->next == nullptr) || zone == g_zone_being_printed)
		return;
	check::links(head, zone);
	index::zone_removed(zone);
	registry::remove(zone);
	unlink_zone(head, zone);
	unmap_zone(zone);
}

}  // namespace zu
