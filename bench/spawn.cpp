// bench_spawn: runs one program and reports its wall time and peak
// resident size, with an allocator preloaded into it alone.
//
//   bench_spawn [--preload LIBRARY] [--cpu N] --report FILE -- PROGRAM [ARGS...]
//
// The harness that starts this is a large process, and Linux carries the
// resident high-water mark of the process that calls exec into the figure
// that the new program reports: measured from the harness directly, every
// program would seem to need at least the harness's size. This small
// program forks its own child instead, so the child's figure (which covers
// the descendants that it waited for, such as gcc's cc1) is its own.
// LD_PRELOAD is set in the child only, and with --cpu the child and what it
// starts run on CPU N alone. Writes "seconds=S peak_rss_kib=K"
// to FILE and exits with the program's status (128 + N for signal N).
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver_common.h"

int main(int argc, char **argv)
{
	const char *preload = nullptr;
	const char *report = nullptr;
	int cpu = -1;
	int first = 1;
	for (; first + 1 < argc && std::strcmp(argv[first], "--") != 0; first += 2)
	{
		if (std::strcmp(argv[first], "--preload") == 0)
			preload = argv[first + 1];
		else if (std::strcmp(argv[first], "--report") == 0)
			report = argv[first + 1];
		else if (std::strcmp(argv[first], "--cpu") == 0)
			cpu = std::atoi(argv[first + 1]);
		else
			break;
	}
	if (report == nullptr || first + 1 >= argc || std::strcmp(argv[first], "--") != 0)
	{
		std::fprintf(stderr, "usage: %s [--preload LIBRARY] [--cpu N] --report FILE -- PROGRAM [ARGS...]\n",
			argv[0]);
		return 2;
	}
	char **program = argv + first + 1;

	const uint64_t start = zu_bench::now_ns();
	const pid_t child = fork();
	if (child < 0)
	{
		std::perror("fork");
		return 2;
	}
	if (child == 0)
	{
		if (preload != nullptr)
			setenv("LD_PRELOAD", preload, 1);
		if (cpu >= 0)
		{
			cpu_set_t one;
			CPU_ZERO(&one);
			CPU_SET(cpu, &one);
			if (sched_setaffinity(0, sizeof one, &one) != 0)
			{
				std::perror("sched_setaffinity");
				_exit(127);
			}
		}
		execvp(program[0], program);
		std::perror(program[0]);
		_exit(127);
	}
	int status = 0;
	rusage usage{};
	while (wait4(child, &status, 0, &usage) < 0)
		if (errno != EINTR)
		{
			std::perror("wait4");
			return 2;
		}
	const uint64_t elapsed = zu_bench::now_ns() - start;

	FILE *out = std::fopen(report, "w");
	if (out == nullptr)
	{
		std::perror(report);
		return 2;
	}
	std::fprintf(out, "seconds=%.6f peak_rss_kib=%ld\n", static_cast<double>(elapsed) / 1e9, usage.ru_maxrss);
	std::fclose(out);
	if (WIFSIGNALED(status))
		return 128 + WTERMSIG(status);
	return WEXITSTATUS(status);
}
