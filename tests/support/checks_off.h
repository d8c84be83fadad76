// A test binary run again with the heap checks off (ZU_MALLOC_CHECK=0), and
// the proof, in that run, that the library sees them off.
#ifndef ZU_TESTS_CHECKS_OFF_H
#define ZU_TESTS_CHECKS_OFF_H

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "run_command.h"

namespace zu_test {

// True in the run that run_with_checks_off starts.
inline bool checks_off_asked()
{
	const char *value = getenv("ZU_MALLOC_CHECK");
	return value != nullptr && strcmp(value, "0") == 0;
}

// The library trusts the pointers it gets: malloc_usable_size of a pointer
// inside a block reads the bytes in front of it as a header.
inline bool heap_trusts_pointers()
{
	char *p = static_cast<char *>(malloc(96));
	const size_t planted = 12345;
	memcpy(p + 16, &planted, sizeof planted);
	const bool trusted = malloc_usable_size(p + 48) == planted;
	free(p);
	return trusted;
}

// Runs this binary again, checks off, on the tests that filter names; what
// it wrote to standard output, and its status in *status.
inline std::string run_with_checks_off(const std::string &filter, int *status)
{
	char self[4096];
	const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
	if (n <= 0)
		return "";
	self[n] = '\0';
	return run_command(std::string("ZU_MALLOC_CHECK=0 '") + self + "' --gtest_filter=" + filter, status);
}

}  // namespace zu_test

#endif
