// bench_churn: keeps a set of live blocks and, each step, frees a random
// one and allocates a new one of a random size in its place: the steady
// state of a long-running program's heap. With --threads T the blocks are
// split into T sets, each churned by a thread of its own, and the figure is
// the throughput of them all together. With --aligned-every K, every Kth
// new block comes from posix_memalign with --alignment bytes (64 unless
// given). With --realloc-every K, every Kth step reallocs the block it
// picked to a new random size in place of freeing it and allocating
// another (each such step counts as a pair). With --steps-per-thread S
// (threads only), each set's thread ends after S steps and a new thread
// goes on with the set: a program whose threads come and go. With
// --idle-threads I, I more threads start before the set is filled and
// sleep until the run is over: a program whose other threads do not
// allocate, one that only has threads.
//
// A run stops after --steps steps or once --budget-ms milliseconds have
// passed, whichever comes first, so a slow allocator is measured over
// fewer steps instead of running for ever. The set is filled before the
// clock starts. Prints one line of name=value fields: the pairs done, the
// nanoseconds of wall time per malloc+free pair, failed allocations and
// the peak resident size.
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "driver_common.h"

namespace {

struct Settings
{
	uint64_t live = 10000;
	uint64_t min = 16;
	uint64_t max = 64;
	uint64_t threads = 1;
	uint64_t steps = 1000000;
	uint64_t budget_ms = 1000;
	uint64_t seed = 1;
	uint64_t aligned_every = 0;  // 0: every block from malloc
	uint64_t alignment = 64;
	uint64_t realloc_every = 0;  // 0: no step reallocs
	uint64_t steps_per_thread = 0;  // 0: one thread churns its set to the end
	uint64_t idle_threads = 0;
};

// Threads that sleep in a read of a pipe until it closes.
class IdleThreads
{
public:
	explicit IdleThreads(uint64_t count)
	{
		if (count == 0 || pipe(fds_) != 0)
			return;
		for (uint64_t i = 0; i < count; ++i)
			threads_.emplace_back([fd = fds_[0]] {
				char byte;
				while (read(fd, &byte, 1) > 0)
				{
				}
			});
	}
	~IdleThreads()
	{
		if (threads_.empty())
			return;
		close(fds_[1]);
		for (std::thread &thread : threads_)
			thread.join();
		close(fds_[0]);
	}
	IdleThreads(const IdleThreads &) = delete;
	IdleThreads &operator=(const IdleThreads &) = delete;

private:
	int fds_[2] = {-1, -1};
	std::vector<std::thread> threads_;
};

// What a step does besides free and malloc; each kind is a separate
// instantiation, so the plain churn runs the same code without the others.
enum class Kind
{
	plain,
	aligned,  // every aligned_every-th block from posix_memalign
	reallocs, // every realloc_every-th step a realloc
};

// One set of live blocks and the generator that churns it.
template <Kind K>
class Worker
{
public:
	Worker(const Settings &settings, uint64_t live, uint64_t steps, uint64_t seed)
		: settings_(settings), live_(live), steps_(steps), random_(seed)
	{
	}

	// Allocates the set; not timed. The slot array is a block of the
	// allocator under test like any other.
	void fill()
	{
		slots_ = static_cast<void **>(malloc(live_ * sizeof(void *)));
		if (slots_ == nullptr)
		{
			live_ = 0;
			++failed_;
			return;
		}
		for (uint64_t i = 0; i < live_; ++i)
			slots_[i] = allocate(i);
	}

	// Churns from where the last call stopped, for at most limit steps;
	// true once the churn is over (its steps done or the deadline passed).
	bool run(uint64_t deadline_ns, uint64_t limit = UINT64_MAX)
	{
		const uint64_t end = steps_ - step_ > limit ? step_ + limit : steps_;
		for (; step_ < end && live_ != 0; ++step_)
		{
			const uint64_t step = step_;
			// The clock is read every 32 steps: often enough that a slow
			// allocator overshoots its budget by little, rarely enough
			// that it costs a fast one next to nothing.
			if ((step & 31) == 0 && zu_bench::now_ns() >= deadline_ns)
				return true;
			const uint64_t victim = random_.below(live_);
			if constexpr (K == Kind::reallocs)
				if (step % settings_.realloc_every == 0)
				{
					resize(victim, step);
					continue;
				}
			free(slots_[victim]);
			slots_[victim] = allocate(step);
		}
		return step_ == steps_ || live_ == 0;
	}

	// Not timed.
	void release()
	{
		for (uint64_t i = 0; i < live_; ++i)
			free(slots_[i]);
		free(slots_);
	}

	uint64_t pairs() const { return step_; }
	uint64_t failed() const { return failed_; }

private:
	// Every block gets one word written, as a program would: the page it
	// lands on is touched, and the store cannot be optimised away.
	void *allocate(uint64_t stamp)
	{
		void *block = nullptr;
		if constexpr (K == Kind::aligned)
		{
			const size_t size = random_.between(settings_.min, settings_.max);
			if (stamp % settings_.aligned_every != 0)
				block = malloc(size);
			else if (posix_memalign(&block, settings_.alignment, size) != 0)
				block = nullptr;
		}
		else
			block = malloc(random_.between(settings_.min, settings_.max));
		return written(block, stamp);
	}

