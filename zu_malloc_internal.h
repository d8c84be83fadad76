// The allocator's in-memory format, its global state and its internal
// routines.
//
// Glossary:
//   zone    one anonymous mapping. TINY and SMALL zones are shared by many
//           blocks of their class; a LARGE zone holds exactly one block.
//   block   a 32-byte header followed by its payload. Blocks tile their
//           zone: the successor of a block lies at block + 32 + size.
//   payload what malloc hands out: the bytes right behind a block header.
//
// Lock rule (zu_lock.h): g_mut guards g_state and every header. The entry
// points take it; the routines marked ZU_REQUIRES(g_mut) run under the
// caller's hold, and none of them calls anything that allocates.
#ifndef ZU_MALLOC_INTERNAL_H
#define ZU_MALLOC_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "zu_lock.h"
#include "zu_malloc.h"

// Everything else in the library is hidden (-fvisibility=hidden).
#define ZU_EXPORT __attribute__((visibility("default")))

extern "C" {

typedef enum e_zone_type : uint32_t
{
	TINY = 0,
	SMALL = 1,
	LARGE = 2
}	t_zone_type;

typedef struct s_zone
{
	t_zone_type		type;
	// 4 bytes of padding, never written
	size_t			size;   // whole mapping, this header included
	struct s_zone	*next;
	struct s_zone	*prev;
}	t_zone;

typedef struct s_block
{
	size_t			size;       // payload bytes, header excluded
	unsigned char	allocated;  // 1 handed out, 0 free; tested by bit 0
	// 7 bytes of padding, never written
	t_zone			*zone;
	uint64_t		reserved;   // never read or written
}	t_block;

typedef struct s_alloc_state
{
	t_zone	*tiny;
	t_zone	*small;
	t_zone	*large;
}	t_alloc_state;

#ifdef ZU_MALLOC_BUILD
// Inside the library g_state means the state in use (zu_exported_state.cpp):
// a program's own symbol of that name cannot take it over.
}  // extern "C"
namespace zu {
extern t_alloc_state *g_state_in_use __attribute__((visibility("hidden")));
}
extern "C" {
#define g_state (*::zu::g_state_in_use)
#else
ZU_EXPORT extern t_alloc_state g_state;
#endif

// Maps a fresh TINY or SMALL zone, one free block, at the head of its list.
ZU_EXPORT t_zone *add_page(t_zone_type type) ZU_REQUIRES(g_mut);
// First fit over the class's zones, newest first, splitting the block taken.
ZU_EXPORT void *add_tiny(size_t size) ZU_REQUIRES(g_mut);
ZU_EXPORT void *add_small(size_t size) ZU_REQUIRES(g_mut);
// One mapping of its own for the block.
ZU_EXPORT void *add_large(size_t size) ZU_REQUIRES(g_mut);
// Merges every run of free blocks in zone and unmaps the zone when it has
// become wholly free, unless it is the only zone of its class.
ZU_EXPORT void defrag_zone(t_zone *zone) ZU_REQUIRES(g_mut);
// Dump routines: take no lock (zu_printf allocates through malloc).
ZU_EXPORT void print_all_zones(t_zone *zone, bool dump_free);
ZU_EXPORT void print_zone(t_zone *zone, bool dump_free);

// The standard entry points, declared by <stdlib.h> and <malloc.h>.
ZU_EXPORT void *malloc(size_t size) noexcept;
ZU_EXPORT void free(void *ptr) noexcept;
ZU_EXPORT void *realloc(void *ptr, size_t size) noexcept;
ZU_EXPORT void *calloc(size_t count, size_t size) noexcept;
ZU_EXPORT void *reallocarray(void *ptr, size_t count, size_t size) noexcept;
ZU_EXPORT int posix_memalign(void **out, size_t alignment, size_t size) noexcept;
ZU_EXPORT void *aligned_alloc(size_t alignment, size_t size) noexcept;
ZU_EXPORT void *memalign(size_t alignment, size_t size) noexcept;
ZU_EXPORT void *valloc(size_t size) noexcept;
ZU_EXPORT void *pvalloc(size_t size) noexcept;
ZU_EXPORT size_t malloc_usable_size(void *ptr) noexcept;
ZU_EXPORT void show_alloc_mem_ex(bool dump_free);
ZU_EXPORT int zu_malloc_dump(int fd, int format, int contents);

}  // extern "C"

