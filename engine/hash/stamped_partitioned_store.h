// The engine side of a HashSet or HashMap of isolation 'snapshot',
// 'serializable' or 'strict_serializable' and sharing 'partitioned'
// (operations tables hash_set_snapshot_partitioned_ops,
// hash_set_serializable_partitioned_ops,
// hash_set_strict_serializable_partitioned_ops and their hash_map_
// counterparts): the slot functions of the store and of its participants,
// and the stage, unstage and commit workers of the participants.
//
// The store is a PartitionedStampedHashStore (partitioned_participant.h):
// sixteen StampedTables, each under its own partition LockWord, and one
// CommitClock they share. A key lives in partition_of_key(key). Every
// version carries a stamp of the one clock, so a reader at one stamp sees one
// consistent state across partitions, and the store keeps its full
// isolation level. Store-level reads see the clock's watermark, which
// reaches a stamp only once every commit with a smaller stamp has finished,
// in whatever partitions; a participant reads at its registered snapshot
// over its own pending writes (partitioned_participant.h).
//
// Levels: strict_serializable one-key writes return once their stamp is
// visible (waiting, with the key's partition held, for commits of other
// partitions with smaller stamps), its batches and participant commits wait
// after releasing their partitions; the other levels never wait there, and
// a participant's next operation waits for its own last commit instead.
// Participants of serializable and strict_serializable stores record their
// point reads.
//
// Invariants:
// - every partition's clock points at the store's shared clock;
// - a staged version exists only for a staged slot of an open participant,
//   which keeps its reader registered, so `clear` (refused while any reader
//   is registered) never meets one; of the store-level operations only
//   the set-algebra walks (hash_set_algebra.h) register a reader, so open
//   participants and walks in progress are what refuse a clear (the
//   collector's clear refuses for no reader and keeps staged versions);
// - a commit (one-key write, batch, participant commit) holds the writer
//   side of every partition it publishes in from before its stamp is drawn
//   until it has ended, so a writer of partition p finds every commit in p
//   finished, and the newest committed version of a key is final there.
//
// Thread-safety and lock order: partition words are taken ascending, always
// before the clock's word and never while holding it. Point reads hold the
// key's partition as reader; one-key writes hold it as writer for the whole
// write; size holds all sixteen reader sides, clear all sixteen writer
// sides (the collector's clear only when all are free at once); traverse
// one partition at a time as reader; batches and
// participant commits the writer sides of the partitions they touch, all at
// once (a participant commit that wrote nothing their reader sides); stage, unstage, the commit's reclamation pass, open, reset and
// close one partition at a time. Every writer release raises the
// partition's write counter. Nothing waits for visibility holding a
// partition except the strict one-key writes, which wait only for commits
// that already hold every partition they need. create and destroy take no
// lock: the caller owns the store then. A participant is used by one thread
// at a time (its transaction's lock).
//
// Held objects: as in the locked stores (stamped_locked_store.h); no slot
// drops one under a partition lock or its pin except through releases
// reserved on the pin first.
//
// Handles: the store and participant blocks come from new_handle_object
// (host.h); the handles are their addresses. A participant is opened in
// place in its block (its registration is linked by address).
#ifndef VELLUMKEEP_ENGINE_HASH_STAMPED_PARTITIONED_STORE_H
#define VELLUMKEEP_ENGINE_HASH_STAMPED_PARTITIONED_STORE_H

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
//
// Forms ending _si_ser serve the snapshot and serializable tables, _sser the
// strict_serializable ones.

