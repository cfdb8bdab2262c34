// The one AVL tree of the ordered engine: a height-balanced search tree with
// parent links, written once over any node layout that puts the child
// links below first, then its key, and the parent link and height last.
// Four layouts use it: the version nodes of sets and maps (version_tree.h,
// ordered by key then sequence number) and the chain heads of sets and maps
// (chain_tree.h, ordered by key alone).
//
// A layout N provides: `key` (a Key), `seq` (its sequence number), the links
// `left`, `right`, `parent` and `height`, and
//   static constexpr bool orders_by_seq  whether two nodes of one key are
//                                        told apart by seq
//   void avl_node_destroy(N&)            its payload destroyed (not freed)
//
// Invariants of every tree left by an operation here:
// - in-order the nodes are strictly increasing by the layout's order;
// - a node's parent is the node whose child it is; the root's is null;
// - height = max(height(left), height(right)) + 1, a missing child counting
//   0; every balance height(left) - height(right) lies in -1..1;
// - a header's count is the number of its nodes.
//
// An erase never moves a payload between nodes: a node with two children is
// replaced by its in-order successor node, relinked into its place, so a
// pointer or iterator to any node other than the erased one stays valid.
//
// Allocation: nothing here allocates. An insert descends once
// (avl_find_spot), the caller allocates the node only when the key was not
// found, and linking at the spot cannot fail, so a failed allocation leaves
// the tree as it was and no rebalancing can stop half-way. Only
// avl_free_subtree and avl_erase_at free.
//
// Thread-safety: none inside. A store or partition tree changes only under
// the writer side of its LockWord and is read under either side; a
// participant's pending tree belongs to its owner. Nothing here takes a
// lock, waits or touches an atomic.
#ifndef VELLUMKEEP_ENGINE_ORDERED_AVL_TREE_H
#define VELLUMKEEP_ENGINE_ORDERED_AVL_TREE_H

#include <cstdint>

#include "engine/common/key.h"
#include "engine/common/memory.h"
#include "engine/common/stamps.h"

