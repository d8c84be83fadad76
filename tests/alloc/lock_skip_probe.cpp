// The lock skipped while the process is single-threaded, and taken again
// from the first thread on: a process of its own, since a process that has
// ever had a second thread (a test binary, its forked children) never
// counts as single-threaded again. Exits 0 when every check holds, else
// prints the first failure and exits 1; a deadlock ends it by alarm.
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <sys/single_threaded.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "xorshift.h"
#include "zone_walker.h"
#include "zu_combine.h"
#include "zu_malloc.h"
#include "zu_malloc_internal.h"
#include "zu_testing.h"

namespace {

#define CHECK(condition) \
	do { \
		if (!(condition)) \
		{ \
			fprintf(stderr, "lock_skip_probe:%d: %s\n", __LINE__, #condition); \
			_exit(1); \
		} \
	} while (0)

// Random work on a private set of blocks, each filled with its own byte
// and checked before it goes: two threads that shared a block, or a lock
// that excluded nothing, show as a wrong byte or a broken heap.
void churn(unsigned seed, int steps)
{
	constexpr int kSlots = 64;
	unsigned char *blocks[kSlots] = {};
	size_t sizes[kSlots] = {};
	XorShift generator{seed * 2654435761u + 1};
	for (int step = 0; step < steps; ++step)
	{
		const uint64_t random = generator.next();
		const int slot = static_cast<int>(random % kSlots);
		const unsigned char mark = static_cast<unsigned char>(seed + slot);
		if (blocks[slot] != nullptr)
		{
			for (size_t i = 0; i < sizes[slot]; ++i)
				CHECK(blocks[slot][i] == mark);
			free(blocks[slot]);
			blocks[slot] = nullptr;
			continue;
		}
		const size_t size = 1 + random % (random % 7 == 0 ? 20000 : 600);
		blocks[slot] = static_cast<unsigned char *>(random % 3 == 0 ? calloc(1, size) : malloc(size));
		CHECK(blocks[slot] != nullptr);
		if (random % 5 == 0)
		{
			blocks[slot] = static_cast<unsigned char *>(realloc(blocks[slot], size + 100));
			CHECK(blocks[slot] != nullptr);
		}
		sizes[slot] = size;
		memset(blocks[slot], mark, size);
	}
	for (int slot = 0; slot < kSlots; ++slot)
		free(blocks[slot]);
}

void *churn_thread(void *seed)
{
	churn(static_cast<unsigned>(reinterpret_cast<uintptr_t>(seed)), 20000);
	return nullptr;
}

std::atomic<int> g_churners_done{0};
void *long_churn_thread(void *seed)
{
	churn(static_cast<unsigned>(reinterpret_cast<uintptr_t>(seed)), 200000);
	g_churners_done.fetch_add(1);
	return nullptr;
}

std::atomic<int> g_allocated{0};

// The block that other_entry_points reallocates: shrunk in place, then
// moved to a LARGE block; then measured, and an aligned block made and
// freed.
char *g_resized = nullptr;
char *g_shrunk = nullptr;
size_t g_usable = 0;
void *g_aligned = nullptr;
std::atomic<bool> g_calls_done{false};

void *other_entry_points(void *)
{
	g_shrunk = static_cast<char *>(realloc(g_resized, 48));
	g_resized = static_cast<char *>(realloc(g_shrunk, 100000));
	g_usable = malloc_usable_size(g_resized);
	if (posix_memalign(&g_aligned, 256, 100) == 0)
		free(g_aligned);
	g_calls_done = true;
	return nullptr;
}

// Once g_start_posting is set, calls malloc and free until told to stop,
// counting the calls that returned.
std::atomic<bool> g_start_posting{false};
std::atomic<bool> g_keep_posting{true};
std::atomic<unsigned long> g_posting_calls{0};
void *post_until_stopped(void *)
{
	while (!g_start_posting)
		usleep(100);
	while (g_keep_posting)
	{
		void *block = malloc(32);
		++g_posting_calls;
		free(block);
		++g_posting_calls;
	}
	return nullptr;
}

// Takes the lock as the introspection calls do, queued in the lock itself
// once its spins are over.
void *take_the_lock_queued(void *)
{
	while (!g_start_posting)
		usleep(100);
	(void)zu_combined_requests_for_testing();
	return nullptr;
}

// Once g_go is set, allocates, fills and checks a block, frees it and
// counts itself done.
std::atomic<bool> g_go{false};
std::atomic<int> g_finished{0};
void *fill_and_check(void *mark)
{
	while (!g_go)
		usleep(100);
	const auto byte = static_cast<unsigned char>(reinterpret_cast<uintptr_t>(mark));
	auto *block = static_cast<unsigned char *>(malloc(200));
	CHECK(block != nullptr);
	memset(block, byte, 200);
	for (int i = 0; i < 200; ++i)
		CHECK(block[i] == byte);
	free(block);
	g_finished.fetch_add(1);
	return nullptr;
}

void *allocate_once(void *)
{
	void *block = malloc(100);
	g_allocated = 1;
	free(block);
	return nullptr;
}

// A thread that waits once: its malloc is posted while the program holds
// the lock, and served by it. Returns false when nothing was posted within
// a second (the thread found no slot and sleeps on the mutex); the caller
// then exits, and the thread with it.
bool waited_once_combined()
{
	const unsigned long served = zu_combined_requests_for_testing();
	CHECK(pthread_mutex_lock(&g_mut) == 0);
	pthread_t waiter;
	CHECK(pthread_create(&waiter, nullptr, allocate_once, nullptr) == 0);
	for (int tries = 0; zu_posted_requests_for_testing() == 0; ++tries)
	{
		if (tries == 10000)
			return false;
		usleep(100);
	}
	zu_serve_posted_for_testing();
	CHECK(pthread_mutex_unlock(&g_mut) == 0);
	CHECK(pthread_join(waiter, nullptr) == 0);
	return zu_combined_requests_for_testing() > served;
}

// Dumps the heap, with the bytes of its blocks, into a pipe whose reader
// lets it fill: the dump then waits in write with the lock held.
int g_dump_pipe[2];
void *dump_into_pipe(void *)
{
	CHECK(zu_malloc_dump(g_dump_pipe[1], ZU_DUMP_TEXT, ZU_DUMP_ALLOCATED) == 0);
	close(g_dump_pipe[1]);
	return nullptr;
}

// The child of a fork: its heap works, and is sound.
void check_child()
{
	const pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0)
	{
		churn(99, 5000);
		const char *broken = zu_test::check_heap(false);
		if (broken != nullptr)
			fprintf(stderr, "lock_skip_probe: child: %s\n", broken);
		_exit(broken == nullptr ? 0 : 1);
	}
	int status = 0;
	CHECK(waitpid(pid, &status, 0) == pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Set by a profiling tick that found a call inside the allocator; the
// tick then calls malloc itself, which must be refused (null, ENOMEM):
// run, it would change a heap that is halfway through a change.
volatile sig_atomic_t g_seen_busy = 0;
volatile sig_atomic_t g_nested_refused = 0;
volatile sig_atomic_t g_nested_served = 0;

// The calls that take the lock themselves are refused too: mallinfo2
// gives zeros, zu_malloc_dump -1 with EDEADLK. A realloc of a block made
// before is refused with the block kept, and malloc_usable_size gives 0.
volatile sig_atomic_t g_nested_info_served = 0;
char *g_kept = nullptr;

void on_profiling_tick(int)
{
	if (g_zu_busy == 0)
		return;
	g_seen_busy = 1;
	const int saved_errno = errno;
	errno = 0;
	void *block = malloc(16);
	if (block == nullptr && errno == ENOMEM)
		g_nested_refused = 1;
	else
		g_nested_served = 1;
	free(block);
	errno = 0;
	if (mallinfo2().arena != 0 || zu_malloc_dump(-1, ZU_DUMP_TEXT, ZU_DUMP_ALLOCATED) != -1 || errno != EDEADLK)
		g_nested_info_served = 1;
	errno = 0;
	if (realloc(g_kept, 5000) != nullptr || errno != ENOMEM || malloc_usable_size(g_kept) != 0)
		g_nested_info_served = 1;
	errno = saved_errno;
}

// A dump that a profiling tick asks for inside a call, and malloc_stats:
// refused, they print nothing (their output goes to a pipe); run, they
// would walk a heap halfway through a change, and most runs of 200 such
// ticks report it corrupt.
volatile sig_atomic_t g_dump_ticks = 0;

void on_dump_tick(int)
{
	if (g_zu_busy == 0)
		return;
	const int saved_errno = errno;
	show_alloc_mem_ex(false);
	malloc_stats();
	g_dump_ticks = g_dump_ticks + 1;
	errno = saved_errno;
}

// A thread's malloc that waits (posted) while the program holds the lock,
// and a signal to that thread whose handler allocates too.
void *g_waiter_block = nullptr;
void *g_handler_block = nullptr;
volatile sig_atomic_t g_posted_in_handler = 0;

void *allocate_and_keep(void *)
{
	g_waiter_block = malloc(100);
	if (g_waiter_block != nullptr)
		memset(g_waiter_block, 'w', 100);
	return nullptr;
}

void on_nested_signal(int)
{
	g_posted_in_handler = static_cast<sig_atomic_t>(zu_posted_requests_for_testing());
	g_handler_block = malloc(100);
	if (g_handler_block != nullptr)
		memset(g_handler_block, 'h', 100);
}

// Churn in threads while signals land in any of them, at any point of a
// call: in a holder (refused), in a thread whose slot holds its request
// (served once the lock is free), or outside (served). Each block a
// handler gets is filled, checked and freed.
std::atomic<unsigned> g_handler_refusals{0};
std::atomic<unsigned> g_handler_blocks{0};
std::atomic<unsigned> g_handler_infos{0};          // mallinfo2 served
std::atomic<unsigned> g_handler_infos_refused{0};  // and refused (zeros)

void on_stress_signal(int)
{
	const int saved_errno = errno;
	(mallinfo2().arena != 0 ? g_handler_infos : g_handler_infos_refused).fetch_add(1, std::memory_order_relaxed);
	auto *block = static_cast<unsigned char *>(malloc(40));
	if (block == nullptr)
		g_handler_refusals.fetch_add(1, std::memory_order_relaxed);
	else
	{
		memset(block, 0xee, 40);
		for (int i = 0; i < 40; ++i)
			CHECK(block[i] == 0xee);
		free(block);
		g_handler_blocks.fetch_add(1, std::memory_order_relaxed);
	}
	errno = saved_errno;
}

// Forks beside churning threads, with a timer whose handler allocates in
// the thread that forks (the churners block it). Once the fork holds the
// lock, the heap is whole, and the handler's call is served under it;
// while the fork still waits for the lock, the call is refused. The
// handler tells the two apart by the mutex's owner, which the C library
// records.
std::atomic<bool> g_stop_churn{false};
std::atomic<unsigned> g_fork_served{0};
std::atomic<unsigned> g_fork_refused{0};
std::atomic<unsigned> g_fork_infos{0};  // mallinfo2 served under the fork's hold

void on_fork_tick(int)
{
	const int saved_errno = errno;
	const bool held = g_mut.__data.__owner == static_cast<int>(syscall(SYS_gettid));
	auto *block = static_cast<unsigned char *>(malloc(64));
	if (held)
	{
		(block != nullptr ? g_fork_served : g_fork_refused).fetch_add(1, std::memory_order_relaxed);
		if (mallinfo2().arena != 0)
			g_fork_infos.fetch_add(1, std::memory_order_relaxed);
	}
	if (block != nullptr)
	{
		memset(block, 0xf0, 64);
		for (int i = 0; i < 64; ++i)
			CHECK(block[i] == 0xf0);
		free(block);
	}
	errno = saved_errno;
}

void *churn_until_stopped(void *seed)
{
	sigset_t ticks;
	sigemptyset(&ticks);
	sigaddset(&ticks, SIGPROF);
	CHECK(pthread_sigmask(SIG_BLOCK, &ticks, nullptr) == 0);
	for (unsigned round = 0; !g_stop_churn; ++round)
		churn(static_cast<unsigned>(reinterpret_cast<uintptr_t>(seed)) + round, 2000);
	return nullptr;
}

// Installs handler for the signal, with the calls it interrupts restarted.
void on_signal(int number, void (*handler)(int))
{
	struct sigaction action = {};
	action.sa_handler = handler;
	action.sa_flags = SA_RESTART;
	CHECK(sigaction(number, &action, nullptr) == 0);
}

// Four threads running body, seeded first, first + 1, ...
void start_four(pthread_t (&threads)[4], void *(*body)(void *), uintptr_t first)
{
	for (uintptr_t i = 0; i < 4; ++i)
		CHECK(pthread_create(&threads[i], nullptr, body, reinterpret_cast<void *>(first + i)) == 0);
}

// A deadlock ends the probe by this alarm. A coverage build runs
// unoptimised, with counters, several times slower.
#ifdef ZU_COVERAGE_BUILD
constexpr unsigned kAlarmSeconds = 100;
#else
constexpr unsigned kAlarmSeconds = 20;
#endif

}  // namespace

int main()
{
	alarm(kAlarmSeconds);
	CHECK(__libc_single_threaded);
	// One thread: the entry points leave the mutex alone, so they run
	// even while it is held, and say when they are inside.
	g_kept = static_cast<char *>(malloc(100));
	CHECK(g_kept != nullptr);
	memset(g_kept, 'k', 100);
	CHECK(pthread_mutex_lock(&g_mut) == 0);
	on_signal(SIGPROF, on_profiling_tick);
	itimerval every = {{0, 100}, {0, 100}};
	CHECK(setitimer(ITIMER_PROF, &every, nullptr) == 0);
	churn(1, 20000);
	for (int round = 0; round < 100 && g_seen_busy == 0; ++round)
		churn(1, 2000);
	const itimerval off = {};
	CHECK(setitimer(ITIMER_PROF, &off, nullptr) == 0);
	CHECK(g_seen_busy != 0 && g_nested_refused != 0 && g_nested_served == 0 && g_nested_info_served == 0);
	for (int i = 0; i < 100; ++i)
		CHECK(g_kept[i] == 'k');
	free(g_kept);
	CHECK(g_zu_busy == 0);
	CHECK(pthread_mutex_unlock(&g_mut) == 0);
	CHECK(zu_test::check_heap(false) == nullptr);

	{
		int dumped[2];
		CHECK(pipe(dumped) == 0);
		CHECK(fcntl(dumped[1], F_SETFL, O_NONBLOCK) == 0);
		const int out = dup(1);
		const int err = dup(2);
		CHECK(out >= 0 && dup2(dumped[1], 1) == 1 && err >= 0 && dup2(dumped[1], 2) == 2);
		on_signal(SIGPROF, on_dump_tick);
		itimerval often = {{0, 200}, {0, 200}};
		CHECK(setitimer(ITIMER_PROF, &often, nullptr) == 0);
		void *slots[64] = {};
		XorShift generator{77};
		for (long i = 0; g_dump_ticks < 200 && i < 50000000; ++i)
		{
			const uint64_t random = generator.next();
			void *&slot = slots[random % 64];
			free(slot);
			slot = malloc(1 + (random >> 8) % 3000);
		}
		CHECK(setitimer(ITIMER_PROF, &off, nullptr) == 0);
		for (void *slot : slots)
			free(slot);
		CHECK(dup2(out, 1) == 1 && close(out) == 0 && dup2(err, 2) == 2 && close(err) == 0 && close(dumped[1]) == 0);
		char printed;
		CHECK(read(dumped[0], &printed, 1) == 0);
		CHECK(close(dumped[0]) == 0);
		CHECK(g_dump_ticks == 200);
		CHECK(zu_test::check_heap(false) == nullptr);
	}

	// Fork with the skip active and the mapping cache holding mappings.
	for (int i = 0; i < 16; ++i)
		free(malloc(8192 * (1 + i % 4)));
	unsigned long entries = 0;
	zu_mapping_cache_stats_for_testing(&entries, nullptr, nullptr);
	CHECK(entries > 0);
	check_child();

	// The first thread: from now on a call waits for the mutex.
	pthread_t threads[8];
	CHECK(pthread_create(&threads[0], nullptr, churn_thread, reinterpret_cast<void *>(uintptr_t{2})) == 0);
	CHECK(!__libc_single_threaded);
	for (int i = 1; i < 8; ++i)
		CHECK(pthread_create(&threads[i], nullptr, churn_thread, reinterpret_cast<void *>(uintptr_t(2 + i))) == 0);
	churn(11, 20000);
	check_child();
	for (pthread_t thread : threads)
		CHECK(pthread_join(thread, nullptr) == 0);
	CHECK(zu_test::check_heap(false) == nullptr);
	// Nine threads on one lock: holders served waiting threads' requests,
	// and, where the threads run side by side, waited at the end of a pass
	// for the next one (on one CPU the others rarely run meanwhile).
	CHECK(zu_combined_requests_for_testing() > 0);
	cpu_set_t cpus;
	CHECK(sched_getaffinity(0, sizeof cpus, &cpus) == 0);
	CHECK(CPU_COUNT(&cpus) < 2 || zu_awaited_requests_for_testing() > 0);

	CHECK(pthread_mutex_lock(&g_mut) == 0);
	pthread_t waiter;
	CHECK(pthread_create(&waiter, nullptr, allocate_once, nullptr) == 0);
	usleep(200 * 1000);
	const int allocated_while_held = g_allocated;
	CHECK(pthread_mutex_unlock(&g_mut) == 0);
	CHECK(pthread_join(waiter, nullptr) == 0);
	CHECK(allocated_while_held == 0);
	CHECK(g_allocated == 1);
	CHECK(zu_test::check_heap(false) == nullptr);

	// A fork from a thread that holds the lock already (as a signal
	// handler that interrupted malloc would): the fork goes on, and the
	// child does only what such a child may.
	CHECK(pthread_mutex_lock(&g_mut) == 0);
	const pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0)
	{
		const char text[] = "forked inside a call\n";
		_exit(write(1, text, sizeof text - 1) == sizeof text - 1 ? 0 : 1);
	}
	CHECK(pthread_mutex_unlock(&g_mut) == 0);
	int status = 0;
	CHECK(waitpid(pid, &status, 0) == pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	churn(13, 2000);
	CHECK(zu_test::check_heap(false) == nullptr);

	// A fork while another thread's request is posted (the program holds
	// the lock, so the request waits): the child drops it, since the thread
	// that would take the answer is not there; served, it would leave a
	// block that nobody holds. The parent's request is served as ever.
	g_allocated = 0;
	CHECK(pthread_mutex_lock(&g_mut) == 0);
	CHECK(pthread_create(&waiter, nullptr, allocate_once, nullptr) == 0);
	while (zu_posted_requests_for_testing() == 0)
		usleep(1000);
	const pid_t posted_pid = fork();
	CHECK(posted_pid >= 0);
	if (posted_pid == 0)
	{
		CHECK(zu_posted_requests_for_testing() == 0);
		// Threads again, so that the next call takes the shared path, in
		// which a lock holder serves what is posted.
		pthread_t helper;
		CHECK(pthread_create(&helper, nullptr, [](void *) -> void * { return nullptr; }, nullptr) == 0);
		CHECK(pthread_join(helper, nullptr) == 0);
		const unsigned long served = zu_combined_requests_for_testing();
		const size_t in_use = mallinfo2().uordblks;
		free(malloc(64));
		CHECK(zu_combined_requests_for_testing() == served);
		CHECK(mallinfo2().uordblks == in_use);
		CHECK(g_allocated == 0);
		CHECK(zu_test::check_heap(false) == nullptr);
		_exit(0);
	}
	CHECK(pthread_mutex_unlock(&g_mut) == 0);
	CHECK(pthread_join(waiter, nullptr) == 0);
	CHECK(g_allocated == 1);
	CHECK(waitpid(posted_pid, &status, 0) == posted_pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(zu_test::check_heap(false) == nullptr);
	// Threads that come and go, more of them than there are slots: each
	// one's requests are combined, in the slot of a thread gone before it.
	for (int i = 0; i < 100; ++i)
		CHECK(waited_once_combined());
	// More threads waiting at once than there are slots: kSlots of them
	// post their requests, which the holder serves; the others find no slot
	// free, wait for the mutex itself, and go on once it is let go.
	{
		constexpr int kSlots = zu::combine::kSlots;
		constexpr int kWaiting = kSlots + 6;
		const unsigned long uncombined = zu_uncombined_waits_for_testing();
		g_finished = 0;
		g_go = false;
		// Made before the lock is held: making a thread may allocate.
		pthread_t crowd[kWaiting];
		for (int i = 0; i < kWaiting; ++i)
			CHECK(pthread_create(&crowd[i], nullptr, fill_and_check, reinterpret_cast<void *>(uintptr_t(i + 1))) == 0);
		CHECK(pthread_mutex_lock(&g_mut) == 0);
		g_go = true;
		// Fewer than kSlots may post: this thread may hold a slot from its
		// earlier waits, and a thread just joined may look alive a moment.
		for (int tries = 0; tries < 20000
			&& zu_posted_requests_for_testing() + (zu_uncombined_waits_for_testing() - uncombined) < kWaiting;
			++tries)
			usleep(100);
		const unsigned posted = zu_posted_requests_for_testing();
		const unsigned long without_slot = zu_uncombined_waits_for_testing() - uncombined;
		CHECK(posted + without_slot == kWaiting);
		CHECK(posted <= kSlots && without_slot >= kWaiting - kSlots);
		// Each posted thread's malloc, then its free.
		for (int tries = 0; g_finished < static_cast<int>(posted) && tries < 20000; ++tries)
		{
			zu_serve_posted_for_testing();
			usleep(100);
		}
		CHECK(g_finished == static_cast<int>(posted));
		CHECK(pthread_mutex_unlock(&g_mut) == 0);
		for (pthread_t thread : crowd)
			CHECK(pthread_join(thread, nullptr) == 0);
		CHECK(g_finished == kWaiting);
		CHECK(zu_test::check_heap(false) == nullptr);
	}
	// A request that waits long (the program holds the lock) sleeps
	// instead of spinning, and the holder that serves it wakes it: its
	// malloc returns while the lock is still held. Its free, posted next,
	// sleeps too; nobody serves it, as the program lets the lock go
	// itself, so the thread wakes on its own, takes the lock and serves it.
	g_allocated = 0;
	CHECK(pthread_mutex_lock(&g_mut) == 0);
	CHECK(pthread_create(&waiter, nullptr, allocate_once, nullptr) == 0);
	for (int tries = 0; zu_sleeping_waiters_for_testing() == 0 && tries < 10000; ++tries)
		usleep(100);
	CHECK(zu_sleeping_waiters_for_testing() == 1);
	CHECK(g_allocated == 0);
	zu_serve_posted_for_testing();
	for (int tries = 0; g_allocated == 0 && tries < 10000; ++tries)
		usleep(100);
	CHECK(g_allocated == 1);
	for (int tries = 0; zu_sleeping_waiters_for_testing() == 0 && tries < 10000; ++tries)
		usleep(100);
	CHECK(zu_sleeping_waiters_for_testing() == 1);
	CHECK(pthread_mutex_unlock(&g_mut) == 0);
	CHECK(pthread_join(waiter, nullptr) == 0);
	CHECK(zu_sleeping_waiters_for_testing() == 0);
	CHECK(zu_test::check_heap(false) == nullptr);
	// Every holder serves what is posted before it lets the lock go, a dump
	// too: a malloc posted while a dump holds the lock (it waits on a full
	// pipe) is served by the dump, so a thread asleep on its request
	// returns when the dump is done, whoever takes the lock next.
	char *const big = static_cast<char *>(malloc(200000));
	CHECK(big != nullptr);
	memset(big, 'd', 200000);
	const unsigned long served_before_dump = zu_combined_requests_for_testing();
	g_allocated = 0;
	CHECK(pipe(g_dump_pipe) == 0);
	pthread_t dumper;
	CHECK(pthread_create(&dumper, nullptr, dump_into_pipe, nullptr) == 0);
	for (int queued = 0, tries = 0; queued < 65536 && tries < 10000; ++tries)
	{
		CHECK(ioctl(g_dump_pipe[0], FIONREAD, &queued) == 0);
		usleep(100);
	}
	CHECK(pthread_create(&waiter, nullptr, allocate_once, nullptr) == 0);
	for (int tries = 0; zu_posted_requests_for_testing() == 0 && tries < 10000; ++tries)
		usleep(100);
	CHECK(zu_posted_requests_for_testing() == 1);
	char drained[4096];
	while (read(g_dump_pipe[0], drained, sizeof drained) > 0)
	{
	}
	close(g_dump_pipe[0]);
	CHECK(pthread_join(dumper, nullptr) == 0);
	CHECK(pthread_join(waiter, nullptr) == 0);
	CHECK(g_allocated == 1);
	CHECK(zu_combined_requests_for_testing() > served_before_dump);
	free(big);
	CHECK(zu_test::check_heap(false) == nullptr);
	// In a fork's child, the other threads' slots are free for its own.
	const pid_t slots_pid = fork();
	CHECK(slots_pid >= 0);
	if (slots_pid == 0)
	{
		for (int i = 0; i < 3; ++i)
			CHECK(waited_once_combined());
		_exit(0);
	}
	CHECK(waitpid(slots_pid, &status, 0) == slots_pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	// realloc, the aligned routines and malloc_usable_size wait as malloc
	// and free do: while the program holds the lock, the holder serves
	// them. A shrink in place is one request; a move, three (the resize,
	// then malloc and free); malloc_usable_size one, and posix_memalign
	// and its free two. All are served here (a holder serves what is
	// posted while it finds some, so one turn may serve several), and the
	// thread returns while the lock is still held.
	g_resized = static_cast<char *>(malloc(100));
	CHECK(g_resized != nullptr);
	memset(g_resized, 'r', 100);
	char *const first = g_resized;
	const unsigned long served_before = zu_combined_requests_for_testing();
	CHECK(pthread_mutex_lock(&g_mut) == 0);
	pthread_t caller;
	CHECK(pthread_create(&caller, nullptr, other_entry_points, nullptr) == 0);
	int turns = 0;  // turns that found a request
	while (!g_calls_done)
		if (zu_posted_requests_for_testing() != 0)
		{
			zu_serve_posted_for_testing();
			++turns;
		}
		else
			usleep(100);
	CHECK(pthread_join(caller, nullptr) == 0);
	CHECK(pthread_mutex_unlock(&g_mut) == 0);
	CHECK(turns > 0 && zu_combined_requests_for_testing() == served_before + 7);
	CHECK(g_shrunk == first && g_resized != first && g_usable >= 100000);
	CHECK(g_aligned != nullptr && reinterpret_cast<uintptr_t>(g_aligned) % 256 == 0);
	for (int i = 0; i < 48; ++i)
		CHECK(g_resized[i] == 'r');
	free(g_resized);
	CHECK(zu_test::check_heap(false) == nullptr);
	// A thread queued in the lock itself ends a holder's turn after the
	// pass it is in: of eight threads that keep posting, the holder serves
	// the eight requests that one pass finds, not those they post again
	// as they are answered (while the pass serves the others).
	{
		// Started before the lock is held: pthread_create may allocate.
		pthread_t posters[8];
		for (pthread_t &poster : posters)
			CHECK(pthread_create(&poster, nullptr, post_until_stopped, nullptr) == 0);
		pthread_t queued;
		CHECK(pthread_create(&queued, nullptr, take_the_lock_queued, nullptr) == 0);
		CHECK(pthread_mutex_lock(&g_mut) == 0);
		g_start_posting = true;
		for (int tries = 0;
			(zu_posted_requests_for_testing() < 8 || zu_queued_for_lock_for_testing() == 0) && tries < 10000; ++tries)
			usleep(100);
		CHECK(zu_posted_requests_for_testing() == 8 && zu_queued_for_lock_for_testing() == 1);
		const unsigned long calls = g_posting_calls;
		zu_serve_posted_for_testing();
		for (int tries = 0; g_posting_calls < calls + 8 && tries < 10000; ++tries)
			usleep(100);
		usleep(20 * 1000);
		CHECK(g_posting_calls == calls + 8);
		g_keep_posting = false;
		CHECK(pthread_mutex_unlock(&g_mut) == 0);
		for (pthread_t poster : posters)
			CHECK(pthread_join(poster, nullptr) == 0);
		CHECK(pthread_join(queued, nullptr) == 0);
		CHECK(zu_test::check_heap(false) == nullptr);
	}
	// A signal to a thread whose malloc is posted and waits (the program
	// holds the lock), with a handler that allocates: the handler's call
	// must not touch the posted request. It waits for the lock, and serves
	// the request as it lets go; each call returns a block of its own.
	{
		struct sigaction nested = {};
		nested.sa_handler = on_nested_signal;
		CHECK(sigaction(SIGUSR1, &nested, nullptr) == 0);
		CHECK(pthread_mutex_lock(&g_mut) == 0);
		CHECK(pthread_create(&waiter, nullptr, allocate_and_keep, nullptr) == 0);
		for (int tries = 0; zu_posted_requests_for_testing() == 0 && tries < 10000; ++tries)
			usleep(100);
		CHECK(zu_posted_requests_for_testing() == 1);
		CHECK(pthread_kill(waiter, SIGUSR1) == 0);
		for (int tries = 0; g_posted_in_handler == 0 && tries < 10000; ++tries)
			usleep(100);
		CHECK(g_posted_in_handler == 1);
		usleep(20 * 1000);
		CHECK(g_handler_block == nullptr && g_waiter_block == nullptr);
		CHECK(pthread_mutex_unlock(&g_mut) == 0);
		CHECK(pthread_join(waiter, nullptr) == 0);
		CHECK(g_waiter_block != nullptr && g_handler_block != nullptr && g_waiter_block != g_handler_block);
		for (int i = 0; i < 100; ++i)
			CHECK(static_cast<char *>(g_waiter_block)[i] == 'w' && static_cast<char *>(g_handler_block)[i] == 'h');
		free(g_waiter_block);
		free(g_handler_block);
		CHECK(zu_test::check_heap(false) == nullptr);
	}
	// Signals whose handler allocates, sent to four churning threads as fast
	// as they come, so that some land in every part of a call.
	{
		on_signal(SIGUSR2, on_stress_signal);
		pthread_t churners[4];
		g_churners_done = 0;
		start_four(churners, long_churn_thread, 40);
		unsigned long sent = 0;
		while (g_churners_done < 4)
		{
			pthread_kill(churners[sent % 4], SIGUSR2);
			++sent;
			if (sent % 16 == 0)
				usleep(50);
		}
		for (pthread_t thread : churners)
			CHECK(pthread_join(thread, nullptr) == 0);
		CHECK(g_handler_blocks > 0 && g_handler_refusals > 0 && g_handler_infos > 0 && g_handler_infos_refused > 0);
		fprintf(stderr, "lock_skip_probe: %lu signals inside the churn: %u blocks, %u refused; mallinfo2 %u served, "
						"%u refused\n",
			sent, g_handler_blocks.load(), g_handler_refusals.load(), g_handler_infos.load(),
			g_handler_infos_refused.load());
		CHECK(zu_test::check_heap(false) == nullptr);
	}
	// Forks with a handler that allocates in the forking thread: before,
	// one that landed while the fork held the lock waited for it for ever.
	{
		on_signal(SIGPROF, on_fork_tick);
		pthread_t churners[4];
		start_four(churners, churn_until_stopped, 60);
		const itimerval every = {{0, 50}, {0, 50}};
		CHECK(setitimer(ITIMER_PROF, &every, nullptr) == 0);
		// 200 forks at least, more (up to 1 500) while too few ticks landed
		// where they count: on one core, a few in 200 forks.
		int forks = 0;
		for (; forks < 200 || (forks < 1500 && (g_fork_served < 3 || g_fork_infos == 0)); ++forks)
		{
			const pid_t pid = fork();
			CHECK(pid >= 0);
			if (pid == 0)
			{
				void *block = malloc(1000);
				free(block);
				_exit(block != nullptr && zu_test::check_heap(false) == nullptr ? 0 : 1);
			}
			while (waitpid(pid, &status, 0) != pid)
				CHECK(errno == EINTR);
			CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
		}
		const itimerval off = {};
		CHECK(setitimer(ITIMER_PROF, &off, nullptr) == 0);
		g_stop_churn = true;
		for (pthread_t thread : churners)
			CHECK(pthread_join(thread, nullptr) == 0);
		CHECK(g_fork_served > 0 && g_fork_infos > 0);
		fprintf(stderr, "lock_skip_probe: ticks while %d forks held the lock: %u served, %u refused\n", forks,
			g_fork_served.load(), g_fork_refused.load());
		CHECK(zu_test::check_heap(false) == nullptr);
	}
	puts("lock_skip_probe: ok");
	return 0;
}
