// The one hook at the top of every allocation entry point. It does nothing
// unless an option asked for the calls to be watched (ZU_MALLOC_DUMP or
// ZU_MALLOC_STATS); then it counts the call and runs a dump that is due:
// one asked for by a signal, whose handler only sets a flag, or the one of
// every:N. The entry point calls it before it takes g_mut.
#ifndef ZU_WATCH_H
#define ZU_WATCH_H

#include "zu_options.h"
#include "zu_stats.h"

namespace zu {

extern bool g_watching __attribute__((visibility("hidden")));
extern Options g_options __attribute__((visibility("hidden")));

void entry_watched(Call call);

inline void on_entry(Call call)
{
	if (__builtin_expect(g_watching, false))
		entry_watched(call);
}

// Writes one dump to the file of ZU_MALLOC_DUMP_FILE, in the format of
// ZU_MALLOC_DUMP_FORMAT, stamped with calls. Takes g_mut itself.
void triggered_dump(uint64_t calls);
// The summary of ZU_MALLOC_STATS, to fd. Takes g_mut itself.
void write_stats_report(int fd);
// Where the summary and the warnings of the dumps go: descriptor 2 while
// it is the standard error of the start, else the copy of it made at load
// while that still is, else nowhere (-1).
[[nodiscard]] int diagnostics_fd();

}  // namespace zu

#endif
