// Slot functions and workers of the partitioned stamped hash stores. Each
// set/map pair is one template over IsMap, the levels are template
// arguments too (Wait: strict writes and commits; Record: point reads go
// into the read set); the named functions are the slots.
//
// One-key writes run the locked stores' table-level bodies
// (engine/hash/stamped_store_ops.h) on the key's partition under its writer
// side. Two things differ from a locked store because commits of other
// partitions may still be publishing with smaller stamps:
// - erase and setdefault decide presence by the key's newest committed
//   version, not by the watermark: under the partition's writer side every
//   commit in the partition has ended, so that version is final, while the
//   watermark may still hide it (two racing setdefaults would otherwise
//   both insert, the second silently replacing the first);
// - batches publish in several partitions at once: they take every
//   partition they touch (ascending) before drawing their one stamp, and
//   hold them until the commit has ended.
//
// Held objects: one-key writes, batches and commits reserve releases on
// their pin for what reclaiming their keys may drop before they change
// anything. A participant commit reclaims after releasing its partitions,
// so that its re-registered reader no longer holds the horizon back; the
// versions it then meets may have grown, and it tops its reservation up
// partition by partition, leaving a partition's old versions for the next
// commit of those keys where even that is refused. Clear detaches the
// tables and frees them after its locks and pin; txn_close takes staged
// versions back under the locks and frees the participant after its pin.
#include "engine/hash/stamped_partitioned_store.h"

#include <cstddef>
#include <cstdint>

#include "engine/common/commit_clock.h"
#include "engine/common/deferred_reclaims.h"
#include "engine/common/host.h"
#include "engine/common/memory.h"
#include "engine/common/partitions.h"
#include "engine/hash/stamped_store_ops.h"
#include "engine/hash/version_publish.h"

