// PartitionedMonotonicTreeParticipantState: the participant of a
// 'read_committed' ordered store (PartitionedMonotonicTreeStore), made of
// sixteen MonotonicTreeParticipantStates, slot i bound to partition i's tree
// with its own sequence numbers, and a touched mask (bit i set once
// partition i was written or watched).
//
//   open_rc_sorted_{set,map}_participant   every slot opened, one partition
//                                          at a time
//   open_temporary_rc_sorted_participant   the same without locks, for a
//                                          store-level batch
//   move_construct_rc_participant_{set,map}  hands a participant built on
//                                          the stack to its final storage
//   sorted_txn_contains_*_rc, sorted_txn_get_map_rc   merged reads
//   sorted_txn_put_*_rc, sorted_txn_erase_*_rc   routed pending writes
//   sorted_txn_watch_*_rc                  a watch in the key's slot
//   sorted_txn_erase_window_rc, sorted_txn_erase_{until,all}_*_rc
//                                          range erase in every partition,
//                                          all or nothing across them
//   stage_rc_sorted_*, commit_rc_sorted_*, unstage_rc_sorted_*   the
//                                          protocol over the touched slots
//   detach / reset / destroy               teardown
//
// Invariants:
// - a slot holds pending writes only for keys of its partition;
// - every slot with a pending write or a watch has its bit in touched_mask,
//   so stage and commit check every watch; a successful commit checked
//   them all and drops them with the bits (it ends the round);
// - the participant is staged exactly when every touched slot is staged;
//   stage, unstage and their undo are all or nothing: the pending nodes a
//   take-back needs are reserved before the first slot moves, so a failure
//   leaves every write where it was.
//
// Thread-safety and lock order: the participant is driven by one thread at
// a time (its transaction's lock). Every operation here takes the partition
// locks it needs itself, in ascending order (the teardown descending),
// through the guards of engine/common/partitions.h, so every writer release
// raises that partition's write counter. Only commit (and a store batch)
// holds several partitions at once. Writes of pending values take no lock.
// Held objects retired under a lock stay in the slots' retired lists until
// release_retired_values_rc, called with no lock or pin held; nothing here
// drops one under a lock.
#ifndef VELLUMKEEP_ENGINE_ORDERED_MONOTONIC_ORDERED_PARTITIONED_H
#define VELLUMKEEP_ENGINE_ORDERED_MONOTONIC_ORDERED_PARTITIONED_H

#include <bit>
#include <cstdint>

#include "engine/common/key.h"
#include "engine/common/lock_word.h"
#include "engine/common/memory.h"
#include "engine/common/operation_guard.h"
#include "engine/common/partitions.h"
#include "engine/common/results.h"
#include "engine/common/status.h"
#include "engine/common/value.h"
#include "engine/ordered/chain_tree.h"
#include "engine/ordered/monotonic_ordered_participant.h"
#include "engine/ordered/monotonic_ordered_ranges.h"
#include "engine/ordered/monotonic_ordered_staging.h"
#include "engine/ordered/monotonic_tree_store.h"

