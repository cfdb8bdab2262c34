// The fills of a cursor run (cursor_buffer.h) from the two tree layouts,
// shared by the locked and the partitioned cursors of each:
//
//   fill_run_from_versions   a stamped tree: key groups with a version
//                            visible at the watermark the caller read
//   fill_run_from_chains     a monotonic tree: chain heads with a live
//                            newest committed version
//
// A fill is a walk in key order over a few dozen nodes that lie anywhere in
// memory, so it goes by cursor_walk_next, which fetches the right child of
// every node it descends through ahead of its use.
//
// Thread-safety: the caller holds the reader side of the tree it fills from.
#ifndef VELLUMKEEP_ENGINE_ORDERED_CURSOR_FILLS_H
#define VELLUMKEEP_ENGINE_ORDERED_CURSOR_FILLS_H

#include "engine/common/key.h"
#include "engine/common/stamps.h"
#include "engine/common/status.h"
#include "engine/common/version_record.h"
#include "engine/ordered/avl_tree.h"
#include "engine/ordered/chain_tree.h"
#include "engine/ordered/cursor_buffer.h"
#include "engine/ordered/version_tree.h"

namespace vk {

template <class N>
inline void cursor_prefetch_node(const N* n) noexcept {
  if (n == nullptr) return;
  // A node's entry and its links may lie on different cache lines.
  __builtin_prefetch(n);
  __builtin_prefetch(&n->left);
}

// The in-order successor of n (null after the last node), as avl_next. The
// right child of a node the walk descends through is needed only once that
// node's left subtree has been walked, so fetching it at once lets its
// cache miss overlap that walk instead of following it.
template <class N>
N* cursor_walk_next(N* n) noexcept {
  if (n->right != nullptr) {
    n = n->right;
    cursor_prefetch_node(n->right);
    while (n->left != nullptr) {
      n = n->left;
      cursor_prefetch_node(n->right);
    }
    return n;
  }
  while (n->parent != nullptr && n == n->parent->right) n = n->parent;
  return n->parent;
}

namespace cursor_fill_detail {

// From n, the first node of a key group, the group's visible version (the
// rule of version_record.h) of the first group that has one; n is left on
// the first node after that group. Null at the end.
template <bool M>
const VersionEntry<M>* next_visible_group(VersionNode<M>*& n, KeyLess less, Stamp at) noexcept {
  while (n != nullptr) {
    VersionNode<M>* const first = n;
    VersionNode<M>* best = nullptr;
    do {
      if (version_beats(best, n->stamp, at)) best = n;
      n = cursor_walk_next(n);
    } while (n != nullptr && avl_same_key(less, first->key, *n));
    if (best != nullptr && best->erased == 0) return best;
  }
  return nullptr;
}

// The first head from h on with a live newest committed version, or null.
template <bool M>
const ChainHead<M>* first_present_head(const ChainHead<M>* h) noexcept {
  while (h != nullptr && newest_committed_version(*h) == nullptr) h = cursor_walk_next(h);
  return h;
}

}  // namespace cursor_fill_detail

// fill_cursor_run's answers.
template <bool M, class Run>
Status fill_run_from_versions(Run& run, const VersionTree<M>& t, Stamp watermark, const Key* stop,
                              bool with_values) noexcept {
  VersionNode<M>* n = cursor_run_start(t.root, t.less, run);
  return fill_cursor_run<M>(
      run, cursor_fill_detail::next_visible_group<M>(n, t.less, watermark),
      [&] { return cursor_fill_detail::next_visible_group<M>(n, t.less, watermark); }, t.less, stop,
      with_values);
}

template <bool M, class Run>
Status fill_run_from_chains(Run& run, const ChainTree<M>& chains, const Key* stop, bool with_values) noexcept {
  const ChainHead<M>* head = cursor_fill_detail::first_present_head<M>(cursor_run_start(chains.root, chains.less, run));
  return fill_cursor_run<M>(
      run, head != nullptr ? newest_committed_version(*head) : nullptr,
      [&]() -> const VersionEntry<M>* {
        head = cursor_fill_detail::first_present_head<M>(cursor_walk_next(head));
        return head != nullptr ? newest_committed_version(*head) : nullptr;
      },
      chains.less, stop, with_values);
}

}  // namespace vk

#endif
