// Runs a misuse in a forked child on an empty heap and reports how the
// child ended and what it wrote to standard error. The child first sends
// the pointer that the misuse hands to the allocator, as %p prints it.
#ifndef ZU_TESTS_MISUSE_CHILD_H
#define ZU_TESTS_MISUSE_CHILD_H

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "fresh_heap.h"
#include "zu_testing.h"

namespace zu_test {

struct Outcome
{
	bool signaled;
	int signal;
	int status;
	std::string pointer;
	std::string err;
};

inline Outcome run_misuse(void *(*setup)(), void (*misuse)(void *))
{
	int err[2];
	int named[2];
	Outcome outcome{false, 0, 0, "", ""};
	if (pipe(err) != 0 || pipe(named) != 0)
		return outcome;
	fflush(stdout);
	const pid_t pid = fork();
	if (pid == 0)
	{
		close(err[0]);
		close(named[0]);
		dup2(err[1], 2);
		zu_reset_heap_for_testing();
		void *pointer = setup();
		char text[32];
		const int length = snprintf(text, sizeof text, "%p", pointer);
		ssize_t ignored = write(named[1], text, static_cast<size_t>(length));
		(void)ignored;
		close(named[1]);
		misuse(pointer);
		_exit(0);
	}
	close(err[1]);
	close(named[1]);
	outcome.pointer = read_all(named[0]);
	outcome.err = read_all(err[0]);
	close(named[0]);
	close(err[0]);
	int status = 0;
	waitpid(pid, &status, 0);
	outcome.signaled = WIFSIGNALED(status);
	outcome.signal = outcome.signaled ? WTERMSIG(status) : 0;
	outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	return outcome;
}

}  // namespace zu_test

#endif
