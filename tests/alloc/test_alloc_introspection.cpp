// zu_malloc_dump against show_alloc_mem_ex, and the C library's
// introspection calls against a walk of the zones.
#include <sys/mman.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "allocator_calls.h"
#include "dump_parser.h"
#include "fresh_heap.h"
#include "zone_walker.h"

using namespace zu;
using zu_test::in_fresh_heap;
using zu_test::parse_dump;
using zu_test::keep;

namespace {

void say(const char *text)
{
	ssize_t ignored = write(1, text, strlen(text));
	(void)ignored;
}

// Blocks of every class, some freed, with recognisable bytes.
void mixed_heap()
{
	std::mt19937 random(7);
	std::vector<void *> blocks;
	for (int i = 0; i < 300; ++i)
	{
		const size_t size = i % 100 == 0 ? 5000 + random() % 4000 : 1 + random() % (i % 2 ? 64 : 1024);
		void *block = malloc(size);
		memset(block, i & 0xff, size);
		keep(block);
		blocks.push_back(block);
	}
	for (size_t i = 0; i < blocks.size(); i += 3)
		free(blocks[i]);
}

// The sums a walk of the zones gives, by class.
struct Walk
{
	size_t zone_bytes[3] = {};
	size_t zones[3] = {};
	size_t used[3] = {};
	size_t free_bytes[3] = {};
	size_t free_blocks[3] = {};
};

Walk walk()
{
	Walk sums;
	t_zone *heads[] = {g_state.tiny, g_state.small, g_state.large};
	for (int type = 0; type < 3; ++type)
		for (t_zone *zone = heads[type]; zone != nullptr; zone = zone->next)
		{
			sums.zone_bytes[type] += zone->size;
			++sums.zones[type];
			for (t_block *block = first_block(zone); header_fits(zone, block); block = successor(block))
				if (is_allocated(block))
					sums.used[type] += block->size;
				else
				{
					sums.free_bytes[type] += block->size;
					++sums.free_blocks[type];
				}
		}
	return sums;
}

long resident_pages()
{
	long size = 0, resident = 0;
	FILE *statm = fopen("/proc/self/statm", "r");
	if (statm == nullptr)
		return -1;
	if (fscanf(statm, "%ld %ld", &size, &resident) != 2)
		resident = -1;
	fclose(statm);
	return resident;
}

// The int-sized form, still exported for the programs that call it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
struct mallinfo old_mallinfo()
{
	return mallinfo();
}
#pragma GCC diagnostic pop

// Resident pages that lie wholly inside free blocks' payloads.
long pages_inside_free_blocks()
{
	const uintptr_t page = static_cast<uintptr_t>(getpagesize());
	long pages = 0;
	for (t_zone *head : {g_state.tiny, g_state.small})
		for (t_zone *zone = head; zone != nullptr; zone = zone->next)
			for (t_block *block = first_block(zone); header_fits(zone, block); block = successor(block))
				if (!is_allocated(block))
				{
					const uintptr_t begin = reinterpret_cast<uintptr_t>(payload_of(block));
					const uintptr_t first = (begin + page - 1) / page;
					const uintptr_t last = (begin + block->size) / page;
					for (uintptr_t index = first; index < last; ++index)
					{
						unsigned char resident = 0;
						if (mincore(reinterpret_cast<void *>(index * page), page, &resident) == 0 && (resident & 1))
							++pages;
					}
				}
	return pages;
}

}  // namespace

// Text from zu_malloc_dump is what show_alloc_mem_ex prints. The dump of
// free blocks' bytes is compared on a heap without TINY zones, where the
// formatting of show_alloc_mem_ex leaves no trace in what it prints (its
// own small allocations make the TINY zone only after that list is done).
TEST(ZuMallocDump, TextEqualsShowAllocMemEx)
{
	std::string out;
	ASSERT_TRUE(in_fresh_heap([]() -> const char * {
		mixed_heap();
		REQUIRE(zu_malloc_dump(1, ZU_DUMP_TEXT, ZU_DUMP_ALLOCATED) == 0);
		say("=== show\n");
		show_alloc_mem_ex(false);
		return nullptr;
	}, &out));
	const size_t mark = out.find("=== show\n");
	ASSERT_NE(mark, std::string::npos);
	EXPECT_GT(mark, 50000u);
	EXPECT_EQ(out.substr(0, mark), out.substr(mark + 9));
	ASSERT_TRUE(in_fresh_heap([]() -> const char * {
		void *small = malloc(3000);
		void *large = malloc(70000);
		memset(small, 0x5c, 3000);
		memset(large, 0xc5, 70000);
		free(malloc(200));
		keep(small);
		keep(large);
		REQUIRE(g_state.tiny == nullptr);
		REQUIRE(zu_malloc_dump(1, ZU_DUMP_TEXT, ZU_DUMP_ALL) == 0);
		say("=== show\n");
		show_alloc_mem_ex(true);
		return nullptr;
	}, &out));
	const size_t all_mark = out.find("=== show\n");
	ASSERT_NE(all_mark, std::string::npos);
	EXPECT_EQ(out.substr(0, all_mark), out.substr(all_mark + 9));
	EXPECT_EQ(zu_test::parse_dump(out.substr(0, all_mark)).error, "");
}

