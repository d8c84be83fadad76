// Allocation, release and reallocation: exact layouts in fresh heaps, and
// the zone invariants over long random sequences in this very process,
// whose every allocation (the test framework's included) is ours.
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "address_space.h"
#include "allocator_calls.h"
#include "fresh_heap.h"
#include "zone_walker.h"

using namespace zu;
using zu_test::check_heap;
using zu_test::in_fresh_heap;
using zu_test::locked;

namespace {

t_zone *zone_of(void *payload) { return block_of(payload)->zone; }
char *at(t_zone *zone, size_t offset) { return bytes(zone) + offset; }
t_block *header_at(t_zone *zone, size_t offset)
{
	return reinterpret_cast<t_block *>(at(zone, offset));
}

// The entries of the kernel's map of this process, or -1.
int mapping_count()
{
	FILE *maps = fopen("/proc/self/maps", "r");
	if (maps == nullptr)
		return -1;
	int lines = 0;
	for (int c; (c = fgetc(maps)) != EOF;)
		lines += c == '\n';
	fclose(maps);
	return lines;
}

}  // namespace

TEST(AllocLayout, ZoneAndLargeSizes)
{
	ASSERT_EQ(getpagesize(), 4096) << "the expected sizes assume 4096-byte pages";
	EXPECT_TRUE(in_fresh_heap([]() -> const char * {
		t_zone *tiny = locked([] { return add_page(TINY); });
		REQUIRE(tiny != nullptr && tiny->size == 12288 && first_block(tiny)->size == 12224);
		REQUIRE(tiny->type == TINY && tiny->prev == nullptr && tiny->next == nullptr);
		t_zone *small = locked([] { return add_page(SMALL); });
		REQUIRE(small != nullptr && small->size == 413696 && first_block(small)->size == 413632);
		REQUIRE(locked([] { return add_page(LARGE); }) == nullptr);
		REQUIRE(g_state.large == nullptr);
		struct { size_t request, mapped, recorded; } large[] = {
			{4032, 8192, 8128}, {5000, 8192, 8128}, {8128, 12288, 12224}};
		for (auto &c : large)
		{
			void *p = locked([&] { return add_large(c.request); });
			REQUIRE(p != nullptr);
			t_zone *zone = zone_of(p);
			REQUIRE(zone->type == LARGE && zone->size == c.mapped);
			REQUIRE(block_of(p)->size == c.recorded && p == at(zone, 64));
			REQUIRE(g_state.large == zone && zone->prev == nullptr);
		}
		return check_heap();
	}));
}

TEST(AllocLayout, FirstTinyRequestSplitsTheFreshZone)
{
	EXPECT_TRUE(in_fresh_heap([]() -> const char * {
		void *p = malloc(16);
		t_zone *zone = g_state.tiny;
		REQUIRE(zone != nullptr && zone->size == 12288 && p == at(zone, 64));
		REQUIRE(block_of(p)->size == 16 && is_allocated(block_of(p)) && block_of(p)->zone == zone);
		t_block *rest = header_at(zone, 80);
		REQUIRE(!is_allocated(rest) && rest->size == 12176 && rest->zone == zone);
		REQUIRE(g_state.small == nullptr && g_state.large == nullptr);
		return check_heap();
	}));
}

TEST(AllocLayout, MallocRoundsAndRefuses)
{
	EXPECT_TRUE(in_fresh_heap([]() -> const char * {
		struct { size_t request, recorded; } cases[] = {
			{1, 16}, {10, 16}, {16, 16}, {17, 32}, {64, 64}, {65, 80}, {100, 112}, {4096, 4096}};
		for (auto &c : cases)
		{
			void *p = malloc(c.request);
			REQUIRE(p != nullptr && reinterpret_cast<uintptr_t>(p) % 16 == 0);
			REQUIRE(block_of(p)->size == c.recorded);
			REQUIRE(zone_of(p)->type == (c.recorded <= 64 ? TINY : SMALL));
		}
		void *zero_a = malloc(0);
		void *zero_b = malloc(0);
		REQUIRE(zero_a != nullptr && zero_b != nullptr && zero_a != zero_b);
		zero_b = realloc(zero_b, 32);
		REQUIRE(zero_b != nullptr);
		free(zero_a);
		free(zero_b);
		const t_alloc_state before = g_state;
		const volatile size_t refused[] = {SIZE_MAX, SIZE_MAX - 14, SIZE_MAX - 15, SIZE_MAX - 64,
			SIZE_MAX - 100, SIZE_MAX - 4096 - 64};
		for (const volatile size_t &size : refused)
			REQUIRE(malloc(size) == nullptr);
		REQUIRE(locked([] { return add_large(SIZE_MAX - 63); }) == nullptr);
		REQUIRE(memcmp(&before, &g_state, sizeof before) == 0);
		return check_heap();
	}));
}

