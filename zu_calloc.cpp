// calloc and reallocarray: the array forms, refusing a count * size that
// overflows with null and ENOMEM.
//
// calloc allocates through allocate, not through malloc, and the
// library is built with -fno-builtin-malloc/-fno-builtin-calloc, so the
// compiler cannot fold "allocate, then clear" back into a call to calloc.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "zu_malloc_internal.h"
#include "zu_watch.h"

using namespace zu;

namespace {

[[nodiscard]] bool array_size(size_t count, size_t size, size_t *total)
{
	if (size != 0 && count > SIZE_MAX / size)
	{
		errno = ENOMEM;
		stats::count_refused();
		return false;
	}
	*total = count * size;
	return true;
}

}  // namespace

extern "C" void *calloc(size_t count, size_t size) noexcept
{
	on_entry(Call::calloc);
	size_t total;
	if (!array_size(count, size, &total))
		return nullptr;
	void *block = allocate(total, __builtin_return_address(0));
	// A LARGE block is a fresh mapping and reads as zeros already.
	if (block != nullptr && block_of(block)->zone->type != LARGE)
		memset(block, 0, total);
	return block;
}

// Counted as a call of realloc, which does the work (it is not called: its
// return address would be the site).
extern "C" void *reallocarray(void *ptr, size_t count, size_t size) noexcept
{
	size_t total;
	if (!array_size(count, size, &total))
		return nullptr;
	on_entry(Call::realloc);
	return reallocate(ptr, total, __builtin_return_address(0));
}
