// Slot functions and commit workers of the locked stamped hash stores. Each
// set/map pair is one template over IsMap, and the levels are template
// arguments too (Wait: a strict one-key write; Record: point reads go into
// the read set); the named functions are the slots.
//
// Held objects (engine/common/ownership.h): one-key writes, batches and
// commits reclaim old versions under the writer lock, which destroys their
// values; each reserves room for those releases on its pin first (one per
// committed version of every written key, and one for the new version),
// and a write that cannot have the room is refused before it changes
// anything. Everything else drops nothing under the lock or the pin: clear
// detaches the table and frees it afterwards, a value copied for a write
// that then failed is destroyed after both, a closed or reset participant's
// staged versions are taken back into it under the lock and its own values
// freed after the lock and the pin.
//
// Slots that only read their key (erase, setdefault, the participant
// reads) use the caller's key for lookups and copy it where the store keeps
// it; put does the same, so the caller's key is left with the caller.
//
// The table-level bodies of the one-key writes, the batch and the walk are
// engine/hash/stamped_store_ops.h, shared with the partitioned stores.
#include "engine/hash/stamped_locked_store.h"

#include <memory>

#include "engine/common/host.h"
#include "engine/common/deferred_reclaims.h"
#include "engine/common/ownership.h"
#include "engine/common/validation_hold.h"
#include "engine/hash/stamped_store_ops.h"
#include "engine/hash/stamped_write.h"
#include "engine/hash/version_publish.h"