namespace vk {

namespace {

using namespace stamped_ops;

template <bool M>
using Store = PartitionedStampedHashStore<M>;
template <bool M>
using Participant = PartitionedParticipantState<M>;

template <bool M>
inline Store<M>& store_of(void* h) noexcept {
  return *static_cast<Store<M>*>(h);
}
template <bool M>
inline Participant<M>& participant_of(void* ph) noexcept {
  return *static_cast<Participant<M>*>(ph);
}

inline constexpr std::uint64_t partition_bit(unsigned p) noexcept { return std::uint64_t{1} << p; }

// f(p) for every partition of mask, ascending.
template <class F>
inline void for_each_partition_in(std::uint64_t mask, F&& f) noexcept {
  for (std::uint64_t rest = mask & all_partitions_mask; rest != 0; rest &= rest - 1) {
    f(static_cast<unsigned>(lowest_set_bit(rest).index));
  }
}

// --- set and map names of the partitioned participant operations ------------------

inline void open_participant(Store<false>& s, Participant<false>& p) noexcept {
  (void)open_partitioned_participant_hash_set(s, p);
}
inline void open_participant(Store<true>& s, Participant<true>& p) noexcept {
  (void)open_partitioned_participant_hash_map(s, p);
}
inline void take_back_staged(GuardPin* pin, Participant<false>& p) noexcept {
  take_back_staged_partitioned_participant_hash_set(pin, p);
}
inline void take_back_staged(GuardPin* pin, Participant<true>& p) noexcept {
  take_back_staged_partitioned_participant_hash_map(pin, p);
}
inline void destroy_participant(Participant<false>& p) noexcept {
  destroy_partitioned_participant_hash_set(nullptr, p);
}
inline void destroy_participant(Participant<true>& p) noexcept {
  destroy_partitioned_participant_hash_map(nullptr, p);
}
template <bool M>
inline void refresh(Participant<M>& p) noexcept {
  refresh_partitioned_snapshot_hash(p);
}

// --- store slots ---------------------------------------------------------------

// Built in place: the constructor points every partition at the block's
// own shared clock.
template <bool M>
HandleResult create_store() noexcept {
  Store<M>* s = new_handle_object<Store<M>>();
  if (s == nullptr) return HandleResult{nullptr, out_of_memory_heap_k};
  return make_handle_result(s);
}

// No lock and no pin: the caller owns the store exclusively, so no operation
// can be inside and held objects are dropped as the tables are freed.
template <bool M>
void destroy_store(OperationGuard*, void* h) noexcept {
  if (h == nullptr) return;
  Store<M>* s = static_cast<Store<M>*>(h);
  for (unsigned p = partition_count; p-- > 0;) destroy_stamped_table(s->partitions[p]);
  delete_handle_object(s);
}

template <bool M, bool Try>
Status size_of_store(void* h, std::uint64_t* size) noexcept {
  Store<M>& s = store_of<M>(h);
  AllPartitionsReaderHold<Try> all(s.locks);
  if (!all.held()) return would_block_k;
  std::int64_t n = 0;
  for (const auto& t : s.partitions) n += t.live_keys;
  *size = static_cast<std::uint64_t>(n);
  return success_k;
}

template <bool M>
std::uint64_t blocking_size(void* h) noexcept {
  std::uint64_t n = 0;
  (void)size_of_store<M, false>(h, &n);
  return n;
}

// All sixteen writer sides at once, so the refusal is decided before any
// partition changes: a refused clear changes nothing anywhere. Only
// participants and set-algebra walks register readers, so batches and the
// garbage collector's walk never refuse it.
template <bool M>
Status clear_store(OperationGuard* g, void* h) noexcept {
  Store<M>& s = store_of<M>(h);
  VersionTable<Entry<M>> detached[partition_count];
  {
    GuardPin pin(g);
    AllPartitionsWriteGuard all(s.locks);
    all.count_release();
    // A registered reader may still need any version, and a staged one
    // belongs to such a reader.
    if (count_readers(s.clock) != 0) return operation_not_permitted_k;
    for (unsigned p = 0; p < partition_count; ++p) detach_stamped_table(s.partitions[p], detached[p]);
  }
  for (auto& t : detached) table_destroy(t);
  return success_k;
}

template <bool M, bool Try>
BoolResult contains_in(void* h, const Key& key) noexcept {
  if constexpr (M) {
    return Try ? try_contains_partitioned_hash_map(store_of<M>(h), key)
               : contains_partitioned_hash_map(store_of<M>(h), key);
  } else {
    return Try ? try_contains_partitioned_hash_set(store_of<M>(h), key)
               : contains_partitioned_hash_set(store_of<M>(h), key);
  }
}

template <bool Try>
ValueResult get_store(OperationGuard* g, void* h, const Key& key) noexcept {
  GuardPin pin(g);
  Store<true>& s = store_of<true>(h);
  const std::uint64_t hash = hash_key(key);
  const unsigned p = partition_of_hash(hash);
  ValueResult r;
  r.status = key_not_found_k;
  auto hold = hold_partition_reader<Try>(s.locks, p);
  if (!hold.held()) {
    r.status = would_block_k;
    return r;
  }
  const Table<true>& t = s.partitions[p];
  const MapVersionEntry* v = find_visible_version(t.versions, key, hash, read_watermark(s.clock));
  if (v != nullptr) r.status = copy_construct_value(&r.value, v->value);
  return r;
}

// One-key writes with a non-blocking form are templates over Try: with Try
// they take the key's partition and then the clock's word only if neither
// needs a wait, never grow a table, and a strict write goes ahead only when
// no other commit is in flight (so its stamp is visible as it ends); where
// the blocking form would wait or grow they answer 140 with nothing changed.

// The caller's key stays with the caller; on 0 the value was taken, or
// (in place) swapped with the one it replaced. A set add that changes
// nothing returns 0 at once, the partition's counter as it was.
template <bool M, bool Wait, bool Try>
Status put_store(OperationGuard* g, void* h, Key& key, Value* value) noexcept {
  GuardPin pin(g);
  Store<M>& s = store_of<M>(h);
  const std::uint64_t hash = hash_key(key);
  const unsigned p = partition_of_hash(hash);
  PartitionWriterHold<Try> hold(s.locks, p);
  if (!hold.held()) return would_block_k;
  if constexpr (!M) {
    if (set_add_changes_nothing(s.partitions[p], key, hash)) {
      hold.release_unchanged();
      return success_k;
    }
  }
  return put_locked<M, Wait, Try>(pin, g, s.partitions[p], key, M ? value : nullptr);
}

template <bool M, bool Wait, bool Try>
ValueResult erase_store(OperationGuard* g, void* h, const Key& key) noexcept {
  Store<M>& s = store_of<M>(h);
  ValueResult r = int_zero_result();
  Value spare = make_int64_variant(0);
  {
    GuardPin pin(g);
    const unsigned p = partition_of_key(key);
    PartitionWriterHold<Try> hold(s.locks, p);
    const Status st = hold.held() ? erase_locked<M, Wait, Try>(pin, g, s.partitions[p], key,
                                                               latest_committed_stamp, r, spare)
                                  : would_block_k;
    if (st != success_k) fail_value_result(r, st);
  }
  destroy_value(spare);
  return r;
}

template <bool Wait, bool Try>
ValueResult setdefault_store(OperationGuard* g, void* h, const Key& key, Value& default_value) noexcept {
  Store<true>& s = store_of<true>(h);
  ValueResult r;
  Value spare = make_int64_variant(0);
  {
    GuardPin pin(g);
    const unsigned p = partition_of_key(key);
    PartitionWriterHold<Try> hold(s.locks, p);
    r.status = hold.held() ? setdefault_locked<Wait, Try>(pin, g, s.partitions[p], key,
                                                          latest_committed_stamp, default_value, r,
                                                          spare)
                           : would_block_k;
  }
  destroy_value(spare);
  return r;
}

// --- batches ----------------------------------------------------------------------

// A batch's elements grouped by partition: `which` names the elements
// partition by partition (in element order within one, so the later element
// of a key still comes later), `keys` holds copies of their keys in the same
// order, and partition p's run is [start[p], start[p + 1]). Of that run the
// first count[p] are written, and `written` names the partitions where that
// is any: a set batch narrows both under its locks to the members whose add
// changes something.
struct BatchGroups {
  std::uint64_t* which = nullptr;
  KeyList keys;
  std::uint64_t start[partition_count + 1] = {};
  std::uint64_t count[partition_count] = {};
  std::uint64_t mask = 0;
  std::uint64_t written = 0;

