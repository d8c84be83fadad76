// The priority queue: order by priority with compare only between equal
// priorities, the doubling and halving points, refused insertions when the
// array cannot grow, and a long random run checked against a sorted model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "alloc_probe.h"
#include "zu_priority_queue.h"

namespace {

using zu_test::AllocationProbe;

struct Item
{
	size_t priority;
	int rank;  // what compare looks at
};

long g_compare_calls = 0;

int by_rank(void *a, void *b)
{
	++g_compare_calls;
	const int ra = static_cast<Item *>(a)->rank;
	const int rb = static_cast<Item *>(b)->rank;
	return (ra > rb) - (ra < rb);
}

// Claims that every item goes before every other: it must never get the
// chance to override a difference in priority.
int always_first(void *, void *)
{
	++g_compare_calls;
	return -1;
}

class PriorityQueueTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		g_compare_calls = 0;
	}

	// Inserts items, then drains the queue and returns what came out.
	static std::vector<Item *> through_queue(std::deque<Item> &items, int (*compare)(void *, void *))
	{
		t_priority_queue *pq = create_priority_queue(2, compare);
		for (Item &item : items)
			zu_insert_pq(pq, &item, item.priority);
		std::vector<Item *> out;
		while (pq->size > 0)
		{
			EXPECT_EQ(peek(pq), pq->nodes[0].data);
			out.push_back(static_cast<Item *>(dequeue(pq)));
		}
		free_pq(pq);
		return out;
	}
};

std::vector<size_t> priorities_of(const std::vector<Item *> &items)
{
	std::vector<size_t> result;
	for (const Item *item : items)
		result.push_back(item->priority);
	return result;
}

}  // namespace

TEST_F(PriorityQueueTest, SmallestPriorityFirstWithoutConsultingCompare)
{
	const std::vector<std::vector<size_t>> cases = {
		{5, 1, 3}, {1, 5, 3}, {7}, {10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0},
		{0, SIZE_MAX, 1, SIZE_MAX - 1}, {4, 8, 15, 16, 23, 42},
	};
	for (const std::vector<size_t> &priorities : cases)
	{
		std::deque<Item> items;
		for (size_t p : priorities)
			items.push_back({p, 0});
		std::vector<size_t> sorted = priorities;
		std::sort(sorted.begin(), sorted.end());
		EXPECT_EQ(priorities_of(through_queue(items, by_rank)), sorted);
	}
	EXPECT_EQ(g_compare_calls, 0);
}

TEST_F(PriorityQueueTest, CompareOrdersEqualPrioritiesOnly)
{
	std::deque<Item> items = {{2, 1}, {1, 5}, {2, 0}, {1, 2}, {3, 9}, {1, 3}};
	const std::vector<Item *> out = through_queue(items, by_rank);
	const std::vector<Item *> expected = {&items[3], &items[5], &items[1], &items[2], &items[0], &items[4]};
	EXPECT_EQ(out, expected);
	EXPECT_GT(g_compare_calls, 0);
}

TEST_F(PriorityQueueTest, CompareNeverOverridesPriority)
{
	std::deque<Item> items = {{1, 0}, {5, 0}, {3, 0}};
	EXPECT_EQ(priorities_of(through_queue(items, always_first)), (std::vector<size_t>{1, 3, 5}));

	// Enough items and ties for both directions of the heap to meet them.
	std::mt19937 rng(11);
	std::deque<Item> many;
	for (int i = 0; i < 200; ++i)
		many.push_back({rng() % 30, 0});
	const std::vector<size_t> out = priorities_of(through_queue(many, always_first));
	EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
	EXPECT_EQ(out.size(), 200U);
}

TEST_F(PriorityQueueTest, EmptyQueueAndNullItems)
{
	t_priority_queue *pq = create_priority_queue(4, by_rank);
	EXPECT_EQ(peek(pq), nullptr);
	EXPECT_EQ(dequeue(pq), nullptr);
	EXPECT_EQ(pq->size, 0U);
	Item item = {2, 0};
	zu_insert_pq(pq, nullptr, 1);
	zu_insert_pq(pq, &item, 2);
	EXPECT_EQ(peek(pq), nullptr);
	EXPECT_EQ(pq->size, 2U);
	EXPECT_EQ(dequeue(pq), nullptr);
	EXPECT_EQ(dequeue(pq), &item);
	EXPECT_EQ(dequeue(pq), nullptr);
	EXPECT_EQ(pq->size, 0U);
	free_pq(pq);
	free_pq(nullptr);
}