namespace vk {

namespace {

using namespace stamped_ops;

template <bool M>
using Store = LockedStampedHashStore<M>;
template <bool M>
using Participant = LockedStampedHashParticipant<M>;

template <bool M>
inline Store<M>& store_of(void* h) noexcept {
  return *static_cast<Store<M>*>(h);
}
template <bool M>
inline Participant<M>& participant_of(void* ph) noexcept {
  return *static_cast<Participant<M>*>(ph);
}

// --- helpers ----------------------------------------------------------------------

// The commit of a staged participant without reclamation, for a publish that
// could not reserve room for the releases: the old versions stay until the
// next commit of their keys reclaims them.
template <bool M>
void commit_without_reclaim(State<M>& s) noexcept {
  Table<M>& table = *s.table;
  CommitClock& clock = *table.clock;
  InFlightCommit commit;
  const Stamp stamp = begin_commit(clock, commit);
  apply_pending_versions(table, s.staged_keys.data, s.staged_keys.size, s.seq, stamp);
  s.state = hash_participant_open;
  end_commit(clock, commit);
  wait_visible(clock, stamp);
  // The round ends as a commit's always does (its reads were validated).
  read_set_clear(s.read_set);
  s.read_set_state = hash_read_set_complete;
  s.snapshot = register_reader(clock, s.registration);
  key_list_clear(s.staged_keys);
  s.seq = draw_sequence(clock);
}

// --- store slots ---------------------------------------------------------------

template <bool M>
HandleResult create_store() noexcept {
  // Built in place, so the table's clock pointer names its own clock here.
  Store<M>* s = new_handle_object<Store<M>>();
  if (s == nullptr) return HandleResult{nullptr, out_of_memory_heap_k};
  return make_handle_result(s);
}

// No lock and no pin: the caller owns the store exclusively, so no operation
// can be inside and held objects are dropped as the table is freed.
template <bool M>
void destroy_store(OperationGuard*, void* h) noexcept {
  if (h == nullptr) return;
  Store<M>* s = static_cast<Store<M>*>(h);
  destroy_stamped_table(s->table);
  delete_handle_object(s);
}

template <bool M>
Status clear_store(OperationGuard* g, void* h) noexcept {
  Store<M>& s = store_of<M>(h);
  VersionTable<Entry<M>> detached;
  {
    GuardPin pin(g);
    WriteGuard lock(s.lock);
    // A registered reader may still need any version, and a staged one
    // belongs to such a reader.
    if (count_readers(*s.table.clock) != 0) return operation_not_permitted_k;
    detach_stamped_table(s.table, detached);
  }
  table_destroy(detached);
  return success_k;
}

// Slots with a non-blocking form are templates over Try: with Try they take
// the lock word only if that needs no wait and answer 140, with nothing
// changed, where the blocking form would wait or grow the table. Holding the
// writer side, no other thread can hold the clock's lock (see the header),
// and no commit is in flight, so a strict write's wait ends at once.

template <bool M, bool Try>
Status size_of_store(void* h, std::uint64_t* size) noexcept {
  Store<M>& s = store_of<M>(h);
  ReaderHold<Try> lock(s.lock);
  if (!lock.held()) return would_block_k;
  *size = static_cast<std::uint64_t>(s.table.live_keys);
  return success_k;
}

template <bool M>
std::uint64_t blocking_size(void* h) noexcept {
  std::uint64_t n = 0;
  (void)size_of_store<M, false>(h, &n);
  return n;
}

template <bool M, bool Try>
BoolResult contains_in(void* h, const Key& key) noexcept {
  Store<M>& s = store_of<M>(h);
  const std::uint64_t hash = hash_key(key);
  ReaderHold<Try> lock(s.lock);
  if (!lock.held()) return BoolResult{0, would_block_k};
  const Table<M>& t = s.table;
  const bool present = find_visible_version(t.versions, key, hash, read_watermark(*t.clock)) != nullptr;
  return BoolResult{static_cast<std::uint8_t>(present), success_k};
}

template <bool Try>
ValueResult get_store(OperationGuard* g, void* h, const Key& key) noexcept {
  GuardPin pin(g);
  Store<true>& s = store_of<true>(h);
  const std::uint64_t hash = hash_key(key);
  ValueResult r;
  r.status = key_not_found_k;
  ReaderHold<Try> lock(s.lock);
  if (!lock.held()) {
    r.status = would_block_k;
    return r;
  }
  const Table<true>& t = s.table;
  const MapVersionEntry* v = find_visible_version(t.versions, key, hash, read_watermark(*t.clock));
  if (v != nullptr) r.status = copy_construct_value(&r.value, v->value);
  return r;
}

// The caller's key stays with the caller; on 0 the value was taken, or
// (in place) swapped with the one it replaced. A set add that changes
// nothing returns 0 at once.
template <bool M, bool Wait, bool Try>
Status put_store(OperationGuard* g, void* h, Key& key, Value* value) noexcept {
  GuardPin pin(g);
  Store<M>& s = store_of<M>(h);
  WriterHold<Try> lock(s.lock);
  if (!lock.held()) return would_block_k;
  if constexpr (!M) {
    if (set_add_changes_nothing(s.table, key, hash_key(key))) return success_k;
  }
  return put_locked<M, Wait, Try>(pin, g, s.table, key, M ? value : nullptr);
}

template <bool M, bool Wait, bool Try>
ValueResult erase_store(OperationGuard* g, void* h, const Key& key) noexcept {
  Store<M>& s = store_of<M>(h);
  ValueResult r = int_zero_result();
  Value spare = make_int64_variant(0);
  {
    GuardPin pin(g);
    WriterHold<Try> lock(s.lock);
    const Status st = lock.held() ? erase_locked<M, Wait, Try>(pin, g, s.table, key,
                                                                  read_watermark(*s.table.clock), r, spare)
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
    WriterHold<Try> lock(s.lock);
    r.status = lock.held()
                   ? setdefault_locked<Wait, Try>(pin, g, s.table, key, read_watermark(*s.table.clock),
                                                 default_value, r, spare)
                   : would_block_k;
  }
  destroy_value(spare);
  return r;
}

// Under the writer lock: a set batch first leaves out the members its add
// would not change (all of them: nothing is drawn or written). Every step
// that can fail (table room, release room) comes before the first element
// is touched, so a refused batch leaves the elements as passed. Then all
// elements are placed under one sequence number and published under one
// stamp. which: null for maps (element i with keys[i]), the element numbers
// of the keys for sets.
template <bool M, class Item>
Status batch_locked(GuardPin& pin, OperationGuard* g, Table<M>& t, Item* items, std::uint64_t* which,
                    std::uint64_t n, KeyList& keys) noexcept {
  if constexpr (!M) {
    n = keep_changing_adds(t, keys.data, which, n);
    if (n == 0) return success_k;
  }
  const Status st = reserve_batch<M>(pin, g, t, keys.data, n);
  if (st != success_k) return st;
  CommitClock& clock = *t.clock;
  const SequenceNumber seq = draw_sequence(clock);
  place_batch<M>(t, items, which, keys.data, n, seq);
  InFlightCommit commit;
  const Stamp stamp = begin_commit(clock, commit);
  apply_pending_versions(t, keys.data, n, seq, stamp);
  end_commit(clock, commit);
  wait_visible(clock, stamp);
  reclaim_versions(t, keys.data, n);
  drain_deferred_reclaims(t, n);
  return success_k;
}

// The keys (and for sets the element numbers) are made first, with no lock
// held.
template <bool M, class Item>
Status batch_store(OperationGuard* g, void* h, Item* items, std::uint64_t n) noexcept {
  if (n == 0) return success_k;
  Store<M>& s = store_of<M>(h);
  KeyList keys;
  BatchElements which;
  Status st = copy_batch_keys<M>(items, nullptr, n, keys);
  if (!M && st == success_k) st = which.number(n);
  if (st == success_k) {
    GuardPin pin(g);
    WriteGuard lock(s.lock);
    st = batch_locked<M>(pin, g, s.table, items, which.numbers, n, keys);
  }
  key_list_destroy(keys);
  return st;
}

// Every committed version is visited, the ones kept for readers too; the
// reader side never waits here (ops_record.h).
int traverse_store(void* h, VisitFn visit, void* arg) noexcept {
  Store<true>& s = store_of<true>(h);
  ReadGuard lock(s.lock);
  return visit_committed_held_objects(s.table, visit, arg);
}

// The collector's clear (ops_record.h): every committed version leaves,
// registered readers or not, the staged ones stay; the writer side only if
// free at once, and what leaves is destroyed after it and the pin.
Status collector_clear_store(OperationGuard* g, void* h) noexcept {
  Store<true>& s = store_of<true>(h);
  MapVersionTable detached;
  {
    GuardPin pin(g);
    TryWriteGuard lock(s.lock);
    if (!lock.held()) return would_block_k;
    MapVersionTable room;
    const Status st = reserve_staged_room(s.table, room);
    if (st != success_k) return st;
    detach_committed_versions(s.table, room, detached);
  }
  table_destroy(detached);
  return success_k;
}

// The idle drain (ops_record.h): a look at the queue's hint, or one slice
// under the writer side, with room for the values it may drop reserved on
// the pin first (they are released as the pin is left, after the lock).
template <bool M>
bool drain_reclaims_store(OperationGuard* g, void* h, IdleDrain& d) noexcept {
  Store<M>& s = store_of<M>(h);
  Table<M>& t = s.table;
  if (d.step == IdleDrainStep::look) {
    return look_idle_drain(*t.clock, d, 1, [&t](unsigned, Stamp at) { return deferred_due(t.deferred, at); });
  }
  auto due = [&t](unsigned) { return deferred_due(t.deferred, read_horizon(*t.clock)); };
  return drain_idle_parts(*t.clock, d, 1, due, [&](unsigned, std::uint64_t room, bool try_form) {
    return run_idle_drain_part(try_form, [&](auto try_c) {
      std::uint64_t drained;
      BlocksToFree frees;
      {
        GuardPin pin(g);
        WriterHold<decltype(try_c)::value> lock(s.lock);
        if (!lock.held()) return idle_drain_busy;
        reserve_slice_releases<M>(pin, g, t, room);
        drained = drain_deferred_slice(t, room, frees);
      }
      let_waiting_writer_in<decltype(try_c)::value>(s.lock);
      return drained;
    });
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
  p->store = &s;
  {
    WriteGuard lock(s.lock);
    open_state(s.table, p->state);
  }
  return make_handle_result(p);
}

// Under the writer lock: the staged versions go back into the participant
// (unstaging drops nothing and normally allocates nothing: the pending
// table kept its storage at stage). Should it still be refused, they are
// removed with room reserved for their values, and are kept rather than
// dropped under the lock if even that is refused.
template <bool M>
void take_back_staged(GuardPin& pin, State<M>& st) noexcept {
  if (unstage_state(st) != out_of_memory_heap_k) return;
  if constexpr (M) (void)pin.reserve_releases(st.staged_keys.size);
  discard_state(st);
  st.state = hash_participant_open;
}

// Unregistering takes the clock's lock, so it runs under the store lock too.
// A validation hold still kept is ended first (the close would otherwise
// wait for the lock its own thread holds).
template <bool M>
void txn_close(OperationGuard* g, void* ph) noexcept {
  if (ph == nullptr) return;
  Participant<M>* p = static_cast<Participant<M>*>(ph);
  State<M>& st = p->state;
  {
    GuardPin pin(g);
    release_validation_hold(*p);
    if (st.state == hash_participant_staged) {
      WriteGuard lock(p->store->lock);
      take_back_staged<M>(pin, st);
      unregister_reader(st.registration);
    } else {
      ReadGuard lock(p->store->lock);
      unregister_reader(st.registration);
    }
  }
  // Open and unregistered now: the teardown touches no store.
  destroy_state(st);
  delete_handle_object(p);
}

// A read is recorded before it is made, and a recording that fails ends the
// read with 12 (the read set is then degraded, so the commit will fail).
template <bool M, bool Record>
BoolResult txn_contains(void* ph, const Key& key) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  if constexpr (Record) {
    const Status noted = note_read_key_hash(p.state, key);
    if (noted != success_k) return BoolResult{0, noted};
  }
  ReadGuard lock(p.store->lock);
  return BoolResult{static_cast<std::uint8_t>(lookup(p.state, key) != nullptr), success_k};
}

template <bool Record>
ValueResult txn_get(OperationGuard* g, void* ph, const Key& key) noexcept {
  GuardPin pin(g);
  Participant<true>& p = participant_of<true>(ph);
  ValueResult r;
  if constexpr (Record) {
    r.status = note_read_key_hash(p.state, key);
    if (r.status != success_k) return r;
  }
  r.status = key_not_found_k;
  ReadGuard lock(p.store->lock);
  const MapVersionEntry* v = lookup(p.state, key);
  if (v != nullptr) r.status = copy_construct_value(&r.value, v->value);
  return r;
}

// The participant's own writes need no store lock; what the write leaves in
// the caller's records (a replaced pending value) is the caller's.
template <bool M>
Status txn_put(OperationGuard* g, void* ph, Key& key, Value* value) noexcept {
  GuardPin pin(g);
  Participant<M>& p = participant_of<M>(ph);
  if constexpr (M) {
    return put_participant_value_hash_map(p.state, key, *value);
  } else {
    (void)value;
    return add_participant_member_hash_set(p.state, key);
  }
}

template <bool M, bool Record>
Status txn_erase(OperationGuard* g, void* ph, const Key& key) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  Entry<M> marker = blank_version<M>();
  Status st;
  {
    GuardPin pin(g);
    st = erase_in_state<M, Record>(p.state, p.store->lock, key, marker);
  }
  table_entry_destroy(marker);
  return st;
}

// Watches are point reads at every level.
template <bool M>
Status txn_watch(void* ph, const Key& key) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  ReadGuard lock(p.store->lock);
  return note_read_key_hash(p.state, key);
}

// The collector's walk of the participant's own writes (stamped_participant.h);
// a staged state's versions are read under the store's reader side when it
// is free at once (inside this participant's validation hold it is not).
int txn_traverse(void* ph, VisitFn visit, void* arg) noexcept {
  Participant<true>& p = participant_of<true>(ph);
  return visit_participant_held_objects_hash_map(p.state, p.store->lock, visit, arg);
}

// --- workers ---------------------------------------------------------------------

// The writer side, not the reader side: kept held from the check to the
// publication, it lets no commit land in between.
template <bool M>
Status validate_locked(GuardPin*, void* ph) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  // The participant's own state needs no store lock (one thread uses it).
  if (p.state.state != hash_participant_staged) return operation_not_permitted_k;
  WriteGuard lock(p.store->lock);
  const Status st = validate_staged(p.state);
  if (st == success_k) {
    lock.keep_held();
    p.validation_hold = 1;
  }
  return st;
}