  BatchGroups() = default;
  BatchGroups(const BatchGroups&) = delete;
  BatchGroups& operator=(const BatchGroups&) = delete;
  ~BatchGroups() {
    key_list_destroy(keys);
    engine_free(which);
  }
};

// With no lock held, touching no element. 0 or 12.
template <bool M, class Item>
Status group_batch(Item* items, std::uint64_t n, BatchGroups& b) noexcept {
  if (n > SIZE_MAX / sizeof(std::uint64_t)) return out_of_memory_heap_k;
  b.which = static_cast<std::uint64_t*>(engine_alloc(static_cast<std::size_t>(n) * sizeof(std::uint64_t)));
  if (b.which == nullptr) return out_of_memory_heap_k;
  std::uint64_t next[partition_count] = {};
  for (std::uint64_t i = 0; i < n; ++i) ++next[partition_of_key(item_key<M>(items, i))];
  for (unsigned p = 0; p < partition_count; ++p) {
    b.start[p + 1] = b.start[p] + next[p];
    b.count[p] = next[p];
    if (next[p] != 0) b.mask |= partition_bit(p);
    next[p] = b.start[p];
  }
  b.written = b.mask;
  for (std::uint64_t i = 0; i < n; ++i) b.which[next[partition_of_key(item_key<M>(items, i))]++] = i;
  return copy_batch_keys<M>(items, b.which, n, b.keys);
}

// Under the writer sides of every partition in b.mask: a set batch first
// leaves out the members its add would not change (all of them: nothing is
// drawn or written, *stamp stays 0). Then all the room (a refusal changes
// nothing), then one sequence number and one stamp for every partition
// written, each published, the commit ended and the written keys reclaimed
// before any partition is released.
template <bool M, class Item>
Status batch_in_partitions(GuardPin& pin, OperationGuard* g, Store<M>& s, Item* items, BatchGroups& b,
                           Stamp* stamp) noexcept {
  if constexpr (!M) {
    for_each_partition_in(b.mask, [&](unsigned p) {
      b.count[p] = keep_changing_adds(s.partitions[p], b.keys.data + b.start[p], b.which + b.start[p], b.count[p]);
      if (b.count[p] == 0) b.written &= ~partition_bit(p);
    });
    if (b.written == 0) return success_k;
  }
  Status st = success_k;
  for_each_partition_in(b.written, [&](unsigned p) {
    if (st == success_k) st = reserve_batch<M>(pin, g, s.partitions[p], b.keys.data + b.start[p], b.count[p]);
  });
  if (st != success_k) return st;
  const SequenceNumber seq = draw_sequence(s.clock);
  for_each_partition_in(b.written, [&](unsigned p) {
    place_batch<M>(s.partitions[p], items, b.which + b.start[p], b.keys.data + b.start[p], b.count[p], seq);
  });
  InFlightCommit commit;
  *stamp = begin_commit(s.clock, commit);
  for_each_partition_in(b.written, [&](unsigned p) {
    apply_pending_versions(s.partitions[p], b.keys.data + b.start[p], b.count[p], seq, *stamp);
  });
  end_commit(s.clock, commit);
  for_each_partition_in(b.written, [&](unsigned p) {
    reclaim_versions(s.partitions[p], b.keys.data + b.start[p], b.count[p]);
  });
  // Only once every partition's own keys are done: a drain spends the room
  // their reclaims were reserved.
  for_each_partition_in(b.written, [&](unsigned p) { drain_deferred_reclaims(s.partitions[p], b.count[p]); });
  return success_k;
}

// No participant and no reader: a store-level batch is a blind write that
// never conflicts and never refuses a clear. The partitions it left
// unwritten keep their counters. The strict form waits for its stamp after
// releasing its partitions.
template <bool M, bool Wait, class Item>
Status batch_store(OperationGuard* g, void* h, Item* items, std::uint64_t n) noexcept {
  if (n == 0) return success_k;
  Store<M>& s = store_of<M>(h);
  BatchGroups b;
  Status st = group_batch<M>(items, n, b);
  if (st != success_k) return st;
  Stamp stamp = 0;
  {
    GuardPin pin(g);
    PartitionMaskGuard held(s.locks, b.mask);
    st = batch_in_partitions<M>(pin, g, s, items, b, &stamp);
    held.mark_unchanged(b.mask & ~b.written);
  }
  if (Wait && st == success_k && stamp != 0) wait_visible(s.clock, stamp);
  return st;
}

// One partition at a time under its reader side, which never waits here
// (ops_record.h): every committed version, the ones kept for readers too.
// Nothing here can fail, and no reader is registered.
int traverse_store(void* h, VisitFn visit, void* arg) noexcept {
  Store<true>& s = store_of<true>(h);
  for (unsigned p = 0; p < partition_count; ++p) {
    auto hold = hold_partition_reader<false>(s.locks, p);
    const int r = visit_committed_held_objects(s.partitions[p], visit, arg);
    if (r != 0) return r;
  }
  return 0;
}

// The collector's clear (ops_record.h): all sixteen writer sides only if
// free at once, and every partition's room for its staged versions had
// before any partition changes, so a refusal changes nothing. Every
// committed version leaves, registered readers or not; the staged ones stay.
// What leaves is destroyed after the locks and the pin.
Status collector_clear_store(OperationGuard* g, void* h) noexcept {
  Store<true>& s = store_of<true>(h);
  MapVersionTable detached[partition_count];
  {
    GuardPin pin(g);
    TryAllPartitionsWriteGuard all(s.locks);
    if (!all.held()) return would_block_k;
    MapVersionTable room[partition_count];
    for (unsigned p = 0; p < partition_count; ++p) {
      if (reserve_staged_room(s.partitions[p], room[p]) != success_k) {
        // Empty tables: freeing their blocks drops nothing.
        for (MapVersionTable& r : room) table_destroy(r);
        return out_of_memory_heap_k;
      }
    }
    all.count_release();
    for (unsigned p = 0; p < partition_count; ++p) {
      detach_committed_versions(s.partitions[p], room[p], detached[p]);
    }
  }
  for (MapVersionTable& t : detached) table_destroy(t);
  return success_k;
}

// The idle drain (ops_record.h): a look at the sixteen queues' hints, or one
// slice shared by the partitions that are due, each part under its writer
// side (its counter raised), with room for the values it may drop reserved
// on the pin first (released as the pin is left, after the lock).
template <bool M>
bool drain_reclaims_store(OperationGuard* g, void* h, IdleDrain& d) noexcept {
  Store<M>& s = store_of<M>(h);
  if (d.step == IdleDrainStep::look) {
    return look_idle_drain(s.clock, d, partition_count,
                           [&s](unsigned p, Stamp at) { return deferred_due(s.partitions[p].deferred, at); });
  }
  auto due = [&s](unsigned p) { return deferred_due(s.partitions[p].deferred, read_horizon(s.clock)); };
  return drain_idle_parts(s.clock, d, partition_count, due, [&](unsigned p, std::uint64_t room, bool try_form) {
    return run_idle_drain_part(try_form, [&](auto try_c) {
      Table<M>& t = s.partitions[p];
      std::uint64_t drained;
      BlocksToFree frees;
      {
        GuardPin pin(g);
        PartitionWriterHold<decltype(try_c)::value> hold(s.locks, p);
        if (!hold.held()) return idle_drain_busy;
        reserve_slice_releases<M>(pin, g, t, room);
        drained = drain_deferred_slice(t, room, frees);
      }
      let_waiting_writer_in<decltype(try_c)::value>(partition_lock_word(s.locks, p));
      return drained;
    });
  });
}

// --- participant slots -----------------------------------------------------------

// The block is allocated first and the participant opened in it: the
// registration is linked by address, and a refused block then has nothing
// to undo.
template <bool M>
HandleResult txn_open(void* h) noexcept {
  Participant<M>* p = new_handle_object<Participant<M>>();
  if (p == nullptr) return HandleResult{nullptr, out_of_memory_heap_k};
  open_participant(store_of<M>(h), *p);
  return make_handle_result(p);
}

// Staged versions come back under the locks and the pin; the participant's
// own values are dropped after both, and only then is its reader gone.
template <bool M>
void txn_close(OperationGuard* g, void* ph) noexcept {
  if (ph == nullptr) return;
  Participant<M>* p = static_cast<Participant<M>*>(ph);
  {
    GuardPin pin(g);
    take_back_staged(&pin, *p);
  }
  destroy_participant(*p);
  delete_handle_object(p);
}

// A recorded read marks its partition touched. Reads go on after the
// participant has staged, when every touched slot is staged: a slot first
// touched by such a read (it holds no writes, since writes are refused
// while staged) is staged as it is, empty, so that the read takes part in
// the commit's validation and unstage finds the slot staged like the others.
template <bool M>
inline void mark_read_partition(Participant<M>& p, unsigned q) noexcept {
  const std::uint64_t bit = partition_bit(q);
  if ((p.touched_mask & bit) == 0 && p.state == partitioned_participant_staged) {
    p.slots[q].state = hash_participant_staged;
  }
  p.touched_mask |= bit;
}

// A read is recorded before it is made, and a recording that fails ends the
// read with 12 (the slot's read set is then degraded, so its validation
// will fail).
template <bool M, bool Record>
BoolResult txn_contains(void* ph, const Key& key) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  refresh(p);
  const unsigned q = partition_of_key(key);
  State<M>& slot = p.slots[q];
  if constexpr (Record) {
    mark_read_partition(p, q);
    const Status noted = note_read_key_hash(slot, key);
    if (noted != success_k) return BoolResult{0, noted};
  }
  auto hold = hold_partition_reader<false>(p.store->locks, q);
  return BoolResult{static_cast<std::uint8_t>(lookup(slot, key) != nullptr), success_k};
}

template <bool Record>
ValueResult txn_get(OperationGuard* g, void* ph, const Key& key) noexcept {
  GuardPin pin(g);
  Participant<true>& p = participant_of<true>(ph);
  refresh(p);
  const unsigned q = partition_of_key(key);
  State<true>& slot = p.slots[q];
  ValueResult r;
  if constexpr (Record) {
    mark_read_partition(p, q);
    r.status = note_read_key_hash(slot, key);
    if (r.status != success_k) return r;
  }
  r.status = key_not_found_k;
  auto hold = hold_partition_reader<false>(p.store->locks, q);
  const MapVersionEntry* v = lookup(slot, key);
  if (v != nullptr) r.status = copy_construct_value(&r.value, v->value);
  return r;
}

// The participant's own writes need no partition lock; what the write
// leaves in the caller's records (a replaced pending value) is the caller's.
template <bool M>
Status txn_put(OperationGuard* g, void* ph, Key& key, Value* value) noexcept {
  GuardPin pin(g);
  Participant<M>& p = participant_of<M>(ph);
  if constexpr (M) {
    return put_partitioned_participant_value_hash_map(p, key, *value);
  } else {
    (void)value;
    return add_partitioned_participant_member_hash_set(p, key);
  }
}

// A pending value the marker replaces comes back in the marker, destroyed
// after the pin.
template <bool M, bool Record>
Status txn_erase(OperationGuard* g, void* ph, const Key& key) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  Entry<M> marker = blank_version<M>();
  Status st;
  {
    GuardPin pin(g);
    refresh(p);
    if (p.state == partitioned_participant_staged) {
      st = operation_not_permitted_k;
    } else {
      const unsigned q = partition_of_key(key);
      p.touched_mask |= partition_bit(q);
      st = erase_in_state<M, Record>(p.slots[q], partition_lock_word(p.store->locks, q), key, marker);
    }
  }
  table_entry_destroy(marker);
  return st;
}

