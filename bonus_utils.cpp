// The zone dump: every zone of the TINY, SMALL and LARGE lists, every block
// header, and a hex dump of allocated (and optionally free) payloads.
//
// No lock is taken: zu_printf allocates and releases through this
// allocator while it formats. Each header is read when its lines are
// printed, so the dump sees the heap as it stands at that moment. The zones
// and headers are checked as the walk reaches them (zu_walk.h); the
// report of a broken one names show_alloc_mem_ex, which the calls of
// zu_printf in between would otherwise have replaced.
//
// A dump asked for by a signal handler that interrupted an allocator call
// of its own thread would read a heap halfway through a change: it prints
// nothing but the refusal's warning (zu_combine.h).
#include <cstdint>

#include "zu_combine.h"
#include "zu_malloc_internal.h"
#include "zu_page_settings.h"
#include "zu_printf_bonus.h"
#include "zu_walk.h"

using namespace zu;

t_zone *zu::g_zone_being_printed = nullptr;

namespace {

void print_separator()
{
	zu_printf("--------------------------------\n");
}

// Rows of width bytes (a power of two) from start rounded down to a
// multiple of width; cells outside [start, start + size) are blank.
void hexdump_block(const unsigned char *start, size_t size, size_t width)
{
	const uintptr_t begin = reinterpret_cast<uintptr_t>(start);
	const uintptr_t end = begin + size;
	// A byte on a page that the program made unreadable is "??".
	page_settings::ReadablePages pages;
	for (uintptr_t row = begin & ~(width - 1); row < end; row += width)
	{
		zu_printf("%p: ", reinterpret_cast<void *>(row));
		for (uintptr_t address = row; address < row + width; ++address)
		{
			if (address < begin || address >= end)
				zu_printf("   ");
			else if (!pages.at(address))
				zu_printf("?? ");
			else
				zu_printf("%02x ", static_cast<unsigned int>(*reinterpret_cast<const unsigned char *>(address)));
		}
		zu_printf("\n");
	}
}

constexpr const char *kCall = "show_alloc_mem_ex";

// The zones of the list at zone. The allocator's own lists (ours) lead to
// live zones only, each one proven so before it is read.
void print_list(t_zone *zone, bool dump_free, bool ours) ZU_NO_THREAD_SAFETY_ANALYSIS
{
	while (zone != nullptr)
	{
		if (ours)
		{
			check::entering(kCall, nullptr);
			(void)check::walked_zone(zone);
		}
		// Pinned until its next link has been read.
		g_zone_being_printed = zone;
		print_zone(zone, dump_free);
		zone = zone->next;
		g_zone_being_printed = nullptr;
	}
}

}  // namespace

// Runs alone by contract, so the walk's checks need no lock. A zone of
// this allocator has its headers checked; any other is the caller's, and
// printed as its headers say.
extern "C" void print_zone(t_zone *zone, bool dump_free) ZU_NO_THREAD_SAFETY_ANALYSIS
{
	if (combine::refused_inside_a_call())
		return;
	check::entering(kCall, nullptr);
	registry::ZoneEntry *checked = check::entry_for(zone);
	if (checked != nullptr)
		(void)check::walked_zone(zone);
	t_zone *const outer = g_zone_being_printed;
	g_zone_being_printed = zone;
	print_separator();
	zu_printf("new %s zone:\n", zone_kind(zone->type));
	zu_printf("size: %u\n", static_cast<unsigned int>(zone->size));
	print_separator();
	check::entering(kCall, nullptr);
	walk::each_block(zone, checked, [&](t_block *block) {
		print_separator();
		zu_printf("new %s header:\n", is_allocated(block) ? "allocated" : "free");
		zu_printf("size: %u\n", static_cast<unsigned int>(block->size));
		print_separator();
		if (is_allocated(block) || dump_free)
			hexdump_block(static_cast<const unsigned char *>(payload_of(block)), block->size, HEXDUMP_WIDTH);
		check::entering(kCall, nullptr);
	});
	g_zone_being_printed = outer;
}

extern "C" void print_all_zones(t_zone *zone, bool dump_free)
{
	if (combine::refused_inside_a_call())
		return;
	print_list(zone, dump_free, false);
}

// The dump's output goes out 64 KiB at a time: a write per cell would make
// the dump cost a system call per byte printed. The buffer is static, so
// the heap being printed does not change for it; the dump runs alone by
// contract.
extern "C" void show_alloc_mem_ex(bool dump_free)
{
	if (combine::refused_inside_a_call())
		return;
	static char buffer[64 * 1024];
	zu_printf_buffer(buffer, sizeof buffer);
	print_list(g_state.tiny, dump_free, true);
	print_list(g_state.small, dump_free, true);
	print_list(g_state.large, dump_free, true);
	(void)zu_printf_flush();
	zu_printf_buffer(nullptr, 0);
}
