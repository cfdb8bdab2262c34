// Range reads and range erases over one monotonic ordered participant
// state's merged view: its pending writes over the committed state of its
// tree's chains.
//
//   MonotonicLiveWalk, monotonic_walk_seek(_from), monotonic_walk_next
//                                      a position in that view: one bound
//                                      search (or a head the caller
//                                      found), then steps in key order
//   monotonic_walk_ask_ahead           a prefetch of what the next step
//                                      reads
//   for_each_live_key_monotonic        the live keys in key order, bounded
//   least_live_key_{set,map}_monotonic the first of them, copied out
//   stage_range_erase_monotonic        pending erase markers for every live
//                                      key in [start, stop) (a null bound
//                                      is open)
//   stage_range_erase_{from,until,all}_*_monotonic  its bound forms
//
// A key is live in the merged view when its pending node does not erase it,
// or, when it has no pending node, when its chain's committed version
// exists and does not erase it (a chain's staged versions of other
// participants do not count, wherever they stand in the chain).
//
// The range erases collect copies of the keys first, so the walk never meets
// a tree it is changing, and they never touch the chains. The markers are
// placed all or nothing (stage_pending_tombstones): on any status but 0 the
// state's pending tree, pending values and staged keys are as they were. A
// live pending node becomes the marker in place; the map value it held goes
// to the state's retired list, released by the owner after its locks and
// pin.
//
// Statuses: 0 (also when the window holds no live key, whatever the state);
// 1 when the state is staged and the window holds a live key; 12.
//
// Thread-safety: the caller holds the store's or partition's lock (the
// reader side suffices for the reads; the erases are called under the
// writer side, so that the committed state that decided the collection
// cannot change before the markers are placed). A walk points into both
// trees: neither may change while it is in use.
#ifndef VELLUMKEEP_ENGINE_ORDERED_MONOTONIC_ORDERED_RANGES_H
#define VELLUMKEEP_ENGINE_ORDERED_MONOTONIC_ORDERED_RANGES_H

#include <cstdint>

#include "engine/common/growable_array.h"
#include "engine/common/key.h"
#include "engine/common/results.h"
#include "engine/common/status.h"
#include "engine/ordered/avl_tree.h"
#include "engine/ordered/chain_tree.h"
#include "engine/ordered/monotonic_ordered_participant.h"
#include "engine/ordered/stamped_ordered_range_erase.h"
#include "engine/ordered/version_tree.h"

