// A program with globals of its own named like the allocator's, exported
// (-rdynamic) so that the dynamic linker could bind the allocator's names
// to them. Run with the allocator preloaded: it scribbles over its own
// globals, allocates and releases, and must run to completion with its
// globals as it left them.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
char g_state[64];
char g_mut[64];
}

int main()
{
	memset(g_state, 0x5a, sizeof g_state);
	memset(g_mut, 0xa5, sizeof g_mut);
	void *blocks[512] = {};
	for (int round = 0; round < 200; ++round)
		for (int i = 0; i < 512; ++i)
		{
			free(blocks[i]);
			blocks[i] = malloc(static_cast<size_t>((i * 37 + round * 11) % 9000 + 1));
			if (blocks[i] == nullptr)
				return 2;
		}
	for (void *block : blocks)
		free(block);
	for (size_t i = 0; i < sizeof g_state; ++i)
		if (static_cast<unsigned char>(g_state[i]) != 0x5a || static_cast<unsigned char>(g_mut[i]) != 0xa5)
			return 3;
	// The preloaded allocator served it: its own entry point is there.
	if (dlsym(RTLD_DEFAULT, "zu_malloc_dump") == nullptr)
		return 4;
	puts("own globals intact");
	return 0;
}
