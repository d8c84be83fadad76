// The address space the process has mapped now, read from the kernel
// without allocating (a test that caps it must not allocate in the heap
// under test to find out). 0 when it cannot be read.
#ifndef ZU_TESTS_ADDRESS_SPACE_H
#define ZU_TESTS_ADDRESS_SPACE_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace zu_test {

inline size_t address_space_in_use()
{
	const int fd = open("/proc/self/status", O_RDONLY);
	if (fd < 0)
		return 0;
	static char text[8192];
	const ssize_t got = read(fd, text, sizeof text - 1);
	close(fd);
	if (got <= 0)
		return 0;
	text[got] = '\0';
	const char *line = strstr(text, "VmSize:");
	unsigned long kib = 0;
	if (line == nullptr || sscanf(line, "VmSize: %lu kB", &kib) != 1)
		return 0;
	return kib * 1024;
}

}  // namespace zu_test

#endif
