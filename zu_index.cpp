// The free-block index (see zu_index.h): node pools, the per-zone treaps,
// the per-class zone order with its max tree, and the zone table.
#include "zu_index.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>

namespace zu::index {

namespace {

// ---------------------------------------------------------------- memory

// Index memory comes straight from the system, never from malloc.
[[nodiscard]] void *map_bytes(size_t length)
{
	void *memory = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	return memory == MAP_FAILED ? nullptr : memory;
}

void unmap_bytes(void *memory, size_t length)
{
	if (memory != nullptr)
		munmap(memory, length);
}

// Fixed-size records carved from 64 KiB chunks, with a free list. Chunks
// are kept for the life of the process.
template <class T>
class Pool
{
public:
	[[nodiscard]] T *get()
	{
		if (free_ == nullptr && !grow())
			return nullptr;
		Slot *slot = free_;
		free_ = slot->next;
		return reinterpret_cast<T *>(slot);
	}
	void put(T *record)
	{
		Slot *slot = reinterpret_cast<Slot *>(record);
		slot->next = free_;
		free_ = slot;
	}

private:
	union Slot
	{
		Slot *next;
		alignas(T) unsigned char bytes[sizeof(T)];
	};
	static constexpr size_t kChunk = 64 * 1024;

	[[nodiscard]] bool grow()
	{
		auto *slots = static_cast<Slot *>(map_bytes(kChunk));
		if (slots == nullptr)
			return false;
		for (size_t i = 0; i < kChunk / sizeof(Slot); ++i)
		{
			slots[i].next = free_;
			free_ = &slots[i];
		}
		return true;
	}

