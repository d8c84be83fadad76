// The line reader's records: the per-descriptor read-buffer node and the
// growable line buffer, with the functions that create and fill them.
#include <cstddef>
#include <cstdlib>

#include "get_next_line.h"
#include "zu_buffer_record.h"
#include "zu_vector.h"

static_assert(sizeof(ssize_t) == 8, "nb_chars is a signed 64-bit count");
static_assert(offsetof(t_gnl_list, buffer) == 0 && offsetof(t_gnl_list, index) == 8
		&& offsetof(t_gnl_list, nb_chars) == 16 && offsetof(t_gnl_list, fd) == 24
		&& offsetof(t_gnl_list, next) == 32 && sizeof(t_gnl_list) == 40,
	"t_gnl_list fields in their fixed order");
// A separate type, but laid out field for field like the byte buffer.
static_assert(offsetof(t_gnl_vector, buffer) == offsetof(t_vector, buffer)
		&& offsetof(t_gnl_vector, index) == offsetof(t_vector, index)
		&& offsetof(t_gnl_vector, size) == offsetof(t_vector, size)
		&& offsetof(t_gnl_vector, finished) == offsetof(t_vector, finished)
		&& sizeof(t_gnl_vector) == sizeof(t_vector),
	"t_gnl_vector mirrors t_vector");

extern "C" t_gnl_list *zu_gnl_create_bufflist(int fd)
{
	t_gnl_list *node = zu::detail::new_record_with_buffer<t_gnl_list>(GNL_BUFFER_SIZE);
	if (node == nullptr)
		return nullptr;
	node->index = GNL_BUFFER_SIZE;
	node->nb_chars = 0;
	node->fd = fd;
	node->next = nullptr;
	return node;
}

extern "C" t_gnl_vector *zu_gnl_create_vector(size_t size)
{
	return zu::detail::new_buffer_record<t_gnl_vector>(size);
}

extern "C" t_gnl_vector *zu_gnl_vector_concat(t_gnl_vector *dest, void *src, size_t size)
{
	if (dest == nullptr || src == nullptr)
		return nullptr;
	// Strictly less: a full buffer grows too, so the reader can always
	// terminate a non-empty line in place.
	const bool fits = dest->index < dest->size && size < dest->size - dest->index;
	if (!fits)
	{
		size_t capacity;
		if (__builtin_add_overflow(dest->size, size, &capacity)
			|| __builtin_mul_overflow(capacity, size_t{2}, &capacity))
			return nullptr;
		if (!zu::detail::move_to_buffer(dest, capacity))
			return nullptr;
	}
	zu_memcpy(dest->buffer + dest->index, src, size);
	dest->index += size;
	return dest;
}

extern "C" char *zu_gnl_vtoc(t_gnl_vector *vec)
{
	if (vec == nullptr || vec->buffer == nullptr)
		return nullptr;
	return zu::detail::content_text(vec);
}
