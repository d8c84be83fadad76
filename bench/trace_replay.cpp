// bench_trace_replay: replays an allocation trace (trace_format.h) against
// the allocator that is loaded, and reports the allocator's own time.
//
//   bench_trace_replay TRACE            replay; prints name=value fields
//   bench_trace_replay --print TRACE    the records as text, one per line
//
// Before the clock starts, the whole trace is read and turned into a
// program of operations on slots: every pointer the traced program held is
// given a slot, a small integer, for as long as it was live, and a slot
// freed is given to the next pointer, so the replay indexes an array the
// size of the program's live set and does no hashing. The pre-pass works in
// memory of its own mappings, never the allocator's, so the heap under test
// starts as the program's did.
//
// The operations run single-threaded in the order the calls were made,
// whatever thread made them: the figure is the allocator's cost per call
// on the program's sequence of requests, not its behaviour under
// contention. Each block that a call returns gets its first byte written,
// as a program would. The same loop then runs with every allocator call
// replaced by a stand-in that returns a fixed address: that is the cost of
// reading the trace and storing the slots, and
//     alloc_ns = replay_ns - read_ns
// is what the allocator itself costs, page faults on first touch included.
//
// Peak memory: the process's high-water mark is reset when the replay
// starts (/proc/self/clear_refs), and peak_rss_kib is how far above the
// resident size at that moment it rose: the program's heap as this
// allocator lays it out, without the trace.
//
// A trace can disagree with itself where threads raced between a call and
// its record (a realloc's old block taken by another thread before the
// realloc was recorded): a pointer returned while still live ends its old
// life there, and a free of a pointer not live is dropped. Both are counted.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <malloc.h>

#include "driver_common.h"
#include "trace_format.h"

namespace {

// Memory straight from the kernel, zeroed, released at scope exit.
class Mapping
{
public:
	Mapping() = default;
	explicit Mapping(size_t bytes) : bytes_(bytes)
	{
		if (bytes == 0)
			return;
		void *map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		data_ = map == MAP_FAILED ? nullptr : map;
	}
	Mapping(const Mapping &) = delete;
	Mapping &operator=(const Mapping &) = delete;
	Mapping(Mapping &&other) noexcept : data_(other.data_), bytes_(other.bytes_) { other.data_ = nullptr; }
	Mapping &operator=(Mapping &&other) noexcept
	{
		if (this != &other)
		{
			release();
			data_ = other.data_;
			bytes_ = other.bytes_;
			other.data_ = nullptr;
		}
		return *this;
	}
	~Mapping() { release(); }

	template <typename T>
	[[nodiscard]] T *as() const
	{
		return static_cast<T *>(data_);
	}
	[[nodiscard]] bool ok() const { return data_ != nullptr; }

private:
	void release()
	{
		if (data_ != nullptr)
			munmap(data_, bytes_);
		data_ = nullptr;
	}

	void *data_ = nullptr;
	size_t bytes_ = 0;
};

// The trace file, read whole into a mapping of its own.
struct Trace
{
	Mapping memory;
	const trace_header *header = nullptr;
	const trace_record *records = nullptr;
	uint64_t count = 0; // records in the file, finished or not
};

[[nodiscard]] bool read_trace(const char *path, Trace &trace)
{
	const int fd = open(path, O_RDONLY | O_CLOEXEC);
	struct stat info{};
	if (fd < 0 || fstat(fd, &info) != 0 || static_cast<size_t>(info.st_size) < sizeof(trace_header))
	{
		std::fprintf(stderr, "%s: cannot read a trace header\n", path);
		if (fd >= 0)
			close(fd);
		return false;
	}
	trace_header header{};
	if (pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) || header.magic != TRACE_MAGIC
		|| header.record_size != sizeof(trace_record))
	{
		std::fprintf(stderr, "%s: not a trace of this format\n", path);
		close(fd);
		return false;
	}
	// The recorder leaves the file at its full capacity, mostly holes; only
	// the claimed records are read.
	uint64_t count = header.calls < header.capacity ? header.calls : header.capacity;
	const uint64_t available = (static_cast<uint64_t>(info.st_size) - sizeof header) / sizeof(trace_record);
	if (count > available)
		count = available;
	const size_t bytes = sizeof header + count * sizeof(trace_record);
	trace.memory = Mapping(bytes);
	if (!trace.memory.ok())
	{
		std::fprintf(stderr, "%s: no memory for %zu bytes\n", path, bytes);
		close(fd);
		return false;
	}
	char *out = trace.memory.as<char>();
	for (size_t done = 0; done < bytes;)
	{
		const ssize_t got = pread(fd, out + done, bytes - done, static_cast<off_t>(done));
		if (got <= 0)
		{
			std::fprintf(stderr, "%s: short read\n", path);
			close(fd);
			return false;
		}
		done += static_cast<size_t>(got);
	}
	close(fd);
	trace.header = trace.memory.as<trace_header>();
	trace.records = reinterpret_cast<const trace_record *>(trace.header + 1);
	trace.count = count;
	return true;
}

