// LockedStampedHashStore: the engine store behind a HashSet or HashMap of
// isolation 'snapshot', 'serializable' or 'strict_serializable' and sharing
// 'locked' (operations tables hash_set_snapshot_locked_ops,
// hash_set_serializable_locked_ops, hash_set_strict_serializable_locked_ops
// and their hash_map_ counterparts), its participant, and the slot functions
// and commit workers of those tables.
//
// The store is one LockWord guarding one StampedTable with its own
// CommitClock. Every version of a key stays in the table with the stamp of
// the commit that published it until reclamation drops the versions no
// registered reader can see. Store-level reads see the clock's watermark; a
// participant reads at the snapshot it registered at open, over its own
// pending writes. One-key writes and batches commit within the call, a
// batch under one stamp, so a reader sees all of a batch or none of it.
//
// The three levels differ only in this: strict_serializable one-key writes
// wait until their stamp is visible (in a locked store that holds at once,
// since every commit runs under the writer lock), and the participants of
// serializable and strict_serializable stores record their point reads, so
// their commit fails with -4 when a key they read was published over.
//
// Invariants:
// - table.clock points at table.own_clock;
// - table.live_keys counts the keys whose newest committed version is not an
//   erase marker;
// - a staged version exists only for a staged participant, which keeps a
//   reader registered, so `clear` (refused while any reader is registered)
//   never meets one, and the collector's clear (which is not) keeps it;
// - the clock's lock is taken only by a thread holding the store's lock
//   (reader side for validation, a participant's unregistration and a
//   set-algebra walk's registration and unregistration, writer side for
//   everything else): a thread holding the writer side never waits for the
//   clock, which the non-blocking forms rely on;
// - a set-algebra walk (hash_set_algebra.h) keeps a reader registered for
//   its run, so a `clear` meanwhile is refused as for an open participant.
//
// Thread-safety: `lock` guards the table. Readers (size, contains, get,
// traverse, txn_contains, txn_get, txn_erase's lookup, txn_watch and the
// unregistration in txn_close of an open participant) take its reader side;
// writers (clear, the collector's clear, put, erase, setdefault, the batches, txn_open, txn_close
// of a staged participant, stage, commit, publish, unstage, reset) its
// writer side. A group commit's validation takes the writer side and keeps
// it past its return until the participant's publish or release (the
// participant's validation_hold), on the same thread. create and destroy take no lock: the caller owns the
// store exclusively then. A participant is used by one thread at a time (its
// transaction's lock); its pending writes need no store lock.
//
// Held objects (map values of kind 6): no slot drops one under the store lock
// or its guard pin except through releases reserved on the pin first
// (engine/common/ownership.h); reclamation, which destroys the values of the
// versions it removes, always runs under such a reservation. Slots follow
// the engine's ownership rule for the records they are given.
//
// Handles: the store and participant blocks come from host_alloc_handle and
// are freed with host_free_handle; the handles are their addresses. A
// participant is linked into the clock's reader list by address and is
// built in place in its block.
#ifndef VELLUMKEEP_ENGINE_HASH_STAMPED_LOCKED_STORE_H
#define VELLUMKEEP_ENGINE_HASH_STAMPED_LOCKED_STORE_H

#include <cstdint>

#include "engine/common/key.h"
#include "engine/common/lock_word.h"
#include "engine/common/operation_guard.h"
#include "engine/common/ops_record.h"
#include "engine/common/results.h"
#include "engine/common/status.h"
#include "engine/common/value.h"
#include "engine/hash/stamped_participant.h"
#include "engine/hash/stamped_table.h"

