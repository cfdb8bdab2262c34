// The store layouts of the monotonic ordered stores and the store-level
// operations that take their locks:
//
//   LockedMonotonicTreeStore       'monotonic_atomic_view', sharing 'locked':
//                                  one LockWord, one MonotonicTree
//   PartitionedMonotonicTreeStore  'read_committed', sharing 'partitioned':
//                                  the PartitionLocks block, sixteen
//                                  MonotonicTrees (a key lives in
//                                  partition_of_key(key)), and the key
//                                  type's less function for walks that merge
//                                  the partitions in key order
//
// Each partition keeps its own counters, so sequence numbers and stamps are
// per partition.
//
// Invariants: every chain of a key lives in the key's partition; a
// partition's tree changes only under its writer side, and every release of
// that side by the operations here raises its write counter first (the
// guards of engine/common/partitions.h).
//
// Thread-safety and lock order: the routed write holds its key's partition
// alone; the clear holds all sixteen as writer, taken 0 to 15. The moves and
// init take no lock (the caller owns both stores then). Nothing here drops a
// held object under a lock: the map write hands the replaced value back, the
// map clear hands the detached chains back.
#ifndef VELLUMKEEP_ENGINE_ORDERED_MONOTONIC_TREE_STORE_H
#define VELLUMKEEP_ENGINE_ORDERED_MONOTONIC_TREE_STORE_H

#include <cstdint>

#include "engine/common/key.h"
#include "engine/common/lock_word.h"
#include "engine/common/partitions.h"
#include "engine/common/status.h"
#include "engine/common/value.h"
#include "engine/ordered/chain_tree.h"

namespace vk {

template <bool IsMap>
struct LockedMonotonicTreeStore {
  LockWord lock;
  MonotonicTree<IsMap> tree;

  LockedMonotonicTreeStore() = default;
  LockedMonotonicTreeStore(const LockedMonotonicTreeStore&) = delete;
  LockedMonotonicTreeStore& operator=(const LockedMonotonicTreeStore&) = delete;
};

template <bool IsMap>
struct PartitionedMonotonicTreeStore {
  PartitionLocks locks;
  MonotonicTree<IsMap> partitions[partition_count];
  KeyLess less = nullptr;

