// Slot functions of the locked stamped ordered stores. Each set/map pair is
// one template over IsMap, and the levels are template arguments too (Wait:
// a strict one-key write; Ser: participant reads go into the read set); the
// named functions at the end are the slots.
//
// Failure before change: every one-key write makes all of its copies (the
// key the version keeps, and for erase and setdefault the value it hands
// out) before it places anything, so an answer of 12 always comes with the
// store as it was. Batches reserve every node and key copy before the lock
// and take the elements' values only once nothing can fail, so a refused
// batch leaves the caller everything it passed.
//
// Held objects (engine/common/ownership.h): nothing taken out of the tree
// under the lock is destroyed before the lock and the pin are left.
// Reclaimed and unstaged versions go into a RetiredVersions, clear detaches
// the tree, a copy made for a refused answer waits in the frame, and a
// pending value that a tombstone, a reset or a teardown replaces is
// destroyed after both.
#include "engine/ordered/stamped_locked_ordered_store.h"

#include <cstddef>

#include "engine/common/commit_clock.h"
#include "engine/common/deferred_reclaims.h"
#include "engine/common/host.h"
#include "engine/common/lock_word.h"
#include "engine/common/validation_hold.h"
#include "engine/ordered/batch_order.h"
#include "engine/ordered/cursor_fills.h"
#include "engine/ordered/sorted_batch.h"
#include "engine/ordered/stamped_batch.h"
#include "engine/ordered/locked_cursor.h"
#include "engine/ordered/ordered_participant_traverse.h"
#include "engine/ordered/stamped_tree_collector.h"
#include "engine/ordered/stamped_ordered_in_place.h"
#include "engine/ordered/stamped_ordered_participant.h"
#include "engine/ordered/stamped_ordered_publish.h"
#include "engine/ordered/stamped_ordered_store.h"
#include "engine/ordered/stamped_ordered_write.h"
#include "engine/ordered/version_tree.h"