HandleResult hash_set_stamped_partitioned_create(const KeyLayout* layout) noexcept;
HandleResult hash_map_stamped_partitioned_create(const KeyLayout* layout) noexcept;
void hash_set_stamped_partitioned_destroy(OperationGuard* g, void* h) noexcept;
void hash_map_stamped_partitioned_destroy(OperationGuard* g, void* h) noexcept;
// Live keys of all sixteen partitions, added up under all their reader
// sides (so it may count a commit not yet visible at the watermark).
std::uint64_t hash_set_stamped_partitioned_size(void* h) noexcept;
std::uint64_t hash_map_stamped_partitioned_size(void* h) noexcept;
// 0, or 1 with nothing changed in any partition while any reader (an open
// participant) is registered.
Status hash_set_stamped_partitioned_clear(OperationGuard* g, void* h) noexcept;
Status hash_map_stamped_partitioned_clear(OperationGuard* g, void* h) noexcept;
// Reads at the watermark.
BoolResult hash_set_stamped_partitioned_contains(void* h, const Key& key) noexcept;
BoolResult hash_map_stamped_partitioned_contains(void* h, const Key& key) noexcept;
ValueResult hash_map_stamped_partitioned_get(OperationGuard* g, void* h, const Key& key) noexcept;
// The caller's key stays with the caller; on 0 a map's value was taken, or
// swapped with the one it replaced (the caller destroys its record either
// way: engine/common/ownership.h).
Status hash_set_stamped_partitioned_put_si_ser(OperationGuard* g, void* h, Key& key, Value* value) noexcept;
Status hash_set_stamped_partitioned_put_sser(OperationGuard* g, void* h, Key& key, Value* value) noexcept;
Status hash_map_stamped_partitioned_put_si_ser(OperationGuard* g, void* h, Key& key, Value* value) noexcept;
Status hash_map_stamped_partitioned_put_sser(OperationGuard* g, void* h, Key& key, Value* value) noexcept;
// One stamp for the whole batch, whatever partitions it touches; a later
// element of a key wins. On failure nothing changed and every element is as
// the caller passed it.
Status hash_set_stamped_partitioned_add_batch_si_ser(OperationGuard* g, void* h, Key* keys,
                                                     std::uint64_t n) noexcept;
Status hash_set_stamped_partitioned_add_batch_sser(OperationGuard* g, void* h, Key* keys,
                                                   std::uint64_t n) noexcept;
Status hash_map_stamped_partitioned_put_batch_si_ser(OperationGuard* g, void* h, KeyValuePair* pairs,
                                                     std::uint64_t n) noexcept;
Status hash_map_stamped_partitioned_put_batch_sser(OperationGuard* g, void* h, KeyValuePair* pairs,
                                                   std::uint64_t n) noexcept;
// Presence (and the removed value) from the key's newest committed version:
// maps hand out the removed value, sets the integer 0; 2 when absent. A map
// whose value cannot be copied out answers 12 and keeps the key.
ValueResult hash_set_stamped_partitioned_erase_si_ser(OperationGuard* g, void* h, const Key& key) noexcept;
ValueResult hash_set_stamped_partitioned_erase_sser(OperationGuard* g, void* h, const Key& key) noexcept;
ValueResult hash_map_stamped_partitioned_erase_si_ser(OperationGuard* g, void* h, const Key& key) noexcept;
ValueResult hash_map_stamped_partitioned_erase_sser(OperationGuard* g, void* h, const Key& key) noexcept;
// The key's newest committed value, or the default once stored (taken from
// the caller then; left with it when the key was present). Of threads
// racing to insert one key exactly one inserts and all receive its value.
ValueResult hash_map_stamped_partitioned_setdefault_si_ser(OperationGuard* g, void* h, const Key& key,
                                                           Value& default_value) noexcept;
ValueResult hash_map_stamped_partitioned_setdefault_sser(OperationGuard* g, void* h, const Key& key,
                                                         Value& default_value) noexcept;
// Visits the held objects of every committed version, visible or kept for
// a reader (ops_record.h), one partition at a time under its reader side;
// the first non-zero visit result ends the walk and is returned. Cannot
// fail.
int hash_map_stamped_partitioned_traverse(void* h, VisitFn visit, void* arg) noexcept;
// The collector's clear (ops_record.h): 0, 140 when the sixteen writer sides
// are not all free at once, 12; nothing changed unless 0.
Status hash_map_stamped_partitioned_collector_clear(OperationGuard* g, void* h) noexcept;
// The idle drain of the deferred reclaims (ops_record.h): with drain false
// a look at every partition, with drain true one slice shared by the
// partitions that are due, each under its writer side.
bool hash_set_stamped_partitioned_drain_reclaims(OperationGuard* g, void* h, IdleDrain& d) noexcept;
bool hash_map_stamped_partitioned_drain_reclaims(OperationGuard* g, void* h, IdleDrain& d) noexcept;

// Non-blocking forms (ops_record.h): 140 with nothing changed where the
// blocking form would wait for a partition word or the shared clock's word
// (which writers of other partitions and participants' (un)registrations
// hold without any partition lock) or grow or shrink a table; a strict
// write also where another commit is in flight, since its wait for
// visibility would follow. The writing forms also answer 140 when given a
// guard, as in the locked stores.
Status hash_set_stamped_partitioned_try_size(void* h, std::uint64_t* size) noexcept;
Status hash_map_stamped_partitioned_try_size(void* h, std::uint64_t* size) noexcept;
BoolResult hash_set_stamped_partitioned_try_contains(void* h, const Key& key) noexcept;
BoolResult hash_map_stamped_partitioned_try_contains(void* h, const Key& key) noexcept;
ValueResult hash_map_stamped_partitioned_try_get(OperationGuard* g, void* h, const Key& key) noexcept;
Status hash_set_stamped_partitioned_try_put_si_ser(OperationGuard* g, void* h, Key& key,
                                                  Value* value) noexcept;
