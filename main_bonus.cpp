// alloc_demo: drives the allocator through allocation, release,
// reallocation and release again, and prints the zone dump after each
// stage, so the zone and block layout can be read off standard output.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "zu_malloc.h"

namespace {

template <size_t N>
void caption(const char (&text)[N])
{
	// The caption's bytes without the terminating NUL.
	ssize_t ignored = write(1, text, N - 1);
	(void)ignored;
}

// Every block is written at once, so a failed allocation stops the program
// before anything goes through a null pointer.
void *checked(void *block)
{
	if (block == nullptr)
	{
		static const char message[] = "alloc_demo: out of memory\n";
		ssize_t ignored = write(2, message, sizeof message - 1);
		(void)ignored;
		_exit(1);
	}
	return block;
}

// The dump reads the blocks behind the compiler's back; without this, the
// stores into a block that is only ever freed may be dropped as dead.
void keep_contents(const void *block)
{
	asm volatile("" : : "r"(block) : "memory");
}

}  // namespace

int main()
{
	auto *a = static_cast<unsigned char *>(checked(malloc(10)));
	auto *b = static_cast<unsigned char *>(checked(malloc(100)));
	auto *c = static_cast<int32_t *>(checked(malloc(200)));
	for (int i = 0; i < 10; ++i)
		a[i] = static_cast<unsigned char>(i);
	for (int i = 0; i < 100; ++i)
		b[i] = 0xAA;
	for (int i = 0; i < 50; ++i)
		c[i] = 2 * i;
	keep_contents(a);
	keep_contents(b);
	keep_contents(c);
	caption("\n\n\n\n\nafter first alloc: \n\n\n\n\n");
	show_alloc_mem_ex(false);

	free(a);
	free(b);
	free(c);
	caption("\n\n\n\n\nafter free: \n\n\n\n\n");
	show_alloc_mem_ex(false);

	a = static_cast<unsigned char *>(checked(malloc(20)));
	b = static_cast<unsigned char *>(checked(malloc(1000)));
	c = static_cast<int32_t *>(checked(malloc(2000)));
	for (int i = 0; i < 20; ++i)
		a[i] = static_cast<unsigned char>(i);
	for (int i = 0; i < 1000; ++i)
		b[i] = 0xAA;
	for (int i = 0; i < 500; ++i)
		c[i] = 2 * i;
	keep_contents(a);
	keep_contents(b);
	keep_contents(c);
	caption("\n\n\n\n\nafter allocating again: \n\n\n\n\n");
	show_alloc_mem_ex(false);

	a = static_cast<unsigned char *>(checked(realloc(a, 420)));
	c = static_cast<int32_t *>(checked(realloc(c, 2016)));
	b = static_cast<unsigned char *>(checked(realloc(b, 400)));
	keep_contents(a);
	keep_contents(b);
	keep_contents(c);
	caption("\n\n\n\n\nafter realloc: \n\n\n\n\n");
	show_alloc_mem_ex(false);

	free(a);
	free(b);
	free(c);
	show_alloc_mem_ex(false);
	return 0;
}