// Watches are point reads at every level.
template <bool M>
Status txn_watch(void* ph, const Key& key) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  refresh(p);
  if (p.state == partitioned_participant_staged) return operation_not_permitted_k;
  const unsigned q = partition_of_key(key);
  p.touched_mask |= partition_bit(q);
  auto hold = hold_partition_reader<false>(p.store->locks, q);
  return note_read_key_hash(p.slots[q], key);
}

// The collector's walk of the participant's own writes, slot by slot
// (stamped_participant.h): a staged slot's versions are read under its
// partition's reader side, one partition at a time, when that is free at
// once; a slot whose partition is not is skipped, the others still walked.
// No refresh: the walk changes nothing and waits for no commit.
int txn_traverse(void* ph, VisitFn visit, void* arg) noexcept {
  Participant<true>& p = participant_of<true>(ph);
  for (unsigned q = 0; q < partition_count; ++q) {
    const int r =
        visit_participant_held_objects_hash_map(p.slots[q], partition_lock_word(p.store->locks, q), visit, arg);
    if (r != 0) return r;
  }
  return 0;
}

// --- workers ---------------------------------------------------------------------

// One touched partition at a time. A slot that fails leaves itself open with
// its pending writes; the slots staged before it take their versions back.
template <bool M>
Status stage_partitioned(GuardPin* pin, void* ph) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  refresh(p);
  if (p.state == partitioned_participant_staged) return operation_not_permitted_k;
  Store<M>& s = *p.store;
  std::uint64_t done = 0;
  Status st = success_k;
  for_each_partition_in(p.touched_mask, [&](unsigned q) {
    if (st != success_k) return;
    with_partition_written(s.locks, q, [&] { st = stage_state(p.slots[q]); });
    if (st == success_k) done |= partition_bit(q);
  });
  if (st != success_k) {
    // The pending tables kept their storage at stage, so taking back needs
    // no allocation (and falls back to discarding under reserved releases
    // should it still be refused).
    for_each_partition_in(done, [&](unsigned q) {
      with_partition_written(s.locks, q, [&] { partitioned_detail::take_back_staged_slot<M>(pin, p.slots[q]); });
    });
    return st;
  }
  p.state = partitioned_participant_staged;
  return success_k;
}

