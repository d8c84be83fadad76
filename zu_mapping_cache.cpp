// The mapping cache (see zu_mapping_cache.h).
//
// A handful of slots searched in full: the cache holds few entries, and
// every search comes with a mapping made or let go, which is far dearer.
//
// Zeroing on reuse: a mapping that kept its pages may hold anything in the
// pages that are resident, and nothing elsewhere except in pages the
// system swapped out. A mapping of a few pages is cleared whole. A longer
// one is cleared where it holds a nonzero byte, 4 KiB at a time, each
// piece read first: reading brings a swapped page back, and maps a page
// never touched to the system's zero page, which costs no memory. But the
// first read of a page never touched is a fault, so a mapping is read whole
// only from its third clearing on, and only up to kScannedBytes: a program
// that has reused a mapping twice tends to reuse it again and again, and
// its third clearing faults in the pages never touched once, for all the
// clearings after it. Any other mapping asks the system which of its pages
// are resident (mincore), is read up to the end of the last one, and gives
// back everything behind it (MADV_DONTNEED), after which that reads as
// zero: two system calls, which cost more than reading a few dozen pages.
// A block used at the front of a zone only costs the clearing of its own
// pages.
#include "zu_mapping_cache.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <emmintrin.h>

#include <cerrno>
#include <cstring>

#include "zu_page_settings.h"

namespace zu {

namespace mapping_cache {

Clock g_clock = {0, kCheckInterval};

namespace {

struct Entry
{
	void *mapping;      // null: the slot is empty
	size_t length;
	bool resident;      // kept its pages: may hold nonzero bytes
	uint64_t call_stamp;
	uint64_t time_stamp;
};

Entry g_entries[kSlots];
// The entries' lengths again, 0 for an empty slot, packed so that a
// request's look for its length, or keep()'s for an empty slot, reads
// 1 KiB four slots at a time rather than every entry.
static_assert(kMaxBytes <= UINT32_MAX && kSlots % 4 == 0);
alignas(16) uint32_t g_lengths[kSlots];
size_t g_resident_bytes = 0;
uint64_t g_calls = 0;   // allocator calls, counted while the cache holds something
uint64_t g_reuses = 0;
uint64_t g_reads = 0;   // reuses cleared by reading alone

// How often each mapping of up to kScannedBytes has been cleared, by the
// hash of its address: an entry is the address with the count in its low
// bits (at most kCountMask), and it goes when its mapping is unmapped. A
// mapping whose entry another took only starts its count again: the table
// has room for three times the mappings of a heap of a thousand large
// blocks beside a full cache, so that this stays rare.
constexpr unsigned kClearedBits = 12;
constexpr uintptr_t kCountMask = 3;
constexpr uintptr_t kScannedFrom = 2;
uintptr_t g_cleared[size_t{1} << kClearedBits];

[[nodiscard]] uintptr_t &cleared_slot(const void *mapping)
{
	const uint64_t hash = (reinterpret_cast<uintptr_t>(mapping) >> 12) * uint64_t{0x9e3779b97f4a7c15};
	return g_cleared[hash >> (64 - kClearedBits)];
}

// Counts one more clearing of mapping; true when it has been cleared
// often enough before to be read instead.
[[nodiscard]] bool cleared_often(const void *mapping)
{
	uintptr_t &slot = cleared_slot(mapping);
	const uintptr_t address = reinterpret_cast<uintptr_t>(mapping);
	const uintptr_t count = (slot & ~kCountMask) == address ? slot & kCountMask : 0;
	slot = address | (count < kCountMask ? count + 1 : count);
	return count >= kScannedFrom;
}

uint64_t seconds_now()
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
	return static_cast<uint64_t>(now.tv_sec);
}

uint64_t calls_now()
{
	return g_calls + (kCheckInterval - g_clock.calls_to_check);
}

// Calls visit(entry) for every slot whose length is `length` (0: the
// empty ones), while it returns true.
template <class Visit>
void each_of_length(size_t length, Visit visit)
{
	const __m128i wanted = _mm_set1_epi32(static_cast<int>(static_cast<uint32_t>(length)));
	for (size_t i = 0; i < kSlots; i += 4)
	{
		const __m128i lengths = _mm_load_si128(reinterpret_cast<const __m128i *>(&g_lengths[i]));
		for (unsigned mask = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(lengths, wanted))));
			mask != 0; mask &= mask - 1)
			if (!visit(g_entries[i + static_cast<size_t>(__builtin_ctz(mask))]))
				return;
	}
}

