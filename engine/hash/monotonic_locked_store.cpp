// Slot functions of the locked monotonic hash stores. Each set/map pair is
// one template over IsMap; the named functions are the slots.
//
// Point operations hash their key once and probe the committed table once (a
// write of a new key probes again only when the table grows).
// Reads allocate nothing; get copies only the value.
//
// The bodies that run under the store lock are shared with the partitioned
// store (monotonic_store_ops.h); the slots here add the one store lock.
//
// Held objects (engine/common/ownership.h): no slot drops one under the
// store lock or its pin. An overwritten value is swapped out into the
// caller's record; clear detaches the whole table and frees it after the
// lock and the pin; a closed participant's versions are unstaged under the
// lock and freed after it. Slots work on the caller's records directly and
// leave in them what is the caller's to destroy.
#include "engine/hash/monotonic_locked_store.h"

#include <cstddef>
#include <memory>

#include "engine/common/host.h"
#include "engine/common/validation_hold.h"
#include "engine/hash/batch_index.h"
#include "engine/hash/monotonic_store_ops.h"
#include "engine/hash/monotonic_write.h"

namespace vk {

namespace {

template <bool M>
using Store = LockedMonotonicHashStore<M>;
template <bool M>
using Participant = LockedMonotonicHashParticipant<M>;
template <bool M>
using Chain = ChainEntry<M>;

template <bool M>
inline Store<M>& store_of(void* h) noexcept {
  return *static_cast<Store<M>*>(h);
}
template <bool M>
inline Participant<M>& participant_of(void* ph) noexcept {
  return *static_cast<Participant<M>*>(ph);
}

using monotonic_ops::item_key;

// --- store slots ---------------------------------------------------------------

template <bool M>
HandleResult create_store() noexcept {
  Store<M>* s = new_handle_object<Store<M>>();
  if (s == nullptr) return HandleResult{nullptr, out_of_memory_heap_k};
  return make_handle_result(s);
}

// No lock: the caller owns the store exclusively, so no operation can be
// inside and held objects are dropped as the table is freed.
template <bool M>
void destroy_store(OperationGuard*, void* h) noexcept {
  if (h == nullptr) return;
  Store<M>* s = static_cast<Store<M>*>(h);
  destroy_monotonic_table(s->table);
  delete_handle_object(s);
}

// The committed versions are detached under the lock and freed after it and the pin, so
// the storage goes back too and no held object is dropped under the lock.
template <bool M>
Status clear_store(OperationGuard* g, void* h) noexcept {
  Store<M>& s = store_of<M>(h);
  ChainTable<Chain<M>> detached;
  {
    GuardPin pin(g);
    WriteGuard lock(s.lock);
    const Status st = detach_monotonic_chains(s.table, detached);
    if (st != success_k) return st;
  }
  table_destroy(detached);
  return success_k;
}

// Slots with a non-blocking form are templates over Try: with Try they take
// their lock word only if that needs no wait and answer 140, with nothing
// changed, where the blocking form would wait or grow the table.

template <bool M, bool Try>
Status size_of_store(void* h, std::uint64_t* size) noexcept {
  Store<M>& s = store_of<M>(h);
  ReaderHold<Try> lock(s.lock);
  if (!lock.held()) return would_block_k;
  *size = monotonic_ops::committed_size(s.table);
  return success_k;
}

template <bool M, bool Try>
BoolResult contains_in(Store<M>& s, const Key& key) noexcept {
  const std::uint64_t hash = hash_key(key);
  ReaderHold<Try> lock(s.lock);
  if (!lock.held()) return BoolResult{0, would_block_k};
  const bool present = monotonic_ops::committed_contains(s.table, key, hash);
  return BoolResult{static_cast<std::uint8_t>(present), success_k};
}

// The caller's key and value are written in directly: what is left in them
// (an overwritten value, a key the entry did not need) is the caller's. A
// set add that changes nothing returns 0 at once, the key left unused.
template <bool M, bool Try>
Status put_store(OperationGuard* g, void* h, Key& key, Value* value) noexcept {
  GuardPin pin(g);
  Store<M>& s = store_of<M>(h);
  const std::uint64_t hash = hash_key(key);
  WriterHold<Try> lock(s.lock);
  if (!lock.held()) return would_block_k;
  if constexpr (!M) {
    if (set_add_changes_nothing(s.table, key, hash)) return success_k;
  }
  return write_monotonic_version<M, !Try>(s.table, hash, key, M ? value : nullptr);
}

// A batch lands under one hold of the writer lock with one sequence number
// and one stamp, so readers see all of it or none; a set batch of members
// all present draws neither. Its distinct keys are indexed first, with no
// lock; under the lock the table grows once for all new keys before the
// first write, so the writes cannot fail half-way. The elements stay with
// the caller until then; each distinct key's last element is written in,
// and what the writes leave in the elements (overwritten values, keys the
// entries did not need, earlier duplicates) is the caller's to destroy.
template <bool M, class Item>
Status batch_store(OperationGuard* g, void* h, Item* items, std::uint64_t n) noexcept {
  if (n == 0) return success_k;
  Store<M>& s = store_of<M>(h);
  BatchIndex index;
  Status status = build_batch_index(index, n, [items](std::uint64_t i) -> const Key& {
    return item_key<M>(items, i);
  });
  if (status != success_k) return status;
  {
    GuardPin pin(g);
    WriteGuard lock(s.lock);
    MonotonicTable<Chain<M>>& t = s.table;
    std::uint64_t new_entries = 0;
    std::uint64_t writes = 0;
    // An empty table needs a slot for every key, which spares a probe of
    // every key (a cache miss each, in a large table).
    if (t.chains.live_count == 0) {
      new_entries = writes = index.count;
    } else {
      batch_index_for_each(index, [&](std::uint64_t item, std::uint64_t hash32) {
        const monotonic_ops::BatchKeyNeed need = monotonic_ops::batch_key_need<M>(t, item_key<M>(items, item), hash32);
        new_entries += need.new_entry;
        writes += need.writes;
      });
    }
    status = reserve_committed_slots(t, new_entries);
    if (status == success_k && writes != 0) {
      const SequenceNumber seq = draw_monotonic_sequence(t);
      (void)draw_monotonic_stamp(t);
      batch_index_for_each(index, [&](std::uint64_t item, std::uint64_t hash32) {
        monotonic_ops::write_batch_item<M>(t, items, item, hash32, seq);
      });
    }
  }
  destroy_batch_index(index);
  return status;
}

template <bool M, bool Try>
ValueResult erase_store(OperationGuard* g, void* h, const Key& key) noexcept {
  GuardPin pin(g);
  Store<M>& s = store_of<M>(h);
  const std::uint64_t hash = hash_key(key);
  WriterHold<Try> lock(s.lock);
  if (!lock.held()) {
    ValueResult r = monotonic_ops::int_zero_result();
    r.status = would_block_k;
    return r;
  }
  return monotonic_ops::erase_committed<M>(s.table, key, hash);
}

template <bool Try>
ValueResult setdefault_store(OperationGuard* g, void* h, const Key& key, Value& default_value) noexcept {
  GuardPin pin(g);
  Store<true>& s = store_of<true>(h);
  const std::uint64_t hash = hash_key(key);
  WriterHold<Try> lock(s.lock);
  if (!lock.held()) {
    ValueResult r;
    r.status = would_block_k;
    return r;
  }
  return monotonic_ops::setdefault_committed<Try>(s.table, key, hash, default_value);
}

template <bool Try>
ValueResult get_store(OperationGuard* g, void* h, const Key& key) noexcept {
  GuardPin pin(g);
  Store<true>& s = store_of<true>(h);
  const std::uint64_t hash = hash_key(key);
  ReaderHold<Try> lock(s.lock);
  if (!lock.held()) {
    ValueResult r;
    r.status = would_block_k;
    return r;
  }
  return monotonic_ops::get_committed(s.table, key, hash);
}

int traverse_store(void* h, VisitFn visit, void* arg) noexcept {
  Store<true>& s = store_of<true>(h);
  ReadGuard lock(s.lock);
  return monotonic_ops::visit_committed_objects(s.table, visit, arg);
}

// --- participant slots -----------------------------------------------------------

template <bool M>
HandleResult txn_open(void* h) noexcept {
  Store<M>& s = store_of<M>(h);
  MonotonicParticipantState<M> state;
  {
    WriteGuard lock(s.lock);
    state = open_monotonic_participant<M>(s.table);
  }
  Participant<M>* p = new_handle_object<Participant<M>>();
  if (p == nullptr) {
    destroy_monotonic_participant(state);
    return HandleResult{nullptr, out_of_memory_heap_k};
  }
  p->store = &s;
  move_monotonic_participant_state_hash(&p->state, state);
  return make_handle_result(p);
}

// A staged participant's versions are taken back under the lock (unstaging
// drops nothing and needs no allocation: the pending table kept its storage
// at stage) and freed with the participant after the lock and the pin.
// A validation hold still kept is ended first (the close would otherwise
// wait for the lock its own thread holds).
template <bool M>
void txn_close(OperationGuard* g, void* ph) noexcept {
  if (ph == nullptr) return;
  Participant<M>* p = static_cast<Participant<M>*>(ph);
  MonotonicParticipantState<M>& st = p->state;
  if (p->validation_hold != 0 || st.state == monotonic_participant_staged) {
    GuardPin pin(g);
    release_validation_hold(*p);
    WriteGuard lock(p->store->lock);
    (void)unstage_monotonic_participant(st);
  }
  destroy_monotonic_participant(st);
  delete_handle_object(p);
}

// The participant's own writes need no store lock; the store is read under
// its reader side.
template <bool M>
BoolResult txn_contains(void* ph, const Key& key) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  const std::uint64_t hash = hash_key(key);
  return monotonic_ops::participant_contains(p.state, key, hash, [&] {
    ReadGuard lock(p.store->lock);
    return monotonic_ops::committed_contains(p.store->table, key, hash);
  });
}

ValueResult txn_get(OperationGuard* g, void* ph, const Key& key) noexcept {
  GuardPin pin(g);
  Participant<true>& p = participant_of<true>(ph);
  const std::uint64_t hash = hash_key(key);
  return monotonic_ops::participant_get(p.state, key, hash, [&] {
    ReadGuard lock(p.store->lock);
    return monotonic_ops::get_committed(p.store->table, key, hash);
  });
}

// The participant's own writes need no store lock and no pin; what the write
// leaves in the caller's records (a replaced pending value) is the caller's.
template <bool M>
Status txn_put(OperationGuard*, void* ph, Key& key, Value* value) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  return add_monotonic_participant_write(p.state, key, M ? value : nullptr);
}

