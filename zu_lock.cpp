// Fork safety: g_mut is held across fork, so the child never inherits it
// locked by a thread that does not exist there.
// The handlers are registered once at load, without holding g_mut
// (registering may allocate); nothing else happens at load.
#include "zu_lock.h"

__attribute__((visibility("default"))) volatile int g_zu_busy = 0;

namespace {

void before_fork() ZU_ACQUIRE(g_mut) ZU_NO_THREAD_SAFETY_ANALYSIS
{
	pthread_mutex_lock(&g_mut);
}

void after_fork_in_parent() ZU_RELEASE(g_mut) ZU_NO_THREAD_SAFETY_ANALYSIS
{
	pthread_mutex_unlock(&g_mut);
}

// The child's only thread is the one that forked, and the heap is
// consistent because the lock was held: start it over unlocked.
void after_fork_in_child() ZU_NO_THREAD_SAFETY_ANALYSIS
{
	pthread_mutex_t unlocked = PTHREAD_MUTEX_INITIALIZER;
	g_mut = unlocked;
}

__attribute__((constructor)) void register_fork_handlers()
{
	pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}

}  // namespace