template <bool M>
Status validate_and_commit_locked(GuardPin* pin, void* ph) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  WriteGuard lock(p.store->lock);
  Status st = validate_staged(p.state);
  if (st != success_k) return st;
  st = reserve_commit_releases<M>(pin, p.state);
  if (st != success_k) return st;
  return commit_state(p.state);
}

// A participant that is not staged has nothing to publish: its writes are
// still in its pending table.
template <bool M>
void publish_locked(GuardPin* pin, void* ph) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  WriteGuard lock = writer_hold(p);
  if (p.state.state != hash_participant_staged) return;
  if (reserve_commit_releases<M>(pin, p.state) == success_k) {
    (void)commit_state(p.state);
  } else {
    commit_without_reclaim<M>(p.state);
  }
}

// --- participant protocol adapters ---------------------------------------------------

template <bool M>
Status adapter_stage(OperationGuard* g, void* ph) noexcept {
  GuardPin pin(g);
  Participant<M>& p = participant_of<M>(ph);
  WriteGuard lock(p.store->lock);
  return stage_state(p.state);
}

template <bool M>
Status adapter_commit(OperationGuard* g, void* ph) noexcept {
  GuardPin pin(g);
  return validate_and_commit_locked<M>(&pin, ph);
}

template <bool M>
Status adapter_validate(OperationGuard* g, void* ph) noexcept {
  GuardPin pin(g);
  return validate_locked<M>(&pin, ph);
}