Status hash_set_stamped_partitioned_try_put_sser(OperationGuard* g, void* h, Key& key,
                                                  Value* value) noexcept;
Status hash_map_stamped_partitioned_try_put_si_ser(OperationGuard* g, void* h, Key& key,
                                                  Value* value) noexcept;
Status hash_map_stamped_partitioned_try_put_sser(OperationGuard* g, void* h, Key& key,
                                                  Value* value) noexcept;
ValueResult hash_set_stamped_partitioned_try_erase_si_ser(OperationGuard* g, void* h,
                                                       const Key& key) noexcept;
ValueResult hash_set_stamped_partitioned_try_erase_sser(OperationGuard* g, void* h,
                                                       const Key& key) noexcept;
ValueResult hash_map_stamped_partitioned_try_erase_si_ser(OperationGuard* g, void* h,
                                                       const Key& key) noexcept;
ValueResult hash_map_stamped_partitioned_try_erase_sser(OperationGuard* g, void* h,
                                                       const Key& key) noexcept;
ValueResult hash_map_stamped_partitioned_try_setdefault_si_ser(OperationGuard* g, void* h, const Key& key,
                                                          Value& default_value) noexcept;
ValueResult hash_map_stamped_partitioned_try_setdefault_sser(OperationGuard* g, void* h, const Key& key,
                                                          Value& default_value) noexcept;

// --- participant slots -----------------------------------------------------------
//
// The handle is a PartitionedParticipantState. Every slot but txn_open and
// txn_close first installs the snapshot after the participant's own last
// commit (waiting for it with no lock held). Forms ending _si serve the
// snapshot tables, _ser_sser the serializable and strict ones (point reads
// recorded first, their partition marked touched).

HandleResult hash_set_stamped_partitioned_txn_open(void* h) noexcept;
HandleResult hash_map_stamped_partitioned_txn_open(void* h) noexcept;
// Staged versions leave their partitions one partition at a time; never
// waits for the participant's own commit.
void hash_set_stamped_partitioned_txn_close(OperationGuard* g, void* ph) noexcept;
void hash_map_stamped_partitioned_txn_close(OperationGuard* g, void* ph) noexcept;
BoolResult hash_set_stamped_partitioned_txn_contains_si(void* ph, const Key& key) noexcept;
BoolResult hash_set_stamped_partitioned_txn_contains_ser_sser(void* ph, const Key& key) noexcept;
BoolResult hash_map_stamped_partitioned_txn_contains_si(void* ph, const Key& key) noexcept;
BoolResult hash_map_stamped_partitioned_txn_contains_ser_sser(void* ph, const Key& key) noexcept;
ValueResult hash_map_stamped_partitioned_txn_get_si(OperationGuard* g, void* ph, const Key& key) noexcept;
ValueResult hash_map_stamped_partitioned_txn_get_ser_sser(OperationGuard* g, void* ph, const Key& key) noexcept;
// 1 when staged. Ownership as put_participant_value_hash_map.
Status hash_set_stamped_partitioned_txn_put(OperationGuard* g, void* ph, Key& key, Value* value) noexcept;
Status hash_map_stamped_partitioned_txn_put(OperationGuard* g, void* ph, Key& key, Value* value) noexcept;
// 1 when staged; 2 when the participant sees the key absent (its partition
// is marked touched all the same).
Status hash_set_stamped_partitioned_txn_erase_si(OperationGuard* g, void* ph, const Key& key) noexcept;
Status hash_set_stamped_partitioned_txn_erase_ser_sser(OperationGuard* g, void* ph, const Key& key) noexcept;
Status hash_map_stamped_partitioned_txn_erase_si(OperationGuard* g, void* ph, const Key& key) noexcept;
Status hash_map_stamped_partitioned_txn_erase_ser_sser(OperationGuard* g, void* ph, const Key& key) noexcept;
// Records the key as a point read at every level; 1 when staged.
Status hash_set_stamped_partitioned_txn_watch(void* ph, const Key& key) noexcept;
Status hash_map_stamped_partitioned_txn_watch(void* ph, const Key& key) noexcept;
// The collector's walk of the participant (ops_record.h): each slot's
// pending values while open, those it placed in its partition while staged
// (under that partition's reader side, one partition at a time, when free
// at once).
int hash_map_stamped_partitioned_txn_traverse(void* ph, VisitFn visit, void* arg) noexcept;

