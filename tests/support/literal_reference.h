// The allocation, release and reallocation algorithms in their plain form:
// first fit by walking every header of every zone, newest zone first, and
// a merge pass over the whole zone on every release. The allocator must
// behave exactly like this; the differential test runs both side by side.
// A State is a heap of its own, apart from the allocator's.
#ifndef ZU_TESTS_LITERAL_REFERENCE_H
#define ZU_TESTS_LITERAL_REFERENCE_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "zu_malloc_internal.h"

namespace zu_test::literal {

using namespace zu;

struct State
{
	t_zone *tiny = nullptr;
	t_zone *small = nullptr;
	t_zone *large = nullptr;

	t_zone **head(t_zone_type type)
	{
		return type == TINY ? &tiny : type == SMALL ? &small : &large;
	}
};

inline t_zone *map(size_t length)
{
	void *memory = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	return memory == MAP_FAILED ? nullptr : static_cast<t_zone *>(memory);
}

inline void push(t_zone **head, t_zone *zone)
{
	zone->next = *head;
	if (*head != nullptr)
		(*head)->prev = zone;
	*head = zone;
}

inline void unlink(t_zone **head, t_zone *zone)
{
	if (zone->prev != nullptr)
		zone->prev->next = zone->next;
	if (zone->next != nullptr)
		zone->next->prev = zone->prev;
	if (*head == zone)
		*head = zone->next;
}

inline size_t length_for(size_t request)
{
	const size_t page = static_cast<size_t>(getpagesize());
	return (request / page + 1) * page;
}

inline t_zone *add_page(State &state, t_zone_type type)
{
	if (type != TINY && type != SMALL)
		return nullptr;
	const size_t length = length_for(type == TINY ? TINY_ZONE_REQUEST : SMALL_ZONE_REQUEST);
	t_zone *zone = map(length);
	if (zone == nullptr)
		return nullptr;
	zone->size = length;
	zone->type = type;
	zone->prev = nullptr;
	write_header(first_block(zone), length - 64, false, zone);
	push(state.head(type), zone);
	return zone;
}

inline void *take(t_zone *zone, t_block *block, size_t size)
{
	const size_t remainder = block->size - size;
	if (remainder > 32)
	{
		write_header(reinterpret_cast<t_block *>(bytes(block) + 32 + size), remainder - 32, false, zone);
		block->size = size;
	}
	block->allocated = 1;
	return payload_of(block);
}

inline void *add_zone_block(State &state, t_zone_type type, size_t size)
{
	for (t_zone *zone = *state.head(type); zone != nullptr; zone = zone->next)
	{
		t_block *block = first_block(zone);
		while (bytes(block) + 32 <= zone_end(zone))
		{
			if (!(block->allocated & 1) && block->size >= size)
				return take(zone, block, size);
			block = successor(block);
		}
	}
	t_zone *zone = add_page(state, type);
	if (zone == nullptr || first_block(zone)->size < size)
		return nullptr;
	return take(zone, first_block(zone), size);
}

inline void *add_tiny(State &state, size_t size) { return add_zone_block(state, TINY, size); }
inline void *add_small(State &state, size_t size) { return add_zone_block(state, SMALL, size); }

inline void *add_large(State &state, size_t size)
{
	const size_t length = length_for(size + 64);
	t_zone *zone = map(length);
	if (zone == nullptr)
		return nullptr;
	zone->size = length;
	zone->type = LARGE;
	zone->prev = nullptr;
	push(&state.large, zone);
	write_header(first_block(zone), length - 64, true, zone);
	return bytes(zone) + 64;
}

inline void *malloc(State &state, size_t size)
{
	size = size == 0 ? 16 : (size + 15) & ~size_t{15};
	if (size <= 64)
		return add_tiny(state, size);
	if (size <= 4096)
		return add_small(state, size);
	return add_large(state, size);
}

// An aligned allocation (alignment a power of two up to one page): a TINY
// or SMALL request is carved out of the first free block, in first-fit
// order, whose payload holds an aligned payload address with room in
// front for a free block of at least 16 bytes, or with nothing in front;
// what lies in front stays that free block. Any other
// request gets a mapping of its own whose block holds, 32 bytes in front of
// the aligned payload, a second header: allocated, the bytes from there to
// the mapping's end.
inline size_t aligned_gap(t_block *block, size_t alignment)
{
	const size_t payload = reinterpret_cast<uintptr_t>(payload_of(block));
	size_t gap = (alignment - payload % alignment) % alignment;
	if (gap != 0 && gap < 48)
		gap += alignment;
	return gap;
}

inline void *carve(t_zone *zone, t_block *block, size_t gap, size_t size)
{
	if (gap == 0)
		return take(zone, block, size);
	t_block *aligned = reinterpret_cast<t_block *>(bytes(block) + gap);
	write_header(aligned, block->size - gap, false, zone);
	block->size = gap - 32;
	return take(zone, aligned, size);
}

inline void *memalign(State &state, size_t alignment, size_t size)
{
	size = size == 0 ? 16 : (size + 15) & ~size_t{15};
	if (alignment <= 16)
		return malloc(state, size);
	if (size <= 4096)
	{
		const t_zone_type type = size <= 64 ? TINY : SMALL;
		for (t_zone *zone = *state.head(type); zone != nullptr; zone = zone->next)
			for (t_block *block = first_block(zone); bytes(block) + 32 <= zone_end(zone); block = successor(block))
			{
				const size_t gap = aligned_gap(block, alignment);
				if (!(block->allocated & 1) && block->size >= gap && block->size - gap >= size)
					return carve(zone, block, gap, size);
			}
		t_zone *zone = add_page(state, type);
		if (zone == nullptr)
			return nullptr;
		const size_t gap = aligned_gap(first_block(zone), alignment);
		if (first_block(zone)->size < gap || first_block(zone)->size - gap < size)
			return nullptr;
		return carve(zone, first_block(zone), gap, size);
	}
	if (alignment <= 64)
		return add_large(state, size);
	void *start = add_large(state, size + 32 + alignment);
	if (start == nullptr)
		return nullptr;
	t_zone *zone = block_of(start)->zone;
	char *payload = bytes(zone) + (96 + alignment - 1) / alignment * alignment;
	write_header(block_of(payload), static_cast<size_t>(zone_end(zone) - payload), true, zone);
	return payload;
}

inline void defrag_zone(State &state, t_zone *zone)
{
	char *limit = zone_end(zone) - 32;
	t_block *block = first_block(zone);
	while (bytes(block) + block->size < limit)
	{
		t_block *next = successor(block);
		if (!(block->allocated & 1) && !(next->allocated & 1))
			block->size += 32 + next->size;
		else
			block = next;
	}
	if (block != first_block(zone) || (block->allocated & 1))
		return;
	t_zone **head = state.head(zone->type);
	if (*head == zone && zone->next == nullptr)
		return;
	unlink(head, zone);
	munmap(zone, zone->size);
}

inline void free(State &state, void *p)
{
	if (p == nullptr)
		return;
	t_block *block = block_of(p);
	t_zone *zone = block->zone;
	if (zone->type == LARGE)
	{
		unlink(&state.large, zone);
		munmap(zone, zone->size);
		return;
	}
	block->allocated = 0;
	defrag_zone(state, zone);
}

// The block at p resized in place to size bytes (rounded), or null, with
// nothing changed, when it must move: a LARGE block, a class that no
// longer fits, or a free successor too short to grow into.
inline void *resized_in_place(void *p, size_t size)
{
	if (size % 16 != 0)
		size = (size / 16 + 1) * 16;
	t_block *block = block_of(p);
	t_zone *zone = block->zone;
	const bool upgraded = (size > 4096 && zone->type != LARGE) || (size > 64 && zone->type != SMALL);
	if (zone->type == LARGE || upgraded)
		return nullptr;
	t_block *next = successor(block);
	if (bytes(next) > zone_end(zone) - 32)
		next = nullptr;
	const bool next_free = next != nullptr && !(next->allocated & 1);
	if (size > block->size)
	{
		if (!next_free || block->size + 32 + next->size < size)
			return nullptr;
		const size_t total = block->size + 32 + next->size;
		if (total - size > 32)
		{
			write_header(reinterpret_cast<t_block *>(bytes(block) + 32 + size), total - size - 32, false, zone);
			block->size = size;
		}
		else
			block->size = total;
		return p;
	}
	size_t surplus = block->size - size;
	if (next_free)
		surplus += 32 + next->size;
	if (surplus > 32)
	{
		write_header(reinterpret_cast<t_block *>(bytes(block) + 32 + size), surplus - 32, false, zone);
		block->size = size;
	}
	return p;
}

inline void *realloc(State &state, void *p, size_t size)
{
	if (p == nullptr)
		return malloc(state, size);
	if (size == 0)
	{
		free(state, p);
		return nullptr;
	}
	if (resized_in_place(p, size) != nullptr)
		return p;
	const size_t limit = size;
	if (size % 16 != 0)
		size = (size / 16 + 1) * 16;
	t_block *block = block_of(p);
	void *moved = malloc(state, size);
	if (moved == nullptr)
		return nullptr;
	memcpy(moved, p, limit <= block->size ? limit : block->size);
	free(state, p);
	return moved;
}

}  // namespace zu_test::literal

#endif