// The store is read under its reader lock; the erase marker is then added to
// the participant's own writes, which need no store lock. A pending value the
// marker replaces is released here, with no lock or pin held.
template <bool M>
Status txn_erase(OperationGuard*, void* ph, const Key& key) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  const std::uint64_t hash = hash_key(key);
  return monotonic_ops::participant_erase(p.state, key, hash, [&] {
    ReadGuard lock(p.store->lock);
    return monotonic_ops::committed_contains(p.store->table, key, hash);
  });
}

template <bool M>
Status txn_watch(void* ph, const Key& key) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  return monotonic_ops::participant_watch(p.state, key, [&] {
    ReadGuard lock(p.store->lock);
    return observe_key_monotonic(p.store->table, key);
  });
}

// The collector's walk of the participant's own values
// (monotonic_participant.h); staged versions are read under the store's
// reader side when it is free at once (inside this participant's validation
// hold it is not).
int txn_traverse(void* ph, VisitFn visit, void* arg) noexcept {
  Participant<true>& p = participant_of<true>(ph);
  return visit_monotonic_participant_held_objects(p.state, p.store->lock, visit, arg);
}

// --- workers ---------------------------------------------------------------------

// Publication drops nothing: the values it replaces are retired into the
// participant (room reserved at stage) and released by the caller with
// release_retired_values once its locks and pin are left.
template <bool M>
Status commit_mav(GuardPin*, void* ph) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  // The participant's own state needs no store lock (one thread uses it).
  if (p.state.state != monotonic_participant_staged) return operation_not_permitted_k;
  WriteGuard lock(p.store->lock);
  const Status checked = validate_watches(p.state);
  if (checked != success_k) return checked;
  publish_monotonic_participant(p.state);
  return success_k;
}

