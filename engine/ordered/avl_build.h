// Whole-tree primitives over the AVL tree of avl_tree.h, for writers that
// place many nodes at once (sorted_batch.h):
//
//   avl_prev              in-order predecessor
//   avl_collect_in_order  every node of a tree into an array, in order
//   avl_build_balanced    a sorted array of nodes linked as one balanced
//                         tree (parents and heights set) with no comparison
//
// A balanced build is a valid AVL tree: the two halves of every range differ
// by at most one node, so their heights differ by at most one. Nodes keep
// their addresses (only their links change), so a pointer to a node stays
// valid across a rebuild, as across any insert.
//
// Thread-safety: none inside; as avl_tree.h. Nothing here allocates.
#ifndef VELLUMKEEP_ENGINE_ORDERED_AVL_BUILD_H
#define VELLUMKEEP_ENGINE_ORDERED_AVL_BUILD_H

#include <cstdint>

#include "engine/ordered/avl_tree.h"

namespace vk {

template <class N>
N* avl_prev(N* n) noexcept {
  if (n == nullptr) return nullptr;
  if (n->left != nullptr) {
    n = n->left;
    while (n->right != nullptr) n = n->right;
    return n;
  }
  while (n->parent != nullptr && n == n->parent->left) n = n->parent;
  return n->parent;
}

// out has room for the tree's count; answers the nodes written.
template <class N>
std::uint64_t avl_collect_in_order(const AvlTree<N>& t, N** out) noexcept {
  std::uint64_t i = 0;
  for (N* n = avl_leftmost(t.root); n != nullptr; n = avl_next(n)) out[i++] = n;
  return i;
}

namespace avl_build_detail {

template <class N>
N* build_range(N** nodes, std::uint64_t lo, std::uint64_t hi, N* parent) noexcept {
  if (lo == hi) return nullptr;
  const std::uint64_t mid = lo + (hi - lo) / 2;
  N* n = nodes[mid];
  n->parent = parent;
  n->left = build_range(nodes, lo, mid, n);
  n->right = build_range(nodes, mid + 1, hi, n);
  avl_update_height(n);
  return n;
}

}  // namespace avl_build_detail

// nodes[0..count) strictly increasing in the tree's order: t becomes exactly
// these nodes, balanced; whatever t held before is forgotten (the caller
// passes it among the nodes or owns it elsewhere).
template <class N>
void avl_build_balanced(AvlTree<N>& t, N** nodes, std::uint64_t count) noexcept {
  t.root = avl_build_detail::build_range<N>(nodes, 0, count, nullptr);
  t.count = count;
}

}  // namespace vk

#endif