template <bool M>
void adapter_publish(OperationGuard* g, void* ph) noexcept {
  GuardPin pin(g);
  publish_locked<M>(&pin, ph);
}

// Ending the hold drops nothing: the participant stays staged as it was.
template <bool M>
void adapter_release(OperationGuard* g, void* ph) noexcept {
  GuardPin pin(g);
  release_validation_hold(participant_of<M>(ph));
}

// Unstaging moves the versions back into the participant: it drops nothing.
template <bool M>
Status adapter_unstage(OperationGuard* g, void* ph) noexcept {
  GuardPin pin(g);
  Participant<M>& p = participant_of<M>(ph);
  WriteGuard lock(p.store->lock);
  return unstage_state(p.state);
}

// Under the writer lock the reader is re-registered first (the new snapshot
// sees every commit published so far) and a staged participant's versions
// come back into it, dropping nothing; its writes and reads are dropped
// after the lock and the pin. The sequence number is drawn without the
// store lock (an atomic of the clock).
template <bool M>
Status adapter_reset(OperationGuard* g, void* ph) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  State<M>& st = p.state;
  Stamp snapshot;
  {
    GuardPin pin(g);
    WriteGuard lock(p.store->lock);
    snapshot = register_reader(*p.store->table.clock, st.registration);
    if (st.state == hash_participant_staged) take_back_staged<M>(pin, st);
  }
  clear_open_state(st, draw_sequence(*p.store->table.clock), snapshot);
  return success_k;
}

