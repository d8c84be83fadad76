// The test hooks (zu_testing.h): thin locked shims over the index's own.
#include "zu_testing.h"

#include "index/index_memory.h"
#include "index/zu_index.h"
#include "zu_malloc_internal.h"

using namespace zu;

extern "C" ZU_EXPORT void zu_reset_heap_for_testing(void)
{
	MutexGuard guard(g_mut);
	index::reset_for_testing();
}

extern "C" ZU_EXPORT void zu_fail_index_memory_for_testing(unsigned skip, unsigned count)
{
	MutexGuard guard(g_mut);
	index::fail_memory_for_testing(skip, count);
}

extern "C" ZU_EXPORT const char *zu_check_index_for_testing(void)
{
	MutexGuard guard(g_mut);
	return index::check_for_testing();
}

extern "C" ZU_EXPORT int zu_class_indexed_for_testing(int type)
{
	MutexGuard guard(g_mut);
	return index::indexed_for_testing(type == 0 ? TINY : SMALL) ? 1 : 0;
}

extern "C" ZU_EXPORT unsigned zu_index_rebuilds_tried_for_testing(int type)
{
	MutexGuard guard(g_mut);
	return index::rebuilds_tried_for_testing(type == 0 ? TINY : SMALL);
}

extern "C" ZU_EXPORT unsigned zu_index_trees_made_for_testing(void)
{
	MutexGuard guard(g_mut);
	return index::trees_made_for_testing();
}

extern "C" ZU_EXPORT void zu_index_use_maps_for_testing(int on)
{
	MutexGuard guard(g_mut);
	index::use_maps_for_testing(on != 0);
}
