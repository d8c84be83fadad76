// The rest of the C allocation interface: calloc, reallocarray, the aligned
// allocators and malloc_usable_size, their refusals, and their blocks going
// through free and realloc; then threads and fork.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "allocator_calls.h"
#include "fresh_heap.h"
#include "zone_walker.h"
#include "zu_testing.h"

using namespace zu;
using zu_test::check_heap;
using zu_test::in_fresh_heap;
using zu_test::keep;

namespace {

bool aligned(const void *p, size_t alignment)
{
	return reinterpret_cast<uintptr_t>(p) % alignment == 0;
}

}  // namespace

TEST(DropIn, CallocClearsReusedMemoryAndRefusesOverflow)
{
	EXPECT_TRUE(in_fresh_heap([]() -> const char * {
		for (size_t size : {24, 1000, 4000, 100000})
		{
			unsigned char *dirty = static_cast<unsigned char *>(malloc(size));
			memset(dirty, 0xEE, size);
			keep(dirty);
			free(dirty);
			unsigned char *clean = static_cast<unsigned char *>(calloc(size / 8, 8));
			REQUIRE(clean != nullptr);
			for (size_t i = 0; i < size / 8 * 8; ++i)
				REQUIRE(clean[i] == 0);
			free(clean);
		}
		void *zero = calloc(0, 16);
		REQUIRE(zero != nullptr);
		free(zero);
		errno = 0;
		volatile size_t huge = SIZE_MAX / 2 + 2;
		REQUIRE(calloc(huge, 2) == nullptr && errno == ENOMEM);
		errno = 0;
		void *p = malloc(32);
		REQUIRE(reallocarray(p, huge, 2) == nullptr && errno == ENOMEM);
		REQUIRE(is_allocated(block_of(p)));
		void *grown = reallocarray(p, 100, 10);
		REQUIRE(grown != nullptr && block_of(grown)->size >= 1000);
		free(grown);
		return check_heap();
	}));
}

// Every power of two from 1 to 64 KiB, for small, medium and large sizes,
// through each aligned allocator; every block is written in full, sized
// right, released or reallocated, and the zones stay sound.
TEST(DropIn, AlignedAllocatorsHonourEveryAlignment)
{
	std::vector<void *> blocks;
	for (size_t alignment = 1; alignment <= 65536; alignment <<= 1)
	{
		for (size_t size : {0, 1, 24, 64, 100, 3000, 4096, 5000, 70000})
		{
			void *p = nullptr;
			if (alignment >= sizeof(void *))
			{
				ASSERT_EQ(posix_memalign(&p, alignment, size), 0);
				ASSERT_TRUE(aligned(p, alignment)) << alignment << " " << size;
				ASSERT_GE(malloc_usable_size(p), size);
				memset(p, 0x77, malloc_usable_size(p));
				blocks.push_back(p);
			}
			p = aligned_alloc(alignment, size);
			ASSERT_TRUE(p != nullptr && aligned(p, alignment)) << alignment << " " << size;
			blocks.push_back(p);
			p = memalign(alignment, size);
			ASSERT_TRUE(p != nullptr && aligned(p, alignment)) << alignment << " " << size;
			blocks.push_back(p);
			for (void *q : {blocks[blocks.size() - 1], blocks[blocks.size() - 2]})
			{
				ASSERT_GE(malloc_usable_size(q), size);
				memset(q, 0x77, malloc_usable_size(q));
			}
			ASSERT_EQ(check_heap(), nullptr) << alignment << " " << size;
		}
	}
	void *page = valloc(100);
	ASSERT_TRUE(aligned(page, 4096));
	void *pages = pvalloc(5000);
	ASSERT_TRUE(aligned(pages, 4096));
	ASSERT_GE(malloc_usable_size(pages), 8192u);
	for (void *q : {page, pages})
	{
		memset(q, 0x77, malloc_usable_size(q));
		blocks.push_back(q);
	}
	ASSERT_EQ(check_heap(), nullptr);
	// Half are grown by realloc, which keeps their bytes, the rest released.
	for (size_t i = 0; i < blocks.size(); ++i)
	{
		if (i % 2 == 0)
		{
			const size_t usable = malloc_usable_size(blocks[i]);
			auto *q = static_cast<unsigned char *>(realloc(blocks[i], usable + 100));
			ASSERT_NE(q, nullptr);
			for (size_t k = 0; k < usable; k += 97)
				ASSERT_EQ(q[k], 0x77) << "block " << i;
			blocks[i] = q;
		}
		free(blocks[i]);
	}
	ASSERT_EQ(check_heap(), nullptr);
	EXPECT_EQ(malloc_usable_size(nullptr), 0u);
}

