/* trace_recorder.so: preloaded into a program, records every call of the C
 * allocation interface into a trace file (trace_format.h) and forwards it
 * to the next allocator, the one the program would have used.
 *
 *   ZU_TRACE_DIR=DIR [ZU_TRACE_LIMIT=N] LD_PRELOAD=.../trace_recorder.so PROGRAM
 *
 * Every process that starts with it writes DIR/<program>.<pid>.zutrace, so a
 * program that runs others (gcc runs cc1 and as) leaves one trace per
 * process. A trace holds at most N calls (default 4 194 304, 128 MiB): the
 * calls after that are counted, not recorded. Without ZU_TRACE_DIR the
 * module only forwards.
 *
 * Nothing here allocates through malloc: the records go straight into a
 * shared mapping of the file, so there is nothing to write out at exit, and
 * records that the program makes from its own destructors, after ours
 * would have run, still land. The next allocator's functions are found
 * with dlsym, which can itself call calloc before they are known: those
 * calls are served from a small static arena and never forwarded.
 *
 * A child made by fork stops recording: its calls would land in the
 * parent's file with addresses of another address space. If it runs a
 * program, that program starts a trace of its own. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "trace_format.h"

#define EXPORT __attribute__((visibility("default")))
#define DEFAULT_LIMIT (4u << 20)

typedef void *malloc_fn(size_t);
typedef void free_fn(void *);
typedef void *calloc_fn(size_t, size_t);
typedef void *realloc_fn(void *, size_t);
typedef int posix_memalign_fn(void **, size_t, size_t);
typedef void *aligned_alloc_fn(size_t, size_t);
typedef size_t usable_size_fn(void *);

static struct
{
	malloc_fn *malloc;
	free_fn *free;
	calloc_fn *calloc;
	realloc_fn *realloc;
	posix_memalign_fn *posix_memalign;
	aligned_alloc_fn *aligned_alloc;
	aligned_alloc_fn *memalign;
	usable_size_fn *usable_size;
} next;

/* 0: nothing resolved yet; 1: dlsym is running; 2: ready. Resolution
 * happens in the first call, while the process has one thread. */
static atomic_int resolve_state;

static struct trace_header *trace;
static struct trace_record *records;
static atomic_uint thread_count;
static __thread unsigned thread_number __attribute__((tls_model("initial-exec")));

/* ------------------------------------------------------------ bootstrap */

/* dlsym needs a few hundred bytes at most; each block has a 16-byte
 * header that holds its size, for realloc. Never reused, so calloc's
 * blocks are zero as the static storage is. */
static _Alignas(16) unsigned char arena[16384];
static size_t arena_used;

static int from_arena(const void *pointer)
{
	return (const unsigned char *)pointer >= arena && (const unsigned char *)pointer < arena + sizeof arena;
}

static void *arena_allocate(size_t size)
{
	const size_t rounded = (size + 15) & ~(size_t)15;
	if (rounded < size || rounded + 16 > sizeof arena - arena_used)
		return NULL;
	unsigned char *block = arena + arena_used + 16;
	memcpy(block - 16, &size, sizeof size);
	arena_used += rounded + 16;
	return block;
}

static size_t arena_size(const void *block)
{
	size_t size;
	memcpy(&size, (const unsigned char *)block - 16, sizeof size);
	return size;
}

/* ---------------------------------------------------------- trace file */

static void append(char *out, size_t *length, size_t capacity, const char *text)
{
	while (*text != '\0' && *length + 1 < capacity)
		out[(*length)++] = *text++;
	out[*length] = '\0';
}

static void append_number(char *out, size_t *length, size_t capacity, unsigned long value)
{
	char digits[24];
	size_t count = 0;
	do
		digits[count++] = (char)('0' + value % 10);
	while ((value /= 10) != 0);
	char text[24];
	for (size_t i = 0; i < count; ++i)
		text[i] = digits[count - 1 - i];
	text[count] = '\0';
	append(out, length, capacity, text);
}

