// Participants of the stamped ordered stores: one transaction's part in a
// locked store's tree or in one partition's (SortedParticipantState), the
// locked and batch handles built around one, and the partitioned form with
// sixteen slots (PartitionedSortedParticipantState). Every operation on
// them: open, move, teardown, membership at the snapshot, read recording,
// pending writes and erases, validation (point reads and read windows),
// stage, removal of staged versions, their return to the pending tree
// (unstage), the one-participant commit, and the partitioned workers
// (stage, commit under one stamp, unstage and reset over the touched
// partitions).
//
// A participant reads at a registered snapshot stamp merged with its own
// pending writes (a private version tree, one node per key, all under its
// sequence number with pending_stamp), and records what it read. Stage
// validates against the commits since the snapshot and places its versions
// in the store tree with pending_stamp, where no reader sees them; a commit
// gives them one stamp.
//
// Invariants:
// - open (state 0): staged_keys holds exactly the keys of the pending tree,
//   each once, in order of first write; the store tree holds no version of
//   the participant's sequence number;
// - staged (state 1): the pending tree is empty and staged_keys names
//   exactly the versions of the participant's sequence number in the store
//   tree;
// - every failing operation keeps both, so a later stage and commit publish
//   exactly what the transaction wrote;
// - the sequence number is fresh whenever the participant returns to open
//   after a commit, so a later stage never matches a published version;
// - read windows are recorded as pairs {start, read_window_start [+ no
//   start]} {stop, read_window_stop [+ no stop]}, never one entry alone;
// - a partitioned participant registers one reader for its sixteen slots,
//   whose own registrations stay unregistered; all slots carry its snapshot;
//   a slot's pending tree holds only keys of its partition.
//
// Thread-safety: a participant is driven by one thread at a time. Pending
// writes and read recording touch only the participant. Lookups and
// validation read the store tree under the store's (partition's) lock, at
// least as reader; open, stage, removal, the commit and the teardown of a
// staged participant change the store tree or the clock's reader list and
// need the writer side. The clock's lock comes after the store's. The
// partitioned open, teardown, reads, writes and protocol workers take their
// partition locks themselves, ascending when they hold several; only the
// commit holds several writer sides at once, and it waits for visibility
// only after releasing them.
//
// Held objects: what leaves a store tree (removed staged versions, reclaimed
// versions) goes to the caller's RetiredVersions, freed after it has left
// its locks and pin. Pending writes swap a replaced pending value back into
// the caller's record. Tearing down an open participant frees its pending
// values: the caller holds no lock then.
//
// A participant is linked into its clock's reader list by address: it is
// opened in place and moved only with move_participant_state.
#ifndef VELLUMKEEP_ENGINE_ORDERED_STAMPED_ORDERED_PARTICIPANT_H
#define VELLUMKEEP_ENGINE_ORDERED_STAMPED_ORDERED_PARTICIPANT_H

#include <cstdint>

#include "engine/common/commit_clock.h"
#include "engine/common/growable_array.h"
#include "engine/common/key.h"
#include "engine/common/participant_records.h"
#include "engine/common/partitions.h"
#include "engine/common/results.h"
#include "engine/common/stamps.h"
#include "engine/common/status.h"
#include "engine/common/value.h"
#include "engine/ordered/stamped_ordered_store.h"
#include "engine/ordered/version_tree.h"

namespace vk {

inline constexpr std::uint8_t sorted_participant_open = 0;
inline constexpr std::uint8_t sorted_participant_staged = 1;

inline constexpr std::uint8_t sorted_read_set_complete = 0;
inline constexpr std::uint8_t sorted_read_set_whole_store = 1;
inline constexpr std::uint8_t sorted_read_set_degraded = 2;

template <bool IsMap>
struct SortedParticipantState {
  StampedTree<IsMap>* tree = nullptr;
  VersionTree<IsMap> pending;
  ReadSet read_set;
  std::uint8_t read_set_state = sorted_read_set_complete;
  KeyList staged_keys;
  SequenceNumber seq = 0;
  ReaderRegistration registration;
  Stamp snapshot = 0;
  std::uint8_t state = sorted_participant_open;

