// The slot functions of the stamped ordered stores with sharing
// 'partitioned': a SortedSet or SortedMap of isolation 'snapshot',
// 'serializable' or 'strict_serializable' whose engine handle is a
// PartitionedStampedTreeStore (stamped_ordered_store.h: sixteen stamped
// trees, each under its own partition LockWord, sharing one CommitClock) and
// whose participant is a PartitionedSortedParticipantState
// (stamped_ordered_participant.h). The operations tables of records 17, 18,
// 21, 24, 27 and 30 (ordered_records.cpp) hold them.
//
// A key lives in partition_of_key(key). Every version carries a stamp of
// the one clock, so a reader at one stamp sees one consistent state across
// all sixteen partitions. Store-level reads see the clock's watermark of
// the moment; participants read at their registered snapshot over their
// own pending writes.
//
// Levels: the _sser one-key writes and batches return once their stamp is
// visible (the one-key writes waiting with their partition held, the
// batches after releasing theirs), the _si_ser ones at once; _ser_sser
// participant reads record what they read, _si ones do not; the
// strict_serializable commit waits for its own visibility, the others leave
// that wait to the participant's next operation. Everything else is shared.
//
// Invariants:
// - every partition's clock points at the store's shared clock;
// - a partition's live_count is the number of its keys present at the
//   newest committed state; size is their sum;
// - a version with pending_stamp belongs to a staged slot of an open
//   participant, whose reader stays registered until its versions have left
//   the store, or to a batch holding that partition's writer side; clear
//   refuses while any reader is registered and needs every writer side, so
//   it never meets either;
// - a commit (one-key write, batch, participant commit) holds the writer
//   side of every partition it publishes in from before its stamp is drawn
//   until the commit has ended, so under a partition's writer side the
//   newest committed version of a key is final (the watermark may still
//   hide it while a commit of another partition is in flight).
//
// Thread-safety and lock order: partition words ascending, always before
// the clock's word. The try_ forms take the same words as their blocking
// forms but only try them (a write's clock word too, in one hold for its
// whole commit), so they never wait. contains, get and the participant
// reads, erase and watch hold one partition's reader side; put, erase,
// setdefault one partition's writer side for the whole write; size all
// sixteen reader sides; clear all sixteen writer sides (the collector's
// clear only when all are free at once); traverse one reader side at a
// time; a batch the writer sides of the partitions it touches,
// together, from staging until its commit has ended; txn_open, txn_reset,
// stage, unstage, the commit's reclamation and the close of a staged
// participant one writer side at a time; the participant commit its
// touched partitions' writer sides together. Every writer release raises its
// partition's write counter (no cursor reads it any more); reads,
// watches and txn_put raise none. create and destroy take no lock: the
// caller owns the store then. A participant is used by one thread at a
// time (its transaction's lock).
//
// Held objects (engine/common/ownership.h): no slot drops one under a
// partition lock or its pin. Versions leaving a partition go into
// RetiredVersions or detached trees, freed after the locks and the pin;
// answers made for a write that is then refused, and pending values a
// participant replaces or discards, are destroyed after both as well.
//
// Handles: store and participant blocks come from new_handle_object and go
// back with delete_handle_object. A participant is opened in place in its
// block (its registration is linked by address).
#ifndef VELLUMKEEP_ENGINE_ORDERED_STAMPED_PARTITIONED_ORDERED_STORE_H
#define VELLUMKEEP_ENGINE_ORDERED_STAMPED_PARTITIONED_ORDERED_STORE_H

#include <cstdint>

#include "engine/common/key.h"
#include "engine/common/operation_guard.h"
#include "engine/common/ops_record.h"
#include "engine/common/results.h"
#include "engine/common/status.h"
#include "engine/common/value.h"