// No store lock: a reader registers under the clock's word alone, as at
// open; with nothing pending or staged there is nothing else to move.
template <bool M>
void adapter_renew_snapshot(void* ph) noexcept {
  State<M>& st = participant_of<M>(ph).state;
  st.snapshot = register_reader(*st.table->clock, st.registration);
}

}  // namespace

// --- named slots ---------------------------------------------------------------------

HandleResult hash_set_stamped_locked_create(const KeyLayout*) noexcept { return create_store<false>(); }
HandleResult hash_map_stamped_locked_create(const KeyLayout*) noexcept { return create_store<true>(); }

void hash_set_stamped_locked_destroy(OperationGuard* g, void* h) noexcept { destroy_store<false>(g, h); }
void hash_map_stamped_locked_destroy(OperationGuard* g, void* h) noexcept { destroy_store<true>(g, h); }

std::uint64_t hash_set_stamped_locked_size(void* h) noexcept { return blocking_size<false>(h); }
std::uint64_t hash_map_stamped_locked_size(void* h) noexcept { return blocking_size<true>(h); }
Status hash_set_stamped_locked_try_size(void* h, std::uint64_t* size) noexcept {
  return size_of_store<false, true>(h, size);
}
Status hash_map_stamped_locked_try_size(void* h, std::uint64_t* size) noexcept {
  return size_of_store<true, true>(h, size);
}

