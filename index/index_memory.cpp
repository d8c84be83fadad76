// Mappings for the index, with the test hook that refuses them.
#include "index_memory.h"

#include <sys/mman.h>

namespace zu::index {

namespace {

// Written by tests (under no lock, before the operations they check) and
// read under g_mut.
unsigned g_failures_for_testing = 0;

}  // namespace

void *map_bytes(size_t length)
{
	if (g_failures_for_testing > 0)
	{
		--g_failures_for_testing;
		return nullptr;
	}
	void *memory = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	return memory == MAP_FAILED ? nullptr : memory;
}

void unmap_bytes(void *memory, size_t length)
{
	if (memory != nullptr)
		munmap(memory, length);
}

void fail_mappings_for_testing(unsigned count)
{
	g_failures_for_testing = count;
}

}  // namespace zu::index
