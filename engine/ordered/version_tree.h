// VersionNode and VersionTree: the versions of a stamped ordered store or
// partition, and the pending writes of every ordered participant, in the AVL
// tree of avl_tree.h ordered by key, then by sequence number. Also the
// visibility lookup and VisibleCursor, which walks a tree key by key showing
// only what one reader stamp sees.
//
// A node is a VersionEntry (engine/common/version_record.h: key, [value],
// seq, erased, stamp) between the child links and the parent link and
// height (the order avl_tree.h explains); plain data, no virtual
// functions. The visibility rule is the one of version_record.h, shared with
// the hash engine.
//
// Invariants:
// - all versions of one key are adjacent (the key's run), by seq ascending;
//   a run is not sorted by stamp, since an earlier writer may commit later;
// - (key, seq) is unique in a tree; a pending tree holds one node per key,
//   all with its participant's seq;
// - pending_stamp marks a pending version, which no reader stamp sees.
//
// A VisibleCursor owns nothing and registers nothing; it stays valid only
// while its tree does not change (the caller holds the store's or
// partition's lock across its use, or re-seeks after retaking it).
//
// Ownership: inserts take the record's key and value; an overwritten value
// is swapped back into the record, so a held object that a store tree loses
// is dropped by the caller after it has left the store's lock (see
// engine/common/ownership.h). destroy_*_version_tree and erase_version_*
// destroy values and are for trees whose values nobody else may see
// (pending trees, teardown) or callers that hold no lock.
//
// Thread-safety: none inside; as avl_tree.h.
#ifndef VELLUMKEEP_ENGINE_ORDERED_VERSION_TREE_H
#define VELLUMKEEP_ENGINE_ORDERED_VERSION_TREE_H

#include <cstdint>
#include <new>

#include "engine/common/key.h"
#include "engine/common/memory.h"
#include "engine/common/node_slab.h"
#include "engine/common/ownership.h"
#include "engine/common/stamps.h"
#include "engine/common/status.h"
#include "engine/common/value.h"
#include "engine/common/version_record.h"
#include "engine/ordered/avl_tree.h"