TEST(DropIn, AlignmentRefusals)
{
	void *out = reinterpret_cast<void *>(0x1234);
	for (size_t bad : {0, 1, 2, 4, 12, 24, 48, 100})
	{
		EXPECT_EQ(posix_memalign(&out, bad, 16), EINVAL) << bad;
		EXPECT_EQ(out, reinterpret_cast<void *>(0x1234));
	}
	volatile size_t huge = SIZE_MAX - 100;
	EXPECT_EQ(posix_memalign(&out, 64, huge), ENOMEM);
	EXPECT_EQ(posix_memalign(&out, 1 << 20, huge), ENOMEM);
	EXPECT_EQ(out, reinterpret_cast<void *>(0x1234));
	errno = 0;
	volatile size_t not_a_power = 24;
	EXPECT_EQ(aligned_alloc(not_a_power, 16), nullptr);
	EXPECT_EQ(errno, EINVAL);
	errno = 0;
	EXPECT_EQ(aligned_alloc(64, huge), nullptr);
	EXPECT_EQ(errno, ENOMEM);
	// memalign takes any alignment, raised to a power of two.
	not_a_power = 48;
	void *p = memalign(not_a_power, 10);
	EXPECT_TRUE(aligned(p, 64));
	free(p);
	EXPECT_EQ(pvalloc(huge), nullptr);
	// An alignment beyond the highest power of two a size_t holds.
	errno = 0;
	volatile size_t beyond = (SIZE_MAX >> 1) + 2;
	EXPECT_EQ(memalign(beyond, 16), nullptr);
	EXPECT_EQ(errno, EINVAL);
}

// An aligned TINY or SMALL block is a real block: the gap in front of it
// is a free block, and releasing it merges everything back.
TEST(DropIn, CarvedAlignedBlockLeavesAFreeGap)
{
	EXPECT_TRUE(in_fresh_heap([]() -> const char * {
		void *first = malloc(16);
		void *p = aligned_alloc(256, 48);
		t_zone *zone = g_state.tiny;
		REQUIRE(aligned(p, 256) && block_of(p)->zone == zone && block_of(p)->size == 48);
		t_block *gap = successor(block_of(first));
		REQUIRE(!is_allocated(gap) && successor(gap) == block_of(p));
		REQUIRE(check_heap() == nullptr);
		free(p);
		free(first);
		REQUIRE(first_block(zone)->size == 12224 && !is_allocated(first_block(zone)));
		return check_heap();
	}));
}

