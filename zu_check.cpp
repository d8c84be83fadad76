// The heap checks (see zu_check.h) and the switch that turns them off.
#include "zu_check.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "zu_report.h"

namespace zu::check {

bool g_enabled = true;

namespace {

using registry::ZoneEntry;

uintptr_t address_of(const void *p)
{
	return reinterpret_cast<uintptr_t>(p);
}

t_block *block_at(char *address)
{
	return reinterpret_cast<t_block *>(address);
}

[[noreturn]] void fail(const char *kind, const void *pointer, const ZoneEntry *zone,
	const t_block *block, const void *at, const char *detail = nullptr, const t_block *culprit = nullptr)
{
	report::fail(report::Fault{kind, pointer, zone, block, at, detail, culprit});
}

// The block that address lies in, in a zone whose headers are walked (its
// maps cannot tell): null when the walk meets a broken header first.
t_block *walk_to(const ZoneEntry &zone, const char *address, bool *broken)
{
	*broken = false;
	char *end = bytes(zone.zone) + zone.size;
	for (t_block *block = first_block(zone.zone); bytes(block) + BLOCK_HEADER_SIZE <= end;
		block = successor(block))
	{
		if (block->zone != zone.zone || block->size > static_cast<size_t>(end - bytes(block)) - BLOCK_HEADER_SIZE)
		{
			*broken = true;
			return block;
		}
		if (bytes(successor(block)) > address)
			return block;
	}
	return nullptr;
}

// The block that address lies in (its header or payload), or null.
t_block *containing(const ZoneEntry &zone, const char *address)
{
	if (!registry::knows_starts(zone))
	{
		bool broken;
		t_block *block = walk_to(zone, address, &broken);
		return broken ? nullptr : block;
	}
	const size_t offset = registry::offset_of(zone, address);
	const size_t start = registry::starts_at_offset(zone, offset) ? offset : registry::start_before(zone, offset);
	return start == SIZE_MAX ? nullptr : block_at(bytes(zone.zone) + start);
}

bool is_start(const ZoneEntry &zone, t_block *block)
{
	if (registry::knows_starts(zone))
		return registry::starts_at_offset(zone, registry::offset_of(zone, block));
	bool broken;
	return walk_to(zone, bytes(block), &broken) == block && !broken;
}

// The header in front of block, the likely culprit of its corruption.
const t_block *in_front_of(const ZoneEntry &zone, t_block *block)
{
	if (block == first_block(zone.zone))
		return nullptr;
	return containing(zone, bytes(block) - 1);
}

// A TINY or SMALL header: a block starts there, it names its zone, its
// flag is 0 or 1 and agrees with the block map, and its size ends on the
// next block start or the zone's end, covering no other block. Returns
// the reason when it is not sound. An irregular zone's block map holds its
// blocks on the grid and its off-grid bitmaps the others: a header is held
// to its bits, and no block may start inside any block. Without those
// bitmaps, a header off the grid is taken to start a block (its callers
// know it does: asking would walk the zone), and only the blocks on the
// grid are held to their marks.
const char *unsound(const ZoneEntry &zone, t_block *block)
{
	const size_t grain = registry::grain_of(zone, block);
	const size_t offset = registry::offset_of(zone, block);
	const bool walked = grain == SIZE_MAX && !registry::knows_starts(zone);
	if (!walked && !registry::starts_at_offset(zone, offset))
		return "no block starts there";
	if (block->zone != zone.zone)
		return "its zone field names another zone";
	if (block->allocated > 1)
		return "its allocated byte is neither 0 nor 1";
	if (!walked && registry::allocated_at_offset(zone, offset) != (block->allocated == 1))
		return block->allocated == 1 ? "it says allocated, but the block was free"
		                              : "it says free, but the block is allocated";
	char *end = bytes(zone.zone) + zone.size;
	const size_t room = static_cast<size_t>(end - bytes(block)) - BLOCK_HEADER_SIZE;
	if (block->size > room)
		return "its size runs past the zone's end";
	char *next = bytes(payload_of(block)) + block->size;
	if (next != end && (next + BLOCK_HEADER_SIZE > end || !is_start(zone, block_at(next))))
		return "its size does not end on a block";
	if (!zone.irregular)
		return registry::spans_exactly(zone, grain, registry::bit_of(zone, next) - grain, registry::marks_from(zone, grain))
			? nullptr
			: "its size runs over the block behind it";
	if (registry::first_start_in(zone, offset + 1, registry::offset_of(zone, next)) != SIZE_MAX)
		return "its size runs over the block behind it";
	return nullptr;
}

// The reason a header is not sound, for the report.
[[gnu::cold]] const char *reason_unsound(const ZoneEntry &zone, t_block *block)
{
	const char *reason = unsound(zone, block);
	return reason != nullptr ? reason : "its size does not end on a block";
}

// The pointer lies in no registered page: a stack, global or foreign
// address, a released zone, or deep inside a LARGE block.
[[noreturn]] void fail_unknown(const char *call, void *ptr)
{
	const t_zone *gone;
	size_t size;
	t_zone_type type;
	const bool is_free = strcmp(call, "free") == 0;
	if (registry::released_zone_at(ptr, &gone, &size, &type))
	{
		const bool was_block = type == LARGE && address_of(ptr) >= address_of(gone) + ZONE_HEADER_SIZE + BLOCK_HEADER_SIZE;
		fail(was_block ? (is_free ? "double free" : "use of a freed block") : "pointer into a released zone",
			ptr, nullptr, nullptr, nullptr,
			type == LARGE ? "its large zone was released" : "its zone was released");
	}
	for (t_zone *zone = g_state.large; zone != nullptr; zone = zone->next)
	{
		ZoneEntry *entry = registry::entry_of(zone);
		if (entry == nullptr)
			break;
		if (address_of(ptr) >= address_of(zone) && address_of(ptr) < address_of(zone) + entry->size)
			fail("inside a block", ptr, entry, first_block(zone), ptr, "not at its payload");
	}
	fail(address_of(ptr) % ALIGNMENT != 0 ? "not allocated by this allocator (misaligned)"
	                                      : "not allocated by this allocator",
		ptr, nullptr, nullptr, nullptr, "no live zone holds it");
}

t_block *large_block(const char *call, void *ptr, const ZoneEntry &zone)
{
	t_block *block = block_of(ptr);
	t_zone *z = zone.zone;
	// An aligned LARGE zone hands out only its aligned payload.
	const bool first = block == first_block(z) && zone.aligned == nullptr;
	if (!first && block != zone.aligned)
		fail(address_of(ptr) % ALIGNMENT != 0 ? "misaligned pointer" : "inside a block", ptr, &zone,
			first_block(z), ptr, "not at its payload");
	const size_t expected = first ? zone.size - ZONE_HEADER_SIZE - BLOCK_HEADER_SIZE
	                              : static_cast<size_t>(zone_end(z) - bytes(ptr));
	if (block->zone != z || block->allocated != 1 || block->size != expected)
	{
		const bool freed_shape = block->zone == z && block->allocated == 0 && block->size == expected;
		if (freed_shape)
			fail(strcmp(call, "free") == 0 ? "double free" : "use of a freed block", ptr, &zone, block, block,
				"already free");
		fail("corrupted header", ptr, &zone, block, block, "the header of a large block was rewritten");
	}
	return block;
}

}  // namespace

bool sound_off_grid(const ZoneEntry &zone, t_block *block)
{
	return unsound(zone, block) == nullptr;
}

t_block *examine_payload(const char *call, void *ptr)
{
	if (!enabled())
		return block_of(ptr);
	entering(call, ptr);
	if (address_of(ptr) < ZONE_HEADER_SIZE + BLOCK_HEADER_SIZE)
		fail_unknown(call, ptr);
	t_block *block = block_of(ptr);
	ZoneEntry *zone = registry::entry_at(block);
	if (zone == nullptr)
		fail_unknown(call, ptr);
	zone_header(zone);
	if (zone->type == LARGE)
		return large_block(call, ptr, *zone);
	if (bytes(block) < bytes(first_block(zone->zone)))
		fail("inside a zone header", ptr, zone, nullptr, ptr, "not a block");
	if (bytes(ptr) > bytes(zone->zone) + zone->size)
		fail("inside a block", ptr, zone, containing(*zone, bytes(block)), ptr, "not at its payload");
	if (!zone->irregular && address_of(ptr) % ALIGNMENT != 0)
		fail("misaligned pointer", ptr, zone, containing(*zone, bytes(block)), ptr, "not at a payload");
	if (!is_start(*zone, block))
	{
		t_block *around = containing(*zone, bytes(ptr) - 1);
		const bool in_free = around != nullptr && !is_allocated(around);
		fail(in_free ? "inside a free block" : "inside a block", ptr, zone, around, ptr,
			in_free ? "not at a payload (freed and merged already?)" : "not at its payload");
	}
	if (!sound(*zone, block))
	{
		// A free block whose header is sound was freed before.
		fail("corrupted header", ptr, zone, block, block, reason_unsound(*zone, block), in_front_of(*zone, block));
	}
	if (!is_allocated(block))
		fail(strcmp(call, "free") == 0 ? "double free" : "use of a freed block", ptr, zone, block, block,
			"already free");
	return block;
}

namespace {

// A header the allocator is about to read is sound; culprit() names the
// block in front of it, and is asked only for the report.
template <typename Culprit>
void require_sound(ZoneEntry &entry, t_block *block, Culprit culprit)
{
	if (!sound(entry, block))
		fail("heap corruption: corrupted header", block, &entry, nullptr, block, reason_unsound(entry, block),
			culprit());
}

}  // namespace

void unsound_neighbour(ZoneEntry &entry, t_block *block, const t_block *in_front)
{
	if (!is_start(entry, block))
		fail("heap corruption", block, &entry, nullptr, block, "a header read beside a block is not a block start",
			in_front);
	require_sound(entry, block,
		[&] { return in_front != nullptr && in_front < block ? in_front : in_front_of(entry, block); });
	fail("heap corruption", block, &entry, block, block, "the header read beside a block is not sound", in_front);
}

void corrupted_beside(ZoneEntry &entry, t_block *block, const t_block *in_front)
{
	require_sound(entry, block, [&] { return in_front; });
	fail("heap corruption", block, &entry, block, block, "the header read beside a block is not sound", in_front);
}

void unfit(ZoneEntry &entry, t_block *block)
{
	// The index lives outside the zones, where no overflow of a block
	// reaches, and names only block starts; the header it names is what an
	// overflow can have rewritten.
	require_sound(entry, block, [&] { return in_front_of(entry, block); });
	fail("heap corruption", block, &entry, block, block, "the index and the header disagree",
		in_front_of(entry, block));
}

ZoneEntry *walked_zone(const t_zone *zone)
{
	if (!enabled())
		return nullptr;
	ZoneEntry *entry = registry::entry_of(zone);
	if (entry == nullptr)
		fail("heap corruption: broken zone list", zone, nullptr, nullptr, zone,
			"a zone list leads to an address that is no live zone");
	zone_header(entry);
	return entry;
}

void runs_past_zone(ZoneEntry &entry, t_block *block)
{
	fail("heap corruption: corrupted header", block, &entry, nullptr, block, "its size runs past the zone's end");
}

void rewritten_zone(const ZoneEntry &entry)
{
	fail("corrupted zone header", entry.zone, &entry, nullptr, entry.zone, "its type or size was rewritten");
}

void links(t_zone **head, t_zone *zone)
{
	if (!enabled())
		return;
	// A neighbour is read only once it is known to be a live zone.
	auto live = [](const t_zone *z) { return registry::entry_of(z) != nullptr; };
	const bool linked = (zone->prev == nullptr ? *head == zone : live(zone->prev) && zone->prev->next == zone)
		&& (zone->next == nullptr || (live(zone->next) && zone->next->prev == zone));
	const bool typed = zone->type == TINY || zone->type == SMALL || zone->type == LARGE;
	if (!linked || !typed || list_head(zone->type) != head)
		fail("heap corruption: broken zone list", zone, registry::entry_of(zone), nullptr, zone,
			"the zone's links or type were rewritten");
}

}  // namespace zu::check