// One operation of the replay. `slot` receives the result; `argument` is
// the slot whose pointer is passed in (0 holds a null pointer).
struct Operation
{
	uint64_t size;
	uint32_t slot;
	uint32_t argument;
	uint32_t extra;
	uint16_t op;
};

// Live pointer -> slot, open addressing with linear probing and deletion by
// backward shift (no tombstones). Grows by doubling past half full.
class SlotTable
{
public:
	[[nodiscard]] bool init(size_t capacity)
	{
		capacity_ = capacity;
		entries_ = Mapping(capacity * sizeof(Entry));
		return entries_.ok();
	}

	// The slot of a live pointer, or 0.
	[[nodiscard]] uint32_t find(uint64_t pointer) const
	{
		const Entry *entries = entries_.as<Entry>();
		for (size_t i = home(pointer);; i = (i + 1) & (capacity_ - 1))
		{
			if (entries[i].pointer == pointer)
				return entries[i].slot;
			if (entries[i].pointer == 0)
				return 0;
		}
	}

	[[nodiscard]] bool insert(uint64_t pointer, uint32_t slot)
	{
		if ((used_ + 1) * 2 > capacity_ && !grow())
			return false;
		place(entries_.as<Entry>(), pointer, slot);
		++used_;
		return true;
	}

	void erase(uint64_t pointer)
	{
		Entry *entries = entries_.as<Entry>();
		const size_t mask = capacity_ - 1;
		size_t hole = home(pointer);
		while (entries[hole].pointer != pointer)
		{
			if (entries[hole].pointer == 0)
				return;
			hole = (hole + 1) & mask;
		}
		// Pull back every later entry of the run that may sit in the hole.
		for (size_t next = (hole + 1) & mask; entries[next].pointer != 0; next = (next + 1) & mask)
		{
			const size_t want = home(entries[next].pointer);
			if (((next - want) & mask) >= ((next - hole) & mask))
			{
				entries[hole] = entries[next];
				hole = next;
			}
		}
		entries[hole] = Entry{};
		--used_;
	}

private:
	struct Entry
	{
		uint64_t pointer;
		uint32_t slot;
	};

	[[nodiscard]] size_t home(uint64_t pointer) const
	{
		return static_cast<size_t>((pointer * 0x9e3779b97f4a7c15ULL) >> 20) & (capacity_ - 1);
	}

	void place(Entry *entries, uint64_t pointer, uint32_t slot) const
	{
		size_t i = home(pointer);
		while (entries[i].pointer != 0)
			i = (i + 1) & (capacity_ - 1);
		entries[i] = Entry{pointer, slot};
	}

	[[nodiscard]] bool grow()
	{
		const size_t old_capacity = capacity_;
		Mapping bigger(old_capacity * 2 * sizeof(Entry));
		if (!bigger.ok())
			return false;
		capacity_ = old_capacity * 2;
		const Entry *old = entries_.as<Entry>();
		for (size_t i = 0; i < old_capacity; ++i)
			if (old[i].pointer != 0)
				place(bigger.as<Entry>(), old[i].pointer, old[i].slot);
		entries_ = static_cast<Mapping &&>(bigger);
		return true;
	}

	Mapping entries_;
	size_t capacity_ = 0;
	size_t used_ = 0;
};

struct Program
{
	Mapping memory;
	const Operation *operations = nullptr;
	uint64_t count = 0;
	uint32_t slots = 0;          // slots used, the null and discard slots included
	uint64_t lost_lives = 0;     // pointers returned while still live
	uint64_t dropped_frees = 0;  // frees of pointers that were not live
	uint64_t unfinished = 0;     // records claimed but never written
};

