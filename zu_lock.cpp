// Fork safety: g_mut is held across fork, so the child never inherits it
// locked by a thread that does not exist there.
// The handlers are registered once at load, without holding g_mut
// (registering may allocate); nothing else happens at load.
//
// A fork from a signal handler that interrupted an allocator call in the
// forking thread would wait for that thread's own lock forever. The
// handler sees that its own thread is inside a call (holding the lock, or
// waiting for it) and forks without taking it; the heap may then be
// halfway through a change, so such a child may only do what a signal
// handler may (async-signal-safe calls, exec, _exit).
//
// The requests that other threads posted for the lock holder (zu_combine.h)
// are dropped in the child, where those threads do not exist.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "zu_combine.h"
#include "zu_lock.h"

__attribute__((visibility("default"))) volatile int g_zu_busy = 0;

namespace zu {
__thread bool t_holding __attribute__((tls_model("initial-exec"))) = false;
__thread bool t_forking __attribute__((tls_model("initial-exec"))) = false;
bool g_single_inside = false;
LockQueue g_lock_queue = {0};
bool g_taken_inline = false;

#ifdef ZU_INLINE_MUTEX
__thread int t_thread_id __attribute__((tls_model("initial-exec"))) = 0;

int ask_thread_id()
{
	t_thread_id = static_cast<int>(syscall(SYS_gettid));
	return t_thread_id;
}

// As the C library's unlock does: one sleeper woken, on the private futex
// of a mutex that is not shared between processes. errno stays the
// caller's.
void wake_lock_sleeper(zu_mutex_t &mutex)
{
	const int saved_errno = errno;
	syscall(SYS_futex, &mutex.__data.__lock, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
	errno = saved_errno;
}
#endif
}  // namespace zu

namespace {

// Set in the parent while a fork goes on with the lock that the forking
// thread held already.
bool g_forked_inside_a_call = false;

// The C library records the owner's thread id in every kind of mutex it
// locks; elsewhere nothing tells, and the fork waits as before.
bool held_by_this_thread(zu_mutex_t &mutex)
{
#if defined(__GLIBC__)
	return __atomic_load_n(&mutex.__data.__owner, __ATOMIC_RELAXED) == static_cast<int>(syscall(SYS_gettid));
#else
	(void)mutex;
	return false;
#endif
}

// A fork from a signal handler that interrupted a call of this thread's
// own: holding() is set from before the call takes the lock to after it
// has let it go, so it covers the instructions in between the lock word's
// change and the owner's, where the mutex cannot tell; it is also set
// while the call waits for the lock. The owner tells of a lock that the
// program itself took.
[[nodiscard]] bool inside_this_threads_call(zu_mutex_t &mutex)
{
	return zu::holding() || held_by_this_thread(mutex);
}

void before_fork() ZU_ACQUIRE(g_mut) ZU_NO_THREAD_SAFETY_ANALYSIS
{
	if (inside_this_threads_call(g_mut))
	{
		g_forked_inside_a_call = true;
		return;
	}
	// Held from here to the end of the fork, as a call holds it: a signal
	// handler's call in between would wait for the lock that its own
	// thread holds. Until the lock is had, such a call is refused; from
	// then on, served at once (zu_combine.cpp).
	zu::set_holding(true);
	zu::lock_queued_up(g_mut);
	zu::set_forking(true);
}

void after_fork_in_parent() ZU_RELEASE(g_mut) ZU_NO_THREAD_SAFETY_ANALYSIS
{
	if (g_forked_inside_a_call)
	{
		g_forked_inside_a_call = false;
		return;
	}
	zu::set_forking(false);
	pthread_mutex_unlock(&g_mut);
	zu::set_holding(false);
}

// The child's only thread is the one that forked, and the heap is
// consistent because the lock was held: start it over unlocked, with
// nothing posted by threads that are not there.
void after_fork_in_child() ZU_NO_THREAD_SAFETY_ANALYSIS
{
	const bool inside_a_call = g_forked_inside_a_call;
	g_forked_inside_a_call = false;
#ifdef ZU_INLINE_MUTEX
	// The forking thread has an id of its own here.
	zu::forget_thread_id();
#endif
	zu::combine::forget_others_posted();
	// Threads queued for the lock in the parent are not here either.
	__atomic_store_n(&zu::g_lock_queue.count, 0, __ATOMIC_RELAXED);
	pthread_mutex_t unlocked = PTHREAD_MUTEX_INITIALIZER;
	g_mut = unlocked;
	// A fork from a handler returns into the call that it interrupted.
	zu::set_forking(false);
	if (!inside_a_call)
		zu::set_holding(false);
}

__attribute__((constructor)) void register_fork_handlers()
{
	pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}

}  // namespace
