// The slot functions of the 'read_committed' ordered stores: a SortedSet or
// SortedMap of isolation 'monotonic_atomic_view' and sharing 'partitioned',
// whose engine handle is a PartitionedMonotonicTreeStore
// (monotonic_tree_store.h) and whose participant is a
// PartitionedMonotonicTreeParticipantState (monotonic_ordered_partitioned.h).
// The operations tables sorted_set_read_committed_partitioned_ops and
// sorted_map_read_committed_partitioned_ops (ordered_records.cpp) hold them.
//
// Sixteen monotonic partitions, each under its own lock word, and no commit
// clock: a key lives in partition_of_key(key), whose counters give its
// writes their sequence numbers and stamps. Store-level writes are
// published at once in the key's partition; a batch and a participant's
// commit publish partition by partition under the writer sides of all the
// partitions they touch, held together, so an observer of all sixteen
// (size) sees all of one or none of it, while reads of single partitions
// may see part of it.
//
// Invariants: the store's size is the sum over the partitions of entries -
// tombstones; store writes never commit erase markers and never leave a
// pending version behind, so only a staged participant makes clear refuse;
// every release of a partition's writer side raises its write counter
// (also for an absent-key erase, a setdefault that wrote nothing and a
// refused clear); reads never raise one.
//
// Thread-safety and lock order: point operations hold their key's partition
// alone (reads as reader, writes as writer). size holds all sixteen as
// reader, clear all sixteen as writer, both taken 0 to 15. traverse, txn_open,
// stage, unstage, reset and the close of a staged participant hold one
// partition at a time; commit and the batches hold their touched partitions
// together, taken ascending. No slot holds a lock of another store. create
// and destroy take no lock: the caller owns the store then. A participant
// is driven by one thread at a time (its transaction's lock).
//
// Held objects (engine/common/ownership.h): no slot drops one under a
// partition lock or its pin. put leaves the replaced value in the caller's
// record, erase moves the removed value into its result, clear detaches the
// partitions and frees them after the locks and the pin, commits and
// pending erases retire replaced values into the participant, which is
// emptied after the pin, and batches and teardown free what they own after
// leaving both.
//
// Handles: store and participant blocks come from new_handle_object and go
// back with delete_handle_object.
#ifndef VELLUMKEEP_ENGINE_ORDERED_RC_PARTITIONED_ORDERED_STORE_H
#define VELLUMKEEP_ENGINE_ORDERED_RC_PARTITIONED_ORDERED_STORE_H

#include <cstdint>

#include "engine/common/key.h"
#include "engine/common/operation_guard.h"
#include "engine/common/ops_record.h"
#include "engine/common/results.h"
#include "engine/common/status.h"
#include "engine/common/value.h"

