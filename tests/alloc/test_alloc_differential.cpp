// The allocator against the plain algorithms (literal_reference.h), one
// operation at a time over long random sequences: the same offsets within
// the same zones, the same headers, the same zones in the same lists. The
// index that makes the allocator fast must never show.
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/single_threaded.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "address_space.h"
#include "allocator_calls.h"
#include "checks_off.h"
#include "fresh_heap.h"
#include "literal_reference.h"
#include "xorshift.h"
#include "zone_walker.h"
#include "zu_mapping_cache.h"
#include "zu_zone_ops.h"
#include "zu_testing.h"

using namespace zu;
using zu_test::address_space_in_use;
using zu_test::in_fresh_heap;
namespace literal = zu_test::literal;

#ifndef ZU_DIFFERENTIAL_STEPS
#define ZU_DIFFERENTIAL_STEPS 1000000
#endif

using zu_test::locked;

namespace {

struct Pair
{
	void *fast;
	void *ref;
};

// Nothing here may allocate: the scenario's own bookkeeping would land in
// the heap under test.
// The random steps keep at most kMaxLive blocks; a scenario may hold more.
constexpr size_t kMaxLive = 1500;
constexpr size_t kLiveCapacity = 5000;
Pair g_live[kLiveCapacity];
size_t g_count = 0;
literal::State g_ref;
char g_message[512];
XorShift g_random{88172645463325252ull};

uint64_t next_random()
{
	return g_random.next();
}

const char *fail(const char *what, long step)
{
	snprintf(g_message, sizeof g_message, "step %ld: %s", step, what);
	return g_message;
}

t_zone *fast_head(t_zone_type type)
{
	return *list_head(type);
}

size_t position_of(t_zone *zone)
{
	size_t k = 0;
	for (t_zone *z = fast_head(zone->type); z != zone; z = z->next)
		++k;
	return k;
}

t_zone *nth(t_zone *head, size_t k)
{
	while (head != nullptr && k-- > 0)
		head = head->next;
	return head;
}

bool same_zone(t_zone *fast, t_zone *ref)
{
	if (fast->size != ref->size || fast->type != ref->type)
		return false;
	if (fast->type == LARGE)
		return first_block(fast)->size == first_block(ref)->size && is_allocated(first_block(fast));
	t_block *f = first_block(fast);
	t_block *r = first_block(ref);
	while (header_fits(fast, f))
	{
		if (!header_fits(ref, r) || bytes(f) - bytes(fast) != bytes(r) - bytes(ref))
			return false;
		if (f->size != r->size || (f->allocated & 1) != (r->allocated & 1))
			return false;
		if (f->zone != fast || r->zone != ref)
			return false;
		f = successor(f);
		r = successor(r);
	}
	return !header_fits(ref, r);
}

// Same lists: same number of zones, each pair alike in size and type, and
// alike block for block when deep.
bool same_lists(bool deep)
{
	for (t_zone_type type : {TINY, SMALL, LARGE})
	{
		t_zone *f = fast_head(type);
		t_zone *r = *g_ref.head(type);
		t_zone *f_prev = nullptr;
		t_zone *r_prev = nullptr;
		for (; f != nullptr && r != nullptr; f_prev = f, r_prev = r, f = f->next, r = r->next)
		{
			if (f->size != r->size || f->type != r->type || (f->prev == nullptr) != (r->prev == nullptr))
				return false;
			if (f->prev != f_prev || r->prev != r_prev)
				return false;
			if (deep && !same_zone(f, r))
				return false;
		}
		if (f != nullptr || r != nullptr)
			return false;
	}
	return true;
}

// The two results name the same offset of the same zone, and that zone is
// alike block for block.
bool same_place(void *fast, void *ref)
{
	if ((fast == nullptr) != (ref == nullptr))
		return false;
	if (fast == nullptr)
		return true;
	t_zone *fz = block_of(fast)->zone;
	t_zone *rz = block_of(ref)->zone;
	if (fz->type != rz->type || nth(*g_ref.head(rz->type), position_of(fz)) != rz)
		return false;
	return bytes(fast) - bytes(fz) == bytes(ref) - bytes(rz) && same_zone(fz, rz);
}

size_t random_size(bool grow_phase)
{
	const uint64_t r = next_random() % 100;
	if (r < 50)
		return next_random() % 65;
	if (r < 92 || !grow_phase)
		return 65 + next_random() % (4096 - 64);
	// A LARGE realloc copies a block of at most kLargeCopiedAtMost bytes
	// and moves the pages of a longer one: both kinds come up.
	if (r < 99)
		return 4097 + next_random() % 16000;
	return kLargeCopiedAtMost + 1 + next_random() % (3 * kLargeCopiedAtMost);
}

// The caller's bytes, the same in both heaps, over the whole block: what a
// release leaves in a zone for a later reuse to clear, and what a move
// must copy. No byte of the allocator's own stays in a block the caller
// holds.
void write_pattern(void *fast, void *ref, long step)
{
	if (fast == nullptr || ref == nullptr)
		return;
	const int value = static_cast<int>((step * 2 + 1) & 0x7f);
	memset(fast, value, block_of(fast)->size);
	memset(ref, value, block_of(ref)->size);
}

// n bytes alike but for the 8 at skip (an address), when skip < n.
bool alike_but(const char *fast, const char *ref, size_t n, size_t skip)
{
	if (skip >= n)
		return memcmp(fast, ref, n) == 0;
	return memcmp(fast, ref, skip) == 0 && memcmp(fast + skip + 8, ref + skip + 8, n - skip - 8) == 0;
}

// Byte for byte alike (which is what the dump prints, free blocks'
// contents included), but for the addresses: the zone's links and the
// zone field of each header, that of the second header at `inner` in a
// LARGE zone's block (an aligned payload's) included.
bool same_bytes(t_zone *fast, t_zone *ref, const t_block *inner = nullptr)
{
	if (fast->size != ref->size || memcmp(fast, ref, 16) != 0)
		return false;
	for (t_block *f = first_block(fast); header_fits(fast, f); f = successor(f))
	{
		const size_t at = static_cast<size_t>(bytes(f) - bytes(fast));
		t_block *r = reinterpret_cast<t_block *>(bytes(ref) + at);
		const size_t tail = f->size <= fast->size - at - BLOCK_HEADER_SIZE
			? f->size : fast->size - at - BLOCK_HEADER_SIZE;
		const size_t skip = inner != nullptr && f == first_block(fast)
			? static_cast<size_t>(reinterpret_cast<const char *>(&inner->zone) - bytes(payload_of(f)))
			: SIZE_MAX;
		if (memcmp(f, r, 16) != 0 || memcmp(&f->reserved, &r->reserved, 8) != 0
			|| !alike_but(bytes(payload_of(f)), bytes(payload_of(r)), tail, skip))
			return false;
	}
	return true;
}

// The head of each list and the zone behind it, before a request.
struct Heads
{
	t_zone *head[3];
	t_zone *next[3];
};

Heads heads_now()
{
	Heads heads{{g_state.tiny, g_state.small, g_state.large}, {}};
	for (int i = 0; i < 3; ++i)
		heads.next[i] = heads.head[i] != nullptr ? heads.head[i]->next : nullptr;
	return heads;
}

// A zone that the last request made (fresh, or a mapping from the cache)
// is byte for byte the reference's fresh zone. A request makes at most one
// zone, at the head, and releases at most one: a head that was behind the
// old one before is an old zone come to the front, whose free blocks can
// hold stale headers, and is not compared. result is what the request
// returned, which can lie behind a second header in a new LARGE zone.
bool new_zones_alike(const Heads &before, void *result)
{
	const t_zone_type types[] = {TINY, SMALL, LARGE};
	for (int i = 0; i < 3; ++i)
	{
		t_zone *head = fast_head(types[i]);
		if (head == nullptr || head == before.head[i] || head == before.next[i])
			continue;
		const t_block *inner = nullptr;
		if (types[i] == LARGE && result != nullptr && block_of(result)->zone == head
			&& block_of(result) != first_block(head))
			inner = block_of(result);
		if (!same_bytes(head, *g_ref.head(types[i]), inner))
			return false;
	}
	return true;
}

// The aligned requests of the random steps, by the way they were served.
struct AlignedCounts
{
	unsigned long carved_with_gap;  // a free block left in front
	unsigned long empty_gap;        // that free block is 0 bytes long: never
	unsigned long second_header;    // a LARGE payload behind a second header
	// The zones that a walk down the list would have looked into: those up
	// to the block's zone, or every old one when the request made a zone.
	unsigned long zones_walked;
};
AlignedCounts g_aligned{};

void count_aligned(const Heads &before, void *fast, size_t alignment)
{
	t_block *block = block_of(fast);
	t_zone *zone = block->zone;
	if (zone->type == LARGE)
	{
		g_aligned.second_header += block != first_block(zone);
		return;
	}
	if (alignment <= ALIGNMENT)
		return;
	if (zone == fast_head(zone->type) && zone != before.head[zone->type])
		for (t_zone *z = zone->next; z != nullptr; z = z->next)
			++g_aligned.zones_walked;
	else
		g_aligned.zones_walked += position_of(zone) + 1;
	if (block == first_block(zone))
		return;
	for (t_block *b = first_block(zone); successor(b) <= block; b = successor(b))
		if (successor(b) == block && !is_allocated(b))
		{
			++g_aligned.carved_with_gap;
			g_aligned.empty_gap += b->size == 0;
		}
}

void add_live(void *fast, void *ref)
{
	if (fast != nullptr && g_count < kLiveCapacity)
		g_live[g_count++] = Pair{fast, ref};
}

// errno as a call that succeeds must leave it: set before every call.
constexpr int kErrnoBefore = 4242;

// One random operation on both heaps; null when they still agree.
const char *step_once(long step, bool check_invariants)
{
	// The live count swings between a few and a few thousand, so zones
	// are created and unmapped over and over.
	const bool grow_phase = (step / 3000) % 2 == 0;
	const uint64_t op = next_random() % 100;
	const uint64_t free_share = grow_phase ? 30 : 55;
	bool ok = true;
	// Whether a call that succeeded left errno alone.
	bool errno_kept = true;
	const Heads heads_before = heads_now();
	if (g_count == 0 || (op < 88 - free_share && g_count < kMaxLive))
	{
		const size_t size = random_size(grow_phase);
		errno = kErrnoBefore;
		void *f = malloc(size);
		errno_kept = f == nullptr || errno == kErrnoBefore;
		void *r = literal::malloc(g_ref, size);
		ok = same_place(f, r) && new_zones_alike(heads_before, f);
		write_pattern(f, r, step);
		add_live(f, r);
	}
	else if (op < 88 || g_count >= kMaxLive)
	{
		const size_t i = next_random() % g_count;
		t_zone *zone = block_of(g_live[i].fast)->zone;
		const size_t k = zone->type == LARGE ? 0 : position_of(zone);
		const t_zone_type type = zone->type;
		errno = kErrnoBefore;
		free(g_live[i].fast);
		errno_kept = errno == kErrnoBefore;
		literal::free(g_ref, g_live[i].ref);
		g_live[i] = g_live[--g_count];
		ok = same_lists(false);
		t_zone *f = nth(fast_head(type), k);
		if (ok && type != LARGE && f != nullptr)
			ok = same_zone(f, nth(*g_ref.head(type), k));
	}
	else if (op < 95)
	{
		// Resize by a little (in place when the neighbour allows) or a lot.
		const size_t i = next_random() % g_count;
		const size_t old = block_of(g_live[i].fast)->size;
		size_t size;
		switch (next_random() % 3)
		{
		case 0: size = old + 1 + next_random() % 64; break;
		case 1: size = old > 16 ? old - next_random() % (old / 2 + 1) : old; break;
		default: size = random_size(grow_phase);
		}
		if (size == 0)
			size = 1;
		const size_t copied = size < old ? size : old;
		errno = kErrnoBefore;
		void *f = realloc(g_live[i].fast, size);
		errno_kept = f == nullptr || errno == kErrnoBefore;
		void *r = literal::realloc(g_ref, g_live[i].ref, size);
		ok = same_place(f, r) && new_zones_alike(heads_before, f) && (f == nullptr || memcmp(f, r, copied) == 0);
		write_pattern(f, r, step);
		g_live[i] = Pair{f, r};
	}
	else if (op < 96)
	{
		// Aligned: carved out of a free block, leaving a free block in
		// front, or a mapping with a second header.
		const size_t alignment = size_t{16} << next_random() % 9;
		const size_t size = random_size(grow_phase);
		errno = kErrnoBefore;
		void *f = memalign(alignment, size);
		errno_kept = f == nullptr || errno == kErrnoBefore;
		void *r = literal::memalign(g_ref, alignment, size);
		ok = same_place(f, r) && new_zones_alike(heads_before, f)
			&& (f == nullptr || ((alignment <= ALIGNMENT || reinterpret_cast<uintptr_t>(f) % alignment == 0)
				&& block_of(f)->size == block_of(r)->size && block_of(f)->allocated == block_of(r)->allocated));
		if (ok && f != nullptr)
			count_aligned(heads_before, f, alignment);
		write_pattern(f, r, step);
		add_live(f, r);
	}
	else if (op < 98)
	{
		// The routines themselves, with sizes that are not multiples of 16,
		// and 0, which fits any free block.
		void *f;
		void *r;
		if (next_random() % 2 == 0)
		{
			const size_t size = next_random() % 101;
			f = locked([&] { return add_tiny(size); });
			r = literal::add_tiny(g_ref, size);
		}
		else
		{
			const size_t size = next_random() % 5001;
			f = locked([&] { return add_small(size); });
			r = literal::add_small(g_ref, size);
		}
		ok = same_place(f, r) && new_zones_alike(heads_before, f);
		write_pattern(f, r, step);
		add_live(f, r);
	}
	else if (op < 99)
	{
		const t_zone_type type = next_random() % 2 == 0 ? TINY : SMALL;
		locked([&] { return add_page(type); });
		literal::add_page(g_ref, type);
		ok = same_lists(false);
	}
	else
	{
		// A LARGE zone's one block is allocated: nothing to merge there.
		const t_zone_type type = static_cast<t_zone_type>(next_random() % 3);
		size_t zones = 0;
		for (t_zone *z = fast_head(type); z != nullptr; z = z->next)
			++zones;
		if (zones > 0)
		{
			const size_t k = next_random() % zones;
			t_zone *f = nth(fast_head(type), k);
			t_zone *r = nth(*g_ref.head(type), k);
			locked([&] {
				defrag_zone(f);
				return 0;
			});
			literal::defrag_zone(g_ref, r);
			ok = same_lists(false);
		}
	}
	if (!ok)
		return fail("the two heaps differ", step);
	if (!errno_kept)
		return fail("a call that succeeded changed errno", step);
	if (check_invariants)
		if (const char *broken = zu_test::check_heap(false))
			return fail(broken, step);
	if (step % 5000 == 0 && !same_lists(true))
		return fail("the two heaps differ (full comparison)", step);
	return nullptr;
}

const char *run(long steps, long checked_steps)
{
	for (long step = 0; step < steps; ++step)
		if (const char *failure = step_once(step, step < checked_steps))
			return failure;
	while (g_count > 0)
	{
		--g_count;
		free(g_live[g_count].fast);
		literal::free(g_ref, g_live[g_count].ref);
	}
	return same_lists(true) ? nullptr : fail("the emptied heaps differ", steps);
}

bool indexed(t_zone_type type)
{
	return zu_class_indexed_for_testing(type) != 0;
}

// Thousands of tiny blocks side by side in zones kept in free trees, then
// the address space capped where it stands and every other block
// released: the free blocks outgrow the nodes the index has, and it cannot
// map more, so the tiny class drops its index and the allocator goes on
// with the walks over the headers. Then the cap is lifted and the index
// comes back. The two heaps must agree all along.
const char *run_without_index_memory()
{
	// In free trees, every free block takes a node of the index's memory;
	// the bitmaps of a zone are made with the zone.
	zu_index_use_maps_for_testing(0);
	g_random.state = 4242;
	for (int i = 0; i < 4000; ++i)
	{
		const size_t size = 16 + next_random() % 48;
		void *f = malloc(size);
		void *r = literal::malloc(g_ref, size);
		if (!same_place(f, r))
			return fail("the two heaps differ while filling", i);
		add_live(f, r);
	}
	rlimit limit{};
	getrlimit(RLIMIT_AS, &limit);
	const rlim_t saved = limit.rlim_cur;
	limit.rlim_cur = address_space_in_use();
	if (limit.rlim_cur == 0 || setrlimit(RLIMIT_AS, &limit) != 0)
		return "could not cap the address space";
	// Release every other block: each one becomes a free block of its own.
	for (size_t i = g_count; i-- > 0;)
	{
		if (i % 2 != 0)
			continue;
		free(g_live[i].fast);
		literal::free(g_ref, g_live[i].ref);
		g_live[i] = g_live[--g_count];
		if (!same_lists(true))
			return fail("the two heaps differ while releasing under the cap", static_cast<long>(i));
	}
	if (indexed(TINY))
		return "the tiny class kept its index under the cap";
	// The index cannot have grown: a mapping is refused now.
	if (mmap(nullptr, 1 << 16, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) != MAP_FAILED)
		return "the cap did not hold";
	limit.rlim_cur = saved;
	if (setrlimit(RLIMIT_AS, &limit) != 0)
		return "could not lift the cap";
	// Long enough for the index to be rebuilt, and checked all the way.
	for (long step = 0; step < 20000; ++step)
		if (const char *failure = step_once(step, true))
			return failure;
	if (!indexed(TINY))
		return "the tiny class was not indexed again after the cap";
	return run(0, 0);
}

// Runs steps, checked, from step `from` on until `until` says stop or
// `limit` steps have run; false from `until` never ends the run early.
template <class Until>
const char *run_until(long from, long limit, Until until)
{
	for (long step = from; step < from + limit && !until(); ++step)
		if (const char *failure = step_once(step, true))
			return failure;
	return nullptr;
}

// The index's requests for memory refused on demand: both classes drop
// their index, the walks over the headers serve them, every retry fails
// while the refusals last, and once they stop a retry rebuilds the index.
// Every step is compared with the plain algorithms, and the index is
// checked against the headers whenever a class has one.
const char *run_with_index_memory_refused()
{
	g_random.state = 777;
	if (const char *failure = run_until(0, 3000, [] { return false; }))
		return failure;
	if (!indexed(TINY) || !indexed(SMALL))
		return "the index was not in use before the refusals";
	zu_fail_index_memory_for_testing(0, UINT_MAX);
	if (const char *failure = run_until(3000, 20000, [] { return !indexed(TINY) && !indexed(SMALL); }))
		return failure;
	if (indexed(TINY) || indexed(SMALL))
		return "a class kept its index without memory";
	// Each class retries every 4096 of its calls; two retries each, both
	// refused, with the walks serving throughout.
	const unsigned tiny_tries = zu_index_rebuilds_tried_for_testing(TINY);
	const unsigned small_tries = zu_index_rebuilds_tried_for_testing(SMALL);
	if (const char *failure = run_until(23000, 60000, [&] {
			return zu_index_rebuilds_tried_for_testing(TINY) >= tiny_tries + 2
				&& zu_index_rebuilds_tried_for_testing(SMALL) >= small_tries + 2;
		}))
		return failure;
	if (zu_index_rebuilds_tried_for_testing(TINY) < tiny_tries + 2
		|| zu_index_rebuilds_tried_for_testing(SMALL) < small_tries + 2)
		return "the dropped classes never retried";
	if (indexed(TINY) || indexed(SMALL))
		return "a class rebuilt its index while memory was refused";
	zu_fail_index_memory_for_testing(0, 0);
	if (const char *failure = run_until(83000, 60000, [] { return indexed(TINY) && indexed(SMALL); }))
		return failure;
	if (!indexed(TINY) || !indexed(SMALL))
		return "the index did not come back once memory was there";
	if (const char *failure = run_until(143000, 5000, [] { return false; }))
		return failure;
	return run(0, 0);
}

// The first zone of a fresh heap asks the index for a record (its maps are
// part of it), the zone table, and the two arrays of the zone order, in
// that order. Refusing each of them in turn must drop the class at once and
// change nothing the heap shows.
const char *run_with_one_request_refused(unsigned skip)
{
	g_random.state = 99 + skip;
	zu_fail_index_memory_for_testing(skip, 1);
	void *f = malloc(16);
	void *r = literal::malloc(g_ref, 16);
	if (!same_place(f, r))
		return "the first allocation differs";
	add_live(f, r);
	if (indexed(TINY))
		return "the class kept its index although a request was refused";
	if (const char *failure = run_until(0, 20000, [] { return indexed(TINY) && indexed(SMALL); }))
		return failure;
	if (!indexed(TINY))
		return "the index did not come back";
	return run(2000, 2000);
}

// One direct call of add_tiny or add_small on both heaps, kept live.
const char *add_both(t_zone_type type, size_t size)
{
	void *f = locked([&] { return type == TINY ? add_tiny(size) : add_small(size); });
	void *r = type == TINY ? literal::add_tiny(g_ref, size) : literal::add_small(g_ref, size);
	if (!same_place(f, r))
		return "the two heaps differ after a direct call";
	add_live(f, r);
	return nullptr;
}

// A block of an odd size leaves a free block off the 16-byte units behind
// it: its zone moves from the bitmaps to a free tree, once. When the zone
// has been read again from its headers and fits the bitmaps, it is back in
// them, and the next odd block moves it again.
const char *run_odd_blocks(t_zone_type type, size_t aligned, size_t odd)
{
	g_random.state = 5150 + type;
	for (int i = 0; i < 2; ++i)
		if (const char *failure = add_both(type, aligned))
			return failure;
	REQUIRE(zu_index_trees_made_for_testing() == 0);
	for (int i = 0; i < 2; ++i)
		if (const char *failure = add_both(type, odd))
			return failure;
	REQUIRE(zu_index_trees_made_for_testing() == 1);
	if (const char *broken = zu_test::check_heap(false))
		return broken;
	while (g_count > 0)
	{
		--g_count;
		free(g_live[g_count].fast);
		literal::free(g_ref, g_live[g_count].ref);
	}
	t_zone *zone = fast_head(type);
	locked([&] {
		defrag_zone(zone);
		return 0;
	});
	literal::defrag_zone(g_ref, *g_ref.head(type));
	REQUIRE(same_lists(true));
	if (const char *failure = add_both(type, odd))
		return failure;
	REQUIRE(zu_index_trees_made_for_testing() == 2);
	if (const char *broken = zu_test::check_heap(false))
		return broken;
	return run(5000, 5000);
}

}  // namespace