namespace vk {

namespace {

template <bool M>
using Store = LockedStampedTreeStore<M>;
template <bool M>
using Participant = LockedStampedTreeParticipant<M>;
template <bool M>
using State = SortedParticipantState<M>;

// size and txn_watch serve both layouts through the set form: what they
// read sits at the same place in either.
static_assert(offsetof(Store<false>, tree) == offsetof(Store<true>, tree));
static_assert(offsetof(StampedTree<false>, live_count) == offsetof(StampedTree<true>, live_count));
static_assert(offsetof(Participant<false>, state) == offsetof(Participant<true>, state));
static_assert(offsetof(State<false>, read_set) == offsetof(State<true>, read_set));
static_assert(offsetof(State<false>, read_set_state) == offsetof(State<true>, read_set_state));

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

template <bool M>
inline Stamp watermark_of(const Store<M>& s) noexcept {
  return read_watermark(*s.tree.clock);
}

// --- store slots ---------------------------------------------------------------

// Built in place, so the tree's clock pointer names the clock of this block.
template <bool M>
HandleResult create_store(const KeyLayout* layout) noexcept {
  Store<M>* s = new_handle_object<Store<M>>();
  if (s == nullptr) return HandleResult{nullptr, out_of_memory_heap_k};
  init_lock_word(s->lock);
  init_stamped_tree(s->tree, layout->less);
  return make_handle_result(s);
}

// No lock and no pin: the caller owns the store exclusively, so nothing is
// inside and held objects are dropped as the tree is freed.
template <bool M>
void destroy_store(OperationGuard*, void* h) noexcept {
  if (h == nullptr) return;
  Store<M>* s = static_cast<Store<M>*>(h);
  destroy_stamped_tree(s->tree);
  delete_handle_object(s);
}

template <bool M>
Status clear_store(OperationGuard* g, void* h) noexcept {
  Store<M>& s = store_of<M>(h);
  if constexpr (M) {
    MapVersionTree detached{nullptr, 0, nullptr};
    Status st;
    {
      GuardPin pin(g);
      st = clear_locked_stamped_store_map(s, detached);
    }
    destroy_version_tree(detached);
    return st;
  } else {
    GuardPin pin(g);
    return clear_locked_stamped_store_set(s);
  }
}

// The point operations take Try for their non-blocking forms (ops_record.h):
// would_block_k with nothing done when the store's lock word is held or
// awaited by a writer. Once a form holds the word the rest is bounded and
// waits for nothing: every commit of a locked store runs under that word, so
// the clock's lock is free and a strict write's own stamp is visible as soon
// as it leaves the in-flight list.
template <bool M, bool Try>
BoolResult contains_in(void* h, const Key& key) noexcept {
  Store<M>& s = store_of<M>(h);
  ReaderHold<Try> lock(s.lock);
  if (!lock.held()) return BoolResult{0, would_block_k};
  const bool present = find_visible_version(s.tree.versions, key, watermark_of(s)) != nullptr;
  return BoolResult{static_cast<std::uint8_t>(present), success_k};
}

template <bool Try>
ValueResult get_store(OperationGuard* g, void* h, const Key& key) noexcept {
  GuardPin pin(g);
  Store<true>& s = store_of<true>(h);
  ReaderHold<Try> lock(s.lock);
  if (!lock.held()) return status_only(would_block_k);
  const MapVersionNode* v = find_visible_version(s.tree.versions, key, watermark_of(s));
  if (v == nullptr) return status_only(key_not_found_k);
  return copy_value_to_result(v->value);
}

// The version keeps a copy of the caller's key, made before the lock; the
// caller's key serves the lookups. On 0 the value was taken, on 12 it is
// back in the caller's record. A set add that changes nothing writes
// nothing and answers 0.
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
      WriterHold<Try> lock(s.lock);
      if (!lock.held()) {
        st = would_block_k;
      } else if (put_changes_nothing<M>(s.tree, key)) {
        st = success_k;
      } else {
        st = write_key_at_once<Wait, M>(s.tree, key, record, retired);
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

// A batch lands as one unit: under one hold of the writer lock its
// elements are placed as pending versions, published with one stamp and
// their keys reclaimed (stamped_batch.h), and the hold lasts until the
// stamp is visible, as a participant's commit waits. It is put in key order
// (each key once, with its last element) and every node is reserved before
// the lock, so nothing can fail once it is taken: a 12 leaves the store as
// it was and the caller everything it passed; on 0 the elements' values
// were moved into the versions (their keys are copied, sorted_batch.h). A set batch leaves out the members
// whose add changes nothing, and one left with none draws no stamp. What
// reclaim drops is freed after the lock and the pin.
template <bool M, class Item>
Status batch_store(OperationGuard* g, void* h, Item* items, std::uint64_t n) noexcept {
  if (n == 0) return success_k;
  Store<M>& s = store_of<M>(h);
  BatchOrder order;
  Status st = make_batch_order(
      n, s.tree.versions.less, [items](std::uint64_t i) -> const Key& { return batch_item_key<M>(items, i); }, order);
  if (st != success_k) return st;
  BatchNodes<VersionNode<M>> nodes;
  st = reserve_batch_nodes(nodes, order.entries, order.count);
  if (st != success_k) return st;
  RetiredVersions<M> retired;
  {
    GuardPin pin(g);
    WriteGuard lock(s.lock);
    StampedTree<M>& t = s.tree;
    BatchRun<VersionNode<M>> run = whole_batch_run(order.entries, nodes);
    drop_unchanging_batch_adds(t, run);
    if (run.size != 0) {
      CommitClock& clock = *t.clock;
      place_batch_versions<M>(t, run, items, draw_sequence(clock));
      InFlightCommit commit;
      const Stamp stamp = begin_commit(clock, commit);
      publish_batch_versions(t, run, stamp);
      end_commit(clock, commit);
      wait_visible(clock, stamp);
      reclaim_batch_versions(t, run, retired);
    }
  }
  free_retired_versions(retired);
  return success_k;
}

// The erase marker is written only once the answer (a copy of the removed
// value, for maps) and the marker's key are had: 12 leaves the store as it
// was, and the copy is destroyed after the lock and the pin.
template <bool M, bool Wait, bool Try>
ValueResult erase_store(OperationGuard* g, void* h, const Key& key) noexcept {
  Store<M>& s = store_of<M>(h);
  ValueResult r = status_only(success_k);
  bool answer_made = false;
  RetiredVersions<M> retired;
  {
    GuardPin pin(g);
    WriterHold<Try> lock(s.lock);
    if (!lock.held()) return status_only(would_block_k);
    StampedTree<M>& t = s.tree;
    VersionNode<M>* v = find_visible_version(t.versions, key, watermark_of(s));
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
          st == success_k && stamped_ordered_in_place::erase_found_in_place<false, M>(t, key, *v, retired);
      if (st == success_k && !in_place) {
        VersionEntry<M> marker;
        st = copy_construct_key(&marker.key, key);
        if (st == success_k) {
          if constexpr (M) marker.value = default_construct_value();
          marker.erased = 1;
          st = write_key_at_once<Wait, M>(t, key, marker, retired);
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

// One hold of the writer lock covers lookup, write and answer. The answer
// for an absent key is copied from the default before the write, so a copy
// that cannot be had writes nothing; a write that then fails gives the
// default back and destroys the copy after the lock and the pin.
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
    WriterHold<Try> lock(s.lock);
    if (!lock.held()) return status_only(would_block_k);
    MapStampedTree& t = s.tree;
    const MapVersionNode* v = find_visible_version(t.versions, key, watermark_of(s));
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
        st = write_key_at_once<Wait, true>(t, key, record, retired);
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

// The idle drain (ops_record.h): a look at the queue's hint, or one slice
// under the writer lock; what it unlinks is freed after the lock and the
// pin.
template <bool M>
bool drain_reclaims_store(OperationGuard* g, void* h, IdleDrain& d) noexcept {
  Store<M>& s = store_of<M>(h);
  StampedTree<M>& t = s.tree;
  if (d.step == IdleDrainStep::look) {
    return look_idle_drain(*t.clock, d, 1, [&t](unsigned, Stamp at) { return deferred_due(t.deferred, at); });
  }
  auto due = [&t](unsigned) { return deferred_due(t.deferred, read_horizon(*t.clock)); };
  return drain_idle_parts(*t.clock, d, 1, due, [&](unsigned, std::uint64_t room, bool try_form) {
    return run_idle_drain_part(try_form, [&](auto try_c) {
      RetiredVersions<M> retired;
      std::uint64_t drained;
      BlocksToFree frees;
      {
        GuardPin pin(g);
        WriterHold<decltype(try_c)::value> lock(s.lock);
        if (!lock.held()) return idle_drain_busy;
        drained = drain_deferred_slice(t, room, retired, &frees);
      }
      let_waiting_writer_in<decltype(try_c)::value>(s.lock);
      free_retired_versions(retired);
      return drained;
    });
  });
}

// Every committed version, the ones kept for readers too; the reader side
// never waits here (ops_record.h).
int traverse_store(void* h, VisitFn visit, void* arg) noexcept {
  Store<true>& s = store_of<true>(h);
  ReadGuard lock(s.lock);
  return visit_committed_tree_objects(s.tree.versions, visit, arg);
}

// The collector's clear (ops_record.h): every committed version leaves,
// registered readers or not, the staged ones stay; the writer side only if
// free at once, and what leaves is destroyed after it and the pin.
Status collector_clear_store(OperationGuard* g, void* h) noexcept {
  Store<true>& s = store_of<true>(h);
  MapVersionTree detached{nullptr, 0, nullptr};
  {
    GuardPin pin(g);
    TryWriteGuard lock(s.lock);
    if (!lock.held()) return would_block_k;
    detach_committed_nodes(s.tree, detached);
  }
  destroy_version_tree(detached);
  return success_k;
}

// --- cursors -------------------------------------------------------------------

// The run filled from the store's versions: key groups with a version
// visible at the watermark, read once under the reader lock the caller
// holds, so every version the fill weighs is judged by the same one.
template <bool M>
Status fill_cursor_from_store(const Store<M>& s, LockedCursor& c, bool with_values) noexcept {
  return fill_run_from_versions<M>(c.run, s.tree.versions, watermark_of(s), c.has_stop != 0 ? &c.stop : nullptr,
                                   with_values);
}

// With Try (the non-blocking form) a reader lock not free at once answers
// 140 before anything is looked at.
template <bool M, bool Try>
BoolResult cursor_next(void* cursor, Key* key_out, Value* value_out) noexcept {
  LockedCursor& c = *static_cast<LockedCursor*>(cursor);
  if (c.store == nullptr) return BoolResult{1, success_k};
  Store<M>& s = *static_cast<Store<M>*>(c.store);
  return step_locked_cursor<M, Try>(c, s.lock, key_out, value_out, [&](LockedCursorRun&, bool with_values) {
    return fill_cursor_from_store<M>(s, c, with_values);
  });
}

// --- participant slots -----------------------------------------------------------

// The block is allocated first and the state opened in it: the registration
// is linked by address, and a refused block then has nothing to undo.
template <bool M>
HandleResult txn_open(void* h) noexcept {
  Store<M>& s = store_of<M>(h);
  Participant<M>* p = new_handle_object<Participant<M>>();
  if (p == nullptr) return HandleResult{nullptr, out_of_memory_heap_k};
  (void)open_locked_sorted_participant(s, *p);
  return make_handle_result(p);
}

// A kept validation hold ends first; a staged participant's versions leave
// the tree under the writer lock into `retired`; the participant's own
// records and the retired versions are freed after the lock and the pin.
template <bool M>
void txn_close(OperationGuard* g, void* ph) noexcept {
  if (ph == nullptr) return;
  Participant<M>* p = static_cast<Participant<M>*>(ph);
  State<M>& s = p->state;
  RetiredVersions<M> retired;
  if (p->validation_hold != 0 || s.state == sorted_participant_staged) {
    GuardPin pin(g);
    WriteGuard lock = writer_hold(*p);
    if (s.state == sorted_participant_staged) unstage_sorted_participant(s, s.staged_keys.size, retired);
    s.state = sorted_participant_open;
    unregister_reader(s.registration);
  }
  // Open now: the teardown takes no store lock.
  destroy_sorted_participant(s, retired);
  free_retired_versions(retired);
  delete_handle_object(p);
}

// A read is recorded before the lookup; a recording that fails answers 12
// without the flag (the read set is then degraded and the commit will fail).
template <bool M, bool Ser>
BoolResult txn_contains(void* ph, const Key& key) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  ReadGuard lock(p.store->lock);
  if constexpr (Ser) {
    const Status noted = note_read_key(p.state, key);
    if (noted != success_k) return BoolResult{0, noted};
  }
  const bool present = sorted_participant_lookup(p.state, key) != nullptr;
  return BoolResult{static_cast<std::uint8_t>(present), success_k};
}

template <bool Ser>
ValueResult txn_get(OperationGuard* g, void* ph, const Key& key) noexcept {
  GuardPin pin(g);
  Participant<true>& p = participant_of<true>(ph);
  ReadGuard lock(p.store->lock);
  if constexpr (Ser) {
    const Status noted = note_read_key(p.state, key);
    if (noted != success_k) return status_only(noted);
  }
  const MapVersionNode* v = sorted_participant_lookup(p.state, key);
  if (v == nullptr) return status_only(key_not_found_k);
  return copy_value_to_result(v->value);
}

// The participant's own pending tree needs no store lock; a replaced pending
// value is left in the caller's record.
template <bool M>
Status txn_put(OperationGuard* g, void* ph, Key& key, Value* value) noexcept {
  GuardPin pin(g);
  State<M>& s = participant_of<M>(ph).state;
  if constexpr (M) {
    KeyValuePair pair;
    move_construct_key(&pair.key, key);
    move_construct_value(&pair.value, *value);
    const Status st = stage_map_write(s, pair);
    move_construct_key(&key, pair.key);
    move_construct_value(value, pair.value);
    return st;
  } else {
    (void)value;
    return stage_set_write(s, key);
  }
}

// A pending value the tombstone replaces is destroyed after the lock and
// the pin.
template <bool M, bool Ser>
Status txn_erase(OperationGuard* g, void* ph, const Key& key) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  Value replaced = default_construct_value();
  Status st;
  {
    GuardPin pin(g);
    ReadGuard lock(p.store->lock);
    st = sorted_txn_erase_into<M, Ser>(p.state, key, replaced);
  }
  destroy_value(replaced);
  return st;
}

template <bool M>
Status adapter_stage(OperationGuard* g, void* ph) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  GuardPin pin(g);
  WriteGuard lock = writer_hold(p);
  return stage_sorted_participant(p.state);
}

// Check and publication under one hold of the writer lock; a refusal
// leaves the participant as it was.
template <bool M>
Status adapter_commit(OperationGuard* g, void* ph) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  RetiredVersions<M> retired;
  Status st;
  {
    GuardPin pin(g);
    WriteGuard lock = writer_hold(p);
    st = validate_staged_sorted(p.state);
    if (st == success_k) st = commit_batch_locked_sorted(p.state, retired);
  }
  free_retired_versions(retired);
  return st;
}

// The writer side, not the reader side: kept held on success until
// txn_publish or txn_release, it lets no commit land between the check and
// the publication.
template <bool M>
Status adapter_validate(OperationGuard* g, void* ph) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  if (p.state.state != sorted_participant_staged && p.validation_hold == 0) return operation_not_permitted_k;
  GuardPin pin(g);
  WriteGuard lock = writer_hold(p);
  const Status st = validate_staged_sorted(p.state);
  if (st == success_k) {
    lock.keep_held();
    p.validation_hold = 1;
  }
  return st;
}

// Publishes under the validation hold and ends it (or under the lock taken
// now when there is none). An open participant has nothing to publish.
template <bool M>
void adapter_publish(OperationGuard* g, void* ph) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  RetiredVersions<M> retired;
  {
    GuardPin pin(g);
    WriteGuard lock = writer_hold(p);
    if (p.state.state == sorted_participant_staged) (void)commit_batch_locked_sorted(p.state, retired);
  }
  free_retired_versions(retired);
}

// Ending the hold drops nothing: the participant stays staged as it was.
template <bool M>
void adapter_release(OperationGuard* g, void* ph) noexcept {
  GuardPin pin(g);
  release_validation_hold(participant_of<M>(ph));
}

// The staged nodes move back into the pending tree as they are, so the
// unstage allocates nothing and cannot stop half-way.
template <bool M>
Status adapter_unstage(OperationGuard* g, void* ph) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  if (p.state.state != sorted_participant_staged && p.validation_hold == 0) return operation_not_permitted_k;
  GuardPin pin(g);
  WriteGuard lock = writer_hold(p);
  return unstage_locked_sorted(p.state);
}