// The writer side, not the reader side: kept held from the check to the
// publication, it lets no write land in between.
template <bool M>
Status validate_mav(GuardPin*, void* ph) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  if (p.state.state != monotonic_participant_staged) return operation_not_permitted_k;
  WriteGuard lock(p.store->lock);
  const Status checked = validate_watches(p.state);
  if (checked == success_k) {
    lock.keep_held();
    p.validation_hold = 1;
  }
  return checked;
}

// An open participant has nothing staged to publish: its writes are still
// in its pending table, which publication must not touch.
template <bool M>
void publish_mav(GuardPin*, void* ph) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  WriteGuard lock = writer_hold(p);
  if (p.state.state != monotonic_participant_staged) return;
  publish_monotonic_participant(p.state);
}

// Unstaging moves versions back into the participant; it drops nothing.
template <bool M>
Status unstage_mav(GuardPin*, void* ph) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  WriteGuard lock(p.store->lock);
  return unstage_monotonic_participant(p.state);
}

// --- participant protocol adapters ---------------------------------------------------

template <bool M>
Status adapter_stage(OperationGuard* g, void* ph) noexcept {
  GuardPin pin(g);
  Participant<M>& p = participant_of<M>(ph);
  WriteGuard lock(p.store->lock);
  return stage_monotonic_participant(p.state);
}