Status hash_set_stamped_locked_clear(OperationGuard* g, void* h) noexcept { return clear_store<false>(g, h); }
Status hash_map_stamped_locked_clear(OperationGuard* g, void* h) noexcept { return clear_store<true>(g, h); }

BoolResult hash_set_stamped_locked_contains(void* h, const Key& key) noexcept {
  return contains_in<false, false>(h, key);
}
BoolResult hash_map_stamped_locked_contains(void* h, const Key& key) noexcept {
  return contains_in<true, false>(h, key);
}
BoolResult hash_set_stamped_locked_try_contains(void* h, const Key& key) noexcept {
  return contains_in<false, true>(h, key);
}
BoolResult hash_map_stamped_locked_try_contains(void* h, const Key& key) noexcept {
  return contains_in<true, true>(h, key);
}

ValueResult hash_map_stamped_locked_get(OperationGuard* g, void* h, const Key& key) noexcept {
  return get_store<false>(g, h, key);
}
ValueResult hash_map_stamped_locked_try_get(OperationGuard* g, void* h, const Key& key) noexcept {
  return get_store<true>(g, h, key);
}

Status hash_set_stamped_locked_put_si_ser(OperationGuard* g, void* h, Key& key, Value* value) noexcept {
  return put_store<false, false, false>(g, h, key, value);
}
Status hash_set_stamped_locked_put_sser(OperationGuard* g, void* h, Key& key, Value* value) noexcept {
  return put_store<false, true, false>(g, h, key, value);
}
Status hash_map_stamped_locked_put_si_ser(OperationGuard* g, void* h, Key& key, Value* value) noexcept {
  return put_store<true, false, false>(g, h, key, value);
}
Status hash_map_stamped_locked_put_sser(OperationGuard* g, void* h, Key& key, Value* value) noexcept {
  return put_store<true, true, false>(g, h, key, value);
}
Status hash_set_stamped_locked_try_put_si_ser(OperationGuard* g, void* h, Key& key, Value* value) noexcept {
  return put_store<false, false, true>(g, h, key, value);
}
Status hash_set_stamped_locked_try_put_sser(OperationGuard* g, void* h, Key& key, Value* value) noexcept {
  return put_store<false, true, true>(g, h, key, value);
}
Status hash_map_stamped_locked_try_put_si_ser(OperationGuard* g, void* h, Key& key, Value* value) noexcept {
  return put_store<true, false, true>(g, h, key, value);
}
Status hash_map_stamped_locked_try_put_sser(OperationGuard* g, void* h, Key& key, Value* value) noexcept {
  return put_store<true, true, true>(g, h, key, value);
}

Status hash_set_stamped_locked_add_batch(OperationGuard* g, void* h, Key* keys, std::uint64_t n) noexcept {
  return batch_store<false>(g, h, keys, n);
}
Status hash_map_stamped_locked_put_batch(OperationGuard* g, void* h, KeyValuePair* pairs,
                                         std::uint64_t n) noexcept {
  return batch_store<true>(g, h, pairs, n);
}

ValueResult hash_set_stamped_locked_erase_si_ser(OperationGuard* g, void* h, const Key& key) noexcept {
  return erase_store<false, false, false>(g, h, key);
}
ValueResult hash_set_stamped_locked_erase_sser(OperationGuard* g, void* h, const Key& key) noexcept {
  return erase_store<false, true, false>(g, h, key);
}
ValueResult hash_map_stamped_locked_erase_si_ser(OperationGuard* g, void* h, const Key& key) noexcept {
  return erase_store<true, false, false>(g, h, key);
}
ValueResult hash_map_stamped_locked_erase_sser(OperationGuard* g, void* h, const Key& key) noexcept {
  return erase_store<true, true, false>(g, h, key);
}
ValueResult hash_set_stamped_locked_try_erase_si_ser(OperationGuard* g, void* h, const Key& key) noexcept {
  return erase_store<false, false, true>(g, h, key);
}
ValueResult hash_set_stamped_locked_try_erase_sser(OperationGuard* g, void* h, const Key& key) noexcept {
  return erase_store<false, true, true>(g, h, key);
}
ValueResult hash_map_stamped_locked_try_erase_si_ser(OperationGuard* g, void* h, const Key& key) noexcept {
  return erase_store<true, false, true>(g, h, key);
}
ValueResult hash_map_stamped_locked_try_erase_sser(OperationGuard* g, void* h, const Key& key) noexcept {
  return erase_store<true, true, true>(g, h, key);
}