namespace vk {

inline constexpr std::uint8_t rc_participant_open = 0;
inline constexpr std::uint8_t rc_participant_staged = 1;

template <bool IsMap>
struct PartitionedMonotonicTreeParticipantState {
  PartitionedMonotonicTreeStore<IsMap>* store = nullptr;
  MonotonicTreeParticipantState<IsMap> slots[partition_count];
  std::uint64_t touched_mask = 0;
  std::uint8_t state = rc_participant_open;
  // 0 when built.
  Status status = success_k;
};

using PartitionedMonotonicTreeSetParticipantState = PartitionedMonotonicTreeParticipantState<false>;
using PartitionedMonotonicTreeMapParticipantState = PartitionedMonotonicTreeParticipantState<true>;

// Move construction into fresh storage: the store pointer copied, the
// sixteen slots moved one by one (the source's emptied), then the touched
// mask, state and status copied. Cannot fail.
template <bool M>
void move_construct_rc_participant(PartitionedMonotonicTreeParticipantState<M>& d,
                                   PartitionedMonotonicTreeParticipantState<M>& s) noexcept {
  if (&d == &s) return;
  d.store = s.store;
  for (unsigned i = 0; i < partition_count; ++i) move_monotonic_participant_state<M>(d.slots[i], s.slots[i]);
  d.touched_mask = s.touched_mask;
  d.state = s.state;
  d.status = s.status;
}
inline void move_construct_rc_participant_set(PartitionedMonotonicTreeSetParticipantState& d,
                                              PartitionedMonotonicTreeSetParticipantState& s) noexcept {
  move_construct_rc_participant<false>(d, s);
}
inline void move_construct_rc_participant_map(PartitionedMonotonicTreeMapParticipantState& d,
                                              PartitionedMonotonicTreeMapParticipantState& s) noexcept {
  move_construct_rc_participant<true>(d, s);
}

// Builds every slot under its partition's writer side (0 to 15, each write
// counter raised on release) and moves the result into `out` (fresh
// storage). Always 0.
template <bool M>
Status open_rc_sorted_participant(PartitionedMonotonicTreeStore<M>& store,
                                  PartitionedMonotonicTreeParticipantState<M>& out) noexcept {
  PartitionedMonotonicTreeParticipantState<M> built;
  built.store = &store;
  for_each_partition_written(store.locks, [&](unsigned i) {
    MonotonicTreeParticipantState<M> fresh = open_monotonic_tree_participant<M>(store.partitions[i]);
    move_monotonic_participant_state<M>(built.slots[i], fresh);
  });
  built.touched_mask = 0;
  built.state = rc_participant_open;
  built.status = success_k;
  move_construct_rc_participant<M>(out, built);
  return success_k;
}
// The temporary participant of a store-level batch: every slot built as
// above but with no partition lock, since a slot reads only its tree's
// fixed key order and draws its sequence number from an atomic counter.
// Opening it thus raises no write counter, and a batch that then writes
// nothing in a partition leaves that partition's counter as it was. The
// batch takes the partitions it writes itself. Always 0.
template <bool M>
Status open_temporary_rc_sorted_participant(PartitionedMonotonicTreeStore<M>& store,
                                            PartitionedMonotonicTreeParticipantState<M>& out) noexcept {
  out.store = &store;
  for (unsigned i = 0; i < partition_count; ++i) {
    MonotonicTreeParticipantState<M> fresh = open_monotonic_tree_participant<M>(store.partitions[i]);
    move_monotonic_participant_state<M>(out.slots[i], fresh);
  }
  out.touched_mask = 0;
  out.state = rc_participant_open;
  out.status = success_k;
  return success_k;
}

inline Status open_rc_sorted_set_participant(PartitionedMonotonicTreeSetStore& store,
                                             PartitionedMonotonicTreeSetParticipantState& out) noexcept {
  return open_rc_sorted_participant<false>(store, out);
}
inline Status open_rc_sorted_map_participant(PartitionedMonotonicTreeMapStore& store,
                                             PartitionedMonotonicTreeMapParticipantState& out) noexcept {
  return open_rc_sorted_participant<true>(store, out);
}

inline bool is_rc_participant_built(const PartitionedMonotonicTreeSetParticipantState& p) noexcept {
  return p.status == success_k;
}
inline bool is_rc_participant_built(const PartitionedMonotonicTreeMapParticipantState& p) noexcept {
  return p.status == success_k;
}

// --- reads ----------------------------------------------------------------------------

// Under the reader side of k's partition, with that partition's slot.
template <bool M>
BoolResult sorted_txn_contains_rc(PartitionedMonotonicTreeParticipantState<M>& p, const Key& k) noexcept {
  const unsigned i = partition_of_key(k);
  ReadGuard hold(partition_lock_word(p.store->locks, i));
  return BoolResult{static_cast<std::uint8_t>(live_version_monotonic(p.slots[i], k) != nullptr), success_k};
}
inline BoolResult sorted_txn_contains_set_rc(PartitionedMonotonicTreeSetParticipantState& p,
                                             const Key& k) noexcept {
  return sorted_txn_contains_rc<false>(p, k);
}
inline BoolResult sorted_txn_contains_map_rc(PartitionedMonotonicTreeMapParticipantState& p,
                                             const Key& k) noexcept {
  return sorted_txn_contains_rc<true>(p, k);
}
inline ValueResult sorted_txn_get_map_rc(PartitionedMonotonicTreeMapParticipantState& p, const Key& k) noexcept {
  const unsigned i = partition_of_key(k);
  ReadGuard hold(partition_lock_word(p.store->locks, i));
  return get_value_monotonic(p.slots[i], k);
}

// --- writes and watches -------------------------------------------------------------------

// A pending write in k's slot (no lock): 1 when the participant is staged
// (nothing touched); else the touched bit is set and the write's status.
// Ownership as stage_write_monotonic.
template <bool M>
Status sorted_txn_put_rc(PartitionedMonotonicTreeParticipantState<M>& p, Key& key, Value* value) noexcept {
  if (p.state == rc_participant_staged) return operation_not_permitted_k;
  const unsigned i = partition_of_key(key);
  p.touched_mask |= std::uint64_t{1} << i;
  return stage_write_monotonic<M>(p.slots[i], key, value);
}
inline Status sorted_txn_put_set_rc(PartitionedMonotonicTreeSetParticipantState& p, Key& key) noexcept {
  return sorted_txn_put_rc<false>(p, key, nullptr);
}
inline Status sorted_txn_put_map_rc(PartitionedMonotonicTreeMapParticipantState& p, Key& key,
                                    Value& value) noexcept {
  return sorted_txn_put_rc<true>(p, key, &value);
}

// Erase of k (sorted_txn_erase_monotonic) under its partition's reader side:
// 1 when staged (nothing touched); 2 when k is not live; the touched bit set
// once a marker may be written. A held object the marker replaces is
// retired into the slot.
template <bool M>
Status sorted_txn_erase_rc(PartitionedMonotonicTreeParticipantState<M>& p, const Key& k) noexcept {
  if (p.state == rc_participant_staged) return operation_not_permitted_k;
  const unsigned i = partition_of_key(k);
  ReadGuard hold(partition_lock_word(p.store->locks, i));
  if (live_version_monotonic(p.slots[i], k) == nullptr) return key_not_found_k;
  p.touched_mask |= std::uint64_t{1} << i;
  return stage_tombstone_monotonic<M>(p.slots[i], k);
}
inline Status sorted_txn_erase_set_rc(PartitionedMonotonicTreeSetParticipantState& p, const Key& k) noexcept {
  return sorted_txn_erase_rc<false>(p, k);
}
inline Status sorted_txn_erase_map_rc(PartitionedMonotonicTreeMapParticipantState& p, const Key& k) noexcept {
  return sorted_txn_erase_rc<true>(p, k);
}

// A watch of k in its slot, under its partition's reader side: 0 or 12;
// 1 when staged (nothing recorded). The touched bit is set first, so stage
// and commit check the watch.
template <bool M>
Status sorted_txn_watch_rc(PartitionedMonotonicTreeParticipantState<M>& p, const Key& k) noexcept {
  if (p.state == rc_participant_staged) return operation_not_permitted_k;
  const unsigned i = partition_of_key(k);
  p.touched_mask |= std::uint64_t{1} << i;
  ReadGuard hold(partition_lock_word(p.store->locks, i));
  return add_watch_record_monotonic<M>(p.slots[i], k);
}
inline Status sorted_txn_watch_set_rc(PartitionedMonotonicTreeSetParticipantState& p, const Key& k) noexcept {
  return sorted_txn_watch_rc<false>(p, k);
}
inline Status sorted_txn_watch_map_rc(PartitionedMonotonicTreeMapParticipantState& p, const Key& k) noexcept {
  return sorted_txn_watch_rc<true>(p, k);
}

// --- range erase ----------------------------------------------------------------------------

// Erase markers for every live key of [start, stop) (a null bound is open)
// in every partition. Each partition's live keys are collected under its
// writer side (counter raised on release), one at a time, 0 to 15, and every
// partition is marked touched; the markers of all sixteen are then placed
// all or nothing. 1 when staged (nothing touched); 12 with the pending
// writes of every slot as they were; else 0. The markers are placed after
// the last release: the pending trees are the participant's own and read by
// nobody else until it stages, so placing them later is placing them at the
// collection.
template <bool M>
Status sorted_txn_erase_window_rc(PartitionedMonotonicTreeParticipantState<M>& p, const Key* start,
                                  const Key* stop) noexcept {
  if (p.state == rc_participant_staged) return operation_not_permitted_k;
  KeyList keys[partition_count];
  PreparedTombstones<M> prepared[partition_count];
  Status st = success_k;
  for_each_partition_written(p.store->locks, [&](unsigned i) {
    p.touched_mask |= std::uint64_t{1} << i;
    if (st == success_k) st = monotonic_tree_detail::collect_live_keys<M>(p.slots[i], start, stop, keys[i]);
  });
  for (unsigned i = 0; st == success_k && i < partition_count; ++i) {
    MonotonicTreeParticipantState<M>& slot = p.slots[i];
    if (keys[i].size == 0) continue;
    st = prepare_pending_tombstones<M>(slot.pending, slot.staged_keys, slot.seq, keys[i], slot.retired, 0,
                                       prepared[i]);
  }
  for (unsigned i = 0; i < partition_count; ++i) {
    MonotonicTreeParticipantState<M>& slot = p.slots[i];
    if (st == success_k) place_pending_tombstones<M>(slot.pending, slot.staged_keys, keys[i], slot.retired, prepared[i]);
    discard_prepared_tombstones(prepared[i]);
    key_list_destroy(keys[i]);
  }
  return st;
}
template <bool M>
Status sorted_txn_erase_range_rc(PartitionedMonotonicTreeParticipantState<M>& p, const Key* stop) noexcept {
  return sorted_txn_erase_window_rc<M>(p, nullptr, stop);
}
inline Status sorted_txn_erase_until_set_rc(PartitionedMonotonicTreeSetParticipantState& p,
                                            const Key& stop) noexcept {
  return sorted_txn_erase_range_rc<false>(p, &stop);
}
inline Status sorted_txn_erase_until_map_rc(PartitionedMonotonicTreeMapParticipantState& p,
                                            const Key& stop) noexcept {
  return sorted_txn_erase_range_rc<true>(p, &stop);
}
inline Status sorted_txn_erase_all_set_rc(PartitionedMonotonicTreeSetParticipantState& p) noexcept {
  return sorted_txn_erase_range_rc<false>(p, nullptr);
}
inline Status sorted_txn_erase_all_map_rc(PartitionedMonotonicTreeMapParticipantState& p) noexcept {
  return sorted_txn_erase_range_rc<true>(p, nullptr);
}

// --- stage, commit, unstage -------------------------------------------------------------

namespace rc_detail {

inline constexpr std::uint64_t partition_bit(unsigned i) noexcept { return std::uint64_t{1} << i; }

// f(i) for every partition in mask, lowest first.
template <class F>
inline void for_each_partition_in(std::uint64_t mask, F&& f) noexcept {
  for (std::uint64_t rest = mask & all_partitions_mask; rest != 0; rest &= rest - 1) {
    f(static_cast<unsigned>(lowest_set_bit(rest).index));
  }
}

// The partitions whose slot watches a key.
template <bool M>
std::uint64_t watching_partitions(const PartitionedMonotonicTreeParticipantState<M>& p) noexcept {
  std::uint64_t mask = 0;
  for (unsigned i = 0; i < partition_count; ++i) {
    if (p.slots[i].watches.size != 0) mask |= partition_bit(i);
  }
  return mask;
}

// Pending nodes the undo of a stage can need: one per write of every touched
// slot but the highest, since the undo never takes back the slot that failed
// (nor any above it).
template <bool M>
std::uint64_t undo_nodes_for_stage(const PartitionedMonotonicTreeParticipantState<M>& p) noexcept {
  const std::uint64_t touched = p.touched_mask & all_partitions_mask;
  if (touched == 0) return 0;
  const unsigned highest = static_cast<unsigned>(std::bit_width(touched) - 1);
  std::uint64_t n = 0;
  for_each_partition_in(touched & ~partition_bit(highest), [&](unsigned i) { n += p.slots[i].staged_keys.size; });
  return n;
}

// Pending nodes an unstage of every touched staged slot needs.
template <bool M>
std::uint64_t undo_nodes_for_unstage(const PartitionedMonotonicTreeParticipantState<M>& p) noexcept {
  std::uint64_t n = 0;
  for_each_partition_in(p.touched_mask, [&](unsigned i) {
    if (p.slots[i].state == monotonic_tree_participant_staged) n += p.slots[i].staged_keys.size;
  });
  return n;
}

// unstage_monotonic_sorted_participant with its pending nodes taken from
// `nodes` (reserved by the caller, one per staged key), so it allocates
// nothing and a take-back never fails half-way: the state's versions come
// back into its pending tree under a fresh seq; 0, or -2 when a staged
// version was missing (that key leaves the staged list). The state ends
// open. The caller holds the partition's writer side.
template <bool M>
Status take_back_reserved(MonotonicTreeParticipantState<M>& p, monotonic_tree_detail::NodeReserve<M>& nodes) noexcept {
  if (p.state != monotonic_tree_participant_staged) return operation_not_permitted_k;
  MonotonicTree<M>& t = *p.store;
  const std::uint64_t n = p.staged_keys.size;
  const SequenceNumber fresh = draw_monotonic_sequence(t);
  Status status = success_k;
  std::uint64_t kept = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    Key& k = p.staged_keys.data[i];
    ChainHead<M>* h = find_chain_head(t, k);
    monotonic_tree_detail::ChainVersionAt<M> at{nullptr, nullptr};
    if (h != nullptr) at = monotonic_tree_detail::find_chain_version(*h, p.seq);
    if (at.version == nullptr || at.version->stamp != pending_stamp) {
      status = consistency_k;
      destroy_key(k);
      continue;
    }
    VersionNode<M>* node = monotonic_tree_detail::node_reserve_take(nodes);
    monotonic_tree_detail::take_chain_version<M>(t, *h, at, *node);
    node->seq = fresh;
    node->stamp = pending_stamp;
    (void)avl_tree_link(p.pending, node);
    if (kept != i) move_construct_key(&p.staged_keys.data[kept], k);
    ++kept;
  }
  p.staged_keys.size = kept;
  p.seq = fresh;
  p.state = monotonic_tree_participant_open;
  return status;
}

// Stages every touched slot, ascending; under(i, f) runs f with partition
// i's writer side held. On the first failure the slots staged before it are
// taken back with nodes from `undo` (undo_nodes_for_stage of them), so every
// write is pending again, and the failure is returned.
template <bool M, class Under>
Status stage_touched_slots(PartitionedMonotonicTreeParticipantState<M>& p,
                           monotonic_tree_detail::NodeReserve<M>& undo, Under&& under) noexcept {
  std::uint64_t done = 0;
  Status status = success_k;
  for_each_partition_in(p.touched_mask, [&](unsigned i) {
    if (status != success_k) return;
    under(i, [&] { status = stage_monotonic_sorted_participant<M>(p.slots[i]); });
    if (status == success_k) done |= partition_bit(i);
  });
  if (status == success_k) return success_k;
  for_each_partition_in(done, [&](unsigned i) { under(i, [&] { (void)take_back_reserved<M>(p.slots[i], undo); }); });
  return status;
}

// Under the touched partitions' locks: 1 when a touched slot is not staged,
// -4 when a watch no longer holds (nothing published either way); else
// every slot that staged writes is published (its replaced values retired
// into it, a fresh seq drawn) and the others are opened; every watch was
// checked and is dropped. `written` gains the partitions where publication
// wrote anything (a slot that only added members already present wrote
// nothing). Writes need the writer sides.
template <bool M>
Status check_and_publish_touched(PartitionedMonotonicTreeParticipantState<M>& p, std::uint64_t& written) noexcept {
  Status status = success_k;
  for_each_partition_in(p.touched_mask, [&](unsigned i) {
    if (status != success_k) return;
    const MonotonicTreeParticipantState<M>& slot = p.slots[i];
    status = slot.state == monotonic_tree_participant_staged ? validate_watch_records_rc<M>(slot)
                                                             : operation_not_permitted_k;
  });
  if (status != success_k) return status;
  for_each_partition_in(p.touched_mask, [&](unsigned i) {
    MonotonicTreeParticipantState<M>& slot = p.slots[i];
    if (slot.staged_keys.size != 0) {
      if (publish_monotonic_sorted_participant<M>(slot)) written |= partition_bit(i);
    } else {
      watch_list_clear(slot.watches);
      slot.state = monotonic_tree_participant_open;
    }
  });
  return success_k;
}

inline auto each_partition_written(PartitionLocks& locks) noexcept {
  return [&locks](unsigned i, auto&& f) { with_partition_written(locks, i, f); };
}

}  // namespace rc_detail