template <bool M>
Status unstage_partitioned(GuardPin*, void* ph) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  refresh(p);
  if (p.state != partitioned_participant_staged) return operation_not_permitted_k;
  Store<M>& s = *p.store;
  Status result = success_k;
  for_each_partition_in(p.touched_mask, [&](unsigned q) {
    Status st = success_k;
    with_partition_written(s.locks, q, [&] { st = unstage_state(p.slots[q]); });
    if (st != success_k) result = st;
  });
  if (result == success_k) p.state = partitioned_participant_open;
  return result;
}

// The reclamation pass of a commit for one slot, under its partition's
// writer side. What it may release is covered by what the commit reserved
// (`reserved`, used up as it goes) or is reserved now; a slot whose releases
// cannot be covered keeps its old versions for the next commit of those
// keys. The partition's drain after takes what room it can have beside
// that, and leaves unspent what is still reserved for the later slots.
// Either way its staged keys are done with and it draws a fresh sequence
// number, so a later stage never matches what it just published.
template <bool M>
void reclaim_slot(GuardPin* pin, State<M>& slot, std::uint64_t& reserved) noexcept {
  bool room = true;
  if constexpr (M) {
    if (pin != nullptr) {
      const std::uint64_t need = commit_release_bound<M>(slot);
      if (need <= reserved) {
        reserved -= need;
      } else if (pin->reserve_releases(need - reserved) == success_k) {
        reserved = 0;
      } else {
        room = false;
      }
      if (room) try_reserve_drain_releases(*pin, *slot.table, slot.staged_keys.size);
    }
  } else {
    (void)pin, (void)reserved;
  }
  if (room) {
    reclaim_versions(*slot.table, slot.staged_keys.data, slot.staged_keys.size);
    drain_deferred_reclaims(*slot.table, slot.staged_keys.size, {.room_kept = reserved});
  }
  key_list_clear(slot.staged_keys);
  slot.seq = draw_sequence(*slot.table->clock);
}

template <bool M>
bool staged_any_key(const Participant<M>& p) noexcept {
  bool any = false;
  for_each_partition_in(p.touched_mask, [&](unsigned q) { any = any || p.slots[q].staged_keys.size != 0; });
  return any;
}

// The end of a commit that published nothing: open, a fresh snapshot in
// every slot, a fresh sequence number in every touched slot. No partition
// lock is held.
template <bool M>
void reopen_unpublished(Participant<M>& p, std::uint64_t mask) noexcept {
  Store<M>& s = *p.store;
  const Stamp snapshot = register_reader(s.clock, p.registration);
  for (State<M>& slot : p.slots) slot.snapshot = snapshot;
  for_each_partition_in(mask, [&](unsigned q) {
    State<M>& slot = p.slots[q];
    slot.state = hash_participant_open;
    slot.seq = draw_sequence(s.clock);
  });
  p.touched_mask = 0;
  p.state = partitioned_participant_open;
}

// The commit of a participant that wrote nothing (its touched partitions
// were only read): its reads are checked under the reader sides of the
// touched partitions, all held at once, and nothing is published. No stamp
// is drawn and no write counter moves, so no other participant or cursor
// sees a change. It ends as any commit does (reopen_unpublished).
template <bool M>
Status commit_reads_only(Participant<M>& p) noexcept {
  Store<M>& s = *p.store;
  const std::uint64_t mask = p.touched_mask;
  {
    PartitionMaskReadGuard held(s.locks, mask);
    Status st = success_k;
    for_each_partition_in(mask, [&](unsigned q) {
      if (st == success_k) st = validate_staged(p.slots[q]);
    });
    if (st != success_k) return st;
  }
  reopen_unpublished(p, mask);
  return success_k;
}

// After validation, under the touched partitions' writer sides: a set
// slot's adds of members present in the committed state leave it
// (drop_unchanging_adds_hash_set); the partitions whose slots still stage a
// key are returned, the only ones the commit publishes in.
template <bool M>
std::uint64_t partitions_to_publish(Participant<M>& p, std::uint64_t mask) noexcept {
  std::uint64_t written = 0;
  for_each_partition_in(mask, [&](unsigned q) {
    if constexpr (!M) drop_unchanging_adds_hash_set(p.slots[q]);
    if (p.slots[q].staged_keys.size != 0) written |= partition_bit(q);
  });
  return written;
}