namespace vk {

// --- store slots ---------------------------------------------------------------

HandleResult sorted_set_rc_partitioned_create(const KeyLayout* layout) noexcept;
HandleResult sorted_map_rc_partitioned_create(const KeyLayout* layout) noexcept;
void sorted_set_rc_partitioned_destroy(OperationGuard* g, void* h) noexcept;
void sorted_map_rc_partitioned_destroy(OperationGuard* g, void* h) noexcept;
// The length at one moment: all sixteen partitions held as reader.
std::uint64_t sorted_set_rc_partitioned_size(void* h) noexcept;
std::uint64_t sorted_map_rc_partitioned_size(void* h) noexcept;
// All sixteen partitions held as writer: 1, with nothing changed in any
// partition, while a staged participant has a version in any of them; else
// 0 with every partition emptied. Every counter is raised either way.
Status sorted_set_rc_partitioned_clear(OperationGuard* g, void* h) noexcept;
Status sorted_map_rc_partitioned_clear(OperationGuard* g, void* h) noexcept;
BoolResult sorted_set_rc_partitioned_contains(void* h, const Key& key) noexcept;
BoolResult sorted_map_rc_partitioned_contains(void* h, const Key& key) noexcept;
ValueResult sorted_map_rc_partitioned_get(OperationGuard* g, void* h, const Key& key) noexcept;
Status sorted_set_rc_partitioned_put(OperationGuard* g, void* h, Key& key, Value* value) noexcept;
Status sorted_map_rc_partitioned_put(OperationGuard* g, void* h, Key& key, Value* value) noexcept;
// A batch lands whole or not at all: copies of the elements become a
// temporary participant's writes (the element given last for a key wins),
// which is staged and published under the writer sides of the partitions it
// touches, held together. 12 with no key written and the elements as the
// caller passed them. An empty batch answers 0 at once.
Status sorted_set_rc_partitioned_add_batch(OperationGuard* g, void* h, Key* keys, std::uint64_t n) noexcept;
Status sorted_map_rc_partitioned_put_batch(OperationGuard* g, void* h, KeyValuePair* pairs,
                                           std::uint64_t n) noexcept;
// Maps hand out the removed value (moved, so the erase never fails once
// found), sets the integer 0; 2 when absent.
ValueResult sorted_set_rc_partitioned_erase(OperationGuard* g, void* h, const Key& key) noexcept;
ValueResult sorted_map_rc_partitioned_erase(OperationGuard* g, void* h, const Key& key) noexcept;
// A copy of the value stored for the key after the call; the copies it may
// need are made before the partition changes, so 12 changes nothing.
ValueResult sorted_map_rc_partitioned_setdefault(OperationGuard* g, void* h, const Key& key,
                                                 Value& default_value) noexcept;
// Partitions 0 to 15, each as reader in turn; stops at the first non-zero
// visit result and returns it.
int sorted_map_rc_partitioned_traverse(void* h, VisitFn visit, void* arg) noexcept;

// The non-blocking forms of the point operations (ops_record.h):
// would_block_k with nothing done when a word they need is held or awaited
// by a writer.
Status sorted_rc_partitioned_try_size(void* h, std::uint64_t* size) noexcept;
BoolResult sorted_set_rc_partitioned_try_contains(void* h, const Key& key) noexcept;
BoolResult sorted_map_rc_partitioned_try_contains(void* h, const Key& key) noexcept;
ValueResult sorted_map_rc_partitioned_try_get(OperationGuard* g, void* h, const Key& key) noexcept;
Status sorted_set_rc_partitioned_try_put(OperationGuard* g, void* h, Key& key, Value* value) noexcept;
Status sorted_map_rc_partitioned_try_put(OperationGuard* g, void* h, Key& key, Value* value) noexcept;
ValueResult sorted_set_rc_partitioned_try_erase(OperationGuard* g, void* h, const Key& key) noexcept;
ValueResult sorted_map_rc_partitioned_try_erase(OperationGuard* g, void* h, const Key& key) noexcept;
ValueResult sorted_map_rc_partitioned_try_setdefault(OperationGuard* g, void* h, const Key& key,
                                                     Value& default_value) noexcept;

// --- participant slots -----------------------------------------------------------
//
// Reads follow the participant's own pending write of the key, else the
// key's committed version, in either state (after stage the pending trees
// are empty). Writes, erases and watches of a staged participant answer 1
// and change nothing. There is no txn_validate / txn_publish: a transaction
// commits these participants in turn.

// The block is allocated first, then every slot opened under its
// partition's writer side, one at a time. 12 with nothing opened.
HandleResult sorted_set_rc_partitioned_txn_open(void* h) noexcept;
HandleResult sorted_map_rc_partitioned_txn_open(void* h) noexcept;
void sorted_set_rc_partitioned_txn_close(OperationGuard* g, void* ph) noexcept;
void sorted_map_rc_partitioned_txn_close(OperationGuard* g, void* ph) noexcept;
// The collector's walk of the participant's own writes (ops_record.h), slot
// by slot: its retired values, an open slot's pending values, a staged
// slot's chain versions under its partition's reader side (one partition
// at a time).
int sorted_map_rc_partitioned_txn_traverse(void* ph, VisitFn visit, void* arg) noexcept;
BoolResult sorted_set_rc_partitioned_txn_contains(void* ph, const Key& key) noexcept;
BoolResult sorted_map_rc_partitioned_txn_contains(void* ph, const Key& key) noexcept;
ValueResult sorted_map_rc_partitioned_txn_get(OperationGuard* g, void* ph, const Key& key) noexcept;
Status sorted_set_rc_partitioned_txn_put(OperationGuard* g, void* ph, Key& key, Value* value) noexcept;
Status sorted_map_rc_partitioned_txn_put(OperationGuard* g, void* ph, Key& key, Value* value) noexcept;
Status sorted_set_rc_partitioned_txn_erase(OperationGuard* g, void* ph, const Key& key) noexcept;
Status sorted_map_rc_partitioned_txn_erase(OperationGuard* g, void* ph, const Key& key) noexcept;
Status sorted_set_rc_partitioned_txn_watch(void* ph, const Key& key) noexcept;
Status sorted_map_rc_partitioned_txn_watch(void* ph, const Key& key) noexcept;
// stage_rc_sorted_*: 0; 1; -4; 12 (open with every write pending).
Status sorted_set_rc_partitioned_txn_stage(OperationGuard* g, void* ph) noexcept;
Status sorted_map_rc_partitioned_txn_stage(OperationGuard* g, void* ph) noexcept;
// commit_rc_sorted_*: 0; 1; -4 (still staged).
Status sorted_set_rc_partitioned_txn_commit(OperationGuard* g, void* ph) noexcept;
Status sorted_map_rc_partitioned_txn_commit(OperationGuard* g, void* ph) noexcept;
// unstage_rc_sorted_*: 0; 1; -2; 12 (still staged, nothing changed).
Status sorted_set_rc_partitioned_txn_unstage(OperationGuard* g, void* ph) noexcept;
Status sorted_map_rc_partitioned_txn_unstage(OperationGuard* g, void* ph) noexcept;
// Every partition, 0 to 15, under its writer side; everything discarded and
// every slot given a fresh sequence number. Always 0.
Status sorted_set_rc_partitioned_txn_reset(OperationGuard* g, void* ph) noexcept;
Status sorted_map_rc_partitioned_txn_reset(OperationGuard* g, void* ph) noexcept;

}  // namespace vk

#endif
