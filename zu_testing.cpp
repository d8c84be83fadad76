// The test hooks (zu_testing.h): thin locked shims over the index's own.
#include "zu_testing.h"

#include <unistd.h>

#include "index/index_memory.h"
#include "index/zu_index.h"
#include "zu_block_ops.h"
#include "zu_combine.h"
#include "zu_malloc_internal.h"
#include "zu_mapping_cache.h"
#include "zu_page_settings.h"
#include "zu_zone_ops.h"
#include "zu_zone_registry.h"
#include "zu_site_table.h"

using namespace zu;

// Lets a test read the allocator's counters, inject refusals and check its structures through
// plain C calls. Most hooks hold g_mut through a scoped guard until the result has been computed,
// since allocator calls change that state under the same lock. The few without a guard either read
// values meant to be polled while the lock is busy, or rely on the caller's own hold of it.
extern "C" ZU_EXPORT void zu_reset_heap_for_testing(void)
{
	// One hold spans all four steps, so no other holder of g_mut finds the registry emptied while
	// the index still knows its zones.
	MutexGuard guard(g_mut);
	registry::remove_all();
	index::reset_for_testing();
	drain_mapping_cache();
	page_settings::forget_for_testing();
}

extern "C" ZU_EXPORT void zu_mapping_cache_stats_for_testing(unsigned long *entries,
	unsigned long *bytes, unsigned long *reuses)
{
	MutexGuard guard(g_mut);
	// One snapshot taken under the lock, so the three numbers describe the same moment.
	const mapping_cache::Stats stats = mapping_cache::stats();
	if (entries != nullptr)
		*entries = stats.entries;
	if (bytes != nullptr)
		*bytes = stats.bytes;
	if (reuses != nullptr)
		*reuses = stats.reuses;
}

extern "C" ZU_EXPORT unsigned long zu_mapping_cache_reads_for_testing(void)
{
	MutexGuard guard(g_mut);
	return mapping_cache::stats().reads;
}

extern "C" ZU_EXPORT int zu_mapping_unaltered_for_testing(void *mapping, size_t length, int one_page)
{
	const size_t growth = one_page != 0 ? static_cast<size_t>(getpagesize()) : mapping_cache::kNeverInPlace;
	return mapping_cache::unaltered(mapping, length, growth) ? 1 : 0;
}

extern "C" ZU_EXPORT size_t zu_probe_growth_for_testing(void)
{
	return mapping_cache::growth_for_limits();
}

extern "C" ZU_EXPORT void zu_fail_zone_mappings_for_testing(unsigned skip, unsigned count)
{
	MutexGuard guard(g_mut);
	// A refusal met while the cache holds mappings is retried after a drain, and the retry counts
	// as another request. With skip 0, count 1 and a filled cache, the first attempt is refused
	// and the second is made, so the allocation can still succeed.
	fail_mappings_for_testing(skip, count);
}

extern "C" ZU_EXPORT unsigned long zu_cache_retries_for_testing(void)
{
	MutexGuard guard(g_mut);
	// Counted before the second attempt runs, so retries that fail again are included.
	return cache_retries();
}

extern "C" ZU_EXPORT void zu_drain_mapping_cache_for_testing(void)
{
	MutexGuard guard(g_mut);
	// With the cache empty, a refused zone mapping is not retried, so a single injected refusal is
	// final.
	drain_mapping_cache();
}

extern "C" ZU_EXPORT void zu_fail_index_memory_for_testing(unsigned skip, unsigned count)
{
	MutexGuard guard(g_mut);
	index::fail_memory_for_testing(skip, count);
}

extern "C" ZU_EXPORT void zu_fail_registry_memory_for_testing(unsigned skip, unsigned count)
{
	MutexGuard guard(g_mut);
	registry::fail_memory_for_testing(skip, count);
}

extern "C" ZU_EXPORT const char *zu_check_index_for_testing(void)
{
	MutexGuard guard(g_mut);
	// The index is compared only once the registry agrees, so a registry message says nothing
	// about the index.
	if (const char *broken = registry::check_for_testing())
		return broken;
	return index::check_for_testing();
}

extern "C" ZU_EXPORT int zu_zone_starts_for_testing(const void *zone)
{
	MutexGuard guard(g_mut);
	const registry::ZoneEntry *entry = registry::entry_of(static_cast<const t_zone *>(zone));
	if (entry == nullptr || entry->type == LARGE)
		return -1;
	// A regular zone gives 0 whatever off_grid holds; an irregular one gives 1 with bitmaps and 2
	// without.
	return !entry->irregular ? 0 : entry->off_grid != nullptr ? 1 : 2;
}