static void open_trace(void)
{
	const char *directory = getenv("ZU_TRACE_DIR");
	if (directory == NULL || directory[0] == '\0')
		return;
	uint64_t limit = DEFAULT_LIMIT;
	const char *limit_text = getenv("ZU_TRACE_LIMIT");
	if (limit_text != NULL && limit_text[0] != '\0')
	{
		char *end = NULL;
		const unsigned long long value = strtoull(limit_text, &end, 10);
		if (*end == '\0' && value > 0)
			limit = value;
	}

	char executable[256];
	const ssize_t length = readlink("/proc/self/exe", executable, sizeof executable - 1);
	const char *program = "unknown";
	if (length > 0)
	{
		executable[length] = '\0';
		program = strrchr(executable, '/') != NULL ? strrchr(executable, '/') + 1 : executable;
	}
	char path[4096];
	size_t used = 0;
	append(path, &used, sizeof path, directory);
	append(path, &used, sizeof path, "/");
	append(path, &used, sizeof path, program);
	append(path, &used, sizeof path, ".");
	append_number(path, &used, sizeof path, (unsigned long)getpid());
	append(path, &used, sizeof path, ".zutrace");

	const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0)
		return;
	const size_t bytes = sizeof(struct trace_header) + limit * sizeof(struct trace_record);
	void *map = MAP_FAILED;
	if (ftruncate(fd, (off_t)bytes) == 0)
		map = mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	close(fd);
	if (map == MAP_FAILED)
		return;
	struct trace_header *header = map;
	header->magic = TRACE_MAGIC;
	header->record_size = sizeof(struct trace_record);
	header->pid = (uint32_t)getpid();
	header->capacity = limit;
	size_t name = 0;
	append(header->program, &name, sizeof header->program, program);
	records = (struct trace_record *)(header + 1);
	trace = header;
}

static void stop_in_child(void)
{
	trace = NULL;
}

static void *find(const char *name)
{
	return dlsym(RTLD_NEXT, name);
}

static void resolve(void)
{
	int expected = 0;
	if (!atomic_compare_exchange_strong(&resolve_state, &expected, 1))
		return;
	next.malloc = (malloc_fn *)find("malloc");
	next.free = (free_fn *)find("free");
	next.calloc = (calloc_fn *)find("calloc");
	next.realloc = (realloc_fn *)find("realloc");
	next.posix_memalign = (posix_memalign_fn *)find("posix_memalign");
	next.aligned_alloc = (aligned_alloc_fn *)find("aligned_alloc");
	next.memalign = (aligned_alloc_fn *)find("memalign");
	next.usable_size = (usable_size_fn *)find("malloc_usable_size");
	open_trace();
	pthread_atfork(NULL, NULL, stop_in_child);
	atomic_store(&resolve_state, 2);
}

/* 1 when the next allocator is known; 0 while dlsym runs, when the caller
 * must use the arena. */
static int ready(void)
{
	if (atomic_load_explicit(&resolve_state, memory_order_acquire) == 2)
		return 1;
	resolve();
	return atomic_load(&resolve_state) == 2;
}

__attribute__((constructor)) static void start(void)
{
	ready();
}

/* ---------------------------------------------------------- recording */

static void record(unsigned op, uint64_t extra, uint64_t size, const void *argument, const void *result)
{
	struct trace_header *header = trace;
	if (header == NULL)
		return;
	const uint64_t index = atomic_fetch_add_explicit((_Atomic uint64_t *)&header->calls, 1, memory_order_relaxed);
	if (index >= header->capacity)
		return;
	if (thread_number == 0)
	{
		const unsigned number = atomic_fetch_add(&thread_count, 1) + 1;
		thread_number = number > UINT16_MAX ? UINT16_MAX : number;
	}
	struct trace_record *slot = &records[index];
	slot->thread = (uint16_t)thread_number;
	slot->extra = (uint32_t)extra;
	slot->size = size;
	slot->argument = (uintptr_t)argument;
	slot->result = (uintptr_t)result;
	atomic_store_explicit((_Atomic uint16_t *)&slot->op, (uint16_t)op, memory_order_release);
}

