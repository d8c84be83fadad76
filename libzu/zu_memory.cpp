// Elementary memory routines. zu_memcpy runs under the allocator's mutex
// (realloc copies with it), so none of these may allocate or lock, apart
// from zu_calloc, which is an ordinary client of malloc.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libzu.h"

extern "C" void *zu_memcpy(void *dst, const void *src, size_t n)
{
	if (n != 0)
		__builtin_memcpy(dst, src, n);
	return dst;
}

extern "C" void zu_bzero(void *start, size_t n)
{
	if (n != 0)
		__builtin_memset(start, 0, n);
}

extern "C" void *zu_calloc(size_t count, size_t size)
{
	if (size != 0 && count > SIZE_MAX / size)
		return nullptr;
	void *block = malloc(count * size);
	if (block != nullptr)
		zu_bzero(block, count * size);
	return block;
}
