// The summary of ZU_MALLOC_STATS=1, written to standard error at exit: the
// zones of each class, the calls, the refusals, and the blocks still
// allocated (the leaks), grouped by size, or by allocation site when
// ZU_MALLOC_SITES is on, the largest groups first.
#include <unistd.h>

#include <algorithm>

#include "zu_combine.h"
#include "zu_mapping_cache.h"
#include "zu_site_symbols.h"
#include "zu_site_table.h"
#include "zu_walk.h"
#include "zu_watch.h"

using namespace zu;

namespace {

// A copy of what the report needs from an allocated block, so that sorting moves these records and
// never the heap's own.
struct Live
{
	uint64_t size;
	uintptr_t address;
};

// Groups shown in full; the rest are summed on one line.
constexpr size_t kGroupsShown = 20;
constexpr size_t kAddressesShown = 4;
// Padded to five characters, the width of "class" in the heading, so that the columns line up.
constexpr const char *kClassNames[3] = {"tiny ", "small", "large"};

void line_start(DumpWriter &out)
{
	out.put("zu_malloc: ");
}

// The first addresses of a group's blocks, " ..." when there are more,
// and the line's end.
template <typename Block>
void put_addresses(DumpWriter &out, const Block *blocks, uint64_t count)
{
	// For six blocks this prints the first four addresses and then " ..."; the order is that of
	// the caller's sorted list.
	for (uint64_t i = 0; i < count && i < kAddressesShown; ++i)
	{
		out.put_char(' ');
		out.put_pointer(blocks[i].address);
	}
	if (count > kAddressesShown)
		out.put(" ...");
	out.put_char('\n');
}

// The groups past those shown in full, summed on one line.
template <typename GroupType, typename BytesOf>
void put_rest(DumpWriter &out, const GroupType *groups, size_t group_count, const char *what, BytesOf bytes_of)
{
	// The groups must already be sorted, largest first. With 23 of them, indexes 20 to 22 are
	// summed and the line begins "and 3"; what brings its own spaces around the words.
	if (group_count <= kGroupsShown)
		return;
	uint64_t rest_blocks = 0;
	uint64_t rest_bytes = 0;
	for (size_t g = kGroupsShown; g < group_count; ++g)
	{
		rest_blocks += groups[g].count;
		rest_bytes += bytes_of(groups[g]);
	}
	line_start(out);
	out.put("  and ");
	out.put_decimal(group_count - kGroupsShown);
	out.put_string(what);
	out.put_decimal(rest_blocks);
	out.put(" blocks, ");
	out.put_decimal(rest_bytes);
	out.put(" bytes\n");
}

void put_classes(DumpWriter &out, const ClassTotals totals[3], const stats::Mapped &mapped)
{
	line_start(out);
	out.put("class  zones  allocated        bytes     free        bytes       mapped    peak mapped\n");
	for (int type = 0; type < 3; ++type)
	{
		line_start(out);
		out.put_string(kClassNames[type]);
		// The widths from here on (7, 11, 13, 9, 13, 13, 15) are those of the heading's columns
		// with their leading blanks; change both together.
		out.put_decimal_right(totals[type].zones, 7);
		out.put_decimal_right(totals[type].allocated, 11);
		out.put_decimal_right(totals[type].allocated_bytes, 13);
		out.put_decimal_right(totals[type].free, 9);
		out.put_decimal_right(totals[type].free_bytes, 13);
		out.put_decimal_right(mapped.bytes[type], 13);
		out.put_decimal_right(mapped.peak_bytes[type], 15);
		out.put_char('\n');
	}
	line_start(out);
	out.put("zones mapped: ");
	out.put_decimal(mapped.total);
	out.put(" bytes, at most ");
	// The most that was mapped at one moment, which may be less than the sum of the peak column
	// above.
	out.put_decimal(mapped.peak_total);
	out.put(" bytes\n");
}

// The mappings that the zones let go of and the cache keeps: address space
// (and, up to its bound, resident memory) that no zone shows.
void put_kept(DumpWriter &out) ZU_REQUIRES(g_mut)
{
	const mapping_cache::Stats kept = mapping_cache::stats();
	line_start(out);
	out.put("kept for reuse, in no zone: ");
	out.put_decimal(kept.entries);
	out.put_string(kept.entries == 1 ? " mapping, " : " mappings, ");
	out.put_decimal(kept.bytes);
	out.put(" bytes\n");
}

void put_calls(DumpWriter &out)
{
	line_start(out);
	out.put("calls:");
	for (int call = 0; call < CALL_KINDS; ++call)
	{
		out.put_char(' ');
		out.put_string(call_name(static_cast<Call>(call)));
		out.put_char(' ');
		// Read one at a time without stopping the other threads' counting, so the figures are not
		// one exact snapshot.
		out.put_decimal(stats::calls(static_cast<Call>(call)));
		out.put_char(call + 1 < CALL_KINDS ? ',' : '\n');
	}
	line_start(out);
	out.put("refused requests: ");
	out.put_decimal(stats::refused());
	out.put_char('\n');
}

// The allocated blocks, in live[0..count).
size_t collect_live(Live *live) ZU_REQUIRES(g_mut)
{
	// There is no bound check: live must have room for all allocated blocks, which holds when the
	// caller's count was taken under the same hold of g_mut.
	size_t count = 0;
	walk::each_block_of_heap([&](t_zone *, t_block *block) {
		if (is_allocated(block))
			live[count++] = Live{block->size, reinterpret_cast<uintptr_t>(payload_of(block))};
	});
	return count;
}

// Groups are reordered after they are built, but the list of blocks is not, so first stays valid.
struct Group
{
	uint64_t size;
	uint64_t count;
	size_t first;  // index of its first block in the sorted list
};

// blocks and bytes come from walk_heap. The total is written before any memory is asked for, so it
// appears even when the scratch mapping fails and the table is left out.
void put_leaks(DumpWriter &out, uint64_t blocks, uint64_t bytes) ZU_REQUIRES(g_mut)
{
	line_start(out);
	out.put("live blocks at exit: ");
	out.put_decimal(blocks);
	out.put(" (");
	out.put_decimal(bytes);
	out.put(" bytes)\n");
	if (blocks == 0)
		return;
	// Room for the worst case, a different size for each block. With 64-bit pointers, 100 blocks
	// take 1600 bytes of Live and 2400 of Group.
	const size_t live_bytes = blocks * sizeof(Live) + blocks * sizeof(Group);
	ScratchMapping scratch(live_bytes);
	if (scratch.data() == nullptr)
		return;
	auto *live = reinterpret_cast<Live *>(scratch.data());
	const size_t count = collect_live(live);
	// Brings equal sizes together for the grouping below, and puts the lowest addresses of a size
	// first, which are the ones shown. std::sort works in place, which matters here, where g_mut
	// is held and malloc must not be entered.
	std::sort(live, live + count, [](const Live &a, const Live &b) {
		return a.size != b.size ? a.size < b.size : a.address < b.address;
	});
	// The groups start right behind the blocks in the same mapping; both types hold 8-byte fields,
	// so the alignment is right.
	auto *groups = reinterpret_cast<Group *>(live + count);
	size_t group_count = 0;
	for (size_t i = 0; i < count; ++i)
	{
		// A change of size opens a group with count 0, and the line after counts the block in.
		// Sizes 16, 16, 32 give a group of 2 starting at 0 and a group of 1 starting at 2.
		if (group_count == 0 || groups[group_count - 1].size != live[i].size)
			groups[group_count++] = Group{live[i].size, 0, i};
		++groups[group_count - 1].count;
	}
	// Most bytes first. Ten blocks of 32 and twenty of 16 both make 320 bytes; the larger size
	// then goes first. No two groups share a size, so the order is fully determined.
	std::sort(groups, groups + group_count, [](const Group &a, const Group &b) {
		const uint64_t a_bytes = a.size * a.count;
		const uint64_t b_bytes = b.size * b.count;
		return a_bytes != b_bytes ? a_bytes > b_bytes : a.size > b.size;
	});
	line_start(out);
	out.put("        size      count        bytes  addresses\n");
	for (size_t g = 0; g < group_count && g < kGroupsShown; ++g)
	{
		line_start(out);
		out.put_decimal_right(groups[g].size, 12);
		out.put_decimal_right(groups[g].count, 11);
		out.put_decimal_right(groups[g].size * groups[g].count, 13);
		out.put(" ");
		put_addresses(out, live + groups[g].first, groups[g].count);
	}
	put_rest(out, groups, group_count, " more sizes: ", [](const Group &group) { return group.size * group.count; });
}

// A live block with its site's frames (null: none recorded).
struct SitedLive
{
	// Points into the site table's own records, which move when the table grows; valid only while
	// g_mut stays held and nothing is recorded.
	const uintptr_t *frames;
	uint64_t size;
	uintptr_t address;
};

struct SiteGroup
{
	const uintptr_t *frames;
	uint64_t count;
	uint64_t bytes;
	size_t first;  // index of its first block in the sorted list
};

// Orders sites by their frames; the blocks without one come last.
bool site_before(const uintptr_t *a, const uintptr_t *b)
{
	// Two nulls must compare as not before each other, or the ordering would be invalid for
	// std::sort.
	if (a == nullptr || b == nullptr)
		return a != nullptr && b == nullptr;
	// Reads g_site_depth frames from both sides; shorter stacks are filled up with zeros, so no
	// length is needed.
	return std::lexicographical_compare(a, a + g_site_depth, b, b + g_site_depth);
}

bool same_site(const uintptr_t *a, const uintptr_t *b)
{
	// Two blocks without a site count as the same site, which gathers them into one group.
	if (a == nullptr || b == nullptr)
		return a == b;
	return std::equal(a, a + g_site_depth, b);
}

size_t collect_sited(SitedLive *live) ZU_REQUIRES(g_mut)
{
	size_t count = 0;
	// The lambda runs under this call's hold of g_mut.
	walk::each_block_of_heap([&](t_zone *, t_block *block) ZU_NO_THREAD_SAFETY_ANALYSIS {
		if (!is_allocated(block))
			return;
		// The walk meets a LARGE zone's block itself, so its payload address is already the key
		// that key_of derives for an aligned pointer inside it.
		const uintptr_t address = reinterpret_cast<uintptr_t>(payload_of(block));
		const uint32_t id = sites::find(address);
		// Id 0 must not reach frames(), which indexes the records by id - 1.
		live[count++] = SitedLive{id == 0 ? nullptr : sites::frames(id), block->size, address};
	});
	return count;
}

// An address that has no name is printed alone. names must have been resolved first.
void put_frame(DumpWriter &out, const SymbolNames &names, uintptr_t frame)
{
	out.put_pointer(frame);
	size_t length;
	if (const char *name = names.name_of(frame, &length))
	{
		out.put_char(' ');
		out.put(name, length);
	}
}

void put_leaks_by_site(DumpWriter &out, uint64_t blocks, uint64_t bytes) ZU_REQUIRES(g_mut)
{
	line_start(out);
	out.put("live blocks at exit: ");
	out.put_decimal(blocks);
	out.put(" (");
	out.put_decimal(bytes);
	out.put(" bytes), by allocation site\n");
	if (sites::dropped() != 0)
	{
		line_start(out);
		// Every allocation since the start, freed ones too: the blocks
		// still live without a site are the group "unknown" below.
		out.put("allocations whose site could not be recorded for lack of memory, since the start: ");
		out.put_decimal(sites::dropped());
		out.put("\n");
	}
	if (blocks == 0)
		return;
	// Again the worst case, a site of its own for each block: with 64-bit pointers, 24 + 32 bytes
	// a block.
	ScratchMapping scratch(blocks * sizeof(SitedLive) + blocks * sizeof(SiteGroup));
	if (scratch.data() == nullptr)
		return;
	auto *live = reinterpret_cast<SitedLive *>(scratch.data());
	const size_t count = collect_sited(live);
	// Equal sites become neighbours, by address within a site, and the blocks without a site end
	// up last.
	std::sort(live, live + count, [](const SitedLive &a, const SitedLive &b) {
		if (!same_site(a.frames, b.frames))
			return site_before(a.frames, b.frames);
		return a.address < b.address;
	});
	auto *groups = reinterpret_cast<SiteGroup *>(live + count);
	size_t group_count = 0;
	for (size_t i = 0; i < count; ++i)
	{
		if (group_count == 0 || !same_site(groups[group_count - 1].frames, live[i].frames))
			groups[group_count++] = SiteGroup{live[i].frames, 0, 0, i};
		++groups[group_count - 1].count;
		// Blocks of one site may differ in size, so the bytes are summed here rather than
		// multiplied out later: sizes 16 and 48 from one site give count 2, bytes 64.
		groups[group_count - 1].bytes += live[i].size;
	}
	std::sort(groups, groups + group_count, [](const SiteGroup &a, const SiteGroup &b) {
		if (a.bytes != b.bytes)
			return a.bytes > b.bytes;
		// The frames settle the last ties; they differ between any two groups, so the same groups
		// come out in the same order.
		return a.count != b.count ? a.count > b.count : site_before(a.frames, b.frames);
	});
	const size_t shown = group_count < kGroupsShown ? group_count : kGroupsShown;
	// All addresses are added before the single resolve(), and only those of the groups shown in
	// full, so no names are looked up for sites that end up in the summed line. Unused frames are
	// 0, which add() ignores.
	SymbolNames names;
	for (size_t g = 0; g < shown; ++g)
		for (int frame = 0; groups[g].frames != nullptr && frame < g_site_depth; ++frame)
			names.add(groups[g].frames[frame]);
	names.resolve();
	line_start(out);
	out.put("       count        bytes  site, innermost frame first\n");
	for (size_t g = 0; g < shown; ++g)
	{
		const SiteGroup &group = groups[g];
		line_start(out);
		out.put_decimal_right(group.count, 12);
		out.put_decimal_right(group.bytes, 13);
		out.put("  ");
		// The group without a site has no frames to read; the loop over the outer frames tests for
		// null as well.
		if (group.frames == nullptr)
			out.put("unknown (no site recorded)");
		else
			put_frame(out, names, group.frames[0]);
		out.put_char('\n');
		// Frame 0 is already on the line with the counts; the first zero marks the end of a stack
		// shorter than g_site_depth.
		for (int frame = 1; group.frames != nullptr && frame < g_site_depth && group.frames[frame] != 0; ++frame)
		{
			line_start(out);
			out.put("                             from ");
			put_frame(out, names, group.frames[frame]);
			out.put_char('\n');
		}
		line_start(out);
		out.put("                             blocks");
		put_addresses(out, live + group.first, group.count);
	}
	put_rest(out, groups, group_count, " more sites: ", [](const SiteGroup &group) { return group.bytes; });
}

}  // namespace