// What publication retired is released after the lock and the pin.
template <bool M>
Status adapter_commit(OperationGuard* g, void* ph) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  Status st;
  {
    GuardPin pin(g);
    st = commit_mav<M>(&pin, ph);
  }
  release_retired_values(p.state);
  return st;
}

template <bool M>
Status adapter_validate(OperationGuard* g, void* ph) noexcept {
  GuardPin pin(g);
  return validate_mav<M>(&pin, ph);
}

template <bool M>
void adapter_publish(OperationGuard* g, void* ph) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  {
    GuardPin pin(g);
    publish_mav<M>(&pin, ph);
  }
  release_retired_values(p.state);
}

template <bool M>
void adapter_release(OperationGuard* g, void* ph) noexcept {
  GuardPin pin(g);
  release_validation_hold(participant_of<M>(ph));
}

template <bool M>
Status adapter_unstage(OperationGuard* g, void* ph) noexcept {
  GuardPin pin(g);
  return unstage_mav<M>(&pin, ph);
}

// A staged participant's versions come back into it under the writer lock
// (dropping nothing; the pending table kept its storage at stage, so this
// allocates nothing and cannot be refused); its writes and watches are
// dropped after the lock and the pin.
template <bool M>
Status adapter_reset(OperationGuard* g, void* ph) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  if (p.state.state == monotonic_participant_staged) {
    GuardPin pin(g);
    WriteGuard lock(p.store->lock);
    (void)unstage_monotonic_participant(p.state);
  }
  return reset_monotonic_participant(p.state);
}

}  // namespace

HandleResult hash_set_monotonic_locked_create(const KeyLayout*) noexcept { return create_store<false>(); }
HandleResult hash_map_monotonic_locked_create(const KeyLayout*) noexcept { return create_store<true>(); }

void hash_set_monotonic_locked_destroy(OperationGuard* g, void* h) noexcept { destroy_store<false>(g, h); }
void hash_map_monotonic_locked_destroy(OperationGuard* g, void* h) noexcept { destroy_store<true>(g, h); }

namespace {
template <bool M>
std::uint64_t blocking_size(void* h) noexcept {
  std::uint64_t n = 0;
  (void)size_of_store<M, false>(h, &n);
  return n;
}
}  // namespace

std::uint64_t hash_set_monotonic_locked_size(void* h) noexcept { return blocking_size<false>(h); }
std::uint64_t hash_map_monotonic_locked_size(void* h) noexcept { return blocking_size<true>(h); }
Status hash_set_monotonic_locked_try_size(void* h, std::uint64_t* size) noexcept {
  return size_of_store<false, true>(h, size);
}
Status hash_map_monotonic_locked_try_size(void* h, std::uint64_t* size) noexcept {
  return size_of_store<true, true>(h, size);
}

Status hash_set_monotonic_locked_clear(OperationGuard* g, void* h) noexcept { return clear_store<false>(g, h); }
Status hash_map_monotonic_locked_clear(OperationGuard* g, void* h) noexcept { return clear_store<true>(g, h); }

