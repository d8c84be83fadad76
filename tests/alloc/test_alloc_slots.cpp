// The slots behind the allocator's own records: handed out in address
// order from chunks the mapping function supplies, touching a chunk's pages
// only as its slots are used, and reusing what is given back first.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "zu_slots.h"

namespace {

struct Chunk
{
	char *base;
	size_t length;
};
std::vector<Chunk> g_chunks;
bool g_refuse = false;

void *map_chunk(size_t length)
{
	if (g_refuse)
		return nullptr;
	void *memory = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (memory == MAP_FAILED)
		return nullptr;
	g_chunks.push_back(Chunk{static_cast<char *>(memory), length});
	return memory;
}

size_t resident_pages(const Chunk &chunk)
{
	const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
	std::vector<unsigned char> in_core(chunk.length / page);
	EXPECT_EQ(mincore(chunk.base, chunk.length, in_core.data()), 0);
	size_t resident = 0;
	for (unsigned char bit : in_core)
		resident += bit & 1;
	return resident;
}

class Slots : public ::testing::Test
{
protected:
	void SetUp() override
	{
		g_chunks.clear();
		g_refuse = false;
	}
	void TearDown() override
	{
		for (const Chunk &chunk : g_chunks)
			munmap(chunk.base, chunk.length);
	}
};

TEST_F(Slots, CarvedInAddressOrderTouchingOnlyThePagesInUse)
{
	constexpr size_t kSlot = 200;
	zu::Slots slots(kSlot, 64 * 1024, map_chunk);
	for (size_t k = 0; k < 3; ++k)
	{
		char *slot = static_cast<char *>(slots.get());
		ASSERT_EQ(g_chunks.size(), 1u);
		EXPECT_EQ(slot, g_chunks[0].base + k * kSlot);
		memset(slot, 0xab, kSlot);
	}
	// Three slots of 200 bytes lie in the first page: the other fifteen
	// pages of the chunk were never written.
	EXPECT_EQ(resident_pages(g_chunks[0]), 1u);
}

TEST_F(Slots, GivenBackReusedFirstThenANewChunkWhenOneIsFull)
{
	constexpr size_t kSlot = 24 * 1024;  // two to a 64 KiB chunk
	zu::Slots slots(kSlot, 64 * 1024, map_chunk);
	void *first = slots.get();
	void *second = slots.get();
	slots.put(first);
	EXPECT_EQ(slots.get(), first);
	EXPECT_EQ(g_chunks.size(), 1u);
	// The chunk's tail is too short for a third slot.
	char *third = static_cast<char *>(slots.get());
	ASSERT_EQ(g_chunks.size(), 2u);
	EXPECT_EQ(third, g_chunks[1].base);
	EXPECT_NE(third, second);
}

TEST_F(Slots, ASlotLargerThanAChunkAndARefusedChunk)
{
	zu::Slots slots(100 * 1024, 64 * 1024, map_chunk);
	g_refuse = true;
	EXPECT_EQ(slots.get(), nullptr);
	g_refuse = false;
	// The refusal left nothing behind: the next call maps again, one slot's
	// length.
	char *slot = static_cast<char *>(slots.get());
	ASSERT_EQ(g_chunks.size(), 1u);
	EXPECT_EQ(slot, g_chunks[0].base);
	EXPECT_EQ(g_chunks[0].length, 100u * 1024);
}

}  // namespace
