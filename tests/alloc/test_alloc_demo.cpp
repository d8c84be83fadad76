// alloc_demo end to end: its captions, and the zones and blocks of each of
// its five dumps.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dump_parser.h"
#include "run_command.h"

using zu_test::Dump;
using zu_test::DumpBlock;
using zu_test::parse_dump;

namespace {

// The directory is cut from the library's path at its last slash and put in LD_LIBRARY_PATH, so
// the dynamic loader looks there for the library that the demo links to.
std::string run_demo(int *status)
{
	const std::string lib = ZU_MALLOC_LIBRARY;
	return zu_test::run_command("LD_LIBRARY_PATH=" + lib.substr(0, lib.rfind('/')) + " " ZU_ALLOC_DEMO, status);
}

// What one dumped block should look like. The size is the payload alone; the block's 32-byte
// header comes on top.
struct Shape
{
	bool allocated;
	unsigned long size;
};

void expect_blocks(const std::vector<DumpBlock> &blocks, const std::vector<Shape> &shape, const char *where)
{
	// ASSERT_EQ leaves this helper when the counts differ, so the loop never indexes past the
	// shorter list.
	ASSERT_EQ(blocks.size(), shape.size()) << where;
	for (size_t i = 0; i < shape.size(); ++i)
	{
		EXPECT_EQ(blocks[i].allocated, shape[i].allocated) << where << " block " << i;
		EXPECT_EQ(blocks[i].size, shape[i].size) << where << " block " << i;
	}
}

// The bytes of a block's rows, blank cells left out.
std::vector<int> payload(const DumpBlock &block)
{
	std::vector<int> bytes;
	for (const auto &row : block.rows)
		for (int cell : row.cells)
			if (cell >= 0)
				bytes.push_back(cell);
	return bytes;
}

// The ints 0, 2, 4 and so on as 4-byte little-endian values. The upper two bytes are fixed at 0,
// which holds while 2 * i stays below 65536; i = 499 gives 998 = 0x3e6, so e6 03 00 00.
std::vector<int> little_endian_evens(int count)
{
	std::vector<int> bytes;
	for (int i = 0; i < count; ++i)
	{
		const int v = 2 * i;
		bytes.insert(bytes.end(), {v & 0xff, (v >> 8) & 0xff, 0, 0});
	}
	return bytes;
}

}  // namespace

