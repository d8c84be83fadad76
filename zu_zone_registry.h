// The zone registry: which addresses belong to a live zone of this
// allocator, and where the blocks of each TINY and SMALL zone start. free,
// realloc and malloc_usable_size look a pointer up here before they read
// anything it points at.
//
//   page map    address >> 12 to the zone's entry, a two-level radix table:
//               every page of a TINY or SMALL zone (a header can lie
//               anywhere in it), the first page of a LARGE zone and the
//               page of its aligned payload's second header (the only
//               places a LARGE header can lie)
//   block map   per TINY or SMALL zone, two bits per 16 bytes side by side
//               in one word: "a block starts here" and "that block is
//               allocated", kept beside the headers so that a forged or
//               overwritten header disagrees with it; one load answers
//               both. Behind the words, the length of each long block
//               (one that spans at least a word's grains; at most one
//               starts in each word), so that "this block covers no
//               other" is one read of the marks for a short block and
//               one compare for a long one
//
//   off-grid    per irregular zone (one where a block starts off the
//               16-byte grid, which add_tiny and add_small allow with any
//               size), one bit per byte for "a block starts here" and one
//               for "that block is allocated", for the blocks off the grid
//               alone: the block map keeps those on it
//
// The maps are written where the headers are (zu_block_ops, the first
// block in zu_zone_ops). A zone's off-grid bitmaps are made when its first
// block off the grid is written, which marks it irregular; when no memory
// can be had for them then, the zone stays without, and its checks walk
// its headers for the blocks off the grid.
//
// Memory: 8 bytes of page map per zone page, 2 bits per 16 bytes of a
// TINY or SMALL zone and one more grain, and 4 bytes of lengths per 512
// bytes of it (304 bytes for a TINY zone, 9.5 KiB for a SMALL one), a
// 64-byte entry per zone, all in mappings of their own
// (zu_slots.h); an irregular zone's off-grid bitmaps, 2 bits per byte of
// it and a summary bit per 64 of them (a page for a TINY zone, 104 KiB for
// a SMALL one), in a mapping of their own. A zone whose entry cannot
// be had is not made (its mapping is returned and the allocation fails),
// so no live zone is ever unchecked.
//
// Every function here runs under g_mut.
#ifndef ZU_ZONE_REGISTRY_H
#define ZU_ZONE_REGISTRY_H

#include <cstddef>
#include <cstdint>

#include "zu_malloc_internal.h"

namespace zu::index {
struct ZoneRecord;
}

