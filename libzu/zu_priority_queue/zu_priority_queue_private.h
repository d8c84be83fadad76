/*
 * Private to the priority queue: the heap steps and the array rebuilds
 * that its public operations are made of.
 */
#ifndef ZU_PRIORITY_QUEUE_PRIVATE_H
#define ZU_PRIORITY_QUEUE_PRIVATE_H

#include <stddef.h>

#include "zu_priority_queue.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Moves the item at index up until it does not go before its parent. */
void heapify_up(t_priority_queue *pq, size_t index);
/* Moves the item at index down until no child goes before it; between two
 * children that both go before it and not before each other, the left one
 * moves up. */
void heapify_down(t_priority_queue *pq, size_t index);
/* Doubles the array; on failure the queue is unchanged. */
void zu_resize_pq(t_priority_queue *pq);
/* Halves the array when it has 5 slots or more and fewer than capacity / 4
 * are in use; on failure the queue keeps its larger array. */
void zu_shrink_pq(t_priority_queue *pq);

#ifdef __cplusplus
}
#endif

#endif
