// The options a user sets in the environment (ZU_MALLOC_*), read once when
// the library loads. Parsing allocates nothing and never stops the
// program: an unknown variable or a bad value gets one warning line on
// standard error and is ignored.
#ifndef ZU_OPTIONS_H
#define ZU_OPTIONS_H

#include <limits.h>

#include <cstdint>

#include "zu_dump.h"
#include "zu_site.h"

namespace zu {

struct Options
{
	bool dump_at_exit = false;
	int dump_signal = 0;          // 0: none
	uint64_t dump_every = 0;      // 0: none
	// An absolute path; %p stands for the process id, %% for a percent sign.
	char dump_file[PATH_MAX] = {};
	bool json = false;
	Contents contents = Contents::allocated;
	bool stats = false;
	bool verbose = false;
	bool check = true;            // the heap-error checks (zu_check.h)
	int sites = 0;                // frames recorded per block, 0: none

	// True when some option needs the entry points watched.
	[[nodiscard]] bool watching() const
	{
		return dump_at_exit || dump_signal != 0 || dump_every != 0 || stats;
	}
};

// Parses environment (a null-terminated array of NAME=VALUE) into
// options, warning on standard error about what it ignores; with
// ZU_MALLOC_VERBOSE=1 also lists the options in force there.
void read_options(char *const *environment, Options *options);

// The name of a signal without SIG ("USR2"), or null.
const char *signal_name(int signal);

}  // namespace zu

#endif
