// The ZU_MALLOC_* options, each on a small probe program (watch_probe.c):
// dump files at exit, every N calls and on a signal while threads
// allocate, one file per process, warnings for bad variables, and the
// statistics' leak list.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dump_parser.h"
#include "run_command.h"

using zu_test::parse_dump;
using zu_test::run_command;

namespace {

struct ProbeRun
{
	std::string out;
	std::string err;
	int status = -1;  // exit status, or -1 when the probe did not exit
};

class WatchTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		char pattern[] = "/tmp/zu_watch.XXXXXX";
		ASSERT_NE(mkdtemp(pattern), nullptr);
		dir_ = pattern;
	}
	void TearDown() override { run_command("rm -rf '" + dir_ + "'"); }

	// Runs the probe in the test's directory with the environment given
	// (NAME=VALUE words); a probe still running after 60 s is killed.
	ProbeRun probe(const std::string &environment, const std::string &arguments)
	{
		const std::string command = "cd '" + dir_ + "' && env " + environment + " timeout 60 " ZU_WATCH_PROBE " "
			+ arguments + " 2>'" + dir_ + "/stderr'";
		int status = 0;
		ProbeRun run;
		run.out = run_command(command, &status);
		run.err = read("stderr");
		run.status = WIFEXITED(status) && WEXITSTATUS(status) != 124 ? WEXITSTATUS(status) : -1;
		return run;
	}
	std::string read(const std::string &name) const
	{
		std::ifstream file(dir_ + "/" + name);
		std::stringstream text;
		text << file.rdbuf();
		return text.str();
	}
	std::vector<std::string> files() const
	{
		std::vector<std::string> names;
		std::istringstream lines(run_command("ls '" + dir_ + "'"));
		for (std::string line; std::getline(lines, line);)
			if (line != "stderr")
				names.push_back(line);
		return names;
	}

	std::string dir_;
};

// A file of text dumps split at their stamp lines; each stamp is kept.
struct Stamped
{
	std::string stamp;
	std::string dump;
};

std::vector<Stamped> split_dumps(const std::string &text)
{
	std::vector<Stamped> dumps;
	std::istringstream lines(text);
	for (std::string line; std::getline(lines, line);)
	{
		if (line.rfind("=== zu_malloc dump ", 0) == 0)
			dumps.push_back({line, ""});
		else if (!dumps.empty())
			dumps.back().dump += line + "\n";
	}
	return dumps;
}

unsigned long stamp_field(const std::string &stamp, const std::string &name)
{
	const size_t at = stamp.find(" " + name + "=");
	return at == std::string::npos ? 0 : std::strtoul(stamp.c_str() + at + name.size() + 2, nullptr, 10);
}

// The rules every dump of a sound heap keeps: blocks tile their zone, no
// two free blocks are neighbours, a LARGE zone holds one allocated block.
std::string zone_invariants(const zu_test::Dump &dump)
{
	if (!dump.error.empty())
		return dump.error;
	for (const auto &zone : dump.zones)
	{
		unsigned long covered = 32;
		bool previous_free = false;
		for (const auto &block : zone.blocks)
		{
			covered += 32 + block.size;
			if (!block.allocated && previous_free)
				return "two free blocks side by side in a " + zone.kind + " zone";
			previous_free = !block.allocated;
		}
		if (covered % (1ul << 32) != zone.size)
			return "blocks do not tile a " + zone.kind + " zone";
		if (zone.kind == "large" && (zone.blocks.size() != 1 || !zone.blocks[0].allocated))
			return "a large zone that is not one allocated block";
	}
	return "";
}

}  // namespace

// In a coverage build, gcov's runtime allocates in the probe as it writes
// its counts at exit, so calls and live blocks are not the probe's alone.
#ifdef ZU_COVERAGE_BUILD
#define SKIP_WHERE_GCOV_ALLOCATES() GTEST_SKIP() << "gcov's runtime allocates in the probe at exit"
#else
#define SKIP_WHERE_GCOV_ALLOCATES() (void)0
#endif

