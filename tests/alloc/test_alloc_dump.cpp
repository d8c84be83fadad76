// The zone dump: exact text in fresh heaps, parsed back where the exact
// addresses do not matter.
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "allocator_calls.h"
#include "dump_parser.h"
#include "fresh_heap.h"
#include "zu_malloc.h"

using namespace zu;
using zu_test::in_fresh_heap;
using zu_test::parse_dump;
using zu_test::locked;
using zu_test::keep;

namespace {

std::string hex_address(uintptr_t address)
{
	char text[32];
	snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(address));
	return text;
}

// How often text occurs in out.
int count(const std::string &out, const std::string &text)
{
	int n = 0;
	for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
		++n;
	return n;
}

// Every write of the process (the allocator's included: it calls write
// from the C library, which this definition takes the place of) is
// counted on its way to the kernel.
long g_writes = 0;
size_t g_bytes = 0;

}  // namespace

extern "C" ssize_t write(int fd, const void *data, size_t length)
{
	++g_writes;
	g_bytes += length;
	return syscall(SYS_write, fd, data, length);
}

// show_alloc_mem_ex writes through a buffer: a heap of thousands of blocks
// goes out in about one write per 64 KiB, with the same bytes that
// print_all_zones, called list by list, then writes one call at a time.
TEST(ZoneDump, WholeDumpGoesOutInFewWrites)
{
	std::string output;
	ASSERT_TRUE(in_fresh_heap([]() -> const char * {
		for (int i = 0; i < 3000; ++i)
		{
			char *block = static_cast<char *>(malloc(16 + i % 200));
			block[0] = static_cast<char>(i);
			if (i % 3 == 0)
				free(block);
		}
		g_writes = 0;
		g_bytes = 0;
		show_alloc_mem_ex(true);
		const size_t bytes = g_bytes;
		REQUIRE(bytes > 1000000);
		REQUIRE(g_writes <= static_cast<long>(bytes / (64 * 1024)) + 1);
		g_writes = 0;
		print_all_zones(g_state.tiny, true);
		print_all_zones(g_state.small, true);
		print_all_zones(g_state.large, true);
		REQUIRE(g_bytes == 2 * bytes);
		REQUIRE(g_writes > 100000);
		return nullptr;
	}, &output));
	ASSERT_EQ(output.size() % 2, 0u);
	EXPECT_TRUE(output.substr(0, output.size() / 2) == output.substr(output.size() / 2));
}

TEST(ZoneDump, EmptyHeapPrintsNothing)
{
	std::string out;
	EXPECT_TRUE(in_fresh_heap([]() -> const char * {
		show_alloc_mem_ex(true);
		return nullptr;
	}, &out));
	EXPECT_EQ(out, "");
}

// The one-block example: thirteen lines, byte for byte.
TEST(ZoneDump, OneTinyBlockExactly)
{
	std::string out;
	static uintptr_t payload;
	ASSERT_TRUE(in_fresh_heap([]() -> const char * {
		unsigned char *p = static_cast<unsigned char *>(malloc(16));
		for (int i = 0; i < 16; ++i)
			p[i] = static_cast<unsigned char>(i < 10 ? i : 0);
		keep(p);
		char address[32];
		snprintf(address, sizeof address, "%p\n", static_cast<void *>(p));
		ssize_t ignored = write(1, address, strlen(address));
		(void)ignored;
		show_alloc_mem_ex(false);
		return nullptr;
	}, &out));
	const size_t newline = out.find('\n');
	payload = std::strtoull(out.c_str() + 2, nullptr, 16);
	const std::string dump = out.substr(newline + 1);
	const std::string sep = "--------------------------------\n";
	const std::string expected = sep + "new tiny zone:\n" + "size: 12288\n" + sep
		+ sep + "new allocated header:\n" + "size: 16\n" + sep
		+ hex_address(payload) + ": 00 01 02 03 04 05 06 07 08 09 00 00 00 00 00 00 \n"
		+ sep + "new free header:\n" + "size: 12176\n" + sep;
	EXPECT_EQ(dump, expected);
	EXPECT_EQ(payload % 4096, 64u);
}

