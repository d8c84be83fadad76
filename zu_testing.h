/*
 * Hooks for the allocator's own tests, exported under names that say so.
 * Each takes g_mut unless it says otherwise. Programs have no use for them.
 */
#ifndef ZU_TESTING_H
#define ZU_TESTING_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets every zone (they stay mapped, unused) and the index with them,
 * and empties the mapping cache: the next request starts an empty heap.
 * For a test's forked child. */
void zu_reset_heap_for_testing(void);
/* What the mapping cache holds now (mappings, bytes) and how many requests
 * it has served since the process began; any pointer may be null. */
void zu_mapping_cache_stats_for_testing(unsigned long *entries, unsigned long *bytes,
	unsigned long *reuses);
/* Of those requests, how many had their mapping cleared by reading it
 * alone, with no system call. */
unsigned long zu_mapping_cache_reads_for_testing(void);
/* How many requests (malloc, free and the others) a lock holder served
 * for threads that were waiting for the lock. */
unsigned long zu_combined_requests_for_testing(void);
/* Of those, how many a holder waited for after a pass over the slots
 * found none posted (its passes before had served two or more). */
unsigned long zu_awaited_requests_for_testing(void);
/* How many waits found no slot free to post in (as many threads waiting
 * as there are slots) and took the lock themselves. Takes no lock. */
unsigned long zu_uncombined_waits_for_testing(void);
/* How many waits let a thread that waits in the lock itself (a fork's
 * handler, a thread without a slot) have it first. Takes no lock. */
unsigned long zu_yielded_waits_for_testing(void);
/* How many threads wait in the lock itself now. Takes no lock. */
unsigned zu_queued_for_lock_for_testing(void);
/* Serves the requests posted now, as a lock holder does before it lets
 * the lock go, and wakes the threads that slept on them; the caller
 * holds g_mut. */
void zu_serve_posted_for_testing(void);
/* From now on, the requests that run under g_mut go into log, one entry
 * each, in the order they run, whichever thread runs them: malloc's and
 * free's in a process with threads (the single-threaded path is not
 * logged), and the work under the lock of realloc (the block resized in
 * place or moved to a new LARGE one; a realloc that moves the block by a
 * copy goes on with a malloc and a free of their own) and of the aligned
 * routines. Sizes are rounded as the allocator rounds them. capacity
 * entries at most; a null log stops the logging. */
enum zu_logged_kind
{
	ZU_LOGGED_MALLOC,   /* size, result */
	ZU_LOGGED_FREE,     /* pointer */
	ZU_LOGGED_REALLOC,  /* pointer, size, result (null: not resized under the lock) */
	ZU_LOGGED_ALIGNED   /* alignment, size, result */
};
struct zu_logged_request
{
	int kind;
	size_t size;
	size_t alignment;
	void *pointer;
	void *result;
};
void zu_log_requests_for_testing(struct zu_logged_request *log, size_t capacity);
/* The requests logged since the log was set, those past its capacity
 * included. */
size_t zu_logged_requests_for_testing(void);
/* How many threads sleep on their posted requests now. Takes no lock. */
unsigned zu_sleeping_waiters_for_testing(void);
/* How many requests are posted and wait for the lock holder now. Takes no
 * lock: a test may hold g_mut while it asks. */
unsigned zu_posted_requests_for_testing(void);
/* How often realloc has moved a LARGE block's pages instead of copying. */
unsigned long zu_large_remaps_for_testing(void);
/* How often realloc has copied a LARGE block into a new LARGE one under the
 * lock, the copy's bytes left out of the new mapping's clearing. */
unsigned long zu_large_copies_for_testing(void);
/* Unmaps everything the mapping cache holds. */
void zu_drain_mapping_cache_for_testing(void);
/* Whether the cache would take [mapping, mapping + length) for a fresh
 * mapping: 1 when it is still one mapping of the system's, 0 when some
 * change to its pages split it; asked by a growth of one page when
 * one_page is nonzero (as under a limit on the data segment), else by the
 * growth that never fits. Takes no lock. */