// Under the writer lock the reader is re-registered (the new snapshot sees
// every commit so far) and a staged participant's versions leave the tree
// into `retired`; the participant's writes and reads are dropped after the
// lock and the pin.
template <bool M>
Status adapter_reset(OperationGuard* g, void* ph) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  State<M>& s = p.state;
  RetiredVersions<M> retired;
  {
    GuardPin pin(g);
    WriteGuard lock = writer_hold(p);
    s.snapshot = register_reader(*s.tree->clock, s.registration);
    if (s.state == sorted_participant_staged) {
      unstage_sorted_participant(s, s.staged_keys.size, retired);
      s.state = sorted_participant_open;
    }
  }
  destroy_version_tree(s.pending);
  key_list_clear(s.staged_keys);
  read_set_clear(s.read_set);
  s.read_set_state = sorted_read_set_complete;
  s.seq = draw_sequence(*s.tree->clock);
  free_retired_versions(retired);
  return success_k;
}

// No store lock: a reader registers under the clock's word alone, as at
// open; with nothing pending or staged there is nothing else to move.
template <bool M>
void adapter_renew_snapshot(void* ph) noexcept {
  State<M>& s = participant_of<M>(ph).state;
  s.snapshot = register_reader(*s.tree->clock, s.registration);
}

}  // namespace

