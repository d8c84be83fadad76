// The one lock: g_mut, the guard that holds it, and the rules the compiler
// checks.
//
// g_mut guards g_state and every header. The entry points take it with a
// MutexGuard, exactly once each; every routine that runs under it says so
// with ZU_REQUIRES(g_mut), which clang's -Wthread-safety checks at every
// call. This is the only file that knows how the C library's mutex works.
#ifndef ZU_LOCK_H
#define ZU_LOCK_H

#include <pthread.h>
#include <stdint.h>
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
#include <sys/single_threaded.h>
#endif

#if defined(__clang__)
#define ZU_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZU_THREAD_ANNOTATION(x)
#endif
#define ZU_CAPABILITY(x) ZU_THREAD_ANNOTATION(capability(x))
#define ZU_SCOPED_CAPABILITY ZU_THREAD_ANNOTATION(scoped_lockable)
#define ZU_REQUIRES(...) ZU_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ZU_EXCLUDES(...) ZU_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ZU_ACQUIRE(...) ZU_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZU_RELEASE(...) ZU_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ZU_NO_THREAD_SAFETY_ANALYSIS ZU_THREAD_ANNOTATION(no_thread_safety_analysis)

// The C library's mutex, as a capability the analysis can follow. Same
// type, so the symbol is the plain pthread_mutex_t that programs see.
typedef pthread_mutex_t ZU_CAPABILITY("mutex") zu_mutex_t;

#ifdef ZU_MALLOC_BUILD
// Inside the library g_mut means the mutex in use (zu_exported_state.cpp):
// a program's own symbol of that name cannot take it over.
namespace zu {
extern zu_mutex_t *g_mut_in_use __attribute__((visibility("hidden")));
}
#define g_mut (*::zu::g_mut_in_use)
#else
extern "C" __attribute__((visibility("default"))) zu_mutex_t g_mut;
#endif

// Nonzero while a call is inside the allocator (g_mut held, or the lock
// skipped in a single-threaded process): what a debugger reads to know that
// the heap is not changing under it.
extern "C" __attribute__((visibility("default"))) volatile int g_zu_busy;

