// Allocation sites (ZU_MALLOC_SITES): the code that called the allocator.
// Every entry point that hands out a block passes its return address down,
// and the Site is captured from it before g_mut is taken.
//
// The first frame is the entry point's own return address, which costs
// nothing to read. Further frames come from the unwinder of libgcc_s
// (loaded at start, only when more than one frame is asked for), which
// reads the objects' unwind tables: walking frame pointers would go wrong
// in code built without them. The unwinder may take the dynamic linker's
// locks, so it never runs under g_mut; a call into the allocator made by
// the unwinder itself gets its first frame only.
//
// With the option off no Site is made on the malloc path, and one that is
// made elsewhere costs a store and a predictable branch.
#ifndef ZU_SITE_H
#define ZU_SITE_H

#include <cstdint>

namespace zu {

constexpr int SITE_FRAMES_MAX = 16;

// Frames recorded per block: 0 with the option off, else 1 to
// SITE_FRAMES_MAX. Set once at load, before the program runs.
extern int g_site_depth __attribute__((visibility("hidden")));

// One call's frames, innermost first.
struct Site
{
	// caller: the entry point's __builtin_return_address(0).
	explicit Site(void *caller)
	{
		depth = 0;
		if (__builtin_expect(g_site_depth != 0, false))
			capture(caller);
	}
	Site(const Site &) = delete;
	Site &operator=(const Site &) = delete;

	int depth;  // frames in use; 0 when sites are off
	uintptr_t frames[SITE_FRAMES_MAX];

private:
	void capture(void *caller);
};

// Sets g_site_depth from the option; with more than one frame, loads the
// unwinder and runs it once, so that whatever it sets up on first use
// (and may allocate for) happens here, outside g_mut. Called at load.
void start_sites(int depth);

}  // namespace zu

#endif
