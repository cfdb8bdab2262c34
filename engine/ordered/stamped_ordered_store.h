// The stamped ordered stores ('snapshot', 'serializable',
// 'strict_serializable'): every version of every key in a version tree
// (version_tree.h), each committed one carrying a stamp of a CommitClock.
//
//   StampedTree                  one tree bound to the clock in use, the
//                                count of keys present at the newest
//                                committed state, and the keys whose old
//                                versions wait for the horizon
//                                (deferred_reclaims.h)
//   LockedStampedTreeStore       sharing 'locked': one LockWord, one tree,
//                                the tree's own clock
//   PartitionedStampedTreeStore  sharing 'partitioned': the PartitionLocks
//                                block, sixteen trees (a key lives in
//                                partition_of_key(key)) sharing one clock,
//                                and the key type's less function for walks
//                                that merge the partitions in key order
//   StoreBuild                   a partitioned store assembled on the stack
//                                before it moves into its handle
//   RetiredVersions              versions taken out of a store tree under its
//                                lock, freed by the caller afterwards
//
// Invariants:
// - tree.clock points at tree.own_clock in a locked store, and at the
//   store's shared clock in a partition (whose own clock stays all zero);
// - live_count is the number of keys with a version visible at
//   latest_committed_stamp; only publication changes it (by at most one per
//   key) and clearing sets it to 0;
// - the clock's counters live as long as the store: clearing removes
//   versions only (and the deferred keys, which name nothing then).
//
// Thread-safety: a tree is read under the reader side of its store's or
// partition's LockWord and changed under the writer side (a partition's
// write counter raised before release); the clock has its own lock, taken
// after the store's or partition's and never before. Moves and init take no
// lock: stores move only while being built, before any participant, cursor
// or commit can reach them, which is also why a move carries the clock's
// counters but not its lists.
//
// Held objects: nothing here drops a map value under a lock. The map clears
// hand the detached trees back, and RetiredVersions keeps removed versions
// (linked through their own left pointers, so keeping them allocates
// nothing and cannot fail) until the caller frees them outside its locks
// and pin.
//
// A StampedTree must not be copied bytewise: its clock may point into it.
#ifndef VELLUMKEEP_ENGINE_ORDERED_STAMPED_ORDERED_STORE_H
#define VELLUMKEEP_ENGINE_ORDERED_STAMPED_ORDERED_STORE_H

#include <cstdint>

#include "engine/common/commit_clock.h"
#include "engine/common/host.h"
#include "engine/common/key.h"
#include "engine/common/lock_word.h"
#include "engine/common/partitions.h"
#include "engine/common/stamps.h"
#include "engine/common/status.h"
#include "engine/common/deferred_reclaims.h"
#include "engine/ordered/version_tree.h"

namespace vk {

template <bool IsMap>
struct StampedTree {
  VersionTree<IsMap> versions;
  CommitClock own_clock;
  CommitClock* clock = &own_clock;
  std::uint64_t live_count = 0;
  DeferredReclaims deferred;

  StampedTree() = default;
  StampedTree(const StampedTree&) = delete;
  StampedTree& operator=(const StampedTree&) = delete;
};

using SetStampedTree = StampedTree<false>;
using MapStampedTree = StampedTree<true>;

template <bool IsMap>
struct LockedStampedTreeStore {
  LockWord lock;
  StampedTree<IsMap> tree;

  LockedStampedTreeStore() = default;
  LockedStampedTreeStore(const LockedStampedTreeStore&) = delete;
  LockedStampedTreeStore& operator=(const LockedStampedTreeStore&) = delete;
};

template <bool IsMap>
struct PartitionedStampedTreeStore {
  PartitionLocks locks;
  StampedTree<IsMap> partitions[partition_count];
  CommitClock shared_clock;
  KeyLess less = nullptr;

