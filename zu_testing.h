/*
 * Hooks for the allocator's own tests, exported under names that say so.
 * Each takes g_mut. Programs have no use for them.
 */
#ifndef ZU_TESTING_H
#define ZU_TESTING_H

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets every zone (they stay mapped, unused) and the index with them:
 * the next request starts an empty heap. For a test's forked child. */
void zu_reset_heap_for_testing(void);
/* Of the free-block index's next requests for memory (its own mappings
 * and records from its pools), `skip` are served and the `count` after
 * them fail; count 0 turns failures off. */
void zu_fail_index_memory_for_testing(unsigned skip, unsigned count);
/* Compares the index with the headers: null, or the first disagreement. */
const char *zu_check_index_for_testing(void);
/* 1 while the class (0 tiny, 1 small) is served by the index, 0 while it
 * is served by the walks over the headers. */
int zu_class_indexed_for_testing(int type);
/* How often the class has tried to rebuild a dropped index. */
unsigned zu_index_rebuilds_tried_for_testing(int type);
/* How many zones the index has moved from its bitmaps to a free tree,
 * because a free block's start or size was not a multiple of 16. */
unsigned zu_index_trees_made_for_testing(void);
/* 0: every zone indexed from now on is kept in a free tree, as a zone of a
 * size that the bitmaps are not made for (pages other than 4 KiB) would be;
 * 1: zones get their bitmaps again. */
void zu_index_use_maps_for_testing(int on);

#ifdef __cplusplus
}
#endif

#endif