// Turns the trace into slot operations. Slot 0 holds the null pointer for
// free(NULL) and realloc(NULL, n). A result that was null in the trace goes
// to slot 1, which nothing reads: whatever the allocator under test returns
// there stays allocated, as the traced program never freed it.
[[nodiscard]] bool compile(const Trace &trace, Program &program)
{
	program.memory = Mapping(trace.count * sizeof(Operation) + sizeof(Operation));
	Mapping free_slots(trace.count * sizeof(uint32_t) + sizeof(uint32_t));
	SlotTable table;
	if (!program.memory.ok() || !free_slots.ok() || !table.init(1 << 16))
		return false;
	Operation *out = program.memory.as<Operation>();
	uint32_t *stack = free_slots.as<uint32_t>();
	size_t stacked = 0;
	uint32_t next_slot = 2;
	uint64_t count = 0;

	auto release = [&](uint64_t pointer) {
		const uint32_t slot = table.find(pointer);
		if (slot != 0)
		{
			table.erase(pointer);
			stack[stacked++] = slot;
		}
		return slot;
	};
	auto take = [&](uint64_t pointer) -> uint32_t {
		if (pointer == 0)
			return 1;
		if (release(pointer) != 0)
			++program.lost_lives;
		const uint32_t slot = stacked != 0 ? stack[--stacked] : next_slot++;
		return table.insert(pointer, slot) ? slot : UINT32_MAX;
	};

	for (uint64_t i = 0; i < trace.count; ++i)
	{
		const trace_record &record = trace.records[i];
		Operation operation{record.size, 0, 0, record.extra, record.op};
		switch (record.op)
		{
		case TRACE_FREE:
			if (record.argument != 0)
			{
				operation.argument = release(record.argument);
				if (operation.argument == 0)
				{
					++program.dropped_frees;
					continue;
				}
			}
			break;
		case TRACE_REALLOC:
			if (record.argument != 0)
			{
				operation.argument = table.find(record.argument);
				if (operation.argument == 0)
				{
					// realloc of a block that the trace never saw: the
					// replay makes it a fresh block.
					++program.dropped_frees;
				}
				// A failed realloc keeps the old block, and realloc(p, 0)
				// that returns null has released it.
				if (record.result == 0 && record.size != 0)
				{
					operation.slot = operation.argument != 0 ? operation.argument : 1;
					break;
				}
				if (operation.argument != 0)
					release(record.argument);
			}
			operation.slot = take(record.result);
			break;
		case TRACE_MALLOC:
		case TRACE_CALLOC:
		case TRACE_POSIX_MEMALIGN:
		case TRACE_ALIGNED_ALLOC:
		case TRACE_MEMALIGN:
			operation.slot = take(record.result);
			break;
		default:
			++program.unfinished;
			continue;
		}
		if (operation.slot == UINT32_MAX)
			return false;
		out[count++] = operation;
	}
	program.operations = out;
	program.count = count;
	program.slots = next_slot;
	return true;
}

// The real allocator calls.
struct Allocate
{
	static void *malloc(size_t size) { return ::malloc(size); }
	static void *calloc(size_t count, size_t size) { return ::calloc(count, size); }
	static void *realloc(void *block, size_t size) { return ::realloc(block, size); }
	static void free(void *block) { ::free(block); }
	static void *posix_memalign(size_t alignment, size_t size)
	{
		void *block = nullptr;
		return ::posix_memalign(&block, alignment, size) == 0 ? block : nullptr;
	}
	static void *aligned_alloc(size_t alignment, size_t size) { return ::aligned_alloc(alignment, size); }
	static void *memalign(size_t alignment, size_t size) { return ::memalign(alignment, size); }
};

// Stand-ins that cost what a call through the trace costs without the
// allocator: every one returns the same cell, which the loop then writes.
struct Pretend
{
	static inline unsigned char cell[64];
	static void *give()
	{
		void *block = cell;
		asm volatile("" : "+r"(block));
		return block;
	}
	static void *malloc(size_t) { return give(); }
	static void *calloc(size_t, size_t) { return give(); }
	static void *realloc(void *, size_t) { return give(); }
	static void free(void *block) { zu_bench::keep(block); }
	static void *posix_memalign(size_t, size_t) { return give(); }
	static void *aligned_alloc(size_t, size_t) { return give(); }
	static void *memalign(size_t, size_t) { return give(); }
};

template <typename Calls>
uint64_t run(const Program &program, void **slots)
{
	const uint64_t start = zu_bench::now_ns();
	for (uint64_t i = 0; i < program.count; ++i)
	{
		const Operation &operation = program.operations[i];
		void *block;
		switch (operation.op)
		{
		case TRACE_FREE:
			Calls::free(slots[operation.argument]);
			continue;
		case TRACE_MALLOC:
			block = Calls::malloc(operation.size);
			break;
		case TRACE_CALLOC:
			block = Calls::calloc(operation.extra, operation.size);
			break;
		case TRACE_REALLOC:
			block = Calls::realloc(slots[operation.argument], operation.size);
			break;
		case TRACE_POSIX_MEMALIGN:
			block = Calls::posix_memalign(operation.extra, operation.size);
			break;
		case TRACE_ALIGNED_ALLOC:
			block = Calls::aligned_alloc(operation.extra, operation.size);
			break;
		default:
			block = Calls::memalign(operation.extra, operation.size);
			break;
		}
		// A failed call leaves the slot as it was: a failed realloc keeps
		// its block.
		if (block != nullptr)
		{
			*static_cast<volatile unsigned char *>(block) = static_cast<unsigned char>(i);
			slots[operation.slot] = block;
		}
	}
	return zu_bench::now_ns() - start;
}