TEST_F(WatchTest, ExitDumpEqualsWhatTheProgramPrintsAtTheSamePoint)
{
	const ProbeRun run = probe("ZU_MALLOC_DUMP=exit", "show");
	ASSERT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.err, "");
	const auto names = files();
	ASSERT_EQ(names.size(), 1u);
	EXPECT_EQ(names[0].rfind("zu-heap.", 0), 0u) << names[0];
	const auto dumps = split_dumps(read(names[0]));
	ASSERT_EQ(dumps.size(), 1u);
	EXPECT_EQ(stamp_field(dumps[0].stamp, "seq"), 1u);
	ASSERT_NE(run.out.find("new large zone:"), std::string::npos);
	EXPECT_EQ(dumps[0].dump, run.out);
}

TEST_F(WatchTest, EveryNCallsGivesOneDumpPerNCallsBeforeTheLast)
{
	SKIP_WHERE_GCOV_ALLOCATES();
	for (unsigned long every : {1000ul, 333ul})
	{
		SCOPED_TRACE(every);
		run_command("rm -f '" + dir_ + "'/zu-heap.*");
		const ProbeRun run = probe("ZU_MALLOC_DUMP=exit,every:" + std::to_string(every)
				+ " ZU_MALLOC_DUMP_FILE=timeline.txt",
			"calls 5000");
		ASSERT_EQ(run.status, 0) << run.err;
		const auto dumps = split_dumps(read("timeline.txt"));
		ASSERT_GE(dumps.size(), 2u);
		// The last dump is the one at exit, stamped with every call made.
		const unsigned long total = stamp_field(dumps.back().stamp, "calls");
		ASSERT_GE(total, 5000u);
		EXPECT_EQ(dumps.size() - 1, (total - 1) / every);
		for (size_t i = 0; i + 1 < dumps.size(); ++i)
		{
			EXPECT_EQ(stamp_field(dumps[i].stamp, "seq"), i + 1);
			EXPECT_EQ(stamp_field(dumps[i].stamp, "calls"), (i + 1) * every);
			EXPECT_EQ(zone_invariants(parse_dump(dumps[i].dump)), "");
		}
	}
}

// A call that a signal handler makes inside another call (here refused)
// may be the one that an every:N dump is due at: it cannot dump a heap
// halfway through a change, and the next call that starts outside makes
// the dump it owes, stamped with its own count. Each dump is of a whole
// heap, and some were owed.
TEST_F(WatchTest, ADumpDueInsideACallIsMadeByTheNextCall)
{
	const unsigned long every = 4999;
	const ProbeRun run = probe("ZU_MALLOC_DUMP=every:" + std::to_string(every) + " ZU_MALLOC_DUMP_FILE=timeline.txt"
			+ " ZU_MALLOC_DUMP_CONTENTS=headers ZU_MALLOC_DUMP_FORMAT=json",
		"nested");
	ASSERT_EQ(run.status, 0) << run.err;
	ASSERT_EQ(run.out.rfind("nested ", 0), 0u) << run.out;
	EXPECT_GT(std::strtoul(run.out.c_str() + 7, nullptr, 10), 0u);
	const std::string text = read("timeline.txt");
	size_t dumps = 0;
	size_t owed = 0;
	for (size_t at = text.find("\"calls\":"); at != std::string::npos; at = text.find("\"calls\":", at + 1))
	{
		++dumps;
		owed += std::strtoul(text.c_str() + at + 8, nullptr, 10) % every != 0;
	}
	EXPECT_GT(dumps, 10u);
	EXPECT_GT(owed, 0u);
	EXPECT_EQ(run.err.find("corrupt"), std::string::npos) << run.err;
}