namespace vk {

// --- store slots ---------------------------------------------------------------

HandleResult sorted_set_stamped_partitioned_create(const KeyLayout* layout) noexcept;
HandleResult sorted_map_stamped_partitioned_create(const KeyLayout* layout) noexcept;
void sorted_set_stamped_partitioned_destroy(OperationGuard* g, void* h) noexcept;
void sorted_map_stamped_partitioned_destroy(OperationGuard* g, void* h) noexcept;
// Live keys of all sixteen partitions under all their reader sides (it may
// count a commit not yet visible at the watermark).
std::uint64_t sorted_set_stamped_partitioned_size(void* h) noexcept;
std::uint64_t sorted_map_stamped_partitioned_size(void* h) noexcept;
// 0, or 1 with nothing changed in any partition while any participant is
// open. Decided under all sixteen writer sides, so a participant opening
// meanwhile sees the store either whole or cleared. Store batches and
// traverse register no reader and never make it refuse.
Status sorted_set_stamped_partitioned_clear(OperationGuard* g, void* h) noexcept;
Status sorted_map_stamped_partitioned_clear(OperationGuard* g, void* h) noexcept;
// Reads at the watermark.
BoolResult sorted_set_stamped_partitioned_contains(void* h, const Key& key) noexcept;
BoolResult sorted_map_stamped_partitioned_contains(void* h, const Key& key) noexcept;
ValueResult sorted_map_stamped_partitioned_get(OperationGuard* g, void* h, const Key& key) noexcept;
// The caller's key stays with the caller; on 0 a map's value was taken.
Status sorted_set_stamped_partitioned_put_si_ser(OperationGuard* g, void* h, Key& key, Value* value) noexcept;
Status sorted_set_stamped_partitioned_put_sser(OperationGuard* g, void* h, Key& key, Value* value) noexcept;
Status sorted_map_stamped_partitioned_put_si_ser(OperationGuard* g, void* h, Key& key, Value* value) noexcept;
Status sorted_map_stamped_partitioned_put_sser(OperationGuard* g, void* h, Key& key, Value* value) noexcept;
// One stamp for the whole batch, whatever partitions it touches; the
// element given last for a key wins. -3 when a batch key gained a committed
// version after the batch's snapshot; on any failure nothing changed. The
// elements stay with the caller either way (the batch works on copies).
Status sorted_set_stamped_partitioned_add_batch_si_ser(OperationGuard* g, void* h, Key* keys,
                                                       std::uint64_t n) noexcept;
Status sorted_set_stamped_partitioned_add_batch_sser(OperationGuard* g, void* h, Key* keys,
                                                     std::uint64_t n) noexcept;
Status sorted_map_stamped_partitioned_put_batch_si_ser(OperationGuard* g, void* h, KeyValuePair* pairs,
                                                       std::uint64_t n) noexcept;
Status sorted_map_stamped_partitioned_put_batch_sser(OperationGuard* g, void* h, KeyValuePair* pairs,
                                                     std::uint64_t n) noexcept;
// Presence from the key's newest committed version (final under the
// partition's writer side): maps hand out the removed value, sets the
// integer 0; 2 when absent. 12 only with the store unchanged.
ValueResult sorted_set_stamped_partitioned_erase_si_ser(OperationGuard* g, void* h, const Key& key) noexcept;
ValueResult sorted_set_stamped_partitioned_erase_sser(OperationGuard* g, void* h, const Key& key) noexcept;
ValueResult sorted_map_stamped_partitioned_erase_si_ser(OperationGuard* g, void* h, const Key& key) noexcept;
ValueResult sorted_map_stamped_partitioned_erase_sser(OperationGuard* g, void* h, const Key& key) noexcept;
// The key's newest committed value, or the default once stored (taken from
// the caller then, left with it otherwise). Of threads racing to insert one
// key exactly one inserts and all receive its value. 12 only with the store
// unchanged and the default with the caller.
ValueResult sorted_map_stamped_partitioned_setdefault_si_ser(OperationGuard* g, void* h, const Key& key,
                                                             Value& default_value) noexcept;
ValueResult sorted_map_stamped_partitioned_setdefault_sser(OperationGuard* g, void* h, const Key& key,
                                                           Value& default_value) noexcept;
// Visits the held objects of every committed version, visible or kept for
// a reader (ops_record.h), partition by partition under each reader side;
// the first non-zero visit result ends the walk and is returned. Allocates
// nothing and registers nothing, so two walks over an unchanged store visit
// the same objects.
int sorted_map_stamped_partitioned_traverse(void* h, VisitFn visit, void* arg) noexcept;
// The collector's clear (ops_record.h): 0, or 140 with nothing changed when
// the sixteen writer sides are not all free at once.
Status sorted_map_stamped_partitioned_collector_clear(OperationGuard* g, void* h) noexcept;
// The idle drain of the deferred reclaims (ops_record.h): with drain false
// a look at every partition, with drain true one slice shared by the
// partitions that are due, each under its writer side.
bool sorted_set_stamped_partitioned_drain_reclaims(OperationGuard* g, void* h, IdleDrain& d) noexcept;
bool sorted_map_stamped_partitioned_drain_reclaims(OperationGuard* g, void* h, IdleDrain& d) noexcept;

// The non-blocking forms of the point operations (ops_record.h): 140 with
// nothing done when the key's partition word (size: any partition's) is held
// or awaited by a writer, or when a write cannot have the shared clock's
// word at once or, strict, would have to wait for another commit still in
// flight to become visible. Otherwise what the blocking forms do.
Status sorted_set_stamped_partitioned_try_size(void* h, std::uint64_t* size) noexcept;
Status sorted_map_stamped_partitioned_try_size(void* h, std::uint64_t* size) noexcept;
BoolResult sorted_set_stamped_partitioned_try_contains(void* h, const Key& key) noexcept;
BoolResult sorted_map_stamped_partitioned_try_contains(void* h, const Key& key) noexcept;
ValueResult sorted_map_stamped_partitioned_try_get(OperationGuard* g, void* h, const Key& key) noexcept;
Status sorted_set_stamped_partitioned_try_put_si_ser(OperationGuard* g, void* h, Key& key, Value* value) noexcept;
Status sorted_set_stamped_partitioned_try_put_sser(OperationGuard* g, void* h, Key& key, Value* value) noexcept;
Status sorted_map_stamped_partitioned_try_put_si_ser(OperationGuard* g, void* h, Key& key, Value* value) noexcept;
Status sorted_map_stamped_partitioned_try_put_sser(OperationGuard* g, void* h, Key& key, Value* value) noexcept;
ValueResult sorted_set_stamped_partitioned_try_erase_si_ser(OperationGuard* g, void* h, const Key& key) noexcept;
ValueResult sorted_set_stamped_partitioned_try_erase_sser(OperationGuard* g, void* h, const Key& key) noexcept;
ValueResult sorted_map_stamped_partitioned_try_erase_si_ser(OperationGuard* g, void* h, const Key& key) noexcept;
ValueResult sorted_map_stamped_partitioned_try_erase_sser(OperationGuard* g, void* h, const Key& key) noexcept;
ValueResult sorted_map_stamped_partitioned_try_setdefault_si_ser(OperationGuard* g, void* h, const Key& key,
                                                                 Value& default_value) noexcept;
ValueResult sorted_map_stamped_partitioned_try_setdefault_sser(OperationGuard* g, void* h, const Key& key,
                                                               Value& default_value) noexcept;

// --- participant slots -----------------------------------------------------------
//
// The handle is a PartitionedSortedParticipantState. Every slot but txn_open
// and txn_close first installs the snapshot after the participant's own
// last commit (waiting for it with no lock held).

HandleResult sorted_set_stamped_partitioned_txn_open(void* h) noexcept;
HandleResult sorted_map_stamped_partitioned_txn_open(void* h) noexcept;
// Never waits for the participant's own commit.
void sorted_set_stamped_partitioned_txn_close(OperationGuard* g, void* ph) noexcept;
void sorted_map_stamped_partitioned_txn_close(OperationGuard* g, void* ph) noexcept;
// The collector's walk of the participant's own writes (ops_record.h), slot
// by slot: an open slot's pending values, a staged slot's versions under
// its partition's reader side (one partition at a time).
int sorted_map_stamped_partitioned_txn_traverse(void* ph, VisitFn visit, void* arg) noexcept;
BoolResult sorted_set_stamped_partitioned_txn_contains_si(void* ph, const Key& key) noexcept;
BoolResult sorted_set_stamped_partitioned_txn_contains_ser_sser(void* ph, const Key& key) noexcept;
BoolResult sorted_map_stamped_partitioned_txn_contains_si(void* ph, const Key& key) noexcept;
BoolResult sorted_map_stamped_partitioned_txn_contains_ser_sser(void* ph, const Key& key) noexcept;
ValueResult sorted_map_stamped_partitioned_txn_get_si(OperationGuard* g, void* ph, const Key& key) noexcept;
ValueResult sorted_map_stamped_partitioned_txn_get_ser_sser(OperationGuard* g, void* ph, const Key& key) noexcept;
// 1 when staged. On 0 the key (and value) were taken, a replaced pending
// value left in the caller's record.
Status sorted_set_stamped_partitioned_txn_put(OperationGuard* g, void* ph, Key& key, Value* value) noexcept;
Status sorted_map_stamped_partitioned_txn_put(OperationGuard* g, void* ph, Key& key, Value* value) noexcept;
// 1 when staged; 2 when the participant sees the key absent.
Status sorted_set_stamped_partitioned_txn_erase_si(OperationGuard* g, void* ph, const Key& key) noexcept;
Status sorted_set_stamped_partitioned_txn_erase_ser_sser(OperationGuard* g, void* ph, const Key& key) noexcept;
Status sorted_map_stamped_partitioned_txn_erase_si(OperationGuard* g, void* ph, const Key& key) noexcept;
Status sorted_map_stamped_partitioned_txn_erase_ser_sser(OperationGuard* g, void* ph, const Key& key) noexcept;
// Every level records the watched key; 1 when staged. Both layouts.
Status sorted_stamped_partitioned_txn_watch(void* ph, const Key& key) noexcept;
// 0; 1 staged already; 12; -3 / -4 / -5; on failure open with its writes.
Status sorted_set_stamped_partitioned_txn_stage(OperationGuard* g, void* ph) noexcept;
Status sorted_map_stamped_partitioned_txn_stage(OperationGuard* g, void* ph) noexcept;
// 0; 1 not staged; -3 / -4 / -5 (still staged). _si_ser for the snapshot
// and serializable tables (the wait for visibility left to the next
// operation), _sser for the strict ones.
Status sorted_set_stamped_partitioned_txn_commit_si_ser(OperationGuard* g, void* ph) noexcept;
Status sorted_set_stamped_partitioned_txn_commit_sser(OperationGuard* g, void* ph) noexcept;
Status sorted_map_stamped_partitioned_txn_commit_si_ser(OperationGuard* g, void* ph) noexcept;
Status sorted_map_stamped_partitioned_txn_commit_sser(OperationGuard* g, void* ph) noexcept;
// Allocates nothing: 0, 1 or -2, never 12.
Status sorted_set_stamped_partitioned_txn_unstage(OperationGuard* g, void* ph) noexcept;
Status sorted_map_stamped_partitioned_txn_unstage(OperationGuard* g, void* ph) noexcept;
// Always 0.
Status sorted_set_stamped_partitioned_txn_reset(OperationGuard* g, void* ph) noexcept;
Status sorted_map_stamped_partitioned_txn_reset(OperationGuard* g, void* ph) noexcept;

}  // namespace vk

#endif
