/* The allocation trace file that trace_recorder writes and trace_replay
 * reads: a header, then fixed-size records in the order the calls were
 * made, across all threads of one process.
 *
 * The recorder maps the file shared and writes records straight into it, so
 * a process that dies still leaves every finished record on disk. A record
 * is claimed by an atomic increment of `calls` and published by storing its
 * op last; a record whose op is still TRACE_NONE was claimed but never
 * finished, and a reader skips it. `calls` keeps counting past `capacity`:
 * calls - capacity is how many calls the bound left out. Valid C and C++. */
#ifndef ZU_BENCH_TRACE_FORMAT_H
#define ZU_BENCH_TRACE_FORMAT_H

#include <stdint.h>

#define TRACE_MAGIC 0x3143415254555a00ULL /* "\0ZUTRAC1" read little-endian */

enum trace_op
{
	TRACE_NONE = 0,
	TRACE_MALLOC,         /* size -> result */
	TRACE_FREE,           /* argument */
	TRACE_CALLOC,         /* count, size -> result */
	TRACE_REALLOC,        /* argument, size -> result */
	TRACE_POSIX_MEMALIGN, /* alignment, size -> result (0 when it failed) */
	TRACE_ALIGNED_ALLOC,  /* alignment, size -> result */
	TRACE_MEMALIGN,       /* alignment, size -> result; valloc and pvalloc too */
	TRACE_OP_COUNT
};

struct trace_header
{
	uint64_t magic;
	uint32_t record_size;
	uint32_t pid;
	uint64_t capacity; /* records the file has room for */
	uint64_t calls;    /* records claimed, including those past capacity */
	char program[32];  /* basename of the executable, NUL-terminated */
};

struct trace_record
{
	uint16_t op;
	/* 1 for the first thread that allocated, 2 for the next, ...; threads
	 * past 65535 share the last number. */
	uint16_t thread;
	/* calloc's element count, or an alignment; 0 otherwise. A count or an
	 * alignment that does not fit is folded: count 1 and size the product,
	 * or the alignment's highest 32-bit power of two. */
	uint32_t extra;
	uint64_t size;
	uint64_t argument; /* the pointer passed in: free's and realloc's */
	uint64_t result;   /* the pointer returned */
};

#ifdef __cplusplus
static_assert(sizeof(trace_header) == 64, "the header is one cache line");
static_assert(sizeof(trace_record) == 32, "records are packed without holes");
#else
_Static_assert(sizeof(struct trace_header) == 64, "the header is one cache line");
_Static_assert(sizeof(struct trace_record) == 32, "records are packed without holes");
#endif

#endif
