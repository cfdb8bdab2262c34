// LockedMonotonicHashStore: the engine store behind a HashSet or HashMap of
// isolation 'monotonic_atomic_view' and sharing 'locked' (operations tables
// hash_set_monotonic_locked_ops and hash_map_monotonic_locked_ops), its
// participant, and the slot functions of both tables.
//
// The store is one LockWord guarding one MonotonicTable (chain_table.h); there
// is no commit clock. Each key has at most one committed version, which
// readers see, and any number of staged versions that participants placed
// apart from it. A participant publishes all of its versions under one
// hold of the writer lock with one stamp, so once one of a transaction's
// writes to the store is visible, all of them are.
//
// Invariants:
// - the store's size is table.committed_keys - table.erased_keys;
// - store-level writes (put, setdefault, the batches) never create erase
//   markers and erase removes the committed version outright, so a key
//   erased outside transactions leaves no version behind;
// - a participant's state.table points at its store's table.
//
// Thread-safety: `lock` guards every field of the table. Readers (size,
// contains, get, traverse, txn_contains and txn_get past the participant's
// own writes, txn_erase's lookup, txn_watch's observation) take its reader
// side; writers (clear, put, erase, setdefault, the batches, txn_open,
// txn_close of a staged participant, stage, reset and the workers) its
// writer side. A group commit's validation takes the writer side and keeps
// it past its return until the participant's publish or release (the
// participant's validation_hold), on the same thread. create and destroy take no lock: the caller
// owns the store exclusively then. A participant is used by one thread at a
// time (its transaction's lock); its own pending writes need no store lock.
//
// Held objects (map values of kind 6): no slot drops one under the store lock
// or its guard pin (engine/common/ownership.h); slots follow the engine's
// ownership rule for the records they are given.
//
// Handles: the store and participant blocks come from host_alloc_handle and
// are freed with host_free_handle; the handles are their addresses.
#ifndef VELLUMKEEP_ENGINE_HASH_MONOTONIC_LOCKED_STORE_H
#define VELLUMKEEP_ENGINE_HASH_MONOTONIC_LOCKED_STORE_H

#include <cstdint>

#include "engine/common/key.h"
#include "engine/common/lock_word.h"
#include "engine/common/operation_guard.h"
#include "engine/common/ops_record.h"
#include "engine/common/results.h"
#include "engine/common/status.h"
#include "engine/common/value.h"
#include "engine/hash/chain_table.h"
#include "engine/hash/monotonic_participant.h"

