/*
 * libzu_malloc.so: a first-fit allocator that keeps its bookkeeping in
 * 32-byte headers inside its own mappings. It exports the standard
 * allocation functions (declared in <stdlib.h>) and the zone dump below.
 * Valid C and C++.
 */
#ifndef ZU_MALLOC_H
#define ZU_MALLOC_H

#include <stddef.h>
#include <stdlib.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Prints every zone and block header to standard output, with a hex dump of
 * each allocated block and, when dump_free is true, of each free block.
 * Takes no lock: it must not run while other threads use the allocator. */
void show_alloc_mem_ex(bool dump_free);

/* Formats of zu_malloc_dump. */
#define ZU_DUMP_TEXT 0  /* the text of show_alloc_mem_ex */
#define ZU_DUMP_JSON 1  /* one JSON object on one line */
/* What zu_malloc_dump shows of the payloads. */
#define ZU_DUMP_ALLOCATED 0  /* the bytes of allocated blocks */
#define ZU_DUMP_ALL 1        /* and of free blocks */
#define ZU_DUMP_HEADERS 2    /* none: zones and headers only (JSON only) */

/* Writes the heap to descriptor fd in one of the formats above. Unlike
 * show_alloc_mem_ex it holds the allocator's lock for the whole dump, so
 * it may run while other threads allocate, and it allocates nothing, so it
 * shows the heap exactly as it stands. The text format writes the same
 * bytes as show_alloc_mem_ex. Returns 0, or -1 with errno set (EINVAL for
 * a bad format or contents; EDEADLK when called from a signal handler that
 * interrupted an allocator call of the same thread; a write that failed). */
int zu_malloc_dump(int fd, int format, int contents);

#ifdef __cplusplus
}
#endif

#endif