  SortedParticipantState() = default;
  SortedParticipantState(const SortedParticipantState&) = delete;
  SortedParticipantState& operator=(const SortedParticipantState&) = delete;
};

using SortedSetParticipantState = SortedParticipantState<false>;
using SortedMapParticipantState = SortedParticipantState<true>;

template <bool IsMap>
struct LockedStampedTreeParticipant {
  LockedStampedTreeStore<IsMap>* store = nullptr;
  SortedParticipantState<IsMap> state;
  // 1 while a group commit's validation keeps the store's writer side held
  // past its return; the next writer operation of this participant takes
  // that hold over instead of waiting on its own thread.
  std::uint8_t validation_hold = 0;
  Status status = success_k;
};

template <bool IsMap>
struct ParticipantBuild {
  SortedParticipantState<IsMap> state;
  Status status = success_k;
};

template <bool IsMap>
struct PartitionedSortedParticipantState {
  PartitionedStampedTreeStore<IsMap>* store = nullptr;
  SortedParticipantState<IsMap> slots[partition_count];
  std::uint64_t touched_mask = 0;
  std::uint8_t state = sorted_participant_open;
  ReaderRegistration registration;
  // The stamp of the participant's last commit that did not wait for
  // visibility, not yet installed as its snapshot; 0 when none.
  Stamp awaited_stamp = 0;
  Status status = success_k;

