// Tests of the line reader: its buffer records, get_next_line on files and
// pipes, and gnl_cleanup_fd. AllocationProbe counts the reader's live blocks
// and makes chosen allocations fail, in the plain build and in the sanitized
// one.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "alloc_probe.h"
#include "get_next_line.h"

using zu_test::AllocationProbe;

namespace {

// A read-write descriptor on an unlinked temporary file holding data,
// positioned at its start.
int file_with(const std::string &data)
{
	// mkstemp writes the chosen name over the six X characters, so the template has to be a
	// writable array, not a literal.
	char path[] = "/tmp/zu_gnl_XXXXXX";
	const int fd = mkstemp(path);
	if (fd < 0)
		return -1;
	// With its name gone the file lives only as long as its descriptors, so nothing stays in /tmp
	// when a test stops early.
	unlink(path);
	size_t done = 0;
	while (done < data.size())
	{
		// write may take fewer bytes than asked, so each round goes on from done.
		const ssize_t wrote = write(fd, data.data() + done, data.size() - done);
		if (wrote <= 0)
			return -1;
		done += static_cast<size_t>(wrote);
	}
	// The writes left the offset at the end of the data, where the reader's first read would
	// report end of file.
	lseek(fd, 0, SEEK_SET);
	return fd;
}

// Takes over a line from the reader: copies it up to its first NUL and frees it. line must not be
// null, since a std::string cannot be built from a null pointer.
std::string take_line(char *line)
{
	std::string text(line);
	free(line);
	return text;
}

// Calls the reader until it returns null. A null from a failed allocation would end the list just
// as the end of the data does, and a line with a NUL inside would come back cut, so the tests of
// those cases call get_next_line themselves.
std::vector<std::string> read_all(int fd)
{
	std::vector<std::string> lines;
	for (char *line = get_next_line(fd); line != nullptr; line = get_next_line(fd))
		lines.push_back(take_line(line));
	return lines;
}

// The lines of data, each with its '\n', the last one as it is.
std::vector<std::string> lines_of(const std::string &data)
{
	std::vector<std::string> lines;
	size_t start = 0;
	while (start < data.size())
	{
		size_t end = data.find('\n', start);
		// For "a\nb" the first round finds the newline at 1 and takes [0, 2); the second finds
		// none and takes the rest, [2, 3).
		end = end == std::string::npos ? data.size() : end + 1;
		lines.push_back(data.substr(start, end - start));
		start = end;
	}
	return lines;
}

// Letters only, so a pattern never adds a newline or a NUL of its own. The seed shifts the
// alphabet: 'k' is 107, and 107 % 26 = 3 makes the text start with 'd'. A negative seed wraps to a
// large size_t, whose remainder still lies in 0 to 25.
std::string pattern(size_t length, char seed)
{
	std::string text(length, ' ');
	for (size_t i = 0; i < length; ++i)
		text[i] = static_cast<char>('a' + (seed + i) % 26);
	return text;
}

// Many lines of lengths 0 to 60, deterministic.
std::string short_lines(size_t count)
{
	std::string data;
	uint32_t state = 12345;
	for (size_t i = 0; i < count; ++i)
	{
		// The uint32_t wraps modulo 2^32 as the generator needs. The length comes from the upper
		// half of the state, because the low bits of such a generator repeat after short periods.
		state = state * 1103515245u + 12345u;
		data += pattern((state >> 16) % 61, static_cast<char>(i)) + '\n';
	}
	return data;
}

// F_GETFD changes nothing and fails on a number that is not open.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Moves fd to a number that no other test uses, so that what the reader
// allocates for it in a test cannot come from an earlier one.
int renumber(int fd, int number)
{
	// dup2 shares the file offset, so the new number reads from where fd stood. fd must differ
	// from number: dup2 would then do nothing and the close below would shut the only copy.
	if (fd < 0 || dup2(fd, number) != number)
		return -1;
	close(fd);
	return number;
}

}  // namespace

// ---- records ---------------------------------------------------------------

