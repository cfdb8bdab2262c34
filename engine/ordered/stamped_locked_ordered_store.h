// The slot functions of the stamped ordered stores with sharing 'locked': a
// SortedSet or SortedMap of isolation 'snapshot', 'serializable' or
// 'strict_serializable', whose engine handle is a LockedStampedTreeStore
// (stamped_ordered_store.h) and whose participant is a
// LockedStampedTreeParticipant (stamped_ordered_participant.h). The
// operations tables of records 19, 20, 22, 23, 29 and 31
// (ordered_records.cpp) hold them.
//
// Every store-level write adds a version of its key and publishes it at once
// under a stamp of the store's clock; readers at the store level see the
// clock's watermark, participants their registered snapshot. The levels
// differ only in the one-key writes (strict ones, _sser and
// setdefault_sorted_map_waiting, return once the watermark has reached
// their stamp) and in the participant reads (_ser_sser record what they
// read, _si do not). Batches and participant commits wait at every level.
//
// Invariants: tree.live_count is the number of keys present at the newest
// committed state; a participant's state.tree points at its store's tree
// and its registration stays at the store's clock from txn_open to
// txn_close (which is what makes clear refuse; the collector's clear does
// not refuse, and leaves staged versions); every version the store tree
// holds with pending_stamp belongs to exactly one staged participant.
//
// Thread-safety: the store's LockWord guards its tree. Readers (size,
// contains, get, traverse, cursor steps, txn_contains, txn_get, txn_erase,
// txn_watch) take its reader side; writers (clear, the collector's clear
// when the side is free at once, put, the batches, erase,
// setdefault, txn_open, stage, commit, publish, unstage, reset, the close of
// a staged participant) its writer side, waits for visibility included. The
// clock's lock is taken only inside the store's. A group commit's
// txn_validate takes the writer side and keeps it past its return (the
// participant's validation_hold) until txn_publish or txn_release on the
// same thread; stage, commit, unstage, reset and close take such a hold
// over rather than wait for it. create and destroy take no lock: the caller
// owns the store then.
//
// Held objects (engine/common/ownership.h): no slot drops one under the
// store lock or its pin. Versions leaving the tree (reclaimed, unstaged for
// good, cleared) go into RetiredVersions or a detached tree freed after the
// lock and the pin; copies made for an answer that is then refused, and
// pending values a participant replaces, are destroyed after both as well.
//
// Handles: store, participant and cursor blocks come from new_handle_object
// and go back with delete_handle_object.
#ifndef VELLUMKEEP_ENGINE_ORDERED_STAMPED_LOCKED_ORDERED_STORE_H
#define VELLUMKEEP_ENGINE_ORDERED_STAMPED_LOCKED_ORDERED_STORE_H

#include <cstdint>

#include "engine/common/key.h"
#include "engine/common/operation_guard.h"
#include "engine/common/ops_record.h"
#include "engine/common/results.h"
#include "engine/common/status.h"
#include "engine/common/value.h"

