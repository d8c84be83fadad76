// Descriptor clean-up for the line reader: once fd is closed every read on
// it fails, so draining get_next_line hands out what is still buffered and
// ends with the null return by which the reader releases fd's node.
#include <unistd.h>

#include <cstdlib>

#include "get_next_line.h"

extern "C" void gnl_cleanup_fd(int fd)
{
	close(fd);
	for (char *line = get_next_line(fd); line != nullptr; line = get_next_line(fd))
		free(line);
}
