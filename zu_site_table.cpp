// The site table (see zu_site_table.h): linear probing over slots of one
// key word and g_site_depth frame words, at most three quarters full,
// doubled when it gets there; a release shifts the slots behind it back,
// so churn leaves no tombstones.
//
// Memory: 16 bytes per live block with one frame (8 more per frame),
// twice that just after a doubling.
//
// Placement: a mapping without an address lets the kernel put it next to
// the zones, and every zone mapped after it would move. The table asks
// for addresses of its own instead, far below where the kernel maps
// (hints only: an address that is taken makes the kernel choose, which
// costs nothing but the layout).
#include <sys/mman.h>

#include "zu_site_table.h"

namespace zu::sites {

namespace {

constexpr uintptr_t kFirstAddress = uintptr_t{1} << 44;  // 16 TiB
constexpr size_t kFirstBytes = 64 * 1024;
// A table that could not grow tries again after this many records.
constexpr uint64_t kRetryAfter = 4096;

struct Table
{
	uintptr_t *words = nullptr;
	size_t capacity = 0;  // slots, a power of two
	unsigned shift = 64;  // 64 - log2(capacity)
	size_t count = 0;
	size_t stride = 0;    // words per slot
	size_t bytes = 0;
};

Table g_table;
uintptr_t g_next_address = kFirstAddress;
uint64_t g_dropped;
uint64_t g_records_before_retry;
unsigned g_requests_to_serve;
unsigned g_requests_to_refuse;

bool refused_for_testing()
{
	if (g_requests_to_refuse == 0)
		return false;
	if (g_requests_to_serve > 0)
	{
		--g_requests_to_serve;
		return false;
	}
	--g_requests_to_refuse;
	return true;
}

uintptr_t *map_words(size_t bytes)
{
	if (refused_for_testing())
		return nullptr;
	void *memory = mmap(reinterpret_cast<void *>(g_next_address), bytes, PROT_READ | PROT_WRITE,
		MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (memory == MAP_FAILED)
		return nullptr;
	const uintptr_t end = reinterpret_cast<uintptr_t>(memory) + bytes;
	if (end > g_next_address && end < (uintptr_t{1} << 46))
		g_next_address = end;
	return static_cast<uintptr_t *>(memory);
}

// Fibonacci hashing: the top bits of the product depend on every bit of
// the address (whose low four are always 0).
size_t home_of(const Table &table, uintptr_t key)
{
	return static_cast<size_t>((key * 0x9e3779b97f4a7c15ull) >> table.shift);
}

uintptr_t *slot_at(const Table &table, size_t index)
{
	return table.words + index * table.stride;
}

// The slot that holds key, or the empty slot where it would go.
uintptr_t *probe(const Table &table, uintptr_t key)
{
	for (size_t index = home_of(table, key);; index = (index + 1) & (table.capacity - 1))
	{
		uintptr_t *slot = slot_at(table, index);
		if (slot[0] == key || slot[0] == 0)
			return slot;
	}
}

void copy_slot(uintptr_t *to, const uintptr_t *from, size_t stride)
{
	for (size_t word = 0; word < stride; ++word)
		to[word] = from[word];
}

// Doubles the table (or makes the first one); false when there is no
// memory, and the old table stays as it was.
bool grow()
{
	Table bigger;
	bigger.stride = 1 + static_cast<size_t>(g_site_depth);
	const size_t slot_bytes = bigger.stride * sizeof(uintptr_t);
	bigger.shift = g_table.words == nullptr ? static_cast<unsigned>(__builtin_clzll(kFirstBytes / slot_bytes)) + 1
		: g_table.shift - 1;
	bigger.capacity = size_t{1} << (64 - bigger.shift);
	bigger.bytes = bigger.capacity * slot_bytes;
	bigger.words = map_words(bigger.bytes);
	if (bigger.words == nullptr)
		return false;
	for (size_t index = 0; index < g_table.capacity; ++index)
	{
		const uintptr_t *slot = slot_at(g_table, index);
		if (slot[0] != 0)
			copy_slot(probe(bigger, slot[0]), slot, bigger.stride);
	}
	bigger.count = g_table.count;
	if (g_table.words != nullptr)
		munmap(g_table.words, g_table.bytes);
	g_table = bigger;
	return true;
}

}  // namespace

void record(uintptr_t key, const Site &site)
{
	if (g_records_before_retry > 0)
		--g_records_before_retry;
	else if (4 * (g_table.count + 1) > 3 * g_table.capacity && !grow())
		g_records_before_retry = kRetryAfter;
	uintptr_t *slot = g_table.words == nullptr ? nullptr : probe(g_table, key);
	// A full table keeps one slot empty, where every probe ends.
	if (slot == nullptr || (slot[0] == 0 && g_table.count + 1 >= g_table.capacity))
	{
		++g_dropped;
		return;
	}
	if (slot[0] == 0)
		++g_table.count;
	slot[0] = key;
	for (int frame = 0; frame < g_site_depth; ++frame)
		slot[1 + frame] = frame < site.depth ? site.frames[frame] : 0;
}

// The slots behind the freed one move back into it wherever their probe
// would otherwise cross the gap.
void forget(uintptr_t key)
{
	if (g_table.words == nullptr)
		return;
	uintptr_t *slot = probe(g_table, key);
	if (slot[0] == 0)
		return;
	const size_t mask = g_table.capacity - 1;
	size_t hole = static_cast<size_t>(slot - g_table.words) / g_table.stride;
	for (size_t next = (hole + 1) & mask;; next = (next + 1) & mask)
	{
		uintptr_t *candidate = slot_at(g_table, next);
		if (candidate[0] == 0)
			break;
		const size_t home = home_of(g_table, candidate[0]);
		// The candidate stays when its home lies cyclically in (hole, next].
		if (((next - home) & mask) < ((next - hole) & mask))
			continue;
		copy_slot(slot_at(g_table, hole), candidate, g_table.stride);
		hole = next;
	}
	slot_at(g_table, hole)[0] = 0;
	--g_table.count;
}

const uintptr_t *find(uintptr_t key)
{
	if (g_table.words == nullptr)
		return nullptr;
	const uintptr_t *slot = probe(g_table, key);
	return slot[0] == 0 ? nullptr : slot + 1;
}

uint64_t dropped()
{
	return g_dropped;
}

Slots slots()
{
	return Slots{g_table.words, g_table.capacity, g_table.stride};
}

void fail_memory_for_testing(unsigned skip, unsigned count)
{
	g_requests_to_serve = skip;
	g_requests_to_refuse = count;
	g_records_before_retry = 0;
}

}  // namespace zu::sites