int zu_mapping_unaltered_for_testing(void *mapping, size_t length, int one_page);
/* The growth by which that probe asks, for the limits in force now: one
 * page under a limit on the data segment, else one that never fits. A
 * process reads the limits once, at its first probe. Takes no lock. */
size_t zu_probe_growth_for_testing(void);
/* Of the next fresh mappings of zones (those the mapping cache does not
 * serve), `skip` are made and the `count` after them refused with ENOMEM,
 * as the system refuses them under a cap on the address space; count 0
 * turns refusals off. */
void zu_fail_zone_mappings_for_testing(unsigned skip, unsigned count);
/* How often a zone's mapping or its registry records, refused while the
 * mapping cache held mappings, were asked for again once the cache had
 * given them back. */
unsigned long zu_cache_retries_for_testing(void);
/* Of the free-block index's next requests for memory (its own mappings
 * and records from its pools), `skip` are served and the `count` after
 * them fail; count 0 turns failures off. */
void zu_fail_index_memory_for_testing(unsigned skip, unsigned count);
/* Of the zone registry's next requests for memory (an entry or a block map
 * of a zone being made, a leaf of its page map, the off-grid bitmaps of a
 * zone whose first block off the 16-byte grid is written), `skip` are
 * served and the `count` after them fail; count 0 turns failures off. */
void zu_fail_registry_memory_for_testing(unsigned skip, unsigned count);
/* Compares the block maps of the checks and the index with the headers:
 * null, or the first disagreement. */
const char *zu_check_index_for_testing(void);
/* How the heap checks know where the blocks of a TINY or SMALL zone start:
 * 0 all on the 16-byte grid, in its block map; 1 some off the grid, in its
 * off-grid bitmaps too; 2 some off the grid, found by walking its headers
 * (the bitmaps could not be had); -1 when zone is no live TINY or SMALL
 * zone. */
int zu_zone_starts_for_testing(const void *zone);
/* 1 while the class (0 tiny, 1 small) is served by the index, 0 while it
 * is served by the walks over the headers. */
int zu_class_indexed_for_testing(int type);
/* How often the class has tried to rebuild a dropped index. */
unsigned zu_index_rebuilds_tried_for_testing(int type);
/* Of the site table's next requests for memory (ZU_MALLOC_SITES), `skip`
 * are served and the `count` after them fail; count 0 turns failures off. */
void zu_fail_site_memory_for_testing(unsigned skip, unsigned count);
/* How many zones the index has moved from its bitmaps to a free tree,
 * because a free block's start or size was not a multiple of 16. */
unsigned zu_index_trees_made_for_testing(void);
/* Hands out size bytes at gap bytes into the payload of the free TINY or
 * SMALL block at free_payload, as an aligned request does, with any gap
 * the block operations allow: 0, or at least one header. A gap of one
 * header leaves a free block of 0 bytes, which no entry point makes. */
void *zu_carve_for_testing(void *free_payload, size_t gap, size_t size);
/* How often an aligned request's first fit searched a zone's free blocks
 * through the index, in zones kept in TINY bitmaps (layout 0), in SMALL
 * bitmaps (1) and in free trees (2); a zone that is not indexed is walked. */
unsigned zu_index_free_block_searches_for_testing(int layout);
/* The zones that aligned requests' first fit looked into, taken from the
 * index's zone order: the zones that may have a free block large enough,
 * newest first, in place of every zone of the list. */
unsigned long zu_index_zones_offered_for_testing(void);
/* 0: every zone indexed from now on is kept in a free tree, as a zone of a
 * size that the bitmaps are not made for (pages other than 4 KiB) would be;
 * 1: zones get their bitmaps again. */
void zu_index_use_maps_for_testing(int on);
/* In a coverage build, writes the library's coverage counts now, for a
 * test's forked child that leaves by _exit; elsewhere it does nothing. */
void zu_write_coverage_for_testing(void);

#ifdef __cplusplus
}
#endif

#endif
