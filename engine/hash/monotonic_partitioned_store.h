// The engine store behind a HashSet or HashMap of isolation
// 'monotonic_atomic_view' and sharing 'partitioned', which delivers
// 'read_committed' (operations tables hash_set_read_committed_partitioned_ops
// and hash_map_read_committed_partitioned_ops): the slot functions of both
// tables and the stage, commit and unstage workers of their participants.
//
// The store is a PartitionedMonotonicHashStore (partitioned_participant.h):
// sixteen MonotonicTables, each guarded by its own partition LockWord, with
// no commit clock. A key lives in partition partition_of_key(key); each
// partition draws its own sequence numbers and stamps, so writers of
// different partitions never meet. A participant is a
// PartitionedMonotonicParticipantState: one MonotonicParticipantState slot
// per partition, the mask of partitions it touched (wrote, erased or
// watched a key of) and its own state (open or staged).
//
// What readers see: each key's one committed version. A participant's
// commit holds every partition it touched from its first watch check to its
// last publication, so a reader of one partition, and size(), which holds
// all sixteen, sees all of the commit or none of it; reads of several keys
// one after another may see newer commits in between.
//
// Invariants:
// - every version of a key lives in the key's partition;
// - a partition's table changes only under its writer side, and every
//   release of a writer side raises the partition's write counter first,
//   on every path (the guards of partitions.h do it);
// - store-level writes (put, setdefault, the batches) never create erase
//   markers and never stage, so no store-level operation can make a clear
//   refuse: only a staged participant does;
// - a slot is staged only if its partition's bit is in the touched mask.
//
// Thread-safety and lock order: several partitions are always taken in
// ascending order (size: all sixteen as reader; clear: all sixteen as
// writer; commit and batches: the touched partitions as writer, or as
// reader for a commit that wrote nothing) and nothing
// is taken while waiting for them out of order, so these operations cannot
// deadlock among themselves. Point operations hold their key's partition
// alone; txn_open, stage, unstage and txn_close hold one partition at a
// time. create and destroy take no lock (the caller owns the store then). A
// participant is used by one thread at a time (its transaction's lock); its
// own pending writes need no partition lock. Nothing here calls into
// Python: the interpreter lock is the caller's business (ops_record.h).
//
// Held objects (map values of kind 6): no slot or worker drops one under a
// partition lock or the guard pin. Overwritten values go back into the
// caller's records; clear detaches the sixteen tables under the locks and
// frees them after the locks and the pin; erase moves a removed object out
// whole; a closed participant's staged versions come back into it under the
// locks and are freed after them; committed values that a commit replaces
// are retired into the participant and released by the adapter afterwards
// (see the workers below).
//
// Handles: store and participant blocks come from new_handle_object and
// are freed with delete_handle_object; the handles are their addresses.
#ifndef VELLUMKEEP_ENGINE_HASH_MONOTONIC_PARTITIONED_STORE_H
#define VELLUMKEEP_ENGINE_HASH_MONOTONIC_PARTITIONED_STORE_H

#include <cstdint>

#include "engine/common/key.h"
#include "engine/common/operation_guard.h"
#include "engine/common/ops_record.h"
#include "engine/common/results.h"
#include "engine/common/status.h"
#include "engine/common/value.h"
#include "engine/hash/partitioned_participant.h"

