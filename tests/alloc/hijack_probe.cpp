// A program that defines its own add_page, defrag_zone and print_zone,
// names the allocator also exports. The allocator's calls must still reach
// its own routines: if any of these runs, the probe fails.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "zu_malloc_internal.h"

extern "C" t_zone *add_page(t_zone_type) { _exit(11); }
extern "C" void *add_tiny(size_t) { _exit(12); }
extern "C" void *add_small(size_t) { _exit(13); }
extern "C" void *add_large(size_t) { _exit(14); }
extern "C" void defrag_zone(t_zone *) { _exit(15); }
extern "C" void print_zone(t_zone *, bool) { _exit(16); }
extern "C" void print_all_zones(t_zone *, bool) { _exit(17); }

int main()
{
	void *sizes[] = {malloc(16), malloc(1000), malloc(100000)};
	// The allocator's own routines made a zone of each class.
	if (g_state.tiny == nullptr || g_state.small == nullptr || g_state.large == nullptr)
		return 2;
	sizes[0] = realloc(sizes[0], 200);
	const int null_fd = open("/dev/null", O_WRONLY);
	dup2(null_fd, 1);
	show_alloc_mem_ex(true);
	for (void *p : sizes)
		free(p);
	return sizes[0] == nullptr ? 1 : 0;
}