// Every touched slot staged, one partition at a time, ascending (each
// partition's counter raised on release): 0 with the participant staged (an
// empty touched mask stages nothing); 1 when already staged; -4 when a watch
// no longer holds; 12. Every failure leaves the participant open with all
// its writes pending: the slots staged before the failing one are taken
// back under fresh sequence numbers with nodes reserved before anything
// moved (12 from that reservation changes nothing).
template <bool M>
Status stage_rc_sorted(PartitionedMonotonicTreeParticipantState<M>& p) noexcept {
  if (p.state == rc_participant_staged) return operation_not_permitted_k;
  monotonic_tree_detail::NodeReserve<M> undo;
  if (monotonic_tree_detail::node_reserve_fill(undo, rc_detail::undo_nodes_for_stage(p)) != success_k) {
    return out_of_memory_heap_k;
  }
  const Status status = rc_detail::stage_touched_slots<M>(p, undo, rc_detail::each_partition_written(p.store->locks));
  monotonic_tree_detail::node_reserve_free(undo);
  if (status == success_k) p.state = rc_participant_staged;
  return status;
}
inline Status stage_rc_sorted_set(PartitionedMonotonicTreeSetParticipantState& p) noexcept {
  return stage_rc_sorted<false>(p);
}
inline Status stage_rc_sorted_map(PartitionedMonotonicTreeMapParticipantState& p) noexcept {
  return stage_rc_sorted<true>(p);
}

