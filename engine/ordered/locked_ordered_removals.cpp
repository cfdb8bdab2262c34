// pop_min and erase_range of the locked ordered stores. Each set/map pair
// (and each strict/plain pair of the stamped stores) is one template; the
// named functions are the slots.
//
// A pop copies the key (and value) it answers before it changes anything:
// a copy made after the removal could fail with the key already gone, and
// the caller would lose it. A failed pop therefore removes nothing; the
// copies it made are destroyed after the lock and the pin like everything
// else the call took out.
#include "engine/ordered/locked_ordered_removals.h"

#include <cstdint>

#include "engine/common/commit_clock.h"
#include "engine/common/growable_array.h"
#include "engine/common/lock_word.h"
#include "engine/common/stamps.h"
#include "engine/common/value.h"
#include "engine/ordered/chain_tree.h"
#include "engine/ordered/monotonic_range_drop.h"
#include "engine/ordered/monotonic_tree_store.h"
#include "engine/ordered/stamped_ordered_store.h"
#include "engine/ordered/stamped_ordered_write.h"
#include "engine/ordered/version_tree.h"

namespace vk {

namespace {

// A result with nothing alive in it.
inline PairResult no_pair(Status s) noexcept {
  PairResult r;
  r.key = default_construct_key();
  r.value = default_construct_value();
  r.status = s;
  return r;
}

// The answer of a version: copies of its key and, in maps, its value; sets
// answer the int 0. Nothing is alive unless the status is 0.
template <bool M>
PairResult copy_version_out(const VersionEntry<M>& v) noexcept {
  if constexpr (M) {
    return copy_pair_to_result(v.key, v.value);
  } else {
    const KeyResult k = copy_key_to_result(v.key);
    if (k.status != success_k) return no_pair(k.status);
    PairResult r;
    r.key = k.key;
    r.value = default_construct_value();
    r.status = success_k;
    return r;
  }
}

// The slot's answer once the pin is left: the copy when the pop succeeded,
// else the status (the copy, if one was made, destroyed here).
inline PairResult settle_pop(PairResult& copy, Status st) noexcept {
  if (st == success_k) return copy;
  destroy_pair_result(copy);
  return no_pair(st);
}

inline bool window_is_empty(KeyLess less, const Key* start, const Key* stop) noexcept {
  return start != nullptr && stop != nullptr && !less(*start, *stop);
}

// --- monotonic stores ----------------------------------------------------------

// The least head whose key is present: its committed version copied into
// `out` and then dropped into `retired`. 2 when no key is present, 12 when
// the copy fails; nothing changes then. The caller holds the writer lock.
template <bool M>
Status pop_least_committed(MonotonicTree<M>& t, PairResult& out, RetiredChainVersions<M>& retired) noexcept {
  ChainHead<M>* h = avl_leftmost(t.chains.root);
  const LinkedChainEntry<M>* v = nullptr;
  while (h != nullptr && (v = newest_committed_version(*h)) == nullptr) h = avl_next(h);
  if (h == nullptr) return key_not_found_k;
  out = copy_version_out<M>(*v);
  if (out.status != success_k) return out.status;
  (void)retire_committed_version(t, *h, retired);
  return success_k;
}

template <bool M>
PairResult monotonic_pop_min(OperationGuard* g, void* h) noexcept {
  LockedMonotonicTreeStore<M>& s = *static_cast<LockedMonotonicTreeStore<M>*>(h);
  PairResult copy = no_pair(key_not_found_k);
  RetiredChainVersions<M> retired;
  Status st;
  {
    GuardPin pin(g);
    WriteGuard lock(s.lock);
    st = pop_least_committed<M>(s.tree, copy, retired);
  }
  free_retired_chain_versions(retired);
  return settle_pop(copy, st);
}

template <bool M>
Status monotonic_erase_range(OperationGuard* g, void* h, const Key* start, const Key* stop) noexcept {
  LockedMonotonicTreeStore<M>& s = *static_cast<LockedMonotonicTreeStore<M>*>(h);
  if (start == nullptr && stop == nullptr) {
    // The store's clear: refused while a chain holds a staged version; the
    // heads are freed after the lock and the pin.
    ChainTree<M> detached;
    Status st;
    {
      GuardPin pin(g);
      WriteGuard lock(s.lock);
      st = detach_chain_tree(s.tree, detached);
    }
    destroy_chain_heads(detached);
    return st;
  }
  RetiredChainVersions<M> retired;
  {
    GuardPin pin(g);
    WriteGuard lock(s.lock);
    ChainTree<M>& chains = s.tree.chains;
    if (!window_is_empty(chains.less, start, stop)) {
      // Both ends are found before anything is removed.
      ChainHead<M>* first = start != nullptr ? avl_subtree_lower_bound(chains.root, *start, chains.less)
                                             : avl_leftmost(chains.root);
      const ChainHead<M>* end = stop != nullptr ? avl_subtree_lower_bound(chains.root, *stop, chains.less)
                                                : nullptr;
      drop_committed_range<M>(s.tree, first, end, retired);
    }
  }
  free_retired_chain_versions(retired);
  return success_k;
}

// --- stamped stores -------------------------------------------------------------

// The least key visible at the watermark: its version copied into `out`,
// then an erase marker written and published under a stamp of its own
// (Wait: waited visible). 2 when no key is visible; 12 when a copy or the
// marker's node cannot be had, with nothing written (`out` may then hold
// the copy, for the caller to destroy). The caller holds the writer lock.
template <bool Wait, bool M>
Status pop_least_visible(StampedTree<M>& t, PairResult& out, RetiredVersions<M>& retired) noexcept {
  VisibleCursor<M> c;
  visible_cursor_seek(c, t.versions, avl_first(t.versions), read_watermark(*t.clock));
  if (visible_cursor_at_end(c)) return key_not_found_k;
  const VersionNode<M>& found = *c.visible;
  out = copy_version_out<M>(found);
  if (out.status != success_k) return out.status;
  Key lookup;
  if (copy_construct_key(&lookup, found.key) != success_k) return out_of_memory_heap_k;
  VersionEntry<M> marker;
  if (copy_construct_key(&marker.key, found.key) != success_k) {
    destroy_key(lookup);
    return out_of_memory_heap_k;
  }
  if constexpr (M) marker.value = default_construct_value();
  marker.erased = 1;
  // `found` may be reclaimed by the write: it is not read again.
  const Status st = write_key_at_once<Wait, M>(t, lookup, marker, retired);
  if constexpr (M) destroy_value(marker.value);
  destroy_key(marker.key);
  destroy_key(lookup);
  return st;
}

template <bool Wait, bool M>
PairResult stamped_pop_min(OperationGuard* g, void* h) noexcept {
  LockedStampedTreeStore<M>& s = *static_cast<LockedStampedTreeStore<M>*>(h);
  PairResult copy = no_pair(key_not_found_k);
  RetiredVersions<M> retired;
  Status st;
  {
    GuardPin pin(g);
    WriteGuard lock(s.lock);
    st = pop_least_visible<Wait, M>(s.tree, copy, retired);
  }
  free_retired_versions(retired);
  return settle_pop(copy, st);
}

// Copies of the keys visible at `at` in [start, stop), in key order: 0, or
// 12 with what was gathered so far (the caller frees the list either way).
template <bool M>
Status collect_window_keys(const VersionTree<M>& t, const Key* start, const Key* stop, Stamp at,
                           KeyList& out) noexcept {
  VisibleCursor<M> c;
  for (visible_cursor_seek(c, t, start != nullptr ? avl_lower_bound(t, *start) : avl_first(t), at);
       !visible_cursor_at_end(c); visible_cursor_next(c)) {
    const Key& k = c.group.node->key;
    if (stop != nullptr && !t.less(k, *stop)) break;
    Key copy;
    if (copy_construct_key(&copy, k) != success_k) return out_of_memory_heap_k;
    if (key_list_push(out, copy) != success_k) {
      destroy_key(copy);
      return out_of_memory_heap_k;
    }
  }
  return success_k;
}

// Every key visible at the watermark in [start, stop) gets an erase marker;
// the markers share one batch and one stamp. 0 (no sequence number or
// stamp drawn when no key qualifies), or 12 with nothing erased: the
// markers placed so far leave the tree again. The caller holds the writer
// lock.
template <bool Wait, bool M>
Status erase_visible_window(StampedTree<M>& t, const Key* start, const Key* stop,
                            RetiredVersions<M>& retired) noexcept {
  if (window_is_empty(t.versions.less, start, stop)) return success_k;
  KeyList keys;
  Status st = collect_window_keys(t.versions, start, stop, read_watermark(*t.clock), keys);
  if (st == success_k && keys.size != 0) {
    OneShotBatch<M> b;
    init_one_shot_batch(b, &t);
    st = key_list_reserve(b.keys, keys.size);
    for (std::uint64_t i = 0; st == success_k && i < keys.size; ++i) st = stage_batch_removal<M>(b, keys.data[i]);
    if (st == success_k) st = publish_batch<Wait, M>(b, retired);
    // After a publication nothing is left to take out.
    undo_batch(b);
  }
  key_list_destroy(keys);
  return st;
}

template <bool M>
Status stamped_clear(OperationGuard* g, LockedStampedTreeStore<M>& s) noexcept {
  if constexpr (M) {
    MapVersionTree detached{nullptr, 0, nullptr};
    Status st;
    {
      GuardPin pin(g);
      st = clear_locked_stamped_store_map(s, detached);
    }
    destroy_version_tree(detached);
    return st;
  } else {
    GuardPin pin(g);
    return clear_locked_stamped_store_set(s);
  }
}

template <bool Wait, bool M>
Status stamped_erase_range(OperationGuard* g, void* h, const Key* start, const Key* stop) noexcept {
  LockedStampedTreeStore<M>& s = *static_cast<LockedStampedTreeStore<M>*>(h);
  if (start == nullptr && stop == nullptr) return stamped_clear<M>(g, s);
  RetiredVersions<M> retired;
  Status st;
  {
    GuardPin pin(g);
    WriteGuard lock(s.lock);
    st = erase_visible_window<Wait, M>(s.tree, start, stop, retired);
  }
  free_retired_versions(retired);
  return st;
}

}  // namespace

PairResult sorted_set_monotonic_locked_pop_min(OperationGuard* g, void* h) noexcept {
  return monotonic_pop_min<false>(g, h);
}
PairResult sorted_map_monotonic_locked_pop_min(OperationGuard* g, void* h) noexcept {
  return monotonic_pop_min<true>(g, h);
}
PairResult sorted_set_stamped_locked_pop_min_si_ser(OperationGuard* g, void* h) noexcept {
  return stamped_pop_min<false, false>(g, h);
}
PairResult sorted_set_stamped_locked_pop_min_sser(OperationGuard* g, void* h) noexcept {
  return stamped_pop_min<true, false>(g, h);
}
PairResult sorted_map_stamped_locked_pop_min_si_ser(OperationGuard* g, void* h) noexcept {
  return stamped_pop_min<false, true>(g, h);
}
PairResult sorted_map_stamped_locked_pop_min_sser(OperationGuard* g, void* h) noexcept {
  return stamped_pop_min<true, true>(g, h);
}

Status sorted_set_monotonic_locked_erase_range(OperationGuard* g, void* h, const Key* start,
                                               const Key* stop) noexcept {
  return monotonic_erase_range<false>(g, h, start, stop);
}
Status sorted_map_monotonic_locked_erase_range(OperationGuard* g, void* h, const Key* start,
                                               const Key* stop) noexcept {
  return monotonic_erase_range<true>(g, h, start, stop);
}
Status sorted_set_stamped_locked_erase_range_si_ser(OperationGuard* g, void* h, const Key* start,
                                                    const Key* stop) noexcept {
  return stamped_erase_range<false, false>(g, h, start, stop);
}
Status sorted_map_stamped_locked_erase_range_si_ser(OperationGuard* g, void* h, const Key* start,
                                                    const Key* stop) noexcept {
  return stamped_erase_range<false, true>(g, h, start, stop);
}
Status sorted_set_stamped_locked_erase_range_sser(OperationGuard* g, void* h, const Key* start,
                                                  const Key* stop) noexcept {
  return stamped_erase_range<true, false>(g, h, start, stop);
}
Status sorted_map_stamped_locked_erase_range_sser(OperationGuard* g, void* h, const Key* start,
                                                  const Key* stop) noexcept {
  return stamped_erase_range<true, true>(g, h, start, stop);
}

}  // namespace vk
