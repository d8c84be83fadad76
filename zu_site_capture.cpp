// Capturing a site (see zu_site.h). The unwinder is looked up with dlopen
// rather than linked, so the library keeps needing the C library alone and
// a program that records one frame, or none, never loads it.
#include <dlfcn.h>
#include <unwind.h>

#include "zu_dump_writer.h"
#include "zu_site.h"

namespace zu {

int g_site_depth = 0;

}  // namespace zu

using namespace zu;

namespace {

using BacktraceFunction = _Unwind_Reason_Code (*)(_Unwind_Trace_Fn, void *);
using GetIpFunction = _Unwind_Ptr (*)(_Unwind_Context *);

BacktraceFunction g_backtrace;
GetIpFunction g_get_ip;

// Set while this thread unwinds: an allocation that the unwinder makes
// (to read the tables of an object registered at run time, say) must not
// unwind again, under the unwinder's own lock. Initial-exec, so reading it
// never allocates.
__thread bool t_unwinding __attribute__((tls_model("initial-exec")));

// The unwinder's first frames are this file's and the entry point's; the
// caller's return address marks where the program's own frames begin. An
// optimised build has about five of them, an unoptimised one (nothing
// inlined) more than ten; a walk that has not met the caller after this
// many gives up.
constexpr int kFramesBeforeCaller = 32;

struct Walk
{
	uintptr_t caller;
	Site *site;
	int seen = 0;      // frames passed before the caller was found
	bool found = false;
};

_Unwind_Reason_Code take_frame(_Unwind_Context *context, void *argument)
{
	Walk &walk = *static_cast<Walk *>(argument);
	const uintptr_t address = g_get_ip(context);
	if (!walk.found)
	{
		if (address != walk.caller)
			return ++walk.seen < kFramesBeforeCaller ? _URC_NO_REASON : _URC_END_OF_STACK;
		walk.found = true;
		walk.site->depth = 0;
	}
	if (address == 0)
		return _URC_END_OF_STACK;
	walk.site->frames[walk.site->depth++] = address;
	return walk.site->depth < g_site_depth ? _URC_NO_REASON : _URC_END_OF_STACK;
}

void warn(const char *text)
{
	char line[256];
	DumpWriter out(2, line, sizeof line);
	out.put_string(text);
}

}  // namespace

namespace zu {

// A walk that fails, or that never meets the caller, leaves the one frame
// that needs no unwinding.
void Site::capture(void *caller)
{
	frames[0] = reinterpret_cast<uintptr_t>(caller);
	depth = 1;
	if (g_site_depth == 1 || g_backtrace == nullptr || t_unwinding)
		return;
	t_unwinding = true;
	Walk walk{frames[0], this};
	g_backtrace(take_frame, &walk);
	if (!walk.found || depth == 0)
	{
		frames[0] = walk.caller;
		depth = 1;
	}
	t_unwinding = false;
}

void start_sites(int depth)
{
	if (depth > 1)
	{
		void *unwinder = dlopen("libgcc_s.so.1", RTLD_NOW | RTLD_LOCAL);
		if (unwinder != nullptr)
		{
			g_backtrace = reinterpret_cast<BacktraceFunction>(dlsym(unwinder, "_Unwind_Backtrace"));
			g_get_ip = reinterpret_cast<GetIpFunction>(dlsym(unwinder, "_Unwind_GetIP"));
		}
		if (g_backtrace == nullptr || g_get_ip == nullptr)
		{
			g_backtrace = nullptr;
			warn("zu_malloc: ZU_MALLOC_SITES: cannot load the unwinder (libgcc_s.so.1); "
				 "recording one frame per block\n");
			depth = 1;
		}
		else
		{
			// The first walk, with the option still off: what the unwinder
			// sets up for itself, it sets up now.
			Site primer(nullptr);
			Walk walk{0, &primer};
			g_backtrace(take_frame, &walk);
		}
	}
	g_site_depth = depth;
}

}  // namespace zu
