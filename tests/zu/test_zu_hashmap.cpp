// The hash map and its ready-made hashes and comparisons: load thresholds,
// ownership of keys and values, allocation failure at every allocation, and
// a long random run checked step by step against std::unordered_map with a
// count of the blocks the map holds.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdint>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

#include "alloc_probe.h"
#include "zu_hashmap.h"
#include "zu_hashmap_private.h"

namespace {

using zu_test::AllocationProbe;

// Bounds every index given to key, alias and value, which do not check it. The last index, 511,
// also serves as a key that is never stored.
constexpr size_t kKeyCount = 512;

// Two copies of every key value at different addresses: g_keys are the ones
// handed over for storage, g_aliases are equal keys that must never be
// stored or released.
std::array<int, kKeyCount> g_keys = [] {
	std::array<int, kKeyCount> keys{};
	for (size_t i = 0; i < kKeyCount; ++i)
		keys[i] = static_cast<int>(i);
	return keys;
}();
// Defined after g_keys, because objects in one file are initialized in order and the copy needs
// the filled array.
std::array<int, kKeyCount> g_aliases = g_keys;
// Only the addresses matter: each element stands for one distinct value pointer, and its content
// is never read.
std::array<char, kKeyCount> g_values{};

void *key(size_t i)
{
	return &g_keys[i];
}

void *alias(size_t i)
{
	return &g_aliases[i];
}

void *value(size_t i)
{
	return &g_values[i];
}

// The map is given no hash function, so each call has to pass the hash of its key, and equal keys
// must come with equal hashes.
size_t hash(size_t i)
{
	return zu_hash_int(static_cast<int>(i));
}

enum class Gone { key, value };
using Release = std::pair<Gone, void *>;
// The releases in the order they happen, so that a test can check order and number as well as the
// pointers. The logging functions free nothing, which lets a key be used again after its release.
std::vector<Release> g_log;

void log_key(void *k)
{
	g_log.emplace_back(Gone::key, k);
}

void log_value(void *v)
{
	g_log.emplace_back(Gone::value, v);
}

t_hash_element *element(const t_list *node)
{
	return static_cast<t_hash_element *>(node->content);
}

// Every entry in the bucket of its stored hash, no two equal keys in a
// chain, and nb_elems equal to the number of chain nodes.
testing::AssertionResult map_is_valid(const t_hashmap *map)
{
	size_t count = 0;
	for (size_t bucket = 0; bucket < map->hashmap_size; ++bucket)
	{
		for (const t_list *node = map->table[bucket]; node != nullptr; node = node->next)
		{
			if (element(node) == nullptr || element(node)->key == nullptr)
				return testing::AssertionFailure() << "null entry or key in bucket " << bucket;
			// The entry keeps its full hash, from which a rebuild can place it anew: hash 17
			// belongs in bucket 1 of 16 but in bucket 17 of 32.
			if (element(node)->hash % map->hashmap_size != bucket)
				return testing::AssertionFailure() << "entry of hash " << element(node)->hash
					<< " in bucket " << bucket << " of " << map->hashmap_size;
			// Compares each node with all later ones in its chain. Equal keys have equal hashes,
			// so a duplicate could not hide in another bucket.
			for (const t_list *later = node->next; later != nullptr; later = later->next)
				if (map->cmp(element(node)->key, element(later)->key) == 0)
					return testing::AssertionFailure() << "two equal keys in bucket " << bucket;
			++count;
		}
	}
	if (count != map->nb_elems)
		return testing::AssertionFailure() << count << " nodes but nb_elems " << map->nb_elems;
	return testing::AssertionSuccess();
}

t_hashmap *logged_map(size_t initial_size)
{
	return zu_create_hashmap(initial_size, log_key, log_value, int_cmp);
}

// Stores key(i) -> value(i) for i in [first, first + count).
void fill(t_hashmap *map, size_t first, size_t count)
{
	// An insert returns 2 for a new entry, 1 for a replaced value and 0 when nothing was stored.
	// The ASSERT leaves only this helper, so the calling test goes on after a failure.
	for (size_t i = first; i < first + count; ++i)
		ASSERT_EQ(zu_hashmap_insert_element(map, key(i), value(i), hash(i)), 2);
}

void expect_all_present(t_hashmap *map, size_t first, size_t count)
{
	// Looked up through the alias, so an entry is found only if keys are compared by value and not
	// by address.
	for (size_t i = first; i < first + count; ++i)
		EXPECT_EQ(zu_lookup_hashmap_element(map, alias(i), hash(i)), value(i)) << "key " << i;
}

class HashmapTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// The log is global and would otherwise carry releases over from the test before.
		g_log.clear();
	}
};

}  // namespace

