// The wrapped malloc and free behind AllocationProbe. The state is written
// only by the thread that armed the probe; other threads read nothing but
// the armed flag and the owner, and pass straight through.
#include <pthread.h>

#include <atomic>
#include <cstddef>

#include "alloc_probe.h"

extern "C" void *__real_malloc(size_t size);
extern "C" void __real_free(void *block);

namespace {

// The blocks live under the probe; the tests keep a few hundred at most.
constexpr size_t kSlots = 4096;

std::atomic<bool> g_armed{false};
pthread_t g_owner;

long g_calls = 0;
long g_failures = 0;
long g_fail_first = 0;  // calls numbered from arming; 0: none fails
long g_fail_last = 0;   // the last call that fails
size_t g_last_size = 0;

void *g_blocks[kSlots];
size_t g_used = 0;  // slots past this one are all empty
long g_live = 0;
bool g_overflowed = false;

bool watched()
{
	return g_armed.load(std::memory_order_acquire) && pthread_equal(pthread_self(), g_owner);
}

void remember(void *block)
{
	for (size_t slot = 0; slot < g_used; ++slot)
		if (g_blocks[slot] == nullptr)
		{
			g_blocks[slot] = block;
			++g_live;
			return;
		}
	if (g_used == kSlots)
	{
		g_overflowed = true;
		return;
	}
	g_blocks[g_used++] = block;
	++g_live;
}

void forget(void *block)
{
	for (size_t slot = 0; slot < g_used; ++slot)
		if (g_blocks[slot] == block)
		{
			g_blocks[slot] = nullptr;
			--g_live;
			while (g_used > 0 && g_blocks[g_used - 1] == nullptr)
				--g_used;
			return;
		}
}

}  // namespace

extern "C" void *__wrap_malloc(size_t size)
{
	if (!watched())
		return __real_malloc(size);
	g_last_size = size;
	++g_calls;
	if (g_fail_first != 0 && g_calls >= g_fail_first && g_calls <= g_fail_last)
	{
		++g_failures;
		return nullptr;
	}
	void *block = __real_malloc(size);
	if (block != nullptr)
		remember(block);
	return block;
}

extern "C" void __wrap_free(void *block)
{
	if (block != nullptr && watched())
		forget(block);
	__real_free(block);
}

namespace zu_test {

AllocationProbe::AllocationProbe()
{
	EXPECT_FALSE(g_armed.load()) << "two AllocationProbes at once";
	g_calls = 0;
	g_failures = 0;
	g_fail_first = 0;
	g_fail_last = 0;
	g_last_size = 0;
	for (size_t slot = 0; slot < g_used; ++slot)
		g_blocks[slot] = nullptr;
	g_used = 0;
	g_live = 0;
	g_overflowed = false;
	g_owner = pthread_self();
	g_armed.store(true, std::memory_order_release);
}

AllocationProbe::~AllocationProbe()
{
	disarm();
}

void AllocationProbe::disarm()
{
	if (!g_armed.exchange(false))
		return;
	g_fail_first = 0;
	EXPECT_FALSE(g_overflowed) << "more than " << kSlots
	                           << " blocks live under the probe: live() undercounts";
}

long AllocationProbe::live() const
{
	return g_live;
}

bool AllocationProbe::is_live(const void *block) const
{
	for (size_t slot = 0; slot < g_used; ++slot)
		if (block != nullptr && g_blocks[slot] == block)
			return true;
	return false;
}

long AllocationProbe::calls() const
{
	return g_calls;
}

long AllocationProbe::failures() const
{
	return g_failures;
}

size_t AllocationProbe::last_size() const
{
	return g_last_size;
}

void AllocationProbe::fail_nth(long n)
{
	g_fail_first = n > 0 ? g_calls + n : 0;
	g_fail_last = g_fail_first;
}

}  // namespace zu_test