namespace zu::registry {

constexpr size_t kGrain = 16;

// One cache line: a release reads most of it.
struct alignas(64) ZoneEntry
{
	t_zone *zone;
	size_t size;          // the zone's size when it was made
	t_zone_type type;
	bool irregular;       // a block starts off the grid (off_grid, or walk the headers)
	uint16_t mark_words;  // TINY and SMALL: map_words(size), where the lengths begin
	uint64_t *marks;      // TINY and SMALL: the two bits of zone + 16 i (mark_at)
	t_block *aligned;     // LARGE: the second header of an aligned payload
	// TINY and SMALL: the index's record of the zone while it has one (the
	// zone table's answer, here for the block operations that hold the
	// entry already), else null.
	index::ZoneRecord *record;
	// An irregular zone's off-grid bitmaps (off_grid_words), or null, and
	// the starts they hold: when the last goes, the zone is regular again.
	uint64_t *off_grid;
	uint32_t off_grid_starts;
};
static_assert(sizeof(ZoneEntry) == 64);

// Registers a fresh zone, covered by its first block. False when no memory
// could be had; nothing is registered then.
[[nodiscard]] bool add(t_zone *zone);
// Forgets a zone that is about to be unmapped (nothing when it is not
// registered); remembers its range for the report of a later stale pointer.
void remove(t_zone *zone);
// A LARGE zone's pages are about to move to target: true when the registry
// has what it needs to follow them there (so large_moved cannot fail).
[[nodiscard]] bool ready_for_large_at(const void *target);
// The LARGE zone at was (no longer mapped there) now lies at zone.
void large_moved(const t_zone *was, t_zone *zone);
// Forgets every zone (the test hook that resets the heap).
void remove_all();
// Of the next requests for records and leaves, skip are served and the
// count after them refused (a test hook's).
void fail_memory_for_testing(unsigned skip, unsigned count);
// Compares every regular zone's block map with its headers, which must be
// sound: null, or the first disagreement (a test hook's).
[[nodiscard]] const char *check_for_testing();

// The page map's root: 2^17 leaves of 2^18 pages each, made when a zone
// first lies in their range.
constexpr unsigned kPageShift = 12;
constexpr unsigned kAddressBits = 47;  // user space on x86-64
constexpr unsigned kLeafBits = 18;     // a leaf covers 1 GiB of addresses
constexpr size_t kLeafEntries = size_t{1} << kLeafBits;
using Leaf = ZoneEntry *[kLeafEntries];
extern Leaf *g_root[size_t{1} << (kAddressBits - kPageShift - kLeafBits)] __attribute__((visibility("hidden")));

// The entry of the live zone that holds address in one of its registered
// pages, or null. Reads nothing outside the registry.
[[nodiscard, gnu::always_inline]] inline ZoneEntry *entry_at(const void *address)
{
	const uintptr_t page = reinterpret_cast<uintptr_t>(address) >> kPageShift;
	if (page >> (kAddressBits - kPageShift) != 0)
		return nullptr;
	Leaf *leaf = g_root[page >> kLeafBits];
	return leaf == nullptr ? nullptr : (*leaf)[page & (kLeafEntries - 1)];
}
// The entry of zone itself, or null when zone is not a live zone. Always
// the page map's two loads: a cache of the last entry would make the hot
// paths branch on which zone the program touched last.
[[nodiscard, gnu::always_inline]] inline ZoneEntry *entry_of(const t_zone *zone)
{
	ZoneEntry *entry = entry_at(zone);
	return entry != nullptr && entry->zone == zone ? entry : nullptr;
}
// Whether a page of [start, start + length) is one of a live zone's
// registered pages. Read without the lock (leaves are never unmapped), for
// a change that the program makes to its pages: one that covers the whole
// mapping of a block it holds covers that mapping's first page, which is
// registered from before the block was handed out until it is freed.
[[nodiscard]] bool holds_a_page_in(const void *start, size_t length);
// A LARGE zone's aligned payload got its second header at block. False
// when no memory could be had for its page.
[[nodiscard]] bool set_aligned(t_zone *zone, t_block *block);
// The zone released last that held address (zone and size), for reports.
[[nodiscard]] bool released_zone_at(const void *address, const t_zone **zone, size_t *size,
	t_zone_type *type);

// The block map: for the 16 bytes at zone + 16 i, bit 2 (i % 32) of word
// i / 32 says a block starts there, the bit above it that the block is
// allocated. One grain past the zone's end is marked as a start, so that
// "the block ends on a start or at the zone's end" is one test.
constexpr uint64_t kStartMark = 1;
constexpr uint64_t kAllocatedMark = 2;
constexpr unsigned kMarksPerWord = 32;
// The start bits of a word of marks.
constexpr uint64_t kStartBits = 0x5555555555555555;

// Words of marks for a zone of zone_size bytes: its grains and the one
// past its end. The long blocks' lengths follow them.
[[nodiscard]] constexpr size_t map_words(size_t zone_size)
{
	return (zone_size / kGrain + 1 + kMarksPerWord - 1) / kMarksPerWord;
}
[[nodiscard]] constexpr size_t block_map_words(size_t zone_size)
{
	return map_words(zone_size) + (map_words(zone_size) + 1) / 2;
}

// A long block spans at least a word's grains (32, a header and 480
// bytes), so at most one of them starts in each word of marks: entry w of
// the lengths names it, as its length in grains times 32 plus its grain's
// place in the word, or is 0. Written from the allocator's own changes,
// outside the zone, so a long block's size is checked with one compare.
constexpr size_t kLongGrains = kMarksPerWord;
[[nodiscard]] inline uint32_t *lengths_of(const ZoneEntry &entry)
{
	return reinterpret_cast<uint32_t *>(entry.marks + entry.mark_words);
}
[[nodiscard]] constexpr uint32_t length_note(size_t i, size_t grains)
{
	return static_cast<uint32_t>(grains * kMarksPerWord + i % kMarksPerWord);
}

[[nodiscard]] inline size_t bit_of(const ZoneEntry &entry, const void *block)
{
	return static_cast<size_t>(static_cast<const char *>(block) - reinterpret_cast<const char *>(entry.zone)) / kGrain;
}
// The two bits of grain i: 0 (no block starts there), kStartMark (a free
// block) or kStartMark | kAllocatedMark (an allocated one).
[[nodiscard, gnu::always_inline]] inline uint64_t mark_at(const ZoneEntry &entry, size_t i)
{
	return entry.marks[i / kMarksPerWord] >> (2 * (i % kMarksPerWord)) & 3;
}
[[nodiscard]] inline bool starts_at(const ZoneEntry &entry, size_t i)
{
	return (mark_at(entry, i) & kStartMark) != 0;
}
[[nodiscard, gnu::always_inline]] inline size_t offset_of(const ZoneEntry &entry, const void *block)
{
	return static_cast<size_t>(static_cast<const char *>(block) - reinterpret_cast<const char *>(entry.zone));
}
// The grain of block, or SIZE_MAX for a start off the grid (which makes
// the zone irregular when a block starts there).
[[nodiscard, gnu::always_inline]] inline size_t grain_of(const ZoneEntry &entry, const t_block *block)
{
	const size_t offset = offset_of(entry, block);
	return offset % kGrain == 0 ? offset / kGrain : SIZE_MAX;
}

// The off-grid bitmaps: words of "a block starts at byte b" (bit b % 64
// of word b / 64), then as many of "that block is allocated", then a bit
// per word of the starts that is not zero.
[[nodiscard]] constexpr size_t off_grid_words(size_t zone_size)
{
	return (zone_size + 63) / 64;
}
// The zone's first block off the grid is about to be written: it turns
// irregular, and its off-grid bitmaps are mapped (or it goes on without).
[[gnu::cold]] void went_off_grid(ZoneEntry &entry);
// A block off the grid at block now starts there (free or allocated), or
// no longer does: its bits in the off-grid bitmaps, if the zone has them.
// When its last start off the grid goes, the zone is regular again and its
// bitmaps are given back (a zone without them stays irregular: it cannot
// tell).
[[gnu::cold]] void set_off_grid(ZoneEntry &entry, const t_block *block, bool starts, bool allocated);
// Every block start of the zone is in its maps: a regular zone, or an
// irregular one with its off-grid bitmaps. Otherwise the blocks off the
// grid are found by walking the headers.
[[nodiscard]] inline bool knows_starts(const ZoneEntry &entry)
{
	return !entry.irregular || entry.off_grid != nullptr;
}
// Whether a block starts offset bytes into the zone, before its end, and
// whether that block is allocated: the block map's answer on the grid,
// the off-grid bitmaps' off it (false in a zone without them).
[[nodiscard]] bool starts_at_offset(const ZoneEntry &entry, size_t offset);
[[nodiscard]] bool allocated_at_offset(const ZoneEntry &entry, size_t offset);
inline void set_mark(ZoneEntry &entry, size_t i, uint64_t mark)
{
	uint64_t &word = entry.marks[i / kMarksPerWord];
	const unsigned shift = 2 * (i % kMarksPerWord);
	word = (word & ~(uint64_t{3} << shift)) | mark << shift;
}
[[nodiscard]] constexpr bool is_long(size_t size)
{
	return (BLOCK_HEADER_SIZE + size) / kGrain >= kLongGrains;
}
// The block at grain i was `was` bytes long (0: no block) and is `now`
// bytes long (0: no block). A long block is noted; a note goes when its
// block gets short or goes. Neither reads the notes: the one in i's word
// names this block whenever it was long. So a change that ends a long
// block comes before one that starts another in its word.
inline void note_length(ZoneEntry &entry, size_t i, size_t was, size_t now)
{
	if (is_long(now))
		lengths_of(entry)[i / kMarksPerWord] = length_note(i, (BLOCK_HEADER_SIZE + now) / kGrain);
	else if (is_long(was))
		lengths_of(entry)[i / kMarksPerWord] = 0;
}
// A block of size bytes now starts at block (free), or one of size bytes
// no longer does; a block's size went from was to now. Its allocated bit
// is set_allocated's. A start off the grid goes to the off-grid bitmaps,
// and the zone's first one makes it irregular (set_off_grid). The sizes
// are the caller's, not read back from headers.
inline void start_written(ZoneEntry &entry, const t_block *block, size_t size)
{
	const size_t i = grain_of(entry, block);
	if (i == SIZE_MAX)
	{
		if (!entry.irregular)
			went_off_grid(entry);
		return set_off_grid(entry, block, true, false);
	}
	set_mark(entry, i, kStartMark);
	if (is_long(size))
		note_length(entry, i, 0, size);
}
inline void start_erased(ZoneEntry &entry, const t_block *block, size_t size)
{
	const size_t i = grain_of(entry, block);
	if (i == SIZE_MAX)
		return set_off_grid(entry, block, false, false);
	set_mark(entry, i, 0);
	if (is_long(size))
		note_length(entry, i, size, 0);
}
inline void size_written(ZoneEntry &entry, const t_block *block, size_t was, size_t now)
{
	const size_t i = grain_of(entry, block);
	if (i != SIZE_MAX)
		note_length(entry, i, was, now);
}
// The block at block starts there: its allocated bit alone changes (off
// the grid, set_off_grid marks its start again with it).
inline void set_allocated(ZoneEntry &entry, const t_block *block, bool allocated)
{
	const size_t i = grain_of(entry, block);
	if (i == SIZE_MAX)
		return set_off_grid(entry, block, true, allocated);
	const uint64_t bit = kAllocatedMark << (2 * (i % kMarksPerWord));
	uint64_t &word = entry.marks[i / kMarksPerWord];
	word = allocated ? word | bit : word & ~bit;
}
// The marks of the 32 grains from grain i on, grain i's in the lowest two
// bits. The word after the last one of marks holds lengths, so the read
// stays inside the block map; its bits lie past the zone's end.
[[nodiscard, gnu::always_inline]] inline uint64_t marks_from(const ZoneEntry &entry, size_t i)
{
	const size_t w = i / kMarksPerWord;
	const unsigned shift = 2 * (i % kMarksPerWord);
#if defined(__x86_64__)
	// One double shift: the shift is below 64, which the compilers do not
	// see through the 128-bit form, so they add its other case.
	uint64_t low = entry.marks[w];
	__asm__("shrdq %%cl, %1, %0" : "+r"(low) : "r"(entry.marks[w + 1]), "c"(shift) : "cc");
	return low;
#else
	const unsigned __int128 pair = static_cast<unsigned __int128>(entry.marks[w + 1]) << 64 | entry.marks[w];
	return static_cast<uint64_t>(pair >> shift);
#endif
}

// The block that starts at grain i spans the given number of grains, its
// header included, and ends on the very next block start: it covers no
// other block. A short block is answered by the marks up to its end, read
// at once; a long one by its note.
[[nodiscard, gnu::always_inline]] inline bool spans_exactly(const ZoneEntry &entry, size_t i, size_t grains,
	uint64_t marks)
{
	if (grains < kLongGrains)
	{
		// The lowest start bit behind the block's own is the one at its end.
		// Bit 63 (no start bit) stands in when the window has none, which
		// no short block's end matches.
		const uint64_t behind = marks & kStartBits & ~uint64_t{3};
		return static_cast<size_t>(__builtin_ctzll(behind | uint64_t{1} << 63)) == 2 * grains;
	}
	return lengths_of(entry)[i / kMarksPerWord] == length_note(i, grains);
}

// The offset of the highest block start below offset bytes into the zone
// and of the lowest one above it (before the zone's end), or SIZE_MAX:
// from the block map and the off-grid bitmaps, so in an irregular zone
// without those, from the blocks on the grid alone.
[[nodiscard]] size_t start_before(const ZoneEntry &entry, size_t offset);
[[nodiscard]] size_t start_after(const ZoneEntry &entry, size_t offset);
// The offset of the lowest block start in [begin, end), or SIZE_MAX.
[[nodiscard]] size_t first_start_in(const ZoneEntry &entry, size_t begin, size_t end);

}  // namespace zu::registry

#endif