TEST(AllocDifferential, OddBlocksMoveAZoneToATreeAndBack)
{
	struct Case
	{
		t_zone_type type;
		size_t aligned;
		size_t odd;
	};
	for (const Case &c : {Case{TINY, 32, 20}, Case{SMALL, 256, 100}})
	{
		SCOPED_TRACE(c.type == TINY ? "TINY" : "SMALL");
		EXPECT_TRUE(in_fresh_heap([c]() -> const char * { return run_odd_blocks(c.type, c.aligned, c.odd); }));
	}
}

// A free block of 0 bytes, a bare header, which the bitmaps do not hold.
// No entry point makes one (an aligned block leaves at least 16 bytes in
// front of it, or nothing), but the block operations allow it: here a
// carve with a gap of one header behind a 64-byte block. Its zone moves to
// a tree, and the index agrees with the headers through merges and
// releases.
TEST(AllocDifferential, AnEmptyFreeBlockMovesItsZoneToATree)
{
	EXPECT_TRUE(in_fresh_heap([]() -> const char * {
		void *first = malloc(64);
		REQUIRE(first != nullptr);
		t_block *empty = successor(block_of(first));
		void *aligned = zu_carve_for_testing(payload_of(empty), BLOCK_HEADER_SIZE, 16);
		REQUIRE(aligned != nullptr);
		REQUIRE(successor(empty) == block_of(aligned) && empty->size == 0 && !is_allocated(empty));
		REQUIRE(zu_index_trees_made_for_testing() == 1);
		if (const char *broken = zu_test::check_heap())
			return broken;
		free(first);
		REQUIRE(block_of(first)->size == 64 + 32);
		void *more[8];
		for (void *&p : more)
			p = malloc(48);
		if (const char *broken = zu_test::check_heap())
			return broken;
		for (void *p : more)
			free(p);
		free(aligned);
		return zu_test::check_heap();
	}));
}