TEST_F(HashmapTest, CreateUsesTheSizeAsGiven)
{
	struct Case
	{
		size_t size;
		int (*cmp)(void *, void *);
		bool made;
	};
	// Sizes such as 5 and 1000 have to be kept, not rounded to a power of two; zero buckets or a
	// missing comparison give no map.
	const Case cases[] = {
		{0, int_cmp, false}, {16, nullptr, false}, {1, int_cmp, true},
		{5, int_cmp, true}, {8, int_cmp, true}, {1000, int_cmp, true},
	};
	for (const Case &c : cases)
	{
		SCOPED_TRACE(testing::Message() << "size " << c.size);
		AllocationProbe probe;
		t_hashmap *map = zu_create_hashmap(c.size, nullptr, nullptr, c.cmp);
		ASSERT_EQ(map != nullptr, c.made);
		if (map != nullptr)
		{
			EXPECT_EQ(map->hashmap_size, c.size);
			EXPECT_EQ(map->nb_elems, 0U);
			for (size_t i = 0; i < c.size; ++i)
				EXPECT_EQ(map->table[i], nullptr);
		}
		// For the refused cases map is null here, which the release has to accept.
		EXPECT_EQ(zu_free_hashmap(map), nullptr);
		EXPECT_EQ(probe.live(), 0);
	}
}

// The growth test runs at the start of each insert call, replacements
// included: the array doubles when nb_elems * 100 > hashmap_size * 200.
TEST_F(HashmapTest, GrowthThresholds)
{
	struct Case
	{
		size_t initial;
		size_t stored;
		bool replace;  // the call replaces the value of key 0
		size_t size_after;
	};
	// With 16 buckets, 32 entries give 3200 > 3200, false, and 33 give 3300 > 3200, true. A call
	// doubles once at most: 3 entries take 1 bucket to 2, not further.
	const Case cases[] = {
		{16, 32, false, 16}, {16, 33, false, 32}, {16, 33, true, 32}, {16, 32, true, 16},
		{1, 2, false, 1}, {1, 3, false, 2}, {5, 10, false, 5}, {5, 11, false, 10},
		{8, 17, false, 16},
	};
	for (const Case &c : cases)
	{
		SCOPED_TRACE(testing::Message() << c.initial << " buckets, " << c.stored << " stored"
			<< (c.replace ? ", replacing" : ""));
		t_hashmap *map = logged_map(c.initial);
		fill(map, 0, c.stored);
		// The last insert of the fill saw one entry fewer than c.stored, so the threshold is first
		// crossed by the call under test.
		ASSERT_EQ(map->hashmap_size, c.initial);

		if (c.replace)
			EXPECT_EQ(zu_hashmap_insert_element(map, alias(0), value(100), hash(0)), 1);
		else
			EXPECT_EQ(zu_hashmap_insert_element(map, key(c.stored), value(c.stored), hash(c.stored)), 2);
		EXPECT_EQ(map->hashmap_size, c.size_after);
		EXPECT_EQ(map->nb_elems, c.stored + (c.replace ? 0 : 1));
		EXPECT_TRUE(map_is_valid(map));
		// After a replacement key 0 holds value(100) and not its own value, so the check starts at
		// key 1 and covers one entry fewer.
		expect_all_present(map, c.replace ? 1 : 0, c.replace ? c.stored - 1 : c.stored + 1);
		zu_free_hashmap(map);
	}
}

