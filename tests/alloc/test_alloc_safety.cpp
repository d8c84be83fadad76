// Heap errors are caught and reported, never exploited: each misuse ends
// in the report naming its pointer and SIGABRT; refused sizes set ENOMEM;
// the checks switch off with ZU_MALLOC_CHECK=0; the library follows a
// program's copy of g_state. The random misuse run is in
// test_alloc_safety_fuzz.cpp.
// The cases write past their blocks on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/single_threaded.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <string>

#include <gtest/gtest.h>

#include "allocator_calls.h"
#include "checks_off.h"
#include "fresh_heap.h"
#include "misuse_child.h"
#include "zu_malloc.h"
#include "zu_malloc_internal.h"
#include "zu_testing.h"

using namespace zu;
using zu_test::Outcome;
using zu_test::run_misuse;

namespace {

char g_global_bytes[256];

// The misuse cases: setup prepares the heap and returns the pointer the
// report must name (the one handed to the call); misuse commits the error.
struct Misuse
{
	const char *name;
	const char *call;
	void *(*setup)();
	void (*misuse)(void *);
};

// A pointer bytes into a live block of size bytes.
void *into(size_t size, size_t offset)
{
	void *p = malloc(size);
	void *keep = malloc(size);
	(void)keep;
	return static_cast<char *>(p) + offset;
}

void *live(size_t size)
{
	void *p = malloc(size);
	void *keep = malloc(size);  // the zone stays in use
	(void)keep;
	return p;
}

void *freed(size_t size)
{
	void *p = live(size);
	free(p);
	return p;
}

void do_free(void *p) { free(p); }
void do_realloc(void *p) { void *moved = realloc(p, 100); (void)moved; }
// realloc's own releases: of the block (0 bytes), or of the old block of a
// move (a TINY block made SMALL), here with a thread beside it, so that
// the release goes by the threads' path.
void do_realloc_to_zero(void *p) { void *none = realloc(p, 0); (void)none; }
void *sleeper(void *)
{
	pause();
	return nullptr;
}
void do_realloc_moving_beside_a_thread(void *p)
{
	pthread_t thread;
	if (pthread_create(&thread, nullptr, sleeper, nullptr) != 0 || __libc_single_threaded)
		_exit(3);
	void *moved = realloc(p, 500);
	(void)moved;
}
void do_usable(void *p) { volatile size_t n = malloc_usable_size(p); (void)n; }

// An address in the live part of the stack, below the caller's frame.
void *stack_pointer()
{
	const uintptr_t frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
	return reinterpret_cast<void *>((frame - 256) & ~uintptr_t{15});
}

// p and its successor q in one TINY zone: the first one's overflow lands
// in q's header.
void *g_next;
void *pair_front()
{
	char *p = static_cast<char *>(malloc(48));
	g_next = malloc(48);
	void *keep = malloc(48);
	(void)keep;
	return p;
}

// The zone of p knows its block starts as the hook says (0 all on the
// grid, 1 some off it in the off-grid bitmaps, 2 some off it, walked), or
// the child ends with status 3: the case did not reach the state it names.
void require_starts(const void *p, int how)
{
	if (zu_zone_starts_for_testing(block_of(const_cast<void *>(p))->zone) != how)
		_exit(3);
}

// pair_front()'s p, its size grown over g_next, in a TINY zone where a
// direct call put a block off the grid; bitmaps: whether the zone got its
// off-grid bitmaps (the registry is refused their memory otherwise).
void *grown_beside_off_grid(bool bitmaps)
{
	void *p = pair_front();
	if (!bitmaps)
		zu_fail_registry_memory_for_testing(0, 1);
	zu_test::locked([] { return add_tiny(20); });
	zu_fail_registry_memory_for_testing(0, 0);
	require_starts(p, bitmaps ? 1 : 2);
	const size_t over = 48 + BLOCK_HEADER_SIZE + 48;
	memcpy(static_cast<char *>(p) - BLOCK_HEADER_SIZE, &over, sizeof over);
	return p;
}

// Three live blocks of 256 bytes in a row off the 16-byte grid: a direct
// call with a size off the grid cut the free block they came from.
char *g_off[3];
void *off_grid_front()
{
	void *keep = malloc(200);  // the SMALL zone exists
	(void)keep;
	zu_test::locked([] { return add_small(100); });
	for (char *&p : g_off)
		p = static_cast<char *>(malloc(256));
	require_starts(g_off[0], 1);
	if (reinterpret_cast<uintptr_t>(g_off[0]) % ALIGNMENT == 0)
		_exit(3);
	return g_off[0];
}

const Misuse kMisuses[] = {
	{"double free, tiny", "free", [] { return freed(48); }, do_free},
	{"double free, small", "free", [] { return freed(1000); }, do_free},
	{"double free, large", "free", [] { return freed(100000); }, do_free},
	{"double free, aligned tiny", "free",
		[] { void *p = aligned_alloc(256, 48); free(p); return p; }, do_free},
	{"double free, aligned large", "free",
		[] { void *p = aligned_alloc(65536, 100000); free(p); return p; }, do_free},
	{"free of a stack address", "free", [] { return stack_pointer(); }, do_free},
	{"free of a global", "free", [] { return static_cast<void *>(g_global_bytes + 64); }, do_free},
	{"free in a foreign mapping", "free",
		[] {
			char *m = static_cast<char *>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE,
				MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
			return static_cast<void *>(m + 64);
		},
		do_free},
	{"free in a released zone", "free",
		[] { char *p = static_cast<char *>(malloc(100000)); free(p); return static_cast<void *>(p + 4096); },
		do_free},
	{"free inside a tiny block", "free", [] { return into(48, 16); }, do_free},
	{"free inside a large block", "free",
		[] { return into(100000, 8192); }, do_free},
	{"free of a misaligned pointer", "free", [] { return into(1000, 1); }, do_free},
	{"malloc_usable_size of a misaligned pointer", "malloc_usable_size",
		[] { return into(48, 1); }, do_usable},
	{"realloc of a freed block", "realloc", [] { return freed(48); }, do_realloc},
	{"realloc of a freed large block", "realloc", [] { return freed(100000); }, do_realloc},
	{"realloc to 0 bytes of a freed block", "realloc", [] { return freed(48); }, do_realloc_to_zero},
	{"zeroed allocated flag behind, found by realloc's release of the block it moved", "realloc",
		[] { void *p = pair_front(); static_cast<unsigned char *>(g_next)[-24] = 0; return p; },
		do_realloc_moving_beside_a_thread},
	{"1-byte overflow into the next header, found by free", "free",
		[] { void *p = pair_front(); static_cast<unsigned char *>(p)[48] ^= 0xff; return p; }, do_free},
	{"32-byte overflow into the next header", "free",
		[] { void *p = pair_front(); memset(static_cast<char *>(p) + 48, 'A', 32); return g_next; }, do_free},
	{"forged header inside a live block", "free",
		[] {
			char *big = static_cast<char *>(live(1000));
			write_header(reinterpret_cast<t_block *>(big + 64), 100, true, block_of(big)->zone);
			return static_cast<void *>(big + 96);
		},
		do_free},
	{"overflow into a free header, found when the block behind it is freed", "free",
		[] {
			char *a = static_cast<char *>(malloc(48));
			void *b = malloc(48);
			void *c = malloc(48);
			void *keep = malloc(48);
			(void)keep;
			free(b);
			memset(a + 48 + 16, 'A', 8);  // b's zone field; its size still leads to c
			return c;
		},
		do_free},
	{"size grown over the next block, an allocated header", "free",
		[] {
			void *p = pair_front();
			const size_t over = 48 + BLOCK_HEADER_SIZE + 48;  // g_next's payload and the block behind it
			memcpy(static_cast<char *>(p) + 48, &over, sizeof over);
			return g_next;
		},
		do_free},
	// A direct call with a size off the 16-byte grid puts the block behind
	// it off the grid; the overflow is found by the block map of the blocks
	// still on the grid, with the zone's off-grid bitmaps or without them
	// (its headers are walked then).
	{"size grown over the next block, in a zone with a block off the grid", "free",
		[] { return grown_beside_off_grid(true); }, do_free},
	{"size grown over the next block, in a zone with a block off the grid and no off-grid bitmaps", "free",
		[] { return grown_beside_off_grid(false); }, do_free},
	// Blocks off the grid are held to the off-grid bitmaps, as those on it
	// are to the block map.
	{"size grown over the next block, both off the grid", "free",
		[] {
			char *a = static_cast<char *>(off_grid_front());
			block_of(a)->size += BLOCK_HEADER_SIZE + block_of(g_off[1])->size;
			return static_cast<void *>(a);
		},
		do_free},
	{"zeroed allocated flag off the grid, found when the block in front is freed", "free",
		[] {
			void *a = off_grid_front();
			block_of(g_off[1])->allocated = 0;
			return a;
		},
		do_free},
	// 2 GiB more is 2^27 more grains: the same low 32 bits in a long
	// block's noted length, so only the zone's end can tell.
	{"size raised by 2 GiB, a long small block", "free",
		[] { void *p = live(1000); static_cast<size_t *>(p)[-4] += size_t{1} << 31; return p; }, do_free},
	{"size raised by 2 GiB, a short tiny block", "free",
		[] { void *p = live(48); static_cast<size_t *>(p)[-4] += size_t{1} << 31; return p; }, do_free},
	{"size cut to 48, a long small block", "free",
		[] { void *p = live(1000); static_cast<size_t *>(p)[-4] = 48; return p; }, do_free},
	{"zeroed allocated flag, found when the block in front is freed", "free",
		[] { void *p = pair_front(); static_cast<unsigned char *>(g_next)[-24] = 0; return p; }, do_free},
	{"zeroed allocated flag, found by free of the block", "free",
		[] { pair_front(); static_cast<unsigned char *>(g_next)[-24] = 0; return g_next; }, do_free},
};

class MisuseTable : public ::testing::TestWithParam<Misuse>
{
};

TEST_P(MisuseTable, ReportNamesThePointerAndAborts)
{
	const Misuse &c = GetParam();
	const Outcome outcome = run_misuse(c.setup, c.misuse);
	ASSERT_TRUE(outcome.signaled) << c.name << ": exit status " << outcome.status << "\n" << outcome.err;
	EXPECT_EQ(outcome.signal, SIGABRT) << c.name;
	const std::string named = std::string("zu_malloc: ") + c.call + "(" + outcome.pointer + "): ";
	EXPECT_NE(outcome.err.find(named), std::string::npos) << c.name << ": wanted " << named << "\n" << outcome.err;
	// One line, then only the headers of the zone.
	for (size_t at = 0; (at = outcome.err.find('\n', at)) != std::string::npos && at + 1 < outcome.err.size(); ++at)
		EXPECT_EQ(outcome.err.compare(at + 1, 11, "zu_malloc: "), 0) << c.name << "\n" << outcome.err;
}

std::string case_name(const ::testing::TestParamInfo<Misuse> &info)
{
	std::string name;
	for (const char *s = info.param.name; *s != '\0'; ++s)
		name += isalnum(static_cast<unsigned char>(*s)) ? *s : '_';
	return name;
}

INSTANTIATE_TEST_SUITE_P(Alloc, MisuseTable, ::testing::ValuesIn(kMisuses), case_name);

// The heap's reset (which every child here starts with) forgets the zones
// in the registry too: a block from before it is not one of this heap's.
void *const g_before_reset = malloc(48);

TEST(AllocReport, ABlockFromBeforeTheResetIsNotOurs)
{
	const Outcome outcome = run_misuse([] { return g_before_reset; }, do_free);
	ASSERT_TRUE(outcome.signaled) << "exit status " << outcome.status << "\n" << outcome.err;
	EXPECT_NE(outcome.err.find("not allocated by this allocator"), std::string::npos) << outcome.err;
}

// The kinds the report gives, on the cases the issue lists.
TEST(AllocReport, NamesTheKindTheZoneAndTheBlock)
{
	const Outcome tiny = run_misuse([] { return freed(48); }, do_free);
	EXPECT_NE(tiny.err.find("): double free: 48-byte block 0x"), std::string::npos) << tiny.err;
	EXPECT_NE(tiny.err.find(" in tiny zone 0x"), std::string::npos) << tiny.err;
	EXPECT_NE(tiny.err.find(" (12288 bytes), already free"), std::string::npos) << tiny.err;
	EXPECT_NE(tiny.err.find("zu_malloc: > header "), std::string::npos) << tiny.err;

	const Outcome overflow = run_misuse(
		[] { void *p = pair_front(); memset(static_cast<char *>(p) + 48, 'A', 32); return g_next; }, do_free);
	EXPECT_NE(overflow.err.find("corrupted header"), std::string::npos) << overflow.err;
	EXPECT_NE(overflow.err.find("the 48-byte block at "), std::string::npos) << overflow.err;
	EXPECT_NE(overflow.err.find("likely overflowed"), std::string::npos) << overflow.err;

	const Outcome stack = run_misuse([] { return stack_pointer(); }, do_free);
	EXPECT_NE(stack.err.find("not allocated by this allocator"), std::string::npos) << stack.err;
	const Outcome inside = run_misuse([] { return into(48, 16); }, do_free);
	EXPECT_NE(inside.err.find("inside a block: 48-byte block"), std::string::npos) << inside.err;
	const Outcome misaligned = run_misuse([] { return into(48, 8); }, do_free);
	EXPECT_NE(misaligned.err.find("misaligned pointer"), std::string::npos) << misaligned.err;

	// Off the grid, the block in front and the headers around come from the
	// off-grid bitmaps: the second of three blocks off the grid swallows
	// the third; the first is named in front of it, and the third's header,
	// 256 bytes behind the pointer, is among those shown.
	const Outcome off_grid = run_misuse(
		[] {
			off_grid_front();
			block_of(g_off[1])->size += BLOCK_HEADER_SIZE + block_of(g_off[2])->size;
			return static_cast<void *>(g_off[1]);
		},
		do_free);
	const uintptr_t freed_at = strtoull(off_grid.pointer.c_str(), nullptr, 16);
	char in_front[96];
	snprintf(in_front, sizeof in_front, "its size runs over the block behind it; the 256-byte block at %p in front",
		reinterpret_cast<void *>(freed_at - 2 * BLOCK_HEADER_SIZE - 256));
	char swallowed[64];
	snprintf(swallowed, sizeof swallowed, "  header %p size 256 allocated", reinterpret_cast<void *>(freed_at + 256));
	EXPECT_NE(off_grid.err.find(in_front), std::string::npos) << in_front << "\n" << off_grid.err;
	EXPECT_NE(off_grid.err.find(swallowed), std::string::npos) << swallowed << "\n" << off_grid.err;
}

// A program's SIGABRT handler that allocates, as crash handlers do, runs
// while the report's abort() is on its way, with the heap's lock held by
// the thread that found the error: its calls are refused (null) without a
// second report, and the process still ends by SIGABRT, single-threaded or
// with a second thread. Waiting for the lock, it would hang for ever; an
// alarm ends a child that does.
void on_abort_allocate(int)
{
	void *block = malloc(100);
	const char *line = block == nullptr ? "handler: refused\n" : "handler: served\n";
	ssize_t ignored = write(2, line, strlen(line));
	(void)ignored;
}

void *idle_thread(void *)
{
	pause();
	return nullptr;
}

TEST(AllocReport, AnAbortHandlerThatAllocatesStillEndsTheProcess)
{
	for (const bool with_thread : {false, true})
	{
		SCOPED_TRACE(with_thread ? "with a second thread" : "one thread (where the test process has had none)");
		static bool g_with_thread;
		g_with_thread = with_thread;
		const Outcome outcome = run_misuse(
			[] {
				alarm(10);
				if (g_with_thread)
				{
					pthread_t thread;
					pthread_create(&thread, nullptr, idle_thread, nullptr);
				}
				signal(SIGABRT, on_abort_allocate);
				const char *mode = __libc_single_threaded ? "mode: single-threaded\n" : "mode: threads\n";
				ssize_t ignored = write(2, mode, strlen(mode));
				(void)ignored;
				return freed(48);
			},
			do_free);
		EXPECT_NE(outcome.err.find(with_thread ? "mode: threads\n" : "mode: single-threaded\n"), std::string::npos)
			<< outcome.err;
		ASSERT_TRUE(outcome.signaled) << outcome.err;
		EXPECT_EQ(outcome.signal, SIGABRT) << outcome.err;
		EXPECT_NE(outcome.err.find("): double free: "), std::string::npos) << outcome.err;
		EXPECT_NE(outcome.err.find("handler: refused\n"), std::string::npos) << outcome.err;
		EXPECT_EQ(outcome.err.find("was refused"), std::string::npos) << outcome.err;
	}
}

// A free block's header rewritten by an overflow of the block in front is
// found when first fit is about to hand the block out, by the index (malloc)
// or by the walk of the aligned routines: the report names the block in
// front as the likely culprit, whatever field was hit (the zone field
// included, which first fit must not follow).
TEST(AllocReport, FirstFitFindsARewrittenFreeHeader)
{
	struct Rewrite
	{
		const char *name;
		void (*overflow)(unsigned char *header);
	};
	static const Rewrite kRewrites[] = {
		{"size, one byte", [](unsigned char *h) { h[0] ^= 0xff; }},
		{"allocated byte", [](unsigned char *h) { h[8] = 1; }},
		{"zone field", [](unsigned char *h) { memset(h + 16, 'A', 8); }},
		{"zone field, another zone", [](unsigned char *h) {
			void *other = malloc(1000);  // a live SMALL zone
			t_zone *zone = block_of(other)->zone;
			memcpy(h + 16, &zone, sizeof zone);
		}},
		{"whole header", [](unsigned char *h) { memset(h, 'A', 32); }},
		{"size grown over the block behind it", [](unsigned char *h) {
			const size_t over = 48 + BLOCK_HEADER_SIZE + 48;  // ends on the next block start but one
			memcpy(h, &over, sizeof over);
		}},
	};
	struct Taker
	{
		const char *name;
		const char *call;  // as the report names it
		bool drop_index;   // the walk over the headers serves malloc
		void (*take)(void *);
	};
	static const Taker kTakers[] = {
		{"malloc", "malloc", false, [](void *) { volatile void *taken = malloc(48); (void)taken; }},
		{"malloc, index dropped", "malloc", true, [](void *) {
			if (zu_class_indexed_for_testing(TINY))
				_exit(3);
			volatile void *taken = malloc(48);
			(void)taken;
		}},
		{"memalign", "memalign", false, [](void *) { volatile void *taken = aligned_alloc(64, 48); (void)taken; }},
	};
	static const Rewrite *g_rewrite;
	static const Taker *g_taker;
	for (const Taker &taker : kTakers)
		for (const Rewrite &rewrite : kRewrites)
		{
			g_rewrite = &rewrite;
			g_taker = &taker;
			const std::string name = std::string(taker.name) + ", " + rewrite.name;
			const Outcome outcome = run_misuse(
				[] {
					// Zones kept in trees need memory for a free block: refused,
					// the class drops its index.
					zu_index_use_maps_for_testing(!g_taker->drop_index);
					void *p = pair_front();
					if (g_taker->drop_index)
						zu_fail_index_memory_for_testing(0, 1u << 30);
					free(g_next);
					g_rewrite->overflow(static_cast<unsigned char *>(p) + 48);
					return static_cast<void *>(block_of(p));  // the culprit, as the report names it
				},
				taker.take);
			ASSERT_TRUE(outcome.signaled) << name << ": exit status " << outcome.status
				<< (outcome.status == 3 ? " (the index was not dropped)" : "") << "\n" << outcome.err;
			EXPECT_EQ(outcome.signal, SIGABRT) << name;
			EXPECT_NE(outcome.err.find(std::string("zu_malloc: ") + taker.call + ": heap corruption"),
				std::string::npos) << name << "\n" << outcome.err;
			EXPECT_NE(outcome.err.find("the 48-byte block at " + outcome.pointer), std::string::npos)
				<< name << "\n" << outcome.err;
		}
}

// The walks over the heap follow each header's size to the next: the dumps,
// the statistics, malloc_trim (which gives free payloads' pages back) and
// the index reading the headers again when a dropped class gets it back.
// A size that an overflow rewrote must be reported before it leads a walk
// back onto the same header (a walk without end), before the zone, past
// its end or into a payload. In the rebuild case the rewritten zone is an
// older one that neither malloc nor free reads meanwhile.
TEST(AllocReport, HeapWalksNeverFollowARewrittenHeader)
{
	struct Walker
	{
		const char *name;
		const char *call;  // as the report names it; null: the call that ran into it
		bool drop_index;
		void (*walk)();
	};
	static const Walker kWalkers[] = {
		{"show_alloc_mem_ex", "show_alloc_mem_ex", false, [] {
			dup2(open("/dev/null", O_WRONLY), 1);
			show_alloc_mem_ex(true);
		}},
		{"text dump", "zu_malloc_dump", false,
			[] { (void)zu_malloc_dump(open("/dev/null", O_WRONLY), ZU_DUMP_TEXT, ZU_DUMP_ALL); }},
		{"JSON dump", "zu_malloc_dump", false,
			[] { (void)zu_malloc_dump(open("/dev/null", O_WRONLY), ZU_DUMP_JSON, ZU_DUMP_HEADERS); }},
		{"mallinfo2", "mallinfo2", false, [] { volatile size_t n = mallinfo2().uordblks; (void)n; }},
		{"malloc_info", "malloc_info", false, [] { (void)malloc_info(0, fopen("/dev/null", "w")); }},
		{"malloc_trim", "malloc_trim", false, [] { (void)malloc_trim(0); }},
		{"index rebuilt", nullptr, true, [] {
			for (int i = 0; i < 10000; ++i)
				free(malloc(16));
		}},
	};
	struct Rewrite
	{
		const char *name;
		size_t size;
	};
	static const Rewrite kRewrites[] = {
		{"onto itself", static_cast<size_t>(0) - BLOCK_HEADER_SIZE},
		{"before the zone", 0xfffffffff0000000},
		{"past the zone's end", size_t{1} << 20},
		{"into a payload", 16},
	};
	static const Walker *g_walker;
	static const Rewrite *g_rewrite;
	for (const Walker &walker : kWalkers)
		for (const Rewrite &rewrite : kRewrites)
		{
			g_walker = &walker;
			g_rewrite = &rewrite;
			const std::string name = std::string(walker.name) + ", " + rewrite.name;
			const Outcome outcome = run_misuse(
				[] {
					// A free block b behind the culprit a, in the oldest of
					// three zones when the index drops (zones in trees need
					// memory for a free block, refused).
					zu_index_use_maps_for_testing(!g_walker->drop_index);
					static char *blocks[400];
					for (char *&block : blocks)
						block = static_cast<char *>(malloc(32));
					char *a = blocks[49];
					free(blocks[50]);
					if (g_walker->drop_index)
					{
						zu_fail_index_memory_for_testing(0, 1u << 30);
						free(blocks[398]);
						zu_fail_index_memory_for_testing(0, 0);
						if (zu_class_indexed_for_testing(TINY) || block_of(a)->zone == block_of(blocks[398])->zone)
							_exit(3);
					}
					memcpy(a + 32, &g_rewrite->size, sizeof(size_t));
					return static_cast<void *>(block_of(a));  // the culprit, as the report names it
				},
				[](void *) {
					alarm(20);  // a walk without end
					g_walker->walk();
				});
			ASSERT_NE(outcome.status, 3) << name << ": the index was not dropped";
			if (!outcome.signaled || outcome.signal != SIGABRT)
			{
				ADD_FAILURE() << name << ": exit status " << outcome.status << ", signal " << outcome.signal << "\n"
					<< outcome.err;
				continue;
			}
			const std::string call = walker.call != nullptr ? std::string(walker.call) + ": " : "";
			EXPECT_NE(outcome.err.find(call + "heap corruption: corrupted header"), std::string::npos)
				<< name << "\n" << outcome.err;
			EXPECT_NE(outcome.err.find("the 32-byte block at " + outcome.pointer + " in front of it likely overflowed"),
				std::string::npos) << name << "\n" << outcome.err;
		}
}

// The same walks read the zone lists, and a LARGE zone's one header: a
// zone list rewritten to lead elsewhere, and a LARGE header whose size runs
// past its mapping, are reported before the dump reads them.
TEST(AllocReport, HeapWalksCheckTheZonesTheyRead)
{
	struct Case
	{
		const char *name;
		void *(*setup)();
		const char *expected;
	};
	static const Case kCases[] = {
		{"zone list", [] {
			void *p = malloc(32);
			t_zone *zone = block_of(p)->zone;
			zone->next = reinterpret_cast<t_zone *>(g_global_bytes + 64);
			return static_cast<void *>(zone->next);
		}, "zu_malloc_dump: heap corruption: broken zone list at "},
		{"large header", [] {
			void *p = malloc(100000);
			block_of(p)->size += 1u << 20;
			return static_cast<void *>(block_of(p));
		}, "zu_malloc_dump: heap corruption: corrupted header at "},
	};
	static const Case *g_case;
	for (const Case &c : kCases)
	{
		g_case = &c;
		const Outcome outcome = run_misuse(c.setup, [](void *) {
			(void)zu_malloc_dump(open("/dev/null", O_WRONLY), ZU_DUMP_TEXT, ZU_DUMP_ALL);
		});
		ASSERT_TRUE(outcome.signaled) << c.name << ": exit status " << outcome.status << "\n" << outcome.err;
		EXPECT_EQ(outcome.signal, SIGABRT) << c.name << "\n" << outcome.err;
		EXPECT_NE(outcome.err.find(c.expected + outcome.pointer), std::string::npos) << c.name << "\n" << outcome.err;
	}
}

// In a misuse child: 200 blocks of 64 bytes, which fill the heap's first
// tiny zone (returned) from its first block on and start a second one.
// With drop_index, the class is kept in trees, which need memory for each
// free block, and that memory is refused, so the free of blocks[3] drops
// the class's index. Exits with 4 when the blocks are not laid out so, and
// with 3 when the index stays.
t_zone *two_tiny_zones(void *(&blocks)[200], bool drop_index)
{
	zu_index_use_maps_for_testing(!drop_index);
	for (void *&block : blocks)
		block = malloc(64);
	t_zone *zone = block_of(blocks[0])->zone;
	if (first_block(zone) != block_of(blocks[0]) || block_of(blocks[6])->zone != zone
		|| block_of(blocks[199])->zone == zone)
		_exit(4);
	if (drop_index)
	{
		zu_fail_index_memory_for_testing(0, 1u << 30);
		free(blocks[3]);
		if (zu_class_indexed_for_testing(TINY))
			_exit(3);
	}
	return zone;
}

// A zone is given back when a release leaves it wholly free, which must be
// decided from checked headers only: a first block whose header is rewritten
// to look free and as large as the zone must not take the zone, and the
// live blocks in it, with it (out of the list; its mapping may wait in
// the cache of mappings). The zone is not the only one of its class
// (the only one is never given back). With the index, nothing reads that
// header; without it, the merge pass over the zone starts there and reports
// it.
TEST(AllocReport, AForgedFirstHeaderNeverGivesTheZoneBack)
{
	struct Case
	{
		const char *name;
		bool drop_index;
	};
	static const Case kCases[] = {{"indexed", false}, {"index dropped", true}};
	static const Case *g_case;
	static t_zone *g_zone;
	for (const Case &c : kCases)
	{
		g_case = &c;
		const Outcome outcome = run_misuse(
			[] {
				void *blocks[200];
				t_zone *zone = two_tiny_zones(blocks, g_case->drop_index);
				g_zone = zone;
				t_block *first = block_of(blocks[0]);
				first->allocated = 0;
				first->size = zone->size - ZONE_HEADER_SIZE - BLOCK_HEADER_SIZE;
				return blocks[1];
			},
			[](void *p) {
				free(p);
				for (t_zone *zone = g_state.tiny; zone != g_zone; zone = zone->next)
					if (zone == nullptr)
						_exit(5);
			});
		ASSERT_NE(outcome.status, 3) << c.name << ": the index was not dropped";
		ASSERT_NE(outcome.status, 4) << c.name << ": the blocks are not laid out as the case needs";
		EXPECT_NE(outcome.status, 5) << c.name << ": the zone was given back";
		if (c.drop_index)
		{
			ASSERT_TRUE(outcome.signaled) << c.name << ": exit status " << outcome.status << "\n" << outcome.err;
			EXPECT_EQ(outcome.signal, SIGABRT) << c.name;
			EXPECT_NE(outcome.err.find("zu_malloc: free(" + outcome.pointer + "): heap corruption"),
				std::string::npos) << c.name << "\n" << outcome.err;
		}
		else
			EXPECT_FALSE(outcome.signaled) << c.name << ": signal " << outcome.signal << "\n" << outcome.err;
	}
}

// A release takes its zone's class and size from the registry, never from
// the zone's header: with that header rewritten (class LARGE, a size that
// ends at the free block behind the released one), free still merges the
// two as in the intact heap, and reports nothing. Read from the header,
// the class sends the block to the LARGE list (a report of a broken list),
// and the size hides the successor (two free blocks side by side).
TEST(AllocReport, AReleaseReadsNoZoneHeader)
{
	static t_zone g_saved;
	const Outcome outcome = run_misuse(
		[] {
			char *a = static_cast<char *>(malloc(48));
			char *b = static_cast<char *>(malloc(48));
			char *c = static_cast<char *>(malloc(48));
			t_zone *zone = block_of(a)->zone;
			if (block_of(b)->zone != zone || block_of(c)->zone != zone || successor(block_of(b)) != block_of(c))
				_exit(4);
			free(c);  // c and the rest of the zone: one free block
			g_saved = *zone;
			zone->type = LARGE;
			zone->size = static_cast<size_t>(bytes(block_of(c)) - bytes(zone));
			return static_cast<void *>(b);
		},
		[](void *b) {
			free(b);
			t_zone *zone = block_of(b)->zone;
			*zone = g_saved;
			t_block *merged = block_of(b);
			if (is_allocated(merged) || bytes(merged) + BLOCK_HEADER_SIZE + merged->size != zone_end(zone))
				_exit(5);
			if (zu_check_index_for_testing() != nullptr)
				_exit(6);
		});
	ASSERT_NE(outcome.status, 4) << "the blocks are not laid out as the case needs";
	ASSERT_FALSE(outcome.signaled) << "signal " << outcome.signal << "\n" << outcome.err;
	EXPECT_EQ(outcome.status, 0) << "5: not merged with the free block behind it; 6: index or block map disagrees";
}

// Where a release does read a zone's header, it checks it first: the free
// that empties a zone (which picks the zone's list by the header's class
// and unmaps the header's size) and the merge pass of a class without an
// index (which walks up to the header's end). A rewritten class or size
// there is reported, before a list is unlinked or a length unmapped.
TEST(AllocReport, AReleaseChecksTheZoneHeaderItReads)
{
	struct Case
	{
		const char *name;
		bool drop_index;
		void (*rewrite)(t_zone *zone);
	};
	static const Case kCases[] = {
		{"zone emptied, size", false, [](t_zone *zone) { zone->size *= 4; }},
		{"zone emptied, class", false, [](t_zone *zone) { zone->type = LARGE; }},
		{"index dropped, size", true, [](t_zone *zone) { zone->size *= 4; }},
	};
	static const Case *g_case;
	for (const Case &c : kCases)
	{
		g_case = &c;
		const Outcome outcome = run_misuse(
			[] {
				void *blocks[200];
				t_zone *zone = two_tiny_zones(blocks, g_case->drop_index);
				if (!g_case->drop_index)
					for (int i = 2; i < 200 && block_of(blocks[i])->zone == zone; ++i)
						free(blocks[i]);
				free(blocks[0]);
				g_case->rewrite(zone);
				return blocks[1];
			},
			[](void *p) { free(p); });
		ASSERT_NE(outcome.status, 3) << c.name << ": the index was not dropped";
		ASSERT_NE(outcome.status, 4) << c.name << ": the blocks are not laid out as the case needs";
		ASSERT_TRUE(outcome.signaled) << c.name << ": exit status " << outcome.status << "\n" << outcome.err;
		EXPECT_EQ(outcome.signal, SIGABRT) << c.name << "\n" << outcome.err;
		EXPECT_NE(outcome.err.find("zu_malloc: free(" + outcome.pointer + "): corrupted zone header"),
			std::string::npos) << c.name << "\n" << outcome.err;
	}
}

// Every allocation function, every size near SIZE_MAX and PTRDIFF_MAX.
TEST(AllocErrno, RefusedSizesSetEnomem)
{
	void *block = malloc(32);
	ASSERT_NE(block, nullptr);
	const size_t tops[] = {SIZE_MAX, static_cast<size_t>(PTRDIFF_MAX)};
	struct Call
	{
		const char *name;
		void *(*call)(void *, size_t);
	};
	const Call calls[] = {
		{"malloc", [](void *, size_t n) { return malloc(n); }},
		{"calloc", [](void *, size_t n) { return calloc(1, n); }},
		{"calloc by elements", [](void *, size_t n) { return calloc(n / 16 + 1, 16); }},
		{"realloc", [](void *p, size_t n) { return realloc(p, n); }},
		{"reallocarray", [](void *p, size_t n) { return reallocarray(p, 1, n); }},
		{"aligned_alloc", [](void *, size_t n) { return aligned_alloc(4096, n); }},
		{"memalign", [](void *, size_t n) { return memalign(64, n); }},
		{"valloc", [](void *, size_t n) { return valloc(n); }},
		{"pvalloc", [](void *, size_t n) { return pvalloc(n); }},
		{"posix_memalign", [](void *, size_t n) -> void * {
			void *out = nullptr;
			const int status = posix_memalign(&out, 64, n);
			if (status != 0)
				errno = status;
			return out;
		}},
	};
	for (const Call &c : calls)
		for (size_t top : tops)
			for (size_t i = 0; i < (size_t{1} << 14); ++i)
			{
				errno = 0;
				void *result = c.call(block, top - i);
				if (result != nullptr || errno != ENOMEM)
				{
					ADD_FAILURE() << c.name << "(" << top << " - " << i << "): " << result << ", errno " << errno;
					return;
				}
			}
	// realloc refused: the block is untouched and still ours.
	EXPECT_GE(malloc_usable_size(block), 32u);
	free(block);
}

// A zone whose last block off the grid is merged away is regular again:
// its bitmaps go, and its blocks are checked on the fast path (which an
// irregular zone never takes) by the block map alone, as before the call.
TEST(AllocChecks, AZoneIsRegularAgainOnceItsLastBlockOffTheGridIsGone)
{
	EXPECT_TRUE(zu_test::in_fresh_heap([]() -> const char * {
		void *keep = malloc(200);
		void *p = zu_test::locked([] { return add_small(100); });
		const t_zone *zone = block_of(p)->zone;
		void *behind = malloc(300);  // off the grid, behind p
		REQUIRE(zu_zone_starts_for_testing(zone) == 1);
		free(behind);
		REQUIRE(zu_zone_starts_for_testing(zone) == 1);  // p's free rest is off the grid
		free(p);
		REQUIRE(zu_zone_starts_for_testing(zone) == 0);
		REQUIRE(zu_check_index_for_testing() == nullptr);
		void *again = malloc(100);
		REQUIRE(reinterpret_cast<uintptr_t>(again) % ALIGNMENT == 0 && block_of(again)->zone == zone);
		free(again);
		free(keep);
		return zu_check_index_for_testing();
	}));
}

// This program reads g_state: through a copy relocation when the compiler
// makes one (g++ does for a PIE), through the global offset table when not
// (clang). Either way it must see the live heap; copy_reloc_probe makes
// sure of the copy.
TEST(AllocSymbols, ProgramReadingGStateSeesTheLiveHeap)
{
	EXPECT_TRUE(zu_test::in_fresh_heap([]() -> const char * {
		REQUIRE(g_state.large == nullptr);
		void *p = malloc(100000);
		REQUIRE(g_state.large == block_of(p)->zone);
		free(p);
		REQUIRE(g_state.large == nullptr);
		return nullptr;
	}));
}

// With ZU_MALLOC_CHECK=0 the pointer is trusted again: malloc_usable_size
// of an interior pointer reads the bytes in front of it as a header.
TEST(AllocChecks, TrustedWhenSwitchedOff)
{
	if (!zu_test::checks_off_asked())
		GTEST_SKIP() << "run by AllocChecks.SwitchedOffByTheEnvironment";
	EXPECT_TRUE(zu_test::heap_trusts_pointers());
}

TEST(AllocChecks, SwitchedOffByTheEnvironment)
{
	int status = 0;
	const std::string out = zu_test::run_with_checks_off("AllocChecks.TrustedWhenSwitchedOff", &status);
	EXPECT_EQ(status, 0) << out;
	// It ran, rather than skipped: the variable reached the library.
	EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
	EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;
}

}  // namespace