TEST(ZoneDump, FreeBlocksAreDumpedOnRequest)
{
	std::string out;
	ASSERT_TRUE(in_fresh_heap([]() -> const char * {
		void *p = malloc(16);
		(void)p;
		show_alloc_mem_ex(true);
		return nullptr;
	}, &out));
	const auto dump = parse_dump(out);
	ASSERT_EQ(dump.error, "");
	ASSERT_EQ(dump.zones.size(), 1u);
	ASSERT_EQ(dump.zones[0].blocks.size(), 2u);
	const auto &rest = dump.zones[0].blocks[1];
	EXPECT_FALSE(rest.allocated);
	ASSERT_EQ(rest.rows.size(), 761u);
	EXPECT_EQ(rest.rows[0].address, dump.zones[0].blocks[0].rows[0].address + 48);
	for (size_t i = 1; i < rest.rows.size(); ++i)
		ASSERT_EQ(rest.rows[i].address, rest.rows[i - 1].address + 16);
}

// The newest TINY zone is wholly free (made by add_page) and not the only
// one: the dump's own allocations in it must not unmap it mid-print.
TEST(ZoneDump, ZoneOrderLargeBlocksAndByteCells)
{
	std::string out;
	ASSERT_TRUE(in_fresh_heap([]() -> const char * {
		void *large = malloc(5000);
		memset(large, 0xAA, block_of(large)->size);
		keep(large);
		void *older_tiny = malloc(16);
		void *small = malloc(1000);
		t_zone *newer_tiny = locked([] { return add_page(TINY); });
		(void)older_tiny;
		(void)small;
		(void)newer_tiny;
		show_alloc_mem_ex(false);
		return nullptr;
	}, &out));
	const auto dump = parse_dump(out);
	ASSERT_EQ(dump.error, "");
	ASSERT_EQ(dump.zones.size(), 4u);
	// Newest TINY first (still one free block), then the older one.
	EXPECT_EQ(dump.zones[0].kind, "tiny");
	ASSERT_EQ(dump.zones[0].blocks.size(), 1u);
	EXPECT_EQ(dump.zones[0].blocks[0].size, 12224u);
	EXPECT_EQ(dump.zones[1].kind, "tiny");
	EXPECT_TRUE(dump.zones[1].blocks[0].allocated);
	EXPECT_EQ(dump.zones[2].kind, "small");
	EXPECT_EQ(dump.zones[3].kind, "large");
	EXPECT_EQ(dump.zones[3].size, 8192u);
	ASSERT_EQ(dump.zones[3].blocks.size(), 1u);
	const auto &block = dump.zones[3].blocks[0];
	EXPECT_TRUE(block.allocated);
	EXPECT_EQ(block.size, 8128u);
	ASSERT_EQ(block.rows.size(), 508u);
	for (int cell : block.rows[507].cells)
		EXPECT_EQ(cell, 0xAA);
	EXPECT_NE(out.find(": aa aa "), std::string::npos);
}

// A payload 8 bytes past a multiple of 16 (possible through the routines
// themselves) gets blank cells in front of its first byte.
TEST(ZoneDump, BlankCellsAroundAnUnalignedPayload)
{
	std::string out;
	ASSERT_TRUE(in_fresh_heap([]() -> const char * {
		unsigned char *first = static_cast<unsigned char *>(locked([] { return add_tiny(8); }));
		unsigned char *second = static_cast<unsigned char *>(locked([] { return add_tiny(16); }));
		REQUIRE(reinterpret_cast<uintptr_t>(second) % 16 == 8);
		memset(first, 0x11, 8);
		memset(second, 0x22, 16);
		keep(first);
		keep(second);
		show_alloc_mem_ex(false);
		return nullptr;
	}, &out));
	const auto dump = parse_dump(out);
	ASSERT_EQ(dump.error, "");
	const auto &first = dump.zones[0].blocks[0];
	const auto &second = dump.zones[0].blocks[1];
	ASSERT_EQ(first.rows.size(), 1u);
	for (int i = 0; i < 16; ++i)
		EXPECT_EQ(first.rows[0].cells[i], i < 8 ? 0x11 : -1) << i;
	ASSERT_EQ(second.rows.size(), 2u);
	for (int i = 0; i < 16; ++i)
	{
		EXPECT_EQ(second.rows[0].cells[i], i < 8 ? -1 : 0x22) << i;
		EXPECT_EQ(second.rows[1].cells[i], i < 8 ? 0x22 : -1) << i;
	}
	EXPECT_NE(out.find(": " + std::string(24, ' ') + "22 "), std::string::npos);
}