ValueResult hash_map_stamped_locked_setdefault_si_ser(OperationGuard* g, void* h, const Key& key,
                                                      Value& default_value) noexcept {
  return setdefault_store<false, false>(g, h, key, default_value);
}
ValueResult hash_map_stamped_locked_setdefault_sser(OperationGuard* g, void* h, const Key& key,
                                                    Value& default_value) noexcept {
  return setdefault_store<true, false>(g, h, key, default_value);
}
ValueResult hash_map_stamped_locked_try_setdefault_si_ser(OperationGuard* g, void* h, const Key& key,
                                                          Value& default_value) noexcept {
  return setdefault_store<false, true>(g, h, key, default_value);
}
ValueResult hash_map_stamped_locked_try_setdefault_sser(OperationGuard* g, void* h, const Key& key,
                                                        Value& default_value) noexcept {
  return setdefault_store<true, true>(g, h, key, default_value);
}

int hash_map_stamped_locked_traverse(void* h, VisitFn visit, void* arg) noexcept {
  return traverse_store(h, visit, arg);
}
Status hash_map_stamped_locked_collector_clear(OperationGuard* g, void* h) noexcept {
  return collector_clear_store(g, h);
}

bool hash_set_stamped_locked_drain_reclaims(OperationGuard* g, void* h, IdleDrain& d) noexcept {
  return drain_reclaims_store<false>(g, h, d);
}
bool hash_map_stamped_locked_drain_reclaims(OperationGuard* g, void* h, IdleDrain& d) noexcept {
  return drain_reclaims_store<true>(g, h, d);
}

HandleResult hash_set_stamped_locked_txn_open(void* h) noexcept { return txn_open<false>(h); }
HandleResult hash_map_stamped_locked_txn_open(void* h) noexcept { return txn_open<true>(h); }
void hash_set_stamped_locked_txn_close(OperationGuard* g, void* ph) noexcept { txn_close<false>(g, ph); }
void hash_map_stamped_locked_txn_close(OperationGuard* g, void* ph) noexcept { txn_close<true>(g, ph); }

BoolResult hash_set_stamped_locked_txn_contains_si(void* ph, const Key& key) noexcept {
  return txn_contains<false, false>(ph, key);
}
BoolResult hash_set_stamped_locked_txn_contains_ser_sser(void* ph, const Key& key) noexcept {
  return txn_contains<false, true>(ph, key);
}
BoolResult hash_map_stamped_locked_txn_contains_si(void* ph, const Key& key) noexcept {
  return txn_contains<true, false>(ph, key);
}
BoolResult hash_map_stamped_locked_txn_contains_ser_sser(void* ph, const Key& key) noexcept {
  return txn_contains<true, true>(ph, key);
}

ValueResult hash_map_stamped_locked_txn_get_si(OperationGuard* g, void* ph, const Key& key) noexcept {
  return txn_get<false>(g, ph, key);
}
ValueResult hash_map_stamped_locked_txn_get_ser_sser(OperationGuard* g, void* ph, const Key& key) noexcept {
  return txn_get<true>(g, ph, key);
}

Status hash_set_stamped_locked_txn_put(OperationGuard* g, void* ph, Key& key, Value* value) noexcept {
  return txn_put<false>(g, ph, key, value);
}
Status hash_map_stamped_locked_txn_put(OperationGuard* g, void* ph, Key& key, Value* value) noexcept {
  return txn_put<true>(g, ph, key, value);
}

Status hash_set_stamped_locked_txn_erase_si(OperationGuard* g, void* ph, const Key& key) noexcept {
  return txn_erase<false, false>(g, ph, key);
}
Status hash_set_stamped_locked_txn_erase_ser_sser(OperationGuard* g, void* ph, const Key& key) noexcept {
  return txn_erase<false, true>(g, ph, key);
}
Status hash_map_stamped_locked_txn_erase_si(OperationGuard* g, void* ph, const Key& key) noexcept {
  return txn_erase<true, false>(g, ph, key);
}
Status hash_map_stamped_locked_txn_erase_ser_sser(OperationGuard* g, void* ph, const Key& key) noexcept {
  return txn_erase<true, true>(g, ph, key);
}

