// The priority queue's public operations: create, insert, peek, dequeue,
// free.
#include <cstdlib>

#include "zu_priority_queue_private.h"

static_assert(sizeof(t_priority_queue_node) == 16, "a slot is a pointer and a priority");

// A capacity of 0 or less would leave nothing to double, so it becomes one
// slot rather than a queue that can never take an item.
extern "C" t_priority_queue *create_priority_queue(int capacity, int (*compare)(void *, void *))
{
	t_priority_queue *pq = static_cast<t_priority_queue *>(malloc(sizeof(t_priority_queue)));
	if (pq == nullptr)
		return nullptr;
	const size_t slots = capacity > 0 ? static_cast<size_t>(capacity) : 1;
	pq->nodes = static_cast<t_priority_queue_node *>(malloc(slots * sizeof(t_priority_queue_node)));
	if (pq->nodes == nullptr)
	{
		free(pq);
		return nullptr;
	}
	pq->size = 0;
	pq->capacity = slots;
	pq->compare = compare;
	return pq;
}

extern "C" void zu_insert_pq(t_priority_queue *pq, void *data, size_t priority)
{
	if (pq->size >= pq->capacity)
		zu_resize_pq(pq);
	// The doubling failed: there is no slot to write to, so the item is
	// refused and the queue stays as it was.
	if (pq->size >= pq->capacity)
		return;
	pq->nodes[pq->size].data = data;
	pq->nodes[pq->size].priority = priority;
	++pq->size;
	heapify_up(pq, pq->size - 1);
}

extern "C" void *peek(t_priority_queue *pq)
{
	return pq->size == 0 ? nullptr : pq->nodes[0].data;
}

extern "C" void *dequeue(t_priority_queue *pq)
{
	if (pq->size == 0)
		return nullptr;
	void *data = pq->nodes[0].data;
	pq->nodes[0] = pq->nodes[pq->size - 1];
	--pq->size;
	heapify_down(pq, 0);
	zu_shrink_pq(pq);
	return data;
}

extern "C" void free_pq(t_priority_queue *pq)
{
	if (pq == nullptr)
		return;
	free(pq->nodes);
	free(pq);
}
