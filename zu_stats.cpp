// The counters behind the statistics and the introspection calls, and the
// zone walk that sums them.
#include "zu_stats.h"

#include "zu_walk.h"

using namespace zu;

namespace {

// Indexed by the value of Call and touched only through relaxed atomics, so counting needs no
// lock.
uint64_t g_calls[CALL_KINDS];
uint64_t g_total_calls;
uint64_t g_refused;
// Under g_mut.
stats::Mapped g_mapped;
// Zones mapped now, by class; Mapped carries only the peaks, which zone_mapped derives from these.
uint64_t g_zones[3];

// The order must follow the enumerators of Call: the array's size is fixed, so a name left out
// would shift those after it and leave a null at the end.
constexpr const char *kCallNames[CALL_KINDS] = {
	"malloc", "free", "realloc", "calloc", "posix_memalign", "aligned_alloc", "memalign", "valloc",
	"pvalloc", "malloc_usable_size",
};

}  // namespace

namespace zu {

const char *call_name(Call call)
{
	return kCallNames[static_cast<int>(call)];
}

namespace stats {

uint64_t count_call(Call call)
{
	__atomic_add_fetch(&g_calls[static_cast<int>(call)], 1, __ATOMIC_RELAXED);
	// The second addition is separate from the first, so a reader may briefly see a call in its
	// own counter but not yet in the total.
	return __atomic_add_fetch(&g_total_calls, 1, __ATOMIC_RELAXED);
}

uint64_t calls(Call call)
{
	return __atomic_load_n(&g_calls[static_cast<int>(call)], __ATOMIC_RELAXED);
}

uint64_t total_calls()
{
	return __atomic_load_n(&g_total_calls, __ATOMIC_RELAXED);
}

void count_refused()
{
	__atomic_add_fetch(&g_refused, 1, __ATOMIC_RELAXED);
}

uint64_t refused()
{
	return __atomic_load_n(&g_refused, __ATOMIC_RELAXED);
}

void zone_mapped(const t_zone *zone)
{
	const int type = zone->type == TINY ? 0 : zone->type == SMALL ? 1 : 2;
	g_mapped.bytes[type] += zone->size;
	g_mapped.total += zone->size;
	++g_zones[type];
	// The peaks are raised only here, after the sums have grown. Classes may peak at different
	// times, so peak_total can be less than the three peak_bytes together.
	if (g_mapped.bytes[type] > g_mapped.peak_bytes[type])
		g_mapped.peak_bytes[type] = g_mapped.bytes[type];
	if (g_zones[type] > g_mapped.peak_zones[type])
		g_mapped.peak_zones[type] = g_zones[type];
	if (g_mapped.total > g_mapped.peak_total)
		g_mapped.peak_total = g_mapped.total;
}

void zone_unmapped(const t_zone *zone)
{
	const int type = zone->type == TINY ? 0 : zone->type == SMALL ? 1 : 2;
	// Unsigned arithmetic: a zone must have gone through zone_mapped with the same size and type,
	// or the figures wrap round.
	g_mapped.bytes[type] -= zone->size;
	g_mapped.total -= zone->size;
	--g_zones[type];
}

Mapped mapped()
{
	return g_mapped;
}

}  // namespace stats

void walk_heap(ClassTotals totals[3]) ZU_REQUIRES(g_mut)
{
	t_zone *heads[3] = {g_state.tiny, g_state.small, g_state.large};
	for (int type = 0; type < 3; ++type)
	{
		ClassTotals sum;
		walk::each_zone_of(heads[type], [&](t_zone *zone) ZU_NO_THREAD_SAFETY_ANALYSIS {
			++sum.zones;
			sum.zone_bytes += zone->size;
			walk::each_block(zone, [&](t_block *block) {
				if (is_allocated(block))
				{
					++sum.allocated;
					sum.allocated_bytes += block->size;
				}
				else
				{
					++sum.free;
					sum.free_bytes += block->size;
				}
			});
		});
		// Assigned, not added, so whatever the caller's array held before is replaced.
		totals[type] = sum;
	}
}

}  // namespace zu