// --- named slots ---------------------------------------------------------------------

HandleResult sorted_set_stamped_locked_create(const KeyLayout* l) noexcept { return create_store<false>(l); }
HandleResult sorted_map_stamped_locked_create(const KeyLayout* l) noexcept { return create_store<true>(l); }
void sorted_set_stamped_locked_destroy(OperationGuard* g, void* h) noexcept { destroy_store<false>(g, h); }
void sorted_map_stamped_locked_destroy(OperationGuard* g, void* h) noexcept { destroy_store<true>(g, h); }

std::uint64_t sorted_stamped_locked_size(void* h) noexcept {
  Store<false>& s = store_of<false>(h);
  ReadGuard lock(s.lock);
  return s.tree.live_count;
}
Status sorted_stamped_locked_try_size(void* h, std::uint64_t* size) noexcept {
  Store<false>& s = store_of<false>(h);
  TryReadGuard lock(s.lock);
  if (!lock.held()) return would_block_k;
  *size = s.tree.live_count;
  return success_k;
}

Status sorted_set_stamped_locked_clear(OperationGuard* g, void* h) noexcept { return clear_store<false>(g, h); }
Status sorted_map_stamped_locked_clear(OperationGuard* g, void* h) noexcept { return clear_store<true>(g, h); }
BoolResult sorted_set_stamped_locked_contains(void* h, const Key& k) noexcept {
  return contains_in<false, false>(h, k);
}
BoolResult sorted_map_stamped_locked_contains(void* h, const Key& k) noexcept {
  return contains_in<true, false>(h, k);
}
BoolResult sorted_set_stamped_locked_try_contains(void* h, const Key& k) noexcept {
  return contains_in<false, true>(h, k);
}
BoolResult sorted_map_stamped_locked_try_contains(void* h, const Key& k) noexcept {
  return contains_in<true, true>(h, k);
}
ValueResult sorted_map_stamped_locked_get(OperationGuard* g, void* h, const Key& k) noexcept {
  return get_store<false>(g, h, k);
}
ValueResult sorted_map_stamped_locked_try_get(OperationGuard* g, void* h, const Key& k) noexcept {
  return get_store<true>(g, h, k);
}

