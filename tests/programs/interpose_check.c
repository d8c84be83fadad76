/* Preloaded behind libzu_malloc.so in the real-program tests. In every
 * program image the dynamic linker starts (each exec: gcc's cc1 and as,
 * git's and bash's children), its constructor checks that the allocation
 * functions the process resolves are the ones of libzu_malloc.so, and that
 * blocks they return carry that allocator's block header. It appends one
 * line, "ok <pid> <comm>" or "FAIL <pid> <comm>: <what>", to the file named
 * by ZU_INTERPOSE_LOG, so a run that quietly used another allocator fails.
 *
 * It is not linked against the allocator, and writes with write(2) alone,
 * so the check itself depends on nothing it is checking. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define LINE_MAX_BYTES 512

typedef struct s_report
{
	char	text[LINE_MAX_BYTES];
	size_t	length;
	int		failed;
}	t_report;

static void append(t_report *report, const char *text)
{
	size_t length = strlen(text);
	if (length > sizeof(report->text) - 2 - report->length)
		length = sizeof(report->text) - 2 - report->length;
	memcpy(report->text + report->length, text, length);
	report->length += length;
}

static void append_number(t_report *report, unsigned long value)
{
	char digits[24];
	size_t at = sizeof(digits) - 1;
	digits[at] = '\0';
	do
		digits[--at] = (char)('0' + value % 10);
	while ((value /= 10) != 0);
	append(report, digits + at);
}

/* The first failure only: later ones are usually its consequences. */
static void fail(t_report *report, const char *what, const char *detail)
{
	if (report->failed)
		return;
	report->failed = 1;
	append(report, ": ");
	append(report, what);
	if (detail != NULL)
	{
		append(report, " ");
		append(report, detail);
	}
}

static int is_allocator_path(const char *path)
{
	const char *slash = strrchr(path, '/');
	const char *name = slash != NULL ? slash + 1 : path;
	return strncmp(name, "libzu_malloc.so", strlen("libzu_malloc.so")) == 0;
}

/* The object that defines the allocator's own diagnostic export: the
 * allocation functions must come from that very object. */
static const void *allocator_base(t_report *report)
{
	void *marker = dlsym(RTLD_DEFAULT, "show_alloc_mem_ex");
	Dl_info info;
	if (marker == NULL || dladdr(marker, &info) == 0)
	{
		fail(report, "show_alloc_mem_ex not found", NULL);
		return NULL;
	}
	if (!is_allocator_path(info.dli_fname))
	{
		fail(report, "show_alloc_mem_ex comes from", info.dli_fname);
		return NULL;
	}
	return info.dli_fbase;
}

/* A program that takes the address of free (cc1 does) gets a jump stub of
 * its own as the symbol's canonical address, and dlsym returns that stub.
 * Where the program's calls really go is the stub's slot, which the
 * dynamic linker has filled once the stub has been called. Null when code
 * is not such a stub: "jmp *slot(%rip)", with an optional endbr64 and bnd
 * prefix in front. */
static const void *jump_stub_target(const void *code)
{
	static const unsigned char endbr64[] = {0xf3, 0x0f, 0x1e, 0xfa};
	const unsigned char *at = code;
	if (memcmp(at, endbr64, sizeof(endbr64)) == 0)
		at += sizeof(endbr64);
	if (at[0] == 0xf2)
		++at;
	if (at[0] != 0xff || at[1] != 0x25)
		return NULL;
	int32_t displacement;
	memcpy(&displacement, at + 2, sizeof(displacement));
	const void *target;
	memcpy(&target, at + 6 + displacement, sizeof(target));
	return target;
}

static int lies_in(const void *address, const void *base)
{
	Dl_info info;
	return dladdr(address, &info) != 0 && info.dli_fbase == base && is_allocator_path(info.dli_fname);
}

typedef struct s_entry
{
	const char	*name;
	void		*address;  /* as dlsym resolves it for the whole process */
}	t_entry;

enum { MALLOC, CALLOC, REALLOC, FREE, POSIX_MEMALIGN, ENTRY_COUNT };

static void fail_origin(t_report *report, const char *name, const void *address)
{
	Dl_info info;
	if (report->failed)
		return;
	fail(report, name, "comes from");
	append(report, " ");
	append(report, dladdr(address, &info) != 0 && info.dli_fname != NULL ? info.dli_fname : "?");
}

/* Refuses, before anything is called, an entry that is neither the
 * allocator's nor a stub in front of something. */
static void resolve(t_report *report, t_entry *entries, const void *base)
{
	static const char *const names[ENTRY_COUNT] = {"malloc", "calloc", "realloc", "free", "posix_memalign"};
	for (size_t i = 0; i < ENTRY_COUNT; ++i)
	{
		entries[i].name = names[i];
		entries[i].address = dlsym(RTLD_DEFAULT, names[i]);
		if (entries[i].address == NULL)
			fail(report, names[i], "not resolved");
		else if (!lies_in(entries[i].address, base) && jump_stub_target(entries[i].address) == NULL)
			fail_origin(report, names[i], entries[i].address);
	}
}