namespace vk {

// --- store slots ---------------------------------------------------------------

HandleResult sorted_set_stamped_locked_create(const KeyLayout* layout) noexcept;
HandleResult sorted_map_stamped_locked_create(const KeyLayout* layout) noexcept;
void sorted_set_stamped_locked_destroy(OperationGuard* g, void* h) noexcept;
void sorted_map_stamped_locked_destroy(OperationGuard* g, void* h) noexcept;
std::uint64_t sorted_stamped_locked_size(void* h) noexcept;
// 1 while any participant is open on the store (nothing changes).
Status sorted_set_stamped_locked_clear(OperationGuard* g, void* h) noexcept;
Status sorted_map_stamped_locked_clear(OperationGuard* g, void* h) noexcept;
BoolResult sorted_set_stamped_locked_contains(void* h, const Key& key) noexcept;
BoolResult sorted_map_stamped_locked_contains(void* h, const Key& key) noexcept;
ValueResult sorted_map_stamped_locked_get(OperationGuard* g, void* h, const Key& key) noexcept;
// The caller's key stays with the caller; on 0 the value was taken.
Status sorted_set_stamped_locked_put_si_ser(OperationGuard* g, void* h, Key& key, Value* value) noexcept;
Status sorted_set_stamped_locked_put_sser(OperationGuard* g, void* h, Key& key, Value* value) noexcept;
Status sorted_map_stamped_locked_put_si_ser(OperationGuard* g, void* h, Key& key, Value* value) noexcept;
Status sorted_map_stamped_locked_put_sser(OperationGuard* g, void* h, Key& key, Value* value) noexcept;
// All elements under one stamp, or (12) none; the elements stay with the
// caller either way.
Status sorted_map_stamped_locked_put_batch(OperationGuard* g, void* h, KeyValuePair* pairs,
                                           std::uint64_t n) noexcept;
Status sorted_set_stamped_locked_add_batch(OperationGuard* g, void* h, Key* keys, std::uint64_t n) noexcept;
// 12 only with the store unchanged.
ValueResult sorted_set_stamped_locked_erase_si_ser(OperationGuard* g, void* h, const Key& key) noexcept;
ValueResult sorted_set_stamped_locked_erase_sser(OperationGuard* g, void* h, const Key& key) noexcept;
ValueResult sorted_map_stamped_locked_erase_si_ser(OperationGuard* g, void* h, const Key& key) noexcept;
ValueResult sorted_map_stamped_locked_erase_sser(OperationGuard* g, void* h, const Key& key) noexcept;
// 12 only with the store unchanged and the default with the caller; on 0
// the default was taken when it was written.
ValueResult sorted_map_stamped_locked_setdefault_si_ser(OperationGuard* g, void* h, const Key& key,
                                                        Value& default_value) noexcept;
ValueResult setdefault_sorted_map_waiting(OperationGuard* g, void* h, const Key& key,
                                          Value& default_value) noexcept;
// Visits the held objects of every committed version, visible or kept for
// a reader (ops_record.h).
int sorted_map_stamped_locked_traverse(void* h, VisitFn visit, void* arg) noexcept;
// The collector's clear (ops_record.h): 0, or 140 with nothing changed when
// the writer side is not free at once.
Status sorted_map_stamped_locked_collector_clear(OperationGuard* g, void* h) noexcept;
// The idle drain of the deferred reclaims (ops_record.h): with drain false
// a look, with drain true one slice under the writer lock.
bool sorted_set_stamped_locked_drain_reclaims(OperationGuard* g, void* h, IdleDrain& d) noexcept;
bool sorted_map_stamped_locked_drain_reclaims(OperationGuard* g, void* h, IdleDrain& d) noexcept;

// The non-blocking forms of the point operations (ops_record.h):
// would_block_k with nothing done when the store's lock word is held or
// awaited by a writer.
Status sorted_stamped_locked_try_size(void* h, std::uint64_t* size) noexcept;
BoolResult sorted_set_stamped_locked_try_contains(void* h, const Key& key) noexcept;
BoolResult sorted_map_stamped_locked_try_contains(void* h, const Key& key) noexcept;
ValueResult sorted_map_stamped_locked_try_get(OperationGuard* g, void* h, const Key& key) noexcept;
Status sorted_set_stamped_locked_try_put_si_ser(OperationGuard* g, void* h, Key& key, Value* value) noexcept;
Status sorted_set_stamped_locked_try_put_sser(OperationGuard* g, void* h, Key& key, Value* value) noexcept;
Status sorted_map_stamped_locked_try_put_si_ser(OperationGuard* g, void* h, Key& key, Value* value) noexcept;
Status sorted_map_stamped_locked_try_put_sser(OperationGuard* g, void* h, Key& key, Value* value) noexcept;
ValueResult sorted_set_stamped_locked_try_erase_si_ser(OperationGuard* g, void* h, const Key& key) noexcept;
ValueResult sorted_set_stamped_locked_try_erase_sser(OperationGuard* g, void* h, const Key& key) noexcept;
ValueResult sorted_map_stamped_locked_try_erase_si_ser(OperationGuard* g, void* h, const Key& key) noexcept;
ValueResult sorted_map_stamped_locked_try_erase_sser(OperationGuard* g, void* h, const Key& key) noexcept;
ValueResult sorted_map_stamped_locked_try_setdefault_si_ser(OperationGuard* g, void* h, const Key& key,
                                                            Value& default_value) noexcept;
ValueResult sorted_map_stamped_locked_try_setdefault_sser(OperationGuard* g, void* h, const Key& key,
                                                          Value& default_value) noexcept;

// --- cursors (open and close: sorted_locked_cursor_open / _close) -----------------

// One step at the moment's watermark: {0, 0} an entry produced; {1, 0} the
// walk has ended; 12 with the cursor as it was (the next step tries the
// same key again).
BoolResult sorted_set_stamped_locked_cursor_next(void* cursor, Key* key_out, Value* value_out) noexcept;
BoolResult sorted_map_stamped_locked_cursor_next(void* cursor, Key* key_out, Value* value_out) noexcept;
// The non-blocking step (ops_record.h): 140 with the cursor as it was while
// a writer holds or awaits the store's lock word.
BoolResult sorted_set_stamped_locked_try_cursor_next(void* cursor, Key* key_out, Value* value_out) noexcept;
BoolResult sorted_map_stamped_locked_try_cursor_next(void* cursor, Key* key_out, Value* value_out) noexcept;

// --- participant slots -----------------------------------------------------------

HandleResult sorted_set_stamped_locked_txn_open(void* h) noexcept;
HandleResult sorted_map_stamped_locked_txn_open(void* h) noexcept;
void sorted_set_stamped_locked_txn_close(OperationGuard* g, void* ph) noexcept;
void sorted_map_stamped_locked_txn_close(OperationGuard* g, void* ph) noexcept;
// The collector's walk of the participant's own writes (ops_record.h): its
// pending values while open, its staged versions (under the store's reader
// side) while staged.
int sorted_map_stamped_locked_txn_traverse(void* ph, VisitFn visit, void* arg) noexcept;
BoolResult sorted_set_stamped_locked_txn_contains_ser_sser(void* ph, const Key& key) noexcept;
BoolResult sorted_set_stamped_locked_txn_contains_si(void* ph, const Key& key) noexcept;
BoolResult sorted_map_stamped_locked_txn_contains_ser_sser(void* ph, const Key& key) noexcept;
BoolResult sorted_map_stamped_locked_txn_contains_si(void* ph, const Key& key) noexcept;
ValueResult sorted_map_stamped_locked_txn_get_ser_sser(OperationGuard* g, void* ph, const Key& key) noexcept;
ValueResult sorted_map_stamped_locked_txn_get_si(OperationGuard* g, void* ph, const Key& key) noexcept;
Status sorted_set_stamped_locked_txn_put(OperationGuard* g, void* ph, Key& key, Value* value) noexcept;
Status sorted_map_stamped_locked_txn_put(OperationGuard* g, void* ph, Key& key, Value* value) noexcept;
Status sorted_set_stamped_locked_txn_erase_ser_sser(OperationGuard* g, void* ph, const Key& key) noexcept;
Status sorted_set_stamped_locked_txn_erase_si(OperationGuard* g, void* ph, const Key& key) noexcept;
Status sorted_map_stamped_locked_txn_erase_ser_sser(OperationGuard* g, void* ph, const Key& key) noexcept;
Status sorted_map_stamped_locked_txn_erase_si(OperationGuard* g, void* ph, const Key& key) noexcept;
// Every level records the watched key; a staged participant is not refused.
Status sorted_stamped_locked_txn_watch(void* ph, const Key& key) noexcept;
Status sorted_set_stamped_locked_txn_stage(OperationGuard* g, void* ph) noexcept;
Status sorted_map_stamped_locked_txn_stage(OperationGuard* g, void* ph) noexcept;
Status sorted_set_stamped_locked_txn_commit(OperationGuard* g, void* ph) noexcept;
Status sorted_map_stamped_locked_txn_commit(OperationGuard* g, void* ph) noexcept;
// On 0 the store's writer side stays held (the validation hold) until
// txn_publish or txn_release.
Status sorted_set_stamped_locked_txn_validate(OperationGuard* g, void* ph) noexcept;
Status sorted_map_stamped_locked_txn_validate(OperationGuard* g, void* ph) noexcept;
void sorted_set_stamped_locked_txn_publish(OperationGuard* g, void* ph) noexcept;
void sorted_map_stamped_locked_txn_publish(OperationGuard* g, void* ph) noexcept;
void sorted_set_stamped_locked_txn_release(OperationGuard* g, void* ph) noexcept;
void sorted_map_stamped_locked_txn_release(OperationGuard* g, void* ph) noexcept;
// Allocates nothing: 0, 1 or -2, never 12.
Status sorted_set_stamped_locked_txn_unstage(OperationGuard* g, void* ph) noexcept;
Status sorted_map_stamped_locked_txn_unstage(OperationGuard* g, void* ph) noexcept;
Status sorted_set_stamped_locked_txn_reset(OperationGuard* g, void* ph) noexcept;
Status sorted_map_stamped_locked_txn_reset(OperationGuard* g, void* ph) noexcept;
// The snapshot moved to the clock's watermark (ops_record.h).
void sorted_set_stamped_locked_txn_renew_snapshot(void* ph) noexcept;
void sorted_map_stamped_locked_txn_renew_snapshot(void* ph) noexcept;

}  // namespace vk

#endif
