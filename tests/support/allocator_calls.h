// Two helpers for tests that work on the allocator from the inside.
#ifndef ZU_TESTS_ALLOCATOR_CALLS_H
#define ZU_TESTS_ALLOCATOR_CALLS_H

#include "zu_lock.h"

namespace zu_test {

// Calls a routine that must run under g_mut, the way the entry points do.
template <class F>
auto locked(F f)
{
	zu::MutexGuard guard(g_mut);
	return f();
}

// The compiler must not drop a store that only the allocator (or the dump)
// will see.
inline void keep(const void *p)
{
	asm volatile("" : : "r"(p) : "memory");
}

}  // namespace zu_test

#endif
