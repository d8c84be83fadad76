// What the allocator counts for its statistics, and the walk that sums the
// zones. The call counters run only while an option needs them (see
// zu_watch.h); the mapping figures are kept always, under g_mut, where
// zones are mapped and unmapped.
#ifndef ZU_STATS_H
#define ZU_STATS_H

#include <cstdint>

#include "zu_malloc_internal.h"

namespace zu {

// The counted entry points. reallocarray counts as realloc, which serves it.
enum class Call : int
{
	malloc,
	free,
	realloc,
	calloc,
	posix_memalign,
	aligned_alloc,
	memalign,
	valloc,
	pvalloc,
	malloc_usable_size,
};
constexpr int CALL_KINDS = 10;

const char *call_name(Call call);

namespace stats {

// Adds one call of this entry point; returns the calls of all entry points
// so far, this one included. Safe from any thread.
uint64_t count_call(Call call);
uint64_t calls(Call call);
uint64_t total_calls();
// A request that got null (or ENOMEM): no memory, or a size that
// overflows. Safe from any thread.
void count_refused();
uint64_t refused();

// g_mut held.
void zone_mapped(const t_zone *zone);
void zone_unmapped(const t_zone *zone);

struct Mapped
{
	uint64_t bytes[3] = {};       // by class, now
	uint64_t peak_bytes[3] = {};  // by class, most at any time
	uint64_t peak_zones[3] = {};
	uint64_t total = 0;
	uint64_t peak_total = 0;
};
// g_mut held.
Mapped mapped();

}  // namespace stats

struct ClassTotals
{
	uint64_t zones = 0;
	uint64_t zone_bytes = 0;
	uint64_t allocated = 0;
	uint64_t allocated_bytes = 0;  // payload bytes
	uint64_t free = 0;
	uint64_t free_bytes = 0;       // payload bytes
};

// Sums every zone of each class, indexed by t_zone_type. g_mut held.
void walk_heap(ClassTotals totals[3]) ZU_REQUIRES(g_mut);

}  // namespace zu

#endif
