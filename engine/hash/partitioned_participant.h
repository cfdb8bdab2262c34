// Partitioned hash stores' shared core: the two store layouts (sixteen
// stamped tables sharing one commit clock; sixteen monotonic tables), the
// moves that place a freshly built store in its final storage, the routed
// one-key writes and membership reads of HashSets, and the participants of
// partitioned stores, each made of sixteen per-partition slots:
//
//   PartitionedParticipantState           stamped stores ('snapshot',
//                                         'serializable',
//                                         'strict_serializable')
//   PartitionedMonotonicParticipantState  'read_committed' stores
//
// A stamped partitioned participant registers ONE reader at the shared
// clock; its slots leave their own registrations unregistered and carry the
// participant's snapshot. Its commits that do not wait for visibility leave
// their stamp in awaited_stamp, and every operation but teardown first calls
// refresh_partitioned_snapshot_hash, which waits for that stamp, re-registers
// and installs the new snapshot in all sixteen slots.
//
// Invariants:
// - every version of a key lives in partition partition_of_key(key) of its
//   store (engine/common/partitions.h) and nowhere else;
// - in a stamped store every partition's clock points at the store's shared
//   clock, whose counters order the commits of all partitions;
// - a slot is staged only if its partition's bit is in touched_mask; the
//   mask grows with every routed write (whatever its outcome) and returns to
//   0 when a commit or reset has finished with the touched partitions;
// - the participant's registration stays registered from open until its
//   teardown has taken every staged version back out of the partitions, so
//   a store `clear` (refused while any reader is registered) never meets a
//   staged version;
// - every slot's sequence number is fresh whenever the slot returns to open.
//
// Thread-safety: a participant is driven by one thread at a time (its
// transaction's lock); its slots are private and need no partition lock
// except where they change a partition's table. Open, reset and the
// teardown of staged slots take the partitions' writer sides one at a time,
// ascending, raising each partition's write counter on release; routed
// writes hold the key's partition as writer, routed reads as reader.
// Partition words are always taken before the clock's word and never while
// it is held; the refresh waits holding no lock.
//
// Held objects: reset and teardown take staged versions back into the slot
// (which drops nothing) under the partition's lock, and drop the slot's own
// values only after the lock is released; should a take-back be refused for
// memory, the versions are removed under the lock with releases reserved on
// the caller's pin (maps of held objects pass one).
//
// A participant is linked into the clock's reader list by address: it is
// opened in place and never moved. The stores are moved only while being
// built, before any participant or commit can reach them.
#ifndef VELLUMKEEP_ENGINE_HASH_PARTITIONED_PARTICIPANT_H
#define VELLUMKEEP_ENGINE_HASH_PARTITIONED_PARTICIPANT_H

#include <cstdint>
#include <memory>

#include "engine/common/commit_clock.h"
#include "engine/common/key.h"
#include "engine/common/lock_word.h"
#include "engine/common/operation_guard.h"
#include "engine/common/partitions.h"
#include "engine/common/results.h"
#include "engine/common/stamps.h"
#include "engine/common/status.h"
#include "engine/hash/chain_table.h"
#include "engine/hash/monotonic_locked_store.h"
#include "engine/hash/monotonic_participant.h"
#include "engine/hash/monotonic_write.h"
#include "engine/hash/stamped_participant.h"
#include "engine/hash/stamped_table.h"
#include "engine/hash/stamped_write.h"
#include "engine/hash/version_table.h"

namespace vk {

// --- store layouts ---------------------------------------------------------------

template <bool IsMap>
struct PartitionedStampedHashStore {
  PartitionLocks locks;
  StampedTable<VersionEntry<IsMap>> partitions[partition_count];
  CommitClock clock;

  PartitionedStampedHashStore() noexcept {
    for (auto& t : partitions) t.clock = &clock;
  }
  PartitionedStampedHashStore(const PartitionedStampedHashStore&) = delete;
  PartitionedStampedHashStore& operator=(const PartitionedStampedHashStore&) = delete;
};

using PartitionedStampedHashSetStore = PartitionedStampedHashStore<false>;
using PartitionedStampedHashMapStore = PartitionedStampedHashStore<true>;

template <bool IsMap>
struct PartitionedMonotonicHashStore {
  PartitionLocks locks;
  MonotonicTable<ChainEntry<IsMap>> partitions[partition_count];