// A program that exits from a signal handler that interrupted one of its
// allocator calls (exit() in a SIGINT handler, say) may leave a heap
// halfway through a change: the dump and the statistics at exit are left
// out, with the refusal's warning. Before, the dump waited for the lock
// that the interrupted call held (with threads), or read the heap as it
// was changing.
TEST_F(WatchTest, AnExitFromInsideACallLeavesOutTheDumpAndStatisticsAtExit)
{
	// There gcov's writer, run by exit(), allocates inside the interrupted
	// call too: refused, and the writer does not check.
	SKIP_WHERE_GCOV_ALLOCATES();
	for (const char *threads : {"", " threads"})
	{
		SCOPED_TRACE(threads);
		run_command("rm -f '" + dir_ + "'/exit.txt");
		const ProbeRun run = probe("ZU_MALLOC_DUMP=exit ZU_MALLOC_STATS=1 ZU_MALLOC_DUMP_FILE=exit.txt",
			std::string("exit-inside") + threads);
		ASSERT_NE(run.status, -1) << "the probe hung: " << run.err;
		ASSERT_EQ(run.status, 5) << run.err;
		EXPECT_NE(run.err.find("was refused"), std::string::npos) << run.err;
		EXPECT_EQ(run.err.find("statistics at exit"), std::string::npos) << run.err;
		EXPECT_TRUE(files().empty());
	}
}

// A thread whose cancellation is pending is not cancelled inside a call
// that dumps (the dump opens and writes its file while it holds the lock),
// nor in zu_malloc_dump: its calls return, it ends at its own cancellation
// point, and the lock is free for the rest of the process.
TEST_F(WatchTest, ACallThatDumpsIsNoCancellationPoint)
{
	for (const char *options : {"ZU_MALLOC_CHECK=1", "ZU_MALLOC_DUMP=every:1 ZU_MALLOC_DUMP_FILE=cancel.txt",
			"ZU_MALLOC_DUMP=every:1 ZU_MALLOC_DUMP_FILE=cancel.txt ZU_MALLOC_DUMP_FORMAT=json ZU_MALLOC_SITES=4"})
	{
		SCOPED_TRACE(options);
		const ProbeRun run = probe(options, "cancelled");
		ASSERT_EQ(run.status, 0) << "the probe hung or died: " << run.err;
		EXPECT_EQ(run.out, "returned 1 cancelled 1\n");
	}
}

// The signal only sets a flag; the dump runs at a later call, under the
// lock, while the other threads wait for it.
TEST_F(WatchTest, SignalDumpsWhileEightThreadsAllocate)
{
	const ProbeRun run = probe("ZU_MALLOC_DUMP=signal:USR2 ZU_MALLOC_DUMP_FILE=heap.%p.txt", "threads");
	ASSERT_NE(run.status, -1) << "the probe hung or died: " << run.err;
	ASSERT_EQ(run.status, 0) << run.err;
	const auto names = files();
	ASSERT_EQ(names.size(), 1u);
	const auto dumps = split_dumps(read(names[0]));
	// Four signals; two that arrive before a call took the flag make one.
	ASSERT_GE(dumps.size(), 2u);
	ASSERT_LE(dumps.size(), 4u);
	for (const auto &dump : dumps)
	{
		const auto parsed = parse_dump(dump.dump);
		EXPECT_EQ(zone_invariants(parsed), "") << dump.stamp;
		EXPECT_FALSE(parsed.zones.empty());
	}
}

TEST_F(WatchTest, EveryProcessOfAForkAndAnExecGetsItsOwnFile)
{
	const ProbeRun run = probe("ZU_MALLOC_DUMP=exit ZU_MALLOC_DUMP_FILE=tree.%p.txt", "fork-exec");
	ASSERT_EQ(run.status, 0) << run.err;
	// The exec'd program prints "done" of its own, before or after the
	// parent's last line: each number is read from the line it starts.
	auto number = [&](const char *prefix) {
		const std::string key = std::string("\n") + prefix;
		const size_t at = ("\n" + run.out).find(key);
		unsigned long value = 0;
		if (at != std::string::npos)
			std::sscanf(run.out.c_str() + at + key.size() - 1, "%lu", &value);
		return value;
	};
	const unsigned long pid = number("pid "), child = number("child "), exec = number("exec ");
	ASSERT_TRUE(pid != 0 && child != 0 && exec != 0) << run.out;
	const std::set<std::string> expected = {"tree." + std::to_string(pid) + ".txt",
		"tree." + std::to_string(child) + ".txt", "tree." + std::to_string(exec) + ".txt"};
	const auto names = files();
	EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
	for (unsigned long process : {pid, child, exec})
	{
		const auto dumps = split_dumps(read("tree." + std::to_string(process) + ".txt"));
		ASSERT_EQ(dumps.size(), 1u) << process;
		EXPECT_EQ(stamp_field(dumps[0].stamp, "pid"), process);
		EXPECT_EQ(zone_invariants(parse_dump(dumps[0].dump)), "");
	}
	// The forked child's own block is in its file and in no other.
	const std::string own_row = ": 71 71 71 71 71 71 71 71 71 71 71 71 71 71 71 71 \n";
	EXPECT_NE(read("tree." + std::to_string(child) + ".txt").find(own_row), std::string::npos);
	EXPECT_EQ(read("tree." + std::to_string(pid) + ".txt").find(own_row), std::string::npos);
}