  PartitionedMonotonicTreeStore() = default;
  PartitionedMonotonicTreeStore(const PartitionedMonotonicTreeStore&) = delete;
  PartitionedMonotonicTreeStore& operator=(const PartitionedMonotonicTreeStore&) = delete;
};

using LockedMonotonicTreeSetStore = LockedMonotonicTreeStore<false>;
using LockedMonotonicTreeMapStore = LockedMonotonicTreeStore<true>;
using PartitionedMonotonicTreeSetStore = PartitionedMonotonicTreeStore<false>;
using PartitionedMonotonicTreeMapStore = PartitionedMonotonicTreeStore<true>;

template <bool M>
inline void init_locked_monotonic_tree_store(LockedMonotonicTreeStore<M>& s, KeyLess less) noexcept {
  init_monotonic_tree(s.tree, less);
}

template <bool M>
inline void init_partitioned_monotonic_tree_store(PartitionedMonotonicTreeStore<M>& s,
                                                  KeyLess less) noexcept {
  for (MonotonicTree<M>& t : s.partitions) init_monotonic_tree(t, less);
  s.less = less;
}

// Move construction of a store built on the stack into its final block: the
// target's lock word free, its tree taken over.
template <bool M>
void move_locked_monotonic_tree_store(LockedMonotonicTreeStore<M>& d, LockedMonotonicTreeStore<M>& s) noexcept {
  if (&d == &s) return;
  init_lock_word(d.lock);
  move_monotonic_tree(d.tree, s.tree);
}

// The same for a partitioned store: the sixteen words free and the sixteen
// write counters 0 in the target, whatever the source held; trees moved,
// less copied.
template <bool M>
void move_partitioned_monotonic_store(PartitionedMonotonicTreeStore<M>& d,
                                      PartitionedMonotonicTreeStore<M>& s) noexcept {
  if (&d == &s) return;
  init_partition_locks(d.locks);
  for (unsigned i = 0; i < partition_count; ++i) move_monotonic_tree(d.partitions[i], s.partitions[i]);
  d.less = s.less;
}

inline void move_partitioned_monotonic_store_set(PartitionedMonotonicTreeSetStore& d,
                                                 PartitionedMonotonicTreeSetStore& s) noexcept {
  move_partitioned_monotonic_store(d, s);
}
inline void move_partitioned_monotonic_store_map(PartitionedMonotonicTreeMapStore& d,
                                                 PartitionedMonotonicTreeMapStore& s) noexcept {
  move_partitioned_monotonic_store(d, s);
}

// Teardown, with no lock (the caller owns the store): every tree freed,
// the partitioned store's last partition first.
template <bool M>
void destroy_locked_monotonic_tree_store(LockedMonotonicTreeStore<M>& s) noexcept {
  destroy_chain_tree(s.tree);
}
template <bool M>
void destroy_partitioned_monotonic_tree_store(PartitionedMonotonicTreeStore<M>& s) noexcept {
  for (unsigned i = partition_count; i-- > 0;) destroy_chain_tree(s.partitions[i]);
}

// The direct write of one key under its partition's writer side (the write
// counter raised before the release). The status of write_chain_version_set.
inline Status write_partition_routed_set_rc(PartitionedMonotonicTreeSetStore& s, Key& key) noexcept {
  const unsigned p = partition_of_key(key);
  PartitionWriteGuard hold(s.locks, p);
  return write_chain_version_set(s.partitions[p], key);
}

// The map form; on 0 the pair's value holds the replaced committed value,
// which the caller destroys after it has left its pin.
inline Status write_partition_routed_map_rc(PartitionedMonotonicTreeMapStore& s, KeyValuePair& pair) noexcept {
  const unsigned p = partition_of_key(pair.key);
  PartitionWriteGuard hold(s.locks, p);
  return write_chain_version_map(s.partitions[p], pair);
}

// What a partitioned clear took out of the sixteen partitions.
template <bool M>
struct DetachedPartitionChains {
  ChainTree<M> trees[partition_count];
};

template <bool M>
void destroy_detached_partition_chains(DetachedPartitionChains<M>& d) noexcept {
  for (ChainTree<M>& t : d.trees) destroy_chain_heads(t);
}

// Clears all sixteen partitions as one step: every partition held as writer
// (0 to 15), and while any chain of any partition holds a pending version
// the clear refuses with 1 and nothing changes in any partition. Otherwise
// every partition's heads move into `out` and its entry counts go to 0
// (counters and pools kept). Every counter is raised before its release.
template <bool M>
Status detach_all_partitions_rc(PartitionedMonotonicTreeStore<M>& s, DetachedPartitionChains<M>& out) noexcept {
  AllPartitionsWriteGuard hold(s.locks);
  hold.count_release();
  for (const MonotonicTree<M>& t : s.partitions) {
    if (chain_tree_has_pending_version(t.chains)) return operation_not_permitted_k;
  }
  for (unsigned i = 0; i < partition_count; ++i) (void)detach_chain_tree(s.partitions[i], out.trees[i]);
  return success_k;
}

// The set form frees the chains at once (sets hold no objects).
inline Status clear_all_partitions_rc_set(PartitionedMonotonicTreeSetStore& s) noexcept {
  DetachedPartitionChains<false> detached;
  const Status st = detach_all_partitions_rc(s, detached);
  destroy_detached_partition_chains(detached);
  return st;
}

// The map form hands the chains back; the caller frees them with
// destroy_detached_partition_chains after it has left its pin.
inline Status clear_all_partitions_rc_map(PartitionedMonotonicTreeMapStore& s,
                                          DetachedPartitionChains<true>& out) noexcept {
  return detach_all_partitions_rc(s, out);
}

}  // namespace vk

#endif
