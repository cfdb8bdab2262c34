// pop_min and erase_range of the partitioned ordered stores. Each set/map
// pair (and each strict/plain pair of the stamped stores) is one template;
// the named functions are the slots.
//
// The pop finds the least key by comparing the sixteen partitions' least
// present keys in place: all sixteen writer sides are held, so the nodes
// cannot move and no copy is needed to choose (choosing therefore cannot
// fail). Ties cannot happen (a key lives in one partition); the lower
// partition is kept unless a later one is strictly smaller. As in the
// locked pop, the answer is copied before anything is removed, so a pop that
// answers 12 removed nothing.
#include "engine/ordered/partitioned_ordered_removals.h"

#include <cstdint>

#include "engine/common/commit_clock.h"
#include "engine/common/growable_array.h"
#include "engine/common/partitions.h"
#include "engine/common/stamps.h"
#include "engine/common/value.h"
#include "engine/ordered/chain_tree.h"
#include "engine/ordered/monotonic_range_drop.h"
#include "engine/ordered/monotonic_tree_store.h"
#include "engine/ordered/rc_partitioned_ordered_store.h"
#include "engine/ordered/stamped_ordered_store.h"
#include "engine/ordered/stamped_ordered_write.h"
#include "engine/ordered/stamped_partitioned_ordered_store.h"
#include "engine/ordered/version_tree.h"

