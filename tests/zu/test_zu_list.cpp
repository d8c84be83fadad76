// The singly linked list: positions, appends, traversal, release order and
// the all-or-nothing mapping, with its failure paths counted through the
// allocation probe.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "alloc_probe.h"
#include "libzu.h"

namespace {

using zu_test::AllocationProbe;

// Only the addresses of these elements matter: they serve as node contents, and no test reads the
// ints behind them.
std::array<int, 8> g_items{};

void *item(size_t i)
{
	return &g_items[i];
}

// A list whose contents are item(0) .. item(count - 1).
t_list *make_list(size_t count)
{
	t_list *head = nullptr;
	// Appending keeps each node's position equal to its item index. A count of 0 skips the loop
	// and gives a null head, the empty list.
	for (size_t i = 0; i < count; ++i)
		zu_lstadd_back(&head, zu_lstnew(item(i)));
	return head;
}

// Copies the content pointers and not the nodes, so a snapshot can still be compared after the
// list has been freed. The list must end in null; a ring would loop forever.
std::vector<void *> contents(t_list *lst)
{
	std::vector<void *> result;
	for (; lst != nullptr; lst = lst->next)
		result.push_back(lst->content);
	return result;
}

// Filled by record_release in call order. Nothing is freed there, because the contents are array
// elements and not heap blocks.
std::vector<void *> g_released;

void record_release(void *content)
{
	g_released.push_back(content);
}

// Used for clean-up, since zu_lstclear with a null function leaves the list as it is.
void ignore(void *)
{
}

class ListTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// The vector is global, so without this a test would also see the releases of the tests
		// run before it in the same process.
		g_released.clear();
	}
};

}  // namespace

TEST_F(ListTest, PositionsCountAndLast)
{
	struct Case
	{
		size_t length;
		size_t position;
		int expected;  // index of the node, -1 for null
	};
	const Case cases[] = {
		{3, 0, 0}, {3, 1, 1}, {3, 2, 2}, {3, 3, -1}, {3, 1000, -1},
		{1, 0, 0}, {1, 1, -1}, {0, 0, -1}, {0, 7, -1},
	};
	for (const Case &c : cases)
	{
		SCOPED_TRACE(testing::Message() << "length " << c.length << " position " << c.position);
		t_list *head = make_list(c.length);
		t_list *node = zu_lstat(head, c.position);
		// The -1 has to be caught before the cast to size_t, which would turn it into a huge
		// index.
		if (c.expected < 0)
			EXPECT_EQ(node, nullptr);
		else
			EXPECT_EQ(node->content, item(static_cast<size_t>(c.expected)));
		EXPECT_EQ(zu_lstsize(head), static_cast<int>(c.length));
		// For length 0 the subtraction would wrap to SIZE_MAX, so the empty list is handled apart.
		EXPECT_EQ(zu_lstlast(head), c.length == 0 ? nullptr : zu_lstat(head, c.length - 1));
		zu_lstclear(&head, ignore);
	}
}

TEST_F(ListTest, NewNodeHoldsTheContentOrIsNull)
{
	t_list *node = zu_lstnew(item(3));
	EXPECT_EQ(node->content, item(3));
	EXPECT_EQ(node->next, nullptr);
	// Plain free is enough: the node is the only heap block, its content lies in g_items.
	free(node);
	zu_test::expect_null_at_each_failure(1, [] { return zu_lstnew(nullptr); }, free);
}

// On a ring the walk never ends by itself, so only an exact step count
// lands on the right node.
TEST_F(ListTest, LstatTakesExactlyIStepsEvenOnARing)
{
	t_list nodes[3] = {{item(0), &nodes[1]}, {item(1), &nodes[2]}, {item(2), &nodes[0]}};
	// Step 9 goes round three times and is back at nodes[0], since 9 % 3 is 0. The nodes are on
	// the stack, so the list is not cleared.
	for (size_t i = 0; i < 10; ++i)
		EXPECT_EQ(zu_lstat(nodes, i), &nodes[i % 3]);
}

TEST_F(ListTest, AddFrontAndBack)
{
	t_list *head = nullptr;
	t_list *second = zu_lstnew(item(1));
	zu_lstadd_back(&head, second);
	EXPECT_EQ(head, second);
	zu_lstadd_front(&head, zu_lstnew(item(0)));
	EXPECT_EQ(contents(head), (std::vector<void *>{item(0), item(1)}));

	// A node that already has successors brings them along.
	t_list *tail = make_list(3);
	// The three nodes now belong to head, giving 2 + 3 = 5. They are freed through head only;
	// clearing tail too would free them twice.
	zu_lstadd_back(&head, tail);
	EXPECT_EQ(contents(head), (std::vector<void *>{item(0), item(1), item(0), item(1), item(2)}));

	// A null node or a null list address must change nothing, so the size stays 5.
	zu_lstadd_back(&head, nullptr);
	zu_lstadd_front(&head, nullptr);
	zu_lstadd_back(nullptr, second);
	zu_lstadd_front(nullptr, second);
	EXPECT_EQ(zu_lstsize(head), 5);
	EXPECT_EQ(head->content, item(0));
	zu_lstclear(&head, ignore);
}

