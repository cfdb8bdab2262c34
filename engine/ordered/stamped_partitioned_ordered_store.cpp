// Slot functions of the partitioned stamped ordered stores. Each set/map
// pair is one template over IsMap, and the levels are template arguments too
// (Wait: strict writes and commits; Ser: participant reads go into the read
// set); the named functions at the end are the slots.
//
// Three things differ from the locked stamped stores because commits of
// other partitions may still be publishing with smaller stamps:
// - erase and setdefault decide presence by the key's newest committed
//   version, not by the watermark: under the partition's writer side every
//   commit in that partition has ended, so that version is final, while the
//   watermark may still hide it (two racing setdefaults would otherwise
//   both insert, the second replacing the first's value after it was
//   handed out);
// - a batch publishes in several partitions: it takes every partition it
//   touches (ascending) before validating, and holds them until its commit
//   has ended, so it lands whole or not at all and a clear can never fall
//   between its partitions;
// - clear takes all sixteen writer sides before deciding, so a refused
//   clear changes nothing and a participant that registers meanwhile finds
//   the store either whole or cleared.
//
// Failure before change: every one-key write makes all of its copies (the
// key its version keeps, and for erase and setdefault the value it hands
// out) before it places anything, so 12 always comes with the store as it
// was. Batches reserve every node and key copy before any lock and take
// the elements' values only once nothing can fail.
//
// Non-blocking forms: the point operations take Try (ops_record.h's try_
// slots). Their partition word (size: all sixteen) is then only tried, and a
// write commits through try_write_key_at_once (stamped_ordered_try_write.h),
// which never waits for the clock's word nor, strict, for visibility behind
// another partition's commit; either refusal is 140 with nothing changed.
// Once the partition is held the rest is bounded and waits for nothing.
//
// Held objects: nothing taken out of a partition under its lock is
// destroyed before the locks and the pin are left (RetiredVersions,
// detached trees, answers in the frame, replaced pending values).
#include "engine/ordered/stamped_partitioned_ordered_store.h"

#include <cstddef>

#include "engine/common/commit_clock.h"
#include "engine/common/deferred_reclaims.h"
#include "engine/common/host.h"
#include "engine/common/lock_word.h"
#include "engine/common/partitions.h"
#include "engine/ordered/ordered_participant_traverse.h"
#include "engine/ordered/stamped_tree_collector.h"
#include "engine/ordered/sorted_batch.h"
#include "engine/ordered/stamped_batch.h"
#include "engine/ordered/stamped_ordered_in_place.h"
#include "engine/ordered/stamped_ordered_participant.h"
#include "engine/ordered/stamped_ordered_publish.h"
#include "engine/ordered/stamped_ordered_store.h"
#include "engine/ordered/stamped_ordered_try_write.h"
#include "engine/ordered/stamped_ordered_write.h"
#include "engine/ordered/version_tree.h"