namespace vk {

// The link fields of every node layout, in two parts: the child links
// come first and the layout's key right after them, so that a descent finds
// both in one cache line (a 96-byte node with its key at the front and its
// links at the back makes a descent read two lines at every level); the
// parent link and the height, which only the walk back up after an insert
// or an erase reads, come last.
template <class N>
struct AvlChildLinks {
  N* left;
  N* right;
};

template <class N>
struct AvlUpLinks {
  N* parent;
  std::int64_t height;
};

// Tree header: the first three fields of VersionTree and ChainTree.
template <class N>
struct AvlTree {
  N* root = nullptr;
  std::uint64_t count = 0;
  KeyLess less = nullptr;
};

// Names one node of a tree when the caller has no node at hand; seq is not
// looked at in layouts ordered by key alone.
struct VersionProbe {
  const Key* key;
  SequenceNumber seq;
};

inline constexpr std::uint8_t avl_insert_nothing = 0;
inline constexpr std::uint8_t avl_insert_found = 1;
inline constexpr std::uint8_t avl_insert_linked = 2;

template <class N>
struct AvlInsertResult {
  N* root;
  N* node;
  // avl_insert_nothing (no node given), avl_insert_found (an equal node
  // exists and is `node`; nothing linked) or avl_insert_linked.
  std::uint8_t status;
  // Linked, and the subtree returned is taller than the one given.
  bool grew = false;
};

template <class N>
struct AvlEraseResult {
  N* root;
  N* detached;
  // The subtree returned may be lower than the one given, so the levels
  // above must look at their heights again; false only when it is not.
  bool shrank = true;
};

// A position in a tree; node null = the end.
template <class N>
struct TreeIterator {
  const AvlTree<N>* tree;
  N* node;
};

template <class N>
inline VersionProbe probe_of(const N& n) noexcept {
  return VersionProbe{&n.key, n.seq};
}

// <0, 0 or >0 as the probe orders before, equal to or after n. less is
// asked with the probe on the left first; seq decides only when neither
// call did, and only in layouts that order by it.
template <class N>
inline int avl_compare(KeyLess less, const VersionProbe& p, const N& n) noexcept {
  const int c = key_order(less, *p.key, n.key);
  if (c != 0) return c;
  if constexpr (N::orders_by_seq) {
    if (p.seq < n.seq) return -1;
    if (p.seq > n.seq) return 1;
  }
  return 0;
}

template <class N>
inline bool avl_orders_before(KeyLess less, const N& a, const N& b) noexcept {
  return avl_compare(less, probe_of(a), b) < 0;
}

// Both key calls false: the same key (whatever the sequence numbers).
template <class N>
inline bool avl_same_key(KeyLess less, const Key& k, const N& n) noexcept {
  return key_order(less, k, n.key) == 0;
}

// Both children asked for before the comparison picks one: in a tree too
// large for the cache each level is a miss, and this overlaps it with the
// comparison and a mispredicted branch (measured on point lookups and on
// the insert descent, avl_find_spot, at a million keys; the bound descents
// showed no gain). A descent reads a node's child links and key, its first
// 32 bytes; both ends of them are asked for, as blocks whose size is not a
// multiple of 32 bytes may have them straddle two lines. Prefetching null
// is harmless. Always inlined: GCC was seen to drop out-of-line calls to a
// function made only of prefetches, as if they did nothing.
inline constexpr std::uintptr_t avl_descent_bytes = 32;

template <class N>
[[gnu::always_inline]] inline void avl_prefetch_node(const N* n) noexcept {
  const auto at = reinterpret_cast<std::uintptr_t>(n);
  __builtin_prefetch(reinterpret_cast<const void*>(at));
  __builtin_prefetch(reinterpret_cast<const void*>(at + avl_descent_bytes - 1));
}

template <class N>
[[gnu::always_inline]] inline void avl_prefetch_children(const N* n) noexcept {
  avl_prefetch_node(n->left);
  avl_prefetch_node(n->right);
}

template <class N>
inline std::int64_t avl_height(const N* n) noexcept {
  return n == nullptr ? 0 : n->height;
}

template <class N>
inline void avl_update_height(N* n) noexcept {
  const std::int64_t l = avl_height(n->left);
  const std::int64_t r = avl_height(n->right);
  n->height = (l > r ? l : r) + 1;
}

template <class N>
inline std::int64_t avl_balance(const N* n) noexcept {
  return avl_height(n->left) - avl_height(n->right);
}

// A node out of any tree: no links, height 1.
template <class N>
inline void avl_reset_links(N* n) noexcept {
  n->left = nullptr;
  n->right = nullptr;
  n->parent = nullptr;
  n->height = 1;
}

template <class N>
inline N* avl_leftmost(N* n) noexcept {
  if (n == nullptr) return nullptr;
  while (n->left != nullptr) n = n->left;
  return n;
}

// --- rotations and rebalancing ----------------------------------------------------

// The caller stores the returned node where p was.
template <class N>
N* avl_rotate_left(N* p) noexcept {
  N* r = p->right;
  p->right = r->left;
  if (p->right != nullptr) p->right->parent = p;
  r->left = p;
  r->parent = p->parent;
  p->parent = r;
  avl_update_height(p);
  avl_update_height(r);
  return r;
}

template <class N>
N* avl_rotate_right(N* p) noexcept {
  N* l = p->left;
  p->left = l->right;
  if (p->left != nullptr) p->left->parent = p;
  l->right = p;
  l->parent = p->parent;
  p->parent = l;
  avl_update_height(p);
  avl_update_height(l);
  return l;
}

// After an erase below p: the child's own balance picks single or double
// rotation.
template <class N>
N* avl_rebalance(N* p) noexcept {
  avl_update_height(p);
  const std::int64_t b = avl_balance(p);
  if (b > 1) {
    if (avl_balance(p->left) < 0) {
      p->left = avl_rotate_left(p->left);
      p->left->parent = p;
    }
    return avl_rotate_right(p);
  }
  if (b < -1) {
    if (avl_balance(p->right) > 0) {
      p->right = avl_rotate_right(p->right);
      p->right->parent = p;
    }
    return avl_rotate_left(p);
  }
  return p;
}

// After an insert of n below p: n compared with the heavy child picks single
// or double rotation.
template <class N>
N* avl_insert_fixup(N* p, const N* n, KeyLess less) noexcept {
  avl_update_height(p);
  const std::int64_t b = avl_balance(p);
  if (b > 1) {
    const int c = avl_compare(less, probe_of(*n), *p->left);
    if (c < 0) return avl_rotate_right(p);
    if (c > 0) {
      p->left = avl_rotate_left(p->left);
      p->left->parent = p;
      return avl_rotate_right(p);
    }
    return p;
  }
  if (b < -1) {
    const int c = avl_compare(less, probe_of(*n), *p->right);
    if (c > 0) return avl_rotate_left(p);
    if (c < 0) {
      p->right = avl_rotate_right(p->right);
      p->right->parent = p;
      return avl_rotate_left(p);
    }
    return p;
  }
  return p;
}

// --- insert -----------------------------------------------------------------------

// Links node below p by the probe's order (the probe is normally the node's
// own key and seq). Heights are touched only when a node was linked, and
// only up to the first subtree whose height the insert left unchanged:
// above it nothing changes, and every height looked at there would be a
// sibling's, a cache miss per level in a large tree.
template <class N>
AvlInsertResult<N> avl_insert(N* p, const VersionProbe& probe, KeyLess less, N* node) noexcept {
  if (p == nullptr) {
    if (node == nullptr) return {nullptr, nullptr, avl_insert_nothing};
    avl_reset_links(node);
    return {node, node, avl_insert_linked, true};
  }
  const int c = avl_compare(less, probe, *p);
  if (c == 0) return {p, p, avl_insert_found};
  N*& child = c < 0 ? p->left : p->right;
  AvlInsertResult<N> below = avl_insert(child, probe, less, node);
  if (below.status != avl_insert_linked) return {p, below.node, below.status};
  if (child != below.root) {
    child = below.root;
    below.root->parent = p;
  }
  if (!below.grew) return {p, below.node, avl_insert_linked, false};
  const std::int64_t height = p->height;
  N* root = avl_insert_fixup(p, below.node, less);
  return {root, below.node, avl_insert_linked, root->height > height};
}

// The root step of an insert: an empty tree takes the node as root; the
// root's parent is null afterwards either way.
template <class N>
AvlInsertResult<N> avl_insert_root(N* root, N* node, KeyLess less) noexcept {
  AvlInsertResult<N> r = avl_insert(root, probe_of(*node), less, node);
  if (r.root != nullptr) r.root->parent = nullptr;
  return r;
}

// --- one-descent find-or-link -----------------------------------------------------

// Where a probe's descent ended. found: the node equal to the probe, and
// nothing else is filled in. Otherwise parent is the node whose empty child
// (left or right) a node of the probe would take, null in an empty tree;
// before and after are the probe's in-order neighbours in the tree (the
// last nodes the descent went right and left at), null where there is none:
// in a version tree, the key has a run exactly when one of them is of it.
template <class N>
struct AvlSpot {
  N* found = nullptr;
  N* parent = nullptr;
  N* before = nullptr;
  N* after = nullptr;
  bool left = false;
};

// One descent: the node equal to the probe, or the spot a new one would
// take. The caller may allocate between this and avl_link_at, which links
// without comparing again; the spot stays valid while the tree is not
// changed in between.
template <class N>
AvlSpot<N> avl_find_spot(N* p, const VersionProbe& probe, KeyLess less) noexcept {
  AvlSpot<N> spot;
  while (p != nullptr) {
    avl_prefetch_children(p);
    const int c = avl_compare(less, probe, *p);
    if (c == 0) {
      spot.found = p;
      return spot;
    }
    spot.parent = p;
    spot.left = c < 0;
    if (c < 0) {
      spot.after = p;
      p = p->left;
    } else {
      spot.before = p;
      p = p->right;
    }
  }
  return spot;
}

// Links node (payload filled, links not) at a spot avl_find_spot gave with
// nothing found, then restores balance walking up the parent links: each
// level's height rises only while its subtree grew, so the walk stops at
// the first level whose height stays, or after the one rotation an insert
// ever needs. Which rotation follows from the path the walk came up, with
// no key compared again. count + 1.
template <class N>
void avl_link_at(AvlTree<N>& t, const AvlSpot<N>& spot, N* node) noexcept {
  avl_reset_links(node);
  node->parent = spot.parent;
  ++t.count;
  if (spot.parent == nullptr) {
    t.root = node;
    return;
  }
  (spot.left ? spot.parent->left : spot.parent->right) = node;
  N* below = nullptr;  // the child of `child` the walk came up from
  N* child = node;
  N* p = spot.parent;
  while (p != nullptr) {
    const std::int64_t h = child->height;
    // The subtree at p already was taller than child's now: nothing above
    // changes.
    if (p->height > h) return;
    const bool from_left = child == p->left;
    if (avl_height(from_left ? p->right : p->left) == h - 1) {
      p->height = h + 1;
      below = child;
      child = p;
      p = p->parent;
      continue;
    }
    // The sibling is two lower: one rotation brings p's subtree back to
    // its height before the insert.
    N* const above = p->parent;
    N* top;
    if (from_left) {
      if (below != child->left) p->left = avl_rotate_left(child);
      top = avl_rotate_right(p);
    } else {
      if (below != child->right) p->right = avl_rotate_right(child);
      top = avl_rotate_left(p);
    }
    if (above == nullptr) {
      t.root = top;
    } else if (above->left == p) {
      above->left = top;
    } else {
      above->right = top;
    }
    return;
  }
}

// Links a node the caller allocated and filled into the tree, in one
// descent; count follows. An equal node already there is answered as found,
// with node left unlinked.
template <class N>
AvlInsertResult<N> avl_tree_link(AvlTree<N>& t, N* node) noexcept {
  const AvlSpot<N> spot = avl_find_spot(t.root, probe_of(*node), t.less);
  if (spot.found != nullptr) return {t.root, spot.found, avl_insert_found};
  const std::int64_t height = avl_height(t.root);
  avl_link_at(t, spot, node);
  return {t.root, node, avl_insert_linked, t.root->height > height};
}

// --- erase ------------------------------------------------------------------------

template <class N>
AvlEraseResult<N> avl_erase_probe(N* p, const VersionProbe& target, KeyLess less) noexcept;

// Removes d from the subtree it roots; the caller stores the returned root
// where d was and rebalances the levels above. d comes back with no links.
template <class N>
AvlEraseResult<N> avl_remove_node(N* d, KeyLess less) noexcept {
  if (d->left == nullptr || d->right == nullptr) {
    N* c = d->left != nullptr ? d->left : d->right;
    if (c != nullptr) c->parent = d->parent;
    avl_reset_links(d);
    return {c, d};
  }
  // Two children: the successor node itself takes d's place.
  N* s = avl_leftmost(d->right);
  N* right;
  if (s == d->right) {
    right = avl_remove_node(s, less).root;
  } else {
    N* r = d->right;
    const AvlEraseResult<N> below = avl_erase_probe(r->left, probe_of(*s), less);
    r->left = below.root;
    if (r->left != nullptr) r->left->parent = r;
    right = avl_rebalance(r);
  }
  s->left = d->left;
  s->left->parent = s;
  s->right = right;
  if (right != nullptr) right->parent = s;
  s->parent = d->parent;
  avl_update_height(s);
  avl_reset_links(d);
  return {avl_rebalance(s), d};
}

// Erases the node equal to the target below p: a VersionProbe, or in the
// chain layouts a key (seq not looked at). A miss changes nothing.
template <class N>
AvlEraseResult<N> avl_erase_probe(N* p, const VersionProbe& target, KeyLess less) noexcept {
  if (p == nullptr) return {nullptr, nullptr, false};
  const int c = avl_compare(less, target, *p);
  if (c == 0) return avl_remove_node(p, less);
  N*& child = c < 0 ? p->left : p->right;
  const AvlEraseResult<N> below = avl_erase_probe(child, target, less);
  if (below.detached == nullptr) return {p, nullptr, false};
  if (child != below.root) {
    child = below.root;
    if (child != nullptr) child->parent = p;
  }
  // Above a subtree that kept its height nothing changes, and every height
  // looked at there would be a sibling's, a cache miss per level.
  if (!below.shrank) return {p, below.detached, false};
  const std::int64_t height = p->height;
  N* root = avl_rebalance(p);
  return {root, below.detached, root != p || root->height != height};
}

template <class N>
AvlEraseResult<N> avl_erase_equal_node(N* p, const N& node, KeyLess less) noexcept {
  return avl_erase_probe(p, probe_of(node), less);
}

// Erase at the root: count follows; the detached node (not freed) or null.
template <class N>
N* avl_tree_unlink(AvlTree<N>& t, const VersionProbe& target) noexcept {
  const AvlEraseResult<N> r = avl_erase_probe(t.root, target, t.less);
  t.root = r.root;
  if (t.root != nullptr) t.root->parent = nullptr;
  if (r.detached != nullptr) --t.count;
  return r.detached;
}

// --- walking and searching ----------------------------------------------------------

// In-order successor, or null after the last node. Ordered walks go forward
// only.
template <class N>
N* avl_next(N* n) noexcept {
  if (n == nullptr) return nullptr;
  if (n->right != nullptr) return avl_leftmost(n->right);
  while (n->parent != nullptr && n == n->parent->right) n = n->parent;
  return n->parent;
}

// The first node whose key is not less than k: in a version tree the oldest
// version (smallest seq) of k's run.
template <class N>
N* avl_subtree_lower_bound(N* p, const Key& k, KeyLess less) noexcept {
  N* candidate = nullptr;
  while (p != nullptr) {
    if (key_less(less, p->key, k)) {
      p = p->right;
    } else {
      candidate = p;
      p = p->left;
    }
  }
  return candidate;
}

// The first node whose key is greater than k.
template <class N>
N* avl_subtree_upper_bound(N* p, const Key& k, KeyLess less) noexcept {
  N* candidate = nullptr;
  while (p != nullptr) {
    if (key_less(less, k, p->key)) {
      candidate = p;
      p = p->left;
    } else {
      p = p->right;
    }
  }
  return candidate;
}

// Some node of key k (in a version tree whichever version the descent meets
// first), or null.
template <class N>
N* avl_subtree_find(N* p, const Key& k, KeyLess less) noexcept {
  while (p != nullptr) {
    avl_prefetch_children(p);
    const int c = key_order(less, k, p->key);
    if (c < 0) {
      p = p->left;
    } else if (c > 0) {
      p = p->right;
    } else {
      return p;
    }
  }
  return nullptr;
}

// The node equal to the probe (key and, where it orders, seq), or null.
template <class N>
N* avl_subtree_find_exact(N* p, const VersionProbe& probe, KeyLess less) noexcept {
  while (p != nullptr) {
    const int c = avl_compare(less, probe, *p);
    if (c == 0) return p;
    p = c < 0 ? p->left : p->right;
  }
  return nullptr;
}

template <class N>
TreeIterator<N> avl_lower_bound(const AvlTree<N>& t, const Key& k) noexcept {
  return {&t, avl_subtree_lower_bound(t.root, k, t.less)};
}

template <class N>
TreeIterator<N> avl_find(const AvlTree<N>& t, const Key& k) noexcept {
  return {&t, avl_subtree_find(t.root, k, t.less)};
}

template <class N>
TreeIterator<N> avl_first(const AvlTree<N>& t) noexcept {
  return {&t, avl_leftmost(t.root)};
}

// --- freeing ----------------------------------------------------------------------

// Post-order: both subtrees, then the node's payload destroyed and its
// block freed.
template <class N>
void avl_free_subtree(N* n) noexcept {
  if (n == nullptr) return;
  avl_free_subtree(n->left);
  avl_free_subtree(n->right);
  avl_node_destroy(*n);
  engine_free(n);
}

template <class N>
void avl_tree_free_all(AvlTree<N>& t) noexcept {
  avl_free_subtree(t.root);
  t.root = nullptr;
  t.count = 0;
}

// Erases n, which must belong to t, and frees it; the iterator returned
// names n's successor, taken before the erase (still valid: erasing never
// moves another node's payload). Status 0, or -1 when n was not in the tree
// (nothing changed). A null n is the end: {end, 0}.
template <class N>
struct AvlEraseAt {
  TreeIterator<N> next;
  std::int32_t status;
};

template <class N>
AvlEraseAt<N> avl_erase_at(AvlTree<N>& t, N* n) noexcept {
  if (n == nullptr) return {{&t, nullptr}, 0};
  N* successor = avl_next(n);
  N* detached = avl_tree_unlink(t, probe_of(*n));
  if (detached == nullptr) return {{&t, successor}, -1};
  avl_node_destroy(*detached);
  engine_free(detached);
  return {{&t, successor}, 0};
}

// --- checking (tests and debugging) -------------------------------------------------

struct AvlCheck {
  bool ok;
  // What was found broken first; null when ok.
  const char* what;
};

namespace avl_detail {

template <class N>
bool check_subtree(const N* n, const N* parent, KeyLess less, std::uint64_t& nodes,
                   const N*& previous, const char*& what) noexcept {
  if (n == nullptr) return true;
  if (n->parent != parent) {
    what = "parent link";
    return false;
  }
  if (!check_subtree(n->left, n, less, nodes, previous, what)) return false;
  if (previous != nullptr && !avl_orders_before(less, *previous, *n)) {
    what = "order";
    return false;
  }
  previous = n;
  ++nodes;
  if (!check_subtree(n->right, n, less, nodes, previous, what)) return false;
  const std::int64_t l = avl_height(n->left);
  const std::int64_t r = avl_height(n->right);
  if (n->height != (l > r ? l : r) + 1) {
    what = "height";
    return false;
  }
  if (l - r > 1 || r - l > 1) {
    what = "balance";
    return false;
  }
  return true;
}

}  // namespace avl_detail

// Order, parent links, heights, balances and the header's count.
template <class N>
AvlCheck avl_check_tree(const AvlTree<N>& t) noexcept {
  std::uint64_t nodes = 0;
  const N* previous = nullptr;
  const char* what = nullptr;
  if (!avl_detail::check_subtree<N>(t.root, nullptr, t.less, nodes, previous, what)) {
    return {false, what};
  }
  if (nodes != t.count) return {false, "count"};
  return {true, nullptr};
}

}  // namespace vk

#endif
