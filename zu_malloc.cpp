// The malloc entry: rounds the request up to a multiple of 16, so every
// payload stays 16-byte aligned, takes g_mut and dispatches by class.
// malloc(0) is served as a 16-byte block: a unique pointer that free and
// realloc accept. A request that cannot be rounded, or whose mapping length
// would overflow, is refused with null and nothing is mapped.
#include <cstdlib>

#include "zu_malloc_internal.h"
#include "zu_site_table.h"
#include "zu_watch.h"

using namespace zu;

namespace zu {

void *allocate_locked(size_t size)
{
	if (size <= TINY_MAX)
		return add_tiny(size);
	if (size <= SMALL_MAX)
		return add_small(size);
	return add_large(size);
}

void *allocate(size_t size, const Site &site)
{
	size_t rounded;
	void *block = nullptr;
	if (round_request(size, &rounded))
	{
		MutexGuard guard(g_mut);
		block = allocate_locked(rounded);
		sites::handed_out(block, site);
	}
	if (block == nullptr)
		stats::count_refused();
	return block;
}

}  // namespace zu

extern "C" void *malloc(size_t size) noexcept
{
	on_entry(Call::malloc);
	const Site site(__builtin_return_address(0));
	return allocate(size, site);
}
