// t_vector: growable byte buffer. Growth doubles the capacity; a failed
// growth leaves the old buffer, its content and its capacity in place.
#include <cstdint>
#include <cstdlib>

#include "zu_buffer_record.h"
#include "zu_vector.h"

namespace {

constexpr size_t kDefaultCapacity = 16;

// Makes room for extra more bytes; false when that cannot be done.
[[nodiscard]] bool reserve_more(t_vector *vec, size_t extra)
{
	if (extra <= vec->size - vec->index)
		return true;
	if (extra > SIZE_MAX - vec->index)
		return false;
	const size_t needed = vec->index + extra;
	size_t capacity = vec->size != 0 ? vec->size : kDefaultCapacity;
	while (capacity < needed)
		capacity = capacity > SIZE_MAX / 2 ? needed : capacity * 2;
	return zu::detail::move_to_buffer(vec, capacity);
}

}  // namespace

extern "C" t_vector *zu_create_vector(size_t capacity)
{
	return zu::detail::new_buffer_record<t_vector>(capacity == 0 ? kDefaultCapacity : capacity);
}

extern "C" t_vector *zu_vector_pushback(t_vector *vec, char c)
{
	if (!reserve_more(vec, 1))
		return nullptr;
	vec->buffer[vec->index++] = c;
	return vec;
}

extern "C" t_vector *zu_vector_concat(t_vector *vec, const void *src, size_t n)
{
	if (!reserve_more(vec, n))
		return nullptr;
	zu_memcpy(vec->buffer + vec->index, src, n);
	vec->index += n;
	return vec;
}

extern "C" char *zu_vtoc(t_vector *vec)
{
	return zu::detail::content_text(vec);
}

extern "C" void zu_free_vector(t_vector **vec)
{
	if (vec == nullptr || *vec == nullptr)
		return;
	free((*vec)->buffer);
	free(*vec);
	*vec = nullptr;
}