// The shrink test runs at the start of each delete call, found or not:
// (nb_elems * 100) / hashmap_size <= 50 halves the array, towards 16.
TEST_F(HashmapTest, ShrinkThresholds)
{
	struct Case
	{
		size_t initial;
		size_t stored;
		bool present;  // the call deletes key 0, else an absent key
		size_t size_after;
	};
	// 32 entries in 64 buckets give exactly 50 and halve; 33 give 51 and stay. A half below 16 is
	// raised to 16, so 17 buckets go to 16 and 8 buckets holding 4 entries even grow to 16. An
	// array of 16 never changes.
	const Case cases[] = {
		{64, 32, true, 32}, {64, 33, true, 64}, {64, 32, false, 32},
		{16, 0, false, 16}, {16, 1, true, 16}, {16, 8, true, 16},
		{8, 4, true, 16}, {8, 5, true, 8}, {1, 0, false, 16},
		{33, 0, false, 16}, {34, 0, false, 17}, {17, 8, true, 16},
	};
	for (const Case &c : cases)
	{
		SCOPED_TRACE(testing::Message() << c.initial << " buckets, " << c.stored << " stored"
			<< (c.present ? "" : ", key absent"));
		t_hashmap *map = logged_map(c.initial);
		fill(map, 0, c.stored);
		ASSERT_EQ(map->hashmap_size, c.initial);

		// The absent key is 511, which no case stores.
		const size_t target = c.present ? 0 : kKeyCount - 1;
		EXPECT_EQ(zu_delete_hashmap_element(map, alias(target), hash(target)), c.present ? 1 : 0);
		EXPECT_EQ(map->hashmap_size, c.size_after);
		EXPECT_EQ(map->nb_elems, c.stored - (c.present ? 1 : 0));
		EXPECT_TRUE(map_is_valid(map));
		expect_all_present(map, c.present ? 1 : 0, c.stored - (c.present ? 1 : 0));
		zu_free_hashmap(map);
	}
}

TEST_F(HashmapTest, AbsentKeyDeletesStillHalveTheArray)
{
	t_hashmap *map = logged_map(256);
	fill(map, 0, 3);
	// Three entries give loads of 1, 2, 4 and 9 percent on the way down from 256, so each call
	// halves the array until it rests at 16.
	for (size_t expected : {128U, 64U, 32U, 16U, 16U})
	{
		EXPECT_EQ(zu_delete_hashmap_element(map, alias(400), hash(400)), 0);
		EXPECT_EQ(map->hashmap_size, expected);
	}
	EXPECT_TRUE(map_is_valid(map));
	expect_all_present(map, 0, 3);
	EXPECT_TRUE(g_log.empty());
	zu_free_hashmap(map);
}

TEST_F(HashmapTest, ReplacementReleasesOnlyTheOldValue)
{
	t_hashmap *map = logged_map(16);
	ASSERT_EQ(zu_hashmap_insert_element(map, key(1), value(1), hash(1)), 2);

	// The alias is equal to the stored key but is another object: the map keeps its first key and
	// must neither store nor release the one passed.
	EXPECT_EQ(zu_hashmap_insert_element(map, alias(1), value(2), hash(1)), 1);
	EXPECT_EQ(g_log, (std::vector<Release>{{Gone::value, value(1)}}));
	EXPECT_EQ(map->nb_elems, 1U);
	EXPECT_EQ(zu_lookup_hashmap_element(map, key(1), hash(1)), value(2));

	// The very pointer already stored: nothing is released, it stays.
	g_log.clear();
	EXPECT_EQ(zu_hashmap_insert_element(map, alias(1), value(2), hash(1)), 1);
	EXPECT_TRUE(g_log.empty());
	EXPECT_EQ(zu_lookup_hashmap_element(map, key(1), hash(1)), value(2));

	// Null is a valid value. A lookup then returns null just as for an absent key, so only the
	// result of a delete tells the two apart.
	EXPECT_EQ(zu_hashmap_insert_element(map, alias(1), nullptr, hash(1)), 1);
	EXPECT_EQ(g_log, (std::vector<Release>{{Gone::value, value(2)}}));
	EXPECT_EQ(zu_lookup_hashmap_element(map, key(1), hash(1)), nullptr);

	// The stored key is the first one given, not the alias of the calls.
	g_log.clear();
	EXPECT_EQ(zu_delete_hashmap_element(map, alias(1), hash(1)), 1);
	// The value's release function is called for a null value too, so it has to cope with null.
	EXPECT_EQ(g_log, (std::vector<Release>{{Gone::key, key(1)}, {Gone::value, nullptr}}));
	EXPECT_EQ(zu_delete_hashmap_element(map, alias(1), hash(1)), 0);
	EXPECT_EQ(g_log.size(), 2U);
	zu_free_hashmap(map);
}

