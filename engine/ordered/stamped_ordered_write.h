// Store-level writes of stamped ordered stores that commit within the call,
// without a participant:
//
//   write_key_at_once<Wait>        one prepared version (put or tombstone)
//                                  placed and published under a stamp of its
//                                  own, then its key reclaimed and some of
//                                  the tree's deferred keys drained; in
//                                  place when no reader or commit in flight
//                                  can see the key's old version
//                                  (stamped_ordered_in_place.h)
//   write_sorted_set_member[_waiting], write_partition_routed_set[_waiting]
//                                  the SortedSet member forms (the routed
//                                  one under its key's partition lock)
//   OneShotBatch                   tombstones placed straight into one tree
//                                  as pending versions and published under
//                                  one stamp
//   range_delete_at_once_set_waiting
//                                  one partition of a strict SortedSet
//                                  emptied below a stop key as one batch
//
// The waiting forms ('strict_serializable') return only once the watermark
// has reached the write's stamp; the others return when it is published.
//
// Thread-safety: the caller holds the writer side of the tree's store or
// partition lock for the whole call, waits included (the routed writes take
// their partition's themselves and raise its counter before release). The
// clock's lock is taken inside, after it, and never held while publishing,
// reclaiming or waiting. Sequence numbers are drawn without a lock, so a
// failed write spends one and nothing else.
//
// Failure: 12 only before anything is published (a key copy or the node),
// with the tree, its live count and the clock's stamps unchanged. A key
// that cannot be queued for a later reclaim fails nothing (publish.h). A batch
// whose staging fails is discarded (undo_batch), which takes its tombstones
// out again. Held objects: reclaimed versions go to the caller's
// RetiredVersions (the set forms free theirs at once: sets hold no objects).
#ifndef VELLUMKEEP_ENGINE_ORDERED_STAMPED_ORDERED_WRITE_H
#define VELLUMKEEP_ENGINE_ORDERED_STAMPED_ORDERED_WRITE_H

#include <cstdint>

#include "engine/common/commit_clock.h"
#include "engine/common/growable_array.h"
#include "engine/common/key.h"
#include "engine/common/partitions.h"
#include "engine/common/stamps.h"
#include "engine/common/status.h"
#include "engine/ordered/stamped_ordered_in_place.h"
#include "engine/ordered/stamped_ordered_publish.h"
#include "engine/ordered/stamped_ordered_range_erase.h"
#include "engine/ordered/stamped_ordered_store.h"
#include "engine/ordered/version_tree.h"