// --- participant protocol adapters -------------------------------------------------
//
// The txn_stage, txn_commit, txn_unstage and txn_reset slots (a partitioned
// store offers no group commit, so no txn_validate, txn_publish or
// txn_release). Each pins the guard around the worker below, which takes the
// partition locks itself.

// 0; 1 staged already; 12; -3 / -4 / -5.
Status hash_set_stamped_partitioned_txn_stage(OperationGuard* g, void* ph) noexcept;
Status hash_map_stamped_partitioned_txn_stage(OperationGuard* g, void* ph) noexcept;
// 0; 1 not staged; -3 / -4 / -5; 12. The snapshot and serializable tables
// use the _si_ser form (no wait for visibility), the strict ones _sser.
Status hash_set_stamped_partitioned_txn_commit_si_ser(OperationGuard* g, void* ph) noexcept;
Status hash_set_stamped_partitioned_txn_commit_sser(OperationGuard* g, void* ph) noexcept;
Status hash_map_stamped_partitioned_txn_commit_si_ser(OperationGuard* g, void* ph) noexcept;
Status hash_map_stamped_partitioned_txn_commit_sser(OperationGuard* g, void* ph) noexcept;
// 0; 1 not staged; -2; 12.
Status hash_set_stamped_partitioned_txn_unstage(OperationGuard* g, void* ph) noexcept;
Status hash_map_stamped_partitioned_txn_unstage(OperationGuard* g, void* ph) noexcept;
// After the participant's own last commit is visible: one fresh snapshot,
// every slot emptied and given a fresh sequence number, partition by
// partition (all sixteen, each write counter raised), staged versions
// taken back out of the store. Always 0.
Status hash_set_stamped_partitioned_txn_reset(OperationGuard* g, void* ph) noexcept;
Status hash_map_stamped_partitioned_txn_reset(OperationGuard* g, void* ph) noexcept;

// --- workers of the stage, unstage and commit adapters ------------------------------
//
// Each takes the adapter's pin (on the store's guard; null for stores that
// hold no objects) and the participant handle, and takes the partition
// locks itself. The reset worker is reset_partitioned_participant_hash_*
// (partitioned_participant.h).

// 0 staged; 1 staged already; 12; -3 / -4 / -5 validation. A failure in one
// touched partition takes back what the earlier ones staged: the
// participant is open with its pending writes, nothing of it in the store.
Status stage_partitioned_hash_set(GuardPin* pin, void* ph) noexcept;
Status stage_partitioned_hash_map(GuardPin* pin, void* ph) noexcept;
// 0; 1 the participant or a touched slot was not staged; -2 / 12 as the
// single-slot unstage
// (the last failure is returned, the participant stays staged). The touched
// partitions are kept, so the participant can stage again.
Status unstage_partitioned_hash_set(GuardPin* pin, void* ph) noexcept;
Status unstage_partitioned_hash_map(GuardPin* pin, void* ph) noexcept;
// Validation and publication under one hold of every touched partition,
// under one stamp: 0; 1 the participant or a touched slot is not staged;
// -3 / -4 / -5 conflicts; 12 no room for the releases of reclamation. Only
// 0 changes anything; on failure the participant stays staged. The plain
// forms (snapshot, serializable) return without waiting for visibility and
// the participant's next operation waits for it; the _waiting forms
// (strict) return once the commit is visible. After validation a set
// slot's adds of members present in the committed state are dropped
// (drop_unchanging_adds_hash_set); only partitions where something is
// published raise their write counters, and a commit left with nothing to
// publish draws no stamp and takes a fresh snapshot at once. A participant
// that staged no key (it only read) is validated under the touched
// partitions' reader sides and publishes nothing: no stamp, no write
// counter raised, a fresh snapshot at once.
Status commit_partitioned_hash_set(GuardPin* pin, void* ph) noexcept;
Status commit_partitioned_hash_map(GuardPin* pin, void* ph) noexcept;
Status commit_partitioned_hash_set_waiting(GuardPin* pin, void* ph) noexcept;
Status commit_partitioned_hash_map_waiting(GuardPin* pin, void* ph) noexcept;

}  // namespace vk

#endif
