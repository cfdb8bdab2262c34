// ParticipantState: one transaction's part in a stamped hash store (or in one
// partition of a partitioned one), and every operation on it: open, move,
// pending writes, read recording, the participant's own point lookup,
// validation, stage, discard, the commit of a 'locked' store, unstage, reset
// and teardown.
//
// A participant reads at a registered snapshot stamp, keeps its writes as
// private pending versions (one per key, carrying its current sequence
// number), and records the keys it read or watches. Stage validates against
// the commits made since the snapshot and places the versions in the store
// table with pending_stamp, where only their owner finds them (by key and
// sequence number); commit gives them one stamp.
//
// Invariants:
// - open (state 0): staged_keys holds exactly the keys of the pending
//   versions, each once, in order of first write; the store table holds no
//   version with the participant's sequence number and pending_stamp;
// - staged (state 1): the pending table is empty and staged_keys holds
//   exactly the keys whose versions sit in the store table under the current
//   sequence number with pending_stamp;
// - every failing operation keeps the two above, so a later stage and commit
//   publish exactly what the transaction wrote;
// - the sequence number is fresh whenever the participant returns to open
//   (unstage, reset, the end of a commit), so a later stage never matches a
//   version this participant already committed;
// - the registration stays registered from open to teardown (the slots of a
//   partitioned participant leave theirs unregistered and take the snapshot
//   from the participant's one registration).
//
// Thread-safety: a participant is driven by one thread at a time (its
// transaction's lock). Pending writes and read recording touch only the
// participant. Lookup and validation read the store table and need the
// store's (or partition's) lock held at least as reader. Open, stage,
// commit, unstage, reset, discard and the teardown of a staged participant
// change the store table or the clock's reader list and need it held as
// writer. The collector's walk tries the reader side itself, given the lock
// word, and only for a staged state. Operations that may destroy map values
// of held objects (writes replacing a pending value, commit's reclaim,
// reset, teardown) expect the caller to have reserved releases on its guard
// pin.
//
// A ParticipantState is linked into its clock's reader list by address: it is
// built in place and moved only with move_participant_state_hash.
#ifndef VELLUMKEEP_ENGINE_HASH_STAMPED_PARTICIPANT_H
#define VELLUMKEEP_ENGINE_HASH_STAMPED_PARTICIPANT_H

#include <cstdint>

#include "engine/common/commit_clock.h"
#include "engine/common/growable_array.h"
#include "engine/common/key.h"
#include "engine/common/lock_word.h"
#include "engine/common/ops_record.h"
#include "engine/common/participant_records.h"
#include "engine/common/stamps.h"
#include "engine/common/status.h"
#include "engine/common/value.h"
#include "engine/hash/stamped_table.h"
#include "engine/hash/version_table.h"

namespace vk {

// Participant states.
inline constexpr std::uint8_t hash_participant_open = 0;
inline constexpr std::uint8_t hash_participant_staged = 1;

// Read-set states: complete; the whole store was read (validation gives -5);
// recording a read failed (validation gives -4 once anything was committed).
inline constexpr std::uint8_t hash_read_set_complete = 0;
inline constexpr std::uint8_t hash_read_set_whole_store = 1;
inline constexpr std::uint8_t hash_read_set_degraded = 2;

template <class E>
struct ParticipantState {
  StampedTable<E>* table = nullptr;
  VersionTable<E> pending;
  ReadSet read_set;
  std::uint8_t read_set_state = hash_read_set_complete;
  KeyList staged_keys;
  SequenceNumber seq = 0;
  ReaderRegistration registration;
  Stamp snapshot = 0;
  std::uint8_t state = hash_participant_open;

