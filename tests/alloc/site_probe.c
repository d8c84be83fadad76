/* A C program for the tests of allocation sites (ZU_MALLOC_SITES): three
 * functions allocate, each through other entry points, called from one
 * caller, build(). Like watch_probe it uses no stdio, so every block of its
 * heap is one that it made. It prints, on descriptor 1:
 *   function NAME ADDRESS        for make_nodes, make_strings, make_buffers
 *                                and build
 *   block NAME ADDRESS SIZE      for every block it still holds at exit,
 *                                NAME the function that made or last
 *                                resized it
 * and leaves all of them allocated, for the dump and the leak list at
 * exit. The mode is its first argument:
 *   sites      the blocks above
 *   nomemory   the same, then the site table's requests for memory fail
 *              and make_images makes blocks of 3 MiB, each in a region of
 *              the address space that the table has no room for yet
 *   replaced   the same as sites, then the program's own file is removed
 *              and a file of garbage put in its place, before the dump
 */
#include <fcntl.h>
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "zu_malloc.h"
#include "zu_testing.h"

/* Neither inlined nor cloned (a clone would be a function of another name). */
#if defined(__clang__)
#define NOINLINE __attribute__((noinline))
#else
#define NOINLINE __attribute__((noinline, noclone))
#endif

enum { MAX_BLOCKS = 100 };

struct held
{
	const char *function;
	void *block;
	size_t size;
};

static struct held g_held[MAX_BLOCKS];
static int g_count;

static void say(const char *text)
{
	ssize_t ignored = write(1, text, strlen(text));
	(void)ignored;
}

static void hold(const char *function, void *block, size_t size)
{
	if (block == NULL)
	{
		say("site_probe: out of memory\n");
		_exit(1);
	}
	memset(block, 0x5a, size);
	g_held[g_count].function = function;
	g_held[g_count].block = block;
	g_held[g_count].size = size;
	g_count++;
}

static struct held *find(void *block)
{
	for (int i = 0; i < g_count; i++)
		if (g_held[i].block == block)
			return &g_held[i];
	return NULL;
}

/* Drops a block from the list and frees it. */
static void drop(void *block)
{
	struct held *entry = find(block);
	*entry = g_held[--g_count];
	free(block);
}

/* The class field of the zone that holds payload: the block's header lies
 * 32 bytes in front of it and names its zone 16 bytes in; the zone's
 * header starts with its class (2 is LARGE). */
static uint32_t *zone_class_of(void *payload)
{
	char *zone;
	memcpy(&zone, (char *)payload - 32 + 16, sizeof zone);
	return (uint32_t *)zone;
}

NOINLINE void make_nodes(int count)
{
	/* The first block of the heap's first tiny zone, and one behind it that
	 * is freed while the zone's header says LARGE: free takes the class
	 * from its registry, so it forgets the site of the block it frees,
	 * never that of the zone's first block. */
	void *front = malloc(24);
	void *behind = malloc(24);
	for (int i = 0; i < count; i++)
	{
		void *node = i % 4 == 3 ? calloc(3, 8) : malloc(24);
		hold("make_nodes", node, 24);
	}
	uint32_t *class = zone_class_of(behind);
	const uint32_t was = *class;
	*class = 2;
	free(behind);
	*class = was;
	hold("make_nodes", front, 24);
}

/* Strings grow: in place, and moved to a larger class; reallocarray too.
 * A resized block's site is this function's, wherever it was made. */
