// The dumps that options trigger, written to a file of their own, and
// zu_malloc_dump, the same dump for programs. Each holds g_mut from its
// first header to its last, so other threads wait rather than change the
// heap under it, and it takes its buffer from a scratch mapping, so what it
// prints is the heap exactly as the program left it.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

#include "zu_check.h"
#include "zu_combine.h"
#include "zu_watch.h"

using namespace zu;

namespace {

// Dumps written by this process so far; the first one starts the file
// afresh. A child after fork counts from 0 again, in a file of its own when
// the path holds %p.
uint64_t g_dumps;
long g_dumps_pid;
// Whether this process has opened the file yet: the first open empties it,
// even when dumps before it could not be written.
bool g_file_started;
bool g_warned;

// The path with %p replaced by the process id and %% by %.
bool expand_path(const char *pattern, long pid, char *path, size_t capacity)
{
	DumpWriter out(-1, path, capacity - 1);
	for (const char *p = pattern; *p != '\0'; ++p)
	{
		if (p[0] == '%' && p[1] == 'p')
		{
			out.put_decimal(static_cast<uint64_t>(pid));
			++p;
		}
		else if (p[0] == '%' && p[1] == '%')
		{
			out.put_char('%');
			++p;
		}
		else
			out.put_char(*p);
	}
	if (!out.ok())
		return false;
	path[out.size()] = '\0';
	return true;
}

void warn_once(const char *path, int error)
{
	if (g_warned)
		return;
	g_warned = true;
	const int fd = diagnostics_fd();
	if (fd < 0)
		return;
	char text[PATH_MAX + 128];
	DumpWriter out(fd, text, sizeof text);
	out.put("zu_malloc: cannot write the heap dump to ");
	out.put_string(path);
	out.put(": ");
	const char *name = strerrorname_np(error);
	out.put_string(name != nullptr ? name : "error");
	out.put_char('\n');
}

int dump_locked(int fd, bool json, Contents contents, const DumpStamp *stamp) ZU_REQUIRES(g_mut)
{
	ScratchMapping scratch(DUMP_BUFFER_SIZE);
	if (scratch.data() == nullptr)
		return -1;
	DumpWriter out(fd, scratch.data(), scratch.size());
	if (json)
		write_json_dump(out, *stamp, contents);
	else
	{
		if (stamp->seq != 0)
			write_stamp_line(out, *stamp);
		write_text_dump(out, contents == Contents::all);
	}
	out.flush();
	return out.ok() ? 0 : -1;
}

}  // namespace

namespace zu {

void triggered_dump(uint64_t calls)
{
	NoCancel no_cancel;
	MutexGuard guard(g_mut);
	check::entering("heap dump", nullptr);
	DumpStamp stamp;
	stamp_now(&stamp);
	if (stamp.pid != g_dumps_pid)
	{
		g_dumps_pid = stamp.pid;
		g_dumps = 0;
		g_file_started = false;
	}
	stamp.seq = ++g_dumps;
	stamp.calls = calls;
	char path[PATH_MAX + 32];
	if (!expand_path(g_options.dump_file, stamp.pid, path, sizeof path))
	{
		warn_once(g_options.dump_file, ENAMETOOLONG);
		return;
	}
	const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (g_file_started ? O_APPEND : O_TRUNC);
	const int fd = open(path, flags, 0644);
	if (fd < 0)
	{
		warn_once(path, errno);
		return;
	}
	g_file_started = true;
	// A dump cut short is taken out again, so that the file holds whole
	// dumps only and the next one does not continue a broken line.
	const off_t start = lseek(fd, 0, SEEK_END);
	if (dump_locked(fd, g_options.json, g_options.contents, &stamp) != 0)
	{
		const int error = errno;
		if (start >= 0)
			(void)ftruncate(fd, start);
		warn_once(path, error);
	}
	close(fd);
}

}  // namespace zu

extern "C" int zu_malloc_dump(int fd, int format, int contents)
{
	if ((format != ZU_DUMP_TEXT && format != ZU_DUMP_JSON) || contents < ZU_DUMP_ALLOCATED
		|| contents > ZU_DUMP_HEADERS || (format == ZU_DUMP_TEXT && contents == ZU_DUMP_HEADERS))
	{
		errno = EINVAL;
		return -1;
	}
	if (combine::refused_inside_a_call())
	{
		errno = EDEADLK;
		return -1;
	}
	NoCancel no_cancel;
	MutexGuard guard(g_mut);
	check::entering("zu_malloc_dump", nullptr);
	DumpStamp stamp;
	stamp_now(&stamp);
	stamp.calls = stats::total_calls();
	return dump_locked(fd, format == ZU_DUMP_JSON, static_cast<Contents>(contents), &stamp);
}