extern "C" ZU_EXPORT int zu_class_indexed_for_testing(int type)
{
	MutexGuard guard(g_mut);
	// Only 0 selects TINY; any other value, 2 or -1 included, asks about SMALL.
	return index::indexed_for_testing(type == 0 ? TINY : SMALL) ? 1 : 0;
}

extern "C" ZU_EXPORT unsigned zu_index_rebuilds_tried_for_testing(int type)
{
	MutexGuard guard(g_mut);
	return index::rebuilds_tried_for_testing(type == 0 ? TINY : SMALL);
}

extern "C" ZU_EXPORT unsigned long zu_large_remaps_for_testing(void)
{
	MutexGuard guard(g_mut);
	// Raised only after the pages have moved and the zone is linked again, so refused moves leave
	// it unchanged.
	return large_remaps();
}

extern "C" ZU_EXPORT unsigned long zu_large_copies_for_testing(void)
{
	MutexGuard guard(g_mut);
	return large_copies();
}

extern "C" ZU_EXPORT unsigned long zu_combined_requests_for_testing(void)
{
	MutexGuard guard(g_mut);
	return combine::served_for_others();
}

extern "C" ZU_EXPORT unsigned long zu_awaited_requests_for_testing(void)
{
	MutexGuard guard(g_mut);
	return combine::posts_awaited();
}

extern "C" ZU_EXPORT unsigned long zu_uncombined_waits_for_testing(void)
{
	return combine::waits_without_slot();
}

extern "C" ZU_EXPORT unsigned long zu_yielded_waits_for_testing(void)
{
	return combine::waits_yielded();
}

extern "C" ZU_EXPORT unsigned zu_queued_for_lock_for_testing(void)
{
	// Taking g_mut here would make the caller wait along with the threads it counts. The relaxed
	// load gives a momentary count and orders no other memory.
	return __atomic_load_n(&g_lock_queue.count, __ATOMIC_RELAXED);
}

extern "C" ZU_EXPORT unsigned zu_posted_requests_for_testing(void)
{
	return combine::posted();
}

// The analysis is off because the caller's hold of g_mut is not visible here; a guard would lock
// it twice.
extern "C" ZU_EXPORT void zu_serve_posted_for_testing(void) ZU_NO_THREAD_SAFETY_ANALYSIS
{
	combine::serve_posted_for_testing();
}

extern "C" ZU_EXPORT void zu_log_requests_for_testing(struct zu_logged_request *log, size_t capacity)
{
	MutexGuard guard(g_mut);
	// The array stays the caller's and must remain valid until logging is stopped with a null log.
	combine::log_requests(log, capacity);
}

extern "C" ZU_EXPORT size_t zu_logged_requests_for_testing(void)
{
	MutexGuard guard(g_mut);
	// This can exceed the entries written: 6 requests with capacity 4 return 6, so a reader must
	// stop at the smaller number.
	return combine::logged_requests();
}

extern "C" ZU_EXPORT unsigned zu_sleeping_waiters_for_testing(void)
{
	return combine::sleeping();
}

extern "C" ZU_EXPORT void zu_fail_site_memory_for_testing(unsigned skip, unsigned count)
{
	MutexGuard guard(g_mut);
	sites::fail_memory_for_testing(skip, count);
}

extern "C" ZU_EXPORT unsigned zu_index_trees_made_for_testing(void)
{
	MutexGuard guard(g_mut);
	return index::trees_made_for_testing();
}

extern "C" ZU_EXPORT void *zu_carve_for_testing(void *free_payload, size_t gap, size_t size)
{
	MutexGuard guard(g_mut);
	// The header is found from the address alone and names the zone, so free_payload must be the
	// exact start of a free block's payload.
	t_block *block = block_of(free_payload);
	return carve_aligned(block->zone, block, gap, size);
}

extern "C" ZU_EXPORT unsigned zu_index_free_block_searches_for_testing(int layout)
{
	MutexGuard guard(g_mut);
	// The range is tested before the cast, so -1 or 3 returns 0 without reaching the index.
	return layout >= 0 && layout <= 2 ? index::free_block_searches_for_testing(static_cast<index::Layout>(layout)) : 0;
}

extern "C" ZU_EXPORT unsigned long zu_index_zones_offered_for_testing(void)
{
	MutexGuard guard(g_mut);
	return index::zones_offered_for_testing();
}

extern "C" ZU_EXPORT void zu_index_use_maps_for_testing(int on)
{
	MutexGuard guard(g_mut);
	index::use_maps_for_testing(on != 0);
}

#ifdef ZU_COVERAGE_BUILD
// gcov's runtime, linked into the library: writes this object's counts.
extern "C" void __gcov_dump(void);
#endif

extern "C" ZU_EXPORT void zu_write_coverage_for_testing(void)
{
#ifdef ZU_COVERAGE_BUILD
	// _exit skips the exit-time work in which gcov normally writes its counts.
	__gcov_dump();
#endif
}
