// get_next_line: a line reader for files, pipes and terminals. Each
// descriptor's read-ahead lives in a t_gnl_list node of one list; a line is
// assembled in a t_gnl_vector from as many buffer loads as it spans. A
// descriptor's node goes as soon as a read on it ends the data or fails, so
// nothing stays allocated for a descriptor that has been read to its end.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "get_next_line.h"

namespace {

// Every descriptor being served, newest first.
constinit t_gnl_list *g_gnl_nodes = nullptr;

[[nodiscard]] t_gnl_list *find_or_add_node(int fd)
{
	for (t_gnl_list *node = g_gnl_nodes; node != nullptr; node = node->next)
		if (node->fd == fd)
			return node;
	t_gnl_list *node = zu_gnl_create_bufflist(fd);
	if (node == nullptr)
		return nullptr;
	node->next = g_gnl_nodes;
	g_gnl_nodes = node;
	return node;
}

void release_node(t_gnl_list *node)
{
	for (t_gnl_list **link = &g_gnl_nodes; *link != nullptr; link = &(*link)->next)
		if (*link == node)
		{
			*link = node->next;
			break;
		}
	free(node->buffer);
	free(node);
}

// Bytes read ahead and not yet handed out. A new node (index at the end of
// the buffer, nb_chars 0) has none.
[[nodiscard]] size_t pending(const t_gnl_list *node)
{
	if (node->nb_chars <= 0 || node->index >= static_cast<size_t>(node->nb_chars))
		return 0;
	return static_cast<size_t>(node->nb_chars) - node->index;
}

// Loads the next bytes into an exhausted buffer; false at end of data or on
// a read error. A signal that interrupts the read is not an error.
[[nodiscard]] bool refill(t_gnl_list *node)
{
	ssize_t got;
	do
		got = read(node->fd, node->buffer, GNL_BUFFER_SIZE);
	while (got < 0 && errno == EINTR);
	if (got <= 0)
		return false;
	node->nb_chars = got;
	node->index = 0;
	return true;
}

// The assembled bytes as a string, or null when there are none; releases
// the vector. When no copy can be had, the vector's own storage is handed
// out: every successful append leaves a free byte behind the content.
[[nodiscard]] char *finish_line(t_gnl_vector *vec)
{
	char *line = nullptr;
	if (vec->index != 0)
	{
		line = zu_gnl_vtoc(vec);
		if (line == nullptr)
		{
			vec->buffer[vec->index] = '\0';
			line = vec->buffer;
			vec->buffer = nullptr;
		}
	}
	free(vec->buffer);
	free(vec);
	return line;
}

}  // namespace

namespace zu::gnl_detail {

// Releases fd's node, if any, without reading or allocating.
void drop_descriptor(int fd)
{
	for (t_gnl_list *node = g_gnl_nodes; node != nullptr; node = node->next)
		if (node->fd == fd)
		{
			release_node(node);
			return;
		}
}

}  // namespace zu::gnl_detail

extern "C" char *get_next_line(int fd)
{
	if (fd < 0)
		return nullptr;
	t_gnl_list *node = find_or_add_node(fd);
	if (node == nullptr)
		return nullptr;
	t_gnl_vector *line = nullptr;
	for (;;)
	{
		if (pending(node) == 0 && !refill(node))
		{
			release_node(node);
			return line != nullptr ? finish_line(line) : nullptr;
		}
		char *start = node->buffer + node->index;
		const size_t available = pending(node);
		size_t length = 0;
		bool newline = false;
		while (length < available && !newline)
			newline = start[length++] == '\n';
		if (line == nullptr)
		{
			line = zu_gnl_create_vector(length + 1);
			if (line == nullptr)
				return nullptr;
		}
		// Bytes leave the node only once they are in the line, so running
		// out of memory here cuts the line short but loses nothing.
		if (zu_gnl_vector_concat(line, start, length) == nullptr)
			return finish_line(line);
		node->index += length;
		if (newline)
			return finish_line(line);
	}
}
