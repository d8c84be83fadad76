// Private to libzu: the records that own one growable buffer from malloc
// (t_vector, t_vecint, t_gnl_vector, all with the fields buffer, index for
// the elements in use, size for the capacity, and finished). Creating one,
// moving its content to a larger buffer and copying it out as text are the
// same for all of them, written once here.
#ifndef ZU_BUFFER_RECORD_H
#define ZU_BUFFER_RECORD_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include "libzu.h"

namespace zu::detail {

template <class Record>
using element_of = std::remove_pointer_t<decltype(Record::buffer)>;

// A record whose buffer holds bytes bytes; the rest of it is left to the
// caller. Null, with nothing left allocated, when either block cannot be
// had.
template <class Record>
[[nodiscard]] Record *new_record_with_buffer(size_t bytes)
{
	Record *record = static_cast<Record *>(malloc(sizeof(Record)));
	if (record == nullptr)
		return nullptr;
	record->buffer = static_cast<decltype(record->buffer)>(malloc(bytes));
	if (record->buffer == nullptr)
	{
		free(record);
		return nullptr;
	}
	return record;
}

// An empty record with room for capacity elements; null when the byte
// count does not fit a size_t or memory runs out.
template <class Record>
[[nodiscard]] Record *new_buffer_record(size_t capacity)
{
	constexpr size_t width = sizeof(element_of<Record>);
	if (capacity > SIZE_MAX / width)
		return nullptr;
	Record *record = new_record_with_buffer<Record>(capacity * width);
	if (record == nullptr)
		return nullptr;
	record->index = 0;
	record->size = capacity;
	record->finished = 0;
	return record;
}

// Moves the content into a new buffer of capacity elements (at least
// index); false, with the record unchanged, when it cannot be had.
template <class Record>
[[nodiscard]] bool move_to_buffer(Record *record, size_t capacity)
{
	constexpr size_t width = sizeof(element_of<Record>);
	if (capacity > SIZE_MAX / width)
		return false;
	auto *buffer = static_cast<decltype(record->buffer)>(malloc(capacity * width));
	if (buffer == nullptr)
		return false;
	zu_memcpy(buffer, record->buffer, record->index * width);
	free(record->buffer);
	record->buffer = buffer;
	record->size = capacity;
	return true;
}

// A new NUL-terminated copy of a byte record's content; null when memory
// runs out.
template <class Record>
[[nodiscard]] char *content_text(const Record *record)
{
	static_assert(sizeof(element_of<Record>) == 1, "a text is made of bytes");
	char *text = static_cast<char *>(malloc(record->index + 1));
	if (text == nullptr)
		return nullptr;
	zu_memcpy(text, record->buffer, record->index);
	text[record->index] = '\0';
	return text;
}

}  // namespace zu::detail

#endif
