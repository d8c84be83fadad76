// Random pointers handed to free, realloc and malloc_usable_size between
// valid operations, on blocks from malloc and from memalign: inside zones
// at random offsets, near payloads, on the stack, in a foreign mapping,
// freed already, or now and then a live payload. Each such call runs in a
// child of its own: it either does its work correctly (the heap stays
// sound, a realloc keeps the block's bytes, a usable size covers the
// block, and later blocks overlap no live block) or ends in the report
// naming the call and the pointer, and SIGABRT. Nothing else may happen.
//
// And random overflows of a live block into the header behind it, each
// followed, in a child of its own, by one operation that reads that header
// or walks over it, then by a dump of the whole heap: the child either
// ends in the report of the corruption and SIGABRT, or the rewrite was one
// the allocator never reads (padding, the reserved word, or the same
// value) and the heap is sound. A quarter of the overflows instead grow
// the header's size to end on a later block's start, so that the block
// covers others: those must always end in the report. The overflows run
// again in a heap where a quarter of the blocks come from direct add_tiny
// and add_small calls of any size, which put the blocks behind them off
// the 16-byte grid.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "allocator_calls.h"
#include "fresh_heap.h"
#include "xorshift.h"
#include "zone_walker.h"
#include "zu_malloc.h"
#include "zu_malloc_internal.h"

using namespace zu;

#ifndef ZU_SAFETY_FUZZ_ROUNDS
#define ZU_SAFETY_FUZZ_ROUNDS 1500
#endif