TEST_F(HashmapTest, FreeReleasesEachKeyThenItsValueOnce)
{
	AllocationProbe probe;
	t_hashmap *map = logged_map(4);
	// The fill doubles the array at 9, 17 and 33 entries, from 4 buckets to 32, so the releases
	// are also checked after rebuilds have moved the nodes.
	fill(map, 0, 40);
	EXPECT_EQ(zu_free_hashmap(map), nullptr);
	ASSERT_EQ(g_log.size(), 80U);
	std::vector<int> seen(40, 0);
	// The order of the entries depends on the buckets, so the log is read in pairs and each pair
	// is matched to its key by the number stored in it.
	for (size_t i = 0; i < g_log.size(); i += 2)
	{
		ASSERT_EQ(g_log[i].first, Gone::key);
		ASSERT_EQ(g_log[i + 1].first, Gone::value);
		const size_t k = static_cast<size_t>(*static_cast<int *>(g_log[i].second));
		// Guards the index into seen below.
		ASSERT_LT(k, 40U);
		EXPECT_EQ(g_log[i].second, key(k));
		EXPECT_EQ(g_log[i + 1].second, value(k));
		++seen[k];
	}
	EXPECT_EQ(seen, std::vector<int>(40, 1));
	EXPECT_EQ(probe.live(), 0);
}

TEST_F(HashmapTest, NullArgumentsAreRefused)
{
	t_hashmap *map = logged_map(16);
	EXPECT_EQ(zu_hashmap_insert_element(nullptr, key(1), value(1), hash(1)), 0);
	EXPECT_EQ(zu_hashmap_insert_element(map, nullptr, value(1), hash(1)), 0);
	EXPECT_EQ(zu_delete_hashmap_element(nullptr, key(1), hash(1)), 0);
	EXPECT_EQ(zu_delete_hashmap_element(map, nullptr, hash(1)), 0);
	EXPECT_EQ(zu_lookup_hashmap_element(nullptr, key(1), hash(1)), nullptr);
	EXPECT_EQ(zu_lookup_hashmap_element(map, nullptr, hash(1)), nullptr);
	EXPECT_EQ(zu_free_hashmap(nullptr), nullptr);
	EXPECT_EQ(zu_resize_hashmap(nullptr), 0);
	EXPECT_EQ(zu_shrink_hashmap(nullptr), 0);
	// None of the refused calls may have stored, released or rebuilt anything.
	EXPECT_EQ(map->nb_elems, 0U);
	EXPECT_EQ(map->hashmap_size, 16U);
	EXPECT_TRUE(g_log.empty());
	zu_free_hashmap(map);
}

TEST_F(HashmapTest, LookupNeverRebuilds)
{
	t_hashmap *map = logged_map(256);
	// One entry in 256 buckets is a load at which a delete would halve the array. Its value is
	// null, so the loop expects null for this key as well as for the absent ones.
	ASSERT_EQ(zu_hashmap_insert_element(map, key(3), nullptr, hash(3)), 2);
	for (size_t i = 0; i < 100; ++i)
		EXPECT_EQ(zu_lookup_hashmap_element(map, alias(i), hash(i)), nullptr);
	EXPECT_EQ(map->hashmap_size, 256U);
	zu_free_hashmap(map);
}

// The pairs in the order cmp received them, told apart later by which array each pointer lies in.
std::vector<std::pair<void *, void *>> g_cmp_calls;

int recording_cmp(void *stored, void *passed)
{
	g_cmp_calls.emplace_back(stored, passed);
	return int_cmp(stored, passed);
}

bool is_in(const std::array<int, kKeyCount> &keys, void *p)
{
	return p >= keys.data() && p < keys.data() + keys.size();
}

// A constant hash puts every key in one chain, so each call walks it.
TEST_F(HashmapTest, CmpGetsTheStoredKeyFirst)
{
	t_hashmap *map = zu_create_hashmap(16, nullptr, nullptr, recording_cmp);
	for (size_t i = 0; i < 10; ++i)
		ASSERT_EQ(zu_hashmap_insert_element(map, key(i), value(i), 7), 2);
	// The inserts passed pointers from g_keys, which would fail the check on the passed side, so
	// only the three calls below are examined.
	g_cmp_calls.clear();
	EXPECT_EQ(zu_lookup_hashmap_element(map, alias(4), 7), value(4));
	EXPECT_EQ(zu_hashmap_insert_element(map, alias(5), value(50), 7), 1);
	EXPECT_EQ(zu_delete_hashmap_element(map, alias(6), 7), 1);
	ASSERT_FALSE(g_cmp_calls.empty());
	for (const auto &[stored, passed] : g_cmp_calls)
	{
		EXPECT_TRUE(is_in(g_keys, stored));
		EXPECT_TRUE(is_in(g_aliases, passed));
	}
	zu_free_hashmap(map);
}

