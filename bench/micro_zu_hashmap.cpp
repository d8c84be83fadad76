// Hash map: libzu's map against std::unordered_map, int keys. Insertion
// builds a whole map of N distinct keys from empty (16 buckets for ours,
// which then doubles as it fills) and releases it; lookup finds every key
// of a map built once. Our map stores the caller's pointers, so its keys
// and values live in an array beside it; the standard map stores copies.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <unordered_map>
#include <vector>

#include "zu_hashmap.h"

namespace {

std::vector<int> shuffled_keys(size_t count)
{
	std::vector<int> keys(count);
	std::iota(keys.begin(), keys.end(), 0);
	std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
	return keys;
}

t_hashmap *build_zu_map(std::vector<int> &keys)
{
	t_hashmap *map = zu_create_hashmap(16, nullptr, nullptr, int_cmp);
	int inserted = 0;
	for (int &key : keys)
		inserted += zu_hashmap_insert_element(map, &key, &key, zu_hash_int(key));
	benchmark::DoNotOptimize(inserted);
	return map;
}

void zu_hashmap_insert(benchmark::State &state)
{
	std::vector<int> keys = shuffled_keys(static_cast<size_t>(state.range(0)));
	for (auto _ : state)
		zu_free_hashmap(build_zu_map(keys));
	state.SetItemsProcessed(state.iterations() * state.range(0));
}

void std_unordered_map_insert(benchmark::State &state)
{
	const std::vector<int> keys = shuffled_keys(static_cast<size_t>(state.range(0)));
	for (auto _ : state)
	{
		std::unordered_map<int, int> map;
		for (int key : keys)
			map.emplace(key, key);
		benchmark::DoNotOptimize(map.size());
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
}

void zu_hashmap_lookup(benchmark::State &state)
{
	std::vector<int> keys = shuffled_keys(static_cast<size_t>(state.range(0)));
	t_hashmap *map = build_zu_map(keys);
	std::vector<int> probes = keys;
	std::shuffle(probes.begin(), probes.end(), std::mt19937(11));
	for (auto _ : state)
		for (int &probe : probes)
			benchmark::DoNotOptimize(zu_lookup_hashmap_element(map, &probe, zu_hash_int(probe)));
	zu_free_hashmap(map);
	state.SetItemsProcessed(state.iterations() * state.range(0));
}

void std_unordered_map_lookup(benchmark::State &state)
{
	const std::vector<int> keys = shuffled_keys(static_cast<size_t>(state.range(0)));
	std::unordered_map<int, int> map;
	for (int key : keys)
		map.emplace(key, key);
	std::vector<int> probes = keys;
	std::shuffle(probes.begin(), probes.end(), std::mt19937(11));
	for (auto _ : state)
		for (int probe : probes)
			benchmark::DoNotOptimize(map.find(probe));
	state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(zu_hashmap_insert)->Arg(1000)->Arg(100000);
BENCHMARK(std_unordered_map_insert)->Arg(1000)->Arg(100000);
BENCHMARK(zu_hashmap_lookup)->Arg(1000)->Arg(100000);
BENCHMARK(std_unordered_map_lookup)->Arg(1000)->Arg(100000);

}  // namespace