BoolResult contains_mav_hash_set(LockedMonotonicHashSetStore& store, const Key& key) noexcept {
  return contains_in<false, false>(store, key);
}
BoolResult hash_set_monotonic_locked_contains(void* h, const Key& key) noexcept {
  return contains_mav_hash_set(store_of<false>(h), key);
}
BoolResult hash_map_monotonic_locked_contains(void* h, const Key& key) noexcept {
  return contains_in<true, false>(store_of<true>(h), key);
}
BoolResult hash_set_monotonic_locked_try_contains(void* h, const Key& key) noexcept {
  return contains_in<false, true>(store_of<false>(h), key);
}
BoolResult hash_map_monotonic_locked_try_contains(void* h, const Key& key) noexcept {
  return contains_in<true, true>(store_of<true>(h), key);
}

ValueResult hash_map_monotonic_locked_get(OperationGuard* g, void* h, const Key& key) noexcept {
  return get_store<false>(g, h, key);
}
ValueResult hash_map_monotonic_locked_try_get(OperationGuard* g, void* h, const Key& key) noexcept {
  return get_store<true>(g, h, key);
}

Status hash_set_monotonic_locked_put(OperationGuard* g, void* h, Key& key, Value* value) noexcept {
  return put_store<false, false>(g, h, key, value);
}
Status hash_map_monotonic_locked_put(OperationGuard* g, void* h, Key& key, Value* value) noexcept {
  return put_store<true, false>(g, h, key, value);
}
Status hash_set_monotonic_locked_try_put(OperationGuard* g, void* h, Key& key, Value* value) noexcept {
  return put_store<false, true>(g, h, key, value);
}
Status hash_map_monotonic_locked_try_put(OperationGuard* g, void* h, Key& key, Value* value) noexcept {
  return put_store<true, true>(g, h, key, value);
}

Status hash_set_monotonic_locked_add_batch(OperationGuard* g, void* h, Key* keys,
                                           std::uint64_t n) noexcept {
  return batch_store<false>(g, h, keys, n);
}
Status hash_map_monotonic_locked_put_batch(OperationGuard* g, void* h, KeyValuePair* pairs,
                                           std::uint64_t n) noexcept {
  return batch_store<true>(g, h, pairs, n);
}

ValueResult hash_set_monotonic_locked_erase(OperationGuard* g, void* h, const Key& key) noexcept {
  return erase_store<false, false>(g, h, key);
}
ValueResult hash_map_monotonic_locked_erase(OperationGuard* g, void* h, const Key& key) noexcept {
  return erase_store<true, false>(g, h, key);
}
ValueResult hash_set_monotonic_locked_try_erase(OperationGuard* g, void* h, const Key& key) noexcept {
  return erase_store<false, true>(g, h, key);
}
ValueResult hash_map_monotonic_locked_try_erase(OperationGuard* g, void* h, const Key& key) noexcept {
  return erase_store<true, true>(g, h, key);
}

ValueResult hash_map_monotonic_locked_setdefault(OperationGuard* g, void* h, const Key& key,
                                                 Value& default_value) noexcept {
  return setdefault_store<false>(g, h, key, default_value);
}
ValueResult hash_map_monotonic_locked_try_setdefault(OperationGuard* g, void* h, const Key& key,
                                                     Value& default_value) noexcept {
  return setdefault_store<true>(g, h, key, default_value);
}

int hash_map_monotonic_locked_traverse(void* h, VisitFn visit, void* arg) noexcept {
  return traverse_store(h, visit, arg);
}

HandleResult hash_set_monotonic_locked_txn_open(void* h) noexcept { return txn_open<false>(h); }
HandleResult hash_map_monotonic_locked_txn_open(void* h) noexcept { return txn_open<true>(h); }

void hash_set_monotonic_locked_txn_close(OperationGuard* g, void* ph) noexcept { txn_close<false>(g, ph); }
void hash_map_monotonic_locked_txn_close(OperationGuard* g, void* ph) noexcept { txn_close<true>(g, ph); }

BoolResult hash_set_monotonic_locked_txn_contains(void* ph, const Key& key) noexcept {
  return txn_contains<false>(ph, key);
}
BoolResult hash_map_monotonic_locked_txn_contains(void* ph, const Key& key) noexcept {
  return txn_contains<true>(ph, key);
}

ValueResult hash_map_monotonic_locked_txn_get(OperationGuard* g, void* ph, const Key& key) noexcept {
  return txn_get(g, ph, key);
}

