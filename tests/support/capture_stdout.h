// Captures what a statement writes to descriptor 1, through a pipe that a
// reader thread drains, so output of any length cannot block the writer.
#ifndef ZU_TESTS_CAPTURE_STDOUT_H
#define ZU_TESTS_CAPTURE_STDOUT_H

#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <utility>

namespace zu_test {

template <class Statement>
std::string capture_stdout(Statement &&statement)
{
	fflush(stdout);
	int fds[2];
	if (pipe(fds) != 0)
		return "<pipe failed>";
	const int saved = dup(1);
	dup2(fds[1], 1);
	close(fds[1]);
	std::string text;
	std::thread reader([&text, fd = fds[0]] {
		char chunk[4096];
		ssize_t got;
		while ((got = read(fd, chunk, sizeof chunk)) > 0)
			text.append(chunk, static_cast<size_t>(got));
	});
	std::forward<Statement>(statement)();
	fflush(stdout);
	dup2(saved, 1);
	close(saved);
	reader.join();
	close(fds[0]);
	return text;
}

}  // namespace zu_test

#endif