// Sizes print by their low 32 bits. The zone is a hand-made header in an
// ordinary buffer, since a real one of 4 GiB would print 4 GiB of rows.
TEST(ZoneDump, SizesPrintModulo2To32)
{
	alignas(16) static unsigned char buffer[64] = {};
	auto *zone = reinterpret_cast<t_zone *>(buffer);
	zone->type = SMALL;
	zone->size = (1ull << 32) + 4096;
	t_block *block = first_block(zone);
	block->size = zone->size - 64;
	block->allocated = 0;
	block->zone = zone;
	std::string out;
	ASSERT_TRUE(in_fresh_heap([zone]() -> const char * {
		print_zone(zone, false);
		return nullptr;
	}, &out));
	EXPECT_NE(out.find("new small zone:\nsize: 4096\n"), std::string::npos) << out;
	EXPECT_NE(out.find("new free header:\nsize: 4032\n"), std::string::npos) << out;
}

// A page that the program made unreadable inside a block it holds (a guard
// page): the dumps print its bytes as "??" cells, and the JSON dump ends
// the block's bytes in front of it, instead of the read faulting. Here a
// large block's middle page and a small block's only page.
TEST(ZoneDump, APageTheProgramMadeUnreadableShowsAsUnknownBytes)
{
	std::string out;
	uintptr_t large = 0;
	uintptr_t small = 0;
	ASSERT_TRUE(in_fresh_heap([]() -> const char * {
		auto *l = static_cast<unsigned char *>(aligned_alloc(4096, 3 * 4096));
		auto *s = static_cast<unsigned char *>(aligned_alloc(4096, 4096));
		REQUIRE(l != nullptr && s != nullptr);
		memset(l, 0x5a, 3 * 4096);
		memset(s, 0x6b, 4096);
		char line[64];
		const int length = snprintf(line, sizeof line, "%lx %lx\n", reinterpret_cast<unsigned long>(l),
			reinterpret_cast<unsigned long>(s));
		REQUIRE(write(1, line, static_cast<size_t>(length)) == length);
		REQUIRE(mprotect(l + 4096, 4096, PROT_NONE) == 0 && mprotect(s, 4096, PROT_NONE) == 0);
		show_alloc_mem_ex(false);
		REQUIRE(zu_malloc_dump(1, ZU_DUMP_TEXT, ZU_DUMP_ALLOCATED) == 0);
		REQUIRE(zu_malloc_dump(1, ZU_DUMP_JSON, ZU_DUMP_ALLOCATED) == 0);
		REQUIRE(mprotect(l + 4096, 4096, PROT_READ | PROT_WRITE) == 0 && mprotect(s, 4096, PROT_READ | PROT_WRITE) == 0);
		free(l);
		free(s);
		return nullptr;
	}, &out));
	ASSERT_EQ(sscanf(out.c_str(), "%lx %lx", &large, &small), 2) << out.substr(0, 200);
	const auto row_of = [](const char *cell) {
		std::string row = ": ";
		for (int i = 0; i < 16; ++i)
			row += cell;
		return row + "\n";
	};
	const std::string unknown_row = row_of("?? ");
	const std::string large_row = row_of("5a ");
	// Both text dumps: the unreadable page's rows, and the readable ones
	// on either side of it.
	for (const uintptr_t row : {large + 4096, large + 8192 - 16, small, small + 4096 - 16})
		EXPECT_EQ(count(out, hex_address(row) + unknown_row), 2) << hex_address(row);
	for (const uintptr_t row : {large + 4096 - 16, large + 8192})
		EXPECT_EQ(count(out, hex_address(row) + large_row), 2) << hex_address(row);
	// The JSON dump: the small block's bytes end at once.
	const std::string json = out.substr(out.find("{\"format\""));
	EXPECT_NE(json.find("\"size\":4096,\"state\":\"allocated\",\"bytes\":\"\",\"bytes_truncated\":true"),
		std::string::npos) << json.substr(0, 400);
}