  PartitionedMonotonicHashStore() = default;
  PartitionedMonotonicHashStore(const PartitionedMonotonicHashStore&) = delete;
  PartitionedMonotonicHashStore& operator=(const PartitionedMonotonicHashStore&) = delete;
};

using PartitionedMonotonicHashSetStore = PartitionedMonotonicHashStore<false>;
using PartitionedMonotonicHashMapStore = PartitionedMonotonicHashStore<true>;

// --- participant layouts -----------------------------------------------------------

inline constexpr std::uint8_t partitioned_participant_open = 0;
inline constexpr std::uint8_t partitioned_participant_staged = 1;

template <bool IsMap>
struct PartitionedParticipantState {
  PartitionedStampedHashStore<IsMap>* store = nullptr;
  ParticipantState<VersionEntry<IsMap>> slots[partition_count];
  std::uint64_t touched_mask = 0;
  std::uint8_t state = partitioned_participant_open;
  ReaderRegistration registration;
  // The participant's own last commit stamp, not yet installed as its
  // snapshot; 0 when none.
  Stamp awaited_stamp = 0;

  PartitionedParticipantState() = default;
  PartitionedParticipantState(const PartitionedParticipantState&) = delete;
  PartitionedParticipantState& operator=(const PartitionedParticipantState&) = delete;
};

using PartitionedSetParticipantState = PartitionedParticipantState<false>;
using PartitionedMapParticipantState = PartitionedParticipantState<true>;

template <bool IsMap>
struct PartitionedMonotonicParticipantState {
  PartitionedMonotonicHashStore<IsMap>* store = nullptr;
  MonotonicParticipantState<IsMap> slots[partition_count];
  std::uint64_t touched_mask = 0;
  std::uint8_t state = partitioned_participant_open;

