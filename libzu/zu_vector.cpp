// t_vector: growable byte buffer. Growth doubles the capacity; a failed
// growth leaves the old buffer, its content and its capacity in place.
#include <cstdint>
#include <cstdlib>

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
	char *buffer = static_cast<char *>(malloc(capacity));
	if (buffer == nullptr)
		return false;
	zu_memcpy(buffer, vec->buffer, vec->index);
	free(vec->buffer);
	vec->buffer = buffer;
	vec->size = capacity;
	return true;
}

}  // namespace

extern "C" t_vector *zu_create_vector(size_t capacity)
{
	if (capacity == 0)
		capacity = kDefaultCapacity;
	t_vector *vec = static_cast<t_vector *>(malloc(sizeof(t_vector)));
	if (vec == nullptr)
		return nullptr;
	vec->buffer = static_cast<char *>(malloc(capacity));
	if (vec->buffer == nullptr)
	{
		free(vec);
		return nullptr;
	}
	vec->index = 0;
	vec->size = capacity;
	vec->finished = 0;
	return vec;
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
	char *text = static_cast<char *>(malloc(vec->index + 1));
	if (text == nullptr)
		return nullptr;
	zu_memcpy(text, vec->buffer, vec->index);
	text[vec->index] = '\0';
	return text;
}

extern "C" void zu_free_vector(t_vector **vec)
{
	if (vec == nullptr || *vec == nullptr)
		return;
	free((*vec)->buffer);
	free(*vec);
	*vec = nullptr;
}