namespace zu {

// g_mut is held from the walk to the last line, so the totals, the size of the scratch memory and
// the lists of blocks all describe the same heap.
void write_stats_report(int fd)
{
	// Asked before g_mut is taken; on yes, no report is written.
	if (combine::refused_inside_a_call())
		return;
	// Declared before the guard, and so destroyed after it: it spans the whole time the lock is
	// held.
	NoCancel no_cancel;
	MutexGuard guard(g_mut);
	check::entering("statistics at exit", nullptr);
	// Declared before the writer that uses it as a buffer, so it is unmapped only after the writer
	// is gone.
	ScratchMapping scratch(DUMP_BUFFER_SIZE);
	if (scratch.data() == nullptr)
		return;
	DumpWriter out(fd, scratch.data(), scratch.size());
	ClassTotals totals[3];
	walk_heap(totals);
	line_start(out);
	out.put("statistics at exit of process ");
	out.put_decimal(static_cast<uint64_t>(getpid()));
	out.put_char('\n');
	put_classes(out, totals, stats::mapped());
	put_kept(out);
	put_calls(out);
	// This count sizes the scratch memory of the leak lists, so it must come from the walk made
	// under the present lock.
	const uint64_t blocks = totals[0].allocated + totals[1].allocated + totals[2].allocated;
	const uint64_t bytes = totals[0].allocated_bytes + totals[1].allocated_bytes + totals[2].allocated_bytes;
	if (g_site_depth != 0)
		put_leaks_by_site(out, blocks, bytes);
	else
		put_leaks(out, blocks, bytes);
}

}  // namespace zu