TEST(GnlRecords, NewNodeStartsWithNothingToHandOut)
{
	t_gnl_list *node = zu_gnl_create_bufflist(3);
	ASSERT_NE(node, nullptr);
	ASSERT_NE(node->buffer, nullptr);
	memset(node->buffer, 'x', GNL_BUFFER_SIZE);  // the sanitizer checks the size
	// The literal 512 is the load size that the line lengths 511 to 513 of the splitting test are
	// also built around, so a change of that size touches both.
	EXPECT_EQ(node->index, 512u);
	EXPECT_EQ(node->nb_chars, 0);
	EXPECT_EQ(node->fd, 3);
	EXPECT_EQ(node->next, nullptr);
	free(node->buffer);
	free(node);
}

TEST(GnlRecords, VectorGrowsOnlyWhenTheAppendWouldFillIt)
{
	struct Case {
		const char *append;
		size_t capacity_after;
		bool same_buffer;
	};
	// 5 + 2 = 7 is below 8; 5 + 3 = 8 is not: 2 * (8 + 3).
	for (const Case &c : {Case{"fg", 8, true}, Case{"fgh", 22, false}})
	{
		SCOPED_TRACE(c.append);
		t_gnl_vector *vec = zu_gnl_create_vector(8);
		ASSERT_NE(vec, nullptr);
		EXPECT_EQ(vec->index, 0u);
		EXPECT_EQ(vec->finished, 0);
		ASSERT_EQ(zu_gnl_vector_concat(vec, const_cast<char *>("abcde"), 5), vec);
		// Only compared later, never read, since a growth may free this block. A grown buffer is
		// expected at a new address, which is certain only if the new block is taken while the old
		// one is still held.
		const char *before = vec->buffer;
		const size_t added = strlen(c.append);
		ASSERT_EQ(zu_gnl_vector_concat(vec, const_cast<char *>(c.append), added), vec);
		// size is the capacity and index the number of bytes held; the text is compared by length,
		// without relying on a terminator.
		EXPECT_EQ(vec->size, c.capacity_after);
		EXPECT_EQ(vec->buffer == before, c.same_buffer);
		EXPECT_EQ(std::string(vec->buffer, vec->index), std::string("abcde") + c.append);
		free(vec->buffer);
		free(vec);
	}
}

TEST(GnlRecords, RefusedAppendsLeaveTheVectorAsItWas)
{
	t_gnl_vector *vec = zu_gnl_create_vector(8);
	ASSERT_NE(vec, nullptr);
	ASSERT_EQ(zu_gnl_vector_concat(vec, const_cast<char *>("abcde"), 5), vec);
	const char *buffer = vec->buffer;
	char src[4] = "xyz";
	EXPECT_EQ(zu_gnl_vector_concat(nullptr, src, 3), nullptr);
	EXPECT_EQ(zu_gnl_vector_concat(vec, nullptr, 0), nullptr);
	EXPECT_EQ(zu_gnl_vector_concat(vec, nullptr, 3), nullptr);
	// A capacity of 2 * (8 + size) does not fit a size_t: src is never read.
	EXPECT_EQ(zu_gnl_vector_concat(vec, src, SIZE_MAX - 4), nullptr);
	// Here 8 + SIZE_MAX / 2 still fits and only the doubling wraps, to 14. In the call above even
	// 5 + (SIZE_MAX - 4) wraps, to 0, which would pass for an append that fits.
	EXPECT_EQ(zu_gnl_vector_concat(vec, src, SIZE_MAX / 2), nullptr);
	{
		AllocationProbe probe;
		// Appending 3 bytes to 5 in a capacity of 8 needs a growth, so the first allocation to
		// fail is that of the larger buffer.
		probe.fail_nth(1);
		EXPECT_EQ(zu_gnl_vector_concat(vec, src, 3), nullptr);
		EXPECT_EQ(probe.failures(), 1);
	}
	EXPECT_EQ(vec->buffer, buffer);
	EXPECT_EQ(vec->index, 5u);
	EXPECT_EQ(vec->size, 8u);
	EXPECT_EQ(std::string(vec->buffer, 5), "abcde");
	free(vec->buffer);
	free(vec);
}

TEST(GnlRecords, CreationThatRunsOutOfMemoryLeavesNothing)
{
	// Each creation makes two allocations, the record and its buffer. When the second fails the
	// first has to be given back, and fail_nth counts anew for each of the two creations.
	for (int nth : {1, 2})
	{
		SCOPED_TRACE(nth);
		AllocationProbe probe;
		probe.fail_nth(nth);
		EXPECT_EQ(zu_gnl_create_bufflist(4), nullptr);
		probe.fail_nth(nth);
		EXPECT_EQ(zu_gnl_create_vector(16), nullptr);
		EXPECT_EQ(probe.live(), 0);
	}
}

