// Heap steps and array rebuilds of the priority queue. compare is consulted
// only between equal priorities, so it can never override a difference in
// priority, on the way up or down.
#include <cstdint>
#include <cstdlib>

#include "zu_priority_queue_private.h"

namespace {

constexpr size_t kMinShrinkCapacity = 5;

// Whether the item in slot a comes out before the item in slot b.
bool goes_before(const t_priority_queue *pq, size_t a, size_t b)
{
	const t_priority_queue_node &first = pq->nodes[a];
	const t_priority_queue_node &second = pq->nodes[b];
	if (first.priority != second.priority)
		return first.priority < second.priority;
	return pq->compare(first.data, second.data) < 0;
}

void pq_swap(t_priority_queue *pq, size_t a, size_t b)
{
	const t_priority_queue_node slot = pq->nodes[a];
	pq->nodes[a] = pq->nodes[b];
	pq->nodes[b] = slot;
}

// Moves the items in use into a new array of capacity slots; on failure,
// or when that many slots cannot be counted in bytes, nothing changes.
void reallocate_nodes(t_priority_queue *pq, size_t capacity)
{
	if (capacity > SIZE_MAX / sizeof(t_priority_queue_node))
		return;
	t_priority_queue_node *nodes =
		static_cast<t_priority_queue_node *>(malloc(capacity * sizeof(t_priority_queue_node)));
	if (nodes == nullptr)
		return;
	zu_memcpy(nodes, pq->nodes, pq->size * sizeof(t_priority_queue_node));
	free(pq->nodes);
	pq->nodes = nodes;
	pq->capacity = capacity;
}

}  // namespace

extern "C" void heapify_up(t_priority_queue *pq, size_t index)
{
	while (index != 0)
	{
		const size_t parent = (index - 1) / 2;
		if (!goes_before(pq, index, parent))
			return;
		pq_swap(pq, index, parent);
		index = parent;
	}
}

extern "C" void heapify_down(t_priority_queue *pq, size_t index)
{
	for (;;)
	{
		size_t chosen = index;
		const size_t left = 2 * index + 1;
		const size_t right = 2 * index + 2;
		if (left < pq->size && goes_before(pq, left, chosen))
			chosen = left;
		if (right < pq->size && goes_before(pq, right, chosen))
			chosen = right;
		if (chosen == index)
			return;
		pq_swap(pq, index, chosen);
		index = chosen;
	}
}

extern "C" void zu_resize_pq(t_priority_queue *pq)
{
	if (pq->capacity > SIZE_MAX / 2)
		return;
	reallocate_nodes(pq, pq->capacity * 2);
}

extern "C" void zu_shrink_pq(t_priority_queue *pq)
{
	if (pq->capacity < kMinShrinkCapacity || pq->size >= pq->capacity / 4)
		return;
	reallocate_nodes(pq, pq->capacity / 2);
}