// Nothing of the dump's own lands in the heap: two in a row are equal,
// free blocks' bytes included, and the heap is still sound.
TEST(ZuMallocDump, BackToBackDumpsAreIdenticalAndRefusalsAreClear)
{
	std::string out;
	ASSERT_TRUE(in_fresh_heap([]() -> const char * {
		mixed_heap();
		for (int format : {ZU_DUMP_TEXT, ZU_DUMP_JSON})
			for (int time = 0; time < 2; ++time)
			{
				REQUIRE(zu_malloc_dump(1, format, ZU_DUMP_ALL) == 0);
				say("=== next\n");
			}
		REQUIRE(zu_test::check_heap() == nullptr);
		errno = 0;
		REQUIRE(zu_malloc_dump(1, ZU_DUMP_TEXT, ZU_DUMP_HEADERS) == -1 && errno == EINVAL);
		REQUIRE(zu_malloc_dump(1, 2, ZU_DUMP_ALL) == -1 && errno == EINVAL);
		REQUIRE(zu_malloc_dump(1, ZU_DUMP_JSON, 3) == -1 && errno == EINVAL);
		REQUIRE(zu_malloc_dump(-1, ZU_DUMP_JSON, ZU_DUMP_HEADERS) == -1);
		return nullptr;
	}, &out));
	std::vector<std::string> parts;
	for (size_t start = 0, mark; (mark = out.find("=== next\n", start)) != std::string::npos; start = mark + 9)
		parts.push_back(out.substr(start, mark - start));
	ASSERT_EQ(parts.size(), 4u);
	EXPECT_EQ(parts[0], parts[1]);
	EXPECT_EQ(parse_dump(parts[0]).error, "");
	// JSON: the same but for its time, which is the one thing that moves.
	auto without_time = [](std::string json) {
		const size_t at = json.find(",\"time\":");
		return json.erase(at, json.find(',', at + 1) - at);
	};
	EXPECT_EQ(without_time(parts[2]), without_time(parts[3]));
	EXPECT_EQ(parts[2].rfind("{\"format\":\"zu-heap\",\"version\":1,\"seq\":0,", 0), 0u) << parts[2].substr(0, 80);
	EXPECT_EQ(std::count(parts[2].begin(), parts[2].end(), '\n'), 1);
}

TEST(Introspection, MallinfoAndMallocStatsMatchAWalkOfTheZones)
{
	std::string out;
	ASSERT_TRUE(in_fresh_heap([]() -> const char * {
		mixed_heap();
		const Walk sums = walk();
		const struct mallinfo2 info = mallinfo2();
		REQUIRE(info.arena == sums.zone_bytes[TINY] + sums.zone_bytes[SMALL]);
		REQUIRE(info.ordblks == sums.free_blocks[TINY] + sums.free_blocks[SMALL]);
		REQUIRE(info.hblks == sums.zones[LARGE]);
		REQUIRE(info.hblkhd == sums.zone_bytes[LARGE]);
		REQUIRE(info.uordblks == sums.used[TINY] + sums.used[SMALL]);
		REQUIRE(info.fordblks == sums.free_bytes[TINY] + sums.free_bytes[SMALL]);
		REQUIRE(info.uordblks > 0 && info.fordblks > 0 && info.hblks > 0);
		const struct mallinfo narrow = old_mallinfo();
		REQUIRE(static_cast<size_t>(narrow.arena) == info.arena);
		REQUIRE(static_cast<size_t>(narrow.uordblks) == info.uordblks);
		REQUIRE(mallopt(M_TRIM_THRESHOLD, 0) == 0);
		char expected[512];
		snprintf(expected, sizeof expected,
			"Arena 0:\nsystem bytes     = %10zu\nin use bytes     = %10zu\nTotal (incl. mmap):\n"
			"system bytes     = %10zu\nin use bytes     = %10zu\n",
			info.arena, info.uordblks, info.arena + info.hblkhd, info.uordblks + sums.used[LARGE]);
		say(expected);
		say("=== stats\n");
		dup2(1, 2);
		malloc_stats();
		return nullptr;
	}, &out));
	const size_t mark = out.find("=== stats\n");
	ASSERT_NE(mark, std::string::npos);
	const std::string expected = out.substr(0, mark);
	const std::string stats = out.substr(mark + 10);
	EXPECT_EQ(stats.substr(0, expected.size()), expected);
	EXPECT_NE(stats.find("\nmax mmap regions = "), std::string::npos) << stats;
	EXPECT_NE(stats.find("\nmax mmap bytes   = "), std::string::npos) << stats;
}

