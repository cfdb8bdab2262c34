// The merged view of one stamped participant state over one tree (a locked
// store's, or one partition's): its own pending writes laid over the
// versions visible at its snapshot, walked in key order. The stamped twin of
// the monotonic live walk (monotonic_ordered_ranges.h); scans, range erase,
// the set walks and the partition merge are built on it.
//
//   StampedLiveWalk, stamped_walk_seek(_from), stamped_walk_next
//                                  a position in the view: one bound
//                                  search (or a node the caller found),
//                                  then steps in key order
//   stamped_walk_ask_ahead         a prefetch of what the next step reads
//   for_each_live_key_stamped      the view's live keys of a window
//
// A key's pending node decides it (a tombstone hides the key); a key without
// one shows its version visible at the snapshot (pending versions of other
// participants and versions committed after the snapshot are never seen).
//
// Thread-safety: the caller holds the store's or partition's lock (the
// reader side suffices) for as long as it uses a walk; a walk allocates
// nothing, changes neither tree, and points into both, so neither may
// change while it is in use.
#ifndef VELLUMKEEP_ENGINE_ORDERED_STAMPED_MERGED_VIEW_H
#define VELLUMKEEP_ENGINE_ORDERED_STAMPED_MERGED_VIEW_H

#include "engine/common/key.h"
#include "engine/ordered/avl_tree.h"
#include "engine/ordered/stamped_ordered_participant.h"
#include "engine/ordered/version_tree.h"

namespace vk {

// Where a walk stands: live is the version of the view's next live key (the
// pending node or the visible one; both begin with the key), null once the
// walk has ended. The side live came from is not yet stepped past, so a
// walk whose owner stops early walks no further than it had to.
template <bool M>
struct StampedLiveWalk {
  VersionNode<M>* pending = nullptr;
  VisibleCursor<M> committed;
  KeyLess less = nullptr;
  // Null: open above. Otherwise the walk ends at the first key not below.
  const Key* stop = nullptr;
  const VersionNode<M>* live = nullptr;
  bool live_is_pending = false;
};

namespace stamped_walk_detail {

// From the two sides' positions to the next live key, or the end.
template <bool M>
void settle(StampedLiveWalk<M>& w) noexcept {
  VisibleCursor<M>& c = w.committed;
  const auto before_stop = [&](const Key& k) { return w.stop == nullptr || key_less(w.less, k, *w.stop); };
  for (;;) {
    VersionNode<M>* const p = w.pending;
    const bool have_committed = !visible_cursor_at_end(c);
    if (have_committed && (p == nullptr || key_less(w.less, c.group.node->key, p->key))) {
      if (!before_stop(c.group.node->key)) break;
      w.live = c.visible;
      w.live_is_pending = false;
      return;
    }
    if (p == nullptr) break;
    // The pending node shadows a committed version of its key.
    if (have_committed && !key_less(w.less, p->key, c.group.node->key)) visible_cursor_next(c);
    if (!before_stop(p->key)) break;
    if (p->erased == 0) {
      w.live = p;
      w.live_is_pending = true;
      return;
    }
    w.pending = avl_next(p);
  }
  w.live = nullptr;
}

}  // namespace stamped_walk_detail

// The walk at the first live key not less than *start (null: the first),
// below *stop (null: open), from first_committed, the store tree's first
// node not less than *start (its first node), which the caller found.
template <bool M>
void stamped_walk_seek_from(StampedLiveWalk<M>& w, const SortedParticipantState<M>& s, const Key* start,
                            VersionNode<M>* first_committed, const Key* stop) noexcept {
  const VersionTree<M>& committed = s.tree->versions;
  w.less = committed.less;
  w.stop = stop;
  w.pending = start != nullptr ? avl_subtree_lower_bound(s.pending.root, *start, w.less)
                               : avl_leftmost(s.pending.root);
  visible_cursor_seek(w.committed, committed, TreeIterator<VersionNode<M>>{&committed, first_committed},
                      s.snapshot);
  stamped_walk_detail::settle(w);
}

// The same, searching the store tree itself.
template <bool M>
void stamped_walk_seek(StampedLiveWalk<M>& w, const SortedParticipantState<M>& s, const Key* start,
                       const Key* stop) noexcept {
  const VersionTree<M>& committed = s.tree->versions;
  stamped_walk_seek_from(w, s, start,
                         start != nullptr ? avl_subtree_lower_bound(committed.root, *start, committed.less)
                                          : avl_leftmost(committed.root),
                         stop);
}

// The next live key after the walk's; the walk has not ended.
template <bool M>
void stamped_walk_next(StampedLiveWalk<M>& w) noexcept {
  if (w.live_is_pending) {
    w.pending = avl_next(w.pending);
  } else {
    visible_cursor_next(w.committed);
  }
  stamped_walk_detail::settle(w);
}

// Asks for what the walk's next step reads first, for a caller that has
// other work to do before that step (a merge steps a partition's walk again
// only after the other partitions had their turn): the next step evaluates
// the group after the walk's, from the node the cursor already holds
// through that node's successor.
template <bool M>
[[gnu::always_inline]] inline void stamped_walk_ask_ahead(const StampedLiveWalk<M>& w) noexcept {
  if (w.live == nullptr || w.live_is_pending) return;
  const VersionNode<M>* const after = w.committed.scan.node;
  if (after != nullptr) avl_prefetch_node(after->right);
}

// Calls f(version) for every live key not less than *start (null: from the
// first) and less than *stop (null: to the end), in key order, while f
// answers true.
template <bool M, class F>
void for_each_live_key_stamped(const SortedParticipantState<M>& s, const Key* start, const Key* stop,
                               F&& f) noexcept {
  StampedLiveWalk<M> w;
  for (stamped_walk_seek(w, s, start, stop); w.live != nullptr; stamped_walk_next(w)) {
    if (!f(*w.live)) return;
  }
}

}  // namespace vk

#endif
