// The C library's introspection calls, answered from the zones:
// mallinfo2 and mallinfo sum a walk of the zones, malloc_stats and
// malloc_info print the same figures in the C library's layouts,
// malloc_trim gives the pages inside free blocks back to the system, and
// mallopt tunes nothing. Each takes g_mut only to read the zones; the
// printing happens after the lock is released, since stdio may allocate.
#include <malloc.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "zu_combine.h"
#include "zu_dump_writer.h"
#include "zu_mapping_cache.h"
#include "zu_stats.h"
#include "zu_walk.h"

using namespace zu;

namespace {

struct Snapshot
{
	ClassTotals totals[3];
	stats::Mapped mapped;
};

// call: the entry point, for the report of a broken heap. All zero when
// the call is refused (zu_combine.h).
Snapshot snapshot(const char *call)
{
	if (combine::refused_inside_a_call())
		return Snapshot{};
	MutexGuard guard(g_mut);
	check::entering(call, nullptr);
	Snapshot shot;
	walk_heap(shot.totals);
	shot.mapped = stats::mapped();
	return shot;
}

// The figures of mallinfo2: the TINY and SMALL zones are the arena, LARGE
// zones the mapped regions; bytes are payload bytes, headers excluded.
struct mallinfo2 info_of(const Snapshot &shot)
{
	const ClassTotals &tiny = shot.totals[TINY];
	const ClassTotals &small = shot.totals[SMALL];
	const ClassTotals &large = shot.totals[LARGE];
	struct mallinfo2 info{};
	info.arena = tiny.zone_bytes + small.zone_bytes;
	info.ordblks = tiny.free + small.free;
	info.hblks = large.zones;
	info.hblkhd = large.zone_bytes;
	info.uordblks = tiny.allocated_bytes + small.allocated_bytes;
	info.fordblks = tiny.free_bytes + small.free_bytes;
	return info;
}

int clamp_int(size_t value)
{
	return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

void put_stat(DumpWriter &out, const char *label, uint64_t value)
{
	out.put_string(label);
	out.put_decimal_right(value, 10);
	out.put_char('\n');
}

// The pages wholly inside [begin, end), given back when any of them is
// resident. True when some were.
bool release_pages(uintptr_t begin, uintptr_t end, uintptr_t page)
{
	const uintptr_t first = (begin + page - 1) & ~(page - 1);
	const uintptr_t last = end & ~(page - 1);
	bool released = false;
	constexpr size_t kChunkPages = 1024;
	unsigned char resident[kChunkPages];
	for (uintptr_t chunk = first; chunk < last; chunk += kChunkPages * page)
	{
		const uintptr_t chunk_end = last - chunk < kChunkPages * page ? last : chunk + kChunkPages * page;
		const size_t pages = (chunk_end - chunk) / page;
		void *address = reinterpret_cast<void *>(chunk);
		if (mincore(address, chunk_end - chunk, resident) != 0)
			continue;
		bool any = false;
		for (size_t i = 0; i < pages && !any; ++i)
			any = (resident[i] & 1) != 0;
		if (any && madvise(address, chunk_end - chunk, MADV_DONTNEED) == 0)
			released = true;
	}
	return released;
}

// XML of one class as a heap of malloc_info, our zones inside.
void put_heap(DumpWriter &out, int number, t_zone *head, const ClassTotals &totals, uint64_t peak)
	ZU_REQUIRES(g_mut)
{
	out.put("<heap nr=\"");
	out.put_decimal(static_cast<uint64_t>(number));
	out.put("\">\n<sizes>\n</sizes>\n<total type=\"fast\" count=\"0\" size=\"0\"/>\n<total type=\"rest\" count=\"");
	out.put_decimal(totals.free);
	out.put("\" size=\"");
	out.put_decimal(totals.free_bytes);
	out.put("\"/>\n<system type=\"current\" size=\"");
	out.put_decimal(totals.zone_bytes);
	out.put("\"/>\n<system type=\"max\" size=\"");
	out.put_decimal(peak);
	out.put("\"/>\n<aspace type=\"total\" size=\"");
	out.put_decimal(totals.zone_bytes);
	out.put("\"/>\n<aspace type=\"mprotect\" size=\"");
	out.put_decimal(totals.zone_bytes);
	out.put("\"/>\n");
	walk::each_zone_of(head, [&](t_zone *zone) ZU_NO_THREAD_SAFETY_ANALYSIS {
		uint64_t allocated = 0;
		uint64_t free = 0;
		walk::each_block(zone, [&](t_block *block) { ++(is_allocated(block) ? allocated : free); });
		out.put("<zone class=\"");
		out.put_string(zone->type == TINY ? "tiny" : zone->type == SMALL ? "small" : "large");
		out.put("\" address=\"");
		out.put_pointer(reinterpret_cast<uintptr_t>(zone));
		out.put("\" size=\"");
		out.put_decimal(zone->size);
		out.put("\" allocated=\"");
		out.put_decimal(allocated);
		out.put("\" free=\"");
		out.put_decimal(free);
		out.put("\"/>\n");
	});
	out.put("</heap>\n");
}

size_t zone_count() ZU_REQUIRES(g_mut)
{
	size_t count = 0;
	walk::each_zone([&](t_zone *) { ++count; });
	return count;
}

}  // namespace

extern "C" ZU_EXPORT struct mallinfo2 mallinfo2(void) noexcept
{
	return info_of(snapshot("mallinfo2"));
}

extern "C" ZU_EXPORT struct mallinfo mallinfo(void) noexcept
{
	const struct mallinfo2 wide = info_of(snapshot("mallinfo"));
	struct mallinfo info{};
	info.arena = clamp_int(wide.arena);
	info.ordblks = clamp_int(wide.ordblks);
	info.hblks = clamp_int(wide.hblks);
	info.hblkhd = clamp_int(wide.hblkhd);
	info.uordblks = clamp_int(wide.uordblks);
	info.fordblks = clamp_int(wide.fordblks);
	return info;
}

// The C library's layout: one arena (the TINY and SMALL zones), then the
// totals with the LARGE mappings.
extern "C" ZU_EXPORT void malloc_stats(void) noexcept
{
	// Refused, it prints nothing: zeros would read as an empty heap.
	if (combine::refused_inside_a_call())
		return;
	const Snapshot shot = snapshot("malloc_stats");
	const ClassTotals *t = shot.totals;
	char text[512];
	DumpWriter out(2, text, sizeof text);
	out.put("Arena 0:\n");
	put_stat(out, "system bytes     = ", t[TINY].zone_bytes + t[SMALL].zone_bytes);
	put_stat(out, "in use bytes     = ", t[TINY].allocated_bytes + t[SMALL].allocated_bytes);
	out.put("Total (incl. mmap):\n");
	put_stat(out, "system bytes     = ", t[TINY].zone_bytes + t[SMALL].zone_bytes + t[LARGE].zone_bytes);
	put_stat(out, "in use bytes     = ",
		t[TINY].allocated_bytes + t[SMALL].allocated_bytes + t[LARGE].allocated_bytes);
	put_stat(out, "max mmap regions = ", shot.mapped.peak_zones[LARGE]);
	put_stat(out, "max mmap bytes   = ", shot.mapped.peak_bytes[LARGE]);
}

extern "C" ZU_EXPORT int malloc_info(int options, FILE *stream) noexcept
{
	if (options != 0 || stream == nullptr)
	{
		errno = EINVAL;
		return -1;
	}
	if (combine::refused_inside_a_call())
	{
		errno = EDEADLK;
		return -1;
	}
	size_t length = 0;
	char *text = nullptr;
	{
		MutexGuard guard(g_mut);
		check::entering("malloc_info", nullptr);
		ClassTotals totals[3];
		walk_heap(totals);
		const stats::Mapped mapped = stats::mapped();
		// Room for every zone's line and the fixed text around them.
		const size_t capacity = 4096 + 160 * zone_count();
		void *memory = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (memory == MAP_FAILED)
			return -1;
		text = static_cast<char *>(memory);
		DumpWriter out(-1, text, capacity);
		out.put("<malloc version=\"1\">\n");
		put_heap(out, 0, g_state.tiny, totals[TINY], mapped.peak_bytes[TINY]);
		put_heap(out, 1, g_state.small, totals[SMALL], mapped.peak_bytes[SMALL]);
		out.put("<total type=\"fast\" count=\"0\" size=\"0\"/>\n<total type=\"rest\" count=\"");
		out.put_decimal(totals[TINY].free + totals[SMALL].free);
		out.put("\" size=\"");
		out.put_decimal(totals[TINY].free_bytes + totals[SMALL].free_bytes);
		out.put("\"/>\n<total type=\"mmap\" count=\"");
		out.put_decimal(totals[LARGE].zones);
		out.put("\" size=\"");
		out.put_decimal(totals[LARGE].zone_bytes);
		const uint64_t current = totals[TINY].zone_bytes + totals[SMALL].zone_bytes;
		out.put("\"/>\n<system type=\"current\" size=\"");
		out.put_decimal(current);
		out.put("\"/>\n<system type=\"max\" size=\"");
		out.put_decimal(mapped.peak_bytes[TINY] + mapped.peak_bytes[SMALL]);
		out.put("\"/>\n<aspace type=\"total\" size=\"");
		out.put_decimal(current);
		out.put("\"/>\n<aspace type=\"mprotect\" size=\"");
		out.put_decimal(current);
		out.put("\"/>\n");
		for (t_zone *zone = g_state.large; zone != nullptr; zone = zone->next)
		{
			out.put("<zone class=\"large\" address=\"");
			out.put_pointer(reinterpret_cast<uintptr_t>(zone));
			out.put("\" size=\"");
			out.put_decimal(zone->size);
			out.put("\" allocated=\"1\" free=\"0\"/>\n");
		}
		out.put("</malloc>\n");
		length = out.size();
		if (!out.ok())
		{
			munmap(text, capacity);
			errno = ENOMEM;
			return -1;
		}
		// The lock goes before stdio runs: it may allocate.
		guard.unlock();
		const size_t written = fwrite(text, 1, length, stream);
		munmap(text, capacity);
		return written == length ? 0 : -1;
	}
}

// pad is not needed: no block is touched, only the pages that lie wholly
// inside the payloads of free TINY and SMALL blocks, which read as zeros
// afterwards. LARGE blocks are never free: free unmaps them at once.
extern "C" ZU_EXPORT int malloc_trim(size_t pad) noexcept
{
	(void)pad;
	const int saved_errno = errno;
	const uintptr_t page = static_cast<uintptr_t>(getpagesize());
	bool released = false;
	if (combine::refused_inside_a_call())
		return 0;
	MutexGuard guard(g_mut);
	check::entering("malloc_trim", nullptr);
	t_zone *const heads[] = {g_state.tiny, g_state.small};
	for (t_zone *head : heads)
		for (t_zone *zone = head; zone != nullptr; zone = zone->next)
			walk::each_block(zone, [&](t_block *block) {
				if (!is_allocated(block) && block->size >= page)
				{
					const uintptr_t begin = reinterpret_cast<uintptr_t>(payload_of(block));
					released |= release_pages(begin, begin + block->size, page);
				}
			});
	// Mappings kept for reuse go back to the system too.
	if (mapping_cache::stats().entries != 0)
	{
		drain_mapping_cache();
		released = true;
	}
	errno = saved_errno;
	return released ? 1 : 0;
}

extern "C" ZU_EXPORT int mallopt(int param, int value) noexcept
{
	(void)param;
	(void)value;
	return 0;
}