  PartitionedStampedTreeStore() noexcept {
    for (StampedTree<IsMap>& t : partitions) t.clock = &shared_clock;
  }
  PartitionedStampedTreeStore(const PartitionedStampedTreeStore&) = delete;
  PartitionedStampedTreeStore& operator=(const PartitionedStampedTreeStore&) = delete;
};

using LockedStampedTreeSetStore = LockedStampedTreeStore<false>;
using LockedStampedTreeMapStore = LockedStampedTreeStore<true>;
using PartitionedStampedTreeSetStore = PartitionedStampedTreeStore<false>;
using PartitionedStampedTreeMapStore = PartitionedStampedTreeStore<true>;

template <bool IsMap>
struct StoreBuild {
  PartitionedStampedTreeStore<IsMap> store;
  Status status = success_k;
};

// The bare array of partitions while they are being built.
template <bool IsMap>
struct StampedTreeArrayBuild {
  StampedTree<IsMap> trees[partition_count];
  Status status = success_k;
};

// --- retired versions --------------------------------------------------------------

template <bool IsMap>
struct RetiredVersions {
  VersionNode<IsMap>* first = nullptr;
};

// n, already out of every tree, joins the list.
template <bool M>
inline void retire_version(RetiredVersions<M>& r, VersionNode<M>* n) noexcept {
  n->left = r.first;
  r.first = n;
}

// Frees every retired version (values destroyed); the list is empty after.
template <bool M>
void free_retired_versions(RetiredVersions<M>& r) noexcept {
  while (r.first != nullptr) {
    VersionNode<M>* n = r.first;
    r.first = n->left;
    avl_node_destroy(*n);
    engine_free(n);
  }
}

template <bool M>
inline bool retired_versions_empty(const RetiredVersions<M>& r) noexcept {
  return r.first == nullptr;
}

// Takes the version (key, seq) out of the tree into r; false when absent.
template <bool M>
inline bool retire_own_version(VersionTree<M>& t, const Key& key, SequenceNumber seq,
                               RetiredVersions<M>& r) noexcept {
  VersionNode<M>* n = avl_tree_unlink(t, VersionProbe{&key, seq});
  if (n == nullptr) return false;
  retire_version(r, n);
  return true;
}

// --- build, move, destroy -----------------------------------------------------------

// An empty tree on its own clock (all zero).
template <bool M>
void init_stamped_tree(StampedTree<M>& t, KeyLess less) noexcept {
  t.versions.root = nullptr;
  t.versions.count = 0;
  t.versions.less = less;
  t.clock = &t.own_clock;
  t.live_count = 0;
  destroy_deferred_reclaims(t.deferred);
}

// Move construction into d, built and idle. d takes the nodes, less, live
// count and deferred keys; a source on its own clock hands its counters to
// d's own clock (d stays on it), a source on a shared clock hands d the
// pointer.
template <bool M>
void move_stamped_tree(StampedTree<M>& d, StampedTree<M>& s) noexcept {
  if (&d == &s) return;
  d.versions.root = s.versions.root;
  d.versions.count = s.versions.count;
  d.versions.less = s.versions.less;
  s.versions.root = nullptr;
  s.versions.count = 0;
  d.live_count = s.live_count;
  move_deferred_reclaims(d.deferred, s.deferred);
  d.clock = &d.own_clock;
  if (s.clock == &s.own_clock) {
    adopt_clock_counters(d.own_clock, s.own_clock);
  } else {
    d.clock = s.clock;
  }
}

template <bool M>
void move_locked_stamped_tree_store(LockedStampedTreeStore<M>& d, LockedStampedTreeStore<M>& s) noexcept {
  if (&d == &s) return;
  init_lock_word(d.lock);
  move_stamped_tree(d.tree, s.tree);
}

template <bool M>
void init_partitioned_stamped_store(PartitionedStampedTreeStore<M>& s, KeyLess less) noexcept {
  for (StampedTree<M>& t : s.partitions) {
    init_stamped_tree(t, less);
    t.clock = &s.shared_clock;
  }
  s.less = less;
}

// Locks free and counters 0 in d whatever s held; partitions moved; d's
// shared clock takes s's counters and every partition points at it.
template <bool M>
void move_partitioned_stamped_store(PartitionedStampedTreeStore<M>& d,
                                    PartitionedStampedTreeStore<M>& s) noexcept {
  if (&d == &s) return;
  init_partition_locks(d.locks);
  for (unsigned i = 0; i < partition_count; ++i) move_stamped_tree(d.partitions[i], s.partitions[i]);
  adopt_clock_counters(d.shared_clock, s.shared_clock);
  d.less = s.less;
  for (StampedTree<M>& t : d.partitions) t.clock = &d.shared_clock;
}

inline void move_partitioned_stamped_store_set(PartitionedStampedTreeSetStore& d,
                                               PartitionedStampedTreeSetStore& s) noexcept {
  move_partitioned_stamped_store(d, s);
}
inline void move_partitioned_stamped_store_map(PartitionedStampedTreeMapStore& d,
                                               PartitionedStampedTreeMapStore& s) noexcept {
  move_partitioned_stamped_store(d, s);
}

// Every node freed (values destroyed), and the deferred keys; no lock, the
// caller owns the tree.
template <bool M>
void destroy_stamped_tree(StampedTree<M>& t) noexcept {
  destroy_version_tree(t.versions);
  destroy_deferred_reclaims(t.deferred);
}
inline void destroy_stamped_tree_set(SetStampedTree& t) noexcept { destroy_stamped_tree(t); }
inline void destroy_stamped_tree_map(MapStampedTree& t) noexcept { destroy_stamped_tree(t); }

template <bool M>
void destroy_partitioned_stamped_trees(StampedTree<M> (&trees)[partition_count]) noexcept {
  for (unsigned i = partition_count; i-- > 0;) destroy_stamped_tree(trees[i]);
}

template <bool M>
inline bool is_partitioned_stamped_store_built(const StoreBuild<M>& b) noexcept {
  return b.status == success_k;
}

// The handle, or null (nothing moved) when it cannot be had.
template <bool M>
PartitionedStampedTreeStore<M>* new_partitioned_stamped_store(PartitionedStampedTreeStore<M>& built) noexcept {
  auto* handle = new_handle_object<PartitionedStampedTreeStore<M>>();
  if (handle == nullptr) return nullptr;
  move_partitioned_stamped_store(*handle, built);
  return handle;
}
inline PartitionedStampedTreeSetStore* new_partitioned_stamped_store_set(PartitionedStampedTreeSetStore& b) noexcept {
  return new_partitioned_stamped_store(b);
}
inline PartitionedStampedTreeMapStore* new_partitioned_stamped_store_map(PartitionedStampedTreeMapStore& b) noexcept {
  return new_partitioned_stamped_store(b);
}

inline void destroy_partitioned_stamped_store_set(StoreBuild<false>& b) noexcept {
  if (b.status == success_k) destroy_partitioned_stamped_trees(b.store.partitions);
}
inline void destroy_partitioned_stamped_store_map(StoreBuild<true>& b) noexcept {
  if (b.status == success_k) destroy_partitioned_stamped_trees(b.store.partitions);
}
inline void destroy_stamped_tree_array_set(StampedTreeArrayBuild<false>& b) noexcept {
  if (b.status == success_k) destroy_partitioned_stamped_trees(b.trees);
}
inline void destroy_stamped_tree_array_map(StampedTreeArrayBuild<true>& b) noexcept {
  if (b.status == success_k) destroy_partitioned_stamped_trees(b.trees);
}

// --- clear ---------------------------------------------------------------------------

// Under the tree's writer lock, with no reader registered: the nodes move
// into `out` (empty on entry) and the deferred keys, which would name none
// of what stays, are freed (keys only: nothing held is dropped).
template <bool M>
void detach_stamped_tree(StampedTree<M>& t, VersionTree<M>& out) noexcept {
  out.root = t.versions.root;
  out.count = t.versions.count;
  out.less = t.versions.less;
  t.versions.root = nullptr;
  t.versions.count = 0;
  t.live_count = 0;
  destroy_deferred_reclaims(t.deferred);
}

namespace stamped_store_detail {

// Under the tree's writer lock: 1 while any reader is registered at its
// clock (nothing changes), else detach_stamped_tree.
template <bool M>
Status detach_tree_unless_read(StampedTree<M>& t, VersionTree<M>& out) noexcept {
  if (count_readers(*t.clock) != 0) return operation_not_permitted_k;
  detach_stamped_tree(t, out);
  return success_k;
}

}  // namespace stamped_store_detail

// 0, or 1 while a reader is registered (nothing changes). The map form
// hands the nodes back in `out`, for the caller to destroy with
// destroy_version_tree once it has left its pin; the set form frees them
// after the lock.
inline Status clear_locked_stamped_store_set(LockedStampedTreeSetStore& s) noexcept {
  SetVersionTree detached{nullptr, 0, nullptr};
  Status st;
  {
    WriteGuard hold(s.lock);
    st = stamped_store_detail::detach_tree_unless_read(s.tree, detached);
  }
  destroy_version_tree(detached);
  return st;
}
inline Status clear_locked_stamped_store_map(LockedStampedTreeMapStore& s, MapVersionTree& out) noexcept {
  WriteGuard hold(s.lock);
  return stamped_store_detail::detach_tree_unless_read(s.tree, out);
}

// What a partitioned clear took out of the partitions.
template <bool M>
struct DetachedStampedPartitions {
  VersionTree<M> trees[partition_count];
};

template <bool M>
void destroy_detached_stamped_partitions(DetachedStampedPartitions<M>& d) noexcept {
  for (VersionTree<M>& t : d.trees) destroy_version_tree(t);
}

// Partition by partition, each under its writer lock (counter raised on
// release): 1 at the first partition that finds a reader registered, the
// earlier ones staying cleared; else 0. The nodes go to `out`.
template <bool M>
Status detach_partitioned_stamped_store(PartitionedStampedTreeStore<M>& s,
                                        DetachedStampedPartitions<M>& out) noexcept {
  for (unsigned i = 0; i < partition_count; ++i) {
    PartitionWriteGuard hold(s.locks, i);
    const Status st = stamped_store_detail::detach_tree_unless_read(s.partitions[i], out.trees[i]);
    if (st != success_k) return st;
  }
  return success_k;
}

inline Status clear_partitioned_stamped_store_set(PartitionedStampedTreeSetStore& s) noexcept {
  DetachedStampedPartitions<false> detached;
  const Status st = detach_partitioned_stamped_store(s, detached);
  destroy_detached_stamped_partitions(detached);
  return st;
}
inline Status clear_partitioned_stamped_store_map(PartitionedStampedTreeMapStore& s,
                                                  DetachedStampedPartitions<true>& out) noexcept {
  return detach_partitioned_stamped_store(s, out);
}

}  // namespace vk

#endif