TEST_F(WatchTest, BadVariablesWarnAndTheProgramRunsOn)
{
	const ProbeRun plain = probe("", "plain");
	ASSERT_EQ(plain.status, 7);
	ASSERT_EQ(plain.out, "done\n");
	ASSERT_EQ(plain.err, "");
	struct Case
	{
		const char *environment;
		const char *warning;
	};
	const Case cases[] = {
		{"ZU_MALLOC_DUMPS=exit", "zu_malloc: unknown variable ZU_MALLOC_DUMPS ignored"},
		{"ZU_MALLOC_DUMP=every:0", "zu_malloc: ZU_MALLOC_DUMP: ignored the value 'every:0'"},
		{"ZU_MALLOC_DUMP=exit,sometimes", "zu_malloc: ZU_MALLOC_DUMP: ignored the value 'exit,sometimes'"},
		{"ZU_MALLOC_DUMP=signal:SEGV", "zu_malloc: ZU_MALLOC_DUMP: ignored the value 'signal:SEGV'"},
		{"ZU_MALLOC_DUMP=every:99999999999999999999", "ignored the value 'every:99999999999999999999'"},
		{"ZU_MALLOC_DUMP=signal:USR1,signal:USR2", "ZU_MALLOC_DUMP: ignored the value 'signal:USR1,signal:USR2'"},
		{"ZU_MALLOC_DUMP=every:5,exit,every:7", "ZU_MALLOC_DUMP: ignored the value 'every:5,exit,every:7'"},
		{"ZU_MALLOC_DUMP_FORMAT=xml", "zu_malloc: ZU_MALLOC_DUMP_FORMAT: ignored the value 'xml'"},
		{"ZU_MALLOC_DUMP_CONTENTS=some", "zu_malloc: ZU_MALLOC_DUMP_CONTENTS: ignored the value 'some'"},
		{"ZU_MALLOC_DUMP_CONTENTS=headers", "headers needs ZU_MALLOC_DUMP_FORMAT=json"},
		{"ZU_MALLOC_STATS=yes", "zu_malloc: ZU_MALLOC_STATS: ignored the value 'yes'"},
		{"ZU_MALLOC_VERBOSE=2", "zu_malloc: ZU_MALLOC_VERBOSE: ignored the value '2'"},
		{"ZU_MALLOC_SITES=17", "zu_malloc: ZU_MALLOC_SITES: ignored the value '17' (expected 0 to 16"},
		{"ZU_MALLOC_SITES=-1", "zu_malloc: ZU_MALLOC_SITES: ignored the value '-1'"},
		{"ZU_MALLOC_DUMP_FILE=", "zu_malloc: ZU_MALLOC_DUMP_FILE: ignored the value ''"},
	};
	for (const Case &c : cases)
	{
		SCOPED_TRACE(c.environment);
		const ProbeRun run = probe(c.environment, "plain");
		EXPECT_EQ(run.status, 7);
		EXPECT_EQ(run.out, "done\n");
		EXPECT_NE(run.err.find(c.warning), std::string::npos) << run.err;
		EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
		EXPECT_TRUE(files().empty());
	}
	// A dump that cannot be written is one warning, and nothing else changes.
	const ProbeRun unwritable = probe("ZU_MALLOC_DUMP=exit ZU_MALLOC_DUMP_FILE=/nonexistent/heap.txt", "plain");
	EXPECT_EQ(unwritable.status, 7);
	EXPECT_EQ(unwritable.out, "done\n");
	EXPECT_EQ(unwritable.err, "zu_malloc: cannot write the heap dump to /nonexistent/heap.txt: ENOENT\n");
}

