// The merged view of one stamped participant state over one tree (a locked
// store's, or one partition's): its own pending writes laid over the
// versions visible at its snapshot, walked in key order. The stamped twin of
// for_each_live_key_monotonic (monotonic_ordered_ranges.h); scans, range
// erase and the set walks are built on it.
//
// A key's pending node decides it (a tombstone hides the key); a key without
// one shows its version visible at the snapshot (pending versions of other
// participants and versions committed after the snapshot are never seen).
//
// Thread-safety: the caller holds the store's or partition's lock (the
// reader side suffices) for the whole walk; the walk allocates nothing and
// changes neither tree, and f must not change them either.
#ifndef VELLUMKEEP_ENGINE_ORDERED_STAMPED_MERGED_VIEW_H
#define VELLUMKEEP_ENGINE_ORDERED_STAMPED_MERGED_VIEW_H

#include "engine/common/key.h"
#include "engine/ordered/stamped_ordered_participant.h"
#include "engine/ordered/version_tree.h"

namespace vk {

// Calls f(version) for every live key not less than *start (null: from the
// first) and less than *stop (null: to the end), in key order, while f
// answers true. The version is the pending node or the visible one; both
// begin with the key.
template <bool M, class F>
void for_each_live_key_stamped(const SortedParticipantState<M>& s, const Key* start, const Key* stop,
                               F&& f) noexcept {
  const VersionTree<M>& committed = s.tree->versions;
  const KeyLess less = committed.less;
  VersionNode<M>* p = start != nullptr ? avl_subtree_lower_bound(s.pending.root, *start, less)
                                       : avl_leftmost(s.pending.root);
  VisibleCursor<M> c;
  visible_cursor_seek(c, committed, start != nullptr ? avl_lower_bound(committed, *start) : avl_first(committed),
                      s.snapshot);
  const auto before_stop = [&](const Key& k) { return stop == nullptr || less(k, *stop); };
  for (;;) {
    const bool have_committed = !visible_cursor_at_end(c);
    if (have_committed && (p == nullptr || less(c.group.node->key, p->key))) {
      if (!before_stop(c.group.node->key)) return;
      if (!f(static_cast<const VersionNode<M>&>(*c.visible))) return;
      visible_cursor_next(c);
    } else if (p != nullptr) {
      // The pending node shadows a committed version of its key.
      if (have_committed && !less(p->key, c.group.node->key)) visible_cursor_next(c);
      if (!before_stop(p->key)) return;
      if (p->erased == 0 && !f(static_cast<const VersionNode<M>&>(*p))) return;
      p = avl_next(p);
    } else {
      return;
    }
  }
}

}  // namespace vk

#endif
