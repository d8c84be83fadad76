// Aligned allocation: posix_memalign, aligned_alloc, memalign, valloc and
// pvalloc, all within the zone and block format.
//
// Alignments up to 16 are plain allocations: every payload is 16-byte
// aligned already. Larger alignments:
//  - TINY and SMALL requests (alignment up to one page) are carved out of a
//    free block, first fit as usual: the allocated block starts at the
//    first aligned payload address that leaves room in front for a free
//    block of at least 16 bytes (or for nothing), and the gap in front
//    stays behind as that free block. free, realloc and the dump see an
//    ordinary block. The gap is never a bare header: a free block of 0
//    bytes could hold nothing, and would keep its zone out of the index's
//    bitmaps.
//  - LARGE requests (and alignments beyond a page) get a LARGE zone whose
//    one block covers the mapping as always. The aligned payload lies
//    inside that block's payload, and a second header 32 bytes in front of
//    it names the same zone and records the bytes from the payload to the
//    end of the mapping. free and realloc only ever read the header in
//    front of a pointer and its zone, so both work unchanged; the dump
//    walks the zone's one block and shows the second header as payload.
#include <cerrno>
#include <cstdint>
#include <unistd.h>

#include "index/zu_index.h"
#include "zu_block_ops.h"
#include "zu_check.h"
#include "zu_combine.h"
#include "zu_malloc_internal.h"
#include "zu_site_table.h"
#include "zu_walk.h"
#include "zu_watch.h"
#include "zu_zone_ops.h"
#include "zu_zone_registry.h"

using namespace zu;

namespace {

constexpr size_t kLargestCarvedAlignment = 4096;

[[nodiscard]] bool is_power_of_two(size_t value)
{
	return value != 0 && (value & (value - 1)) == 0;
}

// Bytes from a free block's payload to the first aligned payload address
// that leaves room for the gap's own header and 16 bytes behind it (a gap
// of 0 needs none).
size_t gap_for(t_block *block, size_t alignment)
{
	const uintptr_t payload = reinterpret_cast<uintptr_t>(payload_of(block));
	size_t gap = (alignment - payload % alignment) % alignment;
	if (gap != 0 && gap < BLOCK_HEADER_SIZE + ALIGNMENT)
		gap += alignment;
	return gap;
}

// First fit, newest zone first, lowest address first, for an aligned
// payload; a fresh zone when none has room. Whether a free block has room
// depends on its address, so each zone's free blocks of at least size
// bytes are tried in turn: from the index's maps or tree, each one checked
// as a first fit's block is, or by the walk over the zone's headers. In an
// indexed class only the zones that the index's order says may have such
// a block are looked at (newest first, as the list runs); a zone without
// one can hold no aligned block of size bytes either.
void *first_fit_aligned(t_zone_type type, size_t size, size_t alignment) ZU_REQUIRES(g_mut)
{
	auto fits = [&](t_block *block) {
		if (is_allocated(block))
			return false;
		const size_t gap = gap_for(block, alignment);
		return block->size >= gap && block->size - gap >= size;
	};
	const bool indexed = index::ready(type);
	t_zone *found = nullptr;
	t_block *block = nullptr;
	// The lambdas run within this call, under its hold of g_mut.
	auto search = [&](t_zone *zone) ZU_NO_THREAD_SAFETY_ANALYSIS {
		registry::ZoneEntry *checked = check::walked_zone(zone);
		// Every block that the index names is checked before its header is
		// read: one that an overflow marked allocated is reported, not
		// passed by.
		auto named_fits = [&](t_block *candidate) ZU_NO_THREAD_SAFETY_ANALYSIS {
			check::fit(checked, candidate, 0);
			return fits(candidate);
		};
		if (!indexed || !index::find_free_block(zone, size, named_fits, &block))
			block = walk::find_block(zone, checked, fits);
		found = zone;
		return block != nullptr;
	};
	if (indexed)
		index::each_zone_for(type, size, search);
	else
		for (t_zone *zone = *list_head(type); zone != nullptr && !search(zone); zone = zone->next)
			;
	if (block != nullptr)
		return carve_aligned(found, block, gap_for(block, alignment), size);
	t_zone *zone = add_page(type);
	if (zone == nullptr)
		return nullptr;
	block = first_block(zone);
	const size_t gap = gap_for(block, alignment);
	if (block->size < gap || block->size - gap < size)
		return nullptr;
	return carve_aligned(zone, block, gap, size);
}

void *large_aligned(size_t size, size_t alignment) ZU_REQUIRES(g_mut)
{
	constexpr size_t overhead = ZONE_HEADER_SIZE + 2 * BLOCK_HEADER_SIZE;
	if (size > SIZE_MAX - overhead - alignment)
	{
		errno = ENOMEM;
		return nullptr;
	}
	t_zone *zone = map_large_zone(size + overhead + alignment);
	if (zone == nullptr)
		return nullptr;
	const uintptr_t lowest = reinterpret_cast<uintptr_t>(zone) + overhead;
	char *payload = reinterpret_cast<char *>((lowest + alignment - 1) & ~(alignment - 1));
	write_header(block_of(payload), static_cast<size_t>(zone_end(zone) - payload), true, zone);
	if (check::enabled() && !registry::set_aligned(zone, block_of(payload)))
	{
		release_large_zone(zone);
		errno = ENOMEM;
		return nullptr;
	}
	return payload;
}

// alignment is a power of two. Null when the request cannot be served.
void *serve_aligned_locked(size_t alignment, size_t rounded) ZU_REQUIRES(g_mut)
{
	if (alignment <= ALIGNMENT)
		return allocate_locked(rounded);
	if (rounded <= SMALL_MAX && alignment <= kLargestCarvedAlignment)
		return first_fit_aligned(rounded <= TINY_MAX ? TINY : SMALL, rounded, alignment);
	if (alignment <= 64)
		return add_large(rounded);
	return large_aligned(rounded, alignment);
}

void *aligned_allocate(size_t alignment, size_t size, void *caller)
{
	size_t rounded;
	void *block = nullptr;
	if (round_request(size, &rounded))
	{
		const Site site(caller);
		auto serve = [&]() ZU_NO_THREAD_SAFETY_ANALYSIS {
			check::entering("memalign", nullptr);
			block = serve_aligned_locked(alignment, rounded);
			sites::handed_out(block, site);
			combine::ran(ZU_LOGGED_ALIGNED, rounded, alignment, nullptr, block);
		};
		combine::call(serve);
	}
	else
		errno = ENOMEM;
	if (block == nullptr)
		stats::count_refused();
	return block;
}

// The errno convention of the functions that return a pointer.
void *aligned_or_enomem(size_t alignment, size_t size, void *caller)
{
	void *block = aligned_allocate(alignment, size, caller);
	if (block == nullptr)
		errno = ENOMEM;
	return block;
}

}  // namespace

