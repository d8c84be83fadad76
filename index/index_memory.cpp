// Mappings for the index, and the test hook that refuses its requests.
#include "index_memory.h"

#include <sys/mman.h>

#include "zu_refusals.h"

namespace zu::index {

namespace {

// Set by tests through the hook and read under g_mut.
RefusalsForTesting g_refusals;

}  // namespace

bool refused_for_testing()
{
	return g_refusals.refuse();
}

void fail_memory_for_testing(unsigned skip, unsigned count)
{
	g_refusals.set(skip, count);
}

void *map_system(size_t length)
{
	void *memory = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	return memory == MAP_FAILED ? nullptr : memory;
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