// A program that runs with privileges its caller lacks follows none of the
// caller's ZU_MALLOC_* variables: they could have it write its heap, with
// its privileges, to a file of the caller's choosing. A set-group-ID copy
// of the probe, of a group that is not the test's own, runs so; making one
// needs the right to give a file that group (root).
TEST_F(WatchTest, AProgramRunWithPrivilegesFollowsNoneOfTheVariables)
{
	const std::string copy = dir_ + "/privileged_probe";
	run_command("cp " ZU_WATCH_PROBE " '" + copy + "'");
	const gid_t other = getgid() == 65534 ? 0 : 65534;
	if (chown(copy.c_str(), static_cast<uid_t>(-1), other) != 0 || chmod(copy.c_str(), 02755) != 0)
		GTEST_SKIP() << "cannot make a set-group-ID copy of the probe here (not root)";
	int status = 0;
	const std::string out = run_command("cd '" + dir_ + "' && env ZU_MALLOC_DUMP=exit ZU_MALLOC_DUMP_FILE=dump.txt "
		"ZU_MALLOC_STATS=1 ZU_MALLOC_VERBOSE=1 timeout 60 '" + copy + "' secure 2>'" + dir_ + "/stderr'", &status);
	if (out.find("secure 1\n") == std::string::npos)
		GTEST_SKIP() << "the copy does not run with privileges (a file system mounted nosuid?): " << out;
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << out;
	EXPECT_NE(out.find("done\n"), std::string::npos);
	const std::string err = read("stderr");
	EXPECT_EQ(err, "zu_malloc: ZU_MALLOC_* ignored: the program runs with privileges "
		"(set-user-ID, set-group-ID or capabilities)\n");
	std::vector<std::string> left = files();
	left.erase(std::remove(left.begin(), left.end(), "privileged_probe"), left.end());
	EXPECT_TRUE(left.empty()) << left.front();
	// The same variables, followed by the probe itself.
	const ProbeRun plain = probe("ZU_MALLOC_DUMP=exit ZU_MALLOC_DUMP_FILE=dump.txt", "secure");
	EXPECT_NE(plain.out.find("secure 0\n"), std::string::npos);
	EXPECT_FALSE(read("dump.txt").empty());
}

TEST_F(WatchTest, VerboseListsTheOptionsInForce)
{
	const ProbeRun run = probe("ZU_MALLOC_VERBOSE=1 ZU_MALLOC_DUMP=signal:SIGUSR1,every:50 ZU_MALLOC_DUMP_FILE=/tmp/x.%p "
			"ZU_MALLOC_DUMP_FORMAT=json ZU_MALLOC_DUMP_CONTENTS=headers ZU_MALLOC_SITES=3",
		"plain");
	EXPECT_EQ(run.status, 7);
	EXPECT_EQ(run.err,
		"zu_malloc: options: dump=signal:USR1,every:50 file=/tmp/x.%p format=json contents=headers stats=0 sites=3 check=1\n");
}