Status sorted_set_stamped_locked_put_si_ser(OperationGuard* g, void* h, Key& k, Value* v) noexcept {
  return put_store<false, false, false>(g, h, k, v);
}
Status sorted_set_stamped_locked_try_put_si_ser(OperationGuard* g, void* h, Key& k, Value* v) noexcept {
  return put_store<false, false, true>(g, h, k, v);
}
Status sorted_set_stamped_locked_put_sser(OperationGuard* g, void* h, Key& k, Value* v) noexcept {
  return put_store<false, true, false>(g, h, k, v);
}
Status sorted_set_stamped_locked_try_put_sser(OperationGuard* g, void* h, Key& k, Value* v) noexcept {
  return put_store<false, true, true>(g, h, k, v);
}
Status sorted_map_stamped_locked_put_si_ser(OperationGuard* g, void* h, Key& k, Value* v) noexcept {
  return put_store<true, false, false>(g, h, k, v);
}
Status sorted_map_stamped_locked_try_put_si_ser(OperationGuard* g, void* h, Key& k, Value* v) noexcept {
  return put_store<true, false, true>(g, h, k, v);
}
Status sorted_map_stamped_locked_put_sser(OperationGuard* g, void* h, Key& k, Value* v) noexcept {
  return put_store<true, true, false>(g, h, k, v);
}
Status sorted_map_stamped_locked_try_put_sser(OperationGuard* g, void* h, Key& k, Value* v) noexcept {
  return put_store<true, true, true>(g, h, k, v);
}