TEST(AllocDemo, FiveStagesAsTheDesignSays)
{
	int status = 0;
	const std::string out = run_demo(&status);
	ASSERT_EQ(status, 0);
	const std::vector<std::string> captions = {
		"\n\n\n\n\nafter first alloc: \n\n\n\n\n", "\n\n\n\n\nafter free: \n\n\n\n\n",
		"\n\n\n\n\nafter allocating again: \n\n\n\n\n", "\n\n\n\n\nafter realloc: \n\n\n\n\n"};
	const size_t lengths[] = {29, 22, 34, 25};
	std::vector<std::string> texts;
	size_t position = 0;
	for (size_t i = 0; i < captions.size(); ++i)
	{
		ASSERT_EQ(captions[i].size(), lengths[i]);
		ASSERT_EQ(out.compare(position, captions[i].size(), captions[i]), 0) << "caption " << i;
		position += captions[i].size();
		size_t end = i + 1 < captions.size() ? out.find(captions[i + 1], position) : std::string::npos;
		// The search begins one past position, so a heading that stands right at the start of the
		// fourth dump is not taken for the fifth's.
		if (i + 1 == captions.size())
		{
			// The last dump has no caption: it starts where the tiny zone
			// is printed for the second time.
			end = out.find("--------------------------------\nnew tiny zone:", position + 1);
			ASSERT_NE(end, std::string::npos);
		}
		texts.push_back(out.substr(position, end - position));
		position = end;
	}
	texts.push_back(out.substr(position));
	std::vector<Dump> dumps;
	for (const std::string &text : texts)
		dumps.push_back(parse_dump(text));
	ASSERT_EQ(dumps.size(), 5u);
	for (const Dump &dump : dumps)
	{
		ASSERT_EQ(dump.error, "");
		ASSERT_EQ(dump.zones.size(), 2u);
		EXPECT_EQ(dump.zones[0].kind, "tiny");
		// Two headers of 32 bytes, the zone's and its first block's, leave 12288 - 64 = 12224
		// bytes for an empty zone's single free block; in SMALL, 413696 - 64 = 413632.
		EXPECT_EQ(dump.zones[0].size, 12288u);
		EXPECT_EQ(dump.zones[1].kind, "small");
		EXPECT_EQ(dump.zones[1].size, 413696u);
	}
	// 1: a (16 bytes), then b (112) and c (208) in the SMALL zone.
	expect_blocks(dumps[0].zones[0].blocks, {{true, 16}, {false, 12176}}, "first tiny");
	expect_blocks(dumps[0].zones[1].blocks, {{true, 112}, {true, 208}, {false, 413632 - 112 - 32 - 208 - 32}}, "first small");
	EXPECT_EQ(payload(dumps[0].zones[0].blocks[0]), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0, 0, 0, 0}));
	// 100 bytes round up to a block of 112, and 200 to 208; the padding behind them is not
	// compared.
	const auto b1 = payload(dumps[0].zones[1].blocks[0]);
	EXPECT_EQ(std::vector<int>(b1.begin(), b1.begin() + 100), std::vector<int>(100, 0xAA));
	const auto c1 = payload(dumps[0].zones[1].blocks[1]);
	EXPECT_EQ(std::vector<int>(c1.begin(), c1.begin() + 200), little_endian_evens(50));
	EXPECT_EQ(dumps[0].zones[1].blocks[1].rows[0].cells[4], 2);
	// 2 and 5: everything merged back, identical text.
	expect_blocks(dumps[1].zones[0].blocks, {{false, 12224}}, "after free tiny");
	expect_blocks(dumps[1].zones[1].blocks, {{false, 413632}}, "after free small");
	// The text includes the addresses, so equality also shows that the zones did not move, and it
	// stands in for block checks on the fifth dump.
	EXPECT_EQ(texts[1], texts[4]);
	// 3: reused from the zones' starts.
	expect_blocks(dumps[2].zones[0].blocks, {{true, 32}, {false, 12160}}, "again tiny");
	expect_blocks(dumps[2].zones[1].blocks,
		{{true, 1008}, {true, 2000}, {false, 413632 - 1008 - 32 - 2000 - 32}}, "again small");
	EXPECT_EQ(dumps[2].zones[0].blocks[0].rows[0].address, dumps[0].zones[0].blocks[0].rows[0].address);
	EXPECT_EQ(dumps[2].zones[1].blocks[0].rows[0].address, dumps[0].zones[1].blocks[0].rows[0].address);
	const auto &c3 = dumps[2].zones[1].blocks[1];
	// The last 16 of 2000 bytes hold the ints 496 to 499, doubled: 992 = 0x3e0 up to 998 = 0x3e6.
	EXPECT_EQ(c3.rows.back().cells, (std::vector<int>{0xe0, 3, 0, 0, 0xe2, 3, 0, 0, 0xe4, 3, 0, 0, 0xe6, 3, 0, 0}));
	EXPECT_EQ(payload(c3), little_endian_evens(500));
	// 4: b shrunk in place, a and c moved behind it.
	expect_blocks(dumps[3].zones[0].blocks, {{false, 12224}}, "realloc tiny");
	// The free 2608 bytes are what b gave up, 1008 - 400 - 32 = 576, merged with c's old header
	// and payload, 32 + 2000. Five blocks need four headers beyond the first, hence 4 * 32.
	expect_blocks(dumps[3].zones[1].blocks,
		{{true, 400}, {false, 2608}, {true, 432}, {true, 2016}, {false, 413632 - 400 - 2608 - 432 - 2016 - 4 * 32}},
		"realloc small");
	const auto &small3 = dumps[3].zones[1].blocks;
	// An unchanged address shows that b was not moved.
	EXPECT_EQ(small3[0].rows[0].address, dumps[2].zones[1].blocks[0].rows[0].address);
	const auto a4 = payload(small3[2]);
	for (int i = 0; i < 20; ++i)
		EXPECT_EQ(a4[i], i);
	// Only the 2000 bytes carried over from the old block are compared, not the 16 behind them.
	const auto c4 = payload(small3[3]);
	EXPECT_EQ(std::vector<int>(c4.begin(), c4.begin() + 2000), little_endian_evens(500));
	EXPECT_EQ(std::vector<int>(payload(small3[0])), std::vector<int>(400, 0xAA));
}