// Zones of a size the bitmaps are not made for (other pages) live in free
// trees from the start; the checker fails any such zone kept in bitmaps.
TEST(AllocDifferential, ZonesBeyondTheMapsAreKeptInTrees)
{
	EXPECT_TRUE(in_fresh_heap([]() -> const char * {
		zu_index_use_maps_for_testing(0);
		g_random.state = 2718;
		return run(30000, 30000);
	}));
}

TEST(AllocDifferential, WithoutMemoryForTheIndexTheWalksGiveTheSameHeap)
{
	EXPECT_TRUE(in_fresh_heap([]() -> const char * { return run_without_index_memory(); }));
}

// This test's process starts no thread, so the entry points run with the
// lock skipped (the path every single-threaded program takes); the locked
// and combined paths are those of the threads test below,
// tests/alloc/lock_skip_probe.cpp and the thread tests. The
// odd sizes of the direct calls move zones from their bitmaps to free
// trees along the way, so both kinds of zone are compared; the aligned
// requests leave free blocks of at least 16 bytes in front of their
// blocks, get LARGE payloads behind second headers, and find their blocks
// through the free blocks that the index holds, in bitmaps and in trees.
TEST(AllocDifferential, AMillionOperationsMatchThePlainAlgorithms)
{
	EXPECT_TRUE(in_fresh_heap([]() -> const char * {
		REQUIRE(__libc_single_threaded);
		g_aligned = AlignedCounts{};
		if (const char *failure = run(ZU_DIFFERENTIAL_STEPS, 0))
			return failure;
		REQUIRE(zu_index_trees_made_for_testing() > 0);
		REQUIRE(g_aligned.carved_with_gap > 1000 && g_aligned.empty_gap == 0 && g_aligned.second_header > 100);
		// Their first fit searched the free blocks of zones in each layout
		// of the index.
		for (int layout = 0; layout < 3; ++layout)
			REQUIRE(zu_index_free_block_searches_for_testing(layout) > 100);
		return nullptr;
	}));
}

// Threads on one lock, where holders serve the others' requests. The order
// in which the requests ran is the lock's, so the allocator logs it
// (zu_log_requests_for_testing), and the reference replays the log on a
// copy of the heap the threads started from (copy_into_reference): every
// block must land where the plain algorithms put it in that order, and the
// two heaps must end alike. From there the random steps go on.
constexpr int kSharingThreads = 4;
constexpr size_t kBlocksPerThread = 300;
constexpr int kSharingSteps = 30000;

struct SharingThread
{
	uint64_t seed;
	void *blocks[kBlocksPerThread];
	size_t sizes[kBlocksPerThread];
	size_t count;
	bool intact;  // every block held the thread's bytes until it went
};

int g_sharing_go = 0;  // atomic accesses only

unsigned char fill_of(const void *block)
{
	return static_cast<unsigned char>(reinterpret_cast<uintptr_t>(block) >> 4 | 1);
}

bool holds_fill(const void *block, size_t size)
{
	const unsigned char *p = static_cast<const unsigned char *>(block);
	for (size_t i = 0; i < size; ++i)
		if (p[i] != fill_of(block))
			return false;
	return true;
}

// malloc, free, realloc and posix_memalign on the thread's own blocks,
// each filled with a byte of its address and checked before it goes or
// moves; about 300 are left live.
void *share_the_heap(void *argument)
{
	SharingThread &self = *static_cast<SharingThread *>(argument);
	XorShift random{self.seed};
	self.intact = true;
	while (__atomic_load_n(&g_sharing_go, __ATOMIC_ACQUIRE) == 0)
		sched_yield();
	for (int step = 0; step < kSharingSteps; ++step)
	{
		const uint64_t op = random.next() % 100;
		const uint64_t kind = random.next() % 100;
		const size_t size = kind < 50 ? 1 + random.next() % 64 : kind < 97 ? 65 + random.next() % 4032 : 4097 + random.next() % 20000;
		void *block = nullptr;
		if (self.count < kBlocksPerThread && (self.count == 0 || op < 45))
		{
			if (op < 40)
				block = malloc(size);
			else if (posix_memalign(&block, size_t{32} << random.next() % 8, size) != 0)
				block = nullptr;
			if (block == nullptr)
				return nullptr;
			memset(block, fill_of(block), size);
			self.blocks[self.count] = block;
			self.sizes[self.count++] = size;
			continue;
		}
		const size_t i = random.next() % self.count;
		if (!holds_fill(self.blocks[i], self.sizes[i]))
			self.intact = false;
		if (op < 85)
		{
			free(self.blocks[i]);
			self.blocks[i] = self.blocks[--self.count];
			self.sizes[i] = self.sizes[self.count];
			continue;
		}
		block = realloc(self.blocks[i], size);
		if (block == nullptr)
			return nullptr;
		memset(block, fill_of(block), size);
		self.blocks[i] = block;
		self.sizes[i] = size;
	}
	return argument;
}