namespace zu {

#ifdef ZU_MALLOC_BUILD
// Set while this thread holds g_mut, from just before it takes it to just
// after it lets it go: a call the thread makes meanwhile, from a signal
// handler that interrupted it, must not wait for itself (zu_combine.h).
extern __thread bool t_holding __attribute__((tls_model("initial-exec"), visibility("hidden")));
// Set while this thread holds g_mut for a fork, once it has it: the heap
// is whole then, with no call of the thread's own halfway through it, so
// a signal handler's call is served at once under the lock already held.
extern __thread bool t_forking __attribute__((tls_model("initial-exec"), visibility("hidden")));
// The same as t_holding for the one thread of a single-threaded process,
// which skips the lock: set while one of its calls runs. (g_zu_busy says
// so too, but it is reached through the global offset table.)
extern bool g_single_inside __attribute__((visibility("hidden")));
// The marks are for the thread's own signal handlers, so the compiler
// must not move the work they cover across them; the processor keeps a
// thread's own order.
[[gnu::always_inline]] inline void set_mark(bool &mark, bool value)
{
	__atomic_signal_fence(__ATOMIC_SEQ_CST);
	mark = value;
	__atomic_signal_fence(__ATOMIC_SEQ_CST);
}
inline void set_holding(bool holding)
{
	set_mark(t_holding, holding);
}
[[nodiscard]] inline bool holding()
{
	return t_holding;
}
inline void set_forking(bool forking)
{
	set_mark(t_forking, forking);
}
[[nodiscard]] inline bool forking()
{
	return t_forking;
}
inline void set_single_inside(bool inside)
{
	set_mark(g_single_inside, inside);
}
[[nodiscard]] inline bool single_inside()
{
	return g_single_inside;
}

// How many threads wait for g_mut in the C library's lock: a fork, a
// guard's turn (a dump, the statistics calls, a thread without a slot to
// post in). The threads that post their requests and try the lock while
// they wait let these have it first (zu_combine.cpp): a thread woken in
// the kernel as the lock goes would otherwise lose it, again and again,
// to threads that spin on it. Written rarely and read on every shared
// call: a line of its own.
struct alignas(64) LockQueue
{
	uint32_t count;
};
static_assert(sizeof(LockQueue) == 64);
extern LockQueue g_lock_queue __attribute__((visibility("hidden")));
[[nodiscard]] inline bool lock_queued()
{
	return __atomic_load_n(&g_lock_queue.count, __ATOMIC_RELAXED) != 0;
}
// Whether the holder of g_mut took it inline (mutex_try_lock below) or
// through the C library, whose unlock then lets it go: the mutex's kind is
// read once, when it is taken. Read and written by the holder alone.
extern bool g_taken_inline __attribute__((visibility("hidden")));
// Takes mutex in its turn after the threads already queued.
inline void lock_queued_up(zu_mutex_t &mutex) ZU_NO_THREAD_SAFETY_ANALYSIS
{
	__atomic_fetch_add(&g_lock_queue.count, 1, __ATOMIC_RELAXED);
	pthread_mutex_lock(&mutex);
	g_taken_inline = false;
	__atomic_fetch_sub(&g_lock_queue.count, 1, __ATOMIC_RELAXED);
}
#else
inline void set_holding(bool) {}
[[nodiscard]] inline bool holding()
{
	return false;
}
[[nodiscard]] inline bool forking()
{
	return false;
}
inline void set_single_inside(bool) {}
[[nodiscard]] inline bool single_inside()
{
	return false;
}
#endif

// True while the process has only ever had one thread: the C library
// clears it before the second thread starts, and no allocator call can
// start a thread, so a call that begins single-threaded ends so.
[[nodiscard]] inline bool single_threaded()
{
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
	return __libc_single_threaded != 0;
#else
	return false;
#endif
}

// Whether mutex looks unlocked, from a read of its lock word alone, which
// leaves the cache line with the holder. Only the C library's layout is
// known; elsewhere it always looks free.
[[nodiscard]] inline bool looks_free(zu_mutex_t &mutex)
{
#if defined(__GLIBC__)
	return __atomic_load_n(&mutex.__data.__lock, __ATOMIC_RELAXED) == 0;
#else
	(void)mutex;
	return true;
#endif
}

#if defined(ZU_MALLOC_BUILD) && defined(__GLIBC__)
#define ZU_INLINE_MUTEX 1
// The calling thread's id, as the C library records it in the mutexes it
// locks: asked of the system once a thread, and again in a fork's child
// (forget_thread_id).
extern __thread int t_thread_id __attribute__((tls_model("initial-exec"), visibility("hidden")));
[[nodiscard]] int ask_thread_id();
[[nodiscard, gnu::always_inline]] inline int thread_id()
{
	const int id = t_thread_id;
	return __builtin_expect(id != 0, true) ? id : ask_thread_id();
}
inline void forget_thread_id()
{
	t_thread_id = 0;
}
// The C library's lock word: 0 free, 1 held, 2 held with a thread asleep
// on it, which the unlock wakes.
void wake_lock_sleeper(zu_mutex_t &mutex);
#endif

// Take and let go of a mutex of the default kind the way the C library
// does, inline: the lock word's steps, then the owner's thread id and the
// count of users, so that its own pthread_mutex_lock and unlock, a
// program's, and a debugger find the mutex as it would have left it. The
// library's lock and unlock calls are each a few dozen instructions, two
// of each in every malloc+free pair of a process with threads. A mutex of
// any other kind (lock elision, one a program set up anew) goes through
// the C library, as everywhere outside the allocator, and so does the
// unlock of a lock taken there.
[[nodiscard, gnu::always_inline]] inline bool mutex_try_lock(zu_mutex_t &mutex)
{
#ifdef ZU_INLINE_MUTEX
	if (__builtin_expect(mutex.__data.__kind == PTHREAD_MUTEX_TIMED_NP, true))
	{
		int expected = 0;
		if (!__atomic_compare_exchange_n(&mutex.__data.__lock, &expected, 1, false, __ATOMIC_ACQUIRE,
				__ATOMIC_RELAXED))
			return false;
		mutex.__data.__owner = thread_id();
		++mutex.__data.__nusers;
		g_taken_inline = true;
		return true;
	}
	if (pthread_mutex_trylock(&mutex) != 0)
		return false;
	g_taken_inline = false;
	return true;
#else
	return pthread_mutex_trylock(&mutex) == 0;
#endif
}
[[gnu::always_inline]] inline void mutex_unlock(zu_mutex_t &mutex)
{
#ifdef ZU_INLINE_MUTEX
	if (__builtin_expect(g_taken_inline, true))
	{
		mutex.__data.__owner = 0;
		--mutex.__data.__nusers;
		if (__builtin_expect(__atomic_exchange_n(&mutex.__data.__lock, 0, __ATOMIC_RELEASE) > 1, false))
			wake_lock_sleeper(mutex);
		return;
	}
#endif
	pthread_mutex_unlock(&mutex);
}

// Takes mutex without waiting and marks the call busy, as a guard would;
// false when another thread holds it. unlock_held() lets it go. For the
// threads that post their requests while another one holds the lock, and
// try again and again while they wait: a held lock is seen from a read,
// not from a locked instruction that takes its line from the holder.
[[nodiscard]] inline bool try_lock_held(zu_mutex_t &mutex) ZU_NO_THREAD_SAFETY_ANALYSIS
{
	if (!looks_free(mutex))
		return false;
	// Marked before it is held and until it is let go (a signal may land
	// between any two instructions): a call from a handler in between is
	// refused, where one that saw a held lock unmarked would wait for
	// its own thread.
	set_holding(true);
	if (!mutex_try_lock(mutex))
	{
		set_holding(false);
		return false;
	}
	g_zu_busy = 1;
	return true;
}

inline void unlock_held(zu_mutex_t &mutex) ZU_NO_THREAD_SAFETY_ANALYSIS
{
	g_zu_busy = 0;
	mutex_unlock(mutex);
	set_holding(false);
}

#ifdef ZU_MALLOC_BUILD
namespace combine {
// Serves what other threads posted, with g_mut held, and wakes those of
// them that slept once it is let go (zu_combine.h).
uint64_t serve_before_unlock();
void wake_after_unlock(uint64_t served);
}  // namespace combine
#endif

// Keeps the calling thread from being cancelled while it lives. A call
// that holds g_mut across open, write or close (the dumps, the
// statistics, a heap error's report) would otherwise end its thread there
// with the lock held, and no allocator call is a cancellation point. Made
// before the guard, so it ends after the lock is let go. pthread_cancel
// acts at the thread's next cancellation point after it.
class [[nodiscard]] NoCancel
{
public:
	NoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
	~NoCancel() { pthread_setcancelstate(old_, nullptr); }
	NoCancel(const NoCancel &) = delete;
	NoCancel &operator=(const NoCancel &) = delete;

private:
	int old_ = PTHREAD_CANCEL_ENABLE;
};

// Holds g_mut for its lifetime; unlock()/lock() open a window in which the
// holder may call the entry points, which take the mutex themselves. In a
// single-threaded process there is no one to exclude, and the mutex is
// left alone; each guard remembers whether it locked, so one made before
// the second thread starts never unlocks what it did not lock.
class ZU_SCOPED_CAPABILITY [[nodiscard]] MutexGuard
{
public:
	explicit MutexGuard(zu_mutex_t &mutex) ZU_ACQUIRE(mutex) : mutex_(mutex) { lock(); }
	~MutexGuard() ZU_RELEASE()
	{
		if (held_)
			release();
	}
	MutexGuard(const MutexGuard &) = delete;
	MutexGuard &operator=(const MutexGuard &) = delete;