// Every touched partition held together, ascending, from the first watch
// check to the last publication, so a reader of all sixteen sees all of the
// commit or none: as writer (each counter raised on release, also when
// refused, except where a commit wrote nothing), or as reader when no slot
// staged a write, so that a commit that writes nothing draws no stamp and
// raises no counter. 0 with the
// participant open and its round ended: no watch is left, so the touched
// mask is empty and the next round answers only for its own. 1 when not
// staged; 1 or -4 (a touched slot not staged, a watch that no longer holds)
// leave the participant staged and nothing published. Values the commit
// replaced are retired into the slots (release_retired_values_rc).
template <bool M>
Status commit_rc_sorted(PartitionedMonotonicTreeParticipantState<M>& p) noexcept {
  if (p.state != rc_participant_staged) return operation_not_permitted_k;
  const std::uint64_t touched = p.touched_mask & all_partitions_mask;
  if (touched != 0) {
    bool writes = false;
    rc_detail::for_each_partition_in(touched, [&](unsigned i) { writes = writes || p.slots[i].staged_keys.size != 0; });
    Status status;
    std::uint64_t written = 0;
    if (writes) {
      PartitionMaskGuard hold(p.store->locks, touched);
      status = rc_detail::check_and_publish_touched<M>(p, written);
      if (status == success_k) hold.mark_unchanged(touched & ~written);
    } else {
      PartitionMaskReadGuard hold(p.store->locks, touched);
      status = rc_detail::check_and_publish_touched<M>(p, written);
    }
    if (status != success_k) return status;
  }
  p.touched_mask = rc_detail::watching_partitions(p);
  p.state = rc_participant_open;
  return success_k;
}
inline Status commit_rc_sorted_set(PartitionedMonotonicTreeSetParticipantState& p) noexcept {
  return commit_rc_sorted<false>(p);
}
inline Status commit_rc_sorted_map(PartitionedMonotonicTreeMapParticipantState& p) noexcept {
  return commit_rc_sorted<true>(p);
}

