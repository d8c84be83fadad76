// A test hook's schedule of refused requests for memory: of the next
// requests, `skip` are served and the `count` after them refused. The
// index, the zone registry and the site table each keep one, so a test can
// make any of them run out of memory at the request it chooses.
#ifndef ZU_REFUSALS_H
#define ZU_REFUSALS_H

#include <cerrno>

namespace zu {

struct RefusalsForTesting
{
	unsigned to_serve = 0;
	unsigned to_refuse = 0;

	void set(unsigned skip, unsigned count)
	{
		to_serve = skip;
		to_refuse = count;
	}
	// Counts one request: true when it is to be refused, with errno set to
	// ENOMEM, as the system's refusal leaves it.
	[[nodiscard]] bool refuse()
	{
		if (to_refuse == 0)
			return false;
		if (to_serve > 0)
		{
			--to_serve;
			return false;
		}
		--to_refuse;
		errno = ENOMEM;
		return true;
	}
};

}  // namespace zu

#endif
