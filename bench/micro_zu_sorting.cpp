// Sorting: libzu's bubble sort of ints and base-10 radix sort of unsigned
// ints against std::sort, at the small sizes where the plain algorithms
// are still usable. Every iteration sorts a fresh copy of the same random
// array; the copy is timed too, the same for both sides.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "zu_sorting.h"

namespace {

template <typename T>
std::vector<T> random_values(size_t count)
{
	std::mt19937 generator(42);
	std::vector<T> values(count);
	for (T &value : values)
		value = static_cast<T>(generator());
	return values;
}

// One benchmark body for every pair: sort(work) after copying the input.
template <typename T, typename Sort>
void sort_fresh_copies(benchmark::State &state, Sort sort)
{
	const std::vector<T> input = random_values<T>(static_cast<size_t>(state.range(0)));
	std::vector<T> work(input.size());
	for (auto _ : state)
	{
		std::copy(input.begin(), input.end(), work.begin());
		sort(work);
		benchmark::DoNotOptimize(work.data());
		benchmark::ClobberMemory();
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
}

void zu_bubblesort_int(benchmark::State &state)
{
	sort_fresh_copies<int>(state,
		[](std::vector<int> &work) { zu_naive_bubblesort_int_asc(work.data(), work.size()); });
}

void std_sort_int(benchmark::State &state)
{
	sort_fresh_copies<int>(state, [](std::vector<int> &work) { std::sort(work.begin(), work.end()); });
}

void zu_radixsort_uint(benchmark::State &state)
{
	sort_fresh_copies<unsigned int>(state,
		[](std::vector<unsigned int> &work) { zu_naive_radixsort(work.size(), work.data()); });
}

void std_sort_uint(benchmark::State &state)
{
	sort_fresh_copies<unsigned int>(state,
		[](std::vector<unsigned int> &work) { std::sort(work.begin(), work.end()); });
}

BENCHMARK(zu_bubblesort_int)->RangeMultiplier(4)->Range(16, 1024);
BENCHMARK(std_sort_int)->RangeMultiplier(4)->Range(16, 1024);
BENCHMARK(zu_radixsort_uint)->RangeMultiplier(4)->Range(16, 1024);
BENCHMARK(std_sort_uint)->RangeMultiplier(4)->Range(16, 1024);

}  // namespace