TEST(AllocLayout, SplitRuleAtARemainderOfExactly32)
{
	EXPECT_TRUE(in_fresh_heap([]() -> const char * {
		// A free block of 96 bytes between allocated neighbours (a TINY
		// zone holds such a block only through the routine itself).
		void *first = locked([] { return add_tiny(96); });
		void *guard = malloc(16);
		free(first);
		void *whole = malloc(64);
		REQUIRE(whole == first && block_of(whole)->size == 96);
		// A free block of 112 bytes: the remainder 48 is split off.
		void *second = locked([] { return add_tiny(112); });
		void *guard2 = malloc(16);
		free(second);
		void *split = malloc(64);
		REQUIRE(split == second && block_of(split)->size == 64);
		t_block *rest = successor(block_of(split));
		REQUIRE(!is_allocated(rest) && rest->size == 16);
		REQUIRE(successor(rest) == block_of(guard2));
		(void)guard;
		return check_heap();
	}));
}

TEST(AllocLayout, FirstFitVisitsZonesNewestFirst)
{
	EXPECT_TRUE(in_fresh_heap([]() -> const char * {
		void *x = malloc(16);
		t_zone *older = g_state.tiny;
		t_zone *newer = locked([] { return add_page(TINY); });
		REQUIRE(g_state.tiny == newer && newer->next == older && older->prev == newer);
		// The newest zone serves first.
		void *y = malloc(16);
		REQUIRE(zone_of(y) == newer && y == at(newer, 64));
		free(y);
		// Fill the newest zone: the older one serves, nothing is mapped.
		void *all = locked([] { return add_tiny(12224); });
		REQUIRE(all == at(newer, 64) && block_of(all)->size == 12224);
		void *z = malloc(16);
		REQUIRE(zone_of(z) == older && z == at(older, 112));
		REQUIRE(g_state.tiny == newer && older->next == nullptr);
		// No zone fits: a third zone becomes the head.
		void *big = locked([] { return add_tiny(12224 - 96); });
		REQUIRE(zone_of(big) == older);
		void *w = malloc(64);
		REQUIRE(zone_of(w) != older && zone_of(w) != newer && g_state.tiny == zone_of(w));
		REQUIRE(zone_of(w)->next == newer && newer->prev == zone_of(w));
		(void)x;
		return check_heap();
	}));
}

TEST(AllocRelease, MergesRunsAndKeepsTheOnlyZone)
{
	EXPECT_TRUE(in_fresh_heap([]() -> const char * {
		free(nullptr);
		REQUIRE(g_state.tiny == nullptr);
		char *a = static_cast<char *>(malloc(16));
		char *b = static_cast<char *>(malloc(32));
		char *c = static_cast<char *>(malloc(48));
		t_zone *zone = g_state.tiny;
		const size_t rest = successor(block_of(c))->size;
		free(b);
		REQUIRE(!is_allocated(block_of(b)) && block_of(b)->size == 32);
		free(c);
		REQUIRE(block_of(b)->size == 32 + 32 + 48 + 32 + rest);
		REQUIRE(is_allocated(block_of(a)) && successor(block_of(b)) == reinterpret_cast<t_block *>(zone_end(zone)));
		// Releasing the last block of the only zone keeps it, as one free block.
		free(a);
		REQUIRE(g_state.tiny == zone && first_block(zone)->size == 12224);
		REQUIRE(!is_allocated(first_block(zone)));
		return check_heap();
	}));
}