// The zones of the allocator's heap and their copies in the reference's,
// while both live.
struct ZonePair
{
	t_zone *fast;
	t_zone *ref;
	size_t size;
};
ZonePair g_pairs[8192];
size_t g_pair_count = 0;

ZonePair *pair_holding(const void *fast)
{
	for (size_t i = 0; i < g_pair_count; ++i)
		if (static_cast<const char *>(fast) >= bytes(g_pairs[i].fast)
			&& static_cast<const char *>(fast) < bytes(g_pairs[i].fast) + g_pairs[i].size)
			return &g_pairs[i];
	return nullptr;
}

ZonePair *pair_of_ref(const t_zone *ref)
{
	for (size_t i = 0; i < g_pair_count; ++i)
		if (g_pairs[i].ref == ref)
			return &g_pairs[i];
	return nullptr;
}

bool listed(t_zone *head, const t_zone *zone)
{
	for (; head != nullptr; head = head->next)
		if (head == zone)
			return true;
	return false;
}

// The reference's heap becomes a copy of the allocator's: the same zones
// in the same list order, byte for byte, but for the addresses in them
// (the links, each header's zone), which are the copy's own. Nothing here
// allocates from the heap it copies.
const char *copy_into_reference()
{
	static t_zone *zones[4096];
	for (t_zone_type type : {TINY, SMALL, LARGE})
	{
		size_t n = 0;
		for (t_zone *zone = fast_head(type); zone != nullptr; zone = zone->next)
		{
			REQUIRE(n < sizeof zones / sizeof *zones && g_pair_count < sizeof g_pairs / sizeof *g_pairs);
			zones[n++] = zone;
		}
		// Pushed from the oldest on, so that the newest ends at the head.
		while (n-- > 0)
		{
			t_zone *copy = literal::map(zones[n]->size);
			REQUIRE(copy != nullptr);
			memcpy(copy, zones[n], zones[n]->size);
			copy->prev = nullptr;
			copy->next = nullptr;
			literal::push(g_ref.head(type), copy);
			for (t_block *block = first_block(copy); header_fits(copy, block); block = successor(block))
				block->zone = copy;
			g_pairs[g_pair_count++] = ZonePair{zones[n], copy, copy->size};
		}
	}
	return same_lists(true) ? nullptr : "the copy differs from the heap it copies";
}

// The copy in the reference's heap of a pointer into a paired zone.
char *ref_of(const ZonePair &pair, const void *fast)
{
	return bytes(pair.ref) + (static_cast<const char *>(fast) - bytes(pair.fast));
}

// After a request that may have unmapped the reference's zone (of class
// type): its pair goes with it.
void drop_if_gone(ZonePair *pair, t_zone_type type)
{
	if (!listed(*g_ref.head(type), pair->ref))
		*pair = g_pairs[--g_pair_count];
}

// The block that both heaps handed out: the allocator's at the reference's
// offset in the zone paired with the reference's, or, when the reference
// made a zone for it, in no zone of the allocator's that is paired (the
// two zones are paired then).
bool placed_alike(void *fast_result, void *ref_result)
{
	if ((ref_result == nullptr) != (fast_result == nullptr))
		return false;
	if (ref_result == nullptr)
		return true;
	char *const fast = static_cast<char *>(fast_result);
	t_zone *zone = block_of(ref_result)->zone;
	const size_t offset = static_cast<size_t>(static_cast<char *>(ref_result) - bytes(zone));
	if (ZonePair *pair = pair_of_ref(zone))
		return fast == bytes(pair->fast) + offset;
	if (pair_holding(fast) != nullptr || g_pair_count == sizeof g_pairs / sizeof *g_pairs)
		return false;
	g_pairs[g_pair_count++] = ZonePair{reinterpret_cast<t_zone *>(fast - offset), zone, zone->size};
	return true;
}

// The logged requests run on the reference in their order, and each must
// leave its block where the allocator did; the two heaps must end alike.
const char *replay(const zu_logged_request *log, size_t count)
{
	static char message[256];
	static const char *const kNames[] = {"malloc", "free", "realloc", "aligned"};
	for (size_t i = 0; i < count; ++i)
	{
		const zu_logged_request &request = log[i];
		ZonePair *pair = nullptr;
		if (request.kind == ZU_LOGGED_FREE || request.kind == ZU_LOGGED_REALLOC)
		{
			pair = pair_holding(request.pointer);
			if (pair == nullptr)
				return fail("a pointer freed or resized lies in no zone of the heap", static_cast<long>(i));
		}
		bool same = true;
		switch (request.kind)
		{
		case ZU_LOGGED_MALLOC:
			same = placed_alike(request.result, literal::malloc(g_ref, request.size));
			break;
		case ZU_LOGGED_ALIGNED:
			same = placed_alike(request.result, literal::memalign(g_ref, request.alignment, request.size));
			break;
		case ZU_LOGGED_FREE:
		{
			const t_zone_type type = pair->ref->type;
			literal::free(g_ref, ref_of(*pair, request.pointer));
			drop_if_gone(pair, type);
			break;
		}
		case ZU_LOGGED_REALLOC:
		{
			// Resized in place, or a LARGE block moved to a new LARGE one
			// (the old zone goes); a block that must move by a copy does
			// so by a malloc and a free logged after this.
			char *const ref = ref_of(*pair, request.pointer);
			const t_zone_type type = pair->ref->type;
			if (type != LARGE)
				same = literal::resized_in_place(ref, request.size) == (request.result != nullptr ? ref : nullptr)
					&& (request.result == nullptr || request.result == request.pointer);
			else if (request.result != nullptr)
			{
				ZonePair *const old = pair;
				same = placed_alike(request.result, literal::realloc(g_ref, ref, request.size));
				drop_if_gone(old, type);
			}
			break;
		}
		default: same = false;
		}
		if (!same)
		{
			snprintf(message, sizeof message, "request %zu of %zu (%s of %zu bytes, %p): %p, not where the plain algorithms put it",
				i, count, kNames[request.kind & 3], request.size, request.pointer, request.result);
			return message;
		}
	}
	return same_lists(true) ? nullptr : "the heaps differ after the replay";
}

zu_logged_request g_requests[1u << 18];

TEST(AllocDifferential, ThreadsRequestsPlaceAsThePlainAlgorithmsInTheOrderTheyRan)
{
	EXPECT_TRUE(in_fresh_heap([]() -> const char * {
		static SharingThread threads[kSharingThreads];
		pthread_t ids[kSharingThreads];
		for (int t = 0; t < kSharingThreads; ++t)
		{
			threads[t].seed = 1000003u * static_cast<unsigned>(t + 1);
			REQUIRE(pthread_create(&ids[t], nullptr, share_the_heap, &threads[t]) == 0);
		}
		// With the threads made, every request takes the path of a process
		// with threads, and is logged; the copy is the heap they start on.
		const unsigned long combined = zu_combined_requests_for_testing();
		zu_log_requests_for_testing(g_requests, sizeof g_requests / sizeof *g_requests);
		if (const char *failure = copy_into_reference())
			return failure;
		__atomic_store_n(&g_sharing_go, 1, __ATOMIC_RELEASE);
		for (int t = 0; t < kSharingThreads; ++t)
		{
			void *result;
			REQUIRE(pthread_join(ids[t], &result) == 0 && result != nullptr);
			REQUIRE(threads[t].intact);
		}
		const size_t logged = zu_logged_requests_for_testing();
		zu_log_requests_for_testing(nullptr, 0);
		REQUIRE(logged >= size_t{kSharingThreads} * kSharingSteps && logged <= sizeof g_requests / sizeof *g_requests);
		// Requests ran in holders' turns for other threads, the path under
		// test: tens of thousands where the threads run side by side.
		cpu_set_t cpus;
		REQUIRE(sched_getaffinity(0, sizeof cpus, &cpus) == 0);
		REQUIRE(CPU_COUNT(&cpus) < 2 || zu_combined_requests_for_testing() > combined + 1000);
		REQUIRE(zu_test::check_heap(false) == nullptr);
		if (const char *failure = replay(g_requests, logged))
			return failure;
		// The threads' live blocks join the random steps', their bytes
		// copied: the replay placed them, but wrote nothing in them.
		for (const SharingThread &thread : threads)
			for (size_t i = 0; i < thread.count; ++i)
			{
				char *const fast = static_cast<char *>(thread.blocks[i]);
				ZonePair *pair = pair_holding(fast);
				REQUIRE(pair != nullptr && g_count < kLiveCapacity);
				char *const ref = ref_of(*pair, fast);
				memcpy(ref, fast, block_of(fast)->size);
				g_live[g_count++] = Pair{fast, ref};
			}
		g_random.state = 31337;
		return run(100000, 2000);
	}));
}

// The newest zone's last block: its payload bytes when it is free, else 0.
size_t free_tail(t_zone_type type)
{
	t_zone *zone = fast_head(type);
	t_block *last = first_block(zone);
	while (header_fits(zone, successor(last)))
		last = successor(last);
	return is_allocated(last) ? 0 : last->size;
}