NOINLINE void make_strings(int count, void *grown_elsewhere, void *resized_elsewhere)
{
	for (int i = 0; i < count; i++)
	{
		char *text = malloc(40);
		hold("make_strings", text, 40);
	}
	char *in_place = malloc(48);
	char *blocker = malloc(16);
	hold("make_strings", blocker, 16);
	in_place = realloc(in_place, 32);         /* a shrink stays in place */
	hold("make_strings", in_place, 32);
	char *moved = malloc(40);
	moved = realloc(moved, 3000);             /* tiny to small: moved */
	hold("make_strings", moved, 3000);
	char *array = reallocarray(NULL, 10, 30);
	hold("make_strings", array, 300);
	/* A large block grown by its pages moving to a new address, not by a copy. */
	char *pages = malloc(100000);
	const unsigned long remaps = zu_large_remaps_for_testing();
	pages = realloc(pages, 300000);
	if (zu_large_remaps_for_testing() != remaps + 1)
	{
		say("site_probe: the large realloc did not move its pages\n");
		_exit(1);
	}
	hold("make_strings", pages, 300000);
	struct held *entry = find(grown_elsewhere);
	entry->block = realloc(grown_elsewhere, 6000);  /* a node, moved to a large zone */
	entry->size = 6000;
	entry->function = "make_strings";
	entry = find(resized_elsewhere);
	if (realloc(resized_elsewhere, 20) != resized_elsewhere)  /* a node, the same block */
	{
		say("site_probe: a realloc to the same block size moved\n");
		_exit(1);
	}
	entry->size = 20;
	entry->function = "make_strings";
}

NOINLINE void make_buffers(void)
{
	void *aligned = NULL;
	if (posix_memalign(&aligned, 256, 200) != 0)
		aligned = NULL;
	hold("make_buffers", aligned, 200);
	hold("make_buffers", aligned_alloc(64, 1000), 1000);
	hold("make_buffers", memalign(8192, 9000), 9000);   /* an aligned large block */
	hold("make_buffers", malloc(20000), 20000);
	hold("make_buffers", valloc(100), 100);
}

NOINLINE void make_images(int count)
{
	for (int i = 0; i < count; i++)
		hold("make_images", malloc(3 << 20), 64);
}

NOINLINE void build(int images)
{
	make_nodes(16);
	/* The address of a freed node is taken again by the next request of
	 * its size: the new block must not keep the node's site. */
	void *first = g_held[0].block;
	drop(first);
	make_strings(6, g_held[1].block, g_held[3].block);
	make_buffers();
	void *reused = g_held[2].block;
	drop(reused);
	make_buffers();
	if (images > 0)
	{
		zu_fail_site_memory_for_testing(0, 1000000);
		make_images(images);
		zu_fail_site_memory_for_testing(0, 0);
	}
	say("built\n");
}

static void print_address(const char *kind, const char *name, const void *address, size_t size)
{
	char line[160];
	int length = size == (size_t)-1 ? snprintf(line, sizeof line, "%s %s %p\n", kind, name, address)
		: snprintf(line, sizeof line, "%s %s %p %zu\n", kind, name, address, size);
	ssize_t ignored = write(1, line, (size_t)length);
	(void)ignored;
}

int main(int argc, char **argv)
{
	const char *mode = argc > 1 ? argv[1] : "sites";
	int images = 0;
	if (strcmp(mode, "nomemory") == 0)
		images = 40;
	else if (strcmp(mode, "sites") != 0 && strcmp(mode, "replaced") != 0)
	{
		say("unknown mode\n");
		return 2;
	}
	build(images);
	print_address("function", "make_nodes", (const void *)(uintptr_t)make_nodes, (size_t)-1);
	print_address("function", "make_strings", (const void *)(uintptr_t)make_strings, (size_t)-1);
	print_address("function", "make_buffers", (const void *)(uintptr_t)make_buffers, (size_t)-1);
	print_address("function", "build", (const void *)(uintptr_t)build, (size_t)-1);
	for (int i = 0; i < g_count; i++)
		print_address("block", g_held[i].function, g_held[i].block, g_held[i].size);
	if (strcmp(mode, "replaced") == 0)
	{
		static const char garbage[] = "\177ELF\2\1\1 not an object file, whatever it says";
		int file;
		if (unlink(argv[0]) != 0 || (file = open(argv[0], O_WRONLY | O_CREAT | O_TRUNC, 0755)) < 0
			|| write(file, garbage, sizeof garbage) != (ssize_t)sizeof garbage)
			return 3;
		close(file);
	}
	return 0;
}