Status hash_set_stamped_locked_txn_watch(void* ph, const Key& key) noexcept { return txn_watch<false>(ph, key); }
Status hash_map_stamped_locked_txn_watch(void* ph, const Key& key) noexcept { return txn_watch<true>(ph, key); }

int hash_map_stamped_locked_txn_traverse(void* ph, VisitFn visit, void* arg) noexcept {
  return txn_traverse(ph, visit, arg);
}

Status validate_locked_hash_set(GuardPin* pin, void* ph) noexcept { return validate_locked<false>(pin, ph); }
Status validate_locked_hash_map(GuardPin* pin, void* ph) noexcept { return validate_locked<true>(pin, ph); }
Status validate_and_commit_locked_hash_set(GuardPin* pin, void* ph) noexcept {
  return validate_and_commit_locked<false>(pin, ph);
}
Status validate_and_commit_locked_hash_map(GuardPin* pin, void* ph) noexcept {
  return validate_and_commit_locked<true>(pin, ph);
}
void publish_locked_hash_set(GuardPin* pin, void* ph) noexcept { publish_locked<false>(pin, ph); }
void publish_locked_hash_map(GuardPin* pin, void* ph) noexcept { publish_locked<true>(pin, ph); }
void release_locked_hash_set(void* ph) noexcept { release_validation_hold(participant_of<false>(ph)); }
void release_locked_hash_map(void* ph) noexcept { release_validation_hold(participant_of<true>(ph)); }
Status unstage_locked_hash_map(GuardPin*, void* ph) noexcept {
  Participant<true>& p = participant_of<true>(ph);
  WriteGuard lock(p.store->lock);
  return unstage_state(p.state);
}

Status hash_set_stamped_locked_txn_stage(OperationGuard* g, void* ph) noexcept { return adapter_stage<false>(g, ph); }
Status hash_map_stamped_locked_txn_stage(OperationGuard* g, void* ph) noexcept { return adapter_stage<true>(g, ph); }
Status hash_set_stamped_locked_txn_commit(OperationGuard* g, void* ph) noexcept { return adapter_commit<false>(g, ph); }
Status hash_map_stamped_locked_txn_commit(OperationGuard* g, void* ph) noexcept { return adapter_commit<true>(g, ph); }
Status hash_set_stamped_locked_txn_validate(OperationGuard* g, void* ph) noexcept {
  return adapter_validate<false>(g, ph);
}
Status hash_map_stamped_locked_txn_validate(OperationGuard* g, void* ph) noexcept {
  return adapter_validate<true>(g, ph);
}
void hash_set_stamped_locked_txn_publish(OperationGuard* g, void* ph) noexcept { adapter_publish<false>(g, ph); }
void hash_map_stamped_locked_txn_publish(OperationGuard* g, void* ph) noexcept { adapter_publish<true>(g, ph); }
void hash_set_stamped_locked_txn_release(OperationGuard* g, void* ph) noexcept { adapter_release<false>(g, ph); }
void hash_map_stamped_locked_txn_release(OperationGuard* g, void* ph) noexcept { adapter_release<true>(g, ph); }
Status hash_set_stamped_locked_txn_unstage(OperationGuard* g, void* ph) noexcept {
  return adapter_unstage<false>(g, ph);
}
Status hash_map_stamped_locked_txn_unstage(OperationGuard* g, void* ph) noexcept {
  return adapter_unstage<true>(g, ph);
}
Status hash_set_stamped_locked_txn_reset(OperationGuard* g, void* ph) noexcept { return adapter_reset<false>(g, ph); }
Status hash_map_stamped_locked_txn_reset(OperationGuard* g, void* ph) noexcept { return adapter_reset<true>(g, ph); }
void hash_set_stamped_locked_txn_renew_snapshot(void* ph) noexcept { adapter_renew_snapshot<false>(ph); }
void hash_map_stamped_locked_txn_renew_snapshot(void* ph) noexcept { adapter_renew_snapshot<true>(ph); }

}  // namespace vk