namespace vk {

// `key` does the lookups and must equal record.key without being it. The
// record has stamp pending_stamp and its erase flag set; its seq is filled
// in here. On 0 the record's key and value are taken, except after a write
// in place over the key's one version: the record then keeps its key and,
// for a map put, holds the value it replaced, which the caller destroys
// after its locks and pin (destroying the record afterwards is right either
// way). On 12 they stay with the caller.
template <bool Wait, bool M>
Status write_key_at_once(StampedTree<M>& t, const Key& key, VersionEntry<M>& record,
                         RetiredVersions<M>& retired) noexcept {
  CommitClock& clock = *t.clock;
  const SequenceNumber seq = draw_sequence(clock);
  record.seq = seq;
  record.stamp = pending_stamp;
  using stamped_ordered_in_place::Outcome;
  const Outcome placed = stamped_ordered_in_place::place_write<false, M>(t, key, record, retired);
  if (placed == Outcome::written) return success_k;
  if (placed == Outcome::no_memory) return out_of_memory_heap_k;
  InFlightCommit commit;
  const Stamp stamp = begin_commit(clock, commit);
  publish_version(t, key, seq, stamp);
  end_commit(clock, commit);
  if constexpr (Wait) wait_visible(clock, stamp);
  // Read after the commit ended, so the write's own stamp can count and the
  // older versions go at once when no reader needs them.
  reclaim_version(t, key, read_horizon(clock), retired);
  drain_deferred_reclaims(t, 1, retired);
  return success_k;
}

inline constexpr auto write_set_key_at_once = &write_key_at_once<false, false>;
inline constexpr auto write_map_key_at_once = &write_key_at_once<false, true>;
inline constexpr auto write_set_key_at_once_waiting = &write_key_at_once<true, false>;
inline constexpr auto write_map_key_at_once_waiting = &write_key_at_once<true, true>;

// A store's own add of a member changes nothing when the member's newest
// committed version is present and already visible (stamped at or below the
// watermark): such an add writes no version and draws no sequence number or
// stamp, so no participant that watched, read or wrote the member is refused
// for it. A member that is absent, erased, or whose newest version is still
// hidden behind a commit in flight is written as usual. The caller holds the
// tree's writer side from this check to the write it decides.
inline bool set_add_changes_nothing(const SetStampedTree& t, const Key& key) noexcept {
  const SetVersionNode* v = find_visible_version(t.versions, key, latest_committed_stamp);
  return v != nullptr && v->stamp <= read_watermark(*t.clock);
}

// The same for a put of either kind: a map put always writes.
template <bool M>
inline bool put_changes_nothing(const StampedTree<M>& t, const Key& key) noexcept {
  if constexpr (M) {
    (void)t, (void)key;
    return false;
  } else {
    return set_add_changes_nothing(t, key);
  }
}

// A present member: on 0 the key is taken, on 12 it stays with the caller.
template <bool Wait>
Status write_sorted_set_member_at_once(SetStampedTree& t, Key& key) noexcept {
  Key lookup;
  if (copy_construct_key(&lookup, key) != success_k) return out_of_memory_heap_k;
  SetVersionEntry record;
  move_construct_key(&record.key, key);
  record.erased = 0;
  RetiredVersions<false> retired;
  const Status st = write_key_at_once<Wait, false>(t, lookup, record, retired);
  move_construct_key(&key, record.key);
  destroy_key(lookup);
  free_retired_versions(retired);
  return st;
}

inline Status write_sorted_set_member(SetStampedTree& t, Key& key) noexcept {
  return write_sorted_set_member_at_once<false>(t, key);
}
inline Status write_sorted_set_member_waiting(SetStampedTree& t, Key& key) noexcept {
  return write_sorted_set_member_at_once<true>(t, key);
}

template <bool Wait>
Status write_partition_routed_set_at_once(PartitionedStampedTreeSetStore& s, Key& key) noexcept {
  const unsigned i = partition_of_key(key);
  PartitionWriteGuard hold(s.locks, i);
  return write_sorted_set_member_at_once<Wait>(s.partitions[i], key);
}
inline Status write_partition_routed_set(PartitionedStampedTreeSetStore& s, Key& key) noexcept {
  return write_partition_routed_set_at_once<false>(s, key);
}
inline Status write_partition_routed_set_waiting(PartitionedStampedTreeSetStore& s, Key& key) noexcept {
  return write_partition_routed_set_at_once<true>(s, key);
}

// --- one-shot batches -----------------------------------------------------------------

template <bool IsMap>
struct OneShotBatch {
  StampedTree<IsMap>* tree = nullptr;
  // The keys whose versions the batch placed and has not yet published.
  KeyList keys;
  SequenceNumber seq = 0;
};

// On a tree, or none (staging and publication then answer 1).
template <bool M>
void init_one_shot_batch(OneShotBatch<M>& b, StampedTree<M>* tree) noexcept {
  b.tree = tree;
  b.seq = tree != nullptr ? draw_sequence(*tree->clock) : 0;
}

// Places a prepared record under the batch's seq and lists list_key (moved
// on 0). 1 without a tree; 12 from the list's room or the node, with the
// batch and the record unchanged.
template <bool M>
Status stage_batch_node(OneShotBatch<M>& b, Key& list_key, VersionEntry<M>& record) noexcept {
  if (b.tree == nullptr) return operation_not_permitted_k;
  const Status room = key_list_reserve(b.keys, b.keys.size + 1);
  if (room != success_k) return room;
  record.seq = b.seq;
  record.stamp = pending_stamp;
  if (version_tree_insert(b.tree->versions, record) != success_k) return out_of_memory_heap_k;
  array_push_reserved(b.keys, list_key);
  return success_k;
}
inline Status stage_batch_node_map(OneShotBatch<true>& b, Key& list_key, MapVersionEntry& record) noexcept {
  return stage_batch_node(b, list_key, record);
}

// A pending tombstone of key (maps: value int 0). 0, 1 (no tree), 12.
template <bool M>
Status stage_batch_removal(OneShotBatch<M>& b, const Key& key) noexcept {
  VersionEntry<M> r;
  if (copy_construct_key(&r.key, key) != success_k) return out_of_memory_heap_k;
  Key list_key;
  if (copy_construct_key(&list_key, key) != success_k) {
    destroy_key(r.key);
    return out_of_memory_heap_k;
  }
  if constexpr (M) r.value = default_construct_value();
  r.erased = 1;
  const Status st = stage_batch_node(b, list_key, r);
  destroy_key(r.key);
  if constexpr (M) destroy_value(r.value);
  destroy_key(list_key);
  return st;
}
inline constexpr auto stage_batch_removal_set = &stage_batch_removal<false>;
inline constexpr auto stage_batch_removal_map = &stage_batch_removal<true>;

// The listed versions still unpublished leave the tree (they are the
// batch's own tombstones), then the list is freed.
template <bool M>
void undo_batch(OneShotBatch<M>& b) noexcept {
  if (b.tree != nullptr) {
    for (std::uint64_t i = 0; i < b.keys.size; ++i) {
      (void)erase_version(b.tree->versions, VersionProbe{&b.keys.data[i], b.seq});
    }
  }
  key_list_destroy(b.keys);
}
inline constexpr auto undo_batch_set = &undo_batch<false>;
inline constexpr auto undo_batch_map = &undo_batch<true>;

// Publishes the listed keys under one stamp (none drawn for an empty list),
// reclaims them (draining deferred keys too), empties the list and draws a
// fresh seq. 0.
template <bool Wait, bool M>
Status commit_batch(OneShotBatch<M>& b, StampedTree<M>& t, RetiredVersions<M>& retired) noexcept {
  if (b.keys.size == 0) return success_k;
  CommitClock& clock = *t.clock;
  InFlightCommit commit;
  const Stamp stamp = begin_commit(clock, commit);
  publish_versions(t, b.keys.data, b.keys.size, b.seq, stamp);
  end_commit(clock, commit);
  if constexpr (Wait) wait_visible(clock, stamp);
  reclaim_versions(t, b.keys.data, b.keys.size, retired);
  key_list_clear(b.keys);
  b.seq = draw_sequence(clock);
  return success_k;
}
inline constexpr auto commit_batch_set = &commit_batch<false, false>;
inline constexpr auto commit_batch_map = &commit_batch<false, true>;
inline constexpr auto commit_batch_set_waiting = &commit_batch<true, false>;
inline constexpr auto commit_batch_map_waiting = &commit_batch<true, true>;

// 1 without a tree, else commit_batch.
template <bool Wait, bool M>
Status publish_batch(OneShotBatch<M>& b, RetiredVersions<M>& retired) noexcept {
  if (b.tree == nullptr) return operation_not_permitted_k;
  return commit_batch<Wait, M>(b, *b.tree, retired);
}
inline constexpr auto publish_batch_set = &publish_batch<false, false>;
inline constexpr auto publish_batch_map = &publish_batch<false, true>;
inline constexpr auto publish_batch_set_waiting = &publish_batch<true, false>;
inline constexpr auto publish_batch_map_waiting = &publish_batch<true, true>;

// Every key of one partition visible at the watermark and below stop,
// deleted as one batch under one stamp and waited visible; the caller holds
// all sixteen partition writer sides. 0 (also when no key qualifies: no
// stamp drawn), or the failing status with the partition unchanged.
inline Status range_delete_at_once_set_waiting(SetStampedTree& t, const Key& stop) noexcept {
  const Stamp at = read_watermark(*t.clock);
  KeyCollectSink sink;
  collect_visible_keys_until(t.versions, avl_leftmost(t.versions.root), KeyStopBound{t.versions.less, &stop}, at,
                             sink);
  Status st = sink.status;
  if (st == success_k && sink.keys.size != 0) {
    OneShotBatch<false> b;
    init_one_shot_batch(b, &t);
    st = key_list_reserve(b.keys, sink.keys.size);
    for (std::uint64_t i = 0; st == success_k && i < sink.keys.size; ++i) {
      st = stage_batch_removal_set(b, sink.keys.data[i]);
    }
    if (st == success_k) {
      RetiredVersions<false> retired;
      st = publish_batch<true, false>(b, retired);
      free_retired_versions(retired);
    }
    undo_batch(b);
  }
  key_list_destroy(sink.keys);
  return st;
}

}  // namespace vk

#endif