  PartitionedSortedParticipantState() = default;
  PartitionedSortedParticipantState(const PartitionedSortedParticipantState&) = delete;
  PartitionedSortedParticipantState& operator=(const PartitionedSortedParticipantState&) = delete;
};

using PartitionedSortedSetParticipantState = PartitionedSortedParticipantState<false>;
using PartitionedSortedMapParticipantState = PartitionedSortedParticipantState<true>;

// --- open, move, teardown ---------------------------------------------------------

// On a freshly constructed record: store's writer lock taken inside. 0.
template <bool M>
Status open_locked_sorted_participant(LockedStampedTreeStore<M>& store,
                                      LockedStampedTreeParticipant<M>& out) noexcept;
// The caller holds the tree's store writer lock. 0.
template <bool M>
Status open_batch_participant(StampedTree<M>& tree, ParticipantBuild<M>& out) noexcept;
// Registers at the shared clock, then builds slot i under partition i's
// writer lock (each write counter raised once). 0.
template <bool M>
Status open_partitioned_sorted_participant(PartitionedStampedTreeStore<M>& store,
                                           PartitionedSortedParticipantState<M>& out) noexcept;

// A participant that lives for one store-level operation (a batch): the
// snapshot is the watermark, read without registering a reader, and the
// slots are built without partition locks (building them reads and
// changes nothing of the store). Registered readers are what make a clear
// refuse; such an operation must not, and it keeps every version it places
// or reads under the writer or reader sides of its partitions instead. 0.
template <bool M>
Status open_temporary_partitioned_sorted_participant(PartitionedStampedTreeStore<M>& store,
                                                     PartitionedSortedParticipantState<M>& out) noexcept;

// Move construction into a freshly constructed d; s is left detached and
// empty (its teardown touches no store).
template <bool M>
void move_participant_state(SortedParticipantState<M>& d, SortedParticipantState<M>& s) noexcept;

// A staged state's versions leave the store tree into `retired` (caller
// holds the writer lock); then the reader is unregistered and everything
// freed. An open state needs no store lock.
template <bool M>
void destroy_sorted_participant(SortedParticipantState<M>& s, RetiredVersions<M>& retired) noexcept;

inline bool is_partitioned_participant_built(const PartitionedSortedSetParticipantState& p) noexcept {
  return p.status == success_k;
}
inline bool is_partitioned_participant_built(const PartitionedSortedMapParticipantState& p) noexcept {
  return p.status == success_k;
}

// The first step of teardown alone: every staged slot's versions leave its
// partition into `retired` (one partition writer lock at a time, last
// partition first, counter raised), the slot left open. Lets txn_close run
// it under its pin and the rest of the teardown, which drops pending
// values, after.
template <bool M>
void retire_staged_partitioned_sorted(PartitionedSortedParticipantState<M>& p,
                                      RetiredVersions<M>& retired) noexcept;

// Nothing unless built. Staged slots' versions leave their partitions
// first (last partition first, each under its writer lock, counter raised),
// so a store clear never meets them; then the slots are freed and only then
// the reader unregistered.
template <bool M>
void destroy_partitioned_sorted_participant(PartitionedSortedParticipantState<M>& p,
                                            RetiredVersions<M>& retired) noexcept;

// --- reads ---------------------------------------------------------------------------

// The version the state sees for key, or null when it sees the key absent:
// its own pending node first (a tombstone means absent), else the store
// tree's version visible at its snapshot. Store lock held (reader).
template <bool M>
const VersionNode<M>* sorted_participant_lookup(const SortedParticipantState<M>& s, const Key& key) noexcept;

// Appends {copy of key, read_point}: 0, or 12 with the read set degraded.
template <bool M>
Status note_read_key(SortedParticipantState<M>& s, const Key& key) noexcept;

// Appends the window [start, stop) as its two entries, or neither: a null
// bound is open, its entry flagged so and carrying the other bound's key. 0,
// or 12 with the read set degraded.
template <bool M>
Status note_read_window(SortedParticipantState<M>& s, const Key* start, const Key* stop) noexcept;

// What a window read records: the window, or with neither bound the mark
// that the whole store was read. 0, or 12 with the read set degraded.
template <bool M>
inline Status record_read_window(SortedParticipantState<M>& s, const Key* start, const Key* stop) noexcept {
  if (start == nullptr && stop == nullptr) {
    s.read_set_state = sorted_read_set_whole_store;
    return success_k;
  }
  return note_read_window(s, start, stop);
}

// Membership at the snapshot; Ser records a point read first (a failure to
// record answers 12). Locked form: store reader lock taken inside.
// Partitioned form: refresh, the key's partition (touched only by Ser, see
// touch_partition_for_read), its reader lock.
template <bool Ser>
BoolResult sorted_txn_contains_set_locked(LockedStampedTreeParticipant<false>& p, const Key& key) noexcept;
template <bool M, bool Ser>
BoolResult sorted_txn_contains_partitioned(PartitionedSortedParticipantState<M>& p, const Key& key) noexcept;

inline constexpr auto sorted_txn_contains_set_ser_locked = &sorted_txn_contains_set_locked<true>;
inline constexpr auto sorted_txn_contains_set_si_locked = &sorted_txn_contains_set_locked<false>;
inline constexpr auto sorted_txn_contains_set_ser_partitioned = &sorted_txn_contains_partitioned<false, true>;
inline constexpr auto sorted_txn_contains_set_si_partitioned = &sorted_txn_contains_partitioned<false, false>;
inline constexpr auto sorted_txn_contains_map_ser_partitioned = &sorted_txn_contains_partitioned<true, true>;
inline constexpr auto sorted_txn_contains_map_si_partitioned = &sorted_txn_contains_partitioned<true, false>;

// The partitioned map read: as contains, a present value copied out (12
// when it cannot be); 2 when absent for the participant.
template <bool Ser>
ValueResult sorted_txn_get_map_partitioned(PartitionedSortedMapParticipantState& p, const Key& key) noexcept;

// Partition q joins the touched mask for a recorded read. A participant
// that has staged keeps every touched slot staged: a slot first touched by
// such a read holds no writes (writes are refused while staged), so it
// counts as staged as it is, and its reads are validated by the commit and
// returned by unstage like the slots that staged writes.
template <bool M>
inline void touch_partition_for_read(PartitionedSortedParticipantState<M>& p, unsigned q) noexcept {
  const std::uint64_t bit = std::uint64_t{1} << q;
  if ((p.touched_mask & bit) == 0 && p.state == sorted_participant_staged) {
    p.slots[q].state = sorted_participant_staged;
  }
  p.touched_mask |= bit;
}

// --- pending writes (no store lock) --------------------------------------------------
//
// 0; 1 when staged; 12. On 0 the key (and value) are taken; a key written
// before keeps one node and one staged-key entry, its value replaced and the
// old one swapped back into the caller's record. On 1 or 12 nothing changed
// and everything stays with the caller.

Status stage_set_write(SortedSetParticipantState& s, Key& key) noexcept;
Status stage_map_write(SortedMapParticipantState& s, KeyValuePair& pair) noexcept;
// A record the caller prepared (a tombstone); its seq and stamp are set
// here. list_key is moved onto the staged keys when the key is new.
template <bool M>
Status stage_version(SortedParticipantState<M>& s, Key& list_key, VersionEntry<M>& record) noexcept;
inline constexpr auto stage_set_version = &stage_version<false>;
inline constexpr auto stage_map_version = &stage_version<true>;

// Refresh; 1 when staged; the key's partition touched; the write in its slot.
Status sorted_txn_put_set_partitioned(PartitionedSortedSetParticipantState& p, Key& key) noexcept;
Status sorted_txn_put_map_partitioned(PartitionedSortedMapParticipantState& p, KeyValuePair& pair) noexcept;

// Erase at the snapshot (caller holds the store's or partition's reader
// lock): Ser records a point read first. A failed record answers 12; an
// absent key 2 (nothing written); else the tombstone's stage_version status.
// The _into form moves a pending value the tombstone replaces into
// `replaced` (left as it was otherwise), for the caller to destroy after it
// has left its lock and pin; the plain form destroys it at once, so it is
// for set states and callers that hold no store lock.
template <bool M, bool Ser>
Status sorted_txn_erase_into(SortedParticipantState<M>& s, const Key& key, Value& replaced) noexcept;
template <bool M, bool Ser>
Status sorted_txn_erase(SortedParticipantState<M>& s, const Key& key) noexcept;
inline constexpr auto sorted_txn_erase_set_ser = &sorted_txn_erase<false, true>;
inline constexpr auto sorted_txn_erase_map_ser = &sorted_txn_erase<true, true>;
inline constexpr auto sorted_txn_erase_set_si = &sorted_txn_erase<false, false>;
inline constexpr auto sorted_txn_erase_map_si = &sorted_txn_erase<true, false>;

// --- validation, stage, removal, commit (store lock held) ----------------------------

// 0 when the clock's last stamp equals the snapshot; else -5 for a whole
// store read, -4 for a degraded read set, -3 when a staged key has a
// version committed after the snapshot, -4 when a point-read key has one,
// -5 when a read window holds one (any key in it, tombstones included);
// else 0. Staged keys first, then the read set in order.
template <bool M>
Status validate_sorted_participant(const SortedParticipantState<M>& s) noexcept;
// 1 unless staged, else as above.
template <bool M>
Status validate_staged_sorted(const SortedParticipantState<M>& s) noexcept;
inline constexpr auto validate_set_participant = &validate_sorted_participant<false>;
inline constexpr auto validate_map_participant = &validate_sorted_participant<true>;
inline constexpr auto validate_staged_sorted_set = &validate_staged_sorted<false>;
inline constexpr auto validate_staged_sorted_map = &validate_staged_sorted<true>;

// 0 staged; 1 staged already; -3/-4/-5 validation; 12. On any failure the
// state is open with its pending tree intact and no version of it is left
// in the store tree.
template <bool M>
Status stage_sorted_participant(SortedParticipantState<M>& s) noexcept;
inline constexpr auto stage_sorted_set_participant = &stage_sorted_participant<false>;
inline constexpr auto stage_sorted_map_participant = &stage_sorted_participant<true>;

// The store-tree versions (key, own seq) of the first n staged keys go to
// `retired`; state, staged keys and read set stay as they are.
template <bool M>
void unstage_sorted_participant(SortedParticipantState<M>& s, std::uint64_t n, RetiredVersions<M>& retired) noexcept;
inline constexpr auto unstage_set_participant = &unstage_sorted_participant<false>;
inline constexpr auto unstage_map_participant = &unstage_sorted_participant<true>;

// A staged state back to open under a fresh sequence number, its staged
// versions unlinked from the store tree and linked into the pending tree as
// they are (nothing is allocated, so nothing can fail half-way and no value
// is dropped); snapshot, registration and read set are kept. A staged key
// whose version is missing leaves the staged keys (-2), so they keep naming
// exactly the pending nodes. 0; 1 when not staged; -2. Store writer lock
// held.
template <bool M>
Status unstage_locked_sorted(SortedParticipantState<M>& s) noexcept;
inline constexpr auto unstage_locked_sorted_set = &unstage_locked_sorted<false>;
inline constexpr auto unstage_locked_sorted_map = &unstage_locked_sorted<true>;

// A staged state of a locked store (or a batch) published under one new
// stamp, waited visible, re-registered (its snapshot sees the commit),
// reclaimed into `retired`, staged keys emptied and a fresh sequence
// number; the read set is emptied (the commit ends its round). No
// validation: callers validate first, under the same writer hold. A set
// state's adds of members present in the committed state (newest committed
// version not an erase marker, stamped at or below the watermark) leave
// the tree first and publish nothing. A state left with no staged key
// draws no stamp: it only empties its read set, re-registers, returns to
// open and draws a fresh sequence number. 1 with nothing done when not
// staged.
template <bool M>
Status commit_batch_locked_sorted(SortedParticipantState<M>& s, RetiredVersions<M>& retired) noexcept;
inline constexpr auto commit_batch_locked_sorted_set = &commit_batch_locked_sorted<false>;
inline constexpr auto commit_batch_locked_sorted_map = &commit_batch_locked_sorted<true>;

// --- partitioned snapshot ----------------------------------------------------------------

// Waits (holding no lock) for the participant's last unwaited commit, then
// re-registers and installs the new snapshot in all sixteen slots; nothing
// when there is none.
template <bool M>
inline void refresh_sorted_partitioned_snapshot(PartitionedSortedParticipantState<M>& p) noexcept {
  refresh_partitioned_snapshot(p.store->shared_clock, p.registration, p.awaited_stamp, p.slots);
}

// --- partitioned reads, writes and protocol ------------------------------------------
//
// Each begins with the snapshot refresh (no lock held) and takes the
// partition locks it needs itself, ascending when it takes several. What
// leaves a partition goes to the caller's `retired`, what leaves the
// participant to the caller's records, both freed after the caller's pin.

// f(q) for every partition q of mask, ascending.
template <class F>
inline void for_each_marked_partition(std::uint64_t mask, F&& f) noexcept {
  for (std::uint64_t rest = mask & all_partitions_mask; rest != 0; rest &= rest - 1) {
    f(static_cast<unsigned>(lowest_set_bit(rest).index));
  }
}

// 1 when staged; else the key's partition touched and, under its reader
// side, sorted_txn_erase_into on its slot (a replaced pending value goes to
// `replaced`).
template <bool M, bool Ser>
Status sorted_txn_erase_partitioned(PartitionedSortedParticipantState<M>& p, const Key& key,
                                    Value& replaced) noexcept;
// 1 when staged; else the key's partition touched and the key noted as a
// point read under its reader side (12 with the read set degraded).
template <bool M>
Status sorted_txn_watch_partitioned(PartitionedSortedParticipantState<M>& p, const Key& key) noexcept;

// 0 staged (also with nothing touched); 1 staged already; -3/-4/-5; 12.
// Touched partitions one at a time, ascending, each under its writer side.
// On a failure the failing slot is as it was and every slot staged before
// it is returned to open by unstage_locked_sorted under its writer side
// (its versions relinked into its pending tree under a fresh sequence
// number, nothing allocated), so the participant is open with every write
// it made.
template <bool M>
Status stage_partitioned_sorted(PartitionedSortedParticipantState<M>& p) noexcept;
inline constexpr auto stage_partitioned_sorted_set = &stage_partitioned_sorted<false>;
inline constexpr auto stage_partitioned_sorted_map = &stage_partitioned_sorted<true>;

// 0; 1 not staged; -3/-4/-5 with the participant still staged. Every
// touched partition's writer side held together from validation until the
// commit has ended, one stamp for all of them, published before the
// watermark can pass it. Wait ('strict_serializable') returns once the
// stamp is visible, waiting after the release; otherwise the stamp is left
// as the awaited one for the next operation's refresh. Then the reader is
// re-registered, and each touched partition in turn has its committed keys
// reclaimed into `retired` and its slot a fresh sequence number. After
// validation a set slot's adds of members present in the committed state
// leave its partition and publish nothing; only partitions where something
// is published raise their write counters, and a commit left with nothing
// to publish draws no stamp. A commit that staged no key (nothing touched,
// or partitions only read) checks its reads under the touched partitions'
// reader sides, draws no stamp and raises no write counter; it
// re-registers and installs the new snapshot. Nothing here allocates.
template <bool M, bool Wait>
Status commit_partitioned_sorted(PartitionedSortedParticipantState<M>& p, RetiredVersions<M>& retired) noexcept;
inline constexpr auto commit_partitioned_sorted_set = &commit_partitioned_sorted<false, false>;
inline constexpr auto commit_partitioned_sorted_map = &commit_partitioned_sorted<true, false>;
inline constexpr auto commit_partitioned_sorted_set_waiting = &commit_partitioned_sorted<false, true>;
inline constexpr auto commit_partitioned_sorted_map_waiting = &commit_partitioned_sorted<true, true>;

// 0; 1 not staged; -2. Each touched partition under its writer side in
// turn: unstage_locked_sorted on its slot (nothing allocated). The
// participant opens when every slot answered 0; the last other answer is
// returned with the participant still staged.
template <bool M>
Status unstage_partitioned_sorted(PartitionedSortedParticipantState<M>& p) noexcept;
inline constexpr auto unstage_partitioned_sorted_set = &unstage_partitioned_sorted<false>;
inline constexpr auto unstage_partitioned_sorted_map = &unstage_partitioned_sorted<true>;

// A fresh open participant: re-registered (new snapshot), then every
// partition in turn under its writer side: a staged slot's versions leave
// into `retired`, the slot's pending tree moves into pending.trees[q], its
// read set and staged keys are emptied, and it gets a fresh sequence number
// and the new snapshot. Touched mask 0. The caller destroys `pending` after
// its pin.
template <bool M>
void reset_partitioned_sorted(PartitionedSortedParticipantState<M>& p, RetiredVersions<M>& retired,
                              DetachedStampedPartitions<M>& pending) noexcept;

// The named set and map instances of the templates above.
inline constexpr auto open_locked_sorted_set_participant = &open_locked_sorted_participant<false>;
inline constexpr auto open_locked_sorted_map_participant = &open_locked_sorted_participant<true>;
inline constexpr auto open_batch_set_participant = &open_batch_participant<false>;
inline constexpr auto open_batch_map_participant = &open_batch_participant<true>;
inline constexpr auto open_partitioned_sorted_set_participant = &open_partitioned_sorted_participant<false>;
inline constexpr auto open_partitioned_sorted_map_participant = &open_partitioned_sorted_participant<true>;
inline constexpr auto destroy_set_participant = &destroy_sorted_participant<false>;
inline constexpr auto destroy_map_participant = &destroy_sorted_participant<true>;
inline constexpr auto destroy_partitioned_sorted_set_participant = &destroy_partitioned_sorted_participant<false>;
inline constexpr auto destroy_partitioned_sorted_map_participant = &destroy_partitioned_sorted_participant<true>;

}  // namespace vk

#endif