namespace vk {

template <bool IsMap>
struct VersionNode : AvlChildLinks<VersionNode<IsMap>>, VersionEntry<IsMap>, AvlUpLinks<VersionNode<IsMap>> {
  static constexpr bool is_map = IsMap;
  static constexpr bool orders_by_seq = true;
};

using SetVersionNode = VersionNode<false>;
using MapVersionNode = VersionNode<true>;

template <bool M>
using VersionTree = AvlTree<VersionNode<M>>;
using SetVersionTree = VersionTree<false>;
using MapVersionTree = VersionTree<true>;

template <bool M>
inline void avl_node_destroy(VersionNode<M>& n) noexcept {
  if constexpr (M) destroy_value(n.value);
  destroy_key(n.key);
}

// --- tree-level maintenance -------------------------------------------------------

// Inserts the record by (key, seq). A node of the same key and seq takes the
// record's stamp and erase flag, and in maps its value (the old value is
// swapped into the record); count unchanged. Otherwise a new node takes the
// record's key and value; count + 1. 0, or 12 when no node can be had, with
// the tree and the record unchanged.
template <bool M>
Status version_tree_insert(VersionTree<M>& t, VersionEntry<M>& record) noexcept {
  using N = VersionNode<M>;
  const AvlSpot<N> spot = avl_find_spot(t.root, VersionProbe{&record.key, record.seq}, t.less);
  N* found = spot.found;
  if (found != nullptr) {
    move_assign_key(found->key, record.key);
    if constexpr (M) swap_values(found->value, record.value);
    found->erased = record.erased;
    found->stamp = record.stamp;
    return success_k;
  }
  void* block = node_alloc(sizeof(N));
  if (block == nullptr) return out_of_memory_heap_k;
  N* n = new (block) N;
  move_construct_key(&n->key, record.key);
  if constexpr (M) move_construct_value(&n->value, record.value);
  n->seq = record.seq;
  n->erased = record.erased;
  n->stamp = record.stamp;
  avl_link_at(t, spot, n);
  return success_k;
}

// The node of the probe taken out of the tree, not freed (the caller owns it
// now, with no links), or {tree, null}; count - 1 when one was taken.
template <bool M>
TreeIterator<VersionNode<M>> unlink_version(VersionTree<M>& t, const VersionProbe& probe) noexcept {
  return {&t, avl_tree_unlink(t, probe)};
}

// 1 when the probe's node was erased (payload destroyed, node freed), 0 when
// absent.
template <bool M>
int erase_version(VersionTree<M>& t, const VersionProbe& probe) noexcept {
  VersionNode<M>* n = avl_tree_unlink(t, probe);
  if (n == nullptr) return 0;
  avl_node_destroy(*n);
  engine_free(n);
  return 1;
}

// Every node freed (values destroyed through their guards); the less
// function stays.
template <bool M>
void destroy_version_tree(VersionTree<M>& t) noexcept {
  avl_tree_free_all(t);
}

// --- visibility ---------------------------------------------------------------------

// The version of k a reader at `reader` sees, or null (none, or it erases k).
template <bool M>
VersionNode<M>* find_visible_version(const VersionTree<M>& t, const Key& k, Stamp reader) noexcept {
  VersionNode<M>* best = nullptr;
  for (VersionNode<M>* n = avl_subtree_lower_bound(t.root, k, t.less);
       n != nullptr && avl_same_key(t.less, k, *n); n = avl_next(n)) {
    if (version_beats(best, n->stamp, reader)) best = n;
  }
  return best != nullptr && best->erased == 0 ? best : nullptr;
}

// Whether some version of k was committed after `snapshot` (the write
// conflict test).
template <bool M>
bool newer_committed_version_exists(const VersionTree<M>& t, const Key& k, Stamp snapshot) noexcept {
  for (VersionNode<M>* n = avl_subtree_lower_bound(t.root, k, t.less);
       n != nullptr && avl_same_key(t.less, k, *n); n = avl_next(n)) {
    if (n->stamp != pending_stamp && n->stamp > snapshot) return true;
  }
  return false;
}

// The version (k, seq), or null.
template <bool M>
VersionNode<M>* find_own_version(const VersionTree<M>& t, const Key& k, SequenceNumber seq) noexcept {
  return avl_subtree_find_exact(t.root, VersionProbe{&k, seq}, t.less);
}

// --- VisibleCursor ------------------------------------------------------------------

template <bool M>
struct VisibleCursor {
  const VersionTree<M>* tree = nullptr;
  // The first node of the current key group; null node: at the end.
  TreeIterator<VersionNode<M>> group{nullptr, nullptr};
  // The first node after the group (the next key's first node, or null).
  TreeIterator<VersionNode<M>> scan{nullptr, nullptr};
  VersionNode<M>* visible = nullptr;
  Stamp stamp = 0;
};

using SetVisibleCursor = VisibleCursor<false>;
using MapVisibleCursor = VisibleCursor<true>;

namespace version_tree_detail {

// Walks the group from its first node: the winner by the visibility rule,
// visible unless it erases the key; scan ends on the next key's first node.
template <bool M>
void evaluate_group(VisibleCursor<M>& c) noexcept {
  VersionNode<M>* const first = c.group.node;
  VersionNode<M>* best = nullptr;
  VersionNode<M>* n = first;
  while (n != nullptr && avl_same_key(c.tree->less, first->key, *n)) {
    if (version_beats(best, n->stamp, c.stamp)) best = n;
    n = avl_next(n);
  }
  c.scan.node = n;
  c.visible = best != nullptr && best->erased == 0 ? best : nullptr;
}

}  // namespace version_tree_detail

// Positions the cursor at start, expected to be the first node of a key's
// run (a lower bound or an earlier scan position), and evaluates that group.
template <bool M>
void visible_cursor_open(VisibleCursor<M>& c, const VersionTree<M>& t,
                         TreeIterator<VersionNode<M>> start, Stamp stamp) noexcept {
  c.tree = &t;
  c.group = {&t, start.node};
  c.scan = {&t, start.node};
  c.visible = nullptr;
  c.stamp = stamp;
  if (c.group.node != nullptr) version_tree_detail::evaluate_group(c);
}

// Evaluates the group at the group iterator again (a caller that moved the
// group iterator itself gets the effect of a step).
template <bool M>
void visible_cursor_reload(VisibleCursor<M>& c) noexcept {
  c.visible = nullptr;
  c.scan.node = c.group.node;
  if (c.group.node != nullptr) version_tree_detail::evaluate_group(c);
}

// The next key group, visible or not.
template <bool M>
void visible_cursor_step(VisibleCursor<M>& c) noexcept {
  c.group.node = c.scan.node;
  c.visible = nullptr;
  if (c.group.node != nullptr) version_tree_detail::evaluate_group(c);
}

// Steps while the group has no visible version and the tree goes on.
template <bool M>
void visible_cursor_skip_invisible(VisibleCursor<M>& c) noexcept {
  while (c.visible == nullptr && c.group.node != nullptr) visible_cursor_step(c);
}

// The first group at or after start with a visible version, or the end.
template <bool M>
void visible_cursor_seek(VisibleCursor<M>& c, const VersionTree<M>& t,
                         TreeIterator<VersionNode<M>> start, Stamp stamp) noexcept {
  visible_cursor_open(c, t, start, stamp);
  visible_cursor_skip_invisible(c);
}

// The next group with a visible version, or the end.
template <bool M>
void visible_cursor_next(VisibleCursor<M>& c) noexcept {
  visible_cursor_step(c);
  visible_cursor_skip_invisible(c);
}

// The first key not less than k that has a visible version, or the end.
template <bool M>
void visible_cursor_seek_key(VisibleCursor<M>& c, const VersionTree<M>& t, const Key& k,
                             Stamp stamp) noexcept {
  visible_cursor_seek(c, t, avl_lower_bound(t, k), stamp);
}

template <bool M>
inline bool visible_cursor_at_end(const VisibleCursor<M>& c) noexcept {
  return c.group.node == nullptr;
}

// --- the named instances of the two version layouts ------------------------------------

inline constexpr auto avl_insert_set = &avl_insert<SetVersionNode>;
inline constexpr auto avl_insert_map = &avl_insert<MapVersionNode>;
inline constexpr auto avl_insert_fixup_set = &avl_insert_fixup<SetVersionNode>;
inline constexpr auto avl_insert_fixup_map = &avl_insert_fixup<MapVersionNode>;
inline constexpr auto avl_rotate_left_set = &avl_rotate_left<SetVersionNode>;
inline constexpr auto avl_rotate_left_map = &avl_rotate_left<MapVersionNode>;
inline constexpr auto avl_rotate_right_set = &avl_rotate_right<SetVersionNode>;
inline constexpr auto avl_rotate_right_map = &avl_rotate_right<MapVersionNode>;
inline constexpr auto avl_rebalance_set = &avl_rebalance<SetVersionNode>;
inline constexpr auto avl_rebalance_map = &avl_rebalance<MapVersionNode>;
inline constexpr auto avl_remove_node_set = &avl_remove_node<SetVersionNode>;
inline constexpr auto avl_remove_node_map = &avl_remove_node<MapVersionNode>;
inline constexpr auto avl_erase_equal_node_set = &avl_erase_equal_node<SetVersionNode>;
inline constexpr auto avl_erase_equal_node_map = &avl_erase_equal_node<MapVersionNode>;
inline constexpr auto avl_erase_key_seq_set = &avl_erase_probe<SetVersionNode>;
inline constexpr auto avl_erase_key_seq_map = &avl_erase_probe<MapVersionNode>;
inline constexpr auto avl_erase_at_set = &avl_erase_at<SetVersionNode>;
inline constexpr auto avl_erase_at_map = &avl_erase_at<MapVersionNode>;
inline constexpr auto avl_next_set = &avl_next<SetVersionNode>;
inline constexpr auto avl_next_map = &avl_next<MapVersionNode>;
inline constexpr auto avl_lower_bound_set = &avl_lower_bound<SetVersionNode>;
inline constexpr auto avl_lower_bound_map = &avl_lower_bound<MapVersionNode>;
inline constexpr auto avl_subtree_lower_bound_set = &avl_subtree_lower_bound<SetVersionNode>;
inline constexpr auto avl_subtree_lower_bound_map = &avl_subtree_lower_bound<MapVersionNode>;
inline constexpr auto avl_find_set = &avl_find<SetVersionNode>;
inline constexpr auto avl_find_map = &avl_find<MapVersionNode>;
inline constexpr auto free_version_subtree_set = &avl_free_subtree<SetVersionNode>;
inline constexpr auto free_version_subtree_map = &avl_free_subtree<MapVersionNode>;

inline bool compare_key_then_seq_set(KeyLess less, const SetVersionNode& a, const SetVersionNode& b) noexcept {
  return avl_orders_before(less, a, b);
}
inline bool compare_key_then_seq_map(KeyLess less, const MapVersionNode& a, const MapVersionNode& b) noexcept {
  return avl_orders_before(less, a, b);
}

inline constexpr auto set_version_tree_insert = &version_tree_insert<false>;
inline constexpr auto map_version_tree_insert = &version_tree_insert<true>;
inline constexpr auto unlink_version_set = &unlink_version<false>;
inline constexpr auto unlink_version_map = &unlink_version<true>;
inline constexpr auto erase_version_set = &erase_version<false>;
inline constexpr auto erase_version_map = &erase_version<true>;
inline constexpr auto destroy_set_version_tree = &destroy_version_tree<false>;
inline constexpr auto destroy_map_version_tree = &destroy_version_tree<true>;
inline constexpr auto set_find_visible_version = &find_visible_version<false>;
inline constexpr auto map_find_visible_version = &find_visible_version<true>;
inline constexpr auto newer_committed_version_exists_set = &newer_committed_version_exists<false>;
inline constexpr auto newer_committed_version_exists_map = &newer_committed_version_exists<true>;
inline constexpr auto find_own_version_set = &find_own_version<false>;
inline constexpr auto find_own_version_map = &find_own_version<true>;

inline constexpr auto visible_cursor_open_set = &visible_cursor_open<false>;
inline constexpr auto visible_cursor_open_map = &visible_cursor_open<true>;
inline constexpr auto visible_cursor_reload_set = &visible_cursor_reload<false>;
inline constexpr auto visible_cursor_reload_map = &visible_cursor_reload<true>;
inline constexpr auto visible_cursor_step_set = &visible_cursor_step<false>;
inline constexpr auto visible_cursor_step_map = &visible_cursor_step<true>;
inline constexpr auto visible_cursor_seek_set = &visible_cursor_seek<false>;
inline constexpr auto visible_cursor_seek_map = &visible_cursor_seek<true>;
inline constexpr auto visible_cursor_next_set = &visible_cursor_next<false>;
inline constexpr auto visible_cursor_next_map = &visible_cursor_next<true>;
inline constexpr auto visible_cursor_seek_key_set = &visible_cursor_seek_key<false>;
inline constexpr auto visible_cursor_seek_key_map = &visible_cursor_seek_key<true>;

}  // namespace vk

#endif
