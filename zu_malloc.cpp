// The malloc entry: rounds the request up to a multiple of 16, so every
// payload stays 16-byte aligned, takes g_mut and dispatches by class.
// malloc(0) is served as a 16-byte block: a unique pointer that free and
// realloc accept. A request that cannot be rounded, or whose mapping length
// would overflow, is refused with null and ENOMEM, and nothing is mapped.
#include <cerrno>
#include <cstdlib>

#include "zu_combine.h"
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

namespace {

// Without sites (site null) the path is the plain one.
template <bool kRecord>
inline void *allocate_for(size_t size, const Site *site)
{
	size_t rounded;
	void *block = nullptr;
	if (round_request(size, &rounded))
		block = combine::allocate(rounded, kRecord ? site : nullptr);
	else
		errno = ENOMEM;
	if (block == nullptr)
		stats::count_refused();
	return block;
}

__attribute__((noinline)) void *allocate_with_site(size_t size, void *caller)
{
	const Site site(caller);
	return allocate_for<true>(size, &site);
}

}  // namespace

// One predictable branch when sites are off.
void *allocate(size_t size, void *caller)
{
	if (__builtin_expect(g_site_depth != 0, false))
		return allocate_with_site(size, caller);
	return allocate_for<false>(size, nullptr);
}

void *allocate(size_t size, const Site &site)
{
	return allocate_for<true>(size, &site);
}

}  // namespace zu

extern "C" void *malloc(size_t size) noexcept
{
	on_entry(Call::malloc);
	return allocate(size, __builtin_return_address(0));
}