// Eight threads allocate, fill, check and release at random with every
// entry point; a corrupted pattern or a broken zone fails the test.
TEST(DropInThreads, EightThreadsKeepTheirBytes)
{
	std::atomic<bool> failed{false};
	auto worker = [&failed](unsigned seed) {
		std::mt19937 rng(seed);
		struct Live
		{
			unsigned char *p;
			size_t size;
			unsigned char tag;
		};
		std::vector<Live> live;
		live.reserve(256);
		const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(2);
		auto good = [](const Live &l) {
			for (size_t i = 0; i < l.size; ++i)
				if (l.p[i] != l.tag)
					return false;
			return true;
		};
		while (!failed && std::chrono::steady_clock::now() < stop)
		{
			const unsigned op = rng() % 8;
			const size_t size = (rng() % 4 == 0) ? 4097 + rng() % 30000 : rng() % 3000;
			if (op < 3 || live.empty())
			{
				Live l{nullptr, size, static_cast<unsigned char>(rng())};
				void *p = nullptr;
				switch (op % 3)
				{
				case 0: p = malloc(size); break;
				case 1: p = calloc(1, size); break;
				default:
					if (posix_memalign(&p, size_t{16} << (rng() % 8), size) != 0)
						p = nullptr;
				}
				if (p == nullptr)
				{
					failed = true;
					return;
				}
				l.p = static_cast<unsigned char *>(p);
				memset(l.p, l.tag, size);
				live.push_back(l);
			}
			else if (op < 6)
			{
				const size_t i = rng() % live.size();
				if (!good(live[i]))
					failed = true;
				free(live[i].p);
				live[i] = live.back();
				live.pop_back();
			}
			else
			{
				Live &l = live[rng() % live.size()];
				if (!good(l))
					failed = true;
				auto *q = static_cast<unsigned char *>(realloc(l.p, size + 1));
				if (q == nullptr)
				{
					failed = true;
					return;
				}
				for (size_t i = 0; i < std::min(l.size, size + 1); ++i)
					if (q[i] != l.tag)
						failed = true;
				l.p = q;
				l.size = size + 1;
				memset(l.p, l.tag, l.size);
			}
		}
		for (Live &l : live)
		{
			if (!good(l))
				failed = true;
			free(l.p);
		}
	};
	std::vector<std::thread> threads;
	for (unsigned t = 0; t < 8; ++t)
		threads.emplace_back(worker, 1000 + t);
	for (auto &thread : threads)
		thread.join();
	EXPECT_FALSE(failed);
	EXPECT_EQ(check_heap(), nullptr);
}

// fork while other threads allocate: the child must be able to allocate
// (the lock is never inherited held) and exit 0.
TEST(DropInThreads, ForkWhileOtherThreadsAllocate)
{
	std::atomic<bool> stop{false};
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; ++t)
		threads.emplace_back([&stop, t] {
			std::mt19937 rng(t);
			std::vector<void *> blocks(64, nullptr);
			while (!stop)
			{
				void *&slot = blocks[rng() % blocks.size()];
				free(slot);
				slot = malloc(rng() % 9000);
			}
			for (void *p : blocks)
				free(p);
		});
	int failures = 0;
	for (int round = 0; round < 100; ++round)
	{
		const pid_t pid = fork();
		if (pid < 0)
		{
			++failures;
			continue;
		}
		if (pid == 0)
		{
			void *blocks[32];
			for (int i = 0; i < 32; ++i)
				blocks[i] = malloc(static_cast<size_t>(i) * 300);
			for (void *p : blocks)
				free(p);
			_exit(check_heap() == nullptr ? 0 : 3);
		}
		int status = 0;
		// A child that deadlocked would hang here: give it a deadline.
		int waited = 0;
		while (waitpid(pid, &status, WNOHANG) == 0 && waited < 500)
		{
			usleep(10000);
			++waited;
		}
		if (waited == 500)
		{
			kill(pid, SIGKILL);
			waitpid(pid, &status, 0);
			++failures;
		}
		else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
			++failures;
	}
	stop = true;
	for (auto &thread : threads)
		thread.join();
	EXPECT_EQ(failures, 0);
}

