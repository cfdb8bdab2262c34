// PartitionedMonotonicTreeParticipantState: the participant of a
// 'read_committed' ordered store (PartitionedMonotonicTreeStore), made of
// sixteen MonotonicTreeParticipantStates, slot i bound to partition i's tree
// with its own sequence numbers, and a touched mask (bit i set once
// partition i was written).
//
//   open_rc_sorted_{set,map}_participant   every slot opened, one partition
//                                          at a time
//   move_construct_rc_participant_{set,map}  hands a participant built on
//                                          the stack to its final storage
//   sorted_txn_contains_*_rc, sorted_txn_get_map_rc   merged reads
//   sorted_txn_put_*_rc, sorted_txn_erase_*_rc   routed pending writes
//   sorted_txn_watch_*_rc                  a watch in the key's slot
//   sorted_txn_erase_{until,all}_*_rc      range erase in every partition
//   take_back / destroy                    teardown
//
// Invariants: a slot holds pending writes only for keys of its partition; a
// slot is staged only if its bit is in touched_mask.
//
// Thread-safety and lock order: the participant is driven by one thread at
// a time (its transaction's lock). Every operation here takes the partition
// locks it needs itself, one partition at a time in ascending order (the
// teardown descending), through the guards of engine/common/partitions.h, so
// every writer release raises that partition's write counter. Writes of
// pending values take no lock. Held objects retired under a lock stay in
// the slots' retired lists until release_retired_values_rc, called with no
// lock or pin held.
#ifndef VELLUMKEEP_ENGINE_ORDERED_MONOTONIC_ORDERED_PARTITIONED_H
#define VELLUMKEEP_ENGINE_ORDERED_MONOTONIC_ORDERED_PARTITIONED_H

#include <cstdint>

#include "engine/common/key.h"
#include "engine/common/lock_word.h"
#include "engine/common/operation_guard.h"
#include "engine/common/partitions.h"
#include "engine/common/results.h"
#include "engine/common/status.h"
#include "engine/common/value.h"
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
// 2 when k is not live; 1 when staged; the touched bit set once a marker
// may be written.
template <bool M>
Status sorted_txn_erase_rc(PartitionedMonotonicTreeParticipantState<M>& p, const Key& k) noexcept {
  const unsigned i = partition_of_key(k);
  ReadGuard hold(partition_lock_word(p.store->locks, i));
  if (live_version_monotonic(p.slots[i], k) == nullptr) return key_not_found_k;
  if (p.state == rc_participant_staged) return operation_not_permitted_k;
  p.touched_mask |= std::uint64_t{1} << i;
  return stage_tombstone_monotonic<M>(p.slots[i], k);
}
inline Status sorted_txn_erase_set_rc(PartitionedMonotonicTreeSetParticipantState& p, const Key& k) noexcept {
  return sorted_txn_erase_rc<false>(p, k);
}
inline Status sorted_txn_erase_map_rc(PartitionedMonotonicTreeMapParticipantState& p, const Key& k) noexcept {
  return sorted_txn_erase_rc<true>(p, k);
}

// A watch of k in its slot, under its partition's reader side: 0 or 12.
template <bool M>
Status sorted_txn_watch_rc(PartitionedMonotonicTreeParticipantState<M>& p, const Key& k) noexcept {
  const unsigned i = partition_of_key(k);
  ReadGuard hold(partition_lock_word(p.store->locks, i));
  return add_watch_record_monotonic<M>(p.slots[i], k);
}

// --- range erase ----------------------------------------------------------------------------

// Erase markers for every live key below stop (null: every live key) in
// every partition, each under its writer side (counter raised on release),
// one at a time, 0 to 15. 1 when staged; else the last non-zero partition
// result (earlier partitions stay done), or 0.
template <bool M>
Status sorted_txn_erase_range_rc(PartitionedMonotonicTreeParticipantState<M>& p, const Key* stop) noexcept {
  if (p.state == rc_participant_staged) return operation_not_permitted_k;
  Status last = success_k;
  for_each_partition_written(p.store->locks, [&](unsigned i) {
    p.touched_mask |= std::uint64_t{1} << i;
    MonotonicTreeParticipantState<M>& slot = p.slots[i];
    // The walk starts at the slot's least live key; with none nothing is
    // collected and the partition's result is 0.
    const Status s = monotonic_tree_detail::stage_range_erase<M>(slot, nullptr, stop);
    if (s != success_k) last = s;
  });
  return last;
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

// --- teardown -----------------------------------------------------------------------------

// Releases the held objects every slot retired. No lock or pin may be held.
template <bool M>
void release_retired_values_rc(PartitionedMonotonicTreeParticipantState<M>& p) noexcept {
  for (MonotonicTreeParticipantState<M>& slot : p.slots) release_retired_values_monotonic<M>(slot);
}

// Every staged slot taken back under its partition's writer side, 15 down
// to 0 (see take_back_staged_monotonic_tree_state; `pin` as there). Every
// slot ends open.
template <bool M>
void take_back_rc_participant(PartitionedMonotonicTreeParticipantState<M>& p, GuardPin* pin) noexcept {
  if (p.store == nullptr) return;
  for (unsigned i = partition_count; i-- > 0;) {
    MonotonicTreeParticipantState<M>& slot = p.slots[i];
    if (slot.store == nullptr || slot.state != monotonic_tree_participant_staged) continue;
    with_partition_written(p.store->locks, i, [&] { take_back_staged_monotonic_tree_state<M>(pin, slot); });
  }
  p.state = rc_participant_open;
}

// Nothing when the participant was not built. Staged slots are taken back
// under their partition locks, then every slot is freed, last first, with
// no lock held (this drops the slots' own values).
template <bool M>
void destroy_rc_sorted_participant(PartitionedMonotonicTreeParticipantState<M>& p, GuardPin* pin) noexcept {
  if (p.status != success_k) return;
  take_back_rc_participant<M>(p, pin);
  for (unsigned i = partition_count; i-- > 0;) destroy_monotonic_participant_state<M>(p.slots[i]);
  p.touched_mask = 0;
  p.state = rc_participant_open;
  p.store = nullptr;
}
inline void destroy_rc_sorted_set_participant(PartitionedMonotonicTreeSetParticipantState& p) noexcept {
  destroy_rc_sorted_participant<false>(p, nullptr);
}
inline void destroy_rc_sorted_map_participant(PartitionedMonotonicTreeMapParticipantState& p,
                                              GuardPin* pin) noexcept {
  destroy_rc_sorted_participant<true>(p, pin);
}

}  // namespace vk

#endif
