/*
 * heapmap_program: a heap that changes between dumps, for the heap map's
 * browser test. It allocates from three functions (nodes, strings,
 * buffers), frees and reallocates between three dumps of every block, and
 * writes a boundary line in front of each dump and a line of its own
 * output between them, as a program whose dumps go to its standard output
 * does. All output goes through write(), so it keeps its order with the
 * dump's.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "zu_malloc.h"

enum { NODES = 24, STRINGS = 8 };

struct node {
	char tag[8];
	int index;
	struct node *next;
};

static unsigned long calls;

static void say(const char *text)
{
	ssize_t ignored = write(1, text, strlen(text));
	(void)ignored;
}

static void *checked(void *block)
{
	calls++;
	if (block == NULL) {
		say("heapmap_program: out of memory\n");
		_exit(1);
	}
	return block;
}

static void dump(int seq)
{
	struct timespec now;
	char line[160];
	clock_gettime(CLOCK_REALTIME, &now);
	snprintf(line, sizeof line, "=== zu_malloc dump seq=%d calls=%lu time=%lld.%06ld pid=%d ===\n",
		 seq, calls, (long long)now.tv_sec, now.tv_nsec / 1000, (int)getpid());
	say(line);
	show_alloc_mem_ex(true);
}

static struct node *make_node(int index)
{
	struct node *node = checked(malloc(sizeof *node));
	memcpy(node->tag, "node", 5);
	node->index = index;
	node->next = NULL;
	return node;
}

static char *make_string(int index)
{
	size_t size = 40 + (size_t)(index % 3) * 16;
	char *text = checked(malloc(size));
	snprintf(text, size, "string %d of the heap map test", index);
	return text;
}

static unsigned char *make_buffer(size_t size, unsigned char fill)
{
	unsigned char *buffer = checked(malloc(size));
	memset(buffer, fill, size);
	return buffer;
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
	say("heapmap_program: after the first allocations\n");
	dump(1);

	for (int i = 0; i < NODES; i += 3) {
		free(nodes[i]);
		nodes[i] = NULL;
	}
	free(strings[2]);
	strings[2] = make_string(20);
	medium = checked(realloc(medium, 3500));
	say("heapmap_program: freed every third node, replaced a string, grew a buffer\n");
	dump(2);

	free(large);
	large = make_buffer(50000, 0xb4);
	for (int i = 0; i < NODES; i += 3)
		nodes[i] = make_node(100 + i);
	free(small);
	say("heapmap_program: replaced the large buffer, made new nodes, freed a buffer\n");
	dump(3);

	for (int i = 0; i < NODES; i++)
		free(nodes[i]);
	for (int i = 0; i < STRINGS; i++)
		free(strings[i]);
	free(medium);
	free(large);
	return 0;
}