// Every touched partition is held from validation until the commit has
// ended, so the validation still holds when the stamp is drawn and a reader
// of a touched partition waits while it is published. Everything that can
// fail comes before the stamp. Only the partitions where something is
// published raise their counters; when nothing is (every write an add of a
// present member), no stamp is drawn either and the commit ends as one
// that wrote nothing. The wait (strict), the re-registration and the
// reclamation come after the release, with no partition held while
// waiting.
template <bool M, bool Wait>
Status commit_partitioned(GuardPin* pin, void* ph) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  refresh(p);
  if (p.state != partitioned_participant_staged) return operation_not_permitted_k;
  if (!staged_any_key(p)) return commit_reads_only(p);
  Store<M>& s = *p.store;
  const std::uint64_t mask = p.touched_mask;
  std::uint64_t reserved = 0;
  std::uint64_t written = 0;
  Stamp stamp = 0;
  {
    PartitionMaskGuard held(s.locks, mask);
    Status st = success_k;
    for_each_partition_in(mask, [&](unsigned q) {
      if (st != success_k) return;
      st = validate_staged(p.slots[q]);
      if (M && pin != nullptr) reserved += commit_release_bound<M>(p.slots[q]);
    });
    if (st == success_k && reserved != 0) st = pin->reserve_releases(reserved);
    if (st != success_k) return st;
    written = partitions_to_publish(p, mask);
    held.mark_unchanged(mask & ~written);
    if (written != 0) {
      InFlightCommit commit;
      stamp = begin_commit(s.clock, commit);
      for_each_partition_in(written, [&](unsigned q) {
        State<M>& slot = p.slots[q];
        apply_pending_versions(s.partitions[q], slot.staged_keys.data, slot.staged_keys.size, slot.seq, stamp);
      });
      end_commit(s.clock, commit);
    }
    for_each_partition_in(mask, [&](unsigned q) { p.slots[q].state = hash_participant_open; });
  }
  if (written == 0) {
    reopen_unpublished(p, mask);
    return success_k;
  }
  if constexpr (Wait) wait_visible(s.clock, stamp);
  // The slots keep their old snapshot until the next operation's refresh
  // installs this one (after waiting for the stamp, where this did not).
  (void)register_reader(s.clock, p.registration);
  p.awaited_stamp = stamp;
  for_each_partition_in(mask, [&](unsigned q) {
    if ((written & partition_bit(q)) == 0) {
      p.slots[q].seq = draw_sequence(s.clock);
      return;
    }
    with_partition_written(s.locks, q, [&] { reclaim_slot<M>(pin, p.slots[q], reserved); });
  });
  p.touched_mask = 0;
  p.state = partitioned_participant_open;
  return success_k;
}

// --- participant protocol adapters ---------------------------------------------------
//
// The workers take the partition locks themselves; the adapters pin around
// them.

template <bool M>
Status adapter_stage(OperationGuard* g, void* ph) noexcept {
  GuardPin pin(g);
  return stage_partitioned<M>(&pin, ph);
}

template <bool M, bool Wait>
Status adapter_commit(OperationGuard* g, void* ph) noexcept {
  GuardPin pin(g);
  return commit_partitioned<M, Wait>(&pin, ph);
}

template <bool M>
Status adapter_unstage(OperationGuard* g, void* ph) noexcept {
  GuardPin pin(g);
  return unstage_partitioned<M>(&pin, ph);
}

// Staged versions come back into the slots under the pin (dropping nothing
// unless a take-back is refused for memory, and then only under releases
// reserved on it); the reset proper, which drops the slots' own values after
// each partition's lock, runs after the pin. With nothing staged any more
// it has nothing to discard and needs no pin.
template <bool M>
Status adapter_reset(OperationGuard* g, void* ph) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  {
    GuardPin pin(g);
    take_back_staged(&pin, p);
  }
  if constexpr (M) {
    return reset_partitioned_participant_hash_map(nullptr, p);
  } else {
    return reset_partitioned_participant_hash_set(nullptr, p);
  }
}

}  // namespace

// --- named slots ---------------------------------------------------------------------

HandleResult hash_set_stamped_partitioned_create(const KeyLayout*) noexcept { return create_store<false>(); }
HandleResult hash_map_stamped_partitioned_create(const KeyLayout*) noexcept { return create_store<true>(); }

void hash_set_stamped_partitioned_destroy(OperationGuard* g, void* h) noexcept { destroy_store<false>(g, h); }
void hash_map_stamped_partitioned_destroy(OperationGuard* g, void* h) noexcept { destroy_store<true>(g, h); }

std::uint64_t hash_set_stamped_partitioned_size(void* h) noexcept { return blocking_size<false>(h); }
std::uint64_t hash_map_stamped_partitioned_size(void* h) noexcept { return blocking_size<true>(h); }
Status hash_set_stamped_partitioned_try_size(void* h, std::uint64_t* size) noexcept {
  return size_of_store<false, true>(h, size);
}
Status hash_map_stamped_partitioned_try_size(void* h, std::uint64_t* size) noexcept {
  return size_of_store<true, true>(h, size);
}

Status hash_set_stamped_partitioned_clear(OperationGuard* g, void* h) noexcept { return clear_store<false>(g, h); }
Status hash_map_stamped_partitioned_clear(OperationGuard* g, void* h) noexcept { return clear_store<true>(g, h); }

BoolResult hash_set_stamped_partitioned_contains(void* h, const Key& key) noexcept {
  return contains_in<false, false>(h, key);
}
BoolResult hash_map_stamped_partitioned_contains(void* h, const Key& key) noexcept {
  return contains_in<true, false>(h, key);
}
BoolResult hash_set_stamped_partitioned_try_contains(void* h, const Key& key) noexcept {
  return contains_in<false, true>(h, key);
}
BoolResult hash_map_stamped_partitioned_try_contains(void* h, const Key& key) noexcept {
  return contains_in<true, true>(h, key);
}

ValueResult hash_map_stamped_partitioned_get(OperationGuard* g, void* h, const Key& key) noexcept {
  return get_store<false>(g, h, key);
}
ValueResult hash_map_stamped_partitioned_try_get(OperationGuard* g, void* h, const Key& key) noexcept {
  return get_store<true>(g, h, key);
}