// The number of allocations each operation makes, which the failure tests
// below cover one by one.
TEST_F(HashmapTest, AllocationsPerOperation)
{
	AllocationProbe probe;
	t_hashmap *map = logged_map(16);
	fill(map, 0, 33);
	// Two for the map, its record and bucket array, and two for each entry. No doubling is counted
	// yet, since the 33rd insert saw only 32 entries.
	EXPECT_EQ(probe.calls(), 2 + 33 * 2);
	const long before = probe.calls();
	EXPECT_EQ(zu_hashmap_insert_element(map, key(33), value(33), hash(33)), 2);
	EXPECT_EQ(probe.calls() - before, 3);  // new array, entry, node
	// A replacement only swaps the value pointer, so the count stays at 3.
	EXPECT_EQ(zu_hashmap_insert_element(map, alias(0), value(0), hash(0)), 1);
	EXPECT_EQ(probe.calls() - before, 3);
	// The old array must be gone after the doubling, leaving one record, one array and two blocks
	// for each of the 34 entries.
	EXPECT_EQ(probe.live(), 2 + 34 * 2);
	zu_free_hashmap(map);
	EXPECT_EQ(probe.live(), 0);
}

TEST_F(HashmapTest, CreateFailureLeavesNothing)
{
	// The 2 is the number of allocations a creation makes, the map's record and its bucket array.
	zu_test::expect_null_at_each_failure(2, [] { return logged_map(16); }, zu_free_hashmap);
}

// Each allocation of an insert call failing in turn: the doubling (which
// the insertion survives), the entry record (key and value stay the
// caller's) and the chain node (key and value have gone to the release
// functions).
TEST_F(HashmapTest, InsertFailureAtEachAllocation)
{
	struct Case
	{
		const char *what;
		size_t stored;
		long fail;
		int result;
		size_t size_after;
		bool released;
	};
	// With 33 stored the insert starts by doubling, so the same failures come one allocation
	// later. A doubling that worked is kept at 32 buckets even when the insertion after it fails.
	const Case cases[] = {
		{"entry record", 0, 1, 0, 16, false},
		{"chain node", 0, 2, 0, 16, true},
		{"doubling", 33, 1, 2, 16, false},
		{"entry record after doubling", 33, 2, 0, 32, false},
		{"chain node after doubling", 33, 3, 0, 32, true},
	};
	for (const Case &c : cases)
	{
		SCOPED_TRACE(c.what);
		AllocationProbe probe;
		t_hashmap *map = logged_map(16);
		fill(map, 0, c.stored);
		g_log.clear();

		const size_t k = c.stored;
		// Armed after the fill, so that c.fail counts only the allocations of the next insert.
		probe.fail_nth(c.fail);
		EXPECT_EQ(zu_hashmap_insert_element(map, key(k), value(k), hash(k)), c.result);
		EXPECT_EQ(map->hashmap_size, c.size_after);
		EXPECT_EQ(map->nb_elems, c.stored + (c.result == 2 ? 1 : 0));
		// When the chain node fails, the map has already taken over key and value and releases
		// them, so a caller must not free them again. When the entry record fails they still
		// belong to the caller.
		if (c.released)
			EXPECT_EQ(g_log, (std::vector<Release>{{Gone::key, key(k)}, {Gone::value, value(k)}}));
		else
			EXPECT_TRUE(g_log.empty());
		EXPECT_TRUE(map_is_valid(map));
		expect_all_present(map, 0, c.stored);
		// Nothing may be left of a half-built entry: the live blocks are exactly those of the map
		// and its stored entries.
		EXPECT_EQ(probe.live(), 2 + 2 * static_cast<long>(map->nb_elems));

		// Still a working map.
		EXPECT_EQ(zu_hashmap_insert_element(map, key(k), value(k), hash(k)), c.result == 2 ? 1 : 2);
		expect_all_present(map, 0, k + 1);
		zu_free_hashmap(map);
		EXPECT_EQ(probe.live(), 0);
	}
}