// A thread that waits in the lock itself, here a fork's handler, gets it
// while six threads keep the lock busy with the requests they post: they
// let it have the lock first. When they did not, it lost the lock to them
// each time it was let go, and with six cores or more the forks never
// ended. Run in a child under an alarm, so that a hang fails the test; the
// child asserts that some waits did let a fork go first.
TEST(DropInThreads, AForkGetsTheLockFromThreadsThatKeepItBusy)
{
	fflush(stdout);
	const pid_t runner = fork();
	ASSERT_GE(runner, 0);
	if (runner == 0)
	{
		alarm(120);
		std::atomic<bool> stop{false};
		std::vector<std::thread> threads;
		for (unsigned t = 0; t < 6; ++t)
			threads.emplace_back([&stop, t] {
				std::mt19937 rng(t + 1);
				std::vector<unsigned char *> blocks(256, nullptr);
				while (!stop)
				{
					const uint32_t random = rng();
					unsigned char *&slot = blocks[random % blocks.size()];
					if (slot != nullptr)
					{
						if (slot[0] != static_cast<unsigned char>(&slot - blocks.data()))
							_exit(5);
						free(slot);
						slot = nullptr;
						continue;
					}
					const size_t size = 1 + (random >> 8) % (random & 1 ? 300 : 200000);
					switch (random >> 4 & 3)
					{
					case 0: slot = static_cast<unsigned char *>(malloc(size)); break;
					case 1: slot = static_cast<unsigned char *>(calloc(1, size)); break;
					case 2: slot = static_cast<unsigned char *>(memalign(64, size)); break;
					default: slot = static_cast<unsigned char *>(realloc(malloc(8), size));
					}
					if (slot == nullptr)
						_exit(6);
					slot[0] = static_cast<unsigned char>(&slot - blocks.data());
				}
				for (unsigned char *p : blocks)
					free(p);
			});
		int failures = 0;
		for (int round = 0; round < 300; ++round)
		{
			const pid_t pid = fork();
			if (pid == 0)
			{
				void *blocks[32];
				for (int i = 0; i < 32; ++i)
					blocks[i] = malloc(static_cast<size_t>(i) * 500 + 1);
				for (void *p : blocks)
					free(p);
				_exit(0);
			}
			int status = 0;
			if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
				++failures;
		}
		stop = true;
		for (auto &thread : threads)
			thread.join();
		if (failures != 0)
			_exit(3);
		_exit(zu_yielded_waits_for_testing() > 0 ? 0 : 4);
	}
	int status = 0;
	ASSERT_EQ(waitpid(runner, &status, 0), runner);
	ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << " (SIGALRM: the forks hung)";
	EXPECT_EQ(WEXITSTATUS(status), 0) << "3: a child failed, 4: no wait let a fork go first, 5: a block lost its "
										 "byte, 6: a request failed";
}

// A fork leaves the threads queued in the lock behind, and the child starts
// with none queued: its own threads would otherwise wait for a queue that
// nobody leaves. Here the program holds g_mut itself, so the fork goes on
// without taking it, while a thread queues for it in mallinfo2. Nothing
// that may allocate runs while g_mut is held.
TEST(DropInThreads, AForkedChildStartsWithNoThreadQueuedForTheLock)
{
	std::atomic<bool> go{false};
	std::thread queued([&go] {
		while (!go)
			std::this_thread::yield();
		(void)mallinfo2();
	});
	bool seen_queued = false;
	pid_t pid = -1;
	if (pthread_mutex_lock(&g_mut) == 0)
	{
		go = true;
		for (int i = 0; i < 100000 && !seen_queued; ++i)
		{
			seen_queued = zu_queued_for_lock_for_testing() == 1;
			usleep(10);
		}
		if (seen_queued)
		{
			pid = fork();
			if (pid == 0)
				_exit(zu_queued_for_lock_for_testing() == 0 ? 0 : 1);
		}
		pthread_mutex_unlock(&g_mut);
	}
	queued.join();
	ASSERT_TRUE(seen_queued);
	ASSERT_GT(pid, 0);
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child saw a thread queued";
	EXPECT_EQ(zu_queued_for_lock_for_testing(), 0u);
}

// In a process with threads the allocator takes g_mut the way the C
// library does, and leaves in it what the C library would: the owner's
// thread id while it is held (a fork's handler tells by it that its own
// thread holds the lock), no owner and no user once it is let go. Seen by
// a thread that watches the mutex while another one allocates, in a fork's
// child, where the allocating thread's id is not the one it had in the
// parent. Meanwhile the watcher signals the allocating thread as it sees
// it hold the lock, and the handler forks: a fork from inside a call must
// go on, not wait for its own thread's lock (the alarm fails a hang).
namespace {
int g_watched_thread = 0;
std::atomic<unsigned> g_forks_inside{0};
std::atomic<unsigned> g_forks{0};

void fork_in_handler(int)
{
	const int saved_errno = errno;
	if (__atomic_load_n(&g_mut.__data.__owner, __ATOMIC_RELAXED) == g_watched_thread)
		g_forks_inside.fetch_add(1);
	const pid_t pid = fork();
	if (pid == 0)
		_exit(0);
	if (pid > 0)
		waitpid(pid, nullptr, 0);
	g_forks.fetch_add(1);
	errno = saved_errno;
}
}  // namespace

