// Descriptor clean-up for the line reader: once fd is closed every read on
// it fails, so draining get_next_line hands out what is still buffered and
// ends with the null return by which the reader releases fd's node.
#include <unistd.h>

#include <cstdlib>

#include "get_next_line.h"

namespace zu::gnl_detail {
void drop_descriptor(int fd);
}

extern "C" void gnl_cleanup_fd(int fd)
{
	close(fd);
	for (char *line = get_next_line(fd); line != nullptr; line = get_next_line(fd))
		free(line);
	// The drain ends early when memory runs out with nothing assembled;
	// what it left must not reach the next file with this number.
	zu::gnl_detail::drop_descriptor(fd);
}
