// The slot functions of the default ordered stores: a SortedSet or SortedMap
// of isolation 'monotonic_atomic_view' and sharing 'locked', whose engine
// handle is a LockedMonotonicTreeStore (monotonic_tree_store.h) and whose
// participant is a MavParticipant (monotonic_ordered_participant.h). The
// operations tables sorted_set_monotonic_locked_ops and
// sorted_map_monotonic_locked_ops (ordered_records.cpp) hold them.
//
// Every store-level write is published at once, with a sequence number and
// a stamp drawn from the tree's counters; each key keeps at most one
// committed version. A participant publishes all of its writes under one
// hold of the writer lock with one stamp.
//
// Invariants: the store's size is tree.entries - tree.tombstones; store
// writes never commit erase markers; a participant's state.store points at
// its store's tree.
//
// Thread-safety: the store's LockWord guards its tree. Readers (size,
// contains, get, traverse, cursor steps, txn_contains, txn_get, txn_erase,
// txn_watch) take its reader side; writers (clear, put, the batches, erase,
// setdefault, txn_open, stage, commit, publish, unstage, reset, the close of
// a staged participant) its writer side. A group commit's txn_validate takes
// the writer side and keeps it past its return (the participant's
// validation_hold) until txn_publish or txn_release on the same thread.
// create and destroy take no lock: the caller owns the store then.
//
// Held objects (engine/common/ownership.h): no slot drops one under the
// store lock or its pin. Replaced values go back into the caller's records
// or the participant's retired list, cleared chains are freed after the
// lock and the pin, erase hands the removed value out instead of copying it.
//
// Handles: store, participant and cursor blocks come from new_handle_object
// and go back with delete_handle_object.
#ifndef VELLUMKEEP_ENGINE_ORDERED_MONOTONIC_LOCKED_ORDERED_STORE_H
#define VELLUMKEEP_ENGINE_ORDERED_MONOTONIC_LOCKED_ORDERED_STORE_H

#include <cstdint>

#include "engine/common/key.h"
#include "engine/common/operation_guard.h"
#include "engine/common/ops_record.h"
#include "engine/common/results.h"
#include "engine/common/status.h"
#include "engine/common/value.h"