Status sorted_map_stamped_locked_put_batch(OperationGuard* g, void* h, KeyValuePair* pairs,
                                           std::uint64_t n) noexcept {
  return batch_store<true>(g, h, pairs, n);
}
Status sorted_set_stamped_locked_add_batch(OperationGuard* g, void* h, Key* keys, std::uint64_t n) noexcept {
  return batch_store<false>(g, h, keys, n);
}

ValueResult sorted_set_stamped_locked_erase_si_ser(OperationGuard* g, void* h, const Key& k) noexcept {
  return erase_store<false, false, false>(g, h, k);
}
ValueResult sorted_set_stamped_locked_try_erase_si_ser(OperationGuard* g, void* h, const Key& k) noexcept {
  return erase_store<false, false, true>(g, h, k);
}
ValueResult sorted_set_stamped_locked_erase_sser(OperationGuard* g, void* h, const Key& k) noexcept {
  return erase_store<false, true, false>(g, h, k);
}
ValueResult sorted_set_stamped_locked_try_erase_sser(OperationGuard* g, void* h, const Key& k) noexcept {
  return erase_store<false, true, true>(g, h, k);
}
ValueResult sorted_map_stamped_locked_erase_si_ser(OperationGuard* g, void* h, const Key& k) noexcept {
  return erase_store<true, false, false>(g, h, k);
}
ValueResult sorted_map_stamped_locked_try_erase_si_ser(OperationGuard* g, void* h, const Key& k) noexcept {
  return erase_store<true, false, true>(g, h, k);
}
ValueResult sorted_map_stamped_locked_erase_sser(OperationGuard* g, void* h, const Key& k) noexcept {
  return erase_store<true, true, false>(g, h, k);
}
ValueResult sorted_map_stamped_locked_try_erase_sser(OperationGuard* g, void* h, const Key& k) noexcept {
  return erase_store<true, true, true>(g, h, k);
}

