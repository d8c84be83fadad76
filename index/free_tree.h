// The free tree: a treap over a zone's free blocks, keyed by header
// address and augmented with the largest size in each subtree, so that
// "the lowest free block of at least n bytes" and "the free block in front
// of this one" are one descent each. It holds the zones that the maps
// cannot (zone_record.h): any block layout, any zone size.
//
// Nodes come from a pool of the index's own mappings. Node priorities are
// random, so the expected depth is about 3 ln n whatever order blocks come
// and go in.
#ifndef ZU_INDEX_FREE_TREE_H
#define ZU_INDEX_FREE_TREE_H

#include <cstddef>
#include <cstdint>

#include "zu_malloc_internal.h"

namespace zu::index {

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

// The links from a root down to one node. Updates that change a node
// refresh the largest sizes above it along this path.
struct Path
{
	// A treap of a million nodes is about 40 deep on average; a path of
	// 128 is so unlikely to be needed that the slower split-and-merge way
	// (which needs no path) is good enough when it is.
	static constexpr int kDeepest = 128;
	Node **links[kDeepest];
	int depth;
};

// Where one node sits: the link that holds it, and the path to that link.
// link is null when the way down was deeper than a Path holds.
struct Location
{
	Node **link;
	Path path;
};

namespace tree {

[[nodiscard]] inline size_t largest_of(const Node *node)
{
	return node == nullptr ? 0 : node->largest;
}

// Adds block (free, with its size in its header). False when no node can
// be had; the tree is then unchanged.
[[nodiscard]] bool insert(Node **root, t_block *block);
// Removes the node of key, found at where (when given and complete) or by
// a descent. Nothing happens when there is no such node.
void erase(Node **root, const char *key, const Location *where);
// The node of from now stands for the free block to, which has no other
// free block between it and from: its key and size change in place. False
// when the node was not found on a short path; the tree is then unchanged.
[[nodiscard]] bool rekey(Node **root, const char *from, t_block *to, const Location *where);
// The lowest node of at least size bytes, and where it sits. The root's
// largest size must be at least size.
Node *lowest_fit(Node **root, size_t size, Location &where);
// The highest node below key, or null.
[[nodiscard]] Node *highest_below(Node *root, const char *key);
// Calls visit(block) for the blocks of the nodes of at least size bytes,
// in address order, while it returns true, entering only the subtrees
// whose largest size is enough. False when the tree is deeper than a Path
// (the walk stops there), else true.
template <class Visit>
[[nodiscard]] bool each_in_order(const Node *root, size_t size, Visit visit)
{
	const Node *pending[Path::kDeepest];
	int depth = 0;
	const Node *node = root;
	for (;;)
	{
		for (; node != nullptr && node->largest >= size; node = node->left)
		{
			if (depth == Path::kDeepest)
				return false;
			pending[depth++] = node;
		}
		if (depth == 0)
			return true;
		node = pending[--depth];
		if (node->size >= size && !visit(reinterpret_cast<t_block *>(node->key)))
			return true;
		node = node->right;
	}
}
// A tree built in one pass from free blocks given in address order,
// keeping its right spine on a small stack.
class Builder
{
public:
	// Adds a block above every block added before. False when no node can
	// be had or the tree would be far deeper than a treap gets; every node
	// is then given back, and the builder must not be used again.
	[[nodiscard]] bool add(t_block *block);
	// The tree of the blocks added (null for none).
	[[nodiscard]] Node *finish();

private:
	// The right spine is about ln n long for random priorities: under 10
	// for the 4 300 free blocks a SMALL zone holds at most (free blocks
	// are never adjacent). 96 means something is broken.
	static constexpr int kDeepest = 96;
	Node *spine_[kDeepest];
	int depth_ = 0;
};

// The free blocks of zone, read from its headers. False when no node can
// be had or the tree would be far deeper than a treap gets; *root is then
// null and nothing is kept.
[[nodiscard]] bool build(t_zone *zone, Node **root) ZU_REQUIRES(g_mut);
// Gives every node of the tree back to the pool.
void release(Node *root);

}  // namespace tree

}  // namespace zu::index

#endif