extern "C" int posix_memalign(void **out, size_t alignment, size_t size) noexcept
{
	on_entry(Call::posix_memalign);
	if (!is_power_of_two(alignment) || alignment % sizeof(void *) != 0)
		return EINVAL;
	const int saved_errno = errno;
	void *block = aligned_allocate(alignment, size, __builtin_return_address(0));
	errno = saved_errno;
	if (block == nullptr)
		return ENOMEM;
	*out = block;
	return 0;
}

extern "C" void *aligned_alloc(size_t alignment, size_t size) noexcept
{
	on_entry(Call::aligned_alloc);
	if (!is_power_of_two(alignment))
	{
		errno = EINVAL;
		return nullptr;
	}
	return aligned_or_enomem(alignment, size, __builtin_return_address(0));
}

// Any alignment is accepted and raised to the next power of two.
extern "C" void *memalign(size_t alignment, size_t size) noexcept
{
	on_entry(Call::memalign);
	if (alignment > (SIZE_MAX >> 1) + 1)
	{
		errno = EINVAL;
		return nullptr;
	}
	size_t power = 1;
	while (power < alignment)
		power <<= 1;
	return aligned_or_enomem(power, size, __builtin_return_address(0));
}

extern "C" void *valloc(size_t size) noexcept
{
	on_entry(Call::valloc);
	return aligned_or_enomem(static_cast<size_t>(getpagesize()), size, __builtin_return_address(0));
}

// The size rounded up to whole pages; 0 becomes one page.
extern "C" void *pvalloc(size_t size) noexcept
{
	on_entry(Call::pvalloc);
	const size_t page = static_cast<size_t>(getpagesize());
	if (size > SIZE_MAX - (page - 1))
	{
		errno = ENOMEM;
		return nullptr;
	}
	const size_t pages = size == 0 ? page : (size + page - 1) & ~(page - 1);
	return aligned_or_enomem(page, pages, __builtin_return_address(0));
}
