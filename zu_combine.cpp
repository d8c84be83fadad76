// Combining of malloc and free requests (see zu_combine.h).
#include "zu_combine.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "zu_block_ops.h"
#include "zu_check.h"
#include "zu_malloc_internal.h"
#include "zu_mapping_cache.h"
#include "zu_site_table.h"
#include "zu_zone_ops.h"

namespace zu::combine {

namespace {

enum : uint32_t
{
	kIdle = 0,
	kPosted = 1,
	kDone = 2,
};

enum class Op : uint32_t
{
	allocate,
	release,
	release_in_realloc,  // the same, for realloc: the reports name realloc
	call,
};

// One thread's request; a cache line of its own, so that spinning on it
// disturbs nobody else.
struct alignas(64) Slot
{
	uint32_t state;  // kIdle, kPosted or kDone; atomic accesses only
	Op op;
	size_t size;
	const Site *site;  // allocate: where it was called, or null
	void *pointer;   // release: the pointer; allocate: the result; call: the context
	void (*function)(void *);  // call: what to run
	int error;       // errno after the request, when it failed
	int owner;       // the thread id of its thread, or kNoOwner; atomic accesses only
	uint32_t sleeping;  // its thread sleeps on state (a futex); atomic accesses only
};
static_assert(sizeof(Slot) == 64);

// The owner of a slot whose thread is known to be gone (in a fork's child).
constexpr int kNoOwner = -1;

Slot g_slots[kSlots];
uint32_t g_slots_claimed = 0;   // atomic accesses only; may run past kSlots
unsigned long g_served_for_others = 0;  // under g_mut; for tests
unsigned long g_posts_awaited = 0;      // the same
unsigned long g_waits_without_slot = 0;  // atomic accesses only; for tests
unsigned long g_waits_yielded = 0;       // the same
static_assert(kSlots <= 64);
// Under g_mut: slots served while their threads slept. Written by holders
// only when there is something to wake, and on a line of its own, so that
// the waiters' reads of what lies beside it do not meet its writes.
alignas(64) uint64_t g_to_wake = 0;

// The slot of this thread, claimed the first time it waits; -1 before,
// kSlots while none is to be had. Initial-exec: words of static TLS, read
// without a call into the dynamic loader.
__thread int t_slot __attribute__((tls_model("initial-exec"))) = -1;
// Waits without a slot left until this thread looks for one again.
__thread unsigned t_waits_to_retry __attribute__((tls_model("initial-exec"))) = 0;
// Set while this thread's slot holds its request and the answer is not
// yet taken.
__thread bool t_waiting __attribute__((tls_model("initial-exec"))) = false;

void set_waiting(bool waiting)
{
	set_mark(t_waiting, waiting);
}
bool g_warned_inside_a_call = false;

[[gnu::always_inline]] inline void *serve_allocate(size_t rounded, const Site *site) ZU_REQUIRES(g_mut)
{
	mapping_cache::on_call();
	check::entering("malloc", nullptr);
	void *block = allocate_locked(rounded);
	if (site != nullptr)
		sites::handed_out(block, *site);
	return block;
}

// free's work: inline in the single-threaded path, one call for the rest.
[[gnu::always_inline]] inline void release_inline(void *ptr, const char *call = "free") ZU_REQUIRES(g_mut)
{
	mapping_cache::on_call();
	registry::ZoneEntry *checked;
	t_block *block = check::payload_block<false>(call, ptr, &checked);
	t_zone *zone = block->zone;
	const t_zone_type type = check::zone_type(zone, checked);
	sites::released(type, zone, block);
	if (type == LARGE)
		release_large_zone(zone);
	else
		block_ops::release(zone, block, checked);
}

// malloc's and free's work in a process with threads, served or direct,
// logged for a test that asks (combine::ran).
[[gnu::always_inline]] inline void *serve_shared_allocate(size_t rounded, const Site *site) ZU_REQUIRES(g_mut)
{
	void *block = serve_allocate(rounded, site);
	ran(ZU_LOGGED_MALLOC, rounded, 0, nullptr, block);
	return block;
}

__attribute__((noinline)) void serve_release(void *ptr, const char *call) ZU_REQUIRES(g_mut)
{
	release_inline(ptr, call);
	ran(ZU_LOGGED_FREE, 0, 0, ptr, nullptr);
}

// Serves one posted request in the holder's thread; errno is the
// requester's to see, and the holder's own is kept.
void serve(Slot &slot) ZU_REQUIRES(g_mut)
{
	const int saved_errno = errno;
	errno = 0;
	switch (slot.op)
	{
	case Op::allocate: slot.pointer = serve_shared_allocate(slot.size, slot.site); break;
	case Op::release: serve_release(slot.pointer, "free"); break;
	case Op::release_in_realloc: serve_release(slot.pointer, "realloc"); break;
	case Op::call: slot.function(slot.pointer); break;
	}
	slot.error = errno;
	errno = saved_errno;
	// A sleeping thread is woken once the lock is let go
	// (wake_after_unlock), so that the system calls do not lengthen the
	// holder's turn. Its flag is read before the answer is given: a
	// spinning thread takes its slot's line back the moment it sees the
	// answer, and a read after that would wait on the line. A wake-up that
	// so misses a thread just falling asleep costs it one sleep (sleep_on).
	const bool sleeping = __atomic_load_n(&slot.sleeping, __ATOMIC_RELAXED) != 0;
	__atomic_store_n(&slot.state, kDone, __ATOMIC_RELEASE);
	if (sleeping)
		g_to_wake |= uint64_t{1} << (&slot - g_slots);
}

// A combining holder's end of turn: serves what is posted, lets the lock
// go, then wakes the sleepers that the turn served (MutexGuard's release
// does the same).
void serve_unlock_and_wake() ZU_NO_THREAD_SAFETY_ANALYSIS
{
	const uint64_t served = serve_before_unlock();
	unlock_held(g_mut);
	wake_after_unlock(served);
}

// Everything posted, in slot order, before the lock goes. The slots are
// read one by one, with no count of posted requests beside them: a count
// that every poster adds to is a cache line that moves between all the
// cores at every request, where a slot is written by its own thread and
// read by the holder.
//
// A thread that was served posts its next request soon after, so the
// holder reads the slots again while a pass found something, up to
// kPasses passes: each request it serves is one handover of the lock and
// of the heap's cache lines saved. When a pass that served two requests
// or more is followed by one that finds none, the holder waits up to
// kAwaitPauses pauses (about a microsecond and a half on the machine of
// docs/benchmarks.md) for the next one: with three threads or more
// waiting, one of them is about to post. With one, the holder's own
// thread would only stand by while the other runs: it lets go. A thread
// queued in the lock itself (a fork, a guard's turn) ends the turn after
// the pass, and the wait at once. The bounds keep the holder's own call
// from waiting long on the others.
constexpr int kPasses = 64;
constexpr int kAwaitPauses = 64;

// Whether a slot holds a request: the holder's question at every release
// of the lock, asked before serve_posted sets up its passes. Where no
// thread ever had to wait (one that allocates beside threads that do not),
// no slot was ever claimed, and the answer is one load.
[[nodiscard, gnu::always_inline]] inline bool any_posted()
{
	const uint32_t claimed = __atomic_load_n(&g_slots_claimed, __ATOMIC_ACQUIRE);
	for (uint32_t i = 0; i < claimed && i < kSlots; ++i)
		if (__atomic_load_n(&g_slots[i].state, __ATOMIC_ACQUIRE) == kPosted)
			return true;
	return false;
}

[[nodiscard]] bool await_post() ZU_REQUIRES(g_mut)
{
	for (int pause = 0; pause < kAwaitPauses && !lock_queued(); ++pause)
	{
		__builtin_ia32_pause();
		if (any_posted())
		{
			++g_posts_awaited;
			return true;
		}
	}
	return false;
}

__attribute__((noinline)) void serve_posted() ZU_REQUIRES(g_mut)
{
	unsigned last = 0;  // served by the pass before
	for (int pass = 0; pass < kPasses; ++pass)
	{
		// Read again each pass, as await_post does: a thread that claims
		// its slot during a long turn is served in it.
		const uint32_t claimed = __atomic_load_n(&g_slots_claimed, __ATOMIC_ACQUIRE);
		unsigned served = 0;
		for (uint32_t i = 0; i < claimed && i < kSlots; ++i)
			if (__atomic_load_n(&g_slots[i].state, __ATOMIC_ACQUIRE) == kPosted)
			{
				serve(g_slots[i]);
				++g_served_for_others;
				++served;
			}
		if (served == 0 && (last < 2 || !await_post()))
			return;
		if (lock_queued())
			return;
		last = served;
	}
}

// A thread's slot is its own for its lifetime, and a thread that is gone
// leaves its slot to the next one that finds none free: in a program that
// keeps starting threads, the threads that live now are the ones combined.
// A slot is taken over only from a thread that the kernel no longer knows
// in this process, and only while it holds no request (its thread may have
// left a wait by a signal handler's longjmp or pthread_exit, so it can
// still be posted). A thread id the kernel hands out again keeps a dead
// thread's slot from being taken, except by the new thread of that id,
// which is the only one that can hold the id now.
constexpr unsigned kWaitsBetweenSearches = 4096;

[[nodiscard]] int this_thread_id()
{
	return static_cast<int>(syscall(SYS_gettid));
}

[[nodiscard]] bool thread_gone(int process, int thread)
{
	const int saved_errno = errno;
	const bool gone = syscall(SYS_tgkill, process, thread, 0) != 0 && errno == ESRCH;
	errno = saved_errno;
	return gone;
}

[[nodiscard]] int claim_slot()
{
	const int self = this_thread_id();
	if (__atomic_load_n(&g_slots_claimed, __ATOMIC_RELAXED) < kSlots)
	{
		const uint32_t fresh = __atomic_fetch_add(&g_slots_claimed, 1, __ATOMIC_ACQ_REL);
		if (fresh < kSlots)
		{
			__atomic_store_n(&g_slots[fresh].owner, self, __ATOMIC_RELEASE);
			return static_cast<int>(fresh);
		}
	}
	const int process = static_cast<int>(getpid());
	for (int i = 0; i < kSlots; ++i)
	{
		Slot &slot = g_slots[i];
		int owner = __atomic_load_n(&slot.owner, __ATOMIC_ACQUIRE);
		// 0: claimed fresh by a thread that has not written its id yet.
		if (owner == 0 || __atomic_load_n(&slot.state, __ATOMIC_ACQUIRE) == kPosted)
			continue;
		if ((owner == kNoOwner || owner == self || thread_gone(process, owner))
			&& __atomic_compare_exchange_n(&slot.owner, &owner, self, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
		{
			__atomic_store_n(&slot.state, kIdle, __ATOMIC_RELAXED);
			__atomic_store_n(&slot.sleeping, 0, __ATOMIC_RELAXED);
			return i;
		}
	}
	return kSlots;
}

Slot *own_slot()
{
	if (t_slot < kSlots)
	{
		if (t_slot >= 0)
			return &g_slots[t_slot];
	}
	else if (t_waits_to_retry-- != 0)
		return nullptr;
	t_slot = claim_slot();
	if (t_slot < kSlots)
		return &g_slots[t_slot];
	t_waits_to_retry = kWaitsBetweenSearches;
	return nullptr;
}

// A holder serves what is posted within microseconds, so a waiter spins on
// its slot; one that has waited this many pauses (a fraction of a
// millisecond) has a holder that does something long, a dump, or that
// lost its core, and sleeps instead of burning a core beside it. It
// sleeps on its own request, not on the mutex: whoever holds the lock
// serves it and wakes it (every holder serves what is posted before it
// lets go, MutexGuard's too), so it returns as soon as it is served, and
// a thread that takes and drops the lock again and again cannot keep it
// from returning. A program that holds g_mut itself serves nothing, so a
// sleeper also wakes every kSleepNs to try the lock.
constexpr unsigned kSpinsBeforeSleep = 16384;
constexpr unsigned kSpinsAfterSleep = 2048;
__thread bool t_slept_last_wait __attribute__((tls_model("initial-exec"))) = false;
constexpr long kSleepNs = 1000000;

void sleep_on(Slot &slot)
{
	const int saved_errno = errno;
	__atomic_store_n(&slot.sleeping, 1, __ATOMIC_SEQ_CST);
	if (__atomic_load_n(&slot.state, __ATOMIC_SEQ_CST) == kPosted)
	{
		const timespec timeout = {0, kSleepNs};
		syscall(SYS_futex, &slot.state, FUTEX_WAIT_PRIVATE, kPosted, &timeout, nullptr, 0);
	}
	__atomic_store_n(&slot.sleeping, 0, __ATOMIC_RELAXED);
	errno = saved_errno;
}

// A call made from a signal handler while this thread was inside one
// (zu_combine.h): refused when the thread holds the heap; when it only
// waits for its posted request, which its slot still holds, run under the
// lock taken as usual. Out of line: no common call comes here.
__attribute__((noinline, cold)) void *refused_allocation()
{
	refuse_inside_a_call();
	errno = ENOMEM;
	return nullptr;
}

template <class Direct>
[[gnu::noinline, gnu::cold]] void run_inside_a_call(Op op, Direct &direct) ZU_NO_THREAD_SAFETY_ANALYSIS
{
	// The thread holds the lock for a fork, with the heap whole: the call
	// runs under it, and what others posted waits for the lock's release.
	if (forking())
	{
		g_zu_busy = 1;
		direct();
		g_zu_busy = 0;
		return;
	}
	if (holding())
	{
		if (op == Op::allocate)
			refused_allocation();
		else
			refuse_inside_a_call();
		return;
	}
	MutexGuard guard(g_mut);  // serves what is posted as it lets go
	direct();
}

// The request of a process with threads runs under the lock, by this
// thread or by the holder. Out of line, so that the single-threaded path
// of allocate and release does not carry its registers.
template <class Direct>
__attribute__((noinline)) void run_shared(Op op, size_t size, const Site *site, void *pointer,
	void (*function)(void *), void **result, Direct direct) ZU_NO_THREAD_SAFETY_ANALYSIS
{
	if (__builtin_expect(holding() || t_waiting, false))
		return run_inside_a_call(op, direct);
	if (!lock_queued() && try_lock_held(g_mut))
	{
		direct();
		serve_unlock_and_wake();
		return;
	}
	Slot *slot = own_slot();
	if (slot == nullptr)
	{
		__atomic_fetch_add(&g_waits_without_slot, 1, __ATOMIC_RELAXED);
		MutexGuard guard(g_mut);  // serves what is posted as it lets go
		direct();
		return;
	}
	// Marked while the slot holds this request, from its first field to the
	// last read of its answer: a signal handler's call in between must not
	// post in the same slot (run_inside_a_call).
	set_waiting(true);
	slot->op = op;
	slot->size = size;
	slot->site = site;
	slot->pointer = pointer;
	slot->function = function;
	__atomic_store_n(&slot->state, kPosted, __ATOMIC_RELEASE);
	// A thread whose last wait ended asleep spins little before it sleeps
	// again: where waits are long (more threads than cores, a holder that
	// keeps the lock long), spinning only takes cores from the holder.
	const unsigned spin_limit = t_slept_last_wait ? kSpinsAfterSleep : kSpinsBeforeSleep;
	t_slept_last_wait = false;
	// A thread queued in the lock itself gets it first; one that slept
	// tries all the same, so that a queued thread that is held up (in a
	// signal handler whose call waits here too) holds nobody up for long.
	bool slept = false;
	bool yielded = false;
	for (unsigned spins = 0;;)
	{
		if (__atomic_load_n(&slot->state, __ATOMIC_ACQUIRE) == kDone)
			break;
		const bool queued = !slept && lock_queued();
		if (queued && !yielded)
		{
			yielded = true;
			__atomic_fetch_add(&g_waits_yielded, 1, __ATOMIC_RELAXED);
		}
		if (!queued && try_lock_held(g_mut))
		{
			// The holder before us served it, or nobody did yet.
			if (__atomic_load_n(&slot->state, __ATOMIC_ACQUIRE) == kPosted)
				serve(*slot);
			serve_unlock_and_wake();
			break;
		}
		if (spins < spin_limit)
		{
			++spins;
			__builtin_ia32_pause();
		}
		else
		{
			sleep_on(*slot);
			t_slept_last_wait = true;
			slept = true;
		}
	}
	if (slot->error != 0)
		errno = slot->error;
	if (result != nullptr)
		*result = slot->pointer;
	__atomic_store_n(&slot->state, kIdle, __ATOMIC_RELAXED);
	set_waiting(false);
}

}  // namespace

void refuse_inside_a_call()
{
	if (!report::g_failed && !g_warned_inside_a_call)
	{
		g_warned_inside_a_call = true;
		static const char kWarning[] =
			"zu_malloc: a call made while the same thread was inside the allocator (from a signal handler?) "
			"was refused: no memory handed out, none freed\n";
		// By the system call itself, which is no cancellation point: the
		// interrupted call holds the lock.
		const int saved_errno = errno;
		(void)syscall(SYS_write, 2, kWarning, sizeof kWarning - 1);
		errno = saved_errno;
	}
}

bool refused_inside_a_call()
{
	if (!inside_a_call())
		return false;
	refuse_inside_a_call();
	return true;
}

// The single-threaded path is decided before anything of the shared one
// is set up.
void *allocate(size_t rounded, const Site *site)
{
	if (single_threaded())
	{
		if (__builtin_expect(single_inside(), false))
			return refused_allocation();
		MutexGuard guard(g_mut);
		return serve_allocate(rounded, site);
	}
	void *block = nullptr;
	run_shared(Op::allocate, rounded, site, nullptr, nullptr, &block,
		[&]() ZU_NO_THREAD_SAFETY_ANALYSIS { block = serve_shared_allocate(rounded, site); });
	return block;
}

unsigned long served_for_others()
{
	return g_served_for_others;
}

unsigned long posts_awaited()
{
	return g_posts_awaited;
}

// The test's log (zu_log_requests_for_testing), under g_mut.
zu_logged_request *g_log = nullptr;
namespace {
size_t g_log_capacity = 0;
size_t g_logged = 0;
}  // namespace

void log_request(const zu_logged_request &request)
{
	if (g_logged < g_log_capacity)
		g_log[g_logged] = request;
	++g_logged;
}

void log_requests(zu_logged_request *log, size_t capacity)
{
	g_log = log;
	g_log_capacity = log != nullptr ? capacity : 0;
	g_logged = 0;
}

size_t logged_requests()
{
	return g_logged;
}

unsigned long waits_without_slot()
{
	return __atomic_load_n(&g_waits_without_slot, __ATOMIC_RELAXED);
}

unsigned long waits_yielded()
{
	return __atomic_load_n(&g_waits_yielded, __ATOMIC_RELAXED);
}

void forget_others_posted()
{
	const uint32_t claimed = __atomic_load_n(&g_slots_claimed, __ATOMIC_ACQUIRE);
	for (uint32_t i = 0; i < claimed && i < kSlots; ++i)
		if (static_cast<int>(i) != t_slot)
		{
			__atomic_store_n(&g_slots[i].state, kIdle, __ATOMIC_RELAXED);
			__atomic_store_n(&g_slots[i].sleeping, 0, __ATOMIC_RELAXED);
			__atomic_store_n(&g_slots[i].owner, kNoOwner, __ATOMIC_RELEASE);
		}
		else
			__atomic_store_n(&g_slots[i].owner, this_thread_id(), __ATOMIC_RELEASE);
	g_to_wake = 0;
	t_waits_to_retry = 0;
}

void serve_posted_for_testing()
{
	// The caller is the program, which lets the lock go itself: the
	// sleepers served are woken at once.
	wake_after_unlock(serve_before_unlock());
}

uint64_t serve_before_unlock()
{
	if (any_posted())
		serve_posted();
	const uint64_t served = g_to_wake;
	if (served != 0)
		g_to_wake = 0;
	return served;
}

// The slots are static, so a wake-up that comes after its thread went on
// (and maybe asleep on its next request) is harmless.
void wake_after_unlock(uint64_t served)
{
	if (served == 0)
		return;
	const int saved_errno = errno;
	for (; served != 0; served &= served - 1)
		syscall(SYS_futex, &g_slots[__builtin_ctzll(served)].state, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
	errno = saved_errno;
}

unsigned sleeping()
{
	unsigned count = 0;
	for (const Slot &slot : g_slots)
		count += __atomic_load_n(&slot.sleeping, __ATOMIC_ACQUIRE) != 0;
	return count;
}

unsigned posted()
{
	unsigned count = 0;
	const uint32_t claimed = __atomic_load_n(&g_slots_claimed, __ATOMIC_ACQUIRE);
	for (uint32_t i = 0; i < claimed && i < kSlots; ++i)
		count += __atomic_load_n(&g_slots[i].state, __ATOMIC_ACQUIRE) == kPosted;
	return count;
}

namespace {

// free's work, as free's own (Op::release) or realloc's: a fault it finds
// is reported as that call's, and a lock holder that serves it knows
// which by its request.
template <Op kOp>
[[gnu::always_inline]] inline void release_as(void *ptr)
{
	static constexpr const char *kCall = kOp == Op::release ? "free" : "realloc";
	if (single_threaded())
	{
		if (__builtin_expect(single_inside(), false))
			return refuse_inside_a_call();
		MutexGuard guard(g_mut);
		release_inline(ptr, kCall);
		return;
	}
	run_shared(kOp, 0, nullptr, ptr, nullptr, nullptr,
		[&]() ZU_NO_THREAD_SAFETY_ANALYSIS { serve_release(ptr, kCall); });
}

}  // namespace

void release(void *ptr)
{
	release_as<Op::release>(ptr);
}

void release_in_realloc(void *ptr)
{
	release_as<Op::release_in_realloc>(ptr);
}

void call_shared(void (*function)(void *), void *context)
{
	run_shared(Op::call, 0, nullptr, context, function, nullptr,
		[&]() ZU_NO_THREAD_SAFETY_ANALYSIS { function(context); });
}

}  // namespace zu::combine