// Zones full but for runs of freed blocks in the oldest few: an aligned
// request can only be served there or in a new zone. It looks into the
// zones that the index says have a free block of its size, not into every
// zone of the list, and still lands where the walk down the list lands.
TEST(AllocDifferential, AlignedRequestsPassOverZonesWithoutRoom)
{
	struct Case
	{
		t_zone_type type;
		size_t fill;     // the blocks that fill the zones
		int zones;
		int run;         // blocks freed in a row: one free block
		size_t request;  // more than any other free block holds
	};
	const Case cases[] = {
		{TINY, 16, 24, 3, 64},
		{SMALL, 512, 8, 3, 1024},
	};
	for (const Case &c : cases)
		EXPECT_TRUE(in_fresh_heap([c]() -> const char * {
			static Pair fills[8000];
			size_t count = 0;
			auto zones = [&] {
				int n = 0;
				for (t_zone *z = fast_head(c.type); z != nullptr; z = z->next)
					++n;
				return n;
			};
			while (zones() < c.zones || free_tail(c.type) >= c.request)
			{
				REQUIRE(count < sizeof fills / sizeof fills[0]);
				fills[count] = Pair{malloc(c.fill), literal::malloc(g_ref, c.fill)};
				REQUIRE(same_place(fills[count].fast, fills[count].ref));
				++count;
			}
			// Runs freed in the oldest quarter of the zones.
			const size_t newer = static_cast<size_t>(c.zones) * 3 / 4;
			for (size_t i = 0; i + c.run < count; i += 4 * c.run)
				if (position_of(block_of(fills[i].fast)->zone) >= newer)
					for (size_t k = i; k < i + c.run; ++k)
					{
						free(fills[k].fast);
						literal::free(g_ref, fills[k].ref);
					}
			REQUIRE(same_lists(true));
			g_aligned = AlignedCounts{};
			const unsigned long offered = zu_index_zones_offered_for_testing();
			const int zones_before = zones();
			for (int step = 0; step < 100; ++step)
			{
				// Every run has room for an alignment of 32, and some for 64.
				const size_t alignment = size_t{32} << next_random() % 2;
				const Heads heads_before = heads_now();
				void *f = memalign(alignment, c.request);
				void *r = literal::memalign(g_ref, alignment, c.request);
				if (!same_place(f, r) || !new_zones_alike(heads_before, f) || reinterpret_cast<uintptr_t>(f) % alignment != 0)
					return fail("an aligned request landed elsewhere", step);
				count_aligned(heads_before, f, alignment);
			}
			REQUIRE(same_lists(true));
			if (const char *broken = zu_test::check_heap())
				return broken;
			// All were served in the oldest zones. The search took each zone
			// that it looked into from the index (at least one a request), and
			// looked into far fewer zones than the walk would have: 164
			// against 2 100 in TINY, 137 against 737 in SMALL.
			const unsigned long looked_into = zu_index_zones_offered_for_testing() - offered;
			REQUIRE(zones() == zones_before);
			REQUIRE(looked_into >= 100 && 3 * looked_into < g_aligned.zones_walked);
			return nullptr;
		})) << (c.type == TINY ? "tiny" : "small");
}

TEST(AllocDifferential, InvariantsHoldAfterEveryOperation)
{
	EXPECT_TRUE(in_fresh_heap([]() -> const char * {
		g_random.state = 12345;
		return run(60000, 60000);
	}));
}

// With the heap checks off, the block operations reach a zone's index
// record through the zone table, not through the registry, which then
// keeps no entries: the same comparisons, in this binary run again with
// ZU_MALLOC_CHECK=0, where this test proves that the checks are off. A
// mapping whose pages the program changed is put back as a fresh one
// there too, with no registry to say which changes touched a zone.
TEST(AllocDifferential, TheChecksOffGiveTheSameHeap)
{
	if (zu_test::checks_off_asked())
	{
		EXPECT_TRUE(zu_test::heap_trusts_pointers());
		return;
	}
	int status = 0;
	const std::string out = zu_test::run_with_checks_off("AllocDifferential.TheChecksOffGiveTheSameHeap"
		":AllocDifferential.InvariantsHoldAfterEveryOperation"
		":AllocDifferential.ZonesBeyondTheMapsAreKeptInTrees"
		":AllocDifferential.IndexMemoryRefusedDropsTheIndexAndARetryRebuildsIt"
		":AllocDifferential.AMappingWhosePagesTheProgramChangedIsReusedOnlyAsAFreshOne", &status);
	EXPECT_EQ(status, 0) << out;
	EXPECT_NE(out.find("[  PASSED  ] 5 tests."), std::string::npos) << out;
}

TEST(AllocDifferential, IndexMemoryRefusedDropsTheIndexAndARetryRebuildsIt)
{
	EXPECT_TRUE(in_fresh_heap([]() -> const char * { return run_with_index_memory_refused(); }));
}

TEST(AllocDifferential, EachRequestOfAFreshIndexCanFail)
{
	for (unsigned skip = 0; skip < 4; ++skip)
	{
		SCOPED_TRACE(testing::Message() << "request " << skip + 1 << " refused");
		EXPECT_TRUE(in_fresh_heap([skip]() -> const char * { return run_with_one_request_refused(skip); }));
	}
}

unsigned long cache_reuses()
{
	unsigned long reuses = 0;
	zu_mapping_cache_stats_for_testing(nullptr, nullptr, &reuses);
	return reuses;
}

// The VmFlags line of the system's account of the mapping that holds
// address (" rd wr mr mw me ac ..."), or an empty string. Read without
// the allocator, whose blocks the steps around it compare with the plain
// algorithms'.
const char *vm_flags_at(const void *address)
{
	static char text[1 << 22];
	static char flags[256];
	flags[0] = '\0';
	const int fd = open("/proc/self/smaps", O_RDONLY);
	if (fd < 0)
		return flags;
	size_t length = 0;
	for (ssize_t got; length < sizeof text - 1 && (got = read(fd, text + length, sizeof text - 1 - length)) > 0;)
		length += static_cast<size_t>(got);
	close(fd);
	text[length] = '\0';
	const uintptr_t at = reinterpret_cast<uintptr_t>(address);
	bool inside = false;
	for (char *line = text; *line != '\0';)
	{
		char *end = strchr(line, '\n');
		if (end != nullptr)
			*end = '\0';
		unsigned long start = 0;
		unsigned long stop = 0;
		if (std::sscanf(line, "%lx-%lx ", &start, &stop) == 2 && strchr(line, ' ') != nullptr)
			inside = start <= at && at < stop;
		else if (inside && strncmp(line, "VmFlags:", 8) == 0)
		{
			std::snprintf(flags, sizeof flags, "%s ", line + 8);
			return flags;
		}
		if (end == nullptr)
			break;
		line = end + 1;
	}
	return flags;
}

// Flags that the system gives a fresh private anonymous mapping and none
// of the settings that a program can change on it.
bool as_fresh(const char *flags)
{
	if (strstr(flags, " rd ") == nullptr || strstr(flags, " wr ") == nullptr)
		return false;
	for (const char *changed : {" lo ", " dc ", " wf ", " dd "})
		if (strstr(flags, changed) != nullptr)
			return false;
	return true;
}

// Zones empty and are made again all through the random runs; here it is
// asserted that the mapping cache served them, TINY, SMALL and LARGE, and
// that some it cleared by reading alone; and that the runs' LARGE reallocs
// both moved pages and copied into a new mapping.
TEST(AllocDifferential, ZonesMadeAgainComeFromTheMappingCache)
{
	EXPECT_TRUE(in_fresh_heap([]() -> const char * {
		g_random.state = 2024;
		const unsigned long before = cache_reuses();
		const unsigned long reads_before = zu_mapping_cache_reads_for_testing();
		if (const char *failure = run(100000, 0))
			return failure;
		REQUIRE(cache_reuses() > before + 100);
		REQUIRE(zu_mapping_cache_reads_for_testing() > reads_before);
		REQUIRE(zu_large_remaps_for_testing() > 0);
		REQUIRE(zu_large_copies_for_testing() > 0);
		return nullptr;
	}));
}

unsigned long cache_entries()
{
	unsigned long entries = 0;
	zu_mapping_cache_stats_for_testing(&entries, nullptr, nullptr);
	return entries;
}

// A zone's fresh mapping or its registry records, refused as the system
// refuses them under a cap on the address space, while the mapping cache
// holds mappings: the cache gives them back and the request is asked
// again, and the heap is still the one the plain algorithms make. Every
// tenth step that finds the cache holding mappings is run with one
// refusal armed for that step alone, of a mapping and of the registry in
// turn; a kind counts as reached when its step asked again. A mapping is
// asked for only when the cache has none of its length, so the cache
// still holds what it held; the registry is asked after the zone's
// mapping, which may be the cache's last one, so it is refused only when
// the cache holds two or more. (A refusal with nothing in the cache to
// give back stands, and the request fails, as without the cache.) A
// request granted when asked again leaves errno as it was, which
// step_once checks, as after every call that succeeds.
TEST(AllocDifferential, ARequestRefusedWhileTheCacheHoldsMappingsIsAskedForAgain)
{
	EXPECT_TRUE(in_fresh_heap([]() -> const char * {
		g_random.state = 4242;
		unsigned long asked_again[2] = {0, 0};  // a mapping, the registry
		unsigned kind = 0;
		for (long step = 0; step < 40000; ++step)
		{
			const bool armed = step % 10 == 0 && cache_entries() > kind;
			if (armed && kind == 0)
				zu_fail_zone_mappings_for_testing(0, 1);
			else if (armed)
				zu_fail_registry_memory_for_testing(0, 1);
			const unsigned long retries = zu_cache_retries_for_testing();
			const char *failure = step_once(step, false);
			zu_fail_zone_mappings_for_testing(0, 0);
			zu_fail_registry_memory_for_testing(0, 0);
			if (failure != nullptr)
				return failure;
			if (armed && zu_cache_retries_for_testing() > retries)
			{
				++asked_again[kind];
				kind ^= 1;
			}
		}
		REQUIRE(asked_again[0] >= 20);
		REQUIRE(asked_again[1] >= 20);
		return run(0, 0);
	}));
}