  ParticipantState() = default;
  ParticipantState(const ParticipantState&) = delete;
  ParticipantState& operator=(const ParticipantState&) = delete;
};

using SetParticipantState = ParticipantState<SetVersionEntry>;
using MapParticipantState = ParticipantState<MapVersionEntry>;

// --- open and move -----------------------------------------------------------

// Opens `state` (freshly constructed, not registered) on the table: a fresh
// sequence number, the reader registered at the table's clock with the
// watermark as snapshot, everything else empty. Caller holds the store's
// writer lock. Always 0.
Status open_participant_hash_set(SetStampedTable& table, SetParticipantState& state) noexcept;
Status open_participant_hash_map(MapStampedTable& table, MapParticipantState& state) noexcept;

// Move construction into `target` (freshly constructed): it takes the
// table, tables, lists, numbers, state and the registration's place in the
// clock's list; `source` is left empty and detached (tears down without
// touching any store).
void move_participant_state_hash(SetParticipantState& target, SetParticipantState& source) noexcept;
void move_participant_state_hash(MapParticipantState& target, MapParticipantState& source) noexcept;

// --- pending writes (no store lock) ------------------------------------------
//
// Ownership as in engine/hash/pending_writes.h (the engine's rule): on 0 the
// value is taken and the caller's record holds the pending value it replaced;
// on 1 (staged) or 12 nothing changed and everything stays with the caller.
// A second write of a key replaces its pending version and keeps one
// staged-key entry.

Status add_participant_member_hash_set(SetParticipantState& state, Key& key) noexcept;
Status put_participant_value_hash_map(MapParticipantState& state, Key& key, Value& value) noexcept;
// `version` is prepared by the caller (an erase marker, for instance); its
// sequence number is set here. `key` is appended to the staged keys when the
// key is new to the participant.
Status add_participant_version_hash_set(SetParticipantState& state, Key& key,
                                        SetVersionEntry& version) noexcept;
Status add_participant_version_hash_map(MapParticipantState& state, Key& key,
                                        MapVersionEntry& version) noexcept;

// --- reads -------------------------------------------------------------------

// Appends {copy of key, read_point} to the read set: 0, or 12 with the read
// set degraded (it stays degraded until reset).
Status note_read_key_hash(SetParticipantState& state, const Key& key) noexcept;
Status note_read_key_hash(MapParticipantState& state, const Key& key) noexcept;

// The version the participant sees for key, or null when it sees the key
// absent: its own pending version first (an erase marker means absent),
// else the store's version visible at its snapshot. Caller holds the store's
// lock as reader (or writer). A staged participant has no pending versions
// and sees committed state at its snapshot.
const SetVersionEntry* participant_lookup_hash_set(const SetParticipantState& state,
                                                   const Key& key) noexcept;
const MapVersionEntry* participant_lookup_hash_map(const MapParticipantState& state,
                                                   const Key& key) noexcept;

// --- validation (store lock held, reader or writer) -----------------------------
//
// 0 when the clock's last stamp still equals the snapshot; otherwise -5 for a
// whole-store read, -4 for a degraded read set, -3 when a staged key has a
// committed version newer than the snapshot, -4 when a point-read (or
// watched) key has one, else 0. Staged keys are checked before reads.

Status validate_hash_set_participant(const SetParticipantState& state) noexcept;
Status validate_hash_map_participant(const MapParticipantState& state) noexcept;
// The same check, under the name the commit paths use.
Status validate_participant_slot_hash_set(const SetParticipantState& state) noexcept;
Status validate_participant_slot_hash_map(const MapParticipantState& state) noexcept;
// 1 when not staged, else the check.
Status validate_if_staged_hash_set(const SetParticipantState& state) noexcept;
Status validate_if_staged_hash_map(const MapParticipantState& state) noexcept;

// --- stage, discard, commit, unstage (store writer lock held) ------------------

// 0 staged; 1 staged already; 12 no room in the store table or a key copy
// failed; -3/-4/-5 validation. On any failure the participant is open with
// its pending writes intact and no version of it is left in the store (room
// the store table grew by stays).
Status stage_participant_hash_set(SetParticipantState& state) noexcept;
Status stage_participant_hash_map(MapParticipantState& state) noexcept;

// Removes from the store table the versions placed for the first n staged
// keys (key and current sequence number), where present.
void discard_staged_versions_hash_set(SetParticipantState& state, std::uint64_t n) noexcept;
void discard_staged_versions_hash_map(MapParticipantState& state, std::uint64_t n) noexcept;

// For a staged, validated set participant about to publish, under the
// writer side that publishes it: each staged add whose member is present
// in the committed state (its newest committed version is not an erase
// marker and is stamped at or below the watermark) leaves the store table
// and the staged keys, changing nothing, as the store's own add of a
// present member. Erase markers and adds of absent members stay.
void drop_unchanging_adds_hash_set(SetParticipantState& state) noexcept;

// Publishes a staged, validated participant of a 'locked' store under one
// new stamp, waits until it is visible, re-registers the reader (the new
// snapshot includes this commit), reclaims the written keys, empties the
// staged keys and draws a fresh sequence number; the read set is emptied
// (the commit ends its round: what it validated is not validated again). A
// set participant's adds of present members are dropped first
// (drop_unchanging_adds_hash_set). A participant left with no staged key
// draws no stamp (so no other participant's validation sees the clock move)
// and only empties its read set, re-registers, returns to open and draws a
// fresh sequence number. 0, or 1 with nothing done when the participant is
// not staged.
Status commit_locked_hash_set(SetParticipantState& state) noexcept;
Status commit_locked_hash_map(MapParticipantState& state) noexcept;

// Takes the staged versions back into the pending table under a fresh
// sequence number: 0; 1 not staged; 12 when the pending table cannot be
// given room for them (nothing changed: still staged, may be unstaged again
// or reset); -2 when some staged version was missing from the store (the
// others come back; a key whose version is gone leaves the staged keys).
Status unstage_participant_hash_set(SetParticipantState& state) noexcept;
Status unstage_participant_hash_map(MapParticipantState& state) noexcept;

// --- the collector's walk (maps) --------------------------------------------------

// Visits the held objects the state owns, each once, until a visit answers
// non-zero (returned): while open, its pending versions' values; while
// staged, those of the versions it placed in the store table (its staged
// keys under its sequence number with pending_stamp), read under the reader
// side of `lock`, the store's or the slot's partition's, taken here only if
// it is free at once. A staged state whose word is not is skipped: that only
// keeps the collector from freeing through its values this time, where
// waiting with the interpreter lock held could wait on the collector's own
// thread (inside a validation hold). The store's own walk visits only
// committed versions, so nothing is counted twice. Changes nothing.
int visit_participant_held_objects_hash_map(const MapParticipantState& state, LockWord& lock, VisitFn visit,
                                            void* arg) noexcept;

// --- reset and teardown ----------------------------------------------------------

// An open participant emptied for a fresh start: read set, pending table
// and staged keys cleared (storage kept), read-set state and state 0, and
// the given sequence number and snapshot. Touches only the participant, so
// it needs no store lock; it drops the participant's own values, so the
// caller holds no lock or pin of the store.
void clear_open_participant_hash_set(SetParticipantState& state, SequenceNumber seq, Stamp snapshot) noexcept;
void clear_open_participant_hash_map(MapParticipantState& state, SequenceNumber seq, Stamp snapshot) noexcept;

// A fresh snapshot (re-registered), staged versions discarded, read set,
// pending table and staged keys emptied (storage kept), both states 0, a
// fresh sequence number. Store writer lock held. Always 0.
Status reset_participant_hash_set(SetParticipantState& state) noexcept;
Status reset_participant_hash_map(MapParticipantState& state) noexcept;

// Removes a staged participant's versions from the store, unregisters the
// reader and frees everything. A staged participant is torn down with the
// store's writer lock held; an open or moved-from one needs no store lock.
void destroy_participant_hash_set(SetParticipantState& state) noexcept;
void destroy_participant_hash_map(MapParticipantState& state) noexcept;

}  // namespace vk

#endif