namespace vk {

namespace {

inline constexpr unsigned no_partition = partition_count;

inline PairResult no_pair(Status s) noexcept {
  PairResult r;
  r.key = default_construct_key();
  r.value = default_construct_value();
  r.status = s;
  return r;
}

// Copies of a version's key and, in maps, its value; sets answer the int 0.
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

// The answer once the pin is left: the copy on success, else the status
// (a copy made for a pop that failed destroyed here).
inline PairResult settle_pop(PairResult& copy, Status st) noexcept {
  if (st == success_k) return copy;
  destroy_pair_result(copy);
  return no_pair(st);
}

inline bool window_is_empty(KeyLess less, const Key* start, const Key* stop) noexcept {
  return start != nullptr && stop != nullptr && !less(*start, *stop);
}

// The partition whose candidate key is least: a later partition wins only
// with a strictly smaller key. no_partition when none has one.
template <class KeyOf>
unsigned least_partition(KeyLess less, KeyOf&& key_of) noexcept {
  unsigned best = no_partition;
  const Key* best_key = nullptr;
  for (unsigned p = 0; p < partition_count; ++p) {
    const Key* k = key_of(p);
    if (k == nullptr) continue;
    if (best_key == nullptr || less(*k, *best_key)) {
      best = p;
      best_key = k;
    }
  }
  return best;
}

// --- read_committed stores -----------------------------------------------------

template <bool M>
using RcStore = PartitionedMonotonicTreeStore<M>;

// The partition's least head whose committed version is present (staged
// versions of participants are passed over); null when none.
template <bool M>
ChainHead<M>* least_committed_head(MonotonicTree<M>& t) noexcept {
  ChainHead<M>* h = avl_leftmost(t.chains.root);
  while (h != nullptr && newest_committed_version(*h) == nullptr) h = avl_next(h);
  return h;
}

template <bool M>
PairResult rc_pop_min(OperationGuard* g, void* h) noexcept {
  RcStore<M>& s = *static_cast<RcStore<M>*>(h);
  PairResult copy = no_pair(key_not_found_k);
  RetiredChainVersions<M> retired;
  Status st = key_not_found_k;
  {
    GuardPin pin(g);
    AllPartitionsWriteGuard all(s.locks);
    ChainHead<M>* least[partition_count];
    for (unsigned p = 0; p < partition_count; ++p) least[p] = least_committed_head(s.partitions[p]);
    const unsigned q = least_partition(s.less, [&](unsigned p) -> const Key* {
      return least[p] != nullptr ? &least[p]->key : nullptr;
    });
    if (q != no_partition) {
      copy = copy_version_out<M>(*newest_committed_version(*least[q]));
      st = copy.status;
      if (st == success_k) (void)retire_committed_version(s.partitions[q], *least[q], retired);
    }
  }
  free_retired_chain_versions(retired);
  return settle_pop(copy, st);
}

template <bool M>
Status rc_clear(OperationGuard* g, void* h) noexcept {
  if constexpr (M) {
    return sorted_map_rc_partitioned_clear(g, h);
  } else {
    return sorted_set_rc_partitioned_clear(g, h);
  }
}

template <bool M>
Status rc_erase_range(OperationGuard* g, void* h, const Key* start, const Key* stop) noexcept {
  if (start == nullptr && stop == nullptr) return rc_clear<M>(g, h);
  RcStore<M>& s = *static_cast<RcStore<M>*>(h);
  RetiredChainVersions<M> retired;
  {
    GuardPin pin(g);
    AllPartitionsWriteGuard all(s.locks);
    all.count_release();
    if (!window_is_empty(s.less, start, stop)) {
      for (MonotonicTree<M>& t : s.partitions) {
        ChainTree<M>& chains = t.chains;
        // Both ends are found before anything is removed.
        ChainHead<M>* first = start != nullptr ? avl_subtree_lower_bound(chains.root, *start, chains.less)
                                               : avl_leftmost(chains.root);
        const ChainHead<M>* end =
            stop != nullptr ? avl_subtree_lower_bound(chains.root, *stop, chains.less) : nullptr;
        drop_committed_range<M>(t, first, end, retired);
      }
    }
  }
  free_retired_chain_versions(retired);
  return success_k;
}

// --- stamped stores --------------------------------------------------------------

template <bool M>
using StampedStore = PartitionedStampedTreeStore<M>;

// The partition's least key visible at `at` as present: its visible version,
// or null.
template <bool M>
const VersionNode<M>* least_visible(const StampedTree<M>& t, Stamp at) noexcept {
  VisibleCursor<M> c;
  visible_cursor_seek(c, t.versions, avl_first(t.versions), at);
  return visible_cursor_at_end(c) ? nullptr : c.visible;
}

// `found` (visible at the watermark) copied into `out`, then an erase
// marker written and published under a stamp of its own (Wait: waited
// visible). 12 when a copy or the marker's node cannot be had, with nothing
// written (`out` may then hold the copy, for the caller to destroy).
template <bool Wait, bool M>
Status pop_visible(StampedTree<M>& t, const VersionNode<M>& found, PairResult& out,
                   RetiredVersions<M>& retired) noexcept {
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
  StampedStore<M>& s = *static_cast<StampedStore<M>*>(h);
  PairResult copy = no_pair(key_not_found_k);
  RetiredVersions<M> retired;
  Status st = key_not_found_k;
  {
    GuardPin pin(g);
    AllPartitionsWriteGuard all(s.locks);
    // Every commit publishes under the writer sides of its partitions, so
    // with all sixteen held the watermark is the same for every partition.
    const Stamp at = read_watermark(s.shared_clock);
    const VersionNode<M>* least[partition_count];
    for (unsigned p = 0; p < partition_count; ++p) least[p] = least_visible(s.partitions[p], at);
    const unsigned q = least_partition(s.less, [&](unsigned p) -> const Key* {
      return least[p] != nullptr ? &least[p]->key : nullptr;
    });
    if (q != no_partition) st = pop_visible<Wait, M>(s.partitions[q], *least[q], copy, retired);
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

// One partition's part of the window as one unit: every key visible at the
// watermark gets an erase marker, all in one batch under one stamp. 0 (no
// sequence number or stamp drawn when no key qualifies), or 12 with the
// partition unchanged.
template <bool Wait, bool M>
Status erase_partition_window(StampedTree<M>& t, const Key* start, const Key* stop,
                              RetiredVersions<M>& retired) noexcept {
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
Status stamped_clear(OperationGuard* g, void* h) noexcept {
  if constexpr (M) {
    return sorted_map_stamped_partitioned_clear(g, h);
  } else {
    return sorted_set_stamped_partitioned_clear(g, h);
  }
}

template <bool Wait, bool M>
Status stamped_erase_range(OperationGuard* g, void* h, const Key* start, const Key* stop) noexcept {
  if (start == nullptr && stop == nullptr) return stamped_clear<M>(g, h);
  StampedStore<M>& s = *static_cast<StampedStore<M>*>(h);
  RetiredVersions<M> retired;
  Status last = success_k;
  {
    GuardPin pin(g);
    AllPartitionsWriteGuard all(s.locks);
    all.count_release();
    if (!window_is_empty(s.less, start, stop)) {
      for (StampedTree<M>& t : s.partitions) {
        const Status st = erase_partition_window<Wait, M>(t, start, stop, retired);
        if (st != success_k) last = st;
      }
    }
  }
  free_retired_versions(retired);
  return last;
}

}  // namespace

PairResult sorted_set_monotonic_partitioned_pop_min(OperationGuard* g, void* h) noexcept {
  return rc_pop_min<false>(g, h);
}
PairResult sorted_map_monotonic_partitioned_pop_min(OperationGuard* g, void* h) noexcept {
  return rc_pop_min<true>(g, h);
}
PairResult sorted_set_stamped_partitioned_pop_min_si_ser(OperationGuard* g, void* h) noexcept {
  return stamped_pop_min<false, false>(g, h);
}
PairResult sorted_set_stamped_partitioned_pop_min_sser(OperationGuard* g, void* h) noexcept {
  return stamped_pop_min<true, false>(g, h);
}
PairResult sorted_map_stamped_partitioned_pop_min_si_ser(OperationGuard* g, void* h) noexcept {
  return stamped_pop_min<false, true>(g, h);
}
PairResult sorted_map_stamped_partitioned_pop_min_sser(OperationGuard* g, void* h) noexcept {
  return stamped_pop_min<true, true>(g, h);
}

Status sorted_set_monotonic_partitioned_erase_range(OperationGuard* g, void* h, const Key* start,
                                                    const Key* stop) noexcept {
  return rc_erase_range<false>(g, h, start, stop);
}
Status sorted_map_monotonic_partitioned_erase_range(OperationGuard* g, void* h, const Key* start,
                                                    const Key* stop) noexcept {
  return rc_erase_range<true>(g, h, start, stop);
}
Status sorted_set_stamped_partitioned_erase_range_si_ser(OperationGuard* g, void* h, const Key* start,
                                                         const Key* stop) noexcept {
  return stamped_erase_range<false, false>(g, h, start, stop);
}
Status sorted_set_stamped_partitioned_erase_range_sser(OperationGuard* g, void* h, const Key* start,
                                                       const Key* stop) noexcept {
  return stamped_erase_range<true, false>(g, h, start, stop);
}
Status sorted_map_stamped_partitioned_erase_range_si_ser(OperationGuard* g, void* h, const Key* start,
                                                         const Key* stop) noexcept {
  return stamped_erase_range<false, true>(g, h, start, stop);
}
Status sorted_map_stamped_partitioned_erase_range_sser(OperationGuard* g, void* h, const Key* start,
                                                       const Key* stop) noexcept {
  return stamped_erase_range<true, true>(g, h, start, stop);
}

}  // namespace vk