Status hash_set_monotonic_locked_txn_put(OperationGuard* g, void* ph, Key& key, Value* value) noexcept {
  return txn_put<false>(g, ph, key, value);
}
Status hash_map_monotonic_locked_txn_put(OperationGuard* g, void* ph, Key& key, Value* value) noexcept {
  return txn_put<true>(g, ph, key, value);
}

Status hash_set_monotonic_locked_txn_erase(OperationGuard* g, void* ph, const Key& key) noexcept {
  return txn_erase<false>(g, ph, key);
}
Status hash_map_monotonic_locked_txn_erase(OperationGuard* g, void* ph, const Key& key) noexcept {
  return txn_erase<true>(g, ph, key);
}

Status hash_set_monotonic_locked_txn_watch(void* ph, const Key& key) noexcept {
  return txn_watch<false>(ph, key);
}
Status hash_map_monotonic_locked_txn_watch(void* ph, const Key& key) noexcept {
  return txn_watch<true>(ph, key);
}

int hash_map_monotonic_locked_txn_traverse(void* ph, VisitFn visit, void* arg) noexcept {
  return txn_traverse(ph, visit, arg);
}

Status commit_mav_hash_set(GuardPin* pin, void* ph) noexcept { return commit_mav<false>(pin, ph); }
Status commit_mav_hash_map(GuardPin* pin, void* ph) noexcept { return commit_mav<true>(pin, ph); }
void publish_mav_hash_set(GuardPin* pin, void* ph) noexcept { publish_mav<false>(pin, ph); }
void publish_mav_hash_map(GuardPin* pin, void* ph) noexcept { publish_mav<true>(pin, ph); }
Status validate_mav_hash_set(GuardPin* pin, void* ph) noexcept { return validate_mav<false>(pin, ph); }
Status validate_mav_hash_map(GuardPin* pin, void* ph) noexcept { return validate_mav<true>(pin, ph); }
void release_mav_hash_set(void* ph) noexcept { release_validation_hold(participant_of<false>(ph)); }
void release_mav_hash_map(void* ph) noexcept { release_validation_hold(participant_of<true>(ph)); }
Status unstage_mav_hash_set(GuardPin* pin, void* ph) noexcept { return unstage_mav<false>(pin, ph); }
Status unstage_mav_hash_map(GuardPin* pin, void* ph) noexcept { return unstage_mav<true>(pin, ph); }

Status hash_set_monotonic_locked_txn_stage(OperationGuard* g, void* ph) noexcept { return adapter_stage<false>(g, ph); }
Status hash_map_monotonic_locked_txn_stage(OperationGuard* g, void* ph) noexcept { return adapter_stage<true>(g, ph); }
Status hash_set_monotonic_locked_txn_commit(OperationGuard* g, void* ph) noexcept {
  return adapter_commit<false>(g, ph);
}
Status hash_map_monotonic_locked_txn_commit(OperationGuard* g, void* ph) noexcept {
  return adapter_commit<true>(g, ph);
}
Status hash_set_monotonic_locked_txn_validate(OperationGuard* g, void* ph) noexcept {
  return adapter_validate<false>(g, ph);
}
Status hash_map_monotonic_locked_txn_validate(OperationGuard* g, void* ph) noexcept {
  return adapter_validate<true>(g, ph);
}
void hash_set_monotonic_locked_txn_publish(OperationGuard* g, void* ph) noexcept { adapter_publish<false>(g, ph); }
void hash_map_monotonic_locked_txn_publish(OperationGuard* g, void* ph) noexcept { adapter_publish<true>(g, ph); }
void hash_set_monotonic_locked_txn_release(OperationGuard* g, void* ph) noexcept { adapter_release<false>(g, ph); }
void hash_map_monotonic_locked_txn_release(OperationGuard* g, void* ph) noexcept { adapter_release<true>(g, ph); }
Status hash_set_monotonic_locked_txn_unstage(OperationGuard* g, void* ph) noexcept {
  return adapter_unstage<false>(g, ph);
}
Status hash_map_monotonic_locked_txn_unstage(OperationGuard* g, void* ph) noexcept {
  return adapter_unstage<true>(g, ph);
}
Status hash_set_monotonic_locked_txn_reset(OperationGuard* g, void* ph) noexcept { return adapter_reset<false>(g, ph); }
Status hash_map_monotonic_locked_txn_reset(OperationGuard* g, void* ph) noexcept { return adapter_reset<true>(g, ph); }

}  // namespace vk