TEST(AllocRelease, UnmapsAnEmptiedZoneThatIsNotTheOnlyOne)
{
	EXPECT_TRUE(in_fresh_heap([]() -> const char * {
		for (t_zone_type type : {TINY, SMALL})
		{
			t_zone *older = locked([&] { return add_page(type); });
			t_zone *newer = locked([&] { return add_page(type); });
			t_zone **head = list_head(type);
			// Emptying the head: the other zone becomes the head, prev null.
			void *p = malloc(type == TINY ? 16 : 1000);
			REQUIRE(zone_of(p) == newer);
			free(p);
			REQUIRE(*head == older && older->prev == nullptr && older->next == nullptr);
			// Emptying a zone behind the head.
			t_zone *third = locked([&] { return add_page(type); });
			void *q = locked([&] { return type == TINY ? add_tiny(12224) : add_small(413632); });
			REQUIRE(zone_of(q) == third);
			void *r = malloc(16 * (type == TINY ? 1 : 100));
			REQUIRE(zone_of(r) == older);
			free(r);
			REQUIRE(*head == third && third->next == nullptr && third->prev == nullptr);
			free(q);
			REQUIRE(*head == third && !is_allocated(first_block(third)));
		}
		return check_heap();
	}));
}

TEST(AllocRelease, LargeZonesUnlinkFromAnyPosition)
{
	EXPECT_TRUE(in_fresh_heap([]() -> const char * {
		void *oldest = malloc(5000);
		void *middle = malloc(6000);
		void *newest = malloc(7000);
		REQUIRE(g_state.large == zone_of(newest));
		free(middle);
		REQUIRE(zone_of(newest)->next == zone_of(oldest) && zone_of(oldest)->prev == zone_of(newest));
		REQUIRE(check_heap() == nullptr);
		free(newest);
		REQUIRE(g_state.large == zone_of(oldest) && zone_of(oldest)->prev == nullptr);
		void *again = malloc(9000);
		free(oldest);
		REQUIRE(g_state.large == zone_of(again) && zone_of(again)->next == nullptr);
		free(again);
		REQUIRE(g_state.large == nullptr);
		return check_heap();
	}));
}

TEST(AllocRelease, FreeKeepsErrno)
{
	EXPECT_TRUE(in_fresh_heap([]() -> const char * {
		void *large = malloc(100000);
		void *tiny = malloc(10);
		errno = 12345;
		free(large);
		free(tiny);
		free(nullptr);
		REQUIRE(errno == 12345);
		return nullptr;
	}));
}

TEST(AllocRealloc, InPlaceGrowthShrinkAndMoves)
{
	EXPECT_TRUE(in_fresh_heap([]() -> const char * {
		// Growth into the free rest of a fresh zone.
		char *p = static_cast<char *>(malloc(16));
		REQUIRE(realloc(p, 20) == p && block_of(p)->size == 32);
		REQUIRE(successor(block_of(p))->size == 12160);
		// A TINY block moves to SMALL when it outgrows its class.
		for (int i = 0; i < 32; ++i)
			p[i] = static_cast<char>(i + 1);
		char *moved = static_cast<char *>(realloc(p, 100));
		REQUIRE(moved != p && zone_of(moved)->type == SMALL && block_of(moved)->size == 112);
		for (int i = 0; i < 32; ++i)
			REQUIRE(moved[i] == i + 1);
		REQUIRE(!is_allocated(block_of(p)));
		// A SMALL block stays in its class when shrunk below 64 bytes.
		char *stays = static_cast<char *>(realloc(moved, 40));
		REQUIRE(stays == moved && zone_of(stays)->type == SMALL && block_of(stays)->size == 48);
		free(stays);
		return check_heap();
	}));
}

TEST(AllocRealloc, MoveCopiesTheSmallerSize)
{
	EXPECT_TRUE(in_fresh_heap([]() -> const char * {
		unsigned char *p = static_cast<unsigned char *>(malloc(2000));
		void *after = malloc(2000);
		memset(p, 0x5c, 2000);
		unsigned char *q = static_cast<unsigned char *>(realloc(p, 2016));
		REQUIRE(q != p && block_of(q)->size == 2016);
		for (int i = 0; i < 2000; ++i)
			REQUIRE(q[i] == 0x5c);
		// The successor's header lay behind the old block: it was not copied.
		for (int i = 2000; i < 2016; ++i)
			REQUIRE(q[i] == 0);
		REQUIRE(!is_allocated(block_of(p)));
		(void)after;
		return check_heap();
	}));
}