ValueResult sorted_map_stamped_locked_setdefault_si_ser(OperationGuard* g, void* h, const Key& k,
                                                        Value& d) noexcept {
  return setdefault_store<false, false>(g, h, k, d);
}
ValueResult setdefault_sorted_map_waiting(OperationGuard* g, void* h, const Key& k, Value& d) noexcept {
  return setdefault_store<true, false>(g, h, k, d);
}
ValueResult sorted_map_stamped_locked_try_setdefault_si_ser(OperationGuard* g, void* h, const Key& k,
                                                            Value& d) noexcept {
  return setdefault_store<false, true>(g, h, k, d);
}
ValueResult sorted_map_stamped_locked_try_setdefault_sser(OperationGuard* g, void* h, const Key& k,
                                                          Value& d) noexcept {
  return setdefault_store<true, true>(g, h, k, d);
}

int sorted_map_stamped_locked_traverse(void* h, VisitFn visit, void* arg) noexcept {
  return traverse_store(h, visit, arg);
}
Status sorted_map_stamped_locked_collector_clear(OperationGuard* g, void* h) noexcept {
  return collector_clear_store(g, h);
}

bool sorted_set_stamped_locked_drain_reclaims(OperationGuard* g, void* h, IdleDrain& d) noexcept {
  return drain_reclaims_store<false>(g, h, d);
}
bool sorted_map_stamped_locked_drain_reclaims(OperationGuard* g, void* h, IdleDrain& d) noexcept {
  return drain_reclaims_store<true>(g, h, d);
}

BoolResult sorted_set_stamped_locked_cursor_next(void* c, Key* k, Value* v) noexcept {
  return cursor_next<false, false>(c, k, v);
}
BoolResult sorted_map_stamped_locked_cursor_next(void* c, Key* k, Value* v) noexcept {
  return cursor_next<true, false>(c, k, v);
}
BoolResult sorted_set_stamped_locked_try_cursor_next(void* c, Key* k, Value* v) noexcept {
  return cursor_next<false, true>(c, k, v);
}
BoolResult sorted_map_stamped_locked_try_cursor_next(void* c, Key* k, Value* v) noexcept {
  return cursor_next<true, true>(c, k, v);
}

HandleResult sorted_set_stamped_locked_txn_open(void* h) noexcept { return txn_open<false>(h); }
HandleResult sorted_map_stamped_locked_txn_open(void* h) noexcept { return txn_open<true>(h); }
void sorted_set_stamped_locked_txn_close(OperationGuard* g, void* ph) noexcept { txn_close<false>(g, ph); }
void sorted_map_stamped_locked_txn_close(OperationGuard* g, void* ph) noexcept { txn_close<true>(g, ph); }
int sorted_map_stamped_locked_txn_traverse(void* ph, VisitFn visit, void* arg) noexcept {
  Participant<true>& p = participant_of<true>(ph);
  return traverse_participant_states(&p.state, 1, [&](unsigned) -> LockWord& { return p.store->lock; }, visit, arg);
}

BoolResult sorted_set_stamped_locked_txn_contains_ser_sser(void* ph, const Key& k) noexcept {
  return txn_contains<false, true>(ph, k);
}
BoolResult sorted_set_stamped_locked_txn_contains_si(void* ph, const Key& k) noexcept {
  return txn_contains<false, false>(ph, k);
}
BoolResult sorted_map_stamped_locked_txn_contains_ser_sser(void* ph, const Key& k) noexcept {
  return txn_contains<true, true>(ph, k);
}
BoolResult sorted_map_stamped_locked_txn_contains_si(void* ph, const Key& k) noexcept {
  return txn_contains<true, false>(ph, k);
}
ValueResult sorted_map_stamped_locked_txn_get_ser_sser(OperationGuard* g, void* ph, const Key& k) noexcept {
  return txn_get<true>(g, ph, k);
}
ValueResult sorted_map_stamped_locked_txn_get_si(OperationGuard* g, void* ph, const Key& k) noexcept {
  return txn_get<false>(g, ph, k);
}