// A /proc/self/status field in KiB, read without the allocator.
long status_kib(const char *field)
{
	char text[4096];
	const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	const ssize_t got = read(fd, text, sizeof text - 1);
	close(fd);
	if (got <= 0)
		return -1;
	text[got] = '\0';
	const char *found = std::strstr(text, field);
	return found != nullptr ? std::strtol(found + std::strlen(field), nullptr, 10) : -1;
}

bool reset_peak()
{
	const int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	const bool done = write(fd, "5", 1) == 1;
	close(fd);
	return done;
}

const char *const op_names[TRACE_OP_COUNT] = {"unfinished", "malloc", "free", "calloc", "realloc",
                                              "posix_memalign", "aligned_alloc", "memalign"};

int print(const Trace &trace)
{
	std::printf("# program=%s pid=%u calls=%llu capacity=%llu\n", trace.header->program, trace.header->pid,
		static_cast<unsigned long long>(trace.header->calls),
		static_cast<unsigned long long>(trace.header->capacity));
	for (uint64_t i = 0; i < trace.count; ++i)
	{
		const trace_record &r = trace.records[i];
		std::printf("%u %s extra=%u size=%llu argument=%#llx result=%#llx\n", r.thread,
			r.op < TRACE_OP_COUNT ? op_names[r.op] : "?", r.extra, static_cast<unsigned long long>(r.size),
			static_cast<unsigned long long>(r.argument), static_cast<unsigned long long>(r.result));
	}
	return 0;
}

}  // namespace

int main(int argc, char **argv)
{
	const bool printing = argc == 3 && std::strcmp(argv[1], "--print") == 0;
	if (argc != 2 && !printing)
	{
		std::fprintf(stderr, "usage: %s [--print] TRACE\n", argv[0]);
		return 2;
	}
	Program program;
	uint64_t calls = 0;
	{
		Trace trace;
		if (!read_trace(argv[argc - 1], trace))
			return 1;
		if (printing)
			return print(trace);
		calls = trace.header->calls;
		if (!compile(trace, program))
		{
			std::fprintf(stderr, "%s: no memory for the replay's tables\n", argv[1]);
			return 1;
		}
	}
	// Both loops write the same slots, so the array is touched before either
	// is timed.
	Mapping slot_memory(program.slots * sizeof(void *));
	if (!slot_memory.ok())
		return 1;
	void **slots = slot_memory.as<void *>();
	std::memset(static_cast<void *>(slots), 0, program.slots * sizeof(void *));

	uint64_t read_ns = run<Pretend>(program, slots);
	const long before_kib = status_kib("VmRSS:");
	const bool peak_known = reset_peak();
	const uint64_t replay_ns = run<Allocate>(program, slots);
	const long peak_kib = status_kib("VmHWM:");
	// The stand-in loop once more: its faster run is its cost, since it
	// does the same work every time.
	const uint64_t again = run<Pretend>(program, slots);
	if (again < read_ns)
		read_ns = again;

	const uint64_t alloc_ns = replay_ns > read_ns ? replay_ns - read_ns : 0;
	std::printf("ops=%llu calls=%llu slots=%u replay_ns=%llu read_ns=%llu alloc_ns=%llu alloc_ns_per_op=%.2f "
	            "lost_lives=%llu dropped_frees=%llu unfinished=%llu peak_rss_kib=%ld\n",
		static_cast<unsigned long long>(program.count), static_cast<unsigned long long>(calls), program.slots,
		static_cast<unsigned long long>(replay_ns), static_cast<unsigned long long>(read_ns),
		static_cast<unsigned long long>(alloc_ns),
		program.count != 0 ? static_cast<double>(alloc_ns) / static_cast<double>(program.count) : 0.0,
		static_cast<unsigned long long>(program.lost_lives), static_cast<unsigned long long>(program.dropped_frees),
		static_cast<unsigned long long>(program.unfinished),
		peak_known && peak_kib >= 0 && before_kib >= 0 ? peak_kib - before_kib : -1L);
	return 0;
}