namespace {

struct Live
{
	unsigned char *p;
	size_t size;
	unsigned char tag;
};

// Nothing here allocates but the heap under test.
constexpr size_t kLive = 256;
constexpr size_t kFreed = 64;
Live g_live[kLive];
void *g_freed[kFreed];
char g_message[512];
XorShift g_random{0x9e3779b97f4a7c15ull};
unsigned g_aborted = 0;
unsigned g_accepted = 0;
// Of the random pointers, by call (free, realloc, malloc_usable_size):
// those served and those reported.
unsigned g_served_by_call[3] = {};
unsigned g_reported_by_call[3] = {};
unsigned g_grown_found = 0;  // overflows that grew a size, all reported
unsigned g_grown_off_grid_found = 0;  // of those, of a header off the grid
bool g_off_grid_calls = false;  // replace() makes blocks of any size too
unsigned g_in_aligned_large = 0;  // pointers into a LARGE zone with a second header

uint64_t next_random()
{
	return g_random.next();
}

size_t random_size()
{
	switch (next_random() % 4)
	{
	case 0: return next_random() % 64 + 1;
	case 1: return next_random() % 4096 + 1;
	case 2: return next_random() % 20000 + 4097;
	default: return next_random() % 256 + 1;
	}
}

void replace(size_t i)
{
	Live &slot = g_live[i];
	if (slot.p != nullptr)
	{
		free(slot.p);
		g_freed[next_random() % kFreed] = slot.p;
	}
	slot.size = random_size();
	slot.tag = static_cast<unsigned char>(next_random() | 1);
	// A third of the blocks are aligned: carved with a free block in
	// front, or LARGE payloads behind a second header.
	if (g_off_grid_calls && next_random() % 4 == 0)
	{
		slot.size = next_random() % 4096 + 1;
		slot.p = static_cast<unsigned char *>(zu_test::locked([&] {
			return slot.size <= TINY_MAX ? add_tiny(slot.size) : add_small(slot.size);
		}));
	}
	else if (next_random() % 3 == 0)
		slot.p = static_cast<unsigned char *>(memalign(size_t{32} << next_random() % 8, slot.size));
	else
		slot.p = static_cast<unsigned char *>(malloc(slot.size));
	if (slot.p != nullptr)
		memset(slot.p, slot.tag, slot.size);
}

bool intact(const Live &slot)
{
	for (size_t k = 0; k < slot.size; ++k)
		if (slot.p[k] != slot.tag)
			return false;
	return true;
}

// In the child of a call that returned: the heap is sound, every other
// live block kept its bytes, and fresh blocks overlap none of them, nor
// the block a realloc gave (moved, of moved_size bytes; null: none).
const char *after_accepted_call(const void *released, const unsigned char *moved = nullptr, size_t moved_size = 0)
{
	if (const char *broken = zu_test::check_heap())
		return broken;
	for (const Live &slot : g_live)
		if (slot.p != nullptr && slot.p != released && !intact(slot))
			return "a live block lost its bytes";
	for (int k = 0; k < 64; ++k)
	{
		const size_t size = random_size();
		auto *fresh = static_cast<unsigned char *>(malloc(size));
		if (fresh == nullptr)
			return "malloc failed";
		for (const Live &slot : g_live)
			if (slot.p != nullptr && slot.p != released && fresh < slot.p + slot.size && slot.p < fresh + size)
				return "a fresh block overlaps a live one";
		if (moved != nullptr && fresh < moved + moved_size && moved < fresh + size)
			return "a fresh block overlaps the block realloc gave";
		memset(fresh, 0, size);
	}
	return zu_test::check_heap();
}

// The live block whose payload is pointer, or null.
const Live *live_at(const void *pointer)
{
	for (const Live &slot : g_live)
		if (slot.p != nullptr && slot.p == pointer)
			return &slot;
	return nullptr;
}

// The call on a random pointer, in the child: the checks of what it did
// when it returned.
const char *call_in_child(unsigned call, void *pointer)
{
	const Live *slot = live_at(pointer);
	switch (call)
	{
	case 0:
		free(pointer);
		return after_accepted_call(pointer);
	case 1:
	{
		const size_t size = random_size();
		auto *moved = static_cast<unsigned char *>(realloc(pointer, size));
		if (moved == nullptr)
			return "realloc failed";
		// Only a live block's payload may get this far.
		if (slot == nullptr)
			return "realloc returned for a pointer that is no live block";
		for (size_t k = 0; k < size && k < slot->size; ++k)
			if (moved[k] != slot->tag)
				return "realloc lost the block's bytes";
		memset(moved, 0x5c, size);
		return after_accepted_call(pointer, moved, size);
	}
	default:
	{
		const size_t usable = malloc_usable_size(pointer);
		if (slot == nullptr)
			return "malloc_usable_size returned for a pointer that is no live block";
		if (usable < slot->size)
			return "malloc_usable_size is less than the block";
		return after_accepted_call(nullptr);
	}
	}
}

void *pick_pointer(char *stack, char *foreign)
{
	const Live &slot = g_live[next_random() % kLive];
	switch (next_random() % 8)
	{
	case 0:
	case 1:
		if (slot.p != nullptr)
		{
			t_zone *zone = block_of(slot.p)->zone;
			g_in_aligned_large += zone->type == LARGE && block_of(slot.p) != first_block(zone);
			size_t offset = next_random() % zone->size;
			if (next_random() % 2 == 0)
				offset &= ~size_t{15};
			return bytes(zone) + offset;
		}
		return slot.p;
	case 2: return slot.p == nullptr ? nullptr : slot.p + next_random() % 64 + 1;
	case 3: return stack - 16 * (next_random() % 64);
	case 4: return foreign + next_random() % 8192;
	case 5:
	case 6: return g_freed[next_random() % kFreed];
	default: return slot.p;  // a correct free
	}
}

// What a child run by in_child left: its wait status and the start of what
// it wrote to standard error.
struct ChildEnd
{
	int status;
	char text[4096];
};

// Runs child() in a forked child whose standard error is kept in *end; the
// child exits 0 when child() returns null, else writes the message and
// exits 1 (child() may also leave by _exit). False when no child could be
// made.
template <typename Child>
bool in_child(Child child, ChildEnd *end)
{
	int err[2];
	if (pipe(err) != 0)
		return false;
	const pid_t pid = fork();
	if (pid < 0)
	{
		close(err[0]);
		close(err[1]);
		return false;
	}
	if (pid == 0)
	{
		close(err[0]);
		dup2(err[1], 2);
		const char *failure = child();
		if (failure != nullptr)
		{
			ssize_t ignored = write(2, failure, strlen(failure));
			(void)ignored;
		}
		_exit(failure == nullptr ? 0 : 1);
	}
	close(err[1]);
	size_t length = 0;
	ssize_t got;
	while ((got = read(err[0], end->text + length, sizeof end->text - 1 - length)) > 0)
		length += static_cast<size_t>(got);
	end->text[length] = '\0';
	close(err[0]);
	end->status = 0;
	waitpid(pid, &end->status, 0);
	return true;
}

// Runs call (0 free, 1 realloc, 2 malloc_usable_size) on pointer in a
// child; false with g_message set on any outcome but the call's correct
// work or the report and SIGABRT.
bool try_call(unsigned call, void *pointer)
{
	static const char *const kNames[] = {"free", "realloc", "malloc_usable_size"};
	const char *name = kNames[call];
	ChildEnd end;
	if (!in_child([call, pointer] { return call_in_child(call, pointer); }, &end))
	{
		snprintf(g_message, sizeof g_message, "%s(%p): fork failed", name, pointer);
		return false;
	}
	const int status = end.status;
	if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
	{
		++g_accepted;
		++g_served_by_call[call];
		return true;
	}
	char named[80];
	snprintf(named, sizeof named, "zu_malloc: %s(%p): ", name, pointer);
	if (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT && strstr(end.text, named) == end.text)
	{
		++g_aborted;
		++g_reported_by_call[call];
		return true;
	}
	snprintf(g_message, sizeof g_message, "%s(%p): status %d: %.400s", name, pointer, status, end.text);
	return false;
}

TEST(AllocSafetyFuzz, RandomPointersEitherServeCorrectlyOrAbortWithTheReport)
{
	EXPECT_TRUE(zu_test::in_fresh_heap([]() -> const char * {
		char *foreign = static_cast<char *>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE,
			MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
		REQUIRE(foreign != MAP_FAILED);
		char *stack = reinterpret_cast<char *>(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) & ~uintptr_t{15});
		for (size_t i = 0; i < kLive; ++i)
			replace(i);
		for (int round = 0; round < ZU_SAFETY_FUZZ_ROUNDS; ++round)
		{
			for (int k = 0; k < 16; ++k)
				replace(next_random() % kLive);
			void *pointer = pick_pointer(stack - 4096, foreign);
			// Half the calls free, a quarter each realloc and ask the size.
			const unsigned call = next_random() % 4;
			if (pointer != nullptr && !try_call(call < 2 ? 0 : call - 1, pointer))
				return g_message;
		}
		for (const Live &slot : g_live)
			REQUIRE(slot.p == nullptr || intact(slot));
		REQUIRE(zu_test::check_heap() == nullptr);
		// Both outcomes were reached by every call, and aligned LARGE zones
		// were aimed at.
		REQUIRE(g_aborted > 100);
		REQUIRE(g_accepted > 10);
		for (unsigned call = 0; call < 3; ++call)
			REQUIRE(g_served_by_call[call] > 3 && g_reported_by_call[call] > 30);
		REQUIRE(g_in_aligned_large > 5);
		return nullptr;
	}));
}