/* After the entries have been called, so that lazily bound stubs are
 * bound: each must be the allocator's, directly or through its stub. */
static void check_binding(t_report *report, const t_entry *entries, const void *base)
{
	for (size_t i = 0; i < ENTRY_COUNT; ++i)
	{
		const void *address = entries[i].address;
		if (lies_in(address, base))
			continue;
		const void *target = jump_stub_target(address);
		if (!lies_in(target, base))
			fail_origin(report, entries[i].name, target);
	}
}

/* The header 32 bytes in front of a payload: its size covers the request,
 * its allocated byte is 1 and its zone is a page-aligned address below. */
static void check_header(t_report *report, const char *what, const void *payload, size_t request)
{
	if (payload == NULL)
	{
		fail(report, what, "returned null");
		return;
	}
	const unsigned char *p = (const unsigned char *)payload;
	size_t size;
	uintptr_t zone;
	memcpy(&size, p - 32, sizeof(size));
	memcpy(&zone, p - 16, sizeof(zone));
	const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
	if (size < request)
		fail(report, what, "block size below the request");
	else if (p[-24] != 1)
		fail(report, what, "block not marked allocated");
	else if (zone % page != 0 || zone > (uintptr_t)payload)
		fail(report, what, "zone pointer is not a page-aligned address below the block");
}

/* Calls each entry as the program would, through the resolved address. */
static void check_blocks(t_report *report, const t_entry *entries)
{
	void *(*const allocate)(size_t) = (void *(*)(size_t))entries[MALLOC].address;
	void *(*const allocate_zeroed)(size_t, size_t) = (void *(*)(size_t, size_t))entries[CALLOC].address;
	void *(*const reallocate)(void *, size_t) = (void *(*)(void *, size_t))entries[REALLOC].address;
	void (*const release)(void *) = (void (*)(void *))entries[FREE].address;
	int (*const allocate_aligned)(void **, size_t, size_t) =
		(int (*)(void **, size_t, size_t))entries[POSIX_MEMALIGN].address;

	/* One request per size class. */
	static const size_t requests[] = {24, 1000, 100000};
	for (size_t i = 0; i < sizeof(requests) / sizeof(requests[0]); ++i)
	{
		void *block = allocate(requests[i]);
		check_header(report, "malloc", block, requests[i]);
		release(block);
	}
	char *zeroed = allocate_zeroed(10, 30);
	check_header(report, "calloc", zeroed, 300);
	for (size_t i = 0; zeroed != NULL && i < 300; ++i)
		if (zeroed[i] != 0)
		{
			fail(report, "calloc", "block not zeroed");
			break;
		}
	char *grown = reallocate(zeroed, 5000);
	check_header(report, "realloc", grown, 5000);
	release(grown != NULL ? grown : zeroed);
	void *aligned = NULL;
	if (allocate_aligned(&aligned, 256, 200) != 0)
		fail(report, "posix_memalign", "refused");
	else if ((uintptr_t)aligned % 256 != 0)
		fail(report, "posix_memalign", "misaligned");
	else
		check_header(report, "posix_memalign", aligned, 200);
	release(aligned);
}

static void append_comm(t_report *report)
{
	char comm[64];
	const int fd = open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
	ssize_t length = fd < 0 ? -1 : read(fd, comm, sizeof(comm) - 1);
	if (fd >= 0)
		close(fd);
	if (length <= 0)
	{
		append(report, "?");
		return;
	}
	if (comm[length - 1] == '\n')
		--length;
	comm[length] = '\0';
	append(report, comm);
}

__attribute__((constructor)) static void check_interposition(void)
{
	const char *log_path = getenv("ZU_INTERPOSE_LOG");
	if (log_path == NULL || *log_path == '\0')
		return;
	t_report report = {{0}, 0, 0};
	append_number(&report, (unsigned long)getpid());
	append(&report, " ");
	append_comm(&report);

	t_entry entries[ENTRY_COUNT];
	const void *base = allocator_base(&report);
	if (!report.failed)
		resolve(&report, entries, base);
	if (!report.failed)
		check_blocks(&report, entries);
	if (!report.failed)
		check_binding(&report, entries, base);

	/* One write with O_APPEND: lines of concurrent processes never mix. */
	char line[LINE_MAX_BYTES + 8];
	const char *verdict = report.failed ? "FAIL " : "ok ";
	const size_t verdict_length = strlen(verdict);
	memcpy(line, verdict, verdict_length);
	memcpy(line + verdict_length, report.text, report.length);
	line[verdict_length + report.length] = '\n';
	const int fd = open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
	if (fd >= 0)
	{
		ssize_t written = write(fd, line, verdict_length + report.length + 1);
		(void)written;
		close(fd);
	}
}