static uint64_t fold_alignment(size_t alignment)
{
	return alignment > (1u << 31) ? (1u << 31) : alignment;
}

/* ------------------------------------------------------- the interface */

EXPORT void *malloc(size_t size)
{
	if (!ready())
		return arena_allocate(size);
	void *result = next.malloc(size);
	record(TRACE_MALLOC, 0, size, NULL, result);
	return result;
}

EXPORT void free(void *pointer)
{
	if (from_arena(pointer))
		return;
	if (!ready())
		return;
	/* Recorded before the call: once the block is released another thread
	 * may get it, and its malloc must come later in the trace. */
	record(TRACE_FREE, 0, 0, pointer, NULL);
	next.free(pointer);
}

EXPORT void *calloc(size_t count, size_t size)
{
	if (!ready())
	{
		if (size != 0 && count > SIZE_MAX / size)
			return NULL;
		return arena_allocate(count * size);
	}
	void *result = next.calloc(count, size);
	if (count > UINT32_MAX)
	{
		const size_t total = size != 0 && count > SIZE_MAX / size ? SIZE_MAX : count * size;
		record(TRACE_CALLOC, 1, total, NULL, result);
	}
	else
		record(TRACE_CALLOC, count, size, NULL, result);
	return result;
}

/* A block from the arena moves to the next allocator: to that allocator,
 * and so to the trace, it is a new block. */
static void *move_from_arena(void *pointer, size_t size)
{
	void *result = next.malloc(size);
	record(TRACE_MALLOC, 0, size, NULL, result);
	if (result != NULL)
	{
		const size_t old = arena_size(pointer);
		memcpy(result, pointer, old < size ? old : size);
	}
	return result;
}

EXPORT void *realloc(void *pointer, size_t size)
{
	if (!ready())
	{
		void *result = arena_allocate(size);
		if (result != NULL && pointer != NULL)
		{
			const size_t old = arena_size(pointer);
			memcpy(result, pointer, old < size ? old : size);
		}
		return result;
	}
	if (from_arena(pointer))
		return move_from_arena(pointer, size);
	void *result = next.realloc(pointer, size);
	record(TRACE_REALLOC, 0, size, pointer, result);
	return result;
}

EXPORT void *reallocarray(void *pointer, size_t count, size_t size)
{
	if (size != 0 && count > SIZE_MAX / size)
	{
		errno = ENOMEM;
		return NULL;
	}
	return realloc(pointer, count * size);
}

EXPORT int posix_memalign(void **out, size_t alignment, size_t size)
{
	if (!ready())
		return ENOMEM;
	const int status = next.posix_memalign(out, alignment, size);
	record(TRACE_POSIX_MEMALIGN, fold_alignment(alignment), size, NULL, status == 0 ? *out : NULL);
	return status;
}

EXPORT void *aligned_alloc(size_t alignment, size_t size)
{
	if (!ready())
		return NULL;
	void *result = next.aligned_alloc(alignment, size);
	record(TRACE_ALIGNED_ALLOC, fold_alignment(alignment), size, NULL, result);
	return result;
}

EXPORT void *memalign(size_t alignment, size_t size)
{
	if (!ready())
		return NULL;
	void *result = next.memalign(alignment, size);
	record(TRACE_MEMALIGN, fold_alignment(alignment), size, NULL, result);
	return result;
}

EXPORT void *valloc(size_t size)
{
	return memalign((size_t)sysconf(_SC_PAGESIZE), size);
}

EXPORT void *pvalloc(size_t size)
{
	const size_t page = (size_t)sysconf(_SC_PAGESIZE);
	const size_t rounded = (size + page - 1) & ~(page - 1);
	return memalign(page, rounded < size ? SIZE_MAX : rounded == 0 ? page : rounded);
}

EXPORT size_t malloc_usable_size(void *pointer)
{
	if (from_arena(pointer))
		return arena_size(pointer);
	if (!ready() || next.usable_size == NULL)
		return 0;
	return next.usable_size(pointer);
}
