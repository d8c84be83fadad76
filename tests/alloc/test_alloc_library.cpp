// The shared library as a whole: what it needs at run time and what it
// exports.
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "run_command.h"

using zu_test::run_command;

// Checks the library's dependencies twice: ldd gives everything the loader resolves, including
// indirect dependencies, and readelf gives only the entries recorded in the library itself.
TEST(AllocLibrary, NeedsOnlyTheCLibrary)
{
	const std::string out = run_command("ldd " ZU_MALLOC_LIBRARY);
	std::istringstream lines(out);
	int count = 0;
	for (std::string line; std::getline(lines, line); ++count)
	{
		const bool expected = line.find("linux-vdso.so") != std::string::npos
			|| line.find("libc.so.6") != std::string::npos
			|| line.find("ld-linux-x86-64.so") != std::string::npos;
		EXPECT_TRUE(expected) << "unexpected dependency: " << line;
	}
	// Without output from ldd the loop above would check nothing and pass, so a minimum number of
	// lines is required.
	EXPECT_GE(count, 2);
	// Stricter than the loop: a direct entry for the loader beside the one for libc would pass
	// there but make this count 2.
	EXPECT_EQ(run_command("readelf -d " ZU_MALLOC_LIBRARY " | grep -c 'NEEDED'"), "1\n");
}

TEST(AllocLibrary, ExportsTheAllocatorAndHidesTheUtilityLibrary)
{
	// --defined-only leaves out symbols the library merely imports; the third column is the name,
	// after address and type.
	const std::string out = run_command("nm -D --defined-only " ZU_MALLOC_LIBRARY " | awk '{print $3}'");
	std::set<std::string> symbols;
	std::istringstream lines(out);
	for (std::string line; std::getline(lines, line);)
		symbols.insert(line);
	// These lookups also fail on an empty set, so the absence checks further down cannot pass
	// merely because nm printed nothing.
	for (const char *name : {"malloc", "free", "realloc", "show_alloc_mem_ex", "add_page", "add_tiny",
			 "add_small", "add_large", "defrag_zone", "print_zone", "print_all_zones", "g_state", "g_mut",
			 "calloc", "reallocarray", "posix_memalign", "aligned_alloc", "memalign", "valloc", "pvalloc",
			 "malloc_usable_size", "zu_malloc_dump", "mallinfo2", "mallinfo", "malloc_stats", "malloc_info",
			 "malloc_trim", "mallopt", "g_zu_busy", "mlock", "mlock2", "mlockall", "madvise", "mprotect",
			 "pkey_mprotect"})
		EXPECT_EQ(symbols.count(name), 1u) << name;
	for (const char *name : {"is_upgraded", "hexdump_block", "zu_printf", "zu_memcpy", "zu_itoa"})
		EXPECT_EQ(symbols.count(name), 0u) << name;
	// Nothing of C++ either (an instance of a standard template, say).
	for (const std::string &name : symbols)
		EXPECT_NE(name.rfind("_Z", 0), 0u) << name;
}