// Doubling on an insertion into a full array; halving after a removal that
// leaves fewer than capacity / 4 items, from a capacity of 5 up. A
// capacity of 0 or less at creation gives one slot.
TEST_F(PriorityQueueTest, CapacityPoints)
{
	struct Case
	{
		int created;
		size_t inserted;
		size_t removed;
		size_t capacity;
	};
	const Case cases[] = {
		{2, 2, 0, 2}, {2, 3, 0, 4}, {1, 2, 0, 2}, {3, 7, 0, 12},
		{16, 4, 1, 8}, {16, 5, 1, 16}, {16, 4, 2, 8},
		{4, 4, 4, 4}, {5, 1, 1, 2}, {5, 2, 1, 5}, {5, 2, 2, 2},
		{0, 0, 0, 1}, {-5, 0, 0, 1}, {0, 1, 0, 1}, {0, 3, 0, 4},
	};
	for (const Case &c : cases)
	{
		SCOPED_TRACE(testing::Message() << "created " << c.created << ", " << c.inserted
			<< " in, " << c.removed << " out");
		AllocationProbe probe;
		t_priority_queue *pq = create_priority_queue(c.created, by_rank);
		ASSERT_NE(pq, nullptr);
		std::deque<Item> items;
		for (size_t i = 0; i < c.inserted; ++i)
		{
			items.push_back({c.inserted - i, 0});
			zu_insert_pq(pq, &items.back(), items.back().priority);
		}
		for (size_t i = 0; i < c.removed; ++i)
			EXPECT_EQ(dequeue(pq), &items[c.inserted - 1 - i]);
		EXPECT_EQ(pq->capacity, c.capacity);
		EXPECT_EQ(pq->size, c.inserted - c.removed);
		EXPECT_EQ(probe.live(), 2);
		free_pq(pq);
		EXPECT_EQ(probe.live(), 0);
	}
}

TEST_F(PriorityQueueTest, CreateFailureLeavesNothing)
{
	zu_test::expect_null_at_each_failure(2, [] { return create_priority_queue(8, by_rank); }, free_pq);
}

// A full queue whose array cannot be doubled refuses the item and stays as
// it was; the next insertion with memory to spare doubles as usual.
TEST_F(PriorityQueueTest, InsertionIntoAFullQueueThatCannotGrow)
{
	AllocationProbe probe;
	t_priority_queue *pq = create_priority_queue(2, by_rank);
	Item items[] = {{4, 0}, {2, 0}, {1, 0}, {3, 0}};
	zu_insert_pq(pq, &items[0], 4);
	zu_insert_pq(pq, &items[1], 2);
	const t_priority_queue_node *nodes = pq->nodes;

	probe.fail_nth(1);
	zu_insert_pq(pq, &items[2], 1);
	EXPECT_EQ(pq->size, 2U);
	EXPECT_EQ(pq->capacity, 2U);
	EXPECT_EQ(pq->nodes, nodes);
	EXPECT_EQ(peek(pq), &items[1]);
	EXPECT_EQ(probe.live(), 2);

	zu_insert_pq(pq, &items[3], 3);
	EXPECT_EQ(pq->capacity, 4U);
	EXPECT_EQ(dequeue(pq), &items[1]);
	EXPECT_EQ(dequeue(pq), &items[3]);
	EXPECT_EQ(dequeue(pq), &items[0]);
	EXPECT_EQ(dequeue(pq), nullptr);
	free_pq(pq);
	EXPECT_EQ(probe.live(), 0);
}

TEST_F(PriorityQueueTest, FailedHalvingKeepsTheLargerArray)
{
	AllocationProbe probe;
	t_priority_queue *pq = create_priority_queue(16, by_rank);
	Item items[] = {{1, 0}, {2, 0}, {3, 0}, {4, 0}};
	for (Item &item : items)
		zu_insert_pq(pq, &item, item.priority);

	probe.fail_nth(1);
	EXPECT_EQ(dequeue(pq), &items[0]);
	EXPECT_EQ(pq->capacity, 16U);
	EXPECT_EQ(pq->size, 3U);
	EXPECT_EQ(dequeue(pq), &items[1]);
	EXPECT_EQ(pq->capacity, 8U);
	EXPECT_EQ(dequeue(pq), &items[2]);
	EXPECT_EQ(dequeue(pq), &items[3]);
	EXPECT_EQ(probe.live(), 2);
	free_pq(pq);
	EXPECT_EQ(probe.live(), 0);
}