TEST(GnlRecords, VtocCopiesTheContentAndLeavesTheVector)
{
	t_gnl_vector *vec = zu_gnl_create_vector(4);
	ASSERT_NE(vec, nullptr);
	// An empty vector gives an allocated empty string, not null, so null remains the sign of a
	// failure.
	char *empty = zu_gnl_vtoc(vec);
	ASSERT_NE(empty, nullptr);
	EXPECT_EQ(empty[0], '\0');
	free(empty);

	ASSERT_EQ(zu_gnl_vector_concat(vec, const_cast<char *>("abc"), 3), vec);
	char *text = zu_gnl_vtoc(vec);
	ASSERT_NE(text, nullptr);
	// Comparing 4 bytes includes the terminator, which the vector itself need not hold.
	EXPECT_EQ(memcmp(text, "abc", 4), 0);
	EXPECT_NE(text, vec->buffer);
	EXPECT_EQ(vec->index, 3u);
	EXPECT_EQ(std::string(vec->buffer, 3), "abc");
	free(text);

	EXPECT_EQ(zu_gnl_vtoc(nullptr), nullptr);
	// The buffer is kept aside so that it can still be freed once the vector has lost its pointer
	// to it.
	char *buffer = vec->buffer;
	vec->buffer = nullptr;
	EXPECT_EQ(zu_gnl_vtoc(vec), nullptr);
	free(buffer);
	free(vec);
}

// ---- get_next_line on files ------------------------------------------------

TEST(GetNextLine, SplitsFilesIntoLinesWithTheirNewlines)
{
	struct Case {
		std::string data;
		std::vector<std::string> lines;
	};
	std::vector<Case> cases = {
		{"", {}},
		{"abc", {"abc"}},
		{"a\nb", {"a\n", "b"}},
		{"\n\nx\n", {"\n", "\n", "x\n"}},
		{"dos\r\nline\r\n", {"dos\r\n", "line\r\n"}},
	};
	// Lines that end just before, at and after the end of one buffer load,
	// and of two.
	for (size_t length : {511, 512, 513, 1023, 1024, 1025})
	{
		// The newline counts in length: at 512 it is the last byte of the first load, and "next\n"
		// has to come from a second one.
		const std::string line = pattern(length - 1, 'k') + '\n';
		cases.push_back({line + "next\n", {line, "next\n"}});
		// Without a newline only the end of the data ends the line; at 512 the load is full, and
		// it takes a further read to find that out.
		cases.push_back({pattern(length, 'q'), {pattern(length, 'q')}});
	}
	for (const Case &c : cases)
	{
		SCOPED_TRACE(c.data.size() > 40 ? std::to_string(c.data.size()) + " bytes" : c.data);
		const int fd = file_with(c.data);
		ASSERT_GE(fd, 0);
		EXPECT_EQ(read_all(fd), c.lines);
		EXPECT_EQ(get_next_line(fd), nullptr);  // and stays at the end
		close(fd);
	}
}

TEST(GetNextLine, ReadsAMebibyteLine)
{
	// 1048576 letters and a newline make 1048577 bytes, one more than 2048 loads of 512, so the
	// line's buffer has to grow many times.
	const std::string line = pattern(1 << 20, 'm') + '\n';
	const int fd = file_with(line + "tail");
	ASSERT_GE(fd, 0);
	const std::vector<std::string> lines = read_all(fd);
	ASSERT_EQ(lines.size(), 2u);
	// EXPECT_TRUE keeps a failure from printing both mebibyte strings.
	EXPECT_TRUE(lines[0] == line);
	EXPECT_EQ(lines[1], "tail");
	close(fd);
}