TEST_F(HashmapTest, RebuildFailureLeavesTheMapAsItWas)
{
	AllocationProbe probe;
	t_hashmap *map = logged_map(64);
	fill(map, 0, 32);
	// Kept to show that a failed rebuild leaves the very same array in place.
	t_list **table = map->table;

	probe.fail_nth(1);
	EXPECT_EQ(zu_resize_hashmap(map), 0);
	probe.fail_nth(1);
	EXPECT_EQ(zu_shrink_hashmap(map), 0);
	EXPECT_EQ(map->table, table);
	EXPECT_EQ(map->hashmap_size, 64U);

	// The delete goes on with the array it has.
	probe.fail_nth(1);
	EXPECT_EQ(zu_delete_hashmap_element(map, alias(0), hash(0)), 1);
	EXPECT_EQ(map->hashmap_size, 64U);
	EXPECT_EQ(map->nb_elems, 31U);
	EXPECT_TRUE(map_is_valid(map));
	expect_all_present(map, 1, 31);
	EXPECT_EQ(probe.live(), 2 + 2 * 31);

	// The armed failure is used up, so this call succeeds. Called directly it doubles whatever the
	// load, here with 31 entries in 64 buckets.
	EXPECT_EQ(zu_resize_hashmap(map), 1);
	EXPECT_EQ(map->hashmap_size, 128U);
	EXPECT_TRUE(map_is_valid(map));
	zu_free_hashmap(map);
	EXPECT_EQ(probe.live(), 0);
}

namespace {

// Only seven different hashes, so the chains stay long however large the array grows; 300 keys
// make about 43 in each.
size_t clumped_hash(size_t i)
{
	return i % 7;
}

// One random run: release chooses between the logging functions and none, and seed makes a failing
// run repeatable.
struct ModelRun
{
	size_t initial;
	size_t (*hash_of)(size_t);
	bool release;
	unsigned seed;
};

// The bucket count that the growth and shrink rules predict.
size_t size_before_insert(size_t size, size_t count)
{
	return count * 100 > size * 200 ? size * 2 : size;
}

size_t size_before_delete(size_t size, size_t count)
{
	// Starting from 100 buckets a nearly empty map goes to 50, 25 and then 16, since half of 25 is
	// 12 and is raised to the floor.
	if (size == 16 || (count * 100) / size > 50)
		return size;
	return size / 2 > 16 ? size / 2 : 16;
}

// key is the pointer given at the first insertion, the one the map has to release later whatever
// equal pointers were passed since.
struct Stored
{
	void *key;
	void *value;
};

}  // namespace