TEST(AllocRealloc, ShrinkAbsorbsAFreeSuccessor)
{
	EXPECT_TRUE(in_fresh_heap([]() -> const char * {
		void *p = malloc(1008);
		void *gap = malloc(2000);
		void *guard = malloc(16 * 10);
		free(gap);
		REQUIRE(realloc(p, 400) == p && block_of(p)->size == 400);
		t_block *rest = successor(block_of(p));
		REQUIRE(!is_allocated(rest) && rest->size == 2608 && successor(rest) == block_of(guard));
		// A surplus of 32 bytes or less changes nothing.
		void *t = malloc(64);
		void *t_guard = malloc(16);
		REQUIRE(realloc(t, 48) == t && block_of(t)->size == 64);
		// Growth that leaves 32 bytes or less takes the whole successor.
		void *u = malloc(16);
		void *u_free = malloc(16);
		void *u_guard = malloc(16);
		free(u_free);
		REQUIRE(realloc(u, 48) == u && block_of(u)->size == 64 && successor(block_of(u)) == block_of(u_guard));
		(void)t_guard;
		return check_heap();
	}));
}

TEST(AllocRealloc, LargeAlwaysMovesAndSpecialSizes)
{
	EXPECT_TRUE(in_fresh_heap([]() -> const char * {
		char *p = static_cast<char *>(malloc(5000));
		p[0] = 'x';
		p[block_of(p)->size - 1] = 'y';
		char *q = static_cast<char *>(realloc(p, 8128));
		REQUIRE(q != nullptr && q != p && q[0] == 'x' && q[8127] == 'y');
		REQUIRE(g_state.large == zone_of(q) && zone_of(q)->next == nullptr);
		// Size 0 releases; a null pointer allocates, for size 0 too, like
		// malloc(0).
		REQUIRE(realloc(q, 0) == nullptr && g_state.large == nullptr);
		void *zero = realloc(nullptr, 0);
		REQUIRE(zero != nullptr && block_of(zero)->size == 16 && zone_of(zero)->type == TINY);
		free(zero);
		void *n = realloc(nullptr, 24);
		REQUIRE(n != nullptr && block_of(n)->size == 32);
		// Sizes that cannot be rounded are refused, the block untouched.
		const t_block before = *block_of(n);
		volatile size_t huge = SIZE_MAX;
		REQUIRE(realloc(n, huge) == nullptr && realloc(n, huge - 10) == nullptr);
		REQUIRE(realloc(n, huge - 15) == nullptr);
		REQUIRE(memcmp(&before, block_of(n), sizeof before) == 0);
		return check_heap();
	}));
}

// Blocks of a few pages that realloc grows are copied into mappings of
// their own, which the kernel merges with their neighbours. Moved pages
// would not merge: each grown block would stay an entry of the process's
// map, and with vm.max_map_count of them (65 530 by default) every new
// mapping fails, however much memory is free.
TEST(AllocRealloc, GrownLargeBlocksShareTheKernelsMapEntries)
{
	EXPECT_TRUE(in_fresh_heap([]() -> const char * {
		constexpr int kBlocks = 2000;
		static void *blocks[kBlocks];
		const int before = mapping_count();
		for (void *&block : blocks)
		{
			block = malloc(5000);
			REQUIRE(block != nullptr);
			memset(block, 1, 5000);
			block = realloc(block, 9000);
			REQUIRE(block != nullptr);
		}
		const int after = mapping_count();
		for (void *block : blocks)
			free(block);
		REQUIRE(before > 0 && after - before < kBlocks / 10);
		return check_heap();
	}));
}

// A mapping that the system refuses leaves every list as it was, and a
// failed move leaves the old block with its data: a copy's (5000 bytes
// kept) and a move of the pages' (200000 bytes kept, whose fresh range is
// refused before anything moves).
TEST(AllocRefusal, RefusedMappingChangesNothing)
{
	EXPECT_TRUE(in_fresh_heap([]() -> const char * {
		char *p = static_cast<char *>(malloc(5000));
		memset(p, 0x42, 5000);
		char *big = static_cast<char *>(malloc(200000));
		memset(big, 0x17, 200000);
		const unsigned long remaps = zu_large_remaps_for_testing();
		void *tiny = malloc(16);
		rlimit limit{};
		getrlimit(RLIMIT_AS, &limit);
		// The address space in use now is the cap.
		const size_t in_use = zu_test::address_space_in_use();
		REQUIRE(in_use > 0);
		limit.rlim_cur = in_use + 64 * 1024;
		REQUIRE(setrlimit(RLIMIT_AS, &limit) == 0);
		const t_alloc_state before = g_state;
		REQUIRE(malloc(1 << 20) == nullptr);
		REQUIRE(realloc(p, 1 << 20) == nullptr);
		REQUIRE(realloc(big, 1 << 22) == nullptr);
		REQUIRE(locked([] { return add_page(SMALL); }) == nullptr);
		REQUIRE(memcmp(&before, &g_state, sizeof before) == 0);
		for (int i = 0; i < 5000; ++i)
			REQUIRE(p[i] == 0x42);
		REQUIRE(is_allocated(block_of(p)) && block_of(p)->size == 8128);
		for (int i = 0; i < 200000; ++i)
			REQUIRE(big[i] == 0x17);
		REQUIRE(is_allocated(block_of(big)) && block_of(big)->size == 200640);
		REQUIRE(zu_large_remaps_for_testing() == remaps);
		(void)tiny;
		return check_heap();
	}));
}