namespace vk {

// --- store slots ---------------------------------------------------------------

HandleResult hash_set_monotonic_partitioned_create(const KeyLayout* layout) noexcept;
HandleResult hash_map_monotonic_partitioned_create(const KeyLayout* layout) noexcept;
void hash_set_monotonic_partitioned_destroy(OperationGuard* g, void* h) noexcept;
void hash_map_monotonic_partitioned_destroy(OperationGuard* g, void* h) noexcept;
// All sixteen partitions held as reader at once, so the count is of one
// moment.
std::uint64_t hash_set_monotonic_partitioned_size(void* h) noexcept;
std::uint64_t hash_monotonic_partitioned_size(void* h) noexcept;
// All sixteen partitions held as writer. 1, with nothing changed in any
// partition, while any partition holds a staged version; else 0 with every
// partition emptied (sequence and stamp counters kept).
Status hash_set_monotonic_partitioned_clear(OperationGuard* g, void* h) noexcept;
Status hash_map_monotonic_partitioned_clear(OperationGuard* g, void* h) noexcept;
BoolResult hash_set_monotonic_partitioned_contains(void* h, const Key& key) noexcept;
BoolResult hash_map_monotonic_partitioned_contains(void* h, const Key& key) noexcept;
ValueResult hash_map_monotonic_partitioned_get(OperationGuard* g, void* h, const Key& key) noexcept;
Status hash_set_monotonic_partitioned_put(OperationGuard* g, void* h, Key& key, Value* value) noexcept;
Status hash_map_monotonic_partitioned_put(OperationGuard* g, void* h, Key& key, Value* value) noexcept;
// A batch lands whole or not at all and holds every partition it touches
// (and only those) from its first write to its last: each touched partition
// publishes its part with one sequence number and one stamp of its own. 12
// with nothing written and the elements left as they were. An empty batch
// answers 0 at once.
Status hash_set_monotonic_partitioned_add_batch(OperationGuard* g, void* h, Key* keys,
                                                std::uint64_t n) noexcept;
Status hash_map_monotonic_partitioned_put_batch(OperationGuard* g, void* h, KeyValuePair* pairs,
                                                std::uint64_t n) noexcept;
// Maps hand out the removed value, sets the integer 0; 2 when absent (the
// partition's counter is raised all the same). A map whose value cannot be
// copied out answers 12 and keeps the key.
ValueResult hash_set_monotonic_partitioned_erase(OperationGuard* g, void* h, const Key& key) noexcept;
ValueResult hash_map_monotonic_partitioned_erase(OperationGuard* g, void* h, const Key& key) noexcept;
ValueResult hash_map_monotonic_partitioned_setdefault(OperationGuard* g, void* h, const Key& key,
                                                      Value& default_value) noexcept;
// Partitions 0 to 15, each as reader in turn; stops at the first non-zero
// visit result.
int hash_map_monotonic_partitioned_traverse(void* h, VisitFn visit, void* arg) noexcept;

// Non-blocking forms (ops_record.h): 140 with nothing changed where the
// blocking form would wait for a partition word or grow a table.
Status hash_set_monotonic_partitioned_try_size(void* h, std::uint64_t* size) noexcept;
Status hash_map_monotonic_partitioned_try_size(void* h, std::uint64_t* size) noexcept;
BoolResult hash_set_monotonic_partitioned_try_contains(void* h, const Key& key) noexcept;
BoolResult hash_map_monotonic_partitioned_try_contains(void* h, const Key& key) noexcept;
ValueResult hash_map_monotonic_partitioned_try_get(OperationGuard* g, void* h, const Key& key) noexcept;
Status hash_set_monotonic_partitioned_try_put(OperationGuard* g, void* h, Key& key, Value* value) noexcept;
Status hash_map_monotonic_partitioned_try_put(OperationGuard* g, void* h, Key& key, Value* value) noexcept;
ValueResult hash_set_monotonic_partitioned_try_erase(OperationGuard* g, void* h, const Key& key) noexcept;
ValueResult hash_map_monotonic_partitioned_try_erase(OperationGuard* g, void* h, const Key& key) noexcept;
ValueResult hash_map_monotonic_partitioned_try_setdefault(OperationGuard* g, void* h, const Key& key,
                                                          Value& default_value) noexcept;

// --- participant slots -------------------------------------------------------------
//
// Reads (txn_contains, txn_get) follow the participant's own pending write
// of the key, else the key's committed version; they set no touched bit and
// answer in either state. Writes, erases and watches of a staged
// participant answer 1 and change nothing; otherwise they set the key's
// partition's touched bit first, whatever their outcome (txn_erase of an
// absent key answers 2 with the bit set).

// The block is allocated first and the participant opened in place: each
// slot opened under its partition's writer lock, one at a time. 12 with
// nothing opened.
HandleResult hash_set_monotonic_partitioned_txn_open(void* h) noexcept;
HandleResult hash_map_monotonic_partitioned_txn_open(void* h) noexcept;
// A staged slot's versions leave its partition under that partition's
// writer lock; then the participant is freed with no lock held.
void hash_set_monotonic_partitioned_txn_close(OperationGuard* g, void* ph) noexcept;
void hash_map_monotonic_partitioned_txn_close(OperationGuard* g, void* ph) noexcept;
BoolResult hash_set_monotonic_partitioned_txn_contains(void* ph, const Key& key) noexcept;
BoolResult hash_map_monotonic_partitioned_txn_contains(void* ph, const Key& key) noexcept;
ValueResult hash_map_monotonic_partitioned_txn_get(OperationGuard* g, void* ph, const Key& key) noexcept;
Status hash_set_monotonic_partitioned_txn_put(OperationGuard* g, void* ph, Key& key,
                                              Value* value) noexcept;
Status hash_map_monotonic_partitioned_txn_put(OperationGuard* g, void* ph, Key& key,
                                              Value* value) noexcept;
Status hash_set_monotonic_partitioned_txn_erase(OperationGuard* g, void* ph, const Key& key) noexcept;
Status hash_map_monotonic_partitioned_txn_erase(OperationGuard* g, void* ph, const Key& key) noexcept;
Status hash_set_monotonic_partitioned_txn_watch(void* ph, const Key& key) noexcept;
Status hash_map_monotonic_partitioned_txn_watch(void* ph, const Key& key) noexcept;
// The collector's walk of the participant (ops_record.h): each slot's
// retired values not yet released, its pending values while open, its
// staged versions' while staged (under its partition's reader side, one
// partition at a time, when free at once).
int hash_map_monotonic_partitioned_txn_traverse(void* ph, VisitFn visit, void* arg) noexcept;

// --- participant protocol adapters -------------------------------------------------
//
// The txn_stage, txn_commit, txn_unstage and txn_reset slots (no group
// commit for a partitioned store). Stage, commit and unstage pin the guard
// around the workers below; commit releases retired values after the pin;
// reset runs its worker with no pin.

// 0; 1 staged already; 12; -4.
Status hash_set_monotonic_partitioned_txn_stage(OperationGuard* g, void* ph) noexcept;
Status hash_map_monotonic_partitioned_txn_stage(OperationGuard* g, void* ph) noexcept;
// 0; 1 not staged; -4.
Status hash_set_monotonic_partitioned_txn_commit(OperationGuard* g, void* ph) noexcept;
Status hash_map_monotonic_partitioned_txn_commit(OperationGuard* g, void* ph) noexcept;
// 0; 1 not staged; -2; 12.
Status hash_set_monotonic_partitioned_txn_unstage(OperationGuard* g, void* ph) noexcept;
Status hash_map_monotonic_partitioned_txn_unstage(OperationGuard* g, void* ph) noexcept;
// Every slot back to a fresh open state, partition by partition (all
// sixteen, each write counter raised). Always 0.
Status hash_set_monotonic_partitioned_txn_reset(OperationGuard* g, void* ph) noexcept;
Status hash_map_monotonic_partitioned_txn_reset(OperationGuard* g, void* ph) noexcept;

// --- workers of the stage, commit and unstage adapters ---------------------------
//
// Each takes the adapter's pin (pinned on the store's guard; the workers
// drop nothing, so it may be null for sets) and the participant handle. The
// adapters take no partition lock themselves. Reset is
// reset_partitioned_monotonic_participant_hash_set / _map
// (partitioned_participant.h), called with no lock or pin held.
//
// After commit_partitioned_rc_hash_map, once it has left its pin (and every
// lock), the adapter calls release_retired_partitioned_rc_hash_map: the
// committed values a commit replaced are retired into the participant
// (room reserved at stage), since dropping a held object under a partition
// lock or the pin could run Python code that re-enters the store. The set
// form exists for symmetry and releases nothing.

// Every touched slot staged, one partition at a time, ascending: 0 (state
// staged; an empty touched mask stages nothing); 1 the participant or a
// slot already staged;
// 12; -4 a watched key changed. On failure the slots staged by this call
// are taken back (their writes return to them under fresh sequence
// numbers), the participant stays open and its touched mask and writes are
// unchanged.
Status stage_partitioned_rc_hash_set(GuardPin* pin, void* ph) noexcept;
Status stage_partitioned_rc_hash_map(GuardPin* pin, void* ph) noexcept;
// Every touched partition held, ascending, from the first watch check to the
// last publication: 0 (everything published, one stamp per partition a key
// was staged in, touched mask 0, state open; an empty touched mask takes no
// lock; a participant that staged no key holds the touched partitions as
// reader only, so it draws no stamp and raises no write counter); 1 the
// participant or a touched slot is not staged; -4 a watched key changed. On
// 1 and -4 nothing is published and the participant stays as it was.
Status commit_partitioned_rc_hash_set(GuardPin* pin, void* ph) noexcept;
Status commit_partitioned_rc_hash_map(GuardPin* pin, void* ph) noexcept;
// Every touched slot's versions back in its pending table under a fresh
// sequence number, one partition at a time: 0 (state open); 1 the
// participant or a touched slot was not staged; -2 a staged version was missing; 12 a slot could not take
// its versions back (it stays staged). Touched mask, writes and watches are
// kept; on a non-zero status the participant's state stays staged and
// reset recovers it.
Status unstage_partitioned_rc_hash_set(GuardPin* pin, void* ph) noexcept;
Status unstage_partitioned_rc_hash_map(GuardPin* pin, void* ph) noexcept;
// Releases what commits retired. No partition lock or pin of the store may
// be held.
void release_retired_partitioned_rc_hash_set(void* ph) noexcept;
void release_retired_partitioned_rc_hash_map(void* ph) noexcept;

}  // namespace vk

#endif