TEST(DropInThreads, TheLockReadsAsTheCLibraryLeavesIt)
{
	// The parent has threads, and has taken the lock with its own id.
	std::thread([] {}).join();
	free(malloc(24));
	fflush(stdout);
	const pid_t runner = fork();
	ASSERT_GE(runner, 0);
	if (runner == 0)
	{
		alarm(60);
		g_watched_thread = static_cast<int>(gettid());
		signal(SIGUSR1, fork_in_handler);
		const pthread_t allocating = pthread_self();
		std::atomic<bool> stop{false};
		std::atomic<unsigned long> ours{0};
		unsigned long foreign = 0;
		std::thread watcher([&] {
			unsigned signals = 0;
			while (!stop)
			{
				if (__atomic_load_n(&g_mut.__data.__lock, __ATOMIC_ACQUIRE) == 0)
					continue;
				const int owner = __atomic_load_n(&g_mut.__data.__owner, __ATOMIC_RELAXED);
				const unsigned users = __atomic_load_n(&g_mut.__data.__nusers, __ATOMIC_RELAXED);
				// 0 between the lock word's change and the owner's.
				if ((owner != 0 && owner != g_watched_thread) || users > 1)
					++foreign;
				else if (owner == g_watched_thread)
				{
					++ours;
					// The next signal once the last one's fork is done.
					if (signals == g_forks && signals < 1000)
					{
						++signals;
						pthread_kill(allocating, SIGUSR1);
					}
				}
			}
		});
		std::mt19937 rng(7);
		const auto start = std::chrono::steady_clock::now();
		while ((ours < 20000 || g_forks_inside < 3) && g_forks < 1000
			&& std::chrono::steady_clock::now() - start < std::chrono::seconds(20))
		{
			void *block = malloc(1 + rng() % 3000);
			keep(block);
			free(block);
		}
		stop = true;
		watcher.join();
		if (foreign != 0)
			_exit(2);
		if (ours < 20000)
			_exit(3);
		if (g_mut.__data.__lock != 0 || g_mut.__data.__owner != 0 || g_mut.__data.__nusers != 0)
			_exit(4);
		if (g_forks_inside == 0 || g_forks == 0)
			_exit(5);
		_exit(0);
	}
	int status = 0;
	ASSERT_EQ(waitpid(runner, &status, 0), runner);
	ASSERT_TRUE(WIFEXITED(status)) << "the child died with signal " << WTERMSIG(status);
	EXPECT_EQ(WEXITSTATUS(status), 0) << "2: a foreign owner or user count; 3: its own id seen too rarely; "
	                                     "4: the mutex not left free; 5: no fork from inside a call";
}

// The random mix of every entry point keeps every zone a valid walk.
TEST(DropIn, RandomMixKeepsTheZonesSound)
{
	std::mt19937 rng(99);
	std::vector<void *> blocks;
	for (int step = 0; step < 4000; ++step)
	{
		const unsigned op = rng() % 7;
		const size_t size = rng() % 3 == 0 ? rng() % 20000 : rng() % 200;
		void *p = nullptr;
		switch (op)
		{
		case 0: p = malloc(size); break;
		case 1: p = calloc(size % 50 + 1, 4); break;
		case 2: ASSERT_EQ(posix_memalign(&p, size_t{8} << (rng() % 12), size), 0); break;
		case 3: p = aligned_alloc(size_t{1} << (rng() % 14), size); break;
		case 4:
			if (!blocks.empty())
			{
				const size_t i = rng() % blocks.size();
				blocks[i] = realloc(blocks[i], size + 1);
				ASSERT_NE(blocks[i], nullptr);
			}
			break;
		default:
			if (!blocks.empty())
			{
				const size_t i = rng() % blocks.size();
				free(blocks[i]);
				blocks[i] = blocks.back();
				blocks.pop_back();
			}
		}
		if (p != nullptr)
			blocks.push_back(p);
		const char *failure = check_heap();
		ASSERT_EQ(failure, nullptr) << "step " << step << ": " << failure;
	}
	for (void *p : blocks)
		free(p);
	ASSERT_EQ(check_heap(), nullptr);
}