TEST(Introspection, MallocInfoIsXmlWithTheZonesInside)
{
	char *text = nullptr;
	size_t length = 0;
	void *large = malloc(100000);
	keep(large);
	FILE *stream = open_memstream(&text, &length);
	ASSERT_EQ(malloc_info(0, stream), 0);
	fclose(stream);
	const std::string xml(text, length);
	free(text);
	EXPECT_EQ(xml.rfind("<malloc version=\"1\">\n<heap nr=\"0\">\n", 0), 0u) << xml.substr(0, 200);
	EXPECT_NE(xml.find("<total type=\"mmap\" count=\""), std::string::npos);
	char zone[128];
	snprintf(zone, sizeof zone, "<zone class=\"large\" address=\"%p\"", static_cast<void *>(block_of(large)->zone));
	EXPECT_NE(xml.find(zone), std::string::npos);
	EXPECT_EQ(xml.substr(xml.size() - 10), "</malloc>\n");
	free(large);
	errno = 0;
	EXPECT_EQ(malloc_info(1, stdout), -1);
	EXPECT_EQ(errno, EINVAL);
}

// Trim gives back the pages inside free blocks and changes no header:
// the text dump of allocated blocks (every header, every allocated byte)
// is the same before and after. Run in the test's own process: in a
// forked child the resident size also moves with the pages it shares with
// its parent.
TEST(Introspection, MallocTrimLowersTheResidentSizeAndChangesNoBlock)
{
	std::vector<void *> blocks;
	for (int i = 0; i < 300; ++i)
	{
		blocks.push_back(malloc(4000));
		memset(blocks.back(), 0x77, 4000);
		keep(blocks.back());
	}
	for (size_t i = 1; i + 1 < blocks.size(); ++i)
		free(blocks[i]);
	FILE *before_file = tmpfile();
	FILE *after_file = tmpfile();
	ASSERT_EQ(zu_malloc_dump(fileno(before_file), ZU_DUMP_TEXT, ZU_DUMP_ALLOCATED), 0);
	const long inside = pages_inside_free_blocks();
	const long before = resident_pages();
	EXPECT_EQ(malloc_trim(0), 1);
	const long after = resident_pages();
	EXPECT_EQ(pages_inside_free_blocks(), 0);
	EXPECT_EQ(malloc_trim(0), 0);  // nothing resident is left to give
	ASSERT_EQ(zu_malloc_dump(fileno(after_file), ZU_DUMP_TEXT, ZU_DUMP_ALLOCATED), 0);
	EXPECT_EQ(zu_test::check_heap(), nullptr);
	// The blocks freed above held written bytes over some 190 whole pages
	// (the middle zone went back to the system when it became empty).
	EXPECT_GT(inside, 150);
	EXPECT_GE(before - after, 150) << before << " -> " << after << ", " << inside << " inside";
	auto contents = [](FILE *file) {
		std::string text;
		rewind(file);
		char chunk[65536];
		for (size_t got; (got = fread(chunk, 1, sizeof chunk, file)) > 0;)
			text.append(chunk, got);
		fclose(file);
		return text;
	};
	const std::string dump_before = contents(before_file);
	EXPECT_GT(dump_before.size(), 10000u);
	EXPECT_EQ(dump_before, contents(after_file));
	free(blocks.front());
	free(blocks.back());
}