TEST_F(ListTest, IterVisitsInOrder)
{
	t_list *head = make_list(4);
	zu_lstiter(head, record_release);
	EXPECT_EQ(g_released, contents(head));
	// Neither call may reach record_release, so the count stays at the 4 from the first walk.
	zu_lstiter(head, nullptr);
	zu_lstiter(nullptr, record_release);
	EXPECT_EQ(g_released.size(), 4U);
	zu_lstclear(&head, ignore);
}

// Holds the address of the test's own head variable, so the callback sees what zu_lstclear has
// stored there at each release.
t_list **g_clearing_head = nullptr;
std::vector<bool> g_head_matched;

void check_head_while_clearing(void *content)
{
	// Reading the content through the head requires that the node is still allocated while its
	// content is being released.
	g_head_matched.push_back(*g_clearing_head != nullptr && (*g_clearing_head)->content == content);
	record_release(content);
}

TEST_F(ListTest, ClearReleasesInOrderWithTheHeadOnTheNodeBeingReleased)
{
	AllocationProbe probe;
	t_list *head = make_list(4);
	// Taken before the clear, as the nodes cannot be read afterwards.
	const std::vector<void *> before = contents(head);

	zu_lstclear(&head, nullptr);
	zu_lstclear(nullptr, record_release);
	EXPECT_EQ(probe.live(), 4);

	g_clearing_head = &head;
	g_head_matched.clear();
	zu_lstclear(&head, check_head_while_clearing);
	EXPECT_EQ(head, nullptr);
	EXPECT_EQ(g_released, before);
	EXPECT_EQ(g_head_matched, std::vector<bool>(4, true));
	EXPECT_EQ(probe.live(), 0);
}

TEST_F(ListTest, DeloneReleasesOneNodeOnly)
{
	AllocationProbe probe;
	t_list *head = make_list(2);
	// Saved first, because head may not be read once its node has been freed.
	t_list *second = head->next;

	zu_lstdelone(head, nullptr);
	zu_lstdelone(nullptr, record_release);
	EXPECT_EQ(probe.live(), 2);
	EXPECT_TRUE(g_released.empty());

	zu_lstdelone(head, record_release);
	EXPECT_EQ(g_released, std::vector<void *>{item(0)});
	EXPECT_EQ(probe.live(), 1);
	EXPECT_EQ(second->content, item(1));
	zu_lstdelone(second, ignore);
	EXPECT_EQ(probe.live(), 0);
}

// f maps item(i) to result(i); g_null_at makes it fail on one content.
std::array<int, 8> g_results{};
// SIZE_MAX equals no index of g_items, so it means that no content fails.
size_t g_null_at = SIZE_MAX;

void *result(size_t i)
{
	return &g_results[i];
}

void *map_item(void *content)
{
	// The distance from the start of the array recovers the index: the address of g_items[3] gives
	// 3 and so result(3). The content must therefore point into g_items.
	const size_t i = static_cast<size_t>(static_cast<int *>(content) - g_items.data());
	return i == g_null_at ? nullptr : result(i);
}

TEST_F(ListTest, MapKeepsOrderAndLeavesTheSourceAlone)
{
	g_null_at = SIZE_MAX;
	t_list *source = make_list(5);
	const std::vector<void *> before = contents(source);
	t_list *mapped = zu_lstmap(source, map_item, record_release);
	EXPECT_EQ(contents(mapped), (std::vector<void *>{result(0), result(1), result(2), result(3), result(4)}));
	EXPECT_EQ(contents(source), before);
	EXPECT_TRUE(g_released.empty());

	EXPECT_EQ(zu_lstmap(nullptr, map_item, record_release), nullptr);
	EXPECT_EQ(zu_lstmap(source, nullptr, record_release), nullptr);
	EXPECT_EQ(zu_lstmap(source, map_item, nullptr), nullptr);
	zu_lstclear(&mapped, ignore);
	zu_lstclear(&source, ignore);
}

// Over five contents, a failure at position `at` (f giving null, or the
// node for f's result not being allocated) hands every result produced so
// far to del and leaves nothing allocated.
TEST_F(ListTest, MapFailureAtEachPositionReleasesEverythingBuilt)
{
	// Built before any probe exists, so that live() counts only blocks of the mapping.
	t_list *source = make_list(5);
	const std::vector<void *> before = contents(source);
	for (size_t at = 0; at < 5; ++at)
	{
		for (bool node_fails : {false, true})
		{
			SCOPED_TRACE(testing::Message() << "position " << at << (node_fails ? " node" : " f"));
			g_released.clear();
			// The expected order puts the result without a node first, then the results already in
			// the list. For position 2 a node failure gives result(2), result(0), result(1), while
			// a failure of f gives result(0), result(1).
			std::vector<void *> expected;
			if (node_fails)
				expected.push_back(result(at));
			for (size_t i = 0; i < at; ++i)
				expected.push_back(result(i));

			AllocationProbe probe;
			g_null_at = node_fails ? SIZE_MAX : at;
			// fail_nth counts from 1 and each element takes one node, so position 2 is the third
			// allocation.
			if (node_fails)
				probe.fail_nth(static_cast<long>(at) + 1);
			EXPECT_EQ(zu_lstmap(source, map_item, record_release), nullptr);
			EXPECT_EQ(g_released, expected);
			EXPECT_EQ(probe.live(), 0);
			EXPECT_EQ(contents(source), before);
		}
	}
	g_null_at = SIZE_MAX;
	zu_lstclear(&source, ignore);
}
