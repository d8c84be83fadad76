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

#ifdef __cplusplus
}
#endif

#endif
