// The mapping cache (see zu_mapping_cache.h).
//
// A handful of slots searched in full: the cache holds few entries, and
// every search comes with a mapping made or let go, which is far dearer.
//
// Zeroing on reuse: a mapping that kept its pages may hold anything in the
// pages that are resident, and nothing elsewhere except in pages the
// system swapped out. So the bytes up to the end of the last resident page
// are cleared with memset (which also brings back, and clears, a swapped
// page among them), and everything behind it is given back with
// MADV_DONTNEED, after which it reads as zero. A block used at the front of
// a zone only costs the clearing of its own pages.
#include "zu_mapping_cache.h"

#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
size_t g_resident_bytes = 0;
uint64_t g_calls = 0;   // allocator calls, counted while the cache holds something
uint64_t g_reuses = 0;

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

void forget(Entry &entry)
{
	g_clock.cached_bytes -= entry.length;
	if (entry.resident)
		g_resident_bytes -= entry.length;
	entry.mapping = nullptr;
}

void unmap(Entry &entry)
{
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

// Makes a mapping that kept its pages read as zero again. A mapping of a
// few pages is cleared whole: a block that needs a mapping of its own has
// most likely touched all of so few pages, and asking which are resident
// would cost a system call more than their clearing.
void clear(void *mapping, size_t length)
{
	const size_t page = page_size();
	const size_t pages = length / page;
	unsigned char resident[kMaxResidentEntry / 4096];
	size_t dirty = length;
	if (pages > kClearedWhole && pages <= sizeof resident && mincore(mapping, length, resident) == 0)
	{
		dirty = 0;
		for (size_t i = pages; i-- > 0;)
			if (resident[i] & 1)
			{
				dirty = (i + 1) * page;
				break;
			}
	}
	memset(mapping, 0, dirty);
	if (dirty < length)
		madvise(static_cast<char *>(mapping) + dirty, length - dirty, MADV_DONTNEED);
}

}  // namespace

void *take(size_t length)
{
	Entry *found = nullptr;
	for (Entry &entry : g_entries)
		if (entry.mapping != nullptr && entry.length == length
			&& (found == nullptr || entry.call_stamp > found->call_stamp))
			found = &entry;
	if (found == nullptr)
		return nullptr;
	void *mapping = found->mapping;
	const bool resident = found->resident;
	forget(*found);
	if (resident)
		clear(mapping, length);
	++g_reuses;
	return mapping;
}

bool keep(void *mapping, size_t length)
{
	if (length > kMaxBytes)
		return false;
	const int saved_errno = errno;
	const bool resident = length <= kMaxResidentEntry;
	Entry *slot = nullptr;
	for (;;)
	{
		slot = nullptr;
		for (Entry &entry : g_entries)
			if (entry.mapping == nullptr)
			{
				slot = &entry;
				break;
			}
		const bool fits = g_clock.cached_bytes + length <= kMaxBytes
			&& (!resident || g_resident_bytes + length <= kMaxResidentBytes);
		if (slot != nullptr && fits)
			break;
		unmap(*oldest());
	}
	if (!resident)
		madvise(mapping, length, MADV_DONTNEED);
	if (g_clock.cached_bytes == 0)
		g_clock.calls_to_check = kCheckInterval;
	*slot = Entry{mapping, length, resident, calls_now(), seconds_now()};
	g_clock.cached_bytes += length;
	if (resident)
		g_resident_bytes += length;
	errno = saved_errno;
	return true;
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

Stats stats()
{
	Stats result{0, g_clock.cached_bytes, g_reuses};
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