TEST(GetNextLine, KeepsNulBytesInsideALine)
{
	// NULs at the start, across the end of the first buffer load, and last.
	std::string line = pattern(700, 'n');
	for (size_t at : {0, 1, 510, 511, 512, 698})
		line[at] = '\0';
	line[699] = '\n';
	// The lengths are given because a std::string made from a bare literal would stop at the first
	// NUL. The last line ends in a NUL and has no newline.
	const std::string expected[] = {line, std::string("ab\0c\n", 5), std::string("x\0", 2)};
	const int fd = file_with(expected[0] + expected[1] + expected[2]);
	ASSERT_GE(fd, 0);
	for (const std::string &want : expected)
	{
		char *got = get_next_line(fd);
		ASSERT_NE(got, nullptr);
		// The reader returns no length, so the bytes are compared over the expected length and the
		// terminator is looked for right behind them.
		EXPECT_EQ(memcmp(got, want.data(), want.size()), 0);
		EXPECT_EQ(got[want.size()], '\0');
		free(got);
	}
	EXPECT_EQ(get_next_line(fd), nullptr);
	close(fd);
}

TEST(GetNextLine, ManyShortLinesMatchTheFile)
{
	const std::string data = short_lines(20000);
	const int fd = file_with(data);
	ASSERT_GE(fd, 0);
	const std::vector<std::string> expected = lines_of(data);
	const std::vector<std::string> got = read_all(fd);
	// Equal sizes are asserted first, so that the index below is valid in both lists.
	ASSERT_EQ(got.size(), expected.size());
	for (size_t i = 0; i < got.size(); ++i)
		ASSERT_EQ(got[i], expected[i]) << "line " << i;
	close(fd);
}

TEST(GetNextLine, ServesTwoDescriptorsAlternately)
{
	// Lines of 300 bytes, so each buffer load ends inside a line.
	std::string data_a;
	std::string data_b;
	for (int i = 0; i < 12; ++i)
	{
		data_a += pattern(299, static_cast<char>(i)) + '\n';
		// These lines grow from 102 bytes (1 + 100 + 1) to 543 (2 + 540 + 1), so the last ones
		// outgrow a single load while the other file keeps its steady 300.
		data_b += std::to_string(i) + pattern(static_cast<size_t>(100 + 40 * i), 'b') + '\n';
	}
	const int fd_a = file_with(data_a);
	const int fd_b = file_with(data_b);
	ASSERT_GE(fd_a, 0);
	ASSERT_GE(fd_b, 0);
	const std::vector<std::string> lines_a = lines_of(data_a);
	const std::vector<std::string> lines_b = lines_of(data_b);
	for (size_t i = 0; i < 12; ++i)
	{
		char *a = get_next_line(fd_a);
		// A refused call in between must not disturb what is held for either file. Both lines are
		// also kept until after the third call, so neither may live in a buffer the reader reuses.
		EXPECT_EQ(get_next_line(-1), nullptr);
		char *b = get_next_line(fd_b);
		ASSERT_NE(a, nullptr);
		ASSERT_NE(b, nullptr);
		EXPECT_EQ(take_line(a), lines_a[i]);
		EXPECT_EQ(take_line(b), lines_b[i]);
	}
	EXPECT_EQ(get_next_line(fd_a), nullptr);
	EXPECT_EQ(get_next_line(fd_b), nullptr);
	close(fd_a);
	close(fd_b);
}

TEST(GetNextLine, NegativeDescriptorAllocatesNothing)
{
	AllocationProbe probe;
	EXPECT_EQ(get_next_line(-1), nullptr);
	EXPECT_EQ(get_next_line(INT_MIN), nullptr);
	// A negative descriptor has to be turned away before the node is allocated, not cleaned up
	// afterwards.
	EXPECT_EQ(probe.calls(), 0);
	EXPECT_EQ(probe.live(), 0);
}

TEST(GetNextLine, EndOfDataReleasesTheNodeAndAGrowingFileGoesOn)
{
	const int fd = renumber(file_with("one\ntwo"), 600);
	ASSERT_GE(fd, 0);
	char *lines[3];
	bool balanced;
	{
		AllocationProbe probe;
		lines[0] = get_next_line(fd);
		lines[1] = get_next_line(fd);
		// This call finds the end of the data and must release the node; the two lines freed below
		// are then the only other blocks.
		lines[2] = get_next_line(fd);
		free(lines[0]);
		free(lines[1]);
		probe.disarm();
		balanced = probe.live() == 0;
	}
	EXPECT_NE(lines[0], nullptr);
	EXPECT_NE(lines[1], nullptr);
	EXPECT_EQ(lines[2], nullptr);
	EXPECT_TRUE(balanced);
	// pwrite leaves the shared offset at 7, the length of "one\ntwo", so the next read finds the
	// new bytes. "two" has already been handed out, which is why its newline arrives as a line of
	// its own.
	ASSERT_EQ(pwrite(fd, "\nthree\n", 7, 7), 7);
	EXPECT_EQ(read_all(fd), std::vector<std::string>({"\n", "three\n"}));
	close(fd);
}

