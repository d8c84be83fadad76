// Mappings for the index, and the test hook that refuses its requests.
#include "index_memory.h"

#include <sys/mman.h>

#include <cerrno>

#include "zu_refusals.h"

namespace zu::index {

namespace {

// Set by tests through the hook and read under g_mut.
RefusalsForTesting g_refusals;

}  // namespace

// The index's shortage is not the caller's: its class falls back to the
// walks and the request is served, so errno stays as the caller left it.
bool refused_for_testing()
{
	const int saved_errno = errno;
	const bool refused = g_refusals.refuse();
	errno = saved_errno;
	return refused;
}

void fail_memory_for_testing(unsigned skip, unsigned count)
{
	g_refusals.set(skip, count);
}

void *map_system(size_t length)
{
	const int saved_errno = errno;
	void *memory = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (memory == MAP_FAILED)
	{
		errno = saved_errno;
		return nullptr;
	}
	return memory;
}

void *map_bytes(size_t length)
{
	return refused_for_testing() ? nullptr : map_system(length);
}

void unmap_bytes(void *memory, size_t length)
{
	if (memory != nullptr)
		munmap(memory, length);
}

}  // namespace zu::index
