// The allocator's globals and the routines that create blocks: fresh zones
// (add_page), first fit with split inside TINY and SMALL zones (add_tiny,
// add_small) and one mapping per LARGE block (add_large). All of them run
// under g_mut, held by the caller.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "zu_index.h"
#include "zu_malloc_internal.h"
#include "zu_stats.h"

using namespace zu;

t_alloc_state g_state = {nullptr, nullptr, nullptr};
pthread_mutex_t g_mut = PTHREAD_MUTEX_INITIALIZER;

namespace zu {

bool mapping_length(size_t request, size_t *length)
{
	const size_t page = static_cast<size_t>(getpagesize());
	const size_t pages = request / page + 1;
	if (pages > SIZE_MAX / page)
		return false;
	*length = pages * page;
	return true;
}

t_zone *map_zone(size_t length)
{
	void *memory = mmap(nullptr, length, PROT_READ | PROT_WRITE,
		MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (memory == MAP_FAILED)
		return nullptr;
	return static_cast<t_zone *>(memory);
}

// New zones enter at the head, so a list runs from newest to oldest.
void push_zone(t_zone **head, t_zone *zone)
{
	zone->next = *head;
	if (*head != nullptr)
		(*head)->prev = zone;
	*head = zone;
}

// The split rule: a remainder of more than one header becomes a free block
// behind the request; a smaller one stays with the block.
void *take_block(t_zone *zone, t_block *block, size_t size)
{
	const size_t remainder = block->size - size;
	if (remainder > BLOCK_HEADER_SIZE)
	{
		t_block *rest = reinterpret_cast<t_block *>(bytes(payload_of(block)) + size);
		write_header(rest, remainder - BLOCK_HEADER_SIZE, false, zone);
		block->size = size;
		index::block_moved(zone, block, rest);
	}
	else
		index::block_taken(zone, block);
	block->allocated = 1;
	return payload_of(block);
}

// A fresh zone of type for request bytes, covered by one block, at the head
// of its list.
t_zone *new_zone(t_zone_type type, size_t request, bool allocated)
{
	size_t length;
	if (!mapping_length(request, &length))
		return nullptr;
	t_zone *zone = map_zone(length);
	if (zone == nullptr)
		return nullptr;
	zone->size = length;
	zone->type = type;
	zone->prev = nullptr;
	write_header(first_block(zone), length - ZONE_HEADER_SIZE - BLOCK_HEADER_SIZE, allocated, zone);
	push_zone(list_head(type), zone);
	stats::zone_mapped(zone);
	return zone;
}

t_zone *map_large_zone(size_t request)
{
	return new_zone(LARGE, request, true);
}

}  // namespace zu

namespace {

// The walk over the headers: first zone in list order, first block in
// address order, that is free and large enough.
t_block *walk_first_fit(t_zone_type type, size_t size)
{
	for (t_zone *zone = *list_head(type); zone != nullptr; zone = zone->next)
		for (t_block *block = first_block(zone); header_fits(zone, block); block = successor(block))
			if (!is_allocated(block) && block->size >= size)
				return block;
	return nullptr;
}

// add_tiny and add_small. The index finds the first-fit block at once; a
// class without an index is walked.
void *first_fit(t_zone_type type, size_t size)
{
	t_block *block = index::ready(type) ? index::find_first_fit(type, size) : walk_first_fit(type, size);
	if (block != nullptr)
		return take_block(block->zone, block, size);
	t_zone *zone = add_page(type);
	if (zone == nullptr || first_block(zone)->size < size)
		return nullptr;
	return take_block(zone, first_block(zone), size);
}

}  // namespace

extern "C" t_zone *add_page(t_zone_type type)
{
	size_t request;
	if (type == TINY)
		request = TINY_ZONE_REQUEST;
	else if (type == SMALL)
		request = SMALL_ZONE_REQUEST;
	else
		return nullptr;
	t_zone *zone = new_zone(type, request, false);
	if (zone != nullptr)
		index::zone_added(zone);
	return zone;
}

extern "C" void *add_tiny(size_t size)
{
	return first_fit(TINY, size);
}

extern "C" void *add_small(size_t size)
{
	return first_fit(SMALL, size);
}

// A request within 64 bytes of SIZE_MAX, or whose length would not fit,
// is refused before anything is mapped.
extern "C" void *add_large(size_t size)
{
	constexpr size_t overhead = ZONE_HEADER_SIZE + BLOCK_HEADER_SIZE;
	t_zone *zone = size > SIZE_MAX - overhead ? nullptr : map_large_zone(size + overhead);
	return zone == nullptr ? nullptr : payload_of(first_block(zone));
}