// Every staged slot's versions back in its pending tree under a fresh
// sequence number, one touched partition at a time, ascending (counter
// raised on release). The nodes for all of them are reserved first: 12
// then with nothing changed and the participant still staged. Otherwise
// every slot ends open and so does the participant: 0, or -2 when a staged
// version was missing (that write is gone; the others are pending). 1 when
// not staged. The touched mask is kept.
template <bool M>
Status unstage_rc_sorted(PartitionedMonotonicTreeParticipantState<M>& p) noexcept {
  if (p.state != rc_participant_staged) return operation_not_permitted_k;
  monotonic_tree_detail::NodeReserve<M> nodes;
  if (monotonic_tree_detail::node_reserve_fill(nodes, rc_detail::undo_nodes_for_unstage(p)) != success_k) {
    return out_of_memory_heap_k;
  }
  Status status = success_k;
  rc_detail::for_each_partition_in(p.touched_mask, [&](unsigned i) {
    MonotonicTreeParticipantState<M>& slot = p.slots[i];
    if (slot.state != monotonic_tree_participant_staged) return;
    with_partition_written(p.store->locks, i, [&] {
      const Status s = rc_detail::take_back_reserved<M>(slot, nodes);
      if (s != success_k) status = s;
    });
  });
  monotonic_tree_detail::node_reserve_free(nodes);
  p.state = rc_participant_open;
  return status;
}
inline Status unstage_rc_sorted_set(PartitionedMonotonicTreeSetParticipantState& p) noexcept {
  return unstage_rc_sorted<false>(p);
}
inline Status unstage_rc_sorted_map(PartitionedMonotonicTreeMapParticipantState& p) noexcept {
  return unstage_rc_sorted<true>(p);
}

