// The wrapped malloc and free behind AllocationProbe. Plain counters: the
// tests that use it run on one thread.
#include <cstddef>

#include "alloc_probe.h"

extern "C" void *__real_malloc(size_t size);
extern "C" void __real_free(void *block);

namespace {

bool g_armed = false;
long g_live = 0;
long g_calls = 0;
long g_fail_at = 0;

}  // namespace

extern "C" void *__wrap_malloc(size_t size)
{
	if (!g_armed)
		return __real_malloc(size);
	if (++g_calls == g_fail_at)
		return nullptr;
	void *block = __real_malloc(size);
	if (block != nullptr)
		++g_live;
	return block;
}

extern "C" void __wrap_free(void *block)
{
	if (g_armed && block != nullptr)
		--g_live;
	__real_free(block);
}

namespace zu_test {

AllocationProbe::AllocationProbe()
{
	g_live = 0;
	g_calls = 0;
	g_fail_at = 0;
	g_armed = true;
}

AllocationProbe::~AllocationProbe()
{
	g_armed = false;
	g_fail_at = 0;
}

long AllocationProbe::live() const
{
	return g_live;
}

long AllocationProbe::calls() const
{
	return g_calls;
}

void AllocationProbe::fail_nth(long n)
{
	g_fail_at = n > 0 ? g_calls + n : 0;
}

}  // namespace zu_test