Status hash_set_stamped_partitioned_put_si_ser(OperationGuard* g, void* h, Key& key, Value* value) noexcept {
  return put_store<false, false, false>(g, h, key, value);
}
Status hash_set_stamped_partitioned_put_sser(OperationGuard* g, void* h, Key& key, Value* value) noexcept {
  return put_store<false, true, false>(g, h, key, value);
}
Status hash_map_stamped_partitioned_put_si_ser(OperationGuard* g, void* h, Key& key, Value* value) noexcept {
  return put_store<true, false, false>(g, h, key, value);
}
Status hash_map_stamped_partitioned_put_sser(OperationGuard* g, void* h, Key& key, Value* value) noexcept {
  return put_store<true, true, false>(g, h, key, value);
}

Status hash_set_stamped_partitioned_add_batch_si_ser(OperationGuard* g, void* h, Key* keys,
                                                     std::uint64_t n) noexcept {
  return batch_store<false, false>(g, h, keys, n);
}
Status hash_set_stamped_partitioned_add_batch_sser(OperationGuard* g, void* h, Key* keys,
                                                   std::uint64_t n) noexcept {
  return batch_store<false, true>(g, h, keys, n);
}
Status hash_map_stamped_partitioned_put_batch_si_ser(OperationGuard* g, void* h, KeyValuePair* pairs,
                                                     std::uint64_t n) noexcept {
  return batch_store<true, false>(g, h, pairs, n);
}
Status hash_map_stamped_partitioned_put_batch_sser(OperationGuard* g, void* h, KeyValuePair* pairs,
                                                   std::uint64_t n) noexcept {
  return batch_store<true, true>(g, h, pairs, n);
}

ValueResult hash_set_stamped_partitioned_erase_si_ser(OperationGuard* g, void* h, const Key& key) noexcept {
  return erase_store<false, false, false>(g, h, key);
}
ValueResult hash_set_stamped_partitioned_erase_sser(OperationGuard* g, void* h, const Key& key) noexcept {
  return erase_store<false, true, false>(g, h, key);
}
ValueResult hash_map_stamped_partitioned_erase_si_ser(OperationGuard* g, void* h, const Key& key) noexcept {
  return erase_store<true, false, false>(g, h, key);
}
ValueResult hash_map_stamped_partitioned_erase_sser(OperationGuard* g, void* h, const Key& key) noexcept {
  return erase_store<true, true, false>(g, h, key);
}

ValueResult hash_map_stamped_partitioned_setdefault_si_ser(OperationGuard* g, void* h, const Key& key,
                                                           Value& default_value) noexcept {
  return setdefault_store<false, false>(g, h, key, default_value);
}
ValueResult hash_map_stamped_partitioned_setdefault_sser(OperationGuard* g, void* h, const Key& key,
                                                         Value& default_value) noexcept {
  return setdefault_store<true, false>(g, h, key, default_value);
}

Status hash_set_stamped_partitioned_try_put_si_ser(OperationGuard* g, void* h, Key& key,
                                                  Value* value) noexcept {
  return put_store<false, false, true>(g, h, key, value);
}
Status hash_set_stamped_partitioned_try_put_sser(OperationGuard* g, void* h, Key& key,
                                                  Value* value) noexcept {
  return put_store<false, true, true>(g, h, key, value);
}
Status hash_map_stamped_partitioned_try_put_si_ser(OperationGuard* g, void* h, Key& key,
                                                  Value* value) noexcept {
  return put_store<true, false, true>(g, h, key, value);
}
Status hash_map_stamped_partitioned_try_put_sser(OperationGuard* g, void* h, Key& key,
                                                  Value* value) noexcept {
  return put_store<true, true, true>(g, h, key, value);
}
ValueResult hash_set_stamped_partitioned_try_erase_si_ser(OperationGuard* g, void* h,
                                                       const Key& key) noexcept {
  return erase_store<false, false, true>(g, h, key);
}
ValueResult hash_set_stamped_partitioned_try_erase_sser(OperationGuard* g, void* h,
                                                       const Key& key) noexcept {
  return erase_store<false, true, true>(g, h, key);
}
ValueResult hash_map_stamped_partitioned_try_erase_si_ser(OperationGuard* g, void* h,
                                                       const Key& key) noexcept {
  return erase_store<true, false, true>(g, h, key);
}
ValueResult hash_map_stamped_partitioned_try_erase_sser(OperationGuard* g, void* h,
                                                       const Key& key) noexcept {
  return erase_store<true, true, true>(g, h, key);
}
ValueResult hash_map_stamped_partitioned_try_setdefault_si_ser(OperationGuard* g, void* h, const Key& key,
                                                          Value& default_value) noexcept {
  return setdefault_store<false, true>(g, h, key, default_value);
}
ValueResult hash_map_stamped_partitioned_try_setdefault_sser(OperationGuard* g, void* h, const Key& key,
                                                          Value& default_value) noexcept {
  return setdefault_store<true, true>(g, h, key, default_value);
}

int hash_map_stamped_partitioned_traverse(void* h, VisitFn visit, void* arg) noexcept {
  return traverse_store(h, visit, arg);
}
Status hash_map_stamped_partitioned_collector_clear(OperationGuard* g, void* h) noexcept {
  return collector_clear_store(g, h);
}

bool hash_set_stamped_partitioned_drain_reclaims(OperationGuard* g, void* h, IdleDrain& d) noexcept {
  return drain_reclaims_store<false>(g, h, d);
}
bool hash_map_stamped_partitioned_drain_reclaims(OperationGuard* g, void* h, IdleDrain& d) noexcept {
  return drain_reclaims_store<true>(g, h, d);
}