// --- teardown -----------------------------------------------------------------------------

// Releases the held objects every slot retired. No lock or pin may be held.
template <bool M>
void release_retired_values_rc(PartitionedMonotonicTreeParticipantState<M>& p) noexcept {
  for (MonotonicTreeParticipantState<M>& slot : p.slots) release_retired_values_monotonic<M>(slot);
}

// Versions a teardown took out of the partitions, each still in the block
// that held it in its chain (entry blocks linked through next, head blocks
// through their left link). Freed with free_detached_versions once no lock
// or pin is held.
template <bool M>
struct DetachedVersions {
  LinkedChainEntry<M>* entries = nullptr;
  ChainHead<M>* heads = nullptr;
};

template <bool M>
void free_detached_versions(DetachedVersions<M>& d) noexcept {
  while (d.entries != nullptr) {
    LinkedChainEntry<M>* e = d.entries;
    d.entries = e->next;
    free_chain_entry(e);
  }
  while (d.heads != nullptr) {
    ChainHead<M>* h = d.heads;
    d.heads = h->left;
    free_chain_head(h);
  }
}

namespace rc_detail {

// A staged slot's versions out of its partition's chains without allocating
// and without freeing: the block that leaves the chain keeps the version's
// payload (an entry is unlinked; a head with entries behind it swaps
// payloads with the first of them, which leaves; a head alone leaves the
// tree) and goes onto `out`. Pending versions are not counted, so the
// counts stay. The slot ends open without staged keys (its writes go with
// the versions). The caller holds the partition's writer side.
template <bool M>
void detach_staged_versions(MonotonicTreeParticipantState<M>& p, DetachedVersions<M>& out) noexcept {
  if (p.store == nullptr || p.state != monotonic_tree_participant_staged) return;
  MonotonicTree<M>& t = *p.store;
  for (std::uint64_t i = 0; i < p.staged_keys.size; ++i) {
    ChainHead<M>* h = find_chain_head(t, p.staged_keys.data[i]);
    if (h == nullptr) continue;
    const monotonic_tree_detail::ChainVersionAt<M> at = monotonic_tree_detail::find_chain_version(*h, p.seq);
    if (at.version == nullptr) continue;
    if (at.before != nullptr) {
      at.before->next = at.version->next;
      at.version->next = out.entries;
      out.entries = at.version;
    } else if (h->next == nullptr) {
      // Listed through its left link, as a head out of its tree: its next
      // is a chain link, and a head is no entry.
      ChainHead<M>* alone = unlink_chain_key(t.chains, h->key);
      alone->left = out.heads;
      out.heads = alone;
    } else {
      LinkedChainEntry<M>* e = h->next;
      VersionEntry<M> own;
      chain_detail::move_version_payload<M>(own, *h);
      chain_detail::move_version_payload<M>(*h, *e);
      chain_detail::move_version_payload<M>(*e, own);
      h->next = e->next;
      e->next = out.entries;
      out.entries = e;
    }
  }
  key_list_clear(p.staged_keys);
  p.state = monotonic_tree_participant_open;
}

}  // namespace rc_detail