namespace zu {

constexpr size_t ZONE_HEADER_SIZE = 32;
constexpr size_t BLOCK_HEADER_SIZE = 32;
constexpr size_t TINY_MAX = 64;
constexpr size_t SMALL_MAX = 4096;
constexpr size_t ZONE_BLOCK_COUNT = 100;
constexpr size_t TINY_ZONE_REQUEST =
	ZONE_BLOCK_COUNT * (TINY_MAX + BLOCK_HEADER_SIZE) + ZONE_HEADER_SIZE;
constexpr size_t SMALL_ZONE_REQUEST =
	ZONE_BLOCK_COUNT * (SMALL_MAX + BLOCK_HEADER_SIZE) + ZONE_HEADER_SIZE;
constexpr size_t HEXDUMP_WIDTH = 16;
// Payloads are handed out in multiples of this, which keeps them aligned.
constexpr size_t ALIGNMENT = 16;

static_assert(TINY_ZONE_REQUEST == 9632);
static_assert(SMALL_ZONE_REQUEST == 412832);
static_assert(sizeof(t_zone_type) == 4);
static_assert(sizeof(t_zone) == ZONE_HEADER_SIZE);
static_assert(offsetof(t_zone, type) == 0);
static_assert(offsetof(t_zone, size) == 8);
static_assert(offsetof(t_zone, next) == 16);
static_assert(offsetof(t_zone, prev) == 24);
static_assert(sizeof(t_block) == BLOCK_HEADER_SIZE);
static_assert(offsetof(t_block, size) == 0);
static_assert(offsetof(t_block, allocated) == 8);
static_assert(offsetof(t_block, zone) == 16);
static_assert(offsetof(t_block, reserved) == 24);
static_assert(sizeof(t_alloc_state) == 3 * sizeof(void *));

// Byte arithmetic on addresses.
inline char *bytes(void *p) { return static_cast<char *>(p); }
inline t_block *first_block(t_zone *zone)
{
	return reinterpret_cast<t_block *>(bytes(zone) + ZONE_HEADER_SIZE);
}
inline char *zone_end(t_zone *zone) { return bytes(zone) + zone->size; }
inline void *payload_of(t_block *block) { return bytes(block) + BLOCK_HEADER_SIZE; }
inline t_block *block_of(void *payload)
{
	return reinterpret_cast<t_block *>(bytes(payload) - BLOCK_HEADER_SIZE);
}
inline t_block *successor(t_block *block)
{
	return reinterpret_cast<t_block *>(bytes(block) + BLOCK_HEADER_SIZE + block->size);
}
inline bool is_allocated(const t_block *block) { return (block->allocated & 1) != 0; }
// True when a whole header fits at block inside zone, whose size is
// zone_size (from its header, or from elsewhere that knows it).
inline bool header_fits(t_zone *zone, t_block *block, size_t zone_size)
{
	return bytes(block) + BLOCK_HEADER_SIZE <= bytes(zone) + zone_size;
}
inline bool header_fits(t_zone *zone, t_block *block)
{
	return header_fits(zone, block, zone->size);
}

// Sets only size, allocated and zone: the padding and reserved bytes keep
// whatever lay there.
inline void write_header(t_block *block, size_t size, bool allocated, t_zone *zone)
{
	block->size = size;
	block->allocated = allocated ? 1 : 0;
	block->zone = zone;
}

// The head of the list that holds zones of this type.
inline t_zone **list_head(t_zone_type type)
{
	switch (type)
	{
	case TINY: return &g_state.tiny;
	case SMALL: return &g_state.small;
	default: return &g_state.large;
	}
}

// The class's name as the dumps print it.
constexpr const char *zone_kind(t_zone_type type)
{
	return type == TINY ? "tiny" : type == SMALL ? "small" : "large";
}

// Visits every zone of the lists in dump order: TINY, SMALL, LARGE, each
// newest first.
template <class Visit>
void for_each_zone(Visit visit)
{
	t_zone *const heads[] = {g_state.tiny, g_state.small, g_state.large};
	for (t_zone *head : heads)
		for (t_zone *zone = head; zone != nullptr; zone = zone->next)
			visit(zone);
}

// Takes zone out of the list whose head is *head.
inline void unlink_zone(t_zone **head, t_zone *zone)
{
	if (zone->prev != nullptr)
		zone->prev->next = zone->next;
	if (zone->next != nullptr)
		zone->next->prev = zone->prev;
	if (*head == zone)
		*head = zone->next;
}

// The zone that the dump is printing, if any. The dump's own formatting
// allocates and releases, and such a release must not unmap the zone under
// the dump's feet (a wholly free zone made by add_page would otherwise go).
// Written by the dump, which runs without the lock by contract.
extern t_zone *g_zone_being_printed __attribute__((visibility("hidden")));

// Rounds size up to a multiple of ALIGNMENT, 0 to one ALIGNMENT (a request
// of 0 bytes still gets a block of its own); false when it cannot be.
[[nodiscard]] inline bool round_request(size_t size, size_t *rounded)
{
	if (size > SIZE_MAX - (ALIGNMENT - 1))
		return false;
	*rounded = size == 0 ? ALIGNMENT : (size + ALIGNMENT - 1) & ~(ALIGNMENT - 1);
	return true;
}

struct Site;

// What malloc does: rounds, takes g_mut and serves the request, recording
// the block's site (zu_site.h); null when it cannot be rounded or served.
// caller is the entry point's return address: the site is captured only
// when sites are on, so an entry point that passes it on keeps its tail
// call.
[[nodiscard]] void *allocate(size_t size, void *caller) ZU_EXCLUDES(g_mut);
[[nodiscard]] void *allocate(size_t size, const Site &site) ZU_EXCLUDES(g_mut);
// What realloc does, the block's new size getting the caller's site.
[[nodiscard]] void *reallocate(void *ptr, size_t size, void *caller) ZU_EXCLUDES(g_mut);
// What free does: takes g_mut and releases ptr (null does nothing).
void release(void *ptr) ZU_EXCLUDES(g_mut);
// Serves a rounded, nonzero request from its class.
[[nodiscard]] void *allocate_locked(size_t size) ZU_REQUIRES(g_mut);

}  // namespace zu

#endif