// The items are heap blocks of the test: releasing one of them would show
// as a negative balance, touching one as a changed pattern.
TEST_F(PriorityQueueTest, FreeLeavesTheItemsAlone)
{
	std::vector<char *> blocks;
	for (int i = 0; i < 5; ++i)
	{
		blocks.push_back(static_cast<char *>(malloc(16)));
		memset(blocks.back(), 'a' + i, 16);
	}
	{
		AllocationProbe probe;
		t_priority_queue *pq = create_priority_queue(2, always_first);
		for (size_t i = 0; i < blocks.size(); ++i)
			zu_insert_pq(pq, blocks[i], i % 2);
		free_pq(pq);
		EXPECT_EQ(probe.live(), 0);
	}
	for (int i = 0; i < 5; ++i)
	{
		EXPECT_EQ(std::string(blocks[i], 16), std::string(16, static_cast<char>('a' + i)));
		free(blocks[i]);
	}
}

namespace {

// No item goes before its parent.
testing::AssertionResult heap_is_valid(const t_priority_queue *pq)
{
	for (size_t i = 1; i < pq->size; ++i)
	{
		const t_priority_queue_node &child = pq->nodes[i];
		const t_priority_queue_node &parent = pq->nodes[(i - 1) / 2];
		if (child.priority < parent.priority
			|| (child.priority == parent.priority && by_rank(child.data, parent.data) < 0))
			return testing::AssertionFailure() << "slot " << i << " goes before its parent";
	}
	return testing::AssertionSuccess();
}

}  // namespace

// Random insertions, removals and peeks, in phases that fill and drain the
// queue. Each item that comes out must carry the smallest (priority, rank)
// that the model holds; items with equal pairs may come out in any order.
// Size, capacity (doubling and halving points) and the two blocks the
// queue holds are checked after every step.
TEST_F(PriorityQueueTest, MatchesAModelOverRandomOperations)
{
	constexpr int kSteps = 20000;
	for (const int initial : {1, 4, 16, 0})
	{
		SCOPED_TRACE(testing::Message() << "created with " << initial);
		std::mt19937 rng(static_cast<unsigned>(initial) + 100);
		std::deque<Item> items;
		std::set<std::tuple<size_t, int, const Item *>> model;
		size_t capacity = initial > 0 ? static_cast<size_t>(initial) : 1;
		AllocationProbe probe;
		t_priority_queue *pq = create_priority_queue(initial, by_rank);
		ASSERT_NE(pq, nullptr);

		for (int step = 0; step < kSteps; ++step)
		{
			const bool filling = (step / 3000) % 2 == 0;
			const unsigned dice = rng() % 100;
			if (dice < (filling ? 60U : 25U))
			{
				items.push_back({rng() % 20, static_cast<int>(rng() % 4)});
				Item *item = &items.back();
				if (model.size() >= capacity)
					capacity *= 2;
				zu_insert_pq(pq, item, item->priority);
				model.emplace(item->priority, item->rank, item);
			}
			else if (dice < 90)
			{
				Item *out = static_cast<Item *>(dequeue(pq));
				if (model.empty())
				{
					ASSERT_EQ(out, nullptr) << "step " << step;
				}
				else
				{
					ASSERT_NE(out, nullptr) << "step " << step;
					ASSERT_EQ(out->priority, std::get<0>(*model.begin())) << "step " << step;
					ASSERT_EQ(out->rank, std::get<1>(*model.begin())) << "step " << step;
					ASSERT_EQ(model.erase({out->priority, out->rank, out}), 1U) << "step " << step;
					if (capacity >= 5 && model.size() < capacity / 4)
						capacity /= 2;
				}
			}
			else
			{
				const Item *next = static_cast<Item *>(peek(pq));
				if (model.empty())
				{
					ASSERT_EQ(next, nullptr);
				}
				else
				{
					ASSERT_NE(next, nullptr);
					ASSERT_EQ(next->priority, std::get<0>(*model.begin()));
					ASSERT_EQ(next->rank, std::get<1>(*model.begin()));
				}
			}
			ASSERT_EQ(pq->size, model.size()) << "step " << step;
			ASSERT_EQ(pq->capacity, capacity) << "step " << step;
			ASSERT_EQ(probe.live(), 2) << "step " << step;
			if (step % 500 == 0)
			{
				ASSERT_TRUE(heap_is_valid(pq)) << "step " << step;
			}
		}
		free_pq(pq);
		EXPECT_EQ(probe.live(), 0);
	}
}