// The teardown of a participant's staged slots: each one's versions leave
// its partition under that partition's writer side, 15 down to 0, into
// `out` (rc_detail::detach_staged_versions). Allocates nothing, drops
// nothing and cannot fail, so no held object is released under a lock and
// none is lost for want of memory. The participant ends open.
template <bool M>
void detach_staged_rc_versions(PartitionedMonotonicTreeParticipantState<M>& p, DetachedVersions<M>& out) noexcept {
  if (p.store == nullptr) return;
  for (unsigned i = partition_count; i-- > 0;) {
    MonotonicTreeParticipantState<M>& slot = p.slots[i];
    if (slot.store == nullptr || slot.state != monotonic_tree_participant_staged) continue;
    with_partition_written(p.store->locks, i, [&] { rc_detail::detach_staged_versions<M>(slot, out); });
  }
  p.state = rc_participant_open;
}

// The first half of a reset: every partition, 0 to 15, under its writer
// side (sixteen counters raised), a staged slot's versions detached into
// `out` as above; the participant ends open. Then, with no lock or pin
// held, free_detached_versions and reset_rc_participant_slots.
template <bool M>
void detach_every_rc_partition(PartitionedMonotonicTreeParticipantState<M>& p, DetachedVersions<M>& out) noexcept {
  for_each_partition_written(p.store->locks,
                             [&](unsigned i) { rc_detail::detach_staged_versions<M>(p.slots[i], out); });
  p.state = rc_participant_open;
}

