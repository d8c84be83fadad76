// Compiled, never run: clang's thread-safety analysis must reject a call
// into a routine that runs under g_mut from code that does not hold it.
#include "zu_malloc_internal.h"

void *holds_the_lock()
{
	zu::MutexGuard guard(g_mut);
	return add_tiny(16);
}

void *forgets_the_lock()
{
	return add_tiny(16);
}
