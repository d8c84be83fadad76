// Options at load, dumps on signal and every N calls, and the report at
// exit. Reading the options, installing the signal handler and starting
// the sites happen in a constructor before main; the exit dump and the statistics in a
// destructor, which runs after the program's own exit handlers and static
// destructors, so the heap it shows is the one the program left.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "zu_check.h"
#include "zu_combine.h"
#include "zu_dump_writer.h"
#include "zu_watch.h"

extern char **environ;

namespace zu {

bool g_watching = false;
Options g_options;

}  // namespace zu

using namespace zu;

namespace {

// Set by the signal handler, taken by the next entry point or at exit.
int g_signal_pending;
// An every:N dump that a nested call could not make (entry_watched).
int g_dump_owed;
// A copy of standard error made at load, for the statistics and warnings
// of a program that closes its standard error before it exits (as many
// tools do, to report a failed write), and the file that standard error
// was then. They go to that file alone: a descriptor of the program's may
// have taken the number of either (a program that closes every descriptor
// at start, one started with its standard error closed).
int g_stderr_copy = -1;
bool g_stderr_known = false;
dev_t g_stderr_device;
ino_t g_stderr_inode;

bool is_stderr_at_load(int fd)
{
	struct stat now;
	return g_stderr_known && fd >= 0 && fstat(fd, &now) == 0 && now.st_dev == g_stderr_device
		&& now.st_ino == g_stderr_inode;
}

// The lowest number the copy may take: high in the range that the limit on
// open files allows (and that select() can watch), where programs do not
// open or name descriptors of their own; a shell takes 10 and up as its
// own, and would move a script's redirection out of the way of the copy.
int copy_number()
{
	rlimit files{};
	const rlim_t limit = getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 1024;
	const rlim_t top = limit < 1024 ? limit : 1024;
	return top > 64 + 10 ? static_cast<int>(top - 64) : 10;
}

// A forked child does not keep the copy: a daemon that closes its own
// standard error would hold its caller's pipe open until it ends.
void forget_stderr_copy_in_child()
{
	if (g_stderr_copy >= 0)
		close(g_stderr_copy);
	g_stderr_copy = -1;
}

void on_dump_signal(int)
{
	__atomic_store_n(&g_signal_pending, 1, __ATOMIC_RELAXED);
}

bool take_pending_signal()
{
	return __atomic_load_n(&g_signal_pending, __ATOMIC_RELAXED) != 0
		&& __atomic_exchange_n(&g_signal_pending, 0, __ATOMIC_RELAXED) != 0;
}

// A program with an allocator of its own built in keeps it: the dynamic
// linker looks in the program before any preloaded library, so its blocks
// never reach this heap, and its dumps and statistics would show an empty
// heap without a word. Said once, at load, to a program that asked for
// them. A preloaded library in front of this one (a tracing tool's) may
// pass its calls on here, and is not named.
void warn_if_the_program_has_its_own_malloc(int fd)
{
	Dl_info program{};
	Dl_info found{};
	void *entry = dlsym(RTLD_DEFAULT, "malloc");
	const auto *headers = reinterpret_cast<const void *>(getauxval(AT_PHDR));
	if (entry == nullptr || headers == nullptr || dladdr(headers, &program) == 0 || dladdr(entry, &found) == 0
		|| found.dli_fbase != program.dli_fbase)
		return;
	char line[512];
	DumpWriter out(fd, line, sizeof line);
	out.put("zu_malloc: this program has a malloc of its own");
	if (found.dli_fname != nullptr && found.dli_fname[0] != '\0')
	{
		out.put(" (in ");
		out.put_string(found.dli_fname);
		out.put(")");
	}
	out.put(", which it keeps: its blocks are not in zu_malloc's heap, and the dumps and statistics of "
			"this process leave them out\n");
}

__attribute__((constructor)) void watch_at_load()
{
	read_options(environ, &g_options);
	// Checks only ever go from on to off: a zone made while they were on
	// stays registered, and one made while they are off is never looked up.
	if (!g_options.check)
		check::g_enabled = false;
	if (g_options.dump_signal != 0)
	{
		struct sigaction action{};
		action.sa_handler = on_dump_signal;
		sigemptyset(&action.sa_mask);
		action.sa_flags = SA_RESTART;
		sigaction(g_options.dump_signal, &action, nullptr);
	}
	struct stat at_load;
	if (g_options.watching() && fstat(2, &at_load) == 0)
	{
		g_stderr_known = true;
		g_stderr_device = at_load.st_dev;
		g_stderr_inode = at_load.st_ino;
		g_stderr_copy = fcntl(2, F_DUPFD_CLOEXEC, copy_number());
		if (g_stderr_copy >= 0)
			pthread_atfork(nullptr, nullptr, forget_stderr_copy_in_child);
	}
	if (const int fd = g_options.watching() ? diagnostics_fd() : -1; fd >= 0)
		warn_if_the_program_has_its_own_malloc(fd);
	start_sites(g_options.sites);
	g_watching = g_options.watching();
}

__attribute__((destructor)) void watch_at_exit()
{
	if (!g_watching)
		return;
	// A process that exits from a signal handler that interrupted one of
	// its allocator calls (exit() in a SIGINT handler, say) may leave a
	// heap halfway through a change: no dump and no statistics then, only
	// the refusal's warning.
	if (combine::refused_inside_a_call())
		return;
	const int saved_errno = errno;
	if (take_pending_signal())
		triggered_dump(stats::total_calls());
	if (g_options.dump_at_exit)
		triggered_dump(stats::total_calls());
	if (g_options.stats)
	{
		const int fd = diagnostics_fd();
		if (fd >= 0)
			write_stats_report(fd);
	}
	errno = saved_errno;
}

}  // namespace

namespace zu {

int diagnostics_fd()
{
	if (is_stderr_at_load(2))
		return 2;
	return is_stderr_at_load(g_stderr_copy) ? g_stderr_copy : -1;
}

// The dump of every:N at the start of call k * N + 1 shows the heap that
// the first k * N calls left. A call that a signal handler makes while its
// thread is inside one already (zu_combine.h) cannot dump a heap that may
// be halfway through a change: the dump it would make is owed to the next
// call that starts outside, and a pending signal stays pending.
void entry_watched(Call call)
{
	const uint64_t calls = stats::count_call(call);
	const uint64_t every = g_options.dump_every;
	const bool due_every = every != 0 && calls > 1 && (calls - 1) % every == 0;
	if (!due_every && __atomic_load_n(&g_signal_pending, __ATOMIC_RELAXED) == 0
		&& __atomic_load_n(&g_dump_owed, __ATOMIC_RELAXED) == 0)
		return;
	if (combine::inside_a_call())
	{
		if (due_every)
			__atomic_store_n(&g_dump_owed, 1, __ATOMIC_RELAXED);
		return;
	}
	const int saved_errno = errno;
	if (take_pending_signal())
		triggered_dump(calls - 1);
	// Taken first: a dump due now pays what is owed as well.
	const bool owed = __atomic_load_n(&g_dump_owed, __ATOMIC_RELAXED) != 0
		&& __atomic_exchange_n(&g_dump_owed, 0, __ATOMIC_RELAXED) != 0;
	if (due_every || owed)
		triggered_dump(calls - 1);
	errno = saved_errno;
}

}  // namespace zu