// LARGE to LARGE reallocs move the pages when they keep more than
// kLargeCopiedAtMost bytes and copy them otherwise; either way the result
// must be what the plain allocate, copy and release leaves: the same
// lists, the kept bytes, zeros behind them (the old pages' tail included
// when shrinking). A copy into a mapping that the cache held is cleared
// only behind the copied bytes: the steps start with the cache holding a
// mapping of the first step's length, written all over, and each later
// copy finds the one its block left a step or two before.
TEST(AllocDifferential, LargeReallocsMoveThePagesAsACopyWould)
{
	EXPECT_TRUE(in_fresh_heap([]() -> const char * {
		void *other_f = malloc(50000);
		void *other_r = literal::malloc(g_ref, 50000);
		void *f = malloc(5000);
		void *r = literal::malloc(g_ref, 5000);
		write_pattern(f, r, 1);
		// Its header's unused word too, which nothing reads: a copy must find
		// every byte but its own as a fresh mapping has it.
		char *written = static_cast<char *>(malloc(8000));
		memset(written - 8, 0xee, malloc_usable_size(written) + 8);
		free(written);
		literal::free(g_ref, literal::malloc(g_ref, 8000));
		constexpr size_t kLimit = kLargeCopiedAtMost;
		// Each size, and whether the bytes kept (the smaller of it and the
		// block's size before) are more than kLimit.
		const struct
		{
			size_t size;
			bool moves;
		} steps[] = {
			{5001, false}, {9000, false}, {9000 - 4096, false}, {200000, false}, {200001, true}, {150000, true},
			{4097, false}, {1 << 22, false}, {70000, true}, {70000, true}, {kLimit, false}, {kLimit + 1, true},
			{kLimit - 16, false}, {kLimit + 4096, true},
			// A shrink whose end lands on a page: the old pages' tail behind it
			// is a whole page, given back to the system, and the bytes of the
			// page in front of it are cleared.
			{kLimit + 4096 - 64, true},
		};
		long step = 2;
		unsigned long copies_into_the_cache = 0;
		for (const auto &[size, moves] : steps)
		{
			const Heads heads_before = heads_now();
			const size_t copied = size < block_of(r)->size ? size : block_of(r)->size;
			const unsigned long remaps_before = zu_large_remaps_for_testing();
			const unsigned long copies_before = zu_large_copies_for_testing();
			unsigned long reuses_before, reuses;
			zu_mapping_cache_stats_for_testing(nullptr, nullptr, &reuses_before);
			void *old = f;
			f = realloc(f, size);
			r = literal::realloc(g_ref, r, size);
			REQUIRE(f != old && same_place(f, r) && same_lists(true));
			REQUIRE(new_zones_alike(heads_before, f) && memcmp(f, r, copied) == 0);
			REQUIRE(zu_large_remaps_for_testing() == remaps_before + (moves ? 1 : 0));
			REQUIRE(zu_large_copies_for_testing() == copies_before + (moves ? 0 : 1));
			zu_mapping_cache_stats_for_testing(nullptr, nullptr, &reuses);
			if (!moves && reuses > reuses_before)
				++copies_into_the_cache;
			// The first step's mapping is the written one.
			REQUIRE(step > 2 || copies_into_the_cache == 1);
			write_pattern(f, r, step++);
		}
		REQUIRE(copies_into_the_cache >= 3);
		free(f);
		literal::free(g_ref, r);
		free(other_f);
		literal::free(g_ref, other_r);
		REQUIRE(same_lists(true));
		return nullptr;
	}));
}

// A cached mapping left unused for a million allocator calls goes back to
// the system.
TEST(AllocDifferential, AMappingCachedTooLongIsUnmapped)
{
	EXPECT_TRUE(in_fresh_heap([]() -> const char * {
		free(malloc(100000));
		unsigned long entries = 0;
		zu_mapping_cache_stats_for_testing(&entries, nullptr, nullptr);
		REQUIRE(entries == 1);
		for (int i = 0; i < 600000; ++i)
			free(malloc(16));
		zu_mapping_cache_stats_for_testing(&entries, nullptr, nullptr);
		REQUIRE(entries == 0);
		return nullptr;
	}));
}

// The cache holds mappings of many lengths at once: a program that frees
// 160 blocks of 40 lengths and asks for them again, in another order, gets
// every one back from the cache (13.4 MB in all, within its bounds), with
// the same lists as the plain algorithms leave.
TEST(AllocDifferential, MappingsOfManyLengthsAreAllKept)
{
	EXPECT_TRUE(in_fresh_heap([]() -> const char * {
		const size_t page = static_cast<size_t>(getpagesize());
		constexpr int kBlocks = 160;
		constexpr int kLengths = 40;
		static_assert(kBlocks > 64 && kBlocks <= static_cast<int>(zu::mapping_cache::kSlots));
		auto size_of = [page](int i) { return (2 + static_cast<size_t>(i % kLengths)) * page - 64 - 16 * (i / kLengths); };
		void *fast[kBlocks];
		void *ref[kBlocks];
		for (int i = 0; i < kBlocks; ++i)
		{
			fast[i] = malloc(size_of(i));
			ref[i] = literal::malloc(g_ref, size_of(i));
			REQUIRE(fast[i] != nullptr);
			memset(fast[i], 0x6b, size_of(i));
		}
		for (int i = 0; i < kBlocks; ++i)
		{
			free(fast[i]);
			literal::free(g_ref, ref[i]);
		}
		unsigned long entries = 0;
		unsigned long reuses_before = 0;
		zu_mapping_cache_stats_for_testing(&entries, nullptr, &reuses_before);
		REQUIRE(entries == kBlocks);
		for (int i = kBlocks; i-- > 0;)
		{
			fast[i] = malloc(size_of(i));
			ref[i] = literal::malloc(g_ref, size_of(i));
			REQUIRE(same_place(fast[i], ref[i]));
		}
		unsigned long reuses = 0;
		zu_mapping_cache_stats_for_testing(&entries, nullptr, &reuses);
		REQUIRE(entries == 0 && reuses == reuses_before + kBlocks);
		REQUIRE(same_lists(true));
		for (int i = 0; i < kBlocks; ++i)
		{
			free(fast[i]);
			literal::free(g_ref, ref[i]);
		}
		return nullptr;
	}));
}

// A zone filled, emptied (its mapping goes to the cache) and made again
// from the cache dumps, free block's contents included, exactly as a fresh
// mapping at the same address with the same headers does. A SMALL zone's
// mapping is cleared up to its last resident page; a TINY zone's, of a
// few pages, is cleared whole.
TEST(AllocDifferential, AReusedZoneDumpsLikeAFreshOne)
{
	struct Case
	{
		t_zone_type type;
		size_t first, step;  // the blocks' sizes: first + (i % cycle) * step
		int cycle, blocks;
		size_t min_dump;
	};
	static const Case kCases[] = {
		{SMALL, 100, 40, 90, 90, 100000},
		{TINY, 16, 16, 4, 100, 2000},
	};
	static const Case *g_case;
	for (const Case &c : kCases)
	{
		g_case = &c;
		const size_t page = static_cast<size_t>(getpagesize());
		const size_t pages = ((c.type == TINY ? TINY_ZONE_REQUEST : SMALL_ZONE_REQUEST) + page - 1) / page;
		ASSERT_EQ(pages <= zu::mapping_cache::kClearedWhole, c.type == TINY) << "the case reaches the other path";
		std::string out;
		ASSERT_TRUE(in_fresh_heap([]() -> const char * {
			const Case &c = *g_case;
			void *first = malloc(c.first);
			REQUIRE(first != nullptr);
			t_zone *zone = locked([&] { return add_page(c.type); });
			REQUIRE(zone != nullptr);
			void *blocks[100];
			for (int i = 0; i < c.blocks; ++i)
			{
				const size_t size = c.first + static_cast<size_t>(i % c.cycle) * c.step;
				blocks[i] = malloc(size);
				REQUIRE(blocks[i] != nullptr && block_of(blocks[i])->zone == zone);
				memset(blocks[i], 0x5a, size);
			}
			unsigned long entries = 0;
			for (int i = 0; i < c.blocks; ++i)
				free(blocks[i]);
			zu_mapping_cache_stats_for_testing(&entries, nullptr, nullptr);
			REQUIRE(*(c.type == TINY ? &g_state.tiny : &g_state.small) == block_of(first)->zone && entries == 1);
			const unsigned long before = cache_reuses();
			REQUIRE(locked([&] { return add_page(c.type); }) == zone);
			REQUIRE(cache_reuses() == before + 1);
			print_zone(zone, true);
			ssize_t ignored = write(1, "=====\n", 6);
			// The fresh twin: a new mapping in the same place, the same headers.
			char headers[64];
			memcpy(headers, zone, sizeof headers);
			REQUIRE(mmap(zone, zone->size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0)
				== zone);
			memcpy(zone, headers, sizeof headers);
			print_zone(zone, true);
			(void)ignored;
			return nullptr;
		}, &out)) << (c.type == TINY ? "tiny" : "small");
		const size_t marker = out.find("=====\n");
		ASSERT_NE(marker, std::string::npos);
		const std::string reused = out.substr(0, marker);
		EXPECT_GT(reused.size(), c.min_dump);
		EXPECT_EQ(reused, out.substr(marker + 6)) << (c.type == TINY ? "tiny" : "small");
	}
}

