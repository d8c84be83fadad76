// The site table (see zu_site_table.h).
//
// Placement: a mapping without an address lets the kernel put it next to
// the zones, and every zone mapped after it would move. The table asks
// for addresses of its own instead, from 16 TiB up, far below where the
// kernel maps (hints only: an address that is taken makes the kernel
// choose, which costs nothing but the layout). The block arrays are
// reserved without swap (MAP_NORESERVE) and only the pages that hold ids
// are ever touched.
#include <sys/mman.h>

#include "zu_refusals.h"
#include "zu_site_table.h"

namespace zu::sites {

namespace {

constexpr uintptr_t kFirstAddress = uintptr_t{1} << 44;
constexpr size_t kPage = 4096;

// Payloads lie in the lower 47 bits of the address space: 128 groups of
// 1 GiB (a page of pointers each when used) of 512 regions of 2 MiB.
constexpr unsigned kAddressBits = 47;
constexpr unsigned kGroupShift = 30;
constexpr unsigned kRegionShift = 21;
constexpr size_t kGroups = size_t{1} << (kAddressBits - kGroupShift);
constexpr size_t kRegionsPerGroup = size_t{1} << (kGroupShift - kRegionShift);
// Two payloads are at least a header and the smallest payload apart, so no
// two live blocks share an entry.
constexpr size_t kSpacing = BLOCK_HEADER_SIZE + ALIGNMENT;
static_assert(kSpacing == 48);
constexpr size_t kEntriesPerRegion = ((size_t{1} << kRegionShift) + kSpacing - 1) / kSpacing;

constexpr uint32_t kFirstStacks = 256;
constexpr size_t kFirstStackSlots = 1024;
// After a request for memory failed, the table asks again only after this
// many records, so that a system without memory is not asked at every call.
constexpr uint64_t kRetryAfter = 4096;

uint32_t ***g_groups;  // kGroups pointers to kRegionsPerGroup region arrays

// The distinct stacks: records of g_site_depth frames (id i at i - 1), and
// an open-addressing index from their frames to their ids.
struct Stacks
{
	uintptr_t *frames = nullptr;
	uint32_t count = 0;
	uint32_t capacity = 0;
	uint32_t *slots = nullptr;  // ids, 0 where empty
	size_t slot_capacity = 0;   // a power of two
	unsigned slot_shift = 64;   // 64 - log2(slot_capacity)
};
Stacks g_stacks;

uintptr_t g_next_address = kFirstAddress;
uint64_t g_dropped;
uint64_t g_records_before_retry;
RefusalsForTesting g_refusals;

bool refused_for_testing()
{
	return g_refusals.refuse();
}

size_t round_to_pages(size_t bytes)
{
	return (bytes + kPage - 1) & ~(kPage - 1);
}

// Zeroed memory at the table's own addresses, or null.
template <class T>
T *map_table(size_t count)
{
	if (g_records_before_retry > 0)
		return nullptr;
	const size_t bytes = round_to_pages(count * sizeof(T));
	void *memory = refused_for_testing() ? MAP_FAILED
		: mmap(reinterpret_cast<void *>(g_next_address), bytes, PROT_READ | PROT_WRITE,
			  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (memory == MAP_FAILED)
	{
		g_records_before_retry = kRetryAfter;
		return nullptr;
	}
	const uintptr_t end = reinterpret_cast<uintptr_t>(memory) + bytes;
	if (end > g_next_address && end < (uintptr_t{1} << kAddressBits))
		g_next_address = end;
	return static_cast<T *>(memory);
}

template <class T>
void unmap_table(T *memory, size_t count)
{
	if (memory != nullptr)
		munmap(memory, round_to_pages(count * sizeof(T)));
}

// The entry of the block at key; with create, the arrays on its way are
// made when missing. Null when there is none (or no memory for it).
uint32_t *entry_of(uintptr_t key, bool create)
{
	if ((key >> kAddressBits) != 0)
		return nullptr;
	if (g_groups == nullptr && (!create || (g_groups = map_table<uint32_t **>(kGroups)) == nullptr))
		return nullptr;
	uint32_t **&regions = g_groups[key >> kGroupShift];
	if (regions == nullptr && (!create || (regions = map_table<uint32_t *>(kRegionsPerGroup)) == nullptr))
		return nullptr;
	uint32_t *&entries = regions[(key >> kRegionShift) & (kRegionsPerGroup - 1)];
	if (entries == nullptr && (!create || (entries = map_table<uint32_t>(kEntriesPerRegion)) == nullptr))
		return nullptr;
	return entries + (key & ((uintptr_t{1} << kRegionShift) - 1)) / kSpacing;
}

size_t depth()
{
	return static_cast<size_t>(g_site_depth);
}

const uintptr_t *stack_frames(uint32_t id)
{
	return g_stacks.frames + (id - 1) * depth();
}

size_t slot_of_frames(const uintptr_t *frames)
{
	uint64_t hash = 0;
	for (size_t frame = 0; frame < depth(); ++frame)
		hash = (hash ^ frames[frame]) * 0x9e3779b97f4a7c15ull;
	return static_cast<size_t>(hash >> g_stacks.slot_shift);
}

bool same_frames(const uintptr_t *a, const uintptr_t *b)
{
	for (size_t frame = 0; frame < depth(); ++frame)
		if (a[frame] != b[frame])
			return false;
	return true;
}

bool grow_stack_slots()
{
	const size_t capacity = g_stacks.slot_capacity == 0 ? kFirstStackSlots : 2 * g_stacks.slot_capacity;
	uint32_t *slots = map_table<uint32_t>(capacity);
	if (slots == nullptr)
		return false;
	unmap_table(g_stacks.slots, g_stacks.slot_capacity);
	g_stacks.slots = slots;
	g_stacks.slot_capacity = capacity;
	g_stacks.slot_shift = static_cast<unsigned>(__builtin_clzll(capacity)) + 1;
	for (uint32_t id = 1; id <= g_stacks.count; ++id)
	{
		size_t slot = slot_of_frames(stack_frames(id));
		while (slots[slot] != 0)
			slot = (slot + 1) & (capacity - 1);
		slots[slot] = id;
	}
	return true;
}

bool grow_stack_records()
{
	const uint32_t capacity = g_stacks.capacity == 0 ? kFirstStacks : 2 * g_stacks.capacity;
	if (capacity < g_stacks.capacity)
		return false;
	uintptr_t *frames = map_table<uintptr_t>(size_t{capacity} * depth());
	if (frames == nullptr)
		return false;
	for (size_t word = 0; word < size_t{g_stacks.count} * depth(); ++word)
		frames[word] = g_stacks.frames[word];
	unmap_table(g_stacks.frames, size_t{g_stacks.capacity} * depth());
	g_stacks.frames = frames;
	g_stacks.capacity = capacity;
	return true;
}

// The id of the site's stack, made when it is new; 0 without memory.
uint32_t intern(const Site &site)
{
	uintptr_t frames[SITE_FRAMES_MAX];
	for (size_t frame = 0; frame < depth(); ++frame)
		frames[frame] = static_cast<int>(frame) < site.depth ? site.frames[frame] : 0;
	// At most half full, so probes stay short and one slot is always empty.
	if (2 * (size_t{g_stacks.count} + 1) > g_stacks.slot_capacity && !grow_stack_slots()
		&& size_t{g_stacks.count} + 2 > g_stacks.slot_capacity)
		return 0;
	size_t slot = slot_of_frames(frames);
	for (; g_stacks.slots[slot] != 0; slot = (slot + 1) & (g_stacks.slot_capacity - 1))
		if (same_frames(stack_frames(g_stacks.slots[slot]), frames))
			return g_stacks.slots[slot];
	if (g_stacks.count == g_stacks.capacity && !grow_stack_records())
		return 0;
	uintptr_t *record = g_stacks.frames + size_t{g_stacks.count} * depth();
	for (size_t frame = 0; frame < depth(); ++frame)
		record[frame] = frames[frame];
	g_stacks.slots[slot] = ++g_stacks.count;
	return g_stacks.count;
}

}  // namespace

void record(uintptr_t key, const Site &site)
{
	if (g_records_before_retry > 0)
		--g_records_before_retry;
	uint32_t *entry = entry_of(key, true);
	const uint32_t id = entry == nullptr ? 0 : intern(site);
	if (entry != nullptr)
		*entry = id;
	if (id == 0)
		++g_dropped;
}

void forget(uintptr_t key)
{
	if (uint32_t *entry = entry_of(key, false))
		*entry = 0;
}

uint32_t find(uintptr_t key)
{
	const uint32_t *entry = entry_of(key, false);
	return entry == nullptr ? 0 : *entry;
}

const uintptr_t *frames(uint32_t id)
{
	return stack_frames(id);
}

uint64_t dropped()
{
	return g_dropped;
}

void fail_memory_for_testing(unsigned skip, unsigned count)
{
	g_refusals.set(skip, count);
	g_records_before_retry = 0;
}

}  // namespace zu::sites