namespace vk {

// Where a walk stands: key and live are the view's next live key and its
// live version (the pending node or the newest committed chain version),
// live null once the walk has ended. The side live came from is not yet
// stepped past, so a walk whose owner stops early walks no further than it
// had to.
template <bool M>
struct MonotonicLiveWalk {
  VersionNode<M>* pending = nullptr;
  ChainHead<M>* head = nullptr;
  KeyLess less = nullptr;
  // Null: open above. Otherwise the walk ends at the first key not below.
  const Key* stop = nullptr;
  const Key* key = nullptr;
  const VersionEntry<M>* live = nullptr;
  bool live_is_pending = false;
};

namespace monotonic_walk_detail {

// From the two sides' positions to the next live key, or the end.
template <bool M>
void settle(MonotonicLiveWalk<M>& w) noexcept {
  const auto before_stop = [&](const Key& k) { return w.stop == nullptr || key_less(w.less, k, *w.stop); };
  for (;;) {
    VersionNode<M>* const n = w.pending;
    ChainHead<M>* const h = w.head;
    if (n != nullptr && (h == nullptr || !key_less(w.less, h->key, n->key))) {
      // The pending node decides its key, over a chain of the same key.
      if (!before_stop(n->key)) break;
      if (n->erased == 0) {
        w.key = &n->key;
        w.live = n;
        w.live_is_pending = true;
        return;
      }
      if (h != nullptr && !key_less(w.less, n->key, h->key)) w.head = avl_next(h);
      w.pending = avl_next(n);
    } else if (h != nullptr) {
      if (!before_stop(h->key)) break;
      if (const VersionEntry<M>* v = newest_committed_version(*h); v != nullptr) {
        w.key = &h->key;
        w.live = v;
        w.live_is_pending = false;
        return;
      }
      w.head = avl_next(h);
    } else {
      break;
    }
  }
  w.key = nullptr;
  w.live = nullptr;
}

}  // namespace monotonic_walk_detail

// The walk at the first live key not less than *start (null: the first),
// below *stop (null: open), from first_head, the chain tree's first head
// not less than *start (its first head), which the caller found.
template <bool M>
void monotonic_walk_seek_from(MonotonicLiveWalk<M>& w, const MonotonicTreeParticipantState<M>& p,
                              const Key* start, ChainHead<M>* first_head, const Key* stop) noexcept {
  w.less = p.store->chains.less;
  w.stop = stop;
  w.pending = start != nullptr ? avl_subtree_lower_bound(p.pending.root, *start, w.less)
                               : avl_leftmost(p.pending.root);
  w.head = first_head;
  monotonic_walk_detail::settle(w);
}

// The same, searching the chain tree itself.
template <bool M>
void monotonic_walk_seek(MonotonicLiveWalk<M>& w, const MonotonicTreeParticipantState<M>& p, const Key* start,
                         const Key* stop) noexcept {
  const ChainTree<M>& chains = p.store->chains;
  monotonic_walk_seek_from(w, p, start,
                           start != nullptr ? avl_subtree_lower_bound(chains.root, *start, chains.less)
                                            : avl_leftmost(chains.root),
                           stop);
}

// The next live key after the walk's; the walk has not ended.
template <bool M>
void monotonic_walk_next(MonotonicLiveWalk<M>& w) noexcept {
  if (w.live_is_pending) {
    if (w.head != nullptr && !key_less(w.less, w.pending->key, w.head->key)) w.head = avl_next(w.head);
    w.pending = avl_next(w.pending);
  } else {
    w.head = avl_next(w.head);
  }
  monotonic_walk_detail::settle(w);
}

// Asks for what the walk's next step reads first, for a caller that has
// other work to do before that step (a merge steps a partition's walk again
// only after the other partitions had their turn): the successor of the
// head it stands on.
template <bool M>
[[gnu::always_inline]] inline void monotonic_walk_ask_ahead(const MonotonicLiveWalk<M>& w) noexcept {
  if (w.live != nullptr && !w.live_is_pending) avl_prefetch_node(w.head->right);
}

// Calls f(key, live version) for every live key not less than *start (null:
// from the first) and less than *stop (null: to the end), in key order,
// while f answers true. f must not change either tree.
template <bool M, class F>
void for_each_live_key_monotonic(const MonotonicTreeParticipantState<M>& p, const Key* start,
                                 const Key* stop, F&& f) noexcept {
  MonotonicLiveWalk<M> w;
  for (monotonic_walk_seek(w, p, start, stop); w.live != nullptr; monotonic_walk_next(w)) {
    if (!f(*w.key, *w.live)) return;
  }
}

// The least live key: 0 with its copy in out.key, 2 when there is none, 12
// when the copy fails (out holds nothing then).
inline void least_live_key_set_monotonic(const SetMonotonicTreeParticipantState& p, KeyResult& out) noexcept {
  out.status = key_not_found_k;
  for_each_live_key_monotonic<false>(p, nullptr, nullptr, [&](const Key& k, const SetVersionEntry&) {
    out.status = copy_construct_key(&out.key, k);
    return false;
  });
}

// The map form: key and value copied.
inline void least_live_key_map_monotonic(const MapMonotonicTreeParticipantState& p, PairResult& out) noexcept {
  out.status = key_not_found_k;
  for_each_live_key_monotonic<true>(p, nullptr, nullptr, [&](const Key& k, const MapVersionEntry& v) {
    out = copy_pair_to_result(k, v.value);
    return false;
  });
}

namespace monotonic_tree_detail {

// Copies of the live keys in [start, stop) (either bound null: open) into
// list: 0, or 12 / the list's status (the list then holds what was copied).
template <bool M>
Status collect_live_keys(const MonotonicTreeParticipantState<M>& p, const Key* start, const Key* stop,
                         KeyList& list) noexcept {
  Status status = success_k;
  for_each_live_key_monotonic<M>(p, start, stop, [&](const Key& k, const VersionEntry<M>&) {
    Key copy;
    status = copy_construct_key(&copy, k);
    if (status != success_k) return false;
    status = key_list_append(list, copy);
    if (status != success_k) {
      destroy_key(copy);
      return false;
    }
    return true;
  });
  return status;
}

}  // namespace monotonic_tree_detail

template <bool M>
Status stage_range_erase_monotonic(MonotonicTreeParticipantState<M>& p, const Key* start,
                                   const Key* stop) noexcept {
  KeyList keys;
  Status status = monotonic_tree_detail::collect_live_keys<M>(p, start, stop, keys);
  if (status == success_k && keys.size != 0) {
    status = p.state == monotonic_tree_participant_staged
                 ? operation_not_permitted_k
                 : stage_pending_tombstones<M>(p.pending, p.staged_keys, p.seq, keys, p.retired);
  }
  key_list_destroy(keys);
  return status;
}

namespace monotonic_tree_detail {

// The name the read_committed partitioned participants run per slot.
template <bool M>
inline Status stage_range_erase(MonotonicTreeParticipantState<M>& p, const Key* start, const Key* stop) noexcept {
  return stage_range_erase_monotonic<M>(p, start, stop);
}

}  // namespace monotonic_tree_detail

inline Status stage_range_erase_from_set_monotonic(SetMonotonicTreeParticipantState& p, const Key& start) noexcept {
  return stage_range_erase_monotonic<false>(p, &start, nullptr);
}
inline Status stage_range_erase_from_map_monotonic(MapMonotonicTreeParticipantState& p, const Key& start) noexcept {
  return stage_range_erase_monotonic<true>(p, &start, nullptr);
}
// From start (the least live key, or any key below it) up to, not
// including, stop.
inline Status stage_range_erase_until_set_monotonic(SetMonotonicTreeParticipantState& p, const Key& start,
                                                    const Key& stop) noexcept {
  return stage_range_erase_monotonic<false>(p, &start, &stop);
}
inline Status stage_range_erase_until_map_monotonic(MapMonotonicTreeParticipantState& p, const Key& start,
                                                    const Key& stop) noexcept {
  return stage_range_erase_monotonic<true>(p, &start, &stop);
}
inline Status stage_range_erase_all_set_monotonic(SetMonotonicTreeParticipantState& p) noexcept {
  return stage_range_erase_monotonic<false>(p, nullptr, nullptr);
}
inline Status stage_range_erase_all_map_monotonic(MapMonotonicTreeParticipantState& p) noexcept {
  return stage_range_erase_monotonic<true>(p, nullptr, nullptr);
}

}  // namespace vk

#endif
