// Runs a scenario in a forked child on an empty heap. The child inherits
// the parent's zones but forgets them (they stay mapped, unused), so the
// scenario sees exactly the zones and addresses it creates itself. The
// scenario returns null on success or a message; REQUIRE builds one.
// What the child writes to descriptor 1 is returned to the parent.
#ifndef ZU_TESTS_FRESH_HEAP_H
#define ZU_TESTS_FRESH_HEAP_H

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "zu_malloc_internal.h"
#include "zu_testing.h"

#ifdef ZU_COVERAGE_BUILD
// gcov's runtime: writes the counts of the test program now (the
// library's copy writes the library's).
extern "C" void __gcov_dump(void);
#endif

#define ZU_STR2(x) #x
#define ZU_STR(x) ZU_STR2(x)
#define REQUIRE(condition) \
	do { \
		if (!(condition)) \
			return __FILE__ ":" ZU_STR(__LINE__) ": " #condition; \
	} while (0)

namespace zu_test {

inline std::string read_all(int fd)
{
	std::string text;
	char chunk[65536];
	ssize_t got;
	while ((got = read(fd, chunk, sizeof chunk)) > 0)
		text.append(chunk, static_cast<size_t>(got));
	return text;
}

template <class Scenario>
::testing::AssertionResult in_fresh_heap(Scenario scenario, std::string *output = nullptr)
{
	int out[2];
	int err[2];
	if (pipe(out) != 0 || pipe(err) != 0)
		return ::testing::AssertionFailure() << "pipe failed";
	fflush(stdout);
	const pid_t pid = fork();
	if (pid < 0)
	{
		for (int fd : {out[0], out[1], err[0], err[1]})
			close(fd);
		return ::testing::AssertionFailure() << "fork failed";
	}
	if (pid == 0)
	{
		close(out[0]);
		close(err[0]);
		dup2(out[1], 1);
		close(out[1]);
		zu_reset_heap_for_testing();
		const char *failure = scenario();
		if (failure != nullptr)
		{
			ssize_t ignored = write(err[1], failure, strlen(failure));
			(void)ignored;
		}
		// A coverage build must write the child's counts too. Not by
		// exit(): the static destructors it runs would free blocks of the
		// heap that the reset forgot, which the allocator reports. gcov's
		// writer allocates, so a cap on the address space that the
		// scenario set is lifted first.
#ifdef ZU_COVERAGE_BUILD
		rlimit space{};
		if (getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != space.rlim_max)
		{
			space.rlim_cur = space.rlim_max;
			setrlimit(RLIMIT_AS, &space);
		}
		__gcov_dump();
		zu_write_coverage_for_testing();
#endif
		_exit(failure == nullptr ? 0 : 1);
	}
	close(out[1]);
	close(err[1]);
	std::string text = read_all(out[0]);
	std::string failure = read_all(err[0]);
	close(out[0]);
	close(err[0]);
	int status = 0;
	waitpid(pid, &status, 0);
	if (output != nullptr)
		*output = text;
	if (!WIFEXITED(status))
		return ::testing::AssertionFailure() << "scenario died with signal " << WTERMSIG(status);
	if (WEXITSTATUS(status) != 0)
		return ::testing::AssertionFailure() << failure;
	return ::testing::AssertionSuccess();
}

}  // namespace zu_test

#endif
