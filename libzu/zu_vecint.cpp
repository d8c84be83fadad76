// t_vecint: growable int array. The two appends grow at different points:
// pushback fills the last free slot first, concat grows as soon as its run
// would reach the end of the buffer. A growth whose size cannot be counted
// in bytes fails like one that finds no memory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "zu_buffer_record.h"
#include "zu_vecint.h"
#include "zu_vector.h"

static_assert(offsetof(t_vecint, buffer) == offsetof(t_vector, buffer));
static_assert(offsetof(t_vecint, index) == offsetof(t_vector, index));
static_assert(offsetof(t_vecint, size) == offsetof(t_vector, size));
static_assert(offsetof(t_vecint, finished) == offsetof(t_vector, finished));
static_assert(sizeof(int) == 4, "values are 32-bit");

namespace {

constexpr size_t kMaxValues = SIZE_MAX / sizeof(int);

// Moves the stored values into a new buffer of capacity values; false,
// with the vector unchanged, when it cannot be had.
[[nodiscard]] bool grow_to(t_vecint *vec, size_t capacity)
{
	return zu::detail::move_to_buffer(vec, capacity);
}

}  // namespace

extern "C" t_vecint *zu_create_vecint(size_t size)
{
	return zu::detail::new_buffer_record<t_vecint>(size);
}

extern "C" t_vecint *zu_vecint_pushback(t_vecint *dest, int c)
{
	if (dest == nullptr)
		return nullptr;
	if (dest->index >= dest->size)
	{
		if (dest->size > (kMaxValues - 2) / 2 || !grow_to(dest, 2 * dest->size + 2))
			return nullptr;
	}
	dest->buffer[dest->index++] = c;
	return dest;
}

extern "C" t_vecint *zu_vecint_concat(t_vecint *dest, const void *src, size_t size)
{
	if (dest == nullptr || src == nullptr)
		return nullptr;
	if (size > kMaxValues - dest->size)
		return nullptr;
	if (dest->index + size >= dest->size)
	{
		const size_t wanted = dest->size + size;
		if (wanted > kMaxValues / 2 || !grow_to(dest, 2 * wanted))
			return nullptr;
	}
	zu_memcpy(dest->buffer + dest->index, src, size * sizeof(int));
	dest->index += size;
	return dest;
}

extern "C" void zu_free_vecint(t_vecint **vec)
{
	if (vec == nullptr || *vec == nullptr)
		return;
	free((*vec)->buffer);
	free(*vec);
	*vec = nullptr;
}