namespace vk {

template <bool IsMap>
struct LockedStampedHashStore {
  LockWord lock;
  StampedTable<VersionEntry<IsMap>> table;
};

using LockedStampedHashSetStore = LockedStampedHashStore<false>;
using LockedStampedHashMapStore = LockedStampedHashStore<true>;

template <bool IsMap>
struct LockedStampedHashParticipant {
  LockedStampedHashStore<IsMap>* store = nullptr;
  ParticipantState<VersionEntry<IsMap>> state;
  // 1 while a group commit's validation keeps the store's writer side held
  // for this participant (ops_record.h), until its publish or release.
  std::uint8_t validation_hold = 0;
};

using LockedStampedHashSetParticipant = LockedStampedHashParticipant<false>;
using LockedStampedHashMapParticipant = LockedStampedHashParticipant<true>;

// --- store slots ---------------------------------------------------------------
//
// Forms ending _si_ser serve the snapshot and serializable tables, _sser the
// strict_serializable ones.

HandleResult hash_set_stamped_locked_create(const KeyLayout* layout) noexcept;
HandleResult hash_map_stamped_locked_create(const KeyLayout* layout) noexcept;
void hash_set_stamped_locked_destroy(OperationGuard* g, void* h) noexcept;
void hash_map_stamped_locked_destroy(OperationGuard* g, void* h) noexcept;
std::uint64_t hash_set_stamped_locked_size(void* h) noexcept;
std::uint64_t hash_map_stamped_locked_size(void* h) noexcept;
// 0, or 1 while any reader (an open participant) is registered.
Status hash_set_stamped_locked_clear(OperationGuard* g, void* h) noexcept;
Status hash_map_stamped_locked_clear(OperationGuard* g, void* h) noexcept;
BoolResult hash_set_stamped_locked_contains(void* h, const Key& key) noexcept;
BoolResult hash_map_stamped_locked_contains(void* h, const Key& key) noexcept;
ValueResult hash_map_stamped_locked_get(OperationGuard* g, void* h, const Key& key) noexcept;
Status hash_set_stamped_locked_put_si_ser(OperationGuard* g, void* h, Key& key, Value* value) noexcept;
Status hash_set_stamped_locked_put_sser(OperationGuard* g, void* h, Key& key, Value* value) noexcept;
Status hash_map_stamped_locked_put_si_ser(OperationGuard* g, void* h, Key& key, Value* value) noexcept;
Status hash_map_stamped_locked_put_sser(OperationGuard* g, void* h, Key& key, Value* value) noexcept;
// One stamp for the whole batch; a later element of a key wins. On failure
// nothing changed and every element is as the caller passed it.
Status hash_set_stamped_locked_add_batch(OperationGuard* g, void* h, Key* keys,
                                         std::uint64_t n) noexcept;
Status hash_map_stamped_locked_put_batch(OperationGuard* g, void* h, KeyValuePair* pairs,
                                         std::uint64_t n) noexcept;
// Maps hand out the removed value, sets the integer 0; 2 when absent. A map
// whose value cannot be copied out answers 12 and keeps the key.
ValueResult hash_set_stamped_locked_erase_si_ser(OperationGuard* g, void* h, const Key& key) noexcept;
ValueResult hash_set_stamped_locked_erase_sser(OperationGuard* g, void* h, const Key& key) noexcept;
ValueResult hash_map_stamped_locked_erase_si_ser(OperationGuard* g, void* h, const Key& key) noexcept;
ValueResult hash_map_stamped_locked_erase_sser(OperationGuard* g, void* h, const Key& key) noexcept;
// The stored value, or the default once stored (taken from the caller then;
// left with it when the key was present).
ValueResult hash_map_stamped_locked_setdefault_si_ser(OperationGuard* g, void* h, const Key& key,
                                                      Value& default_value) noexcept;
ValueResult hash_map_stamped_locked_setdefault_sser(OperationGuard* g, void* h, const Key& key,
                                                    Value& default_value) noexcept;
// Visits the held objects of every committed version, visible or kept for
// a reader (ops_record.h).
int hash_map_stamped_locked_traverse(void* h, VisitFn visit, void* arg) noexcept;
// The collector's clear (ops_record.h): 0, 140 when the lock is not free at
// once, 12; nothing changed unless 0.
Status hash_map_stamped_locked_collector_clear(OperationGuard* g, void* h) noexcept;
// The idle drain of the deferred reclaims (ops_record.h): with drain false
// a look, with drain true one slice under the writer side.
bool hash_set_stamped_locked_drain_reclaims(OperationGuard* g, void* h, IdleDrain& d) noexcept;
bool hash_map_stamped_locked_drain_reclaims(OperationGuard* g, void* h, IdleDrain& d) noexcept;

// Non-blocking forms (ops_record.h): 140 with nothing changed where the
// blocking form would wait for the lock word or grow or shrink the table.
// The writing forms also answer 140 when given a guard: stores of held
// objects never call them, and their writes would need room reserved on
// the guard.
Status hash_set_stamped_locked_try_size(void* h, std::uint64_t* size) noexcept;
Status hash_map_stamped_locked_try_size(void* h, std::uint64_t* size) noexcept;
BoolResult hash_set_stamped_locked_try_contains(void* h, const Key& key) noexcept;
BoolResult hash_map_stamped_locked_try_contains(void* h, const Key& key) noexcept;
ValueResult hash_map_stamped_locked_try_get(OperationGuard* g, void* h, const Key& key) noexcept;
Status hash_set_stamped_locked_try_put_si_ser(OperationGuard* g, void* h, Key& key, Value* value) noexcept;
Status hash_set_stamped_locked_try_put_sser(OperationGuard* g, void* h, Key& key, Value* value) noexcept;
Status hash_map_stamped_locked_try_put_si_ser(OperationGuard* g, void* h, Key& key, Value* value) noexcept;
Status hash_map_stamped_locked_try_put_sser(OperationGuard* g, void* h, Key& key, Value* value) noexcept;
ValueResult hash_set_stamped_locked_try_erase_si_ser(OperationGuard* g, void* h, const Key& key) noexcept;
ValueResult hash_set_stamped_locked_try_erase_sser(OperationGuard* g, void* h, const Key& key) noexcept;
ValueResult hash_map_stamped_locked_try_erase_si_ser(OperationGuard* g, void* h, const Key& key) noexcept;
ValueResult hash_map_stamped_locked_try_erase_sser(OperationGuard* g, void* h, const Key& key) noexcept;
ValueResult hash_map_stamped_locked_try_setdefault_si_ser(OperationGuard* g, void* h, const Key& key,
                                                          Value& default_value) noexcept;
ValueResult hash_map_stamped_locked_try_setdefault_sser(OperationGuard* g, void* h, const Key& key,
                                                        Value& default_value) noexcept;

// --- participant slots -----------------------------------------------------------
//
// Forms ending _si serve the snapshot tables (reads recorded nowhere),
// _ser_sser the serializable and strict ones (point reads recorded first).

HandleResult hash_set_stamped_locked_txn_open(void* h) noexcept;
HandleResult hash_map_stamped_locked_txn_open(void* h) noexcept;
void hash_set_stamped_locked_txn_close(OperationGuard* g, void* ph) noexcept;
void hash_map_stamped_locked_txn_close(OperationGuard* g, void* ph) noexcept;
BoolResult hash_set_stamped_locked_txn_contains_si(void* ph, const Key& key) noexcept;
BoolResult hash_set_stamped_locked_txn_contains_ser_sser(void* ph, const Key& key) noexcept;
BoolResult hash_map_stamped_locked_txn_contains_si(void* ph, const Key& key) noexcept;
BoolResult hash_map_stamped_locked_txn_contains_ser_sser(void* ph, const Key& key) noexcept;
ValueResult hash_map_stamped_locked_txn_get_si(OperationGuard* g, void* ph, const Key& key) noexcept;
ValueResult hash_map_stamped_locked_txn_get_ser_sser(OperationGuard* g, void* ph, const Key& key) noexcept;
Status hash_set_stamped_locked_txn_put(OperationGuard* g, void* ph, Key& key, Value* value) noexcept;
Status hash_map_stamped_locked_txn_put(OperationGuard* g, void* ph, Key& key, Value* value) noexcept;
Status hash_set_stamped_locked_txn_erase_si(OperationGuard* g, void* ph, const Key& key) noexcept;
Status hash_set_stamped_locked_txn_erase_ser_sser(OperationGuard* g, void* ph, const Key& key) noexcept;
Status hash_map_stamped_locked_txn_erase_si(OperationGuard* g, void* ph, const Key& key) noexcept;
Status hash_map_stamped_locked_txn_erase_ser_sser(OperationGuard* g, void* ph, const Key& key) noexcept;
// Records the key as a point read at every level and in either state.
Status hash_set_stamped_locked_txn_watch(void* ph, const Key& key) noexcept;
Status hash_map_stamped_locked_txn_watch(void* ph, const Key& key) noexcept;
// The collector's walk of the participant (ops_record.h): its pending values
// while open, those it placed in the store while staged (under the store's
// reader side, when free at once).
int hash_map_stamped_locked_txn_traverse(void* ph, VisitFn visit, void* arg) noexcept;

// --- participant protocol adapters -------------------------------------------------
//
// The txn_stage .. txn_release slots of the three levels' tables (the levels
// share them). Each pins the guard first, takes the store's lock where its
// worker does not, and leaves the pin after every lock is released, except
// that a txn_validate answering 0 returns with the writer side still held
// (the group commit contract of ops_record.h).

// Under the writer lock: 0; 1 staged already; 12; -3 / -4 / -5.
Status hash_set_stamped_locked_txn_stage(OperationGuard* g, void* ph) noexcept;
Status hash_map_stamped_locked_txn_stage(OperationGuard* g, void* ph) noexcept;
// Validation and publication under one writer hold: 0; 1 not staged;
// conflicts; 12. A participant that staged nothing draws no stamp.
Status hash_set_stamped_locked_txn_commit(OperationGuard* g, void* ph) noexcept;
Status hash_map_stamped_locked_txn_commit(OperationGuard* g, void* ph) noexcept;
// 0 with the validation hold kept; 1 not staged; -3 / -4 / -5, nothing held.
Status hash_set_stamped_locked_txn_validate(OperationGuard* g, void* ph) noexcept;
Status hash_map_stamped_locked_txn_validate(OperationGuard* g, void* ph) noexcept;
// Publishes under the validation hold and ends it (without a hold, under a
// writer hold of its own).
void hash_set_stamped_locked_txn_publish(OperationGuard* g, void* ph) noexcept;
void hash_map_stamped_locked_txn_publish(OperationGuard* g, void* ph) noexcept;
// Ends a validation hold, the participant still staged; nothing without one.
void hash_set_stamped_locked_txn_release(OperationGuard* g, void* ph) noexcept;
void hash_map_stamped_locked_txn_release(OperationGuard* g, void* ph) noexcept;
// 0; 1 not staged; 12 (still staged); -2.
Status hash_set_stamped_locked_txn_unstage(OperationGuard* g, void* ph) noexcept;
Status hash_map_stamped_locked_txn_unstage(OperationGuard* g, void* ph) noexcept;
// A fresh snapshot, staged versions taken back out of the store, every
// write and read dropped, state open, a fresh sequence number. Always 0.
Status hash_set_stamped_locked_txn_reset(OperationGuard* g, void* ph) noexcept;
Status hash_map_stamped_locked_txn_reset(OperationGuard* g, void* ph) noexcept;
// The snapshot moved to the clock's watermark (ops_record.h).
void hash_set_stamped_locked_txn_renew_snapshot(void* ph) noexcept;
void hash_map_stamped_locked_txn_renew_snapshot(void* ph) noexcept;

// --- workers of the commit, validate, publish and unstage adapters ---------------
//
// Each takes the adapter's pin (on the store's guard; null for stores that
// hold no objects) and the participant handle. Reclaiming the keys a commit
// wrote destroys old values; the workers reserve room for those releases on
// the pin before anything is published.

// First pass of a group commit, under the writer lock: 0 with the lock kept
// (the participant's validation hold); 1 not staged, -3 / -4 / -5
// conflicts, with the lock released. Changes nothing else.
Status validate_locked_hash_set(GuardPin* pin, void* ph) noexcept;
Status validate_locked_hash_map(GuardPin* pin, void* ph) noexcept;
// Ends the validation hold without publishing; nothing without one.
void release_locked_hash_set(void* ph) noexcept;
void release_locked_hash_map(void* ph) noexcept;
// Validation and commit under one writer hold: 0; 1 not staged; -3 / -4 /
// -5 conflicts; 12 when no room for the releases could be reserved. Only 0
// changes anything; on failure the participant stays staged.
Status validate_and_commit_locked_hash_set(GuardPin* pin, void* ph) noexcept;
Status validate_and_commit_locked_hash_map(GuardPin* pin, void* ph) noexcept;
// Second pass of a group commit: publishes a staged participant without
// validating, under its validation hold (ended here) or, without one, under
// a writer hold of its own; nothing for one that is not staged. Without
// room for the releases the written keys are left unreclaimed (their next
// commit does it).
void publish_locked_hash_set(GuardPin* pin, void* ph) noexcept;
void publish_locked_hash_map(GuardPin* pin, void* ph) noexcept;
// 0; 1 not staged; 12 nothing changed (still staged); -2 a staged version
// was missing (the rest came back).
Status unstage_locked_hash_map(GuardPin* pin, void* ph) noexcept;

}  // namespace vk

#endif