  PartitionedMonotonicParticipantState() = default;
  PartitionedMonotonicParticipantState(const PartitionedMonotonicParticipantState&) = delete;
  PartitionedMonotonicParticipantState& operator=(const PartitionedMonotonicParticipantState&) =
      delete;
};

using PartitionedMonotonicSetParticipantState = PartitionedMonotonicParticipantState<false>;
using PartitionedMonotonicMapParticipantState = PartitionedMonotonicParticipantState<true>;

namespace partitioned_detail {

inline Status unstage_slot(SetParticipantState& s) noexcept { return unstage_participant_hash_set(s); }
inline Status unstage_slot(MapParticipantState& s) noexcept { return unstage_participant_hash_map(s); }
inline void discard_slot(SetParticipantState& s) noexcept {
  discard_staged_versions_hash_set(s, s.staged_keys.size);
}
inline void discard_slot(MapParticipantState& s) noexcept {
  discard_staged_versions_hash_map(s, s.staged_keys.size);
}
inline void destroy_slot(SetParticipantState& s) noexcept { destroy_participant_hash_set(s); }
inline void destroy_slot(MapParticipantState& s) noexcept { destroy_participant_hash_map(s); }

// Under the slot's partition writer lock: a staged slot's versions come back
// into its pending table (dropping nothing; normally allocating nothing, the
// pending table kept its storage at stage). Refused for memory, they are
// removed from the partition instead, with room for their values reserved
// on the pin when there is one.
template <bool M>
void take_back_staged_slot(GuardPin* pin, ParticipantState<VersionEntry<M>>& s) noexcept {
  if (s.state != hash_participant_staged) return;
  if (unstage_slot(s) != out_of_memory_heap_k) return;
  if constexpr (M) {
    if (pin != nullptr) (void)pin->reserve_releases(s.staged_keys.size);
  } else {
    (void)pin;
  }
  discard_slot(s);
  s.state = hash_participant_open;
}

// An open slot emptied (storage kept) for a fresh start with the given
// sequence number and snapshot. Drops the slot's own values: no lock held.
inline void clear_open_slot(SetParticipantState& s, SequenceNumber seq, Stamp snapshot) noexcept {
  clear_open_participant_hash_set(s, seq, snapshot);
}
inline void clear_open_slot(MapParticipantState& s, SequenceNumber seq, Stamp snapshot) noexcept {
  clear_open_participant_hash_map(s, seq, snapshot);
}

template <bool M>
void refresh(PartitionedParticipantState<M>& p) noexcept {
  refresh_partitioned_snapshot(p.store->clock, p.registration, p.awaited_stamp, p.slots);
}

// A pending write of key (and value; null for sets) in the key's slot.
template <bool M>
Status add_routed_write(PartitionedParticipantState<M>& p, Key& key, Value* value) noexcept {
  refresh(p);
  if (p.state == partitioned_participant_staged) return operation_not_permitted_k;
  const unsigned q = partition_of_key(key);
  p.touched_mask |= std::uint64_t{1} << q;
  if constexpr (M) {
    return put_participant_value_hash_map(p.slots[q], key, *value);
  } else {
    (void)value;
    return add_participant_member_hash_set(p.slots[q], key);
  }
}

template <bool M>
Status open_stamped(PartitionedStampedHashStore<M>& store, PartitionedParticipantState<M>& p) noexcept {
  p.store = &store;
  const Stamp snapshot = register_reader(store.clock, p.registration);
  const SequenceNumber seq = draw_sequence(store.clock);
  for_each_partition_written(store.locks, [&](unsigned i) {
    ParticipantState<VersionEntry<M>>& slot = p.slots[i];
    slot.table = &store.partitions[i];
    slot.read_set_state = hash_read_set_complete;
    slot.seq = seq;
    slot.snapshot = snapshot;
    slot.state = hash_participant_open;
  });
  p.touched_mask = 0;
  p.state = partitioned_participant_open;
  p.awaited_stamp = 0;
  return success_k;
}

template <bool M>
Status reset_stamped(GuardPin* pin, PartitionedParticipantState<M>& p) noexcept {
  refresh(p);
  p.state = partitioned_participant_open;
  CommitClock& clock = p.store->clock;
  const Stamp snapshot = register_reader(clock, p.registration);
  for (unsigned i = 0; i < partition_count; ++i) {
    p.touched_mask |= std::uint64_t{1} << i;
    with_partition_written(p.store->locks, i, [&] { take_back_staged_slot<M>(pin, p.slots[i]); });
    clear_open_slot(p.slots[i], draw_sequence(clock), snapshot);
  }
  p.touched_mask = 0;
  return success_k;
}

// Every staged slot's versions back out of its partition, 15 down to 0, one
// partition at a time; the slots are open afterwards.
template <bool M>
void take_back_staged_slots(GuardPin* pin, PartitionedParticipantState<M>& p) noexcept {
  for (unsigned i = partition_count; i-- > 0;) {
    ParticipantState<VersionEntry<M>>& slot = p.slots[i];
    if (slot.table != nullptr && slot.state == hash_participant_staged) {
      with_partition_written(p.store->locks, i, [&] { take_back_staged_slot<M>(pin, slot); });
    }
  }
}

// Staged slots are emptied out of their partitions first; only then does the
// reader leave the clock.
template <bool M>
void destroy_stamped(GuardPin* pin, PartitionedParticipantState<M>& p) noexcept {
  take_back_staged_slots(pin, p);
  for (unsigned i = partition_count; i-- > 0;) destroy_slot(p.slots[i]);
  unregister_reader(p.registration);
  p.touched_mask = 0;
  p.state = partitioned_participant_open;
  p.awaited_stamp = 0;
  p.store = nullptr;
}

template <bool M>
Status open_monotonic(PartitionedMonotonicHashStore<M>& store,
                      PartitionedMonotonicParticipantState<M>& p) noexcept {
  p.store = &store;
  for_each_partition_written(store.locks, [&](unsigned i) {
    MonotonicParticipantState<M> fresh = open_monotonic_participant<M>(store.partitions[i]);
    move_monotonic_participant_state_hash(p.slots[i], fresh);
  });
  p.touched_mask = 0;
  p.state = partitioned_participant_open;
  return success_k;
}

template <bool M>
Status reset_monotonic(PartitionedMonotonicParticipantState<M>& p) noexcept {
  p.state = partitioned_participant_open;
  for (unsigned i = 0; i < partition_count; ++i) {
    MonotonicParticipantState<M>& slot = p.slots[i];
    p.touched_mask |= std::uint64_t{1} << i;
    with_partition_written(p.store->locks, i, [&] {
      if (slot.state == monotonic_participant_staged) (void)unstage_monotonic_participant(slot);
    });
    // Open now: this drops the slot's own values and draws its next number
    // from its partition's table, with no lock held.
    (void)reset_monotonic_participant(slot);
  }
  p.touched_mask = 0;
  return success_k;
}

// Each staged slot's versions come back into its pending table under its
// partition's writer lock, one partition at a time, 15 down to 0. This drops
// nothing and allocates nothing (the pending table kept its storage at
// stage), so it cannot fail and every slot ends open.
template <bool M>
void take_back_monotonic(PartitionedMonotonicParticipantState<M>& p) noexcept {
  for (unsigned i = partition_count; i-- > 0;) {
    MonotonicParticipantState<M>& slot = p.slots[i];
    if (slot.table != nullptr && slot.state == monotonic_participant_staged) {
      with_partition_written(p.store->locks, i, [&] { (void)unstage_monotonic_participant(slot); });
    }
  }
}

// The slots' own values (pending writes, retired values) are dropped only
// after every partition lock is released.
template <bool M>
void destroy_monotonic(PartitionedMonotonicParticipantState<M>& p) noexcept {
  take_back_monotonic(p);
  for (unsigned i = partition_count; i-- > 0;) destroy_monotonic_participant(p.slots[i]);
  p.touched_mask = 0;
  p.state = partitioned_participant_open;
  p.store = nullptr;
}

template <bool Wait>
Status write_routed_stamped_set(PartitionedStampedHashSetStore& s, Key& key) noexcept {
  const unsigned p = partition_of_key(key);
  PartitionWriteGuard hold(s.locks, p);
  if constexpr (Wait) {
    return write_hash_set_member_waiting(s.partitions[p], key);
  } else {
    return write_hash_set_member(s.partitions[p], key);
  }
}

template <bool M, bool Try>
BoolResult contains_stamped(PartitionedStampedHashStore<M>& s, const Key& key) noexcept {
  const std::uint64_t hash = hash_key(key);
  const unsigned p = partition_of_hash(hash);
  auto hold = hold_partition_reader<Try>(s.locks, p);
  if (!hold.held()) return BoolResult{0, would_block_k};
  const StampedTable<VersionEntry<M>>& t = s.partitions[p];
  const bool present = find_visible_version(t.versions, key, hash, read_watermark(*t.clock)) != nullptr;
  return BoolResult{static_cast<std::uint8_t>(present), success_k};
}

template <bool Try, bool M>
BoolResult contains_monotonic(PartitionedMonotonicHashStore<M>& s, const Key& key) noexcept {
  const std::uint64_t hash = hash_key(key);
  const unsigned p = partition_of_hash(hash);
  auto hold = hold_partition_reader<Try>(s.locks, p);
  if (!hold.held()) return BoolResult{0, would_block_k};
  const bool present = present_version(s.partitions[p].chains, key, hash) != nullptr;
  return BoolResult{static_cast<std::uint8_t>(present), success_k};
}

// value is null for sets. With Try: 140 with nothing changed, and no
// counter raised, when the partition's word is held or awaited by a writer
// or the table would have to grow. A set member already present is left as
// it is (0, the key unused, no counter raised).
template <bool Try, bool M>
Status write_routed_monotonic(PartitionedMonotonicHashStore<M>& s, Key& key, Value* value) noexcept {
  const std::uint64_t hash = hash_key(key);
  const unsigned p = partition_of_hash(hash);
  PartitionWriterHold<Try> hold(s.locks, p);
  if (!hold.held()) return would_block_k;
  if constexpr (!M) {
    if (set_add_changes_nothing(s.partitions[p], key, hash)) {
      hold.release_unchanged();
      return success_k;
    }
  }
  return write_monotonic_version<M, !Try>(s.partitions[p], hash, key, value);
}

template <bool M>
void move_stamped_store(PartitionedStampedHashStore<M>& target, PartitionedStampedHashStore<M>& source) noexcept {
  if (&target == &source) return;
  init_partition_locks(target.locks);
  std::destroy_at(&target.clock);
  std::construct_at(&target.clock);
  adopt_clock_counters(target.clock, source.clock);
  for (unsigned i = 0; i < partition_count; ++i) {
    move_stamped_table(target.partitions[i], source.partitions[i]);
    target.partitions[i].clock = &target.clock;
  }
}

template <bool M>
void move_monotonic_store(PartitionedMonotonicHashStore<M>& target,
                          PartitionedMonotonicHashStore<M>& source) noexcept {
  if (&target == &source) return;
  init_partition_locks(target.locks);
  for (unsigned i = 0; i < partition_count; ++i) {
    move_monotonic_table(target.partitions[i], source.partitions[i]);
  }
}

}  // namespace partitioned_detail

// --- routed one-key writes and membership reads of HashSets -----------------------
//
// Each holds the key's partition (writer side for the writes, counter raised
// on release; reader side for the reads) for the whole call. Writes: the
// status of the one-key write (0 or 12); the key is taken as that write
// takes it. The try reads answer 140 when the partition's word is held or
// awaited by a writer.

// 'strict_serializable': returns once the write is visible.
inline Status write_partition_routed_sser_hash_set(PartitionedStampedHashSetStore& s, Key& key) noexcept {
  return partitioned_detail::write_routed_stamped_set<true>(s, key);
}
// 'snapshot' and 'serializable': no visibility wait.
inline Status write_partition_routed_ser_hash_set(PartitionedStampedHashSetStore& s, Key& key) noexcept {
  return partitioned_detail::write_routed_stamped_set<false>(s, key);
}
// 'read_committed'. The key is taken only when a new entry was made; a set
// member already present is left as it is. The map forms also take the
// value and leave in it the value it replaced. The try forms answer 140
// with nothing changed where the blocking form would wait or grow.
inline Status write_partition_routed_rc_hash_set(PartitionedMonotonicHashSetStore& s, Key& key) noexcept {
  return partitioned_detail::write_routed_monotonic<false>(s, key, nullptr);
}
inline Status try_write_partition_routed_rc_hash_set(PartitionedMonotonicHashSetStore& s, Key& key) noexcept {
  return partitioned_detail::write_routed_monotonic<true>(s, key, nullptr);
}
inline Status write_partition_routed_rc_hash_map(PartitionedMonotonicHashMapStore& s, Key& key,
                                                 Value& value) noexcept {
  return partitioned_detail::write_routed_monotonic<false>(s, key, &value);
}
inline Status try_write_partition_routed_rc_hash_map(PartitionedMonotonicHashMapStore& s, Key& key,
                                                     Value& value) noexcept {
  return partitioned_detail::write_routed_monotonic<true>(s, key, &value);
}

// Present at the shared clock's current watermark (no registration).
inline BoolResult contains_partitioned_hash_set(PartitionedStampedHashSetStore& s, const Key& key) noexcept {
  return partitioned_detail::contains_stamped<false, false>(s, key);
}
inline BoolResult try_contains_partitioned_hash_set(PartitionedStampedHashSetStore& s,
                                                    const Key& key) noexcept {
  return partitioned_detail::contains_stamped<false, true>(s, key);
}
// The map forms.
inline BoolResult contains_partitioned_hash_map(PartitionedStampedHashMapStore& s, const Key& key) noexcept {
  return partitioned_detail::contains_stamped<true, false>(s, key);
}
inline BoolResult try_contains_partitioned_hash_map(PartitionedStampedHashMapStore& s,
                                                    const Key& key) noexcept {
  return partitioned_detail::contains_stamped<true, true>(s, key);
}
// The key's newest committed version is present.
inline BoolResult contains_rc_hash_set(PartitionedMonotonicHashSetStore& s, const Key& key) noexcept {
  return partitioned_detail::contains_monotonic<false>(s, key);
}
inline BoolResult try_contains_rc_hash_set(PartitionedMonotonicHashSetStore& s, const Key& key) noexcept {
  return partitioned_detail::contains_monotonic<true>(s, key);
}
inline BoolResult contains_rc_hash_map(PartitionedMonotonicHashMapStore& s, const Key& key) noexcept {
  return partitioned_detail::contains_monotonic<false>(s, key);
}
inline BoolResult try_contains_rc_hash_map(PartitionedMonotonicHashMapStore& s, const Key& key) noexcept {
  return partitioned_detail::contains_monotonic<true>(s, key);
}

// --- stamped partitioned participants ---------------------------------------------

// Opens `state` in place (freshly constructed): one reader registered with
// the watermark as snapshot, one sequence number for all sixteen slots,
// each slot built under its partition's writer lock. Always 0.
inline Status open_partitioned_participant_hash_set(PartitionedStampedHashSetStore& store,
                                                    PartitionedSetParticipantState& state) noexcept {
  return partitioned_detail::open_stamped(store, state);
}
inline Status open_partitioned_participant_hash_map(PartitionedStampedHashMapStore& store,
                                                    PartitionedMapParticipantState& state) noexcept {
  return partitioned_detail::open_stamped(store, state);
}

// Installs the snapshot after the participant's own commit (waiting for the
// commit to become visible first); nothing when no commit is awaited.
inline void refresh_partitioned_snapshot_hash(PartitionedSetParticipantState& state) noexcept {
  partitioned_detail::refresh(state);
}
inline void refresh_partitioned_snapshot_hash(PartitionedMapParticipantState& state) noexcept {
  partitioned_detail::refresh(state);
}

// A pending member write in the key's slot: 0; 1 when staged (no touched
// bit set); 12 (the touched bit stays set). Ownership as
// add_participant_member_hash_set. Refreshes first.
inline Status add_partitioned_participant_member_hash_set(PartitionedSetParticipantState& state,
                                                          Key& key) noexcept {
  return partitioned_detail::add_routed_write(state, key, nullptr);
}
// The map form: ownership as put_participant_value_hash_map.
inline Status put_partitioned_participant_value_hash_map(PartitionedMapParticipantState& state, Key& key,
                                                         Value& value) noexcept {
  return partitioned_detail::add_routed_write(state, key, &value);
}

// Back to a fresh open participant: one new snapshot for every slot, each
// slot's staged versions taken back under its partition's writer lock (one
// partition at a time), its writes and reads dropped, a fresh sequence
// number per slot; touched mask 0. Always 0. `pin` is the caller's pin on
// the store's guard (null for stores without held objects).
inline Status reset_partitioned_participant_hash_set(GuardPin* pin,
                                                     PartitionedSetParticipantState& state) noexcept {
  return partitioned_detail::reset_stamped(pin, state);
}
inline Status reset_partitioned_participant_hash_map(GuardPin* pin,
                                                     PartitionedMapParticipantState& state) noexcept {
  return partitioned_detail::reset_stamped(pin, state);
}

// The first step of teardown alone: every staged slot's versions taken back
// out of its partition (one partition writer lock at a time, 15 down to 0),
// dropping nothing unless a take-back is refused for memory (then under
// releases reserved on `pin`). Lets a caller tear the rest down after
// leaving its pin.
inline void take_back_staged_partitioned_participant_hash_set(GuardPin* pin,
                                                              PartitionedSetParticipantState& state) noexcept {
  partitioned_detail::take_back_staged_slots(pin, state);
}
inline void take_back_staged_partitioned_participant_hash_map(GuardPin* pin,
                                                              PartitionedMapParticipantState& state) noexcept {
  partitioned_detail::take_back_staged_slots(pin, state);
}

// Teardown without refresh (a participant that committed and is closed never
// waits): staged slots leave their partitions under each partition's writer
// lock, one at a time, 15 down to 0; then the reader is unregistered and
// everything freed. A state that was never opened (store null) is only
// freed.
inline void destroy_partitioned_participant_hash_set(GuardPin* pin,
                                                     PartitionedSetParticipantState& state) noexcept {
  partitioned_detail::destroy_stamped(pin, state);
}
inline void destroy_partitioned_participant_hash_map(GuardPin* pin,
                                                     PartitionedMapParticipantState& state) noexcept {
  partitioned_detail::destroy_stamped(pin, state);
}

// --- 'read_committed' participants -----------------------------------------------

// Opens `state` in place: each slot opened on its partition's table (its own
// sequence number from that table) under the partition's writer lock.
// Always 0.
inline Status open_partitioned_monotonic_participant_hash_set(
    PartitionedMonotonicHashSetStore& store, PartitionedMonotonicSetParticipantState& state) noexcept {
  return partitioned_detail::open_monotonic(store, state);
}
inline Status open_partitioned_monotonic_participant_hash_map(
    PartitionedMonotonicHashMapStore& store, PartitionedMonotonicMapParticipantState& state) noexcept {
  return partitioned_detail::open_monotonic(store, state);
}

// As the stamped reset, with no clock: each slot's next number comes from
// its partition's table. A staged slot's versions come back under its
// partition's writer lock; the slot's own values (pending writes, values
// retired by an earlier commit) are dropped after that lock is released, so
// the caller holds no lock or pin of the store. Always 0.
inline Status reset_partitioned_monotonic_participant_hash_set(
    PartitionedMonotonicSetParticipantState& state) noexcept {
  return partitioned_detail::reset_monotonic(state);
}
inline Status reset_partitioned_monotonic_participant_hash_map(
    PartitionedMonotonicMapParticipantState& state) noexcept {
  return partitioned_detail::reset_monotonic(state);
}

// Every staged slot's versions taken back out of its partition, each under
// that partition's writer lock, one at a time; drops nothing and cannot fail.
// txn_close runs this under its pin and the teardown below after it.
inline void take_back_partitioned_monotonic_participant_hash_set(
    PartitionedMonotonicSetParticipantState& state) noexcept {
  partitioned_detail::take_back_monotonic(state);
}
inline void take_back_partitioned_monotonic_participant_hash_map(
    PartitionedMonotonicMapParticipantState& state) noexcept {
  partitioned_detail::take_back_monotonic(state);
}

// Teardown: staged slots taken back as above, then every slot freed with no
// lock held (this drops the slots' own values: no lock or pin of the store
// may be held). A state that was never opened (store null) is only freed.
inline void destroy_partitioned_monotonic_participant_hash_set(
    PartitionedMonotonicSetParticipantState& state) noexcept {
  partitioned_detail::destroy_monotonic(state);
}
inline void destroy_partitioned_monotonic_participant_hash_map(
    PartitionedMonotonicMapParticipantState& state) noexcept {
  partitioned_detail::destroy_monotonic(state);
}

// --- store moves -------------------------------------------------------------------
//
// Into a freshly constructed target, while the source is still being built:
// the target's locks start free with counters 0, it takes the tables (the
// source's are left empty), and a stamped target's shared clock takes over
// the source clock's counters with empty lists, every partition pointing at
// it.

inline void move_partitioned_stamped_store_hash_set(PartitionedStampedHashSetStore& target,
                                                    PartitionedStampedHashSetStore& source) noexcept {
  partitioned_detail::move_stamped_store(target, source);
}
inline void move_partitioned_stamped_store_hash_map(PartitionedStampedHashMapStore& target,
                                                    PartitionedStampedHashMapStore& source) noexcept {
  partitioned_detail::move_stamped_store(target, source);
}
inline void move_partitioned_monotonic_store_hash_set(PartitionedMonotonicHashSetStore& target,
                                                      PartitionedMonotonicHashSetStore& source) noexcept {
  partitioned_detail::move_monotonic_store(target, source);
}
inline void move_partitioned_monotonic_store_hash_map(PartitionedMonotonicHashMapStore& target,
                                                      PartitionedMonotonicHashMapStore& source) noexcept {
  partitioned_detail::move_monotonic_store(target, source);
}

// The 'monotonic_atomic_view' locked store: lock free, table taken over.
template <bool IsMap>
void move_locked_monotonic_store(LockedMonotonicHashStore<IsMap>& target,
                                 LockedMonotonicHashStore<IsMap>& source) noexcept {
  if (&target == &source) return;
  init_lock_word(target.lock);
  move_monotonic_table(target.table, source.table);
}

}  // namespace vk

#endif
