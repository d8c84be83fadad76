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
// Lock rule: g_mut guards g_state and every header. The entry points
// (malloc, free, realloc) take it; every routine declared here runs under
// the caller's hold unless its comment says otherwise, and none of them
// calls anything that allocates.
#ifndef ZU_MALLOC_INTERNAL_H
#define ZU_MALLOC_INTERNAL_H

#include <pthread.h>

#include <cstddef>
#include <cstdint>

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

ZU_EXPORT extern t_alloc_state g_state;
ZU_EXPORT extern pthread_mutex_t g_mut;

// Maps a fresh TINY or SMALL zone, one free block, at the head of its list.
ZU_EXPORT t_zone *add_page(t_zone_type type);
// First fit over the class's zones, newest first, splitting the block taken.
ZU_EXPORT void *add_tiny(size_t size);
ZU_EXPORT void *add_small(size_t size);
// One mapping of its own for the block.
ZU_EXPORT void *add_large(size_t size);
// Merges every run of free blocks in zone and unmaps the zone when it has
// become wholly free, unless it is the only zone of its class.
ZU_EXPORT void defrag_zone(t_zone *zone);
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
// True when a whole header fits at block inside zone.
inline bool header_fits(t_zone *zone, t_block *block)
{
	return bytes(block) + BLOCK_HEADER_SIZE <= zone_end(zone);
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

// Holds g_mut for its lifetime; unlock()/lock() open a window in which the
// holder may call the entry points, which take the mutex themselves.
class [[nodiscard]] MutexGuard
{
public:
	explicit MutexGuard(pthread_mutex_t &mutex) : mutex_(mutex) { lock(); }
	~MutexGuard()
	{
		if (held_)
			pthread_mutex_unlock(&mutex_);
	}
	MutexGuard(const MutexGuard &) = delete;
	MutexGuard &operator=(const MutexGuard &) = delete;
	// A holder keeps the lock for a short while, so a contender spins a
	// little before it sleeps in the kernel: sleeping makes every release
	// a wake-up call and the threads queue behind one another.
	void lock()
	{
		for (int spin = 0; spin < kSpins; ++spin)
		{
			// Reads only (glibc's lock word) until the lock looks free, so
			// waiting does not take the cache line from the holder.
			if (__atomic_load_n(&mutex_.__data.__lock, __ATOMIC_RELAXED) == 0
				&& pthread_mutex_trylock(&mutex_) == 0)
			{
				held_ = true;
				return;
			}
			__builtin_ia32_pause();
		}
		pthread_mutex_lock(&mutex_);
		held_ = true;
	}
	void unlock()
	{
		held_ = false;
		pthread_mutex_unlock(&mutex_);
	}

private:
	static constexpr int kSpins = 300;
	pthread_mutex_t &mutex_;
	bool held_ = false;
};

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

// Building blocks shared by the allocation routines (g_mut held).
[[nodiscard]] t_zone *map_zone(size_t length);
void push_zone(t_zone **head, t_zone *zone);
// Hands out block for size bytes, splitting off a remainder of more than
// one header as a free block behind it.
void *take_block(t_zone *zone, t_block *block, size_t size);
// Maps a LARGE zone for request bytes (one page more than the whole pages
// in it) with its one allocated block, at the head of the LARGE list.
[[nodiscard]] t_zone *map_large_zone(size_t request);
// What malloc does: rounds, takes g_mut and serves the request; null when
// it cannot be rounded or served. Takes the lock itself.
[[nodiscard]] void *allocate(size_t size);
// What free does: takes g_mut and releases ptr (null does nothing).
void release(void *ptr);
// Serves a rounded, nonzero request from its class.
[[nodiscard]] void *allocate_locked(size_t size);

// Mapping length for a request: one page more than the whole pages in it.
// False when the length does not fit in a size_t.
[[nodiscard]] bool mapping_length(size_t request, size_t *length);

}  // namespace zu

#endif
