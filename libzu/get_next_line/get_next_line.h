/*
 * The line reader: get_next_line returns the next line of a descriptor on
 * each call and keeps what it has read ahead for each descriptor in a
 * t_gnl_list node between calls. Lines are assembled in t_gnl_vector
 * records. gnl_cleanup_fd closes a descriptor and drops everything the
 * reader still holds for it. Valid C and C++.
 */
#ifndef GET_NEXT_LINE_H
#define GET_NEXT_LINE_H

#include <stddef.h>
#include <sys/types.h>

#include "libzu.h"

#define GNL_BUFFER_SIZE 512

#ifdef __cplusplus
extern "C" {
#endif

/* One node per descriptor being served. buffer holds GNL_BUFFER_SIZE bytes;
 * the bytes from index up to nb_chars (what the last read placed there) are
 * read ahead and not yet handed out. A new node has index GNL_BUFFER_SIZE
 * and nb_chars 0: nothing to hand out. */
typedef struct s_gnl_list
{
	char				*buffer;
	size_t				index;
	ssize_t				nb_chars;
	int					fd;
	struct s_gnl_list	*next;
}	t_gnl_list;

/* A line being assembled: the first index of the size bytes of buffer are
 * in use, without a terminating NUL. finished belongs to the reader. */
typedef struct s_gnl_vector
{
	char	*buffer;
	size_t	index;
	size_t	size;
	char	finished;
}	t_gnl_vector;

/* A new node for fd with a GNL_BUFFER_SIZE buffer; null when memory runs
 * out (nothing is left allocated). */
ZU_NODISCARD t_gnl_list *zu_gnl_create_bufflist(int fd);
/* A new empty vector of capacity size; null when memory runs out. */
ZU_NODISCARD t_gnl_vector *zu_gnl_create_vector(size_t size);
/* Appends size bytes from src and returns dest. When index + size is not
 * below the capacity, the buffer is replaced by one of 2 * (capacity +
 * size) bytes, so a non-empty vector always keeps a free byte after its
 * content. Null, with dest exactly as before, when dest or src is null
 * (even for size 0), when the new capacity does not fit a size_t, or when
 * memory runs out. */
ZU_NODISCARD t_gnl_vector *zu_gnl_vector_concat(t_gnl_vector *dest, void *src,
	size_t size);
/* A new NUL-terminated copy of the content; the vector is left as it is.
 * Null when vec or its buffer is null or memory runs out. */
ZU_NODISCARD char *zu_gnl_vtoc(t_gnl_vector *vec);
/* Closes fd, then calls get_next_line(fd) and frees its lines until it
 * returns null: afterwards the reader holds nothing for fd. */
void gnl_cleanup_fd(int fd);

/* The next line of fd, from malloc (release it with free), or null at end
 * of data, on a read error, for a negative fd (no state is touched) or when
 * memory runs out with nothing assembled.
 *
 * - A line keeps its '\n'; the last line of data without one is returned as
 *   it is. Nothing else is changed: a line of a file with "\r\n" line ends
 *   holds both bytes, "...\r\n".
 * - The block holds the line's bytes, NUL bytes included, followed by one
 *   NUL, but carries no length: strlen gives the length of a line without
 *   NUL bytes. A line with NUL bytes that ends in '\n' runs to the first
 *   '\n' of the block; a last line without '\n' that holds a NUL byte
 *   cannot be told from a shorter one.
 * - Reads of at most GNL_BUFFER_SIZE bytes, retried when interrupted by a
 *   signal. The descriptor should be blocking: a read that fails for any
 *   other reason, EAGAIN included, counts as an error.
 * - At end of data or on a read error the descriptor's node is released, so
 *   nothing is held for it. A later call starts afresh: on a terminal or a
 *   growing file it returns what has arrived since.
 * - Once reads fail, as after close, it still returns the lines it holds
 *   for fd, then the held part of an unfinished line, then null.
 * - When memory runs out in the middle of a line, it returns the part
 *   assembled so far (without '\n') and the next call goes on from there:
 *   no byte is lost.
 * - Read-ahead is kept by descriptor number: a descriptor closed while
 *   lines are still held must go through gnl_cleanup_fd, or a new file that
 *   gets the same number would receive the old one's bytes first.
 * - Not thread-safe: all descriptors share one list, without a lock. */
ZU_NODISCARD char *get_next_line(int fd);

#ifdef __cplusplus
}
#endif

#endif