namespace vk {

template <bool IsMap>
struct LockedMonotonicHashStore {
  LockWord lock;
  MonotonicTable<ChainEntry<IsMap>> table;
};

using LockedMonotonicHashSetStore = LockedMonotonicHashStore<false>;
using LockedMonotonicHashMapStore = LockedMonotonicHashStore<true>;

template <bool IsMap>
struct LockedMonotonicHashParticipant {
  LockedMonotonicHashStore<IsMap>* store;
  MonotonicParticipantState<IsMap> state;
  // 1 while a group commit's validation keeps the store's writer side held
  // for this participant (ops_record.h), until its publish or release.
  std::uint8_t validation_hold = 0;
};

using LockedMonotonicHashSetParticipant = LockedMonotonicHashParticipant<false>;
using LockedMonotonicHashMapParticipant = LockedMonotonicHashParticipant<true>;

// --- store slots ---------------------------------------------------------------

HandleResult hash_set_monotonic_locked_create(const KeyLayout* layout) noexcept;
HandleResult hash_map_monotonic_locked_create(const KeyLayout* layout) noexcept;
void hash_set_monotonic_locked_destroy(OperationGuard* g, void* h) noexcept;
void hash_map_monotonic_locked_destroy(OperationGuard* g, void* h) noexcept;
std::uint64_t hash_set_monotonic_locked_size(void* h) noexcept;
std::uint64_t hash_map_monotonic_locked_size(void* h) noexcept;
// 0, or 1 while any version is staged (nothing removed).
Status hash_set_monotonic_locked_clear(OperationGuard* g, void* h) noexcept;
Status hash_map_monotonic_locked_clear(OperationGuard* g, void* h) noexcept;
// The membership read of a locked monotonic set, under its reader lock.
BoolResult contains_mav_hash_set(LockedMonotonicHashSetStore& store, const Key& key) noexcept;
BoolResult hash_set_monotonic_locked_contains(void* h, const Key& key) noexcept;
BoolResult hash_map_monotonic_locked_contains(void* h, const Key& key) noexcept;
ValueResult hash_map_monotonic_locked_get(OperationGuard* g, void* h, const Key& key) noexcept;
Status hash_set_monotonic_locked_put(OperationGuard* g, void* h, Key& key, Value* value) noexcept;
Status hash_map_monotonic_locked_put(OperationGuard* g, void* h, Key& key, Value* value) noexcept;
Status hash_set_monotonic_locked_add_batch(OperationGuard* g, void* h, Key* keys,
                                           std::uint64_t n) noexcept;
Status hash_map_monotonic_locked_put_batch(OperationGuard* g, void* h, KeyValuePair* pairs,
                                           std::uint64_t n) noexcept;
// Maps hand out the removed value, sets the integer 0; 2 when absent. A map
// whose value cannot be copied out answers 12 and keeps the key.
ValueResult hash_set_monotonic_locked_erase(OperationGuard* g, void* h, const Key& key) noexcept;
ValueResult hash_map_monotonic_locked_erase(OperationGuard* g, void* h, const Key& key) noexcept;
ValueResult hash_map_monotonic_locked_setdefault(OperationGuard* g, void* h, const Key& key,
                                                 Value& default_value) noexcept;
int hash_map_monotonic_locked_traverse(void* h, VisitFn visit, void* arg) noexcept;

// Non-blocking forms (ops_record.h): 140 with nothing changed where the
// blocking form would wait for the lock word or grow the table.
Status hash_set_monotonic_locked_try_size(void* h, std::uint64_t* size) noexcept;
Status hash_map_monotonic_locked_try_size(void* h, std::uint64_t* size) noexcept;
BoolResult hash_set_monotonic_locked_try_contains(void* h, const Key& key) noexcept;
BoolResult hash_map_monotonic_locked_try_contains(void* h, const Key& key) noexcept;
ValueResult hash_map_monotonic_locked_try_get(OperationGuard* g, void* h, const Key& key) noexcept;
Status hash_set_monotonic_locked_try_put(OperationGuard* g, void* h, Key& key, Value* value) noexcept;
Status hash_map_monotonic_locked_try_put(OperationGuard* g, void* h, Key& key, Value* value) noexcept;
ValueResult hash_set_monotonic_locked_try_erase(OperationGuard* g, void* h, const Key& key) noexcept;
ValueResult hash_map_monotonic_locked_try_erase(OperationGuard* g, void* h, const Key& key) noexcept;
ValueResult hash_map_monotonic_locked_try_setdefault(OperationGuard* g, void* h, const Key& key,
                                                     Value& default_value) noexcept;

// --- participant slots -----------------------------------------------------------

HandleResult hash_set_monotonic_locked_txn_open(void* h) noexcept;
HandleResult hash_map_monotonic_locked_txn_open(void* h) noexcept;
void hash_set_monotonic_locked_txn_close(OperationGuard* g, void* ph) noexcept;
void hash_map_monotonic_locked_txn_close(OperationGuard* g, void* ph) noexcept;
BoolResult hash_set_monotonic_locked_txn_contains(void* ph, const Key& key) noexcept;
BoolResult hash_map_monotonic_locked_txn_contains(void* ph, const Key& key) noexcept;
ValueResult hash_map_monotonic_locked_txn_get(OperationGuard* g, void* ph, const Key& key) noexcept;
Status hash_set_monotonic_locked_txn_put(OperationGuard* g, void* ph, Key& key,
                                         Value* value) noexcept;
Status hash_map_monotonic_locked_txn_put(OperationGuard* g, void* ph, Key& key,
                                         Value* value) noexcept;
Status hash_set_monotonic_locked_txn_erase(OperationGuard* g, void* ph, const Key& key) noexcept;
Status hash_map_monotonic_locked_txn_erase(OperationGuard* g, void* ph, const Key& key) noexcept;
Status hash_set_monotonic_locked_txn_watch(void* ph, const Key& key) noexcept;
Status hash_map_monotonic_locked_txn_watch(void* ph, const Key& key) noexcept;
// The collector's walk of the participant (ops_record.h): values it retired
// and has not released, its pending values while open, its staged versions'
// while staged (under the store's reader side, when free at once).
int hash_map_monotonic_locked_txn_traverse(void* ph, VisitFn visit, void* arg) noexcept;

// --- participant protocol adapters -------------------------------------------------
//
// The txn_stage .. txn_release slots. Each pins the guard first, takes the
// store's lock where its worker does not, and leaves the pin after every
// lock is released, except that a txn_validate answering 0 returns with the
// writer side still held (the group commit contract of ops_record.h).
// Values a publication retired are released after the lock and the pin.

// Under the writer lock: 0; 1 staged already; 12; -4.
Status hash_set_monotonic_locked_txn_stage(OperationGuard* g, void* ph) noexcept;
Status hash_map_monotonic_locked_txn_stage(OperationGuard* g, void* ph) noexcept;
// 0; 1 not staged; -4.
Status hash_set_monotonic_locked_txn_commit(OperationGuard* g, void* ph) noexcept;
Status hash_map_monotonic_locked_txn_commit(OperationGuard* g, void* ph) noexcept;
// The watch check under the writer lock: 0 with the validation hold kept;
// 1 not staged; -4 the first watch that does not hold, nothing held.
Status hash_set_monotonic_locked_txn_validate(OperationGuard* g, void* ph) noexcept;
Status hash_map_monotonic_locked_txn_validate(OperationGuard* g, void* ph) noexcept;
// Publishes under the validation hold and ends it (without a hold, under a
// writer hold of its own).
void hash_set_monotonic_locked_txn_publish(OperationGuard* g, void* ph) noexcept;
void hash_map_monotonic_locked_txn_publish(OperationGuard* g, void* ph) noexcept;
// Ends a validation hold, the participant still staged; nothing without one.
void hash_set_monotonic_locked_txn_release(OperationGuard* g, void* ph) noexcept;
void hash_map_monotonic_locked_txn_release(OperationGuard* g, void* ph) noexcept;
// 0; 1 not staged; -2.
Status hash_set_monotonic_locked_txn_unstage(OperationGuard* g, void* ph) noexcept;
Status hash_map_monotonic_locked_txn_unstage(OperationGuard* g, void* ph) noexcept;
// Staged versions taken back out of the store, every write and watch
// dropped, state open, a fresh sequence number. Always 0.
Status hash_set_monotonic_locked_txn_reset(OperationGuard* g, void* ph) noexcept;
Status hash_map_monotonic_locked_txn_reset(OperationGuard* g, void* ph) noexcept;

// --- workers of the commit, validate, publish and unstage adapters ------------------
//
// Each takes the participant handle and the adapter's pin (pinned on the
// store's guard). Publication retires the values it replaces into the
// participant; the adapter releases them (release_retired_values) after it
// has left the store lock and its pin.

// 0; 1 not staged; -4 a watched key changed. Only 0 changes anything.
Status commit_mav_hash_set(GuardPin* pin, void* ph) noexcept;
Status commit_mav_hash_map(GuardPin* pin, void* ph) noexcept;
// First pass of a group commit, the watch check under the writer lock: 0
// with the lock kept (the participant's validation hold); 1 not staged, -4
// a watch that does not hold, with the lock released.
Status validate_mav_hash_set(GuardPin* pin, void* ph) noexcept;
Status validate_mav_hash_map(GuardPin* pin, void* ph) noexcept;
// Publishes a staged participant whose watches were checked, under its
// validation hold (ended here) or, without one, under a writer hold of its
// own; nothing for one that is not staged.
void publish_mav_hash_set(GuardPin* pin, void* ph) noexcept;
void publish_mav_hash_map(GuardPin* pin, void* ph) noexcept;
// Ends the validation hold without publishing; nothing without one.
void release_mav_hash_set(void* ph) noexcept;
void release_mav_hash_map(void* ph) noexcept;
// 0; 1 not staged; -2 a staged version missing.
Status unstage_mav_hash_set(GuardPin* pin, void* ph) noexcept;
Status unstage_mav_hash_map(GuardPin* pin, void* ph) noexcept;

}  // namespace vk

#endif
