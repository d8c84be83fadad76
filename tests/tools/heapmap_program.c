/*
 * heapmap_program: a heap that changes between dumps, for the heap map's
 * browser test. It allocates from three functions (nodes, strings,
 * buffers), then frees and reallocates between three stages. It does not
 * print its heap itself: at the end of each stage it raises SIGUSR2 and
 * makes one allocator call, free(NULL), so that the allocator's own dump
 * of ZU_MALLOC_DUMP=signal:USR2 shows the heap of that stage. After each
 * stage it writes a line of its own to standard output, which the test
 * sends to the dump file, as a program whose dumps go to its log does.
 * All output goes through write(), so it keeps its order with the dumps.
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Neither inlined nor cloned, so that each block's site is its function. */
#if defined(__clang__)
#define MAKER __attribute__((noinline))
#else
#define MAKER __attribute__((noinline, noclone))
#endif

enum { NODES = 24, STRINGS = 8 };

struct node {
	char tag[8];
	int index;
	struct node *next;
};

static void say(const char *text)
{
	ssize_t ignored = write(1, text, strlen(text));
	(void)ignored;
}

static void *checked(void *block)
{
	if (block == NULL) {
		say("heapmap_program: out of memory\n");
		_exit(1);
	}
	return block;
}

/* The dump is written by the first allocator call after the signal. */
static void stage_done(const char *line)
{
	raise(SIGUSR2);
	free(NULL);
	say(line);
}

static MAKER struct node *make_node(int index)
{
	struct node *node = checked(malloc(sizeof *node));
	memcpy(node->tag, "node", 5);
	node->index = index;
	node->next = NULL;
	return node;
}

static MAKER char *make_string(int index)
{
	size_t size = 40 + (size_t)(index % 3) * 16;
	char *text = checked(malloc(size));
	snprintf(text, size, "string %d of the heap map test", index);
	return text;
}

static MAKER unsigned char *make_buffer(size_t size, unsigned char fill)
{
	unsigned char *buffer = checked(malloc(size));
	memset(buffer, fill, size);
	return buffer;
}

static MAKER unsigned char *grow_buffer(unsigned char *buffer, size_t size)
{
	unsigned char *grown = checked(realloc(buffer, size));
	grown[size - 1] = 0xbe;
	return grown;
}

int main(void)
{
	struct node *nodes[NODES];
	char *strings[STRINGS];
	for (int i = 0; i < NODES; i++)
		nodes[i] = make_node(i);
	for (int i = 0; i < STRINGS; i++)
		strings[i] = make_string(i);
	unsigned char *small = make_buffer(1000, 0xb1);
	unsigned char *medium = make_buffer(3000, 0xb2);
	unsigned char *large = make_buffer(20000, 0xb3);
	stage_done("heapmap_program: made nodes, strings and buffers\n");

	for (int i = 0; i < NODES; i += 3) {
		free(nodes[i]);
		nodes[i] = NULL;
	}
	free(strings[2]);
	strings[2] = make_string(20);
	medium = grow_buffer(medium, 3500);
	stage_done("heapmap_program: freed every third node, replaced a string, grew a buffer\n");

	free(large);
	large = make_buffer(50000, 0xb4);
	for (int i = 0; i < NODES; i += 3)
		nodes[i] = make_node(100 + i);
	free(small);
	stage_done("heapmap_program: replaced the large buffer, made new nodes, freed a buffer\n");

	for (int i = 0; i < NODES; i++)
		free(nodes[i]);
	for (int i = 0; i < STRINGS; i++)
		free(strings[i]);
	free(medium);
	free(large);
	return 0;
}