// A LARGE mapping taken back from the cache reads as zero whichever way it
// is cleared: whole (a few pages); up to its last resident page, the rest
// dropped (the first two clearings of a mapping, and every one of a long
// mapping); or read where its pages are, piece by piece (from the third
// clearing of a mapping of up to kScannedBytes). Each life of the block
// writes a nonzero byte at the end of its first 4 KiB piece and zeros
// into the second; a longer block also leaves the third untouched and
// fills the fourth. The pages behind are never touched: the clearing that
// reads leaves them mapped, to the zero page, the one that asks the
// system leaves them out. They are read only after the last clearing.
TEST(AllocDifferential, AReusedLargeMappingReadsAsZero)
{
	enum class Clearing
	{
		whole,
		resident,
		scanned,  // from the third clearing on; resident before
	};
	static const struct
	{
		size_t size;
		Clearing clearing;
	} kCases[] = {
		{16000, Clearing::whole},
		{40000, Clearing::scanned},
		{zu::mapping_cache::kScannedBytes - 4096, Clearing::scanned},
		{300000, Clearing::resident},
	};
	for (const auto &c : kCases)
	{
		SCOPED_TRACE(testing::Message() << c.size << " bytes");
		static size_t g_size;
		static Clearing g_clearing;
		g_size = c.size;
		g_clearing = c.clearing;
		EXPECT_TRUE(in_fresh_heap([]() -> const char * {
			const size_t page = static_cast<size_t>(getpagesize());
			unsigned char *p = static_cast<unsigned char *>(malloc(g_size));
			REQUIRE(p != nullptr);
			t_zone *zone = block_of(p)->zone;
			const size_t length = zone->size;
			Clearing clearing = Clearing::resident;
			if (length / page <= zu::mapping_cache::kClearedWhole)
				clearing = Clearing::whole;
			else if (length <= zu::mapping_cache::kScannedBytes)
				clearing = Clearing::scanned;
			REQUIRE(clearing == g_clearing);
			const size_t pieces = g_size >= 5 * 4096 ? 4 : 2;
			unsigned char *tail = reinterpret_cast<unsigned char *>(
				(reinterpret_cast<uintptr_t>(p) + pieces * 4096 + page - 1) & ~(page - 1));
			const size_t tail_pages = (reinterpret_cast<unsigned char *>(zone) + length - tail) / page;
			unsigned char in_core[128];
			REQUIRE(tail_pages > 0 && tail_pages <= sizeof in_core);
			for (int clearings = 0; clearings < 5; ++clearings)
			{
				p[4095] = 0xa5;
				memset(p + 4096, 0, 4096);
				if (pieces == 4)
					memset(p + 3 * 4096, 0x5a, 4096);
				free(p);
				const unsigned long before = cache_reuses();
				unsigned char *q = static_cast<unsigned char *>(malloc(g_size));
				REQUIRE(q == p && cache_reuses() == before + 1);
				REQUIRE(mincore(tail, tail_pages * page, in_core) == 0);
				const bool read = g_clearing == Clearing::whole || (g_clearing == Clearing::scanned && clearings >= 2);
				for (size_t i = 0; i < tail_pages; ++i)
					REQUIRE((in_core[i] & 1) == (read ? 1 : 0));
				for (size_t i = 0; i < pieces * 4096; ++i)
					REQUIRE(q[i] == 0);
			}
			for (size_t i = 0; i < g_size; ++i)
				REQUIRE(p[i] == 0);
			free(p);
			return nullptr;
		}));
	}
}