namespace vk {

// --- store slots ---------------------------------------------------------------

HandleResult sorted_set_monotonic_locked_create(const KeyLayout* layout) noexcept;
HandleResult sorted_map_monotonic_locked_create(const KeyLayout* layout) noexcept;
void sorted_set_monotonic_locked_destroy(OperationGuard* g, void* h) noexcept;
void sorted_map_monotonic_locked_destroy(OperationGuard* g, void* h) noexcept;
std::uint64_t sorted_monotonic_locked_size(void* h) noexcept;
Status sorted_set_monotonic_locked_clear(OperationGuard* g, void* h) noexcept;
Status sorted_map_monotonic_locked_clear(OperationGuard* g, void* h) noexcept;
BoolResult sorted_set_monotonic_locked_contains(void* h, const Key& key) noexcept;
BoolResult sorted_map_monotonic_locked_contains(void* h, const Key& key) noexcept;
ValueResult sorted_map_monotonic_locked_get(OperationGuard* g, void* h, const Key& key) noexcept;
Status sorted_set_monotonic_locked_put(OperationGuard* g, void* h, Key& key, Value* value) noexcept;
Status sorted_map_monotonic_locked_put(OperationGuard* g, void* h, Key& key, Value* value) noexcept;
Status sorted_map_monotonic_locked_put_batch(OperationGuard* g, void* h, KeyValuePair* pairs,
                                             std::uint64_t n) noexcept;
Status sorted_set_monotonic_locked_add_batch(OperationGuard* g, void* h, Key* keys, std::uint64_t n) noexcept;
ValueResult sorted_set_monotonic_locked_erase(OperationGuard* g, void* h, const Key& key) noexcept;
ValueResult sorted_map_monotonic_locked_erase(OperationGuard* g, void* h, const Key& key) noexcept;
ValueResult sorted_map_monotonic_locked_setdefault(OperationGuard* g, void* h, const Key& key,
                                                   Value& default_value) noexcept;
int sorted_map_monotonic_locked_traverse(void* h, VisitFn visit, void* arg) noexcept;

// The non-blocking forms of the point operations (ops_record.h): would_block_k
// with nothing done when the lock word is held or awaited by a writer.
Status sorted_monotonic_locked_try_size(void* h, std::uint64_t* size) noexcept;
BoolResult sorted_set_monotonic_locked_try_contains(void* h, const Key& key) noexcept;
BoolResult sorted_map_monotonic_locked_try_contains(void* h, const Key& key) noexcept;
ValueResult sorted_map_monotonic_locked_try_get(OperationGuard* g, void* h, const Key& key) noexcept;
Status sorted_set_monotonic_locked_try_put(OperationGuard* g, void* h, Key& key, Value* value) noexcept;
Status sorted_map_monotonic_locked_try_put(OperationGuard* g, void* h, Key& key, Value* value) noexcept;
ValueResult sorted_set_monotonic_locked_try_erase(OperationGuard* g, void* h, const Key& key) noexcept;
ValueResult sorted_map_monotonic_locked_try_erase(OperationGuard* g, void* h, const Key& key) noexcept;
ValueResult sorted_map_monotonic_locked_try_setdefault(OperationGuard* g, void* h, const Key& key,
                                                       Value& default_value) noexcept;

// --- cursors ---------------------------------------------------------------------

// Shared by every locked ordered store: open copies the bounds (12 with no
// cursor), close frees them under the guard's pin.
HandleResult sorted_locked_cursor_open(void* h, const Key* start, const Key* stop) noexcept;
void sorted_locked_cursor_close(OperationGuard* g, void* cursor) noexcept;
// The collector's walk of a locked cursor (ops_record.h); all eight records.
int sorted_locked_cursor_traverse(void* cursor, VisitFn visit, void* arg) noexcept;
// One step: {0, 0} an entry produced; {1, 0} the walk has ended; 12 with the
// cursor as it was (the next step tries the same key again).
BoolResult sorted_set_monotonic_locked_cursor_next(void* cursor, Key* key_out, Value* value_out) noexcept;
BoolResult sorted_map_monotonic_locked_cursor_next(void* cursor, Key* key_out, Value* value_out) noexcept;
// The non-blocking step (ops_record.h): 140 with the cursor as it was while
// a writer holds or awaits the store's lock word.
BoolResult sorted_set_monotonic_locked_try_cursor_next(void* cursor, Key* key_out, Value* value_out) noexcept;
BoolResult sorted_map_monotonic_locked_try_cursor_next(void* cursor, Key* key_out, Value* value_out) noexcept;

// --- participant slots -----------------------------------------------------------

HandleResult sorted_set_monotonic_locked_txn_open(void* h) noexcept;
HandleResult sorted_map_monotonic_locked_txn_open(void* h) noexcept;
void sorted_set_monotonic_locked_txn_close(OperationGuard* g, void* ph) noexcept;
void sorted_map_monotonic_locked_txn_close(OperationGuard* g, void* ph) noexcept;
// The collector's walk of the participant's own writes (ops_record.h): its
// retired values, and its pending values while open or its staged chain
// versions (under the store's reader side) while staged.
int sorted_map_monotonic_locked_txn_traverse(void* ph, VisitFn visit, void* arg) noexcept;
BoolResult sorted_set_monotonic_locked_txn_contains(void* ph, const Key& key) noexcept;
BoolResult sorted_map_monotonic_locked_txn_contains(void* ph, const Key& key) noexcept;
ValueResult sorted_map_monotonic_locked_txn_get(OperationGuard* g, void* ph, const Key& key) noexcept;
Status sorted_set_monotonic_locked_txn_put(OperationGuard* g, void* ph, Key& key, Value* value) noexcept;
Status sorted_map_monotonic_locked_txn_put(OperationGuard* g, void* ph, Key& key, Value* value) noexcept;
Status sorted_set_monotonic_locked_txn_erase(OperationGuard* g, void* ph, const Key& key) noexcept;
Status sorted_map_monotonic_locked_txn_erase(OperationGuard* g, void* ph, const Key& key) noexcept;
Status sorted_set_monotonic_locked_txn_watch(void* ph, const Key& key) noexcept;
Status sorted_map_monotonic_locked_txn_watch(void* ph, const Key& key) noexcept;
Status sorted_set_monotonic_locked_txn_stage(OperationGuard* g, void* ph) noexcept;
Status sorted_map_monotonic_locked_txn_stage(OperationGuard* g, void* ph) noexcept;
Status sorted_set_monotonic_locked_txn_commit(OperationGuard* g, void* ph) noexcept;
Status sorted_map_monotonic_locked_txn_commit(OperationGuard* g, void* ph) noexcept;
Status sorted_set_monotonic_locked_txn_validate(OperationGuard* g, void* ph) noexcept;
Status sorted_map_monotonic_locked_txn_validate(OperationGuard* g, void* ph) noexcept;
void sorted_set_monotonic_locked_txn_publish(OperationGuard* g, void* ph) noexcept;
void sorted_map_monotonic_locked_txn_publish(OperationGuard* g, void* ph) noexcept;
void sorted_set_monotonic_locked_txn_release(OperationGuard* g, void* ph) noexcept;
void sorted_map_monotonic_locked_txn_release(OperationGuard* g, void* ph) noexcept;
Status sorted_set_monotonic_locked_txn_unstage(OperationGuard* g, void* ph) noexcept;
Status sorted_map_monotonic_locked_txn_unstage(OperationGuard* g, void* ph) noexcept;
Status sorted_set_monotonic_locked_txn_reset(OperationGuard* g, void* ph) noexcept;
Status sorted_map_monotonic_locked_txn_reset(OperationGuard* g, void* ph) noexcept;

}  // namespace vk

#endif