void forget(Entry &entry)
{
	g_clock.cached_bytes -= entry.length;
	if (entry.resident)
		g_resident_bytes -= entry.length;
	entry.mapping = nullptr;
	g_lengths[&entry - g_entries] = 0;
}

void unmap(Entry &entry) ZU_REQUIRES(g_mut)
{
	unmapping(entry.mapping);
	munmap(entry.mapping, entry.length);
	forget(entry);
}

Entry *oldest()
{
	Entry *found = nullptr;
	for (Entry &entry : g_entries)
		if (entry.mapping != nullptr && (found == nullptr || entry.call_stamp < found->call_stamp))
			found = &entry;
	return found;
}

size_t page_size()
{
	static const size_t page = static_cast<size_t>(getpagesize());
	return page;
}

constexpr size_t kPiece = 4096;

// True when the 16-byte-aligned bytes hold a nonzero byte; length is a
// multiple of 64. Read here rather than by memcmp against zeros: a call
// into the C library's memcmp brings its pages, and those around them,
// into a program that may use none of them.
[[nodiscard]] bool holds_nonzero(const unsigned char *bytes, size_t length)
{
	const __m128i *at = reinterpret_cast<const __m128i *>(bytes);
	const __m128i *end = at + length / sizeof(__m128i);
	for (; at < end; at += 4)
	{
		const __m128i any = _mm_or_si128(_mm_or_si128(at[0], at[1]), _mm_or_si128(at[2], at[3]));
		if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) != 0xffff)
			return true;
	}
	return false;
}

// Clears the 4 KiB pieces of a page-aligned mapping that hold a nonzero
// byte.
void clear_scanned(void *mapping, size_t length)
{
	unsigned char *bytes = static_cast<unsigned char *>(mapping);
	for (size_t at = 0; at < length; at += kPiece)
		if (holds_nonzero(bytes + at, kPiece))
			memset(bytes + at, 0, kPiece);
}

// Makes a mapping that kept its pages read as zero again, but for bytes
// [rewritten, end) of it, which the caller writes before anything reads
// them (0 and 0: none): what lies in front of them is cleared, and the
// pages from the one that holds end on as below. A mapping of a few pages
// is cleared whole: a block that needs a mapping of its own has most
// likely touched all of so few pages, and reading them first would cost
// more than their clearing.
void clear(void *mapping, size_t length, size_t rewritten, size_t end)
{
	const size_t page = page_size();
	unsigned char *bytes = static_cast<unsigned char *>(mapping);
	memset(bytes, 0, rewritten);
	const size_t from = end & ~(page - 1);
	unsigned char *const tail = bytes + from;
	const size_t tail_length = length - from;
	const size_t pages = tail_length / page;
	if (pages <= kClearedWhole)
	{
		memset(tail, 0, tail_length);
		return;
	}
	if (length <= kScannedBytes && cleared_often(mapping))
	{
		++g_reads;
		clear_scanned(tail, tail_length);
		return;
	}
	unsigned char resident[kMaxResidentEntry / 4096];
	size_t dirty = tail_length;
	if (pages <= sizeof resident && mincore(tail, tail_length, resident) == 0)
	{
		dirty = 0;
		for (size_t i = pages; i-- > 0;)
			if (resident[i] & 1)
			{
				dirty = (i + 1) * page;
				break;
			}
	}
	clear_scanned(tail, dirty);
	if (dirty < tail_length)
		madvise(tail + dirty, tail_length - dirty, MADV_DONTNEED);
}

}  // namespace