TEST(GetNextLine, AfterCloseHandsOutWhatItHoldsThenNull)
{
	const int fd = renumber(file_with("one\ntwo\nthr"), 601);
	ASSERT_GE(fd, 0);
	// The last line has no newline: the failed read that ends it returns it.
	const char *expected[4] = {"one\n", "two\n", "thr", nullptr};
	bool matches[4];
	bool balanced;
	{
		AllocationProbe probe;
		for (int i = 0; i < 4; ++i)
		{
			// The first call has read all 11 bytes into the buffer, so "two\n" can still be served
			// after the close without a read.
			if (i == 1)
				close(fd);
			char *line = get_next_line(fd);
			matches[i] = expected[i] == nullptr ? line == nullptr
				: line != nullptr && strcmp(line, expected[i]) == 0;
			free(line);
		}
		probe.disarm();
		balanced = probe.live() == 0;
	}
	EXPECT_TRUE(balanced);
	for (int i = 0; i < 4; ++i)
		EXPECT_TRUE(matches[i]) << "line " << i;
}

TEST(GetNextLine, RunningOutOfMemoryLosesNoByte)
{
	const std::string data = pattern(1999, 'o') + "\nshort\n" + pattern(600, 'p') + "\nend";
	// Each case fails one allocation: the node, its buffer, the line's
	// record and buffer, a growth, the final copy, and later ones.
	for (int nth = 1; nth <= 16; ++nth)
	{
		SCOPED_TRACE(nth);
		// A number of its own for each case makes the node's allocation fall inside the probe and
		// be counted as the first.
		const int fd = renumber(file_with(data), 700 + nth);
		ASSERT_GE(fd, 0);
		// Allocated before the probe starts, so that collecting the pieces by memcpy takes no
		// memory while a failure is armed.
		std::vector<char> joined(data.size() + 1);
		size_t used = 0;
		long failed;
		bool balanced;
		{
			AllocationProbe probe;
			probe.fail_nth(nth);
			for (;;)
			{
				// Null has two meanings here: with a new failure during this call the reader ran
				// out of memory and is called again, without one the data has ended. Pieces are
				// joined, not compared line by line, so a line may arrive in parts.
				const long failures = probe.failures();
				char *piece = get_next_line(fd);
				const bool faulted = probe.failures() > failures;
				if (piece == nullptr && !faulted)
					break;
				if (piece == nullptr)
					continue;
				const size_t length = strlen(piece);
				// Surplus bytes are counted but not copied, so a repeated piece shows up in the
				// size check below and does not overrun joined.
				if (used + length <= data.size())
					memcpy(joined.data() + used, piece, length);
				used += length;
				free(piece);
			}
			probe.disarm();
			failed = probe.failures();
			balanced = probe.live() == 0;
		}
		// Shows that the nth allocation was reached at all; without it a case beyond the reader's
		// last allocation would pass while testing nothing.
		EXPECT_EQ(failed, 1) << "the reader makes fewer than " << nth << " allocations";
		EXPECT_TRUE(balanced);
		ASSERT_EQ(used, data.size());
		EXPECT_TRUE(std::string(joined.data(), used) == data);
		close(fd);
	}
}

// ---- pipes -----------------------------------------------------------------