	void lock() ZU_ACQUIRE()
	{
		// A signal handler's call while its thread forks: the fork holds
		// the lock, and the call runs under that hold. It takes the
		// unlocked branch's mark too, which only a single-threaded call
		// reads, and which its release clears before the handler returns.
		locked_ = !single_threaded() && !forking();
		if (locked_)
		{
			set_holding(true);
			spin_then_lock(mutex_);
		}
		else
			set_single_inside(true);
		g_zu_busy = 1;
		held_ = true;
	}
	void unlock() ZU_RELEASE()
	{
		held_ = false;
		release();
	}

private:
	// Inside the library a holder serves the requests that threads posted
	// while it held the lock before it lets go, as the combining holders
	// do: a thread that sleeps on its request returns when it is served
	// (zu_combine.cpp). A test's guard serves nothing, as a program that
	// locks g_mut itself.
	void release()
	{
		if (!locked_)
		{
			g_zu_busy = 0;
			set_single_inside(false);
			return;
		}
#ifdef ZU_MALLOC_BUILD
		const uint64_t served = combine::serve_before_unlock();
#endif
		g_zu_busy = 0;
		mutex_unlock(mutex_);
		set_holding(false);
#ifdef ZU_MALLOC_BUILD
		combine::wake_after_unlock(served);
#endif
	}

private:
	// A holder keeps the lock for a short while, so a contender spins a
	// little before it sleeps in the kernel: sleeping makes every release
	// a wake-up call and the threads queue behind one another.
	static void spin_then_lock(zu_mutex_t &mutex) ZU_NO_THREAD_SAFETY_ANALYSIS
	{
		constexpr int kSpins = 300;
		// Waiting reads the lock word only (looks_free), so it does not take
		// the cache line from the holder.
		for (int spin = 0; spin < kSpins; ++spin)
		{
			if (looks_free(mutex) && mutex_try_lock(mutex))
				return;
			__builtin_ia32_pause();
		}
#ifdef ZU_MALLOC_BUILD
		lock_queued_up(mutex);
#else
		pthread_mutex_lock(&mutex);
#endif
	}
	zu_mutex_t &mutex_;
	bool held_ = false;
	bool locked_ = false;
};

}  // namespace zu

#endif