// Random inserts, replacements, deletes and lookups, in phases that fill
// and drain the map so that it grows and shrinks many times. After every
// step: the result, the entry count, the bucket count, the releases and
// the number of blocks the map holds (record, array, and a node and a
// record per entry) agree with the model.
TEST_F(HashmapTest, MatchesAModelOverRandomOperations)
{
	const ModelRun runs[] = {
		{16, hash, true, 1}, {1, hash, true, 2}, {8, clumped_hash, true, 3},
		{100, hash, false, 4}, {16, clumped_hash, false, 5},
	};
	// Must not exceed kKeyCount, as these numbers index the key arrays.
	constexpr size_t kKeys = 300;
	constexpr int kSteps = 20000;
	for (const ModelRun &run : runs)
	{
		SCOPED_TRACE(testing::Message() << "run " << run.seed);
		std::mt19937 rng(run.seed);
		std::unordered_map<size_t, Stored> model;
		size_t size = run.initial;
		// Starts at 1 so that no generated pointer is null.
		size_t next_value = 1;
		AllocationProbe probe;
		t_hashmap *map = run.release ? logged_map(run.initial)
			: zu_create_hashmap(run.initial, nullptr, nullptr, int_cmp);
		ASSERT_NE(map, nullptr);

		for (int step = 0; step < kSteps; ++step)
		{
			// Eight phases of 2500 steps, filling and draining in turn. Inserts make up 55 percent
			// of a filling phase and 20 of a draining one, deletes 25 and 60, and lookups the
			// remaining 20 in both.
			const bool filling = (step / 2500) % 2 == 0;
			const unsigned dice = rng() % 100;
			const size_t k = rng() % kKeys;
			void *passed = rng() % 2 ? key(k) : alias(k);
			const size_t h = run.hash_of(k);
			const auto found = model.find(k);
			g_log.clear();
			if (dice < (filling ? 55U : 20U))
			{
				void *v;
				// One insert in eight stores null and one in eight passes the pointer already
				// stored, if there is one. The others get made-up addresses 16, 32, 48 and so on,
				// unique and never dereferenced.
				const unsigned pick = rng() % 8;
				if (pick == 0)
					v = nullptr;
				else if (pick == 1 && found != model.end())
					v = found->second.value;
				else
					v = reinterpret_cast<void *>(static_cast<uintptr_t>(next_value++) << 4);
				// Predicted from the count before the call, because the map tests its load before
				// it stores anything.
				size = size_before_insert(size, model.size());
				if (found != model.end())
				{
					ASSERT_EQ(zu_hashmap_insert_element(map, passed, v, h), 1) << "step " << step;
					std::vector<Release> expected;
					// Passing the stored pointer again releases nothing; a stored null that gives
					// way to another value is still reported.
					if (run.release && found->second.value != v)
						expected.emplace_back(Gone::value, found->second.value);
					ASSERT_EQ(g_log, expected) << "step " << step;
					found->second.value = v;
				}
				else
				{
					ASSERT_EQ(zu_hashmap_insert_element(map, passed, v, h), 2) << "step " << step;
					ASSERT_TRUE(g_log.empty());
					model[k] = {passed, v};
				}
			}
			else if (dice < 80)
			{
				// The shrink test comes before the search, so the size may change even when the
				// key is absent.
				size = size_before_delete(size, model.size());
				ASSERT_EQ(zu_delete_hashmap_element(map, alias(k), h), found != model.end() ? 1 : 0)
					<< "step " << step;
				std::vector<Release> expected;
				if (found != model.end())
				{
					// Built before the erase, which makes found invalid.
					if (run.release)
						expected = {{Gone::key, found->second.key}, {Gone::value, found->second.value}};
					model.erase(found);
				}
				ASSERT_EQ(g_log, expected) << "step " << step;
			}
			else
			{
				ASSERT_EQ(zu_lookup_hashmap_element(map, passed, h),
					found != model.end() ? found->second.value : nullptr) << "step " << step;
			}
			ASSERT_EQ(map->nb_elems, model.size()) << "step " << step;
			ASSERT_EQ(map->hashmap_size, size) << "step " << step;
			// The record, the array and two blocks per entry; the model's own nodes have no place
			// in this count.
			ASSERT_EQ(probe.live(), 2 + 2 * static_cast<long>(model.size())) << "step " << step;
			// The full walk compares every pair within a chain, so it runs only at each thousandth
			// step. Its lookups never rebuild, so the predicted size stays right.
			if (step % 1000 == 0)
			{
				ASSERT_TRUE(map_is_valid(map)) << "step " << step;
				for (const auto &[i, stored] : model)
					ASSERT_EQ(zu_lookup_hashmap_element(map, alias(i), run.hash_of(i)), stored.value);
			}
		}
		g_log.clear();
		zu_free_hashmap(map);
		// The entries still stored at the end are released now, a key and a value for each.
		EXPECT_EQ(g_log.size(), run.release ? 2 * model.size() : 0U);
		EXPECT_EQ(probe.live(), 0);
	}
}

// ---- hashes and comparisons ---------------------------------------------

TEST(HashFunctions, PlainTypes)
{
	struct Case
	{
		const char *what;
		size_t got;
		size_t expected;
	};
	// Strings start from 5381 and take h * 33 + c: "a" gives 177573 + 97 = 177670, and the byte
	// 0xFF counts as -1. Integers are multiplied modulo 2^32, so 2 gives 5308871522 - 4294967296 =
	// 1013904226. A char is multiplied by 31: 65 * 31 = 2015, and 0xFF, again -1, wraps to
	// SIZE_MAX - 30.
	const Case cases[] = {
		{"string \"\"", zu_hash_string(""), 5381},
		{"string a", zu_hash_string("a"), 177670},
		{"string abc", zu_hash_string("abc"), 193485963},
		{"string 0xFF", zu_hash_string("\xff"), 5381 * 33 - 1},
		{"int 1", zu_hash_int(1), 2654435761U},
		{"int 2", zu_hash_int(2), 1013904226},
		{"int -1", zu_hash_int(-1), 1640531535},
		{"int INT_MIN", zu_hash_int(INT_MIN), 0x80000000U},
		{"uint 1", zu_hash_uint(1), 2654435761U},
		{"uint 0xFFFFFFFF", zu_hash_uint(0xFFFFFFFFU), 1640531535},
		{"char A", zu_hash_char('A'), 2015},
		{"char 0xFF", zu_hash_char('\xff'), SIZE_MAX - 30},
		{"char 0", zu_hash_char('\0'), 0},
		{"size_t 0", zu_hash_size_t(0), 0},
		{"size_t 1", zu_hash_size_t(1), 0xb456bcfc34c2cb2cULL},
	};
	for (const Case &c : cases)
		EXPECT_EQ(c.got, c.expected) << c.what;
}