namespace vk {

namespace {

template <bool M>
using Store = PartitionedStampedTreeStore<M>;
template <bool M>
using Participant = PartitionedSortedParticipantState<M>;
template <bool M>
using State = SortedParticipantState<M>;

// txn_watch serves both layouts through the set form: what it touches (the
// store's locks and clock, the participant's registration, awaited stamp,
// touched mask, state and every slot's snapshot and read set) sits at the
// same place in either.
static_assert(sizeof(StampedTree<false>) == sizeof(StampedTree<true>));
static_assert(offsetof(Store<false>, locks) == offsetof(Store<true>, locks));
static_assert(offsetof(Store<false>, shared_clock) == offsetof(Store<true>, shared_clock));
static_assert(sizeof(State<false>) == sizeof(State<true>));
static_assert(offsetof(State<false>, read_set) == offsetof(State<true>, read_set));
static_assert(offsetof(State<false>, read_set_state) == offsetof(State<true>, read_set_state));
static_assert(offsetof(State<false>, snapshot) == offsetof(State<true>, snapshot));
static_assert(offsetof(Participant<false>, slots) == offsetof(Participant<true>, slots));
static_assert(offsetof(Participant<false>, touched_mask) == offsetof(Participant<true>, touched_mask));
static_assert(offsetof(Participant<false>, state) == offsetof(Participant<true>, state));
static_assert(offsetof(Participant<false>, registration) == offsetof(Participant<true>, registration));
static_assert(offsetof(Participant<false>, awaited_stamp) == offsetof(Participant<true>, awaited_stamp));

template <bool M>
inline Store<M>& store_of(void* h) noexcept {
  return *static_cast<Store<M>*>(h);
}
template <bool M>
inline Participant<M>& participant_of(void* ph) noexcept {
  return *static_cast<Participant<M>*>(ph);
}

// A result with no payload to own (the value an empty int).
inline ValueResult status_only(Status s) noexcept {
  ValueResult r;
  r.value = default_construct_value();
  r.status = s;
  return r;
}

// --- store slots ---------------------------------------------------------------

// Built in place: the constructor aims every partition at the block's own
// shared clock.
template <bool M>
HandleResult create_store(const KeyLayout* layout) noexcept {
  Store<M>* s = new_handle_object<Store<M>>();
  if (s == nullptr) return HandleResult{nullptr, out_of_memory_heap_k};
  init_partitioned_stamped_store(*s, layout->less);
  return make_handle_result(s);
}

// No lock and no pin: the caller owns the store exclusively, so nothing is
// inside and held objects are dropped as the trees are freed.
template <bool M>
void destroy_store(OperationGuard*, void* h) noexcept {
  if (h == nullptr) return;
  Store<M>* s = static_cast<Store<M>*>(h);
  destroy_partitioned_stamped_trees(s->partitions);
  delete_handle_object(s);
}

template <bool M, bool Try>
Status size_of_store(void* h, std::uint64_t* size) noexcept {
  Store<M>& s = store_of<M>(h);
  AllPartitionsReaderHold<Try> all(s.locks);
  if (!all.held()) return would_block_k;
  std::uint64_t n = 0;
  for (const StampedTree<M>& t : s.partitions) n += t.live_count;
  *size = n;
  return success_k;
}

// Every version goes, committed, erased or staged: a registered reader may
// still need any of them and a staged one belongs to such a reader, so the
// check comes first, under every writer side, and a refusal changes nothing.
// The clock keeps its counters.
template <bool M>
Status clear_store(OperationGuard* g, void* h) noexcept {
  Store<M>& s = store_of<M>(h);
  DetachedStampedPartitions<M> detached;
  Status st = success_k;
  {
    GuardPin pin(g);
    AllPartitionsWriteGuard all(s.locks);
    all.count_release();
    if (count_readers(s.shared_clock) != 0) {
      st = operation_not_permitted_k;
    } else {
      for (unsigned p = 0; p < partition_count; ++p) detach_stamped_tree(s.partitions[p], detached.trees[p]);
    }
  }
  destroy_detached_stamped_partitions(detached);
  return st;
}

template <bool M, bool Try>
BoolResult contains_in(void* h, const Key& key) noexcept {
  Store<M>& s = store_of<M>(h);
  const unsigned p = partition_of_key(key);
  ReaderHold<Try> lock(partition_lock_word(s.locks, p));
  if (!lock.held()) return BoolResult{0, would_block_k};
  const bool present =
      find_visible_version(s.partitions[p].versions, key, read_watermark(s.shared_clock)) != nullptr;
  return BoolResult{static_cast<std::uint8_t>(present), success_k};
}

template <bool Try>
ValueResult get_store(OperationGuard* g, void* h, const Key& key) noexcept {
  GuardPin pin(g);
  Store<true>& s = store_of<true>(h);
  const unsigned p = partition_of_key(key);
  ReaderHold<Try> lock(partition_lock_word(s.locks, p));
  if (!lock.held()) return status_only(would_block_k);
  const MapVersionNode* v = find_visible_version(s.partitions[p].versions, key, read_watermark(s.shared_clock));
  if (v == nullptr) return status_only(key_not_found_k);
  return copy_value_to_result(v->value);
}

// The version keeps a copy of the caller's key, made before the lock; the
// caller's key serves the lookups. On 0 the value was taken, on 12 or 140
// it is back in the caller's record. A set add that changes nothing writes
// nothing, answers 0 and leaves the partition's counter as it was.
template <bool M, bool Wait, bool Try>
Status put_store(OperationGuard* g, void* h, Key& key, Value* value) noexcept {
  Store<M>& s = store_of<M>(h);
  RetiredVersions<M> retired;
  Status st;
  // On 0 a write in place leaves the value it replaced here, destroyed
  // after the lock and the pin.
  Value replaced = default_construct_value();
  {
    GuardPin pin(g);
    VersionEntry<M> record;
    if (copy_construct_key(&record.key, key) != success_k) return out_of_memory_heap_k;
    if constexpr (M) move_construct_value(&record.value, *value);
    record.erased = 0;
    {
      const unsigned p = partition_of_key(key);
      PartitionWriterHold<Try> lock(s.locks, p);
      if (!lock.held()) {
        st = would_block_k;
      } else if (put_changes_nothing<M>(s.partitions[p], key)) {
        lock.release_unchanged();
        st = success_k;
      } else {
        st = write_key_now<Wait, Try, M>(s.partitions[p], key, record, retired);
      }
    }
    if constexpr (M) {
      if (st != success_k) {
        move_construct_value(value, record.value);
      } else {
        move_construct_value(&replaced, record.value);
      }
    }
    destroy_key(record.key);
  }
  destroy_value(replaced);
  free_retired_versions(retired);
  return st;
}

// The erase marker is written only once the answer (a copy of the removed
// value, for maps) and the marker's key are had: 12 or 140 leaves the store
// as it was, and the copy is destroyed after the lock and the pin. The
// partition's counter rises whatever the answer, once the partition is held.
template <bool M, bool Wait, bool Try>
ValueResult erase_store(OperationGuard* g, void* h, const Key& key) noexcept {
  Store<M>& s = store_of<M>(h);
  ValueResult r = status_only(success_k);
  bool answer_made = false;
  RetiredVersions<M> retired;
  {
    GuardPin pin(g);
    const unsigned p = partition_of_key(key);
    PartitionWriterHold<Try> lock(s.locks, p);
    if (!lock.held()) return status_only(would_block_k);
    StampedTree<M>& t = s.partitions[p];
    VersionNode<M>* v = find_visible_version(t.versions, key, latest_committed_stamp);
    if (v == nullptr) {
      r.status = key_not_found_k;
    } else {
      Status st = success_k;
      if constexpr (M) {
        st = copy_construct_value(&r.value, v->value);
        answer_made = st == success_k;
      }
      // In place no marker is written (stamped_ordered_in_place.h).
      const bool in_place =
          st == success_k && stamped_ordered_in_place::erase_found_in_place<Try, M>(t, key, *v, retired);
      if (st == success_k && !in_place) {
        VersionEntry<M> marker;
        st = copy_construct_key(&marker.key, key);
        if (st == success_k) {
          if constexpr (M) marker.value = default_construct_value();
          marker.erased = 1;
          st = write_key_now<Wait, Try, M>(t, key, marker, retired);
          destroy_key(marker.key);
        }
      }
      r.status = st;
    }
  }
  if (r.status != success_k && answer_made) {
    destroy_value(r.value);
    r.value = default_construct_value();
  }
  free_retired_versions(retired);
  return r;
}

// One hold of the partition's writer side covers lookup, write and answer.
// The answer for an absent key is copied from the default before the write,
// so a copy that cannot be had writes nothing; a write that then fails
// gives the default back and destroys the copy after the lock and the pin.
template <bool Wait, bool Try>
ValueResult setdefault_store(OperationGuard* g, void* h, const Key& key, Value& default_value) noexcept {
  Store<true>& s = store_of<true>(h);
  ValueResult r = status_only(success_k);
  bool answer_made = false;
  RetiredVersions<true> retired;
  // What a write in place over the key's erase marker gives back.
  Value replaced = default_construct_value();
  {
    GuardPin pin(g);
    const unsigned p = partition_of_key(key);
    PartitionWriterHold<Try> lock(s.locks, p);
    if (!lock.held()) return status_only(would_block_k);
    MapStampedTree& t = s.partitions[p];
    const MapVersionNode* v = find_visible_version(t.versions, key, latest_committed_stamp);
    if (v != nullptr) {
      r.status = copy_construct_value(&r.value, v->value);
    } else {
      Status st = copy_construct_value(&r.value, default_value);
      answer_made = st == success_k;
      MapVersionEntry record;
      if (st == success_k) st = copy_construct_key(&record.key, key);
      if (st == success_k) {
        move_construct_value(&record.value, default_value);
        record.erased = 0;
        st = write_key_now<Wait, Try, true>(t, key, record, retired);
        move_construct_value(st != success_k ? &default_value : &replaced, record.value);
        destroy_key(record.key);
      }
      r.status = st;
    }
  }
  if (r.status != success_k && answer_made) {
    destroy_value(r.value);
    r.value = default_construct_value();
  }
  destroy_value(replaced);
  free_retired_versions(retired);
  return r;
}

// The idle drain (ops_record.h): a look at the sixteen queues' hints, or one
// slice shared by the partitions that are due, each part under its writer
// side (its counter raised); what it unlinks is freed after the lock and
// the pin.
template <bool M>
bool drain_reclaims_store(OperationGuard* g, void* h, IdleDrain& d) noexcept {
  Store<M>& s = store_of<M>(h);
  if (d.step == IdleDrainStep::look) {
    return look_idle_drain(s.shared_clock, d, partition_count,
                           [&s](unsigned p, Stamp at) { return deferred_due(s.partitions[p].deferred, at); });
  }
  auto due = [&s](unsigned p) { return deferred_due(s.partitions[p].deferred, read_horizon(s.shared_clock)); };
  return drain_idle_parts(s.shared_clock, d, partition_count, due, [&](unsigned p, std::uint64_t room, bool try_form) {
    return run_idle_drain_part(try_form, [&](auto try_c) {
      RetiredVersions<M> retired;
      std::uint64_t drained;
      BlocksToFree frees;
      {
        GuardPin pin(g);
        PartitionWriterHold<decltype(try_c)::value> hold(s.locks, p);
        if (!hold.held()) return idle_drain_busy;
        drained = drain_deferred_slice(s.partitions[p], room, retired, &frees);
      }
      let_waiting_writer_in<decltype(try_c)::value>(partition_lock_word(s.locks, p));
      free_retired_versions(retired);
      return drained;
    });
  });
}

// One partition at a time under its reader side, which never waits here
// (ops_record.h); nothing allocated and no reader registered: what it
// visits (every committed version, the ones kept for readers too) depends
// only on the trees, so the collector's repeated walks agree.
int traverse_store(void* h, VisitFn visit, void* arg) noexcept {
  Store<true>& s = store_of<true>(h);
  for (unsigned p = 0; p < partition_count; ++p) {
    ReadGuard lock(partition_lock_word(s.locks, p));
    const int r = visit_committed_tree_objects(s.partitions[p].versions, visit, arg);
    if (r != 0) return r;
  }
  return 0;
}

// The collector's clear (ops_record.h): all sixteen writer sides only if
// free at once (their counters raised, as clear's are), every committed
// version out, registered readers or not, the staged ones left; what
// leaves is destroyed after the locks and the pin.
Status collector_clear_store(OperationGuard* g, void* h) noexcept {
  Store<true>& s = store_of<true>(h);
  DetachedStampedPartitions<true> detached;
  {
    GuardPin pin(g);
    TryAllPartitionsWriteGuard all(s.locks);
    if (!all.held()) return would_block_k;
    all.count_release();
    for (unsigned p = 0; p < partition_count; ++p) detach_committed_nodes(s.partitions[p], detached.trees[p]);
  }
  destroy_detached_stamped_partitions(detached);
  return success_k;
}

// --- batches ---------------------------------------------------------------------

// A batch lands as one unit (stamped_batch.h): it takes every partition it
// touches (ascending), places its versions in each under one sequence
// number drawn once they are held, publishes them all under one stamp, and
// reclaims the written keys before any partition is released, so a reader
// sees the whole batch or none of it and a clear can never fall between its
// partitions. It registers no reader and stages nothing, so there is
// nothing to validate: once its partitions are held nothing can land in
// them beside it. The strict form waits for its stamp after releasing them.
//
// It is put in key order, split by partition (each partition's share still
// in key order), and every node is reserved before any lock, so nothing
// can fail once they are held: 12 leaves the store as it was and the caller
// everything it passed; on 0 the elements' values were moved into the
// versions (their keys are copied, sorted_batch.h). A set batch leaves out the members whose add changes
// nothing; a partition left with none keeps its counter, and a batch left
// with none draws no stamp. What reclaim drops is freed after the locks
// and the pin.
template <bool M, bool Wait, class Item>
Status batch_store(OperationGuard* g, void* h, Item* items, std::uint64_t n) noexcept {
  if (n == 0) return success_k;
  Store<M>& s = store_of<M>(h);
  BatchOrder order;
  Status st = make_batch_order(
      n, s.less, [items](std::uint64_t i) -> const Key& { return batch_item_key<M>(items, i); }, order);
  if (st != success_k) return st;
  PartitionRuns runs;
  st = split_by_partition(order, runs);
  if (st != success_k) return st;
  BatchNodes<VersionNode<M>> nodes;
  st = reserve_batch_nodes(nodes, runs.entries, order.count);
  if (st != success_k) return st;
  RetiredVersions<M> retired;
  Stamp stamp = 0;
  {
    GuardPin pin(g);
    PartitionMaskGuard held(s.locks, runs.mask());
    BatchRun<VersionNode<M>> parts[partition_count];
    std::uint64_t written = 0;
    for_each_marked_partition(held.mask(), [&](unsigned q) {
      parts[q] = partition_run(runs, nodes, q);
      drop_unchanging_batch_adds(s.partitions[q], parts[q]);
      if (parts[q].size != 0) written |= std::uint64_t{1} << q;
    });
    held.mark_unchanged(held.mask() & ~written);
    if (written != 0) {
      CommitClock& clock = s.shared_clock;
      const SequenceNumber seq = draw_sequence(clock);
      for_each_marked_partition(written, [&](unsigned q) {
        place_batch_versions<M>(s.partitions[q], parts[q], items, seq);
      });
      InFlightCommit commit;
      stamp = begin_commit(clock, commit);
      for_each_marked_partition(written, [&](unsigned q) { publish_batch_versions(s.partitions[q], parts[q], stamp); });
      end_commit(clock, commit);
      for_each_marked_partition(written,
                                [&](unsigned q) { reclaim_batch_versions(s.partitions[q], parts[q], retired); });
    }
  }
  if (Wait && stamp != 0) wait_visible(s.shared_clock, stamp);
  free_retired_versions(retired);
  return success_k;
}

// --- participant slots -----------------------------------------------------------

// The block is allocated first and the participant opened in it: the
// registration is linked by address, and a refused block then has nothing
// to undo.
template <bool M>
HandleResult txn_open(void* h) noexcept {
  Participant<M>* p = new_handle_object<Participant<M>>();
  if (p == nullptr) return HandleResult{nullptr, out_of_memory_heap_k};
  (void)open_partitioned_sorted_participant(store_of<M>(h), *p);
  return make_handle_result(p);
}

// Staged versions leave their partitions under the pin; the participant's
// own values and those versions are freed after it, and only then is its
// reader gone.
template <bool M>
void txn_close(OperationGuard* g, void* ph) noexcept {
  if (ph == nullptr) return;
  Participant<M>* p = static_cast<Participant<M>*>(ph);
  RetiredVersions<M> retired;
  {
    GuardPin pin(g);
    retire_staged_partitioned_sorted(*p, retired);
  }
  destroy_partitioned_sorted_participant(*p, retired);
  free_retired_versions(retired);
  delete_handle_object(p);
}

template <bool M, bool Ser>
BoolResult txn_contains(void* ph, const Key& key) noexcept {
  return sorted_txn_contains_partitioned<M, Ser>(participant_of<M>(ph), key);
}

template <bool Ser>
ValueResult txn_get(OperationGuard* g, void* ph, const Key& key) noexcept {
  GuardPin pin(g);
  return sorted_txn_get_map_partitioned<Ser>(participant_of<true>(ph), key);
}

// The participant's own pending tree needs no partition lock; a replaced
// pending value is left in the caller's record.
template <bool M>
Status txn_put(OperationGuard* g, void* ph, Key& key, Value* value) noexcept {
  GuardPin pin(g);
  Participant<M>& p = participant_of<M>(ph);
  if constexpr (M) {
    KeyValuePair pair;
    move_construct_key(&pair.key, key);
    move_construct_value(&pair.value, *value);
    const Status st = sorted_txn_put_map_partitioned(p, pair);
    move_construct_key(&key, pair.key);
    move_construct_value(value, pair.value);
    return st;
  } else {
    (void)value;
    return sorted_txn_put_set_partitioned(p, key);
  }
}

// A pending value the tombstone replaces is destroyed after the lock and
// the pin.
template <bool M, bool Ser>
Status txn_erase(OperationGuard* g, void* ph, const Key& key) noexcept {
  Value replaced = default_construct_value();
  Status st;
  {
    GuardPin pin(g);
    st = sorted_txn_erase_partitioned<M, Ser>(participant_of<M>(ph), key, replaced);
  }
  destroy_value(replaced);
  return st;
}

template <bool M>
Status adapter_stage(OperationGuard* g, void* ph) noexcept {
  GuardPin pin(g);
  return stage_partitioned_sorted(participant_of<M>(ph));
}

template <bool M, bool Wait>
Status adapter_commit(OperationGuard* g, void* ph) noexcept {
  RetiredVersions<M> retired;
  Status st;
  {
    GuardPin pin(g);
    st = commit_partitioned_sorted<M, Wait>(participant_of<M>(ph), retired);
  }
  free_retired_versions(retired);
  return st;
}

template <bool M>
Status adapter_unstage(OperationGuard* g, void* ph) noexcept {
  GuardPin pin(g);
  return unstage_partitioned_sorted(participant_of<M>(ph));
}

// Staged versions and the pending trees leave the participant under the
// pin; they, with their values, are freed after it.
template <bool M>
Status adapter_reset(OperationGuard* g, void* ph) noexcept {
  RetiredVersions<M> retired;
  DetachedStampedPartitions<M> pending;
  {
    GuardPin pin(g);
    reset_partitioned_sorted(participant_of<M>(ph), retired, pending);
  }
  destroy_detached_stamped_partitions(pending);
  free_retired_versions(retired);
  return success_k;
}

}  // namespace

// --- named slots ---------------------------------------------------------------------

HandleResult sorted_set_stamped_partitioned_create(const KeyLayout* l) noexcept { return create_store<false>(l); }
HandleResult sorted_map_stamped_partitioned_create(const KeyLayout* l) noexcept { return create_store<true>(l); }
void sorted_set_stamped_partitioned_destroy(OperationGuard* g, void* h) noexcept { destroy_store<false>(g, h); }
void sorted_map_stamped_partitioned_destroy(OperationGuard* g, void* h) noexcept { destroy_store<true>(g, h); }
std::uint64_t sorted_set_stamped_partitioned_size(void* h) noexcept {
  std::uint64_t n = 0;
  (void)size_of_store<false, false>(h, &n);
  return n;
}
std::uint64_t sorted_map_stamped_partitioned_size(void* h) noexcept {
  std::uint64_t n = 0;
  (void)size_of_store<true, false>(h, &n);
  return n;
}
Status sorted_set_stamped_partitioned_try_size(void* h, std::uint64_t* n) noexcept {
  return size_of_store<false, true>(h, n);
}
Status sorted_map_stamped_partitioned_try_size(void* h, std::uint64_t* n) noexcept {
  return size_of_store<true, true>(h, n);
}
Status sorted_set_stamped_partitioned_clear(OperationGuard* g, void* h) noexcept { return clear_store<false>(g, h); }
Status sorted_map_stamped_partitioned_clear(OperationGuard* g, void* h) noexcept { return clear_store<true>(g, h); }
BoolResult sorted_set_stamped_partitioned_contains(void* h, const Key& k) noexcept {
  return contains_in<false, false>(h, k);
}
BoolResult sorted_map_stamped_partitioned_contains(void* h, const Key& k) noexcept {
  return contains_in<true, false>(h, k);
}
BoolResult sorted_set_stamped_partitioned_try_contains(void* h, const Key& k) noexcept {
  return contains_in<false, true>(h, k);
}
BoolResult sorted_map_stamped_partitioned_try_contains(void* h, const Key& k) noexcept {
  return contains_in<true, true>(h, k);
}
ValueResult sorted_map_stamped_partitioned_get(OperationGuard* g, void* h, const Key& k) noexcept {
  return get_store<false>(g, h, k);
}
ValueResult sorted_map_stamped_partitioned_try_get(OperationGuard* g, void* h, const Key& k) noexcept {
  return get_store<true>(g, h, k);
}

Status sorted_set_stamped_partitioned_put_si_ser(OperationGuard* g, void* h, Key& k, Value* v) noexcept {
  return put_store<false, false, false>(g, h, k, v);
}
Status sorted_set_stamped_partitioned_try_put_si_ser(OperationGuard* g, void* h, Key& k, Value* v) noexcept {
  return put_store<false, false, true>(g, h, k, v);
}
Status sorted_set_stamped_partitioned_put_sser(OperationGuard* g, void* h, Key& k, Value* v) noexcept {
  return put_store<false, true, false>(g, h, k, v);
}
Status sorted_set_stamped_partitioned_try_put_sser(OperationGuard* g, void* h, Key& k, Value* v) noexcept {
  return put_store<false, true, true>(g, h, k, v);
}
Status sorted_map_stamped_partitioned_put_si_ser(OperationGuard* g, void* h, Key& k, Value* v) noexcept {
  return put_store<true, false, false>(g, h, k, v);
}
Status sorted_map_stamped_partitioned_try_put_si_ser(OperationGuard* g, void* h, Key& k, Value* v) noexcept {
  return put_store<true, false, true>(g, h, k, v);
}
Status sorted_map_stamped_partitioned_put_sser(OperationGuard* g, void* h, Key& k, Value* v) noexcept {
  return put_store<true, true, false>(g, h, k, v);
}
Status sorted_map_stamped_partitioned_try_put_sser(OperationGuard* g, void* h, Key& k, Value* v) noexcept {
  return put_store<true, true, true>(g, h, k, v);
}

Status sorted_set_stamped_partitioned_add_batch_si_ser(OperationGuard* g, void* h, Key* keys,
                                                       std::uint64_t n) noexcept {
  return batch_store<false, false>(g, h, keys, n);
}
Status sorted_set_stamped_partitioned_add_batch_sser(OperationGuard* g, void* h, Key* keys,
                                                     std::uint64_t n) noexcept {
  return batch_store<false, true>(g, h, keys, n);
}
Status sorted_map_stamped_partitioned_put_batch_si_ser(OperationGuard* g, void* h, KeyValuePair* pairs,
                                                       std::uint64_t n) noexcept {
  return batch_store<true, false>(g, h, pairs, n);
}
Status sorted_map_stamped_partitioned_put_batch_sser(OperationGuard* g, void* h, KeyValuePair* pairs,
                                                     std::uint64_t n) noexcept {
  return batch_store<true, true>(g, h, pairs, n);
}

ValueResult sorted_set_stamped_partitioned_erase_si_ser(OperationGuard* g, void* h, const Key& k) noexcept {
  return erase_store<false, false, false>(g, h, k);
}
ValueResult sorted_set_stamped_partitioned_try_erase_si_ser(OperationGuard* g, void* h, const Key& k) noexcept {
  return erase_store<false, false, true>(g, h, k);
}
ValueResult sorted_set_stamped_partitioned_erase_sser(OperationGuard* g, void* h, const Key& k) noexcept {
  return erase_store<false, true, false>(g, h, k);
}
ValueResult sorted_set_stamped_partitioned_try_erase_sser(OperationGuard* g, void* h, const Key& k) noexcept {
  return erase_store<false, true, true>(g, h, k);
}
ValueResult sorted_map_stamped_partitioned_erase_si_ser(OperationGuard* g, void* h, const Key& k) noexcept {
  return erase_store<true, false, false>(g, h, k);
}
ValueResult sorted_map_stamped_partitioned_try_erase_si_ser(OperationGuard* g, void* h, const Key& k) noexcept {
  return erase_store<true, false, true>(g, h, k);
}
ValueResult sorted_map_stamped_partitioned_erase_sser(OperationGuard* g, void* h, const Key& k) noexcept {
  return erase_store<true, true, false>(g, h, k);
}
ValueResult sorted_map_stamped_partitioned_try_erase_sser(OperationGuard* g, void* h, const Key& k) noexcept {
  return erase_store<true, true, true>(g, h, k);
}

ValueResult sorted_map_stamped_partitioned_setdefault_si_ser(OperationGuard* g, void* h, const Key& k,
                                                             Value& d) noexcept {
  return setdefault_store<false, false>(g, h, k, d);
}
ValueResult sorted_map_stamped_partitioned_try_setdefault_si_ser(OperationGuard* g, void* h, const Key& k,
                                                                 Value& d) noexcept {
  return setdefault_store<false, true>(g, h, k, d);
}
ValueResult sorted_map_stamped_partitioned_setdefault_sser(OperationGuard* g, void* h, const Key& k,
                                                           Value& d) noexcept {
  return setdefault_store<true, false>(g, h, k, d);
}
ValueResult sorted_map_stamped_partitioned_try_setdefault_sser(OperationGuard* g, void* h, const Key& k,
                                                               Value& d) noexcept {
  return setdefault_store<true, true>(g, h, k, d);
}

int sorted_map_stamped_partitioned_traverse(void* h, VisitFn visit, void* arg) noexcept {
  return traverse_store(h, visit, arg);
}
Status sorted_map_stamped_partitioned_collector_clear(OperationGuard* g, void* h) noexcept {
  return collector_clear_store(g, h);
}

bool sorted_set_stamped_partitioned_drain_reclaims(OperationGuard* g, void* h, IdleDrain& d) noexcept {
  return drain_reclaims_store<false>(g, h, d);
}
bool sorted_map_stamped_partitioned_drain_reclaims(OperationGuard* g, void* h, IdleDrain& d) noexcept {
  return drain_reclaims_store<true>(g, h, d);
}

HandleResult sorted_set_stamped_partitioned_txn_open(void* h) noexcept { return txn_open<false>(h); }
HandleResult sorted_map_stamped_partitioned_txn_open(void* h) noexcept { return txn_open<true>(h); }
void sorted_set_stamped_partitioned_txn_close(OperationGuard* g, void* ph) noexcept { txn_close<false>(g, ph); }
void sorted_map_stamped_partitioned_txn_close(OperationGuard* g, void* ph) noexcept { txn_close<true>(g, ph); }
int sorted_map_stamped_partitioned_txn_traverse(void* ph, VisitFn visit, void* arg) noexcept {
  Participant<true>& p = participant_of<true>(ph);
  return traverse_participant_states(
      p.slots, partition_count, [&](unsigned i) -> LockWord& { return partition_lock_word(p.store->locks, i); },
      visit, arg);
}

BoolResult sorted_set_stamped_partitioned_txn_contains_si(void* ph, const Key& k) noexcept {
  return txn_contains<false, false>(ph, k);
}
BoolResult sorted_set_stamped_partitioned_txn_contains_ser_sser(void* ph, const Key& k) noexcept {
  return txn_contains<false, true>(ph, k);
}
BoolResult sorted_map_stamped_partitioned_txn_contains_si(void* ph, const Key& k) noexcept {
  return txn_contains<true, false>(ph, k);
}
BoolResult sorted_map_stamped_partitioned_txn_contains_ser_sser(void* ph, const Key& k) noexcept {
  return txn_contains<true, true>(ph, k);
}
ValueResult sorted_map_stamped_partitioned_txn_get_si(OperationGuard* g, void* ph, const Key& k) noexcept {
  return txn_get<false>(g, ph, k);
}
ValueResult sorted_map_stamped_partitioned_txn_get_ser_sser(OperationGuard* g, void* ph, const Key& k) noexcept {
  return txn_get<true>(g, ph, k);
}

Status sorted_set_stamped_partitioned_txn_put(OperationGuard* g, void* ph, Key& k, Value* v) noexcept {
  return txn_put<false>(g, ph, k, v);
}
Status sorted_map_stamped_partitioned_txn_put(OperationGuard* g, void* ph, Key& k, Value* v) noexcept {
  return txn_put<true>(g, ph, k, v);
}

Status sorted_set_stamped_partitioned_txn_erase_si(OperationGuard* g, void* ph, const Key& k) noexcept {
  return txn_erase<false, false>(g, ph, k);
}
Status sorted_set_stamped_partitioned_txn_erase_ser_sser(OperationGuard* g, void* ph, const Key& k) noexcept {
  return txn_erase<false, true>(g, ph, k);
}
Status sorted_map_stamped_partitioned_txn_erase_si(OperationGuard* g, void* ph, const Key& k) noexcept {
  return txn_erase<true, false>(g, ph, k);
}
Status sorted_map_stamped_partitioned_txn_erase_ser_sser(OperationGuard* g, void* ph, const Key& k) noexcept {
  return txn_erase<true, true>(g, ph, k);
}

Status sorted_stamped_partitioned_txn_watch(void* ph, const Key& k) noexcept {
  return sorted_txn_watch_partitioned(participant_of<false>(ph), k);
}

Status sorted_set_stamped_partitioned_txn_stage(OperationGuard* g, void* ph) noexcept {
  return adapter_stage<false>(g, ph);
}
Status sorted_map_stamped_partitioned_txn_stage(OperationGuard* g, void* ph) noexcept {
  return adapter_stage<true>(g, ph);
}
Status sorted_set_stamped_partitioned_txn_commit_si_ser(OperationGuard* g, void* ph) noexcept {
  return adapter_commit<false, false>(g, ph);
}
Status sorted_set_stamped_partitioned_txn_commit_sser(OperationGuard* g, void* ph) noexcept {
  return adapter_commit<false, true>(g, ph);
}
Status sorted_map_stamped_partitioned_txn_commit_si_ser(OperationGuard* g, void* ph) noexcept {
  return adapter_commit<true, false>(g, ph);
}
Status sorted_map_stamped_partitioned_txn_commit_sser(OperationGuard* g, void* ph) noexcept {
  return adapter_commit<true, true>(g, ph);
}
Status sorted_set_stamped_partitioned_txn_unstage(OperationGuard* g, void* ph) noexcept {
  return adapter_unstage<false>(g, ph);
}
Status sorted_map_stamped_partitioned_txn_unstage(OperationGuard* g, void* ph) noexcept {
  return adapter_unstage<true>(g, ph);
}
Status sorted_set_stamped_partitioned_txn_reset(OperationGuard* g, void* ph) noexcept {
  return adapter_reset<false>(g, ph);
}
Status sorted_map_stamped_partitioned_txn_reset(OperationGuard* g, void* ph) noexcept {
  return adapter_reset<true>(g, ph);
}

}  // namespace vk