Status sorted_set_stamped_locked_txn_put(OperationGuard* g, void* ph, Key& k, Value* v) noexcept {
  return txn_put<false>(g, ph, k, v);
}
Status sorted_map_stamped_locked_txn_put(OperationGuard* g, void* ph, Key& k, Value* v) noexcept {
  return txn_put<true>(g, ph, k, v);
}

Status sorted_set_stamped_locked_txn_erase_ser_sser(OperationGuard* g, void* ph, const Key& k) noexcept {
  return txn_erase<false, true>(g, ph, k);
}
Status sorted_set_stamped_locked_txn_erase_si(OperationGuard* g, void* ph, const Key& k) noexcept {
  return txn_erase<false, false>(g, ph, k);
}
Status sorted_map_stamped_locked_txn_erase_ser_sser(OperationGuard* g, void* ph, const Key& k) noexcept {
  return txn_erase<true, true>(g, ph, k);
}
Status sorted_map_stamped_locked_txn_erase_si(OperationGuard* g, void* ph, const Key& k) noexcept {
  return txn_erase<true, false>(g, ph, k);
}

// Recording touches only the read set, which both layouts keep in one place.
Status sorted_stamped_locked_txn_watch(void* ph, const Key& k) noexcept {
  Participant<false>& p = participant_of<false>(ph);
  ReadGuard lock(p.store->lock);
  return note_read_key(p.state, k);
}

Status sorted_set_stamped_locked_txn_stage(OperationGuard* g, void* ph) noexcept { return adapter_stage<false>(g, ph); }
Status sorted_map_stamped_locked_txn_stage(OperationGuard* g, void* ph) noexcept { return adapter_stage<true>(g, ph); }
Status sorted_set_stamped_locked_txn_commit(OperationGuard* g, void* ph) noexcept {
  return adapter_commit<false>(g, ph);
}
Status sorted_map_stamped_locked_txn_commit(OperationGuard* g, void* ph) noexcept {
  return adapter_commit<true>(g, ph);
}
Status sorted_set_stamped_locked_txn_validate(OperationGuard* g, void* ph) noexcept {
  return adapter_validate<false>(g, ph);
}
Status sorted_map_stamped_locked_txn_validate(OperationGuard* g, void* ph) noexcept {
  return adapter_validate<true>(g, ph);
}
void sorted_set_stamped_locked_txn_publish(OperationGuard* g, void* ph) noexcept { adapter_publish<false>(g, ph); }
void sorted_map_stamped_locked_txn_publish(OperationGuard* g, void* ph) noexcept { adapter_publish<true>(g, ph); }
void sorted_set_stamped_locked_txn_release(OperationGuard* g, void* ph) noexcept { adapter_release<false>(g, ph); }
void sorted_map_stamped_locked_txn_release(OperationGuard* g, void* ph) noexcept { adapter_release<true>(g, ph); }
Status sorted_set_stamped_locked_txn_unstage(OperationGuard* g, void* ph) noexcept {
  return adapter_unstage<false>(g, ph);
}
Status sorted_map_stamped_locked_txn_unstage(OperationGuard* g, void* ph) noexcept {
  return adapter_unstage<true>(g, ph);
}
Status sorted_set_stamped_locked_txn_reset(OperationGuard* g, void* ph) noexcept { return adapter_reset<false>(g, ph); }
Status sorted_map_stamped_locked_txn_reset(OperationGuard* g, void* ph) noexcept { return adapter_reset<true>(g, ph); }
void sorted_set_stamped_locked_txn_renew_snapshot(void* ph) noexcept { adapter_renew_snapshot<false>(ph); }
void sorted_map_stamped_locked_txn_renew_snapshot(void* ph) noexcept { adapter_renew_snapshot<true>(ph); }

}  // namespace vk