// What the system's map holds after a program changed some pages of a
// mapping is what the mapping cache reads before it keeps one: a range
// that lies in one entry of the map, merged with its neighbours or not,
// passes; one that a change split does not. A change undone merges the
// entries again, and giving pages back changes no entry. Each case is
// asked both ways: by the growth that never fits, and by one page (under
// a limit on the data segment), which grows a mapping with free addresses
// behind it, and gives the page back.
TEST(MappingCache, TellsASplitMappingFromAWholeOne)
{
	using Change = int (*)(char *mapping, size_t page, size_t length);
	static const struct
	{
		const char *what;
		Change change;
		bool whole;
		bool free_behind;
	} kCases[] = {
		{"untouched, merged with its neighbours", nullptr, true, false},
		{"one page left out of a fork's child",
			[](char *m, size_t page, size_t) { return madvise(m + page, page, MADV_DONTFORK); }, false, false},
		{"one page read-only", [](char *m, size_t page, size_t) { return mprotect(m + page, page, PROT_READ); },
			false, false},
		{"one page locked", [](char *m, size_t page, size_t) { return mlock(m + page, page); }, false, false},
		{"its tail wiped in a fork's child",
			[](char *m, size_t page, size_t length) { return madvise(m + page, length - page, MADV_WIPEONFORK); },
			false, false},
		{"one page given back", [](char *m, size_t page, size_t) { return madvise(m + page, page, MADV_DONTNEED); },
			true, false},
		{"a fork change undone",
			[](char *m, size_t page, size_t) {
				return madvise(m + page, page, MADV_DONTFORK) | madvise(m + page, page, MADV_DOFORK);
			},
			true, false},
		{"free addresses behind it", nullptr, true, true},
		{"free addresses behind it, one page read-only",
			[](char *m, size_t page, size_t) { return mprotect(m + page, page, PROT_READ); }, false, true},
	};
	const size_t page = static_cast<size_t>(getpagesize());
	const size_t length = 16 * page;
	for (const int one_page : {0, 1})
		for (const auto &c : kCases)
		{
			SCOPED_TRACE(testing::Message() << c.what << (one_page ? ", asked by one page" : ""));
			// Three mappings side by side; the range is the middle one.
			char *reserved = static_cast<char *>(
				mmap(nullptr, 3 * length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
			ASSERT_NE(reserved, MAP_FAILED);
			char *mapping = reserved + length;
			for (char *at = reserved; at < reserved + 3 * length; at += length)
			{
				ASSERT_EQ(mmap(at, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0), at);
				memset(at, 0x5a, length);
			}
			if (c.change != nullptr)
				ASSERT_EQ(c.change(mapping, page, length), 0) << strerror(errno);
			if (c.free_behind)
			{
				// The state in which a growth of one page fits: it does.
				ASSERT_EQ(munmap(mapping + length, length), 0);
				if (c.whole)
				{
					ASSERT_EQ(mremap(mapping, length, length + page, 0), mapping);
					ASSERT_EQ(munmap(mapping + length, page), 0);
				}
			}
			errno = EDOM;
			EXPECT_EQ(zu_mapping_unaltered_for_testing(mapping, length, one_page), c.whole ? 1 : 0);
			EXPECT_EQ(errno, EDOM);
			unsigned char in_core;
			if (c.free_behind)
				EXPECT_EQ(mincore(mapping + length, page, &in_core), -1) << "the addresses behind are free again";
			EXPECT_EQ(mincore(mapping + length - page, page, &in_core), 0);
			EXPECT_EQ(mapping[0] + mapping[length - 1], 2 * 0x5a);
			munmap(reserved, 3 * length);
		}
}

// The probe asks by one page where a limit on the data segment is set (the
// system warns, once, of a growth past it) and by the growth that never
// fits where none is.
TEST(MappingCache, AsksByOnePageUnderALimitOnTheDataSegment)
{
	rlimit saved{};
	ASSERT_EQ(getrlimit(RLIMIT_DATA, &saved), 0);
	const size_t page = static_cast<size_t>(getpagesize());
	rlimit limit = saved;
	limit.rlim_cur = saved.rlim_max == RLIM_INFINITY ? rlim_t{1} << 40 : saved.rlim_max;
	ASSERT_EQ(setrlimit(RLIMIT_DATA, &limit), 0);
	EXPECT_EQ(zu_probe_growth_for_testing(), page);
	if (saved.rlim_max == RLIM_INFINITY)
	{
		limit.rlim_cur = RLIM_INFINITY;
		ASSERT_EQ(setrlimit(RLIMIT_DATA, &limit), 0);
		EXPECT_EQ(zu_probe_growth_for_testing(), mapping_cache::kNeverInPlace);
	}
	else
		std::printf("no unlimited case: the hard limit on the data segment is %llu bytes\n",
			static_cast<unsigned long long>(saved.rlim_max));
	ASSERT_EQ(setrlimit(RLIMIT_DATA, &saved), 0);
}

// A block whose pages the program changed and left so (a page out of a
// fork's child, wiped in it, read-only or locked): when the block is freed
// (LARGE) or its zone empties (SMALL), its mapping goes back to the system,
// so the next block of that length is a fresh mapping that reads as zero,
// and every byte written to it reaches a fork's child. The cache would
// have handed out the changed pages again. A change undone and pages given
// back leave the mapping as it was, and the cache keeps it. A change that
// covers a page of a zone's own (a LARGE block's pages rounded out to
// whole ones, its whole mapping; a page of a SMALL zone) is one the
// allocator sees: it puts the setting back over the whole mapping as the
// system makes it, which joins a split mapping into one again, and keeps
// it. The next block of that length is then as fresh as one the system
// made, which the system's own account of the mapping says too (its
// VmFlags: not locked, copied to a fork's child and not wiped there, in
// core dumps, readable and writable). The same change made by a direct
// system call, which the allocator does not see, leaves the SMALL zone
// split, and it goes back to the system. A long mapping, whose pages the
// cache drops as it keeps them, is locked whole too. With the checks off
// no zone is registered, so every change the allocator sees is put back,
// a LARGE block's inner pages too, and those mappings are kept as well.
// Kept or not, every step leaves the lists that the plain algorithms
// leave.
TEST(AllocDifferential, AMappingWhosePagesTheProgramChangedIsReusedOnlyAsAFreshOne)
{
	using Change = int (*)(char *page_of_block, size_t page, t_zone *zone);
	struct Case
	{
		const char *what;
		t_zone_type type;
		size_t size;
		Change change;
		// Whether the cache keeps the mapping; kWithChecksOff: only in the
		// run with the checks off, where every change the allocator sees
		// is noted, and put back over the whole mapping.
		enum Kept { kNo, kYes, kWithChecksOff } kept;
	};
	static const Case kCases[] = {
		{"LARGE, a page left out of a fork's child", LARGE, 100000,
			[](char *at, size_t page, t_zone *) { return madvise(at, page, MADV_DONTFORK); }, Case::kWithChecksOff},
		{"LARGE of two pages, the second (within its usable size) left out of a fork's child", LARGE, 5000,
			[](char *at, size_t page, t_zone *) { return madvise(at, page, MADV_DONTFORK); }, Case::kWithChecksOff},
		{"LARGE, a page wiped in a fork's child", LARGE, 100000,
			[](char *at, size_t page, t_zone *) { return madvise(at, page, MADV_WIPEONFORK); }, Case::kWithChecksOff},
		{"LARGE, a page read-only", LARGE, 100000,
			[](char *at, size_t page, t_zone *) { return mprotect(at, page, PROT_READ); }, Case::kWithChecksOff},
		{"LARGE, a page locked", LARGE, 100000, [](char *at, size_t page, t_zone *) { return mlock(at, page); },
			Case::kWithChecksOff},
		{"LARGE, longer than the cache keeps resident, locked whole", LARGE, mapping_cache::kMaxResidentEntry + 4096,
			[](char *, size_t, t_zone *zone) { return mlock(zone, zone->size); }, Case::kYes},
		{"LARGE, locked whole", LARGE, 100000,
			[](char *, size_t, t_zone *zone) { return mlock(zone, zone->size); }, Case::kYes},
		{"LARGE, left out of a fork's child whole", LARGE, 100000,
			[](char *, size_t, t_zone *zone) { return madvise(zone, zone->size, MADV_DONTFORK); }, Case::kYes},
		{"LARGE, wiped in a fork's child whole", LARGE, 100000,
			[](char *, size_t, t_zone *zone) { return madvise(zone, zone->size, MADV_WIPEONFORK); }, Case::kYes},
		{"LARGE, left out of core dumps whole", LARGE, 100000,
			[](char *, size_t, t_zone *zone) { return madvise(zone, zone->size, MADV_DONTDUMP); }, Case::kYes},
		{"LARGE, read-only whole", LARGE, 100000,
			[](char *, size_t, t_zone *zone) { return mprotect(zone, zone->size, PROT_READ); }, Case::kYes},
		{"LARGE, a fork change undone", LARGE, 100000,
			[](char *at, size_t page, t_zone *) {
				return madvise(at, page, MADV_DONTFORK) | madvise(at, page, MADV_DOFORK);
			},
			Case::kYes},
		{"LARGE, a page given back", LARGE, 100000,
			[](char *at, size_t page, t_zone *) { return madvise(at, page, MADV_DONTNEED); }, Case::kYes},
		{"SMALL, a page-aligned page left out of a fork's child", SMALL, 4096,
			[](char *at, size_t page, t_zone *) { return madvise(at, page, MADV_DONTFORK); }, Case::kYes},
		{"SMALL, a page-aligned page left out of a fork's child by a direct system call", SMALL, 4096,
			[](char *at, size_t page, t_zone *) {
				return static_cast<int>(syscall(SYS_madvise, at, page, MADV_DONTFORK));
			},
			Case::kNo},
		{"SMALL, untouched", SMALL, 4096, nullptr, Case::kYes},
	};
	// Locking a mapping of over 1 MiB needs the limit on locked memory to
	// allow it (8 MiB by default), or the privilege to pass it.
	rlimit locked_limit{};
	getrlimit(RLIMIT_MEMLOCK, &locked_limit);
	const bool can_lock_long = geteuid() == 0 || locked_limit.rlim_cur == RLIM_INFINITY
		|| locked_limit.rlim_cur >= 2 * mapping_cache::kMaxResidentEntry;
	for (const auto &c : kCases)
	{
		SCOPED_TRACE(c.what);
		if (c.size > mapping_cache::kMaxResidentEntry && !can_lock_long)
		{
			std::printf("skipped: %s (the limit on locked memory is below 2 MiB)\n", c.what);
			continue;
		}
		static const Case *g_case;
		g_case = &c;
		EXPECT_TRUE(in_fresh_heap([]() -> const char * {
			const auto &c = *g_case;
			const size_t page = static_cast<size_t>(getpagesize());
			// A SMALL zone empties only when it is not the only one: the block
			// goes into a second zone, the newest.
			void *first = c.type == SMALL ? malloc(100) : nullptr;
			void *first_ref = c.type == SMALL ? literal::malloc(g_ref, 100) : nullptr;
			t_zone *zone = c.type == SMALL ? locked([] { return add_page(SMALL); }) : nullptr;
			if (c.type == SMALL)
				literal::add_page(g_ref, SMALL);
			// A LARGE block's first whole page, or a SMALL block that is one.
			auto allocate = [&]() -> void * {
				void *block = nullptr;
				if (c.type == LARGE)
					return malloc(c.size);
				return posix_memalign(&block, page, c.size) == 0 ? block : nullptr;
			};
			// The plain algorithms beside it: whether the mapping was kept or
			// not, the lists must be those of allocate and release.
			auto allocate_ref = [&]() -> void * {
				return c.type == LARGE ? literal::malloc(g_ref, c.size) : literal::memalign(g_ref, page, c.size);
			};
			void *p = allocate();
			void *p_ref = allocate_ref();
			REQUIRE(same_place(p, p_ref));
			REQUIRE(p != nullptr && block_of(p)->zone->type == c.type && (c.type == LARGE || block_of(p)->zone == zone));
			zone = block_of(p)->zone;
			char *whole_page = reinterpret_cast<char *>((reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1));
			memset(p, 0x11, c.size);
			if (c.change != nullptr)
				REQUIRE(c.change(whole_page, page, zone) == 0);
			unsigned long entries = 1;
			free(p);
			literal::free(g_ref, p_ref);
			REQUIRE(same_lists(true));
			zu_mapping_cache_stats_for_testing(&entries, nullptr, nullptr);
			const bool kept = c.kept == Case::kYes || (c.kept == Case::kWithChecksOff && zu_test::checks_off_asked());
			REQUIRE(entries == (kept ? 1u : 0u));
			const unsigned long before = cache_reuses();
			if (c.type == SMALL)
			{
				REQUIRE(locked([] { return add_page(SMALL); }) != nullptr);
				literal::add_page(g_ref, SMALL);
			}
			void *q = allocate();
			void *q_ref = allocate_ref();
			REQUIRE(q != nullptr && cache_reuses() == before + (kept ? 1 : 0));
			REQUIRE(same_place(q, q_ref) && same_lists(true));
			REQUIRE(as_fresh(vm_flags_at(q)));
			const unsigned char *bytes = static_cast<unsigned char *>(q);
			for (size_t i = 0; i < c.size; ++i)
				REQUIRE(bytes[i] == 0);
			memset(q, 0x77, c.size);
			const pid_t child = fork();
			if (child == 0)
			{
				for (size_t i = 0; i < c.size; ++i)
					if (bytes[i] != 0x77)
						_exit(1);
				_exit(0);
			}
			int status = 0;
			REQUIRE(child > 0 && waitpid(child, &status, 0) == child);
			REQUIRE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
			free(q);
			free(first);
			literal::free(g_ref, q_ref);
			if (first_ref != nullptr)
				literal::free(g_ref, first_ref);
			REQUIRE(same_lists(true));
			return nullptr;
		}));
	}
}

// More zones than the first zone table and zone order hold: both grow
// while full of live records, and still agree with the headers.
// mlockall locks the mappings the cache holds, and with MCL_FUTURE every
// one made later, which no setting put back could follow: from then on the
// cache keeps nothing, and gives back what it held when next asked. Locking
// the whole process needs the privilege or a limit on locked memory above
// its size: without them there is nothing to ask.
TEST(AllocDifferential, AfterMlockallTheCacheKeepsNothing)
{
	EXPECT_TRUE(in_fresh_heap([]() -> const char * {
		constexpr size_t size = 100000;
		void *p = malloc(size);
		void *p_ref = literal::malloc(g_ref, size);
		free(p);
		literal::free(g_ref, p_ref);
		unsigned long entries = 0;
		zu_mapping_cache_stats_for_testing(&entries, nullptr, nullptr);
		REQUIRE(entries == 1);
		if (mlockall(MCL_CURRENT) != 0)
		{
			std::printf("skipped: mlockall refused (%s)\n", strerror(errno));
			return nullptr;
		}
		const unsigned long before = cache_reuses();
		void *q = malloc(size);
		void *q_ref = literal::malloc(g_ref, size);
		zu_mapping_cache_stats_for_testing(&entries, nullptr, nullptr);
		REQUIRE(q != nullptr && cache_reuses() == before && entries == 0);
		REQUIRE(same_place(q, q_ref) && same_lists(true));
		free(q);
		literal::free(g_ref, q_ref);
		zu_mapping_cache_stats_for_testing(&entries, nullptr, nullptr);
		REQUIRE(entries == 0 && same_lists(true));
		munlockall();
		return nullptr;
	}));
}

TEST(AllocDifferential, ManyZonesGrowTheZoneTableAndTheZoneOrder)
{
	EXPECT_TRUE(in_fresh_heap([]() -> const char * {
		for (int i = 0; i < 600; ++i)
		{
			const t_zone_type type = i % 3 == 0 ? SMALL : TINY;
			locked([&] { return add_page(type); });
			literal::add_page(g_ref, type);
		}
		REQUIRE(same_lists(true));
		REQUIRE(indexed(TINY) && indexed(SMALL));
		if (const char *broken = zu_test::check_heap())
			return broken;
		g_random.state = 31337;
		return run(20000, 20000);
	}));
}