// What the child does after the overflow: an operation that reads the
// header behind the overflowed block, or walks over it.
void after_overflow(unsigned op, Live &slot)
{
	t_block *next = successor(block_of(slot.p));
	const int null = open("/dev/null", O_WRONLY);
	switch (op)
	{
	case 0: free(slot.p); break;
	case 1: free(realloc(slot.p, slot.size * 2 + 64)); break;
	case 2:
		if (next->allocated == 1)
			free(payload_of(next));
		break;
	case 3:
		for (int k = 0; k < 16; ++k)
			(void)malloc(random_size());
		break;
	case 4: (void)zu_malloc_dump(null, ZU_DUMP_JSON, ZU_DUMP_HEADERS); break;
	case 5: (void)malloc_trim(0); break;
	case 6: { volatile size_t n = mallinfo2().fordblks; (void)n; } break;
	default: dup2(null, 1); show_alloc_mem_ex(false); break;
	}
	slot.p = nullptr;
	(void)zu_malloc_dump(null, ZU_DUMP_JSON, ZU_DUMP_HEADERS);
}

// The start of the block `over` blocks behind block in its zone, or null.
t_block *later_start(t_block *block, unsigned over)
{
	t_zone *zone = block->zone;
	for (unsigned k = 0; k < over; ++k)
	{
		block = successor(block);
		if (!header_fits(zone, block))
			return nullptr;
	}
	return block;
}