HandleResult hash_set_stamped_partitioned_txn_open(void* h) noexcept { return txn_open<false>(h); }
HandleResult hash_map_stamped_partitioned_txn_open(void* h) noexcept { return txn_open<true>(h); }
void hash_set_stamped_partitioned_txn_close(OperationGuard* g, void* ph) noexcept { txn_close<false>(g, ph); }
void hash_map_stamped_partitioned_txn_close(OperationGuard* g, void* ph) noexcept { txn_close<true>(g, ph); }

BoolResult hash_set_stamped_partitioned_txn_contains_si(void* ph, const Key& key) noexcept {
  return txn_contains<false, false>(ph, key);
}
BoolResult hash_set_stamped_partitioned_txn_contains_ser_sser(void* ph, const Key& key) noexcept {
  return txn_contains<false, true>(ph, key);
}
BoolResult hash_map_stamped_partitioned_txn_contains_si(void* ph, const Key& key) noexcept {
  return txn_contains<true, false>(ph, key);
}
BoolResult hash_map_stamped_partitioned_txn_contains_ser_sser(void* ph, const Key& key) noexcept {
  return txn_contains<true, true>(ph, key);
}

ValueResult hash_map_stamped_partitioned_txn_get_si(OperationGuard* g, void* ph, const Key& key) noexcept {
  return txn_get<false>(g, ph, key);
}
ValueResult hash_map_stamped_partitioned_txn_get_ser_sser(OperationGuard* g, void* ph, const Key& key) noexcept {
  return txn_get<true>(g, ph, key);
}

Status hash_set_stamped_partitioned_txn_put(OperationGuard* g, void* ph, Key& key, Value* value) noexcept {
  return txn_put<false>(g, ph, key, value);
}
Status hash_map_stamped_partitioned_txn_put(OperationGuard* g, void* ph, Key& key, Value* value) noexcept {
  return txn_put<true>(g, ph, key, value);
}

Status hash_set_stamped_partitioned_txn_erase_si(OperationGuard* g, void* ph, const Key& key) noexcept {
  return txn_erase<false, false>(g, ph, key);
}
Status hash_set_stamped_partitioned_txn_erase_ser_sser(OperationGuard* g, void* ph, const Key& key) noexcept {
  return txn_erase<false, true>(g, ph, key);
}
Status hash_map_stamped_partitioned_txn_erase_si(OperationGuard* g, void* ph, const Key& key) noexcept {
  return txn_erase<true, false>(g, ph, key);
}
Status hash_map_stamped_partitioned_txn_erase_ser_sser(OperationGuard* g, void* ph, const Key& key) noexcept {
  return txn_erase<true, true>(g, ph, key);
}

Status hash_set_stamped_partitioned_txn_watch(void* ph, const Key& key) noexcept {
  return txn_watch<false>(ph, key);
}
Status hash_map_stamped_partitioned_txn_watch(void* ph, const Key& key) noexcept {
  return txn_watch<true>(ph, key);
}

int hash_map_stamped_partitioned_txn_traverse(void* ph, VisitFn visit, void* arg) noexcept {
  return txn_traverse(ph, visit, arg);
}

Status stage_partitioned_hash_set(GuardPin* pin, void* ph) noexcept { return stage_partitioned<false>(pin, ph); }
Status stage_partitioned_hash_map(GuardPin* pin, void* ph) noexcept { return stage_partitioned<true>(pin, ph); }
Status unstage_partitioned_hash_set(GuardPin* pin, void* ph) noexcept {
  return unstage_partitioned<false>(pin, ph);
}
Status unstage_partitioned_hash_map(GuardPin* pin, void* ph) noexcept {
  return unstage_partitioned<true>(pin, ph);
}
Status commit_partitioned_hash_set(GuardPin* pin, void* ph) noexcept {
  return commit_partitioned<false, false>(pin, ph);
}
Status commit_partitioned_hash_map(GuardPin* pin, void* ph) noexcept {
  return commit_partitioned<true, false>(pin, ph);
}
Status commit_partitioned_hash_set_waiting(GuardPin* pin, void* ph) noexcept {
  return commit_partitioned<false, true>(pin, ph);
}
Status commit_partitioned_hash_map_waiting(GuardPin* pin, void* ph) noexcept {
  return commit_partitioned<true, true>(pin, ph);
}

Status hash_set_stamped_partitioned_txn_stage(OperationGuard* g, void* ph) noexcept {
  return adapter_stage<false>(g, ph);
}
Status hash_map_stamped_partitioned_txn_stage(OperationGuard* g, void* ph) noexcept {
  return adapter_stage<true>(g, ph);
}
Status hash_set_stamped_partitioned_txn_commit_si_ser(OperationGuard* g, void* ph) noexcept {
  return adapter_commit<false, false>(g, ph);
}
Status hash_set_stamped_partitioned_txn_commit_sser(OperationGuard* g, void* ph) noexcept {
  return adapter_commit<false, true>(g, ph);
}
Status hash_map_stamped_partitioned_txn_commit_si_ser(OperationGuard* g, void* ph) noexcept {
  return adapter_commit<true, false>(g, ph);
}
Status hash_map_stamped_partitioned_txn_commit_sser(OperationGuard* g, void* ph) noexcept {
  return adapter_commit<true, true>(g, ph);
}
Status hash_set_stamped_partitioned_txn_unstage(OperationGuard* g, void* ph) noexcept {
  return adapter_unstage<false>(g, ph);
}
Status hash_map_stamped_partitioned_txn_unstage(OperationGuard* g, void* ph) noexcept {
  return adapter_unstage<true>(g, ph);
}
Status hash_set_stamped_partitioned_txn_reset(OperationGuard* g, void* ph) noexcept {
  return adapter_reset<false>(g, ph);
}
Status hash_map_stamped_partitioned_txn_reset(OperationGuard* g, void* ph) noexcept {
  return adapter_reset<true>(g, ph);
}

}  // namespace vk