	// The word written into a new block, or the failure counted.
	void *written(void *block, uint64_t stamp)
	{
		if (block == nullptr)
			++failed_;
		else
			*static_cast<uint64_t *>(block) = stamp;
		zu_bench::keep(block);
		return block;
	}

	// A failed realloc leaves the old block in its slot.
	void resize(uint64_t victim, uint64_t stamp)
	{
		if (void *block = written(realloc(slots_[victim], random_.between(settings_.min, settings_.max)), stamp))
			slots_[victim] = block;
	}

	const Settings &settings_;
	uint64_t live_;
	uint64_t steps_;
	zu_bench::Random random_;
	void **slots_ = nullptr;
	uint64_t step_ = 0;
	uint64_t failed_ = 0;
};

// The whole churn with one thread: run in the main thread, so the
// allocator sees a process that never went multi-threaded. Returns the
// nanoseconds of the timed part.
template <class Worker>
uint64_t churn_single(Worker &worker, uint64_t budget_ns)
{
	worker.fill();
	const uint64_t start = zu_bench::now_ns();
	worker.run(start + budget_ns);
	const uint64_t elapsed = zu_bench::now_ns() - start;
	worker.release();
	return elapsed;
}

// Every thread fills its own set, then all start together on a signal and
// the wall time runs until the last one is done.
template <class Worker>
uint64_t churn_threads(std::vector<Worker> &workers, uint64_t budget_ns, uint64_t steps_per_thread)
{
	std::atomic<size_t> filled{0};
	std::atomic<bool> go{false};
	std::atomic<uint64_t> deadline{0};
	std::atomic<uint64_t> last_done{0};
	std::vector<std::thread> threads;
	threads.reserve(workers.size());
	for (Worker &worker : workers)
		threads.emplace_back([&worker, &filled, &go, &deadline, &last_done, steps_per_thread] {
			worker.fill();
			filled.fetch_add(1);
			while (!go.load(std::memory_order_acquire))
				std::this_thread::yield();
			if (steps_per_thread == 0)
				worker.run(deadline.load());
			else
			{
				// This thread waits while each of its successors churns a part.
				bool over = false;
				while (!over)
					std::thread([&] { over = worker.run(deadline.load(), steps_per_thread); }).join();
			}
			const uint64_t done = zu_bench::now_ns();
			uint64_t seen = last_done.load();
			while (seen < done && !last_done.compare_exchange_weak(seen, done))
			{
			}
			worker.release();
		});
	while (filled.load() < workers.size())
		std::this_thread::yield();
	const uint64_t start = zu_bench::now_ns();
	deadline.store(start + budget_ns);
	go.store(true, std::memory_order_release);
	for (std::thread &thread : threads)
		thread.join();
	return last_done.load() - start;
}

// The churn with the settings, and its line of results. Not inlined, so
// that each kind compiles on its own.
template <Kind K>
__attribute__((noinline)) void churn(const Settings &settings)
{
	const uint64_t threads = settings.threads;
	const uint64_t budget_ns = settings.budget_ms * 1000000ULL;
	std::vector<Worker<K>> workers;
	workers.reserve(threads);
	for (uint64_t t = 0; t < threads; ++t)
	{
		const uint64_t live = settings.live / threads + (t < settings.live % threads ? 1 : 0);
		workers.emplace_back(settings, live, settings.steps / threads, settings.seed * 1000 + t);
	}
	const uint64_t elapsed = threads == 1 ? churn_single(workers[0], budget_ns)
	                                      : churn_threads(workers, budget_ns, settings.steps_per_thread);

	uint64_t pairs = 0;
	uint64_t failed = 0;
	for (const Worker<K> &worker : workers)
	{
		pairs += worker.pairs();
		failed += worker.failed();
	}
	std::printf("pairs=%llu ns_per_pair=%.1f failed=%llu peak_rss_kib=%ld\n",
		static_cast<unsigned long long>(pairs),
		pairs != 0 ? static_cast<double>(elapsed) / static_cast<double>(pairs) : 0.0,
		static_cast<unsigned long long>(failed), zu_bench::peak_rss_kib());
}

}  // namespace

int main(int argc, char **argv)
{
	Settings settings;
	const zu_bench::Option options[] = {
		{"live", &settings.live}, {"min", &settings.min}, {"max", &settings.max},
		{"threads", &settings.threads}, {"steps", &settings.steps},
		{"budget-ms", &settings.budget_ms}, {"seed", &settings.seed},
		{"aligned-every", &settings.aligned_every}, {"alignment", &settings.alignment},
		{"realloc-every", &settings.realloc_every}, {"steps-per-thread", &settings.steps_per_thread},
		{"idle-threads", &settings.idle_threads},
	};
	// Every block holds at least the 8-byte word that each step writes.
	if (!zu_bench::parse_options(argc, argv, options) || settings.min < 8 || settings.max < settings.min
		|| settings.threads == 0 || settings.live < settings.threads || settings.alignment < sizeof(void *)
		|| (settings.alignment & (settings.alignment - 1)) != 0
		|| (settings.aligned_every != 0 && settings.realloc_every != 0)
		|| (settings.steps_per_thread != 0 && settings.threads == 1))
		return zu_bench::usage(argv[0], options);

	const IdleThreads idle(settings.idle_threads);
	if (settings.aligned_every != 0)
		churn<Kind::aligned>(settings);
	else if (settings.realloc_every != 0)
		churn<Kind::reallocs>(settings);
	else
		churn<Kind::plain>(settings);
	return 0;
}
