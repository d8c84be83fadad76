// The per-zone treaps of free blocks (see free_tree.h).
#include "free_tree.h"

#include "index_memory.h"
#include "zu_walk.h"

namespace zu::index::tree {

namespace {

Pool<Node> g_nodes;
uint64_t g_random = 0x9e3779b97f4a7c15ull;

uint64_t next_priority()
{
	uint64_t x = g_random;
	x ^= x << 13;
	x ^= x >> 7;
	x ^= x << 17;
	g_random = x;
	return x;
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

// Fills where with the link that holds key, or the null link where key
// would go.
void descend(Node **root, const char *key, Location &where)
{
	Node **link = root;
	where.path.depth = 0;
	while (*link != nullptr && (*link)->key != key)
	{
		if (where.path.depth == Path::kDeepest)
		{
			where.link = nullptr;
			return;
		}
		where.path.links[where.path.depth++] = link;
		link = key < (*link)->key ? &(*link)->left : &(*link)->right;
	}
	where.link = link;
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

Node *new_node(t_block *block)
{
	Node *node = g_nodes.get();
	if (node != nullptr)
		*node = Node{bytes(block), block->size, block->size, nullptr, nullptr, next_priority()};
	return node;
}

}  // namespace

// Down to where the new node's priority belongs, then the subtree there is
// split around its key.
bool insert(Node **root, t_block *block)
{
	Node *node = new_node(block);
	if (node == nullptr)
		return false;
	Path path;
	path.depth = 0;
	Node **link = root;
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

void erase(Node **root, const char *key, const Location *where)
{
	Location local;
	if (where == nullptr || where->link == nullptr)
	{
		descend(root, key, local);
		where = &local;
	}
	if (where->link == nullptr)
	{
		// Too deep for a path: cut the key out and join the rest.
		Node *below;
		Node *rest;
		Node *node;
		Node *above;
		split(*root, key, &below, &rest);
		split(rest, key + 1, &node, &above);
		if (node != nullptr)
			g_nodes.put(node);
		*root = merge(below, above);
		return;
	}
	if (Node *node = *where->link)
	{
		*where->link = merge(node->left, node->right);
		g_nodes.put(node);
		pull_path(where->path);
	}
}

bool rekey(Node **root, const char *from, t_block *to, const Location *where)
{
	Location local;
	if (where == nullptr || where->link == nullptr)
	{
		descend(root, from, local);
		where = &local;
	}
	if (where->link == nullptr || *where->link == nullptr)
		return false;
	Node *node = *where->link;
	node->key = bytes(to);
	node->size = to->size;
	pull(node);
	pull_path(where->path);
	return true;
}

Node *lowest_fit(Node **root, size_t size, Location &where)
{
	Path &path = where.path;
	path.depth = 0;
	bool recorded = true;
	Node **link = root;
	for (;;)
	{
		Node *node = *link;
		// A left subtree fits when it has a node of at least size bytes
		// (any node, for a request of 0 bytes).
		const bool left_fits = node->left != nullptr && node->left->largest >= size;
		if (!left_fits && node->size >= size)
			break;
		if (path.depth == Path::kDeepest)
			recorded = false;
		else
			path.links[path.depth++] = link;
		link = left_fits ? &node->left : &node->right;
	}
	where.link = recorded ? link : nullptr;
	return *link;
}

Node *highest_below(Node *root, const char *key)
{
	Node *best = nullptr;
	for (Node *node = root; node != nullptr;)
	{
		if (node->key < key)
		{
			best = node;
			node = node->right;
		}
		else
			node = node->left;
	}
	return best;
}

bool Builder::add(t_block *block)
{
	Node *node = new_node(block);
	if (node == nullptr)
	{
		release(finish());
		return false;
	}
	Node *popped = nullptr;
	while (depth_ > 0 && spine_[depth_ - 1]->priority < node->priority)
	{
		popped = spine_[--depth_];
		pull(popped);
	}
	if (depth_ == kDeepest)
	{
		g_nodes.put(node);
		release(finish());
		return false;
	}
	node->left = popped;
	if (depth_ > 0)
		spine_[depth_ - 1]->right = node;
	spine_[depth_++] = node;
	return true;
}

Node *Builder::finish()
{
	if (depth_ == 0)
		return nullptr;
	Node *bottom = spine_[0];
	while (depth_ > 0)
		pull(spine_[--depth_]);
	return bottom;
}

bool build(t_zone *zone, Node **root) ZU_REQUIRES(g_mut)
{
	Builder builder;
	*root = nullptr;
	// Stops at the first free block that gets no node.
	if (walk::find_block(zone, [&](t_block *block) { return !is_allocated(block) && !builder.add(block); }) != nullptr)
		return false;
	*root = builder.finish();
	return true;
}

void release(Node *root)
{
	if (root == nullptr)
		return;
	release(root->left);
	release(root->right);
	g_nodes.put(root);
}

}  // namespace zu::index::tree