// The mappings that the cache holds count against a cap on the address
// space. When the system refuses a new mapping for that cap, the cache
// gives its mappings back and the request is tried again, so that it
// succeeds wherever it would without the cache. The same holds for the
// zone registry's records of a new zone (their refusal forced here by the
// registry's hook).
TEST(AllocRefusal, TheCacheGivesItsMappingsBackWhenTheSystemRefusesANewOne)
{
	EXPECT_TRUE(in_fresh_heap([]() -> const char * {
		void *tiny = malloc(16);
		free(malloc(100000));
		unsigned long entries = 0;
		zu_mapping_cache_stats_for_testing(&entries, nullptr, nullptr);
		REQUIRE(entries == 1);
		zu_fail_registry_memory_for_testing(0, 1);
		void *block = malloc(300000);
		zu_mapping_cache_stats_for_testing(&entries, nullptr, nullptr);
		REQUIRE(block != nullptr && entries == 0);
		free(block);
		free(tiny);
		return check_heap();
	}));
	EXPECT_TRUE(in_fresh_heap([]() -> const char * {
		constexpr size_t kMiB = size_t{1} << 20;
		void *tiny = malloc(16);
		rlimit limit{};
		getrlimit(RLIMIT_AS, &limit);
		const size_t in_use = zu_test::address_space_in_use();
		REQUIRE(in_use > 0);
		limit.rlim_cur = in_use + 48 * kMiB;
		REQUIRE(setrlimit(RLIMIT_AS, &limit) == 0);
		char *first = static_cast<char *>(malloc(30 * kMiB));
		REQUIRE(first != nullptr);
		memset(first, 0x33, 30 * kMiB);
		free(first);
		unsigned long entries = 0;
		zu_mapping_cache_stats_for_testing(&entries, nullptr, nullptr);
		REQUIRE(entries == 1);
		// The cap binds: with the cached mapping in place, the system refuses
		// a fresh one of 35 MiB.
		REQUIRE(mmap(nullptr, 35 * kMiB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED);
		errno = EDOM;
		char *second = static_cast<char *>(malloc(35 * kMiB));
		REQUIRE(second != nullptr && errno == EDOM);
		zu_mapping_cache_stats_for_testing(&entries, nullptr, nullptr);
		REQUIRE(entries == 0);
		for (size_t i = 0; i < 35 * kMiB; i += 4096)
			REQUIRE(second[i] == 0);
		free(second);
		free(tiny);
		return check_heap();
	}));
}

// A zone whose registry entry or block map cannot be had is not made: the
// request fails with ENOMEM, the lists stay as they were, and the zone's
// mapping goes back whole (here to the emptied mapping cache, which then
// serves the same request once memory can be had). A realloc that would
// need such a zone keeps its block and data.
TEST(AllocRefusal, AZoneTheRegistryCannotRecordIsNotMade)
{
	struct Case
	{
		const char *name;
		size_t size;
		size_t alignment;  // 0: malloc, else memalign
		unsigned served;   // registry requests served before the refused one
		unsigned long mapped;
	};
	const Case cases[] = {
		{"tiny zone, its entry", 48, 0, 0, 12288},
		{"tiny zone, its block map", 48, 0, 1, 12288},
		{"small zone, its entry", 1000, 0, 0, 413696},
		{"small zone, its block map", 1000, 0, 1, 413696},
		{"large zone, its entry", 100000, 0, 0, 102400},
		{"aligned tiny block's zone, its entry", 48, 64, 0, 12288},
		{"aligned large block's zone, its entry", 100000, 4096, 0, 106496},
	};
	for (const Case &c : cases)
	{
		SCOPED_TRACE(c.name);
		EXPECT_TRUE(in_fresh_heap([&c]() -> const char * {
			auto allocate = [&c] { return c.alignment == 0 ? malloc(c.size) : memalign(c.alignment, c.size); };
			zu_drain_mapping_cache_for_testing();
			const t_alloc_state before = g_state;
			zu_fail_registry_memory_for_testing(c.served, 1);
			errno = 0;
			void *refused = allocate();
			const int refused_errno = errno;
			zu_fail_registry_memory_for_testing(0, 0);
			REQUIRE(refused == nullptr && refused_errno == ENOMEM);
			REQUIRE(memcmp(&before, &g_state, sizeof before) == 0);
			unsigned long entries, cached, reuses;
			zu_mapping_cache_stats_for_testing(&entries, &cached, &reuses);
			REQUIRE(entries == 1 && cached == c.mapped);
			const unsigned long reused_before = reuses;
			char *p = static_cast<char *>(allocate());
			REQUIRE(p != nullptr);
			zu_mapping_cache_stats_for_testing(&entries, &cached, &reuses);
			REQUIRE(entries == 0 && reuses == reused_before + 1);
			memset(p, 0x5a, c.size);
			free(p);
			return check_heap();
		}));
	}
	EXPECT_TRUE(in_fresh_heap([]() -> const char * {
		char *p = static_cast<char *>(malloc(48));
		memset(p, 0x42, 48);
		const t_alloc_state before = g_state;
		zu_fail_registry_memory_for_testing(0, 1);
		errno = 0;
		void *moved = realloc(p, 100000);
		const int refused_errno = errno;
		zu_fail_registry_memory_for_testing(0, 0);
		REQUIRE(moved == nullptr && refused_errno == ENOMEM);
		REQUIRE(memcmp(&before, &g_state, sizeof before) == 0);
		for (int i = 0; i < 48; ++i)
			REQUIRE(p[i] == 0x42);
		free(p);
		return check_heap();
	}));
}

// Random malloc, free and realloc across all three classes, each block
// filled with a pattern that is checked before it is released, and the
// invariants checked after every step.
TEST(AllocInvariants, RandomSequenceKeepsTheZonesSound)
{
	struct Live
	{
		unsigned char *p;
		size_t size;
		unsigned char seed;
	};
	std::vector<Live> live;
	live.reserve(512);
	std::mt19937_64 rng(12345);
	auto random_size = [&]() -> size_t {
		switch (rng() % 4)
		{
		case 0: return rng() % 65;
		case 1: return 65 + rng() % (4096 - 64);
		case 2: return 4097 + rng() % 20000;
		default: return rng() % 300;
		}
	};
	auto fill = [](Live &l) {
		for (size_t i = 0; i < l.size; ++i)
			l.p[i] = static_cast<unsigned char>(l.seed + i * 7);
	};
	auto intact = [](const Live &l, size_t upto) {
		for (size_t i = 0; i < upto; ++i)
			if (l.p[i] != static_cast<unsigned char>(l.seed + i * 7))
				return false;
		return true;
	};
	for (int step = 0; step < 6000; ++step)
	{
		const unsigned op = rng() % 10;
		if (op < 4 || live.empty())
		{
			Live l{nullptr, random_size(), static_cast<unsigned char>(rng())};
			l.p = static_cast<unsigned char *>(malloc(l.size));
			ASSERT_NE(l.p, nullptr);
			fill(l);
			live.push_back(l);
		}
		else if (op < 7)
		{
			const size_t index = rng() % live.size();
			ASSERT_TRUE(intact(live[index], live[index].size)) << "step " << step;
			free(live[index].p);
			live[index] = live.back();
			live.pop_back();
		}
		else
		{
			Live &l = live[rng() % live.size()];
			const size_t new_size = 1 + random_size();
			auto *q = static_cast<unsigned char *>(realloc(l.p, new_size));
			ASSERT_NE(q, nullptr);
			l.p = q;
			ASSERT_TRUE(intact(l, std::min(l.size, new_size))) << "step " << step;
			l.size = new_size;
			fill(l);
		}
		const char *failure = check_heap();
		ASSERT_EQ(failure, nullptr) << "step " << step << ": " << failure;
	}
	for (Live &l : live)
	{
		ASSERT_TRUE(intact(l, l.size));
		free(l.p);
	}
	ASSERT_EQ(check_heap(), nullptr);
}
