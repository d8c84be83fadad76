/* A program with an allocator of its own built in: malloc, free, calloc
 * and realloc from a static arena, never given back. The dynamic linker
 * binds every call to them, the C library's too, even with another
 * allocator preloaded. It makes a few blocks and says "done". */
#include <stddef.h>
#include <string.h>
#include <unistd.h>

static _Alignas(16) unsigned char arena[1 << 20];
static size_t used;

void *malloc(size_t size)
{
	/* Each block keeps its size in the 16 bytes in front of it. */
	if (size > sizeof arena - used - 16)
		return NULL;
	unsigned char *block = arena + used + 16;
	memcpy(block - 16, &size, sizeof size);
	used += 16 + (size + 15) / 16 * 16;
	return block;
}

void free(void *block)
{
	(void)block;
}

void *calloc(size_t count, size_t size)
{
	if (size != 0 && count > (size_t)-1 / size)
		return NULL;
	return malloc(count * size); /* the arena is never reused: zeros */
}

void *realloc(void *old, size_t size)
{
	void *block = malloc(size);
	if (block != NULL && old != NULL)
	{
		size_t was;
		memcpy(&was, (unsigned char *)old - 16, sizeof was);
		memcpy(block, old, was < size ? was : size);
	}
	return block;
}

int main(void)
{
	char *text = NULL;
	for (int i = 1; i <= 100; ++i)
	{
		text = realloc(text, (size_t)i * 10);
		free(calloc(4, (size_t)i));
	}
	ssize_t ignored = write(1, "done\n", 5);
	(void)ignored;
	return text == NULL;
}
