// The mapping cache: zone mappings that the lists have let go of (a LARGE
// block's release, an emptied TINY or SMALL zone's reclaim) are kept for a
// while and handed out again for a request of exactly the same length,
// which saves the mmap, the munmap and the page faults in between.
//
// A mapping taken from the cache reads as zero everywhere, byte for byte
// what a fresh mapping holds, so nothing in the headers, the lists or the
// dump can tell the two apart; only the address differs (a reused mapping
// lies where it lay before). Its pages are as the system made them, too:
// a mapping in which the program changed some is not kept (unaltered).
//
// Bounds: kMaxBytes of address space in all; a mapping longer than
// kMaxResidentEntry gives its pages back to the system as it enters
// (MADV_DONTNEED), so the resident memory the cache holds is at most
// kMaxResidentBytes. An entry unused for kMaxAgeSeconds or kMaxAgeCalls
// allocator calls is unmapped; the age is checked on allocator calls
// (there is no thread of its own), so a process that stops calling the
// allocator keeps what is cached, within the bounds.
//
// Every function here runs under g_mut.
#ifndef ZU_MAPPING_CACHE_H
#define ZU_MAPPING_CACHE_H

#include <cstddef>
#include <cstdint>

#include "zu_lock.h"

namespace zu {

namespace mapping_cache {

constexpr size_t kMaxBytes = size_t{64} << 20;
constexpr size_t kMaxResidentEntry = size_t{1} << 20;
constexpr size_t kMaxResidentBytes = size_t{16} << 20;
// keep() makes room by letting the oldest entries go, and an empty cache
// must take any mapping it is offered.
static_assert(kMaxResidentEntry <= kMaxResidentBytes && kMaxResidentBytes <= kMaxBytes);
// Entries at most: enough that a program which frees and asks for blocks
// of a few dozen lengths in turn finds its length most of the time.
constexpr size_t kSlots = 256;
// A mapping of at most this many pages is cleared whole on reuse, without
// asking the system which of its pages are resident.
constexpr size_t kClearedWhole = 4;
// A longer one of at most this many bytes, cleared twice before, is read
// whole on reuse and cleared where it holds a nonzero byte, without a
// system call.
constexpr size_t kScannedBytes = size_t{128} << 10;
constexpr uint64_t kMaxAgeSeconds = 2;
constexpr uint64_t kMaxAgeCalls = uint64_t{1} << 20;
// Calls between two looks at the ages.
constexpr uint32_t kCheckInterval = 4096;

// A mapping of exactly length bytes, all zero, or null when none is cached.
// A caller that writes bytes [rewritten, end) of it before anything reads
// them says so, and those may be left as they were.
[[nodiscard]] void *take(size_t length, size_t rewritten = 0, size_t end = 0) ZU_REQUIRES(g_mut);
// Keeps the mapping; false when it does not fit the bounds, or its pages
// could not be given back to the system, and the caller must unmap it.
// errno is left as it was.
[[nodiscard]] bool keep(void *mapping, size_t length) ZU_REQUIRES(g_mut);

// True when [mapping, mapping + length) is still one mapping of the
// system's, as mmap made it. A program that changed how the system treats
// some of the pages it was given (their protection, locking, what a fork
// does with them) has split it in the system's map, and those pages would
// carry the change into whichever block the mapping served next: such a
// mapping goes back to the system instead.
//
// The probe grows the mapping in place by growth bytes, no move allowed:
// the system first asks that the range lie within one entry of its map,
// and fails with EFAULT when it does not; any other answer says it does.
// A growth of kNeverInPlace (64 TiB) does not fit (addresses and commit
// both run out first), so the call changes nothing: a growth that fits,
// into free addresses behind the mapping, and its unmapping cost several
// times the probe; one that fits all the same is given back. Where a limit on
// the data segment is set, the system logs a warning (once) for a growth
// past it, so probe_growth() is one page there, and a mapping that grew
// gives the page back. One system call, which leaves the mapping as it
// was and errno too.
constexpr size_t kNeverInPlace = size_t{1} << 46;
[[nodiscard]] size_t probe_growth();
// The growth for the limits in force now; probe_growth() is its answer at
// the process's first probe.
[[nodiscard]] size_t growth_for_limits();
[[nodiscard]] bool unaltered(void *mapping, size_t length, size_t growth);
[[nodiscard]] inline bool unaltered(void *mapping, size_t length)
{
	return unaltered(mapping, length, probe_growth());
}

// Written on every call while the cache holds something: a cache line of
// its own, so that the threads that read what lies beside it (the mutex's
// address, on every call and while they wait) do not lose their copies.
struct alignas(64) Clock
{
	size_t cached_bytes;
	uint32_t calls_to_check;
};
static_assert(sizeof(Clock) == 64);
extern Clock g_clock __attribute__((visibility("hidden")));

void check_ages() ZU_REQUIRES(g_mut);

// Bytes of address space that the cache holds now.
[[nodiscard]] inline size_t held_bytes() ZU_REQUIRES(g_mut)
{
	return g_clock.cached_bytes;
}

// A mapping is about to be unmapped, or moved away from where it lies (a
// zone's that the cache did not keep, or one of the cache's own): the
// count of its clearings goes, so that a mapping the system hands out
// there next starts from none.
void unmapping(const void *mapping) ZU_REQUIRES(g_mut);

// One allocator call: now and then, the entries past their age go.
inline void on_call() ZU_REQUIRES(g_mut)
{
	if (g_clock.cached_bytes != 0 && --g_clock.calls_to_check == 0)
		check_ages();
}

// What the cache holds now, and how often it has served a request.
struct Stats
{
	size_t entries;
	size_t bytes;
	uint64_t reuses;
	uint64_t reads;  // of the reuses, those cleared by reading, with no system call
};
[[nodiscard]] Stats stats() ZU_REQUIRES(g_mut);

}  // namespace mapping_cache

// Unmaps everything the cache holds (for malloc_trim and for tests).
void drain_mapping_cache() ZU_REQUIRES(g_mut);

}  // namespace zu

#endif
