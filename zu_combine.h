// Combining: while other threads wait for g_mut, the thread that holds it
// serves their requests (malloc, free and the others) in its turn, so the heap's
// headers and index stay in one core's cache instead of moving to each
// waiter's in turn, and the lock changes hands less often.
//
// A waiting thread posts its request in a slot of its own and spins on it;
// whoever holds g_mut, the poster itself included, serves every posted
// request before it releases the lock, and looks again while it found one
// (a bounded number of times, and after a short wait for the next request
// where two threads or more take turns). Every request is served under
// g_mut, one at a time: the mutex still serialises the entry points.
// There are kSlots slots, claimed by threads as they first wait and kept
// for their lifetime; an ended thread's slot goes to the next thread that
// finds none free. A thread without one takes the lock as usual.
#ifndef ZU_COMBINE_H
#define ZU_COMBINE_H

#include <cstddef>
#include <cstdint>

#include "zu_lock.h"
#include "zu_site.h"
#include "zu_testing.h"

namespace zu::combine {

constexpr int kSlots = 64;

// malloc's work for a rounded request (its call site recorded when site
// is not null), and free's for a pointer that is not null, each under
// g_mut; served directly when the lock is free or the process is
// single-threaded, else combined.
[[nodiscard]] void *allocate(size_t rounded, const Site *site) ZU_EXCLUDES(g_mut);
void release(void *ptr) ZU_EXCLUDES(g_mut);
// free's work for realloc (to 0 bytes, or the old block of a move): the
// same, but a fault it finds is reported as realloc's.
void release_in_realloc(void *ptr) ZU_EXCLUDES(g_mut);
// Runs work() under g_mut, served the same way: the work of
// the other entry points (realloc's, the aligned routines',
// malloc_usable_size's). It runs in whichever thread holds the lock, with
// the caller waiting, so it may use what the caller's stack holds.
// A single-threaded process runs it inline, without the lock.
void call_shared(void (*function)(void *), void *context) ZU_EXCLUDES(g_mut);
//
// A call that a thread makes while it is inside one already, from a signal
// handler that interrupted it (or from the program's SIGABRT handler while
// a heap error is reported), cannot wait for its own thread, and the heap
// may be halfway through a change: it is refused, with a null result and
// ENOMEM for an allocation and nothing done for a free, and a warning on
// standard error the first time (none while a heap error is reported). A
// thread that was only waiting for its posted request takes the lock as
// usual instead, and serves that request as it lets go.
//
// refuse_inside_a_call() is such a refusal's warning; the caller gives the
// null result and errno.
[[gnu::noinline, gnu::cold]] void refuse_inside_a_call();
// For the entry points that take the lock themselves (the statistics, the
// dumps, malloc_trim): true, after the warning, when the calling thread is
// inside a call already, as above; the caller then does nothing and
// returns its refusal. Under a fork's hold of the lock (zu_lock.h) the
// heap is whole, and the call goes on.
[[nodiscard]] bool refused_inside_a_call();
// The same test without the warning.
[[nodiscard]] inline bool inside_a_call()
{
	return single_threaded() ? single_inside() : holding() && !forking();
}
template <class Work>
void call(Work &work) ZU_EXCLUDES(g_mut)
{
	if (single_threaded())
	{
		if (__builtin_expect(single_inside(), false))
			return refuse_inside_a_call();
		MutexGuard guard(g_mut);
		work();
		return;
	}
	call_shared([](void *context) { (*static_cast<Work *>(context))(); }, &work);
}
// Requests a lock holder has served for other threads.
[[nodiscard]] unsigned long served_for_others() ZU_REQUIRES(g_mut);
// Requests a holder waited for, after a pass that found none, and served.
[[nodiscard]] unsigned long posts_awaited() ZU_REQUIRES(g_mut);
// The log of zu_log_requests_for_testing: the requests in the order they
// run under g_mut. ran() logs one, when a log is set.
void log_requests(zu_logged_request *log, size_t capacity) ZU_REQUIRES(g_mut);
[[nodiscard]] size_t logged_requests() ZU_REQUIRES(g_mut);
extern zu_logged_request *g_log __attribute__((visibility("hidden")));
[[gnu::noinline, gnu::cold]] void log_request(const zu_logged_request &request) ZU_REQUIRES(g_mut);
[[gnu::always_inline]] inline void ran(zu_logged_kind kind, size_t size, size_t alignment, void *pointer,
	void *result) ZU_REQUIRES(g_mut)
{
	if (__builtin_expect(g_log != nullptr, false))
		log_request(zu_logged_request{kind, size, alignment, pointer, result});
}
// Waits that found no slot to post in (every slot held by a live thread),
// and took the mutex themselves. Read without the lock.
[[nodiscard]] unsigned long waits_without_slot();
// Waits that let a thread queued in the lock itself have it first (a
// fork, a guard's turn: zu_lock.h). Read without the lock.
[[nodiscard]] unsigned long waits_yielded();
// In the child of fork: the requests that other threads of the parent had
// posted are dropped. Those threads are not in the child to take an
// answer, so serving them would only leak the child's memory (a block that
// nobody holds) or free a block on behalf of nobody. The slot of the thread
// that forked stays as it was: a fork from a signal handler that
// interrupted its wait returns to that wait.
void forget_others_posted();
// Requests posted and not yet served, read without the lock.
[[nodiscard]] unsigned posted();
// Serves what is posted, as a holder does before it unlocks (a test
// hook's, for a test that holds g_mut).
void serve_posted_for_testing() ZU_REQUIRES(g_mut);
// What is posted, served as a holder does before it lets the lock go;
// the threads to wake once it has, which wake_after_unlock wakes (both
// declared in zu_lock.h too, for MutexGuard).
[[nodiscard]] uint64_t serve_before_unlock() ZU_REQUIRES(g_mut);
void wake_after_unlock(uint64_t served);
// Threads asleep on their posted requests now, read without the lock.
[[nodiscard]] unsigned sleeping();

}  // namespace zu::combine

#endif
