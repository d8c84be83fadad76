// Zone operations (see zu_zone_ops.h).
#include "zu_zone_ops.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "index/zu_index.h"
#include "zu_check.h"
#include "zu_zone_registry.h"

namespace zu {

namespace {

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

// free must leave errno as it found it, munmap included.
void unmap_zone(t_zone *zone)
{
	const int saved_errno = errno;
	munmap(zone, zone->size);
	errno = saved_errno;
}

}  // namespace

bool mapping_length(size_t request, size_t *length)
{
	const size_t page = static_cast<size_t>(getpagesize());
	const size_t pages = request / page + 1;
	if (pages > SIZE_MAX / page)
		return false;
	*length = pages * page;
	return true;
}

t_zone *new_zone(t_zone_type type, size_t request, bool allocated)
{
	size_t length;
	if (!mapping_length(request, &length))
	{
		errno = ENOMEM;
		return nullptr;
	}
	t_zone *zone = map_zone(length);
	if (zone == nullptr)
		return nullptr;
	zone->size = length;
	zone->type = type;
	zone->prev = nullptr;
	write_header(first_block(zone), length - ZONE_HEADER_SIZE - BLOCK_HEADER_SIZE, allocated, zone);
	// A zone that cannot be checked is not made.
	if (check::enabled() && !registry::add(zone))
	{
		unmap_zone(zone);
		errno = ENOMEM;
		return nullptr;
	}
	push_zone(list_head(type), zone);
	return zone;
}

t_zone *map_large_zone(size_t request)
{
	return new_zone(LARGE, request, true);
}

void release_large_zone(t_zone *zone)
{
	check::links(&g_state.large, zone);
	registry::remove(zone);
	unlink_zone(&g_state.large, zone);
	unmap_zone(zone);
}

void reclaim_if_empty(t_zone *zone)
{
	t_block *first = first_block(zone);
	if (is_allocated(first) || BLOCK_HEADER_SIZE + first->size != zone->size - ZONE_HEADER_SIZE)
		return;
	t_zone **head = list_head(zone->type);
	if ((*head == zone && zone->next == nullptr) || zone == g_zone_being_printed)
		return;
	check::links(head, zone);
	index::zone_removed(zone);
	registry::remove(zone);
	unlink_zone(head, zone);
	unmap_zone(zone);
}

}  // namespace zu