// The file holds whole dumps only: a dump that a write error cut short
// (here the limit on the file's size) is taken out again, with a warning,
// and the next one starts where the last whole one ended. The first dump
// that opens the file empties it, also when one before it could not.
TEST_F(WatchTest, ADumpFileHoldsWholeDumpsOfThisProcessOnly)
{
	for (const char *format : {"text", "json"})
	{
		SCOPED_TRACE(format);
		run_command("rm -f '" + dir_ + "'/cut.txt");
		const ProbeRun run = probe(std::string("ZU_MALLOC_DUMP=signal:USR2 ZU_MALLOC_DUMP_FILE=cut.txt ZU_MALLOC_DUMP_FORMAT=")
				+ format,
			"cut-dumps cut.txt");
		ASSERT_EQ(run.status, 0) << run.err;
		EXPECT_EQ(run.err, "zu_malloc: cannot write the heap dump to " + dir_ + "/cut.txt: EFBIG\n");
		const std::string text = read("cut.txt");
		if (std::string(format) == "text")
		{
			const auto dumps = split_dumps(text);
			ASSERT_EQ(dumps.size(), 2u) << text.substr(0, 2000);
			for (size_t i = 0; i < dumps.size(); ++i)
			{
				EXPECT_EQ(stamp_field(dumps[i].stamp, "seq"), 2 * i + 1);
				EXPECT_EQ(zone_invariants(parse_dump(dumps[i].dump)), "");
			}
		}
		else
		{
			std::istringstream lines(text);
			std::vector<std::string> dumps;
			for (std::string line; std::getline(lines, line);)
				dumps.push_back(line);
			ASSERT_EQ(dumps.size(), 2u);
			EXPECT_NE(dumps[0].find("\"seq\":1,"), std::string::npos) << dumps[0].substr(0, 200);
			EXPECT_NE(dumps[1].find("\"seq\":3,"), std::string::npos) << dumps[1].substr(0, 200);
			// One whole object a line: a dump cut short would run into the
			// next one's start.
			for (const std::string &dump : dumps)
			{
				EXPECT_EQ(dump.rfind("{\"format\":\"zu-heap\"", 0), 0u);
				EXPECT_EQ(dump.find("{\"format\"", 1), std::string::npos);
				EXPECT_EQ(dump.back(), '}');
			}
		}
	}
	std::ofstream(dir_ + "/stale.txt") << "=== zu_malloc dump seq=1 calls=5 time=1.000000 pid=1 ===\n";
	const ProbeRun unopened = probe("ZU_MALLOC_DUMP=signal:USR2 ZU_MALLOC_DUMP_FILE=stale.txt", "unopened");
	ASSERT_EQ(unopened.status, 0) << unopened.err;
	EXPECT_EQ(unopened.err, "zu_malloc: cannot write the heap dump to " + dir_ + "/stale.txt: EMFILE\n");
	const auto dumps = split_dumps(read("stale.txt"));
	ASSERT_EQ(dumps.size(), 1u);
	EXPECT_EQ(stamp_field(dumps[0].stamp, "seq"), 2u);
}

// A value refused leaves the file in force as it was, also where the
// working directory is the root, whose name is a prefix of none other.
TEST_F(WatchTest, ARefusedDumpFileLeavesTheDefault)
{
	const std::string too_long(5000, 'd');
	const std::string command = "cd / && env ZU_MALLOC_VERBOSE=1 ZU_MALLOC_DUMP_FILE=" + too_long + " " ZU_WATCH_PROBE
		" plain 2>&1 >/dev/null";
	const std::string err = run_command(command);
	EXPECT_NE(err.find("ZU_MALLOC_DUMP_FILE: ignored the value 'ddd"), std::string::npos) << err;
	EXPECT_NE(err.find(" file=/zu-heap.%p.txt "), std::string::npos) << err;
}