TEST(HashFunctions, IntHashStaysBelowTwoToThe32)
{
	std::mt19937 rng(7);
	for (int i = 0; i < 1000; ++i)
	{
		// The conversion to int makes about half of the numbers negative, whose sign must not
		// spread into the upper half of a size_t.
		const int n = static_cast<int>(rng());
		EXPECT_LT(zu_hash_int(n), 1ULL << 32);
		EXPECT_EQ(zu_hash_int(n), zu_hash_uint(static_cast<unsigned int>(n)));
	}
}

TEST(HashFunctions, IdentityHashesAndVectors)
{
	// Aligned to 8, so the division by 8 drops only zero bits and distinct objects keep distinct
	// hashes.
	alignas(8) static char object[16];
	EXPECT_EQ(zu_hash_address(object), reinterpret_cast<uintptr_t>(object) / 8);

	// Both nodes have the same content, so their different hashes show that a list is hashed by
	// its address and not by what it holds.
	t_list first = {value(1), nullptr};
	t_list second = {value(1), nullptr};
	EXPECT_EQ(zu_hash_list(&first), zu_hash_address(&first));
	EXPECT_NE(zu_hash_list(&first), zu_hash_list(&second));
	t_hashmap *map = zu_create_hashmap(1, nullptr, nullptr, int_cmp);
	EXPECT_EQ(zu_hash_hashmap(map), zu_hash_address(map));
	zu_free_hashmap(map);

	char bytes[] = {'a', '\0', 'b', 'c'};
	// index is 3, so 'c' stays outside and the NUL counts as a byte: 177670 * 33 + 0 = 5863110,
	// then 5863110 * 33 + 98 = 193482728. The string hash of the same bytes stops after 'a'.
	t_vector vec = {bytes, 3, sizeof bytes, 0};
	EXPECT_EQ(zu_hash_vector(&vec), 193482728U);
	EXPECT_EQ(zu_hash_string(bytes), 177670U);
	vec.index = 0;
	EXPECT_EQ(zu_hash_vector(&vec), 5381U);
	char text[] = "abc\xff";
	// With no NUL among the counted bytes the vector and string hashes must agree, also on a byte
	// above 127.
	t_vector same = {text, 4, 4, 0};
	EXPECT_EQ(zu_hash_vector(&same), zu_hash_string(text));
}

TEST(KeyComparisons, SignsAndDifferences)
{
	int minus_one = -1;
	int one = 1;
	unsigned int all_ones = 0xFFFFFFFFU;
	unsigned int u_one = 1;
	size_t big = SIZE_MAX;
	size_t small = 2;
	unsigned char ff = 0xFF;
	unsigned char b01 = 0x01;
	char abc[] = "abc";
	char abd[] = "abd";
	char abc_too[] = "abc";
	char ab[] = "ab";
	struct Case
	{
		const char *what;
		int got;
		int expected;
	};
	// The unsigned cases rule out a plain subtraction: 1 - 0xFFFFFFFF wraps to 2 and would give
	// the wrong sign. cmp_uchar does return the difference, 255 - 1 = 254, which signed bytes
	// would turn into -2.
	const Case cases[] = {
		{"int -1 vs 1", int_cmp(&minus_one, &one), -1},
		{"int 1 vs -1", int_cmp(&one, &minus_one), 1},
		{"int equal", int_cmp(&one, &one), 0},
		{"uint 0xFFFFFFFF vs 1", uint_cmp(&all_ones, &u_one), 1},
		{"uint 1 vs 0xFFFFFFFF", uint_cmp(&u_one, &all_ones), -1},
		{"size_t max vs 2", sizet_cmp(&big, &small), 1},
		{"size_t 2 vs max", sizet_cmp(&small, &big), -1},
		{"size_t equal", sizet_cmp(&big, &big), 0},
		{"uchar 0xFF vs 0x01", cmp_uchar(&ff, &b01), 254},
		{"uchar 0x01 vs 0xFF", cmp_uchar(&b01, &ff), -254},
		{"str abc vs abd", cmp_str(abc, abd), zu_strcmp(abc, abd)},
		{"str abc vs ab", cmp_str(abc, ab), zu_strcmp(abc, ab)},
		{"str equal", cmp_str(abc, abc_too), 0},
	};
	for (const Case &c : cases)
		EXPECT_EQ(c.got, c.expected) << c.what;
	// The string cases above only tie cmp_str to zu_strcmp; this one fixes the sign itself.
	EXPECT_LT(cmp_str(abc, abd), 0);
}