TEST(GetNextLine, ReadsAPipeFedSlowlyByAnotherProcess)
{
	const std::string data = short_lines(60) + pattern(1500, 'w') + "\nlast";
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	const pid_t writer = fork();
	ASSERT_GE(writer, 0);
	if (writer == 0)
	{
		close(fds[0]);
		// Pieces of uneven size, so lines and buffer loads are cut anywhere.
		size_t done = 0;
		// The steps run 1, 8, 57, 400, 349 and so on, always between 1 and 613, some shorter and
		// some longer than a buffer load.
		for (size_t step = 1; done < data.size(); step = step * 7 % 613 + 1)
		{
			const size_t piece = std::min(step, data.size() - done);
			if (write(fds[1], data.data() + done, piece) != static_cast<ssize_t>(piece))
				_exit(1);
			done += piece;
			usleep(500);
		}
		// _exit skips the exit handlers and stream flushes that the child inherited from the test
		// program.
		_exit(0);
	}
	// The parent's copy of the write end has to go, or the pipe would never report its end and
	// read_all would wait for ever.
	close(fds[1]);
	EXPECT_EQ(read_all(fds[0]), lines_of(data));
	close(fds[0]);
	int status = 0;
	ASSERT_EQ(waitpid(writer, &status, 0), writer);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

namespace {
// Atomic because the handler may interrupt any code; a lock-free atomic is among the few things a
// handler may touch.
std::atomic<int> g_signals{0};
void count_signal(int) { ++g_signals; }
}  // namespace

TEST(GetNextLine, RetriesAReadInterruptedByASignal)
{
	struct sigaction action = {};
	struct sigaction previous = {};
	action.sa_handler = count_signal;
	sigemptyset(&action.sa_mask);
	action.sa_flags = 0;  // no SA_RESTART: the blocked read fails with EINTR
	// Installed before the thread starts, since the default action of SIGUSR1 ends the process.
	ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	g_signals = 0;
	// Taken here, in the thread that will block in read, so that pthread_kill interrupts that read
	// and not the writer.
	const pthread_t reader = pthread_self();
	// The first pause gives the reader time to block in read, the second gives it time to start
	// the read again before data arrives.
	std::thread writer([&] {
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		pthread_kill(reader, SIGUSR1);
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		(void)!write(fds[1], "after signal\n", 13);
		close(fds[1]);
	});
	char *line = get_next_line(fds[0]);
	// Joined before any ASSERT can return, since destroying a thread that is still joinable ends
	// the program.
	writer.join();
	sigaction(SIGUSR1, &previous, nullptr);
	ASSERT_NE(line, nullptr);
	EXPECT_EQ(take_line(line), "after signal\n");
	EXPECT_EQ(g_signals, 1);
	EXPECT_EQ(get_next_line(fds[0]), nullptr);
	close(fds[0]);
}

// ---- gnl_cleanup_fd --------------------------------------------------------

// gnl_cleanup_fd mid-file drops everything held for the descriptor, also
// when its drain cannot get memory for a line (get_next_line then returns
// null with the read-ahead still held): a new file under the same number
// starts from its own first byte.
TEST(GnlCleanupFd, MidFileDropsEverythingForTheDescriptor)
{
	struct Case
	{
		const char *what;
		std::string data;
		int lines_read;
		long failing;  // the allocation that fails during the clean-up, 0: none
	};
	const Case cases[] = {
		{"memory to spare", short_lines(200), 3, 0},
		{"the drain's first line refused", "old 1\nold 2\nold 3\n", 1, 1},
	};
	for (const Case &c : cases)
	{
		SCOPED_TRACE(c.what);
		const int fd = renumber(file_with(c.data), 602);
		ASSERT_GE(fd, 0);
		for (int i = 0; i < c.lines_read; ++i)
			free(get_next_line(fd));
		bool balanced;
		{
			AllocationProbe probe;
			if (c.failing != 0)
				probe.fail_nth(c.failing);
			gnl_cleanup_fd(fd);
			probe.disarm();
			balanced = probe.live() == 0;
		}
		EXPECT_TRUE(balanced);
		// The clean-up closes the descriptor itself, which also frees the number for the new file
		// below.
		EXPECT_FALSE(is_open(fd));
		const int reused = renumber(file_with("fresh\n"), fd);
		ASSERT_EQ(reused, fd);
		EXPECT_EQ(read_all(reused), std::vector<std::string>({"fresh\n"}));
		close(reused);
	}
}

TEST(GnlCleanupFd, UnknownDescriptorIsClosedAndLeavesNothing)
{
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	const int fd = renumber(fds[0], 603);
	ASSERT_GE(fd, 0);
	bool balanced;
	{
		AllocationProbe probe;
		// The pipe is empty and its write end still open, so a read would block: for a descriptor
		// it holds nothing for, the clean-up has to close without draining.
		gnl_cleanup_fd(fd);
		gnl_cleanup_fd(-1);
		probe.disarm();
		balanced = probe.live() == 0;
	}
	EXPECT_TRUE(balanced);
	EXPECT_FALSE(is_open(fd));
	close(fds[1]);
}
