/*
 * t_priority_queue: a binary min-heap of untyped items in one growable
 * array. The item with the smallest priority comes out first; compare
 * decides only between items of equal priority (negative: the first comes
 * out before the second) and is never asked otherwise. Items of equal
 * priority that compare does not order come out in no set order.
 *
 * The queue stores the caller's item pointers and never releases them. Its
 * array doubles when an insertion finds it full and halves after a removal
 * that leaves fewer than capacity / 4 items, from a capacity of 5 up.
 * Every operation takes a valid queue (free_pq also accepts null). Valid C
 * and C++.
 */
#ifndef ZU_PRIORITY_QUEUE_H
#define ZU_PRIORITY_QUEUE_H

#include <stddef.h>

#include "libzu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One heap slot. */
typedef struct s_priority_queue_node
{
	void	*data;
	size_t	priority;
}	t_priority_queue_node;

typedef struct s_priority_queue
{
	t_priority_queue_node	*nodes;     /* capacity slots, size in use */
	size_t					size;
	size_t					capacity;
	int						(*compare)(void *, void *);
}	t_priority_queue;

/* An empty queue of capacity slots; a capacity of 0 or less gives one slot.
 * Null when memory runs out. */
ZU_NODISCARD t_priority_queue *create_priority_queue(int capacity,
	int (*compare)(void *, void *));
/* Adds data with its priority. When the queue is full and its array cannot
 * be doubled (memory), the item is not stored and the queue is unchanged:
 * size is then the same after the call as before it. */
void zu_insert_pq(t_priority_queue *pq, void *data, size_t priority);
/* The data of the item that comes out next, or null when the queue is
 * empty (a null item looks the same). */
void *peek(t_priority_queue *pq);
/* Removes the item that comes out next and returns its data; null when the
 * queue is empty. */
void *dequeue(t_priority_queue *pq);
/* Releases the array and the queue record; the items are not touched. */
void free_pq(t_priority_queue *pq);

#ifdef __cplusplus
}
#endif

#endif