// The statistics (and the dumps' warnings) go to the file that standard
// error was at load, and to no other: through the library's copy when a file of the program's took
// descriptor 2; nowhere when files of the program's took the numbers of
// both; and a forked child keeps no copy (a daemon would hold its
// caller's pipe). The copy's number lies above those a shell script
// names (bash -c 'exec 11>file' writes to the file).
TEST_F(WatchTest, TheSummaryAndWarningsGoOnlyToTheStandardErrorOfTheStart)
{
	const ProbeRun closed = probe("ZU_MALLOC_STATS=1", "closes-stderr");
	EXPECT_EQ(closed.status, 0);
	EXPECT_NE(closed.err.find("zu_malloc: calls: malloc "), std::string::npos) << closed.err;
	EXPECT_EQ(read("data00.out"), "payload\n");
	// The warning of a dump that cannot be written takes the same way.
	const ProbeRun unwritable = probe("ZU_MALLOC_DUMP=exit ZU_MALLOC_DUMP_FILE=/nonexistent/heap.txt", "closes-stderr");
	EXPECT_EQ(unwritable.status, 0);
	EXPECT_EQ(unwritable.err, "zu_malloc: cannot write the heap dump to /nonexistent/heap.txt: ENOENT\n");
	EXPECT_EQ(read("data00.out"), "payload\n");

	const ProbeRun reused = probe("ZU_MALLOC_STATS=1", "reuses-descriptors");
	EXPECT_EQ(reused.status, 0);
	EXPECT_EQ(reused.err, "");
	EXPECT_EQ(read("data00.out"), "payload\n");
	EXPECT_EQ(read("data01.out"), "payload\n");

	// Started with standard error closed: the program's first file takes 2.
	int status = 0;
	run_command("cd '" + dir_ + "' && env ZU_MALLOC_STATS=1 " ZU_WATCH_PROBE " reuses-descriptors 2>&-", &status);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	EXPECT_EQ(read("data00.out"), "payload\n");

	const ProbeRun forked = probe("ZU_MALLOC_STATS=1", "forks-a-daemon");
	EXPECT_EQ(forked.status, 0);
	EXPECT_EQ(read("child-descriptors.out"), "");

	run_command("cd '" + dir_ + "' && env ZU_MALLOC_STATS=1 LD_PRELOAD=" ZU_MALLOC_LIBRARY
		" bash -c 'exec 11>script.out; echo line >&11' 2>/dev/null");
	EXPECT_EQ(read("script.out"), "line\n");
}

// The summary tells what the mapping cache holds at exit: address space,
// and perhaps resident memory, that no zone shows.
TEST_F(WatchTest, StatisticsSayWhatTheCacheKeeps)
{
	const ProbeRun run = probe("ZU_MALLOC_STATS=1", "kept");
	ASSERT_EQ(run.status, 0) << run.err;
	const size_t kept = 5 * static_cast<size_t>(getpagesize());
	EXPECT_NE(run.err.find("zu_malloc: kept for reuse, in no zone: 2 mappings, " + std::to_string(kept) + " bytes\n"),
		std::string::npos) << run.err;
	const ProbeRun none = probe("ZU_MALLOC_STATS=1", "leaks");
	EXPECT_NE(none.err.find("zu_malloc: kept for reuse, in no zone: 0 mappings, 0 bytes\n"), std::string::npos)
		<< none.err;
}

TEST_F(WatchTest, StatisticsListExactlyTheBlocksLeftAllocated)
{
	SKIP_WHERE_GCOV_ALLOCATES();
	const ProbeRun run = probe("ZU_MALLOC_STATS=1", "leaks");
	ASSERT_EQ(run.status, 0) << run.err;
	// What the probe kept: size -> addresses.
	std::map<unsigned long, std::set<std::string>> kept;
	std::istringstream out(run.out);
	for (std::string word, size, address; out >> word >> size >> address;)
		kept[std::stoul(size)].insert(address);
	ASSERT_EQ(kept.size(), 3u);
	std::map<unsigned long, std::set<std::string>> listed;
	std::istringstream err(run.err);
	bool in_list = false;
	unsigned long total = 0;
	for (std::string line; std::getline(err, line);)
	{
		ASSERT_EQ(line.rfind("zu_malloc: ", 0), 0u) << line;
		if (line.find("live blocks at exit: ") != std::string::npos)
			total = std::stoul(line.substr(line.find(": ", 11) + 2));
		if (line.find("  addresses") != std::string::npos)
		{
			in_list = true;
			continue;
		}
		if (!in_list)
			continue;
		std::istringstream fields(line.substr(11));
		unsigned long size = 0, count = 0, bytes = 0;
		fields >> size >> count >> bytes;
		EXPECT_EQ(bytes, size * count);
		for (std::string address; fields >> address;)
			listed[size].insert(address);
		EXPECT_EQ(listed[size].size(), count) << line;
	}
	EXPECT_EQ(listed, kept) << run.err;
	EXPECT_EQ(total, 5u);
	EXPECT_NE(run.err.find("calls: malloc 10, free 5, realloc 0"), std::string::npos) << run.err;
}