// Overflows slot's block by 1 to 32 random bytes into the header behind
// it, or grows that header's size over the 1 to 3 blocks behind it, and
// runs op in a child; false with g_message set on any outcome but the
// report of a corruption and SIGABRT, or a sound heap after random bytes.
bool try_overflow(Live &slot, unsigned op)
{
	const size_t length = next_random() % 32 + 1;
	const size_t at = next_random() % (33 - length);
	const unsigned grow_over = next_random() % 4 == 0 ? static_cast<unsigned>(next_random() % 3 + 2) : 0;
	ChildEnd end;
	const bool ran = in_child([&]() -> const char * {
		unsigned char *header = slot.p + block_of(slot.p)->size;
		if (grow_over != 0)
		{
			t_block *next = reinterpret_cast<t_block *>(header);
			t_block *later = later_start(next, grow_over);
			if (later == nullptr)
				_exit(2);  // too near the zone's end: nothing done
			next->size = static_cast<size_t>(bytes(later) - bytes(next)) - BLOCK_HEADER_SIZE;
		}
		else
			for (size_t k = 0; k < length; ++k)
				header[at + k] = static_cast<unsigned char>(next_random());
		after_overflow(op, slot);
		const char *failure = zu_test::check_heap(!g_off_grid_calls);
		for (const Live &other : g_live)
			if (failure == nullptr && other.p != nullptr && !intact(other))
				failure = "a live block lost its bytes";
		return failure;
	}, &end);
	if (!ran)
	{
		snprintf(g_message, sizeof g_message, "overflow: fork failed");
		return false;
	}
	const int status = end.status;
	const char *text = end.text;
	if (WIFEXITED(status) && WEXITSTATUS(status) == 2 && grow_over != 0)
		return true;
	if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && grow_over == 0)
	{
		++g_accepted;
		return true;
	}
	if (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT && strncmp(text, "zu_malloc: ", 11) == 0
		&& strstr(text, "corrupt") != nullptr && strchr(text, '\n') != nullptr
		&& strstr(text, "corrupt") < strchr(text, '\n'))
	{
		++g_aborted;
		g_grown_found += grow_over != 0;
		// The header behind the block, which the child grew (this process's
		// copy of the block's header is as it was).
		g_grown_off_grid_found += grow_over != 0
			&& reinterpret_cast<uintptr_t>(slot.p + block_of(slot.p)->size) % ALIGNMENT != 0;
		return true;
	}
	snprintf(g_message, sizeof g_message, "overflow of %zu bytes at %zu (grown over %u blocks) behind %p, op %u: status %d: %.400s",
		length, at, grow_over, static_cast<void *>(slot.p), op, status, text);
	return false;
}

// The rounds of overflows, in the child of a fresh heap.
const char *overflow_rounds()
{
		for (size_t i = 0; i < kLive; ++i)
			replace(i);
		unsigned reached[8] = {};
		for (int round = 0; round < ZU_SAFETY_FUZZ_ROUNDS; ++round)
		{
			for (int k = 0; k < 16; ++k)
				replace(next_random() % kLive);
			Live &slot = g_live[next_random() % kLive];
			// A TINY or SMALL block with a header behind it in its zone.
			if (slot.p == nullptr)
				continue;
			t_block *block = block_of(slot.p);
			if (block->zone->type == LARGE || !header_fits(block->zone, successor(block)))
				continue;
			const unsigned op = static_cast<unsigned>(next_random() % 8);
			const unsigned aborted = g_aborted;
			if (!try_overflow(slot, op))
				return g_message;
			reached[op] += g_aborted - aborted;
		}
		REQUIRE(zu_test::check_heap(!g_off_grid_calls) == nullptr);
		// Both outcomes were reached, every operation found a corruption,
		// and sizes grown over other blocks were among them.
		REQUIRE(g_aborted > 100);
		REQUIRE(g_accepted > 10);
		REQUIRE(g_grown_found > 50);
		for (unsigned count : reached)
			REQUIRE(count > 0);
		return nullptr;
}

TEST(AllocSafetyFuzz, OverflowsIntoAHeaderAreReportedOrHarmless)
{
	EXPECT_TRUE(zu_test::in_fresh_heap(overflow_rounds));
}

// The zones hold blocks off the grid, in their off-grid bitmaps, and sizes
// grown from such headers were among the reports.
TEST(AllocSafetyFuzz, OverflowsOffTheGridAreReportedOrHarmless)
{
	EXPECT_TRUE(zu_test::in_fresh_heap([]() -> const char * {
		g_off_grid_calls = true;
		if (const char *failure = overflow_rounds())
			return failure;
		unsigned with_bitmaps = 0;
		for (const Live &slot : g_live)
			with_bitmaps += slot.p != nullptr && block_of(slot.p)->zone->type != LARGE
				&& zu_zone_starts_for_testing(block_of(slot.p)->zone) == 1;
		REQUIRE(with_bitmaps > 10);
		REQUIRE(g_grown_off_grid_found > 10);
		return nullptr;
	}));
}

}  // namespace