// Every slot back to a fresh open state (writes, watches and retired values
// dropped, a fresh seq drawn), touched mask 0. Drops the slots' values: no
// lock or pin of the store may be held.
template <bool M>
void reset_rc_participant_slots(PartitionedMonotonicTreeParticipantState<M>& p) noexcept {
  for (MonotonicTreeParticipantState<M>& slot : p.slots) reset_monotonic_participant_state<M>(slot);
  p.touched_mask = 0;
  p.state = rc_participant_open;
}

// Nothing when the participant was not built. Staged slots' versions leave
// their partitions under the partition locks (detach_staged_rc_versions),
// then they and every slot are freed, last first, with no lock held (this
// drops values: no lock or pin of the store may be held).
template <bool M>
void destroy_rc_sorted_participant(PartitionedMonotonicTreeParticipantState<M>& p) noexcept {
  if (p.status != success_k) return;
  DetachedVersions<M> detached;
  detach_staged_rc_versions<M>(p, detached);
  free_detached_versions<M>(detached);
  for (unsigned i = partition_count; i-- > 0;) destroy_monotonic_participant_state<M>(p.slots[i]);
  p.touched_mask = 0;
  p.state = rc_participant_open;
  p.store = nullptr;
}
inline void destroy_rc_sorted_set_participant(PartitionedMonotonicTreeSetParticipantState& p) noexcept {
  destroy_rc_sorted_participant<false>(p);
}
// The teardown drops nothing under a lock, so the pin is not needed; it is
// taken for callers that have one at hand.
inline void destroy_rc_sorted_map_participant(PartitionedMonotonicTreeMapParticipantState& p, GuardPin*) noexcept {
  destroy_rc_sorted_participant<true>(p);
}

}  // namespace vk

#endif