	Slot *free_ = nullptr;
};

// ------------------------------------------------------------- free tree

struct Node
{
	char *key;        // the free block's header
	size_t size;      // its size, as its header records it
	size_t largest;   // the largest size in this subtree
	Node *left;
	Node *right;
	uint64_t priority;
};
static_assert(sizeof(Node) == 48);

size_t largest_of(const Node *node)
{
	return node == nullptr ? 0 : node->largest;
}

void pull(Node *node)
{
	size_t largest = node->size;
	if (node->left != nullptr && node->left->largest > largest)
		largest = node->left->largest;
	if (node->right != nullptr && node->right->largest > largest)
		largest = node->right->largest;
	node->largest = largest;
}

// Splits into keys below key and keys at or above it.
void split(Node *root, const char *key, Node **below, Node **rest)
{
	if (root == nullptr)
	{
		*below = *rest = nullptr;
		return;
	}
	if (root->key < key)
	{
		split(root->right, key, &root->right, rest);
		*below = root;
	}
	else
	{
		split(root->left, key, below, &root->left);
		*rest = root;
	}
	pull(root);
}

// Every key of low is below every key of high.
Node *merge(Node *low, Node *high)
{
	if (low == nullptr)
		return high;
	if (high == nullptr)
		return low;
	if (low->priority > high->priority)
	{
		low->right = merge(low->right, high);
		pull(low);
		return low;
	}
	high->left = merge(low, high->left);
	pull(high);
	return high;
}

// ----------------------------------------------------------- zone order

struct ZoneRecord
{
	t_zone *zone;
	Node *root;
	uint32_t slot;
	uint32_t type;
};

// Slots in creation order; the max tree holds, per slot, 0 for an empty or
// vacated slot and 1 + the largest free size otherwise.
struct ClassIndex
{
	// The list head as the index last saw it: a list changed behind the
	// index's back (its head replaced) makes the index read it anew.
	t_zone *known_head;
	bool dropped;
	uint32_t calls_since_drop;
	ZoneRecord **slots;
	size_t *tree;
	uint32_t count;     // slots in use, vacated ones included
	uint32_t capacity;  // a power of two
	uint32_t live;
};

// Zone address -> record, linear probing, at most half full.
struct ZoneTable
{
	ZoneRecord **cells;
	size_t capacity;  // a power of two
	size_t used;
};

struct IndexState
{
	ClassIndex classes[2];
	ZoneTable table;
	Pool<Node> nodes;
	Pool<ZoneRecord> records;
	ZoneRecord *last_record;
	uint64_t random;
};

constinit IndexState g_index{};

// The links from the root down to a key, for the updates that change one
// node and then refresh the largest sizes above it.
struct Path
{
	static constexpr int kDeepest = 128;
	Node **links[kDeepest];
	int depth;
};

// Where find_first_fit found its block: the update that follows at once
// (taking the block) starts from here instead of descending again. Every
// change to a tree forgets it.
struct FoundPath
{
	ZoneRecord *record;
	const char *key;
	Node **link;
	Path path;
};
FoundPath g_found;

uint64_t next_priority()
{
	uint64_t x = g_index.random != 0 ? g_index.random : 0x9e3779b97f4a7c15ull;
	x ^= x << 13;
	x ^= x >> 7;
	x ^= x << 17;
	g_index.random = x;
	return x;
}

ClassIndex &class_of(t_zone_type type)
{
	return g_index.classes[type == TINY ? 0 : 1];
}

size_t cell_of(const t_zone *zone, size_t capacity)
{
	uint64_t h = reinterpret_cast<uintptr_t>(zone) >> 12;
	h *= 0x9e3779b97f4a7c15ull;
	return static_cast<size_t>(h >> 20) & (capacity - 1);
}

ZoneRecord *record_of(const t_zone *zone)
{
	// Consecutive updates mostly touch one zone.
	if (g_index.last_record != nullptr && g_index.last_record->zone == zone)
		return g_index.last_record;
	const ZoneTable &table = g_index.table;
	if (table.capacity == 0)
		return nullptr;
	for (size_t i = cell_of(zone, table.capacity);; i = (i + 1) & (table.capacity - 1))
	{
		ZoneRecord *record = table.cells[i];
		if (record == nullptr)
			return nullptr;
		if (record->zone == zone)
			return g_index.last_record = record;
	}
}

void place(ZoneRecord **cells, size_t capacity, ZoneRecord *record)
{
	size_t i = cell_of(record->zone, capacity);
	while (cells[i] != nullptr)
		i = (i + 1) & (capacity - 1);
	cells[i] = record;
}

[[nodiscard]] bool table_insert(ZoneRecord *record)
{
	ZoneTable &table = g_index.table;
	if ((table.used + 1) * 2 > table.capacity)
	{
		const size_t capacity = table.capacity == 0 ? 256 : table.capacity * 2;
		auto *cells = static_cast<ZoneRecord **>(map_bytes(capacity * sizeof(ZoneRecord *)));
		if (cells == nullptr)
			return false;
		for (size_t i = 0; i < table.capacity; ++i)
			if (table.cells[i] != nullptr)
				place(cells, capacity, table.cells[i]);
		unmap_bytes(table.cells, table.capacity * sizeof(ZoneRecord *));
		table.cells = cells;
		table.capacity = capacity;
	}
	place(table.cells, table.capacity, record);
	++table.used;
	return true;
}

// Backward-shift deletion keeps every probe chain unbroken.
void table_erase(const t_zone *zone)
{
	ZoneTable &table = g_index.table;
	const size_t mask = table.capacity - 1;
	size_t i = cell_of(zone, table.capacity);
	while (table.cells[i]->zone != zone)
		i = (i + 1) & mask;
	table.cells[i] = nullptr;
	--table.used;
	for (size_t j = (i + 1) & mask; table.cells[j] != nullptr; j = (j + 1) & mask)
	{
		const size_t home = cell_of(table.cells[j]->zone, table.capacity);
		// The entry at j may move to the hole at i when its home does not
		// lie cyclically in (i, j].
		const bool stays = (i <= j) ? (i < home && home <= j) : (i < home || home <= j);
		if (!stays)
		{
			table.cells[i] = table.cells[j];
			table.cells[j] = nullptr;
			i = j;
		}
	}
}

size_t slot_value(const ZoneRecord *record)
{
	if (record == nullptr || record->root == nullptr)
		return 0;
	return record->root->largest + 1;
}

void tree_set(ClassIndex &index, uint32_t slot, size_t value)
{
	size_t i = index.capacity + slot;
	if (index.tree[i] == value)
		return;
	index.tree[i] = value;
	for (i /= 2; i >= 1; i /= 2)
	{
		const size_t left = index.tree[2 * i];
		const size_t right = index.tree[2 * i + 1];
		const size_t largest = left > right ? left : right;
		if (index.tree[i] == largest)
			break;
		index.tree[i] = largest;
	}
}

void refresh(ZoneRecord *record)
{
	ClassIndex &index = class_of(static_cast<t_zone_type>(record->type));
	tree_set(index, record->slot, slot_value(record));
}

// Moves the live records to the front, in order, into arrays of capacity
// slots, and rebuilds the max tree.
[[nodiscard]] bool relayout(ClassIndex &index, uint32_t capacity)
{
	auto *slots = static_cast<ZoneRecord **>(map_bytes(capacity * sizeof(ZoneRecord *)));
	auto *tree = static_cast<size_t *>(map_bytes(2 * capacity * sizeof(size_t)));
	if (slots == nullptr || tree == nullptr)
	{
		unmap_bytes(slots, capacity * sizeof(ZoneRecord *));
		unmap_bytes(tree, 2 * capacity * sizeof(size_t));
		return false;
	}
	uint32_t count = 0;
	for (uint32_t i = 0; i < index.count; ++i)
	{
		ZoneRecord *record = index.slots[i];
		if (record == nullptr)
			continue;
		record->slot = count;
		slots[count] = record;
		tree[capacity + count] = slot_value(record);
		++count;
	}
	for (uint32_t i = capacity - 1; i >= 1; --i)
		tree[i] = tree[2 * i] > tree[2 * i + 1] ? tree[2 * i] : tree[2 * i + 1];
	unmap_bytes(index.slots, index.capacity * sizeof(ZoneRecord *));
	unmap_bytes(index.tree, 2 * size_t{index.capacity} * sizeof(size_t));
	index.slots = slots;
	index.tree = tree;
	index.count = count;
	index.capacity = capacity;
	return true;
}

[[nodiscard]] bool append_slot(ClassIndex &index, ZoneRecord *record)
{
	if (index.count == index.capacity)
	{
		uint32_t capacity = index.capacity == 0 ? 64 : index.capacity;
		while (capacity < 2 * (index.live + 1))
			capacity *= 2;
		if (!relayout(index, capacity))
			return false;
	}
	record->slot = index.count;
	index.slots[index.count++] = record;
	++index.live;
	tree_set(index, record->slot, slot_value(record));
	return true;
}

void release_tree(Node *node)
{
	if (node == nullptr)
		return;
	release_tree(node->left);
	release_tree(node->right);
	g_index.nodes.put(node);
}

void forget_zone(ZoneRecord *record)
{
	g_found.record = nullptr;
	if (g_index.last_record == record)
		g_index.last_record = nullptr;
	ClassIndex &index = class_of(static_cast<t_zone_type>(record->type));
	tree_set(index, record->slot, 0);
	index.slots[record->slot] = nullptr;
	--index.live;
	table_erase(record->zone);
	release_tree(record->root);
	g_index.records.put(record);
}

// Gives up the class's index; the plain walks serve it from now on.
void drop_class(t_zone_type type)
{
	ClassIndex &index = class_of(type);
	for (uint32_t i = 0; i < index.count; ++i)
		if (index.slots[i] != nullptr)
			forget_zone(index.slots[i]);
	index.count = 0;
	index.live = 0;
	index.dropped = true;
	index.calls_since_drop = 0;
}

// The zone's free blocks, read from its headers, as a treap built in one
// pass in address order, keeping the right spine on a small stack.
[[nodiscard]] bool read_free_blocks(t_zone *zone, Node **root)
{
	constexpr int kDeepest = 96;
	Node *spine[kDeepest];
	int depth = 0;
	*root = nullptr;
	for (t_block *block = first_block(zone); header_fits(zone, block); block = successor(block))
	{
		if (is_allocated(block))
			continue;
		Node *node = g_index.nodes.get();
		if (node == nullptr)
		{
			release_tree(depth > 0 ? spine[0] : nullptr);
			return false;
		}
		*node = Node{bytes(block), block->size, block->size, nullptr, nullptr, next_priority()};
		Node *popped = nullptr;
		while (depth > 0 && spine[depth - 1]->priority < node->priority)
		{
			popped = spine[--depth];
			pull(popped);
		}
		node->left = popped;
		if (depth > 0)
			spine[depth - 1]->right = node;
		if (depth == kDeepest)
		{
			// Far deeper than a random treap gets; give up rather than
			// overflow the stack.
			release_tree(spine[0]);
			return false;
		}
		spine[depth++] = node;
	}
	if (depth == 0)
		return true;
	Node *bottom = spine[0];
	while (depth > 0)
		pull(spine[--depth]);
	*root = bottom;
	return true;
}

[[nodiscard]] bool index_zone(t_zone *zone)
{
	ZoneRecord *record = g_index.records.get();
	if (record == nullptr)
		return false;
	*record = ZoneRecord{zone, nullptr, 0, static_cast<uint32_t>(zone->type)};
	if (!read_free_blocks(zone, &record->root))
	{
		g_index.records.put(record);
		return false;
	}
	if (!table_insert(record))
	{
		release_tree(record->root);
		g_index.records.put(record);
		return false;
	}
	if (!append_slot(class_of(zone->type), record))
	{
		table_erase(zone);
		release_tree(record->root);
		g_index.records.put(record);
		return false;
	}
	return true;
}

// Indexes every zone of the class, oldest first, so slots follow creation
// order as the list (newest first) implies.
[[nodiscard]] bool rebuild_class(t_zone_type type)
{
	t_zone *oldest = *list_head(type);
	while (oldest != nullptr && oldest->next != nullptr)
		oldest = oldest->next;
	class_of(type).dropped = false;
	class_of(type).known_head = *list_head(type);
	for (t_zone *zone = oldest; zone != nullptr; zone = zone->prev)
		if (!index_zone(zone))
		{
			drop_class(type);
			return false;
		}
	return true;
}

// The newest zone whose largest free block has at least size bytes.
ZoneRecord *newest_fit(ClassIndex &index, size_t size)
{
	if (index.capacity == 0 || index.tree[1] < size + 1)
		return nullptr;
	size_t i = 1;
	while (i < index.capacity)
		i = index.tree[2 * i + 1] >= size + 1 ? 2 * i + 1 : 2 * i;
	return index.slots[i - index.capacity];
}



// The link that holds key, or the null link where key would go; null when
// the path is deeper than a Path holds (then the callers split and merge).
Node **descend(Node **root, const char *key, Path &path)
{
	Node **link = root;
	path.depth = 0;
	while (*link != nullptr && (*link)->key != key)
	{
		if (path.depth == Path::kDeepest)
			return nullptr;
		path.links[path.depth++] = link;
		link = key < (*link)->key ? &(*link)->left : &(*link)->right;
	}
	return link;
}

// Refreshes the largest sizes from the bottom of the path up, stopping at
// the first node whose value does not change: nothing above it can.
void pull_path(const Path &path)
{
	for (int i = path.depth - 1; i >= 0; --i)
	{
		Node *node = *path.links[i];
		const size_t before = node->largest;
		pull(node);
		if (node->largest == before)
			return;
	}
}

// Treap insertion: down to where the new node's priority belongs, then the
// subtree there is split around its key.
[[nodiscard]] bool insert_node(ZoneRecord *record, t_block *block)
{
	Node *node = g_index.nodes.get();
	if (node == nullptr)
		return false;
	*node = Node{bytes(block), block->size, block->size, nullptr, nullptr, next_priority()};
	Path path;
	path.depth = 0;
	Node **link = &record->root;
	while (*link != nullptr && (*link)->priority > node->priority && path.depth < Path::kDeepest)
	{
		path.links[path.depth++] = link;
		link = node->key < (*link)->key ? &(*link)->left : &(*link)->right;
	}
	split(*link, node->key, &node->left, &node->right);
	pull(node);
	*link = node;
	pull_path(path);
	return true;
}

const Path *found_path(const ZoneRecord *record, const char *key)
{
	if (g_found.record == nullptr || g_found.record != record || g_found.key != key)
		return nullptr;
	return &g_found.path;
}

}  // namespace

bool ready(t_zone_type type)
{
	ClassIndex &index = class_of(type);
	if (!index.dropped)
	{
		if (index.known_head == *list_head(type))
			return true;
		drop_class(type);
		return rebuild_class(type);
	}
	if (++index.calls_since_drop < 4096)
		return false;
	index.calls_since_drop = 0;
	return rebuild_class(type);
}

void zone_added(t_zone *zone)
{
	ClassIndex &index = class_of(zone->type);
	if (index.dropped)
		return;
	if (index.known_head != zone->next)
	{
		// The list changed behind the index's back: read it all again.
		drop_class(zone->type);
		(void)rebuild_class(zone->type);
		return;
	}
	index.known_head = zone;
	if (!index_zone(zone))
		drop_class(zone->type);
}

void zone_removed(t_zone *zone)
{
	ClassIndex &index = class_of(zone->type);
	if (index.known_head == zone)
		index.known_head = zone->next;
	if (ZoneRecord *record = record_of(zone))
		forget_zone(record);
}

t_block *find_first_fit(t_zone_type type, size_t size)
{
	ZoneRecord *record = newest_fit(class_of(type), size);
	if (record == nullptr)
		return nullptr;
	// The lowest node of at least size bytes, remembering the way down.
	Path &path = g_found.path;
	path.depth = 0;
	bool recorded = true;
	Node **link = &record->root;
	for (;;)
	{
		Node *node = *link;
		if (largest_of(node->left) < size && node->size >= size)
			break;
		if (path.depth == Path::kDeepest)
			recorded = false;
		else
			path.links[path.depth++] = link;
		link = largest_of(node->left) >= size ? &node->left : &node->right;
	}
	g_found.record = recorded ? record : nullptr;
	g_found.key = (*link)->key;
	g_found.link = link;
	return reinterpret_cast<t_block *>((*link)->key);
}

void block_freed(t_zone *zone, t_block *block)
{
	ZoneRecord *record = record_of(zone);
	if (record == nullptr)
		return;
	g_found.record = nullptr;
	if (!insert_node(record, block))
	{
		drop_class(zone->type);
		return;
	}
	refresh(record);
}

void block_taken(t_zone *zone, t_block *block)
{
	ZoneRecord *record = record_of(zone);
	if (record == nullptr)
		return;
	Path local;
	const Path *found = found_path(record, bytes(block));
	Node **link = found != nullptr ? g_found.link : descend(&record->root, bytes(block), local);
	const Path &path = found != nullptr ? *found : local;
	g_found.record = nullptr;
	if (link == nullptr)
	{
		Node *below;
		Node *rest;
		Node *node;
		Node *above;
		split(record->root, bytes(block), &below, &rest);
		split(rest, bytes(block) + 1, &node, &above);
		if (node != nullptr)
			g_index.nodes.put(node);
		record->root = merge(below, above);
	}
	else if (Node *node = *link)
	{
		*link = merge(node->left, node->right);
		g_index.nodes.put(node);
		pull_path(path);
	}
	refresh(record);
}

void block_resized(t_zone *zone, t_block *block)
{
	block_moved(zone, block, block);
}

void block_moved(t_zone *zone, t_block *from, t_block *to)
{
	ZoneRecord *record = record_of(zone);
	if (record == nullptr)
		return;
	Path local;
	const Path *found = found_path(record, bytes(from));
	Node **link = found != nullptr ? g_found.link : descend(&record->root, bytes(from), local);
	const Path &path = found != nullptr ? *found : local;
	g_found.record = nullptr;
	if (link == nullptr || *link == nullptr)
	{
		// Not found on a short path: do it the long way.
		block_taken(zone, from);
		block_freed(zone, to);
		return;
	}
	Node *node = *link;
	node->key = bytes(to);
	node->size = to->size;
	pull(node);
	pull_path(path);
	refresh(record);
}

t_block *free_block_before(t_zone *zone, t_block *block)
{
	ZoneRecord *record = record_of(zone);
	Node *best = nullptr;
	for (Node *node = record == nullptr ? nullptr : record->root; node != nullptr;)
	{
		if (node->key < bytes(block))
		{
			best = node;
			node = node->right;
		}
		else
			node = node->left;
	}
	return best == nullptr ? nullptr : reinterpret_cast<t_block *>(best->key);
}

void rebuild_zone(t_zone *zone)
{
	ZoneRecord *record = record_of(zone);
	if (record == nullptr)
		return;
	g_found.record = nullptr;
	Node *root;
	if (!read_free_blocks(zone, &root))
	{
		drop_class(zone->type);
		return;
	}
	release_tree(record->root);
	record->root = root;
	refresh(record);
}

}  // namespace zu::index