void *take(size_t length, size_t rewritten, size_t end)
{
	Entry *found = nullptr;
	if (length > kMaxBytes)
		return nullptr;
	// Locked since they entered, and a fresh mapping may not be: given back.
	if (!page_settings::keeping())
	{
		if (g_clock.cached_bytes != 0)
			drain_mapping_cache();
		return nullptr;
	}
	each_of_length(length, [&found](Entry &entry) {
		if (found == nullptr || entry.call_stamp > found->call_stamp)
			found = &entry;
		return true;
	});
	if (found == nullptr)
		return nullptr;
	void *mapping = found->mapping;
	const bool resident = found->resident;
	forget(*found);
	if (resident)
		clear(mapping, length, rewritten, end);
	++g_reuses;
	return mapping;
}

bool keep(void *mapping, size_t length)
{
	if (length > kMaxBytes)
		return false;
	const int saved_errno = errno;
	const bool resident = length <= kMaxResidentEntry;
	// A long mapping's pages go now, since it is not cleared on reuse. The
	// system refuses that for locked pages (a program under mlockall): such
	// a mapping still holds its bytes, and is not kept.
	if (!resident && madvise(mapping, length, MADV_DONTNEED) != 0)
	{
		errno = saved_errno;
		return false;
	}
	Entry *slot = nullptr;
	for (;;)
	{
		slot = nullptr;
		each_of_length(0, [&slot](Entry &entry) {
			slot = &entry;
			return false;
		});
		const bool fits = g_clock.cached_bytes + length <= kMaxBytes
			&& (!resident || g_resident_bytes + length <= kMaxResidentBytes);
		if (slot != nullptr && fits)
			break;
		unmap(*oldest());
	}
	if (g_clock.cached_bytes == 0)
		g_clock.calls_to_check = kCheckInterval;
	*slot = Entry{mapping, length, resident, calls_now(), seconds_now()};
	g_lengths[slot - g_entries] = static_cast<uint32_t>(length);
	g_clock.cached_bytes += length;
	if (resident)
		g_resident_bytes += length;
	errno = saved_errno;
	return true;
}

bool unaltered(void *mapping, size_t length, size_t growth)
{
	const int saved_errno = errno;
	bool one = true;
	if (mremap(mapping, length, length + growth, 0) == MAP_FAILED)
		one = errno != EFAULT;
	else
		munmap(static_cast<char *>(mapping) + length, growth);
	errno = saved_errno;
	return one;
}

size_t growth_for_limits()
{
	rlimit data{};
	const bool unlimited = getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur == RLIM_INFINITY;
	return unlimited ? kNeverInPlace : page_size();
}

size_t probe_growth()
{
	// Read once: the system call costs as much as the probe.
	static const size_t growth = growth_for_limits();
	return growth;
}

void check_ages()
{
	g_calls += kCheckInterval;
	g_clock.calls_to_check = kCheckInterval;
	const uint64_t seconds = seconds_now();
	const int saved_errno = errno;
	for (Entry &entry : g_entries)
		if (entry.mapping != nullptr
			&& (g_calls - entry.call_stamp >= kMaxAgeCalls || seconds - entry.time_stamp >= kMaxAgeSeconds))
			unmap(entry);
	errno = saved_errno;
}

void unmapping(const void *mapping)
{
	uintptr_t &slot = cleared_slot(mapping);
	if ((slot & ~kCountMask) == reinterpret_cast<uintptr_t>(mapping))
		slot = 0;
}

Stats stats()
{
	Stats result{0, g_clock.cached_bytes, g_reuses, g_reads};
	for (const Entry &entry : g_entries)
		if (entry.mapping != nullptr)
			++result.entries;
	return result;
}

}  // namespace mapping_cache

void drain_mapping_cache()
{
	const int saved_errno = errno;
	for (mapping_cache::Entry &entry : mapping_cache::g_entries)
		if (entry.mapping != nullptr)
			mapping_cache::unmap(entry);
	errno = saved_errno;
}

}  // namespace zu
