// The zone registry (see zu_zone_registry.h).
#include "zu_zone_registry.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "zu_refusals.h"
#include "zu_slots.h"

namespace zu::registry {

namespace {

constexpr size_t kPageBytes = size_t{1} << kPageShift;

// Set by tests through the hook and read under g_mut: each record handed
// out and each leaf made is one request.
RefusalsForTesting g_refusals;

void *map_system(size_t length)
{
	void *memory = mmap(nullptr, length, PROT_READ | PROT_WRITE,
		MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	return memory == MAP_FAILED ? nullptr : memory;
}

// Registry records: zeroed as they are handed out (a slot given back holds
// old bits), from 64 KiB chunks.
class Slab
{
public:
	explicit constexpr Slab(size_t slot) : slots_(slot, kChunk, map_system) {}

	[[nodiscard]] void *get()
	{
		if (g_refusals.refuse())
			return nullptr;
		void *slot = slots_.get();
		if (slot != nullptr)
			memset(slot, 0, slots_.slot());
		return slot;
	}
	void put(void *slot) { slots_.put(slot); }

private:
	static constexpr size_t kChunk = 64 * 1024;
	Slots slots_;
};

constinit Slab g_entries(sizeof(ZoneEntry));
// Block maps by zone size: every TINY zone has one size, every SMALL zone
// another; any other size gets a slab of its own in the last free cell.
struct MapSlab
{
	size_t zone_size;
	Slab slab;
};
constinit MapSlab g_maps[4] = {{0, Slab(0)}, {0, Slab(0)}, {0, Slab(0)}, {0, Slab(0)}};

// Ranges of the last zones released, for the report of a stale pointer.
struct Released
{
	const t_zone *zone;
	size_t size;
	t_zone_type type;
};
constexpr size_t kReleasedKept = 16;
Released g_released[kReleasedKept];
size_t g_released_next = 0;

Slab *map_slab(size_t zone_size)
{
	for (MapSlab &cell : g_maps)
	{
		if (cell.zone_size == zone_size)
			return &cell.slab;
		if (cell.zone_size == 0)
		{
			cell.zone_size = zone_size;
			cell.slab = Slab(block_map_words(zone_size) * sizeof(uint64_t));
			return &cell.slab;
		}
	}
	return nullptr;
}

ZoneEntry **slot_of(uintptr_t address, bool create)
{
	if (address >> kAddressBits != 0)
		return nullptr;
	const uintptr_t page = address >> kPageShift;
	Leaf *&leaf = g_root[page >> kLeafBits];
	if (leaf == nullptr)
	{
		if (!create || g_refusals.refuse())
			return nullptr;
		leaf = static_cast<Leaf *>(map_system(sizeof(Leaf)));
		if (leaf == nullptr)
			return nullptr;
	}
	return &(*leaf)[page & (kLeafEntries - 1)];
}

}  // namespace

bool holds_a_page_in(const void *start, size_t length)
{
	const uintptr_t begin = reinterpret_cast<uintptr_t>(start) >> kPageShift;
	const uintptr_t last_address = reinterpret_cast<uintptr_t>(start) + (length == 0 ? 0 : length - 1);
	const uintptr_t limit = uintptr_t{1} << (kAddressBits - kPageShift);
	// A range that wraps around or runs past user space is the kernel's to
	// refuse: every page up to the end of user space is asked.
	const uintptr_t end = last_address < reinterpret_cast<uintptr_t>(start) || (last_address >> kAddressBits) != 0
		? limit
		: (last_address >> kPageShift) + 1;
	for (uintptr_t page = begin; page < end;)
	{
		Leaf *leaf = __atomic_load_n(&g_root[page >> kLeafBits], __ATOMIC_RELAXED);
		const uintptr_t leaf_end = ((page >> kLeafBits) + 1) << kLeafBits;
		if (leaf == nullptr)
		{
			page = leaf_end;
			continue;
		}
		for (; page < end && page < leaf_end; ++page)
			if (__atomic_load_n(&(*leaf)[page & (kLeafEntries - 1)], __ATOMIC_RELAXED) != nullptr)
				return true;
	}
	return false;
}

namespace {

// The pages of [begin, end) name entry (null: no zone). False when a leaf
// could not be had; the pages done so far are undone.
bool set_pages(uintptr_t begin, uintptr_t end, ZoneEntry *entry)
{
	for (uintptr_t page = begin & ~(kPageBytes - 1); page < end; page += kPageBytes)
	{
		ZoneEntry **slot = slot_of(page, entry != nullptr);
		if (slot == nullptr)
		{
			if (entry == nullptr)
				continue;
			set_pages(begin, page, nullptr);
			return false;
		}
		*slot = entry;
	}
	return true;
}

uintptr_t address_of(const void *p)
{
	return reinterpret_cast<uintptr_t>(p);
}

// Behind the two bitmaps, their summary: bit w says that word w of the
// starts is not zero, so a search skips the empty stretch of a long block.
size_t summary_words(size_t zone_size)
{
	return (off_grid_words(zone_size) + 63) / 64;
}
size_t off_grid_bytes(size_t zone_size)
{
	return (2 * off_grid_words(zone_size) + summary_words(zone_size)) * sizeof(uint64_t);
}
// Gives a zone's off-grid bitmaps back; errno stays as it was.
void unmap_off_grid(ZoneEntry &entry)
{
	const int saved_errno = errno;
	munmap(entry.off_grid, off_grid_bytes(entry.size));
	errno = saved_errno;
	entry.off_grid = nullptr;
}
uint64_t *summary_of(const ZoneEntry &entry)
{
	return entry.off_grid + 2 * off_grid_words(entry.size);
}
// The first word of off-grid starts from word w on that is not zero, or
// SIZE_MAX.
size_t next_start_word(const ZoneEntry &entry, size_t w)
{
	const size_t words = off_grid_words(entry.size);
	const uint64_t *summary = summary_of(entry);
	if (w >= words)
		return SIZE_MAX;
	size_t s = w / 64;
	uint64_t bits = summary[s] & (~uint64_t{0} << (w % 64));
	while (bits == 0)
	{
		if (++s == summary_words(entry.size))
			return SIZE_MAX;
		bits = summary[s];
	}
	return 64 * s + static_cast<size_t>(__builtin_ctzll(bits));
}

// The bit of byte offset in a bitmap (the starts, or the allocated bits
// behind them).
bool bit_at(const uint64_t *map, size_t offset)
{
	return (map[offset / 64] >> (offset % 64) & 1) != 0;
}

// The pages a zone's entry is reachable from: a LARGE zone's header page.
uintptr_t registered_end(const t_zone *zone, size_t size, t_zone_type type)
{
	return address_of(zone) + (type == LARGE ? kPageBytes : size);
}

}  // namespace

// 1 MiB of address space in .bss; only the pages that name a leaf are ever
// touched.
constinit Leaf *g_root[size_t{1} << (kAddressBits - kPageShift - kLeafBits)] = {};

bool add(t_zone *zone)
{
	auto *entry = static_cast<ZoneEntry *>(g_entries.get());
	if (entry == nullptr)
		return false;
	*entry = ZoneEntry{zone, zone->size, zone->type, false, 0, nullptr, nullptr, nullptr, nullptr, 0};
	if (zone->type != LARGE)
	{
		// A zone too large for the entry's count of words is not made.
		Slab *slab = map_words(zone->size) > UINT16_MAX ? nullptr : map_slab(zone->size);
		void *maps = slab == nullptr ? nullptr : slab->get();
		if (maps == nullptr)
		{
			g_entries.put(entry);
			return false;
		}
		entry->marks = static_cast<uint64_t *>(maps);
		entry->mark_words = static_cast<uint16_t>(map_words(zone->size));
		start_written(*entry, first_block(zone), first_block(zone)->size);
		set_mark(*entry, zone->size / kGrain, kStartMark);
	}
	if (!set_pages(address_of(zone), registered_end(zone, zone->size, zone->type), entry))
	{
		if (entry->marks != nullptr)
			map_slab(entry->size)->put(entry->marks);
		g_entries.put(entry);
		return false;
	}
	return true;
}

void remove(t_zone *zone)
{
	ZoneEntry *entry = entry_of(zone);
	if (entry == nullptr)
		return;
	set_pages(address_of(zone), registered_end(zone, entry->size, entry->type), nullptr);
	if (entry->aligned != nullptr)
		set_pages(address_of(entry->aligned), address_of(entry->aligned) + 1, nullptr);
	g_released[g_released_next] = Released{zone, entry->size, entry->type};
	g_released_next = (g_released_next + 1) % kReleasedKept;
	if (entry->marks != nullptr)
		map_slab(entry->size)->put(entry->marks);
	if (entry->off_grid != nullptr)
		unmap_off_grid(*entry);
	g_entries.put(entry);
}

bool ready_for_large_at(const void *target)
{
	return slot_of(address_of(target), true) != nullptr;
}

void large_moved(const t_zone *was, t_zone *zone)
{
	ZoneEntry *entry = entry_of(was);
	if (entry == nullptr)
		return;
	set_pages(address_of(was), address_of(was) + 1, nullptr);
	entry->zone = zone;
	entry->size = zone->size;
	const bool placed = set_pages(address_of(zone), address_of(zone) + 1, entry);
	(void)placed;  // its leaf was made by ready_for_large_at
}

void fail_memory_for_testing(unsigned skip, unsigned count)
{
	g_refusals.set(skip, count);
}

void remove_all()
{
	for_each_zone([](t_zone *zone) { remove(zone); });
	memset(g_released, 0, sizeof g_released);
}

const char *check_for_testing()
{
	const char *broken = nullptr;
	for_each_zone([&](t_zone *zone) {
		const ZoneEntry *entry = entry_of(zone);
		if (broken != nullptr || zone->type == LARGE || entry == nullptr)
			return;
		// An irregular zone keeps the marks of its blocks on the grid, and
		// its off-grid bitmaps (when it has them) those of the others.
		const uint32_t *lengths = lengths_of(*entry);
		const uint64_t *off_grid = entry->off_grid;
		const size_t words = off_grid_words(entry->size);
		size_t blocks = 0;
		size_t off_grid_blocks = 0;
		for (t_block *block = first_block(zone); header_fits(zone, block); block = successor(block))
		{
			const size_t i = grain_of(*entry, block);
			if (i == SIZE_MAX)
			{
				if (!entry->irregular)
				{
					broken = "registry: a block off the grid in a zone not marked irregular";
					return;
				}
				const size_t offset = offset_of(*entry, block);
				if (off_grid != nullptr
					&& (!bit_at(off_grid, offset) || bit_at(off_grid + words, offset) != (block->allocated == 1)))
				{
					broken = "registry: a block off the grid disagrees with its bitmaps";
					return;
				}
				++off_grid_blocks;
				continue;
			}
			const size_t grains = (BLOCK_HEADER_SIZE + block->size) / kGrain;
			++blocks;
			if (mark_at(*entry, i) != (kStartMark | uint64_t{block->allocated} << 1))
				broken = "registry: a block's marks disagree with its header";
			else if (grains >= kLongGrains && lengths[i / kMarksPerWord] != length_note(i, grains))
				broken = "registry: a long block's length is not noted";
			if (broken != nullptr)
				return;
		}
		// Every block's start is marked: one more start bit than the blocks
		// and the zone's end would be a start inside a block.
		size_t starts = 0;
		for (size_t w = 0; w < entry->mark_words; ++w)
			starts += static_cast<size_t>(__builtin_popcountll(entry->marks[w] & kStartBits));
		if (starts != blocks + 1)
		{
			broken = "registry: a block start marked inside a block";
			return;
		}
		if (off_grid != nullptr)
		{
			// As many starts off the grid as blocks there, and no allocated
			// bit without its start.
			size_t off_grid_starts = 0;
			const uint64_t *summary = summary_of(*entry);
			for (size_t w = 0; w < words; ++w)
			{
				off_grid_starts += static_cast<size_t>(__builtin_popcountll(off_grid[w]));
				if ((off_grid[words + w] & ~off_grid[w]) != 0)
				{
					broken = "registry: an off-grid allocated bit without its start";
					return;
				}
				if (((summary[w / 64] >> (w % 64) & 1) != 0) != (off_grid[w] != 0))
				{
					broken = "registry: the summary of the off-grid starts is wrong";
					return;
				}
			}
			if (off_grid_starts != off_grid_blocks)
			{
				broken = "registry: a start off the grid marked inside a block";
				return;
			}
			if (off_grid_starts != entry->off_grid_starts)
			{
				broken = "registry: the count of starts off the grid is wrong";
				return;
			}
		}
		for (size_t w = 0; w < entry->mark_words && broken == nullptr; ++w)
		{
			const uint32_t note = lengths[w];
			const size_t i = w * kMarksPerWord + note % kMarksPerWord;
			if (note != 0
				&& (!starts_at(*entry, i) || note / kMarksPerWord < kLongGrains
					|| (BLOCK_HEADER_SIZE + reinterpret_cast<const t_block *>(bytes(zone) + i * kGrain)->size) / kGrain
						!= note / kMarksPerWord))
				broken = "registry: a length note names no such block";
		}
	});
	return broken;
}

bool set_aligned(t_zone *zone, t_block *block)
{
	ZoneEntry *entry = entry_of(zone);
	if (entry == nullptr)
		return true;
	if (!set_pages(address_of(block), address_of(block) + 1, entry))
		return false;
	entry->aligned = block;
	return true;
}

bool released_zone_at(const void *address, const t_zone **zone, size_t *size, t_zone_type *type)
{
	for (size_t k = 1; k <= kReleasedKept; ++k)
	{
		const Released &r = g_released[(g_released_next + kReleasedKept - k) % kReleasedKept];
		if (r.zone != nullptr && address_of(address) >= address_of(r.zone)
			&& address_of(address) < address_of(r.zone) + r.size)
		{
			*zone = r.zone;
			*size = r.size;
			*type = r.type;
			return true;
		}
	}
	return false;
}

void went_off_grid(ZoneEntry &entry)
{
	entry.irregular = true;
	// The zone goes on without the bitmaps when none can be had: a header
	// change cannot fail, and its call goes on.
	const int saved_errno = errno;
	entry.off_grid = g_refusals.refuse() ? nullptr : static_cast<uint64_t *>(map_system(off_grid_bytes(entry.size)));
	errno = saved_errno;
}

void set_off_grid(ZoneEntry &entry, const t_block *block, bool starts, bool allocated)
{
	if (entry.off_grid == nullptr)
		return;
	const size_t offset = offset_of(entry, block);
	uint64_t &start = entry.off_grid[offset / 64];
	uint64_t &allocated_word = entry.off_grid[off_grid_words(entry.size) + offset / 64];
	const uint64_t bit = uint64_t{1} << (offset % 64);
	const bool started = (start & bit) != 0;
	start = starts ? start | bit : start & ~bit;
	allocated_word = allocated ? allocated_word | bit : allocated_word & ~bit;
	uint64_t &summary = summary_of(entry)[offset / 64 / 64];
	const uint64_t word_bit = uint64_t{1} << (offset / 64 % 64);
	summary = start != 0 ? summary | word_bit : summary & ~word_bit;
	entry.off_grid_starts += static_cast<uint32_t>(starts) - static_cast<uint32_t>(started);
	if (entry.off_grid_starts != 0)
		return;
	// The last block off the grid is gone, and every size ends on the grid
	// again: the zone is regular, with its checks' fast paths.
	unmap_off_grid(entry);
	entry.irregular = false;
}

bool starts_at_offset(const ZoneEntry &entry, size_t offset)
{
	if (offset >= entry.size)
		return false;
	if (offset % kGrain == 0)
		return starts_at(entry, offset / kGrain);
	return entry.off_grid != nullptr && bit_at(entry.off_grid, offset);
}

bool allocated_at_offset(const ZoneEntry &entry, size_t offset)
{
	if (offset % kGrain == 0)
		return (mark_at(entry, offset / kGrain) & kAllocatedMark) != 0;
	return entry.off_grid != nullptr && bit_at(entry.off_grid + off_grid_words(entry.size), offset);
}

size_t start_before(const ZoneEntry &entry, size_t offset)
{
	if (offset > entry.size)
		offset = entry.size;
	size_t found = SIZE_MAX;
	// On the grid: the highest grain below offset's that starts a block.
	for (size_t i = (offset + kGrain - 1) / kGrain; i-- > 0;)
		if (starts_at(entry, i))
		{
			found = i * kGrain;
			break;
		}
	if (entry.off_grid == nullptr || offset == 0)
		return found;
	// Off it: the highest start bit below offset, above the one found.
	size_t w = (offset - 1) / 64;
	uint64_t word = entry.off_grid[w] & (~uint64_t{0} >> (63 - (offset - 1) % 64));
	for (;;)
	{
		if (word != 0)
		{
			const size_t at = 64 * w + 63 - static_cast<size_t>(__builtin_clzll(word));
			return found == SIZE_MAX || at > found ? at : found;
		}
		if (w == 0 || (found != SIZE_MAX && 64 * w <= found))
			return found;
		word = entry.off_grid[--w];
	}
}

size_t first_start_in(const ZoneEntry &entry, size_t begin, size_t end)
{
	if (end > entry.size)
		end = entry.size;
	if (begin >= end)
		return SIZE_MAX;
	size_t found = SIZE_MAX;
	// On the grid, a word of marks at a time: grains [first, last).
	const size_t first = (begin + kGrain - 1) / kGrain;
	const size_t last = (end + kGrain - 1) / kGrain;
	for (size_t i = first; i < last;)
	{
		const uint64_t word = entry.marks[i / kMarksPerWord] >> (2 * (i % kMarksPerWord)) & kStartBits;
		if (word != 0)
		{
			const size_t at = i + static_cast<size_t>(__builtin_ctzll(word)) / 2;
			if (at < last)
				found = at * kGrain;
			break;
		}
		i = (i / kMarksPerWord + 1) * kMarksPerWord;
	}
	if (entry.off_grid == nullptr)
		return found;
	// Off it, up to what was found on it.
	if (found < end)
		end = found;
	for (size_t b = begin; b < end;)
	{
		const uint64_t word = entry.off_grid[b / 64] >> (b % 64);
		if (word != 0)
		{
			const size_t at = b + static_cast<size_t>(__builtin_ctzll(word));
			return at < end ? at : found;
		}
		const size_t w = next_start_word(entry, b / 64 + 1);
		if (w == SIZE_MAX)
			return found;
		b = 64 * w;
	}
	return found;
}

size_t start_after(const ZoneEntry &entry, size_t offset)
{
	return offset == SIZE_MAX ? SIZE_MAX : first_start_in(entry, offset + 1, entry.size);
}

}  // namespace zu::registry
