// Slot functions of the locked monotonic hash stores. Each set/map pair is
// one template over IsMap; the named functions are the slots.
//
// Point operations hash their key once and probe the committed table once (a
// write of a new key probes again only when the table grows).
// Reads allocate nothing; get copies only the value.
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
#include "engine/hash/batch_index.h"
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

// The participant's own pending write of k, or null.
template <bool M>
inline const VersionEntry<M>* own_write(const MonotonicParticipantState<M>& p, const Key& k,
                                        std::uint64_t hash) noexcept {
  const std::uint64_t s =
      table_probe_find(p.pending, hash, [&k](const VersionEntry<M>& v) { return key_equal(v.key, k); });
  return s == p.pending.capacity ? nullptr : p.pending.entries + s;
}

inline ValueResult int_zero_result() noexcept { return ValueResult{make_int64_variant(0), success_k}; }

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
  *size = s.table.committed_keys - s.table.erased_keys;
  return success_k;
}

template <bool M, bool Try>
BoolResult contains_in(Store<M>& s, const Key& key) noexcept {
  const std::uint64_t hash = hash_key(key);
  ReaderHold<Try> lock(s.lock);
  if (!lock.held()) return BoolResult{0, would_block_k};
  const bool present = present_version(s.table.chains, key, hash) != nullptr;
  return BoolResult{static_cast<std::uint8_t>(present), success_k};
}

// The caller's key and value are written in directly: what is left in them
// (an overwritten value, a key the entry did not need) is the caller's.
template <bool M, bool Try>
Status put_store(OperationGuard* g, void* h, Key& key, Value* value) noexcept {
  GuardPin pin(g);
  Store<M>& s = store_of<M>(h);
  const std::uint64_t hash = hash_key(key);
  WriterHold<Try> lock(s.lock);
  if (!lock.held()) return would_block_k;
  return write_monotonic_version<M, !Try>(s.table, hash, key, M ? value : nullptr);
}

template <bool M, class Item>
inline Key& item_key(Item* items, std::uint64_t i) noexcept {
  if constexpr (M) {
    return items[i].key;
  } else {
    return items[i];
  }
}

// A batch lands under one hold of the writer lock with one sequence number
// and one stamp, so readers see all of it or none. Its distinct keys are
// indexed first, with no lock; under the lock the table grows once for all
// new keys before the first write, so the writes cannot fail half-way. The
// elements stay with the caller until then; each distinct key's last element
// is written in, and what the writes leave in the elements (overwritten
// values, keys the entries did not need, earlier duplicates) is the caller's
// to destroy.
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
    // An empty table needs a slot for every key, which spares a probe of
    // every key (a cache miss each, in a large table).
    if (t.chains.live_count == 0) {
      new_entries = index.count;
    } else {
      batch_index_for_each(index, [&](std::uint64_t item, std::uint64_t hash32) {
        const Key& k = item_key<M>(items, item);
        const std::uint64_t hash = batch_probe_hash(t.chains.capacity, k, hash32);
        if (committed_slot(t.chains, k, hash) == t.chains.capacity) ++new_entries;
      });
    }
    status = reserve_committed_slots(t, new_entries);
    if (status == success_k) {
      const SequenceNumber seq = draw_monotonic_sequence(t);
      (void)draw_monotonic_stamp(t);
      batch_index_for_each(index, [&](std::uint64_t item, std::uint64_t hash32) {
        Key& k = item_key<M>(items, item);
        const std::uint64_t hash = batch_probe_hash(t.chains.capacity, k, hash32);
        const InsertProbe at = probe_committed_write(t.chains, k, hash);
        Value* value = nullptr;
        if constexpr (M) value = &items[item].value;
        apply_monotonic_write<M>(t, at, hash, k, value, seq);
      });
    }
  }
  destroy_batch_index(index);
  return status;
}

template <bool M, bool Try>
ValueResult erase_store(OperationGuard* g, void* h, const Key& key) noexcept {
  using E = Chain<M>;
  GuardPin pin(g);
  Store<M>& s = store_of<M>(h);
  const std::uint64_t hash = hash_key(key);
  ValueResult r = int_zero_result();
  WriterHold<Try> lock(s.lock);
  if (!lock.held()) {
    r.status = would_block_k;
    return r;
  }
  ChainTable<E>& chains = s.table.chains;
  const std::uint64_t slot = committed_slot(chains, key, hash);
  E* v = slot == chains.capacity || chains.entries[slot].erased != 0 ? nullptr : chains.entries + slot;
  if (v == nullptr) {
    r.status = key_not_found_k;
    return r;
  }
  if constexpr (M) {
    // The value is handed out before anything is removed: a copy that
    // cannot be had leaves the key with its value. A held object moves out
    // whole (nothing to copy, nothing dropped under the lock).
    if (held_object(v->value) != nullptr) {
      move_construct_value(&r.value, v->value);
    } else {
      const Status copied = copy_construct_value(&r.value, v->value);
      if (copied != success_k) {
        fail_value_result(r, copied);
        return r;
      }
    }
  }
  // Left in the entry: a copied value or an emptied object slot, neither of
  // which holds an object.
  table_remove_at(chains, slot);
  --s.table.committed_keys;
  return r;
}

// The stored value's copy is made before the write, so a copy that cannot be
// had writes nothing. On 0 the default was taken when it was written; when
// the key was present it stays with the caller.
template <bool Try>
ValueResult setdefault_store(OperationGuard* g, void* h, const Key& key, Value& default_value) noexcept {
  GuardPin pin(g);
  Store<true>& s = store_of<true>(h);
  const std::uint64_t hash = hash_key(key);
  ValueResult r;
  WriterHold<Try> lock(s.lock);
  if (!lock.held()) {
    r.status = would_block_k;
    return r;
  }
  if (const MapChainEntry* present = present_version(s.table.chains, key, hash)) {
    r.status = copy_construct_value(&r.value, present->value);
    return r;
  }
  Key k;
  r.status = copy_construct_key(&k, key);
  if (r.status != success_k) return r;
  r.status = copy_construct_value(&r.value, default_value);
  if (r.status != success_k) {
    destroy_key(k);
    return r;
  }
  // The write leaves in default_value only an erase marker's integer.
  const Status written = write_monotonic_version<true, !Try>(s.table, hash, k, &default_value);
  destroy_key(k);
  if (written != success_k) {
    destroy_value(r.value);
    fail_value_result(r, written);
  }
  return r;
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
  const MapChainEntry* v = present_version(s.table.chains, key, hash);
  if (v != nullptr) r.status = copy_construct_value(&r.value, v->value);
  return r;
}

int traverse_store(void* h, VisitFn visit, void* arg) noexcept {
  Store<true>& s = store_of<true>(h);
  ReadGuard lock(s.lock);
  int r = 0;
  table_for_each(s.table.chains, [&](const MapChainEntry& v, std::uint64_t) {
    if (r != 0 || v.erased != 0) return;
    void* object = held_object(v.value);
    if (object != nullptr) r = visit(object, arg);
  });
  return r;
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
template <bool M>
void txn_close(OperationGuard* g, void* ph) noexcept {
  if (ph == nullptr) return;
  Participant<M>* p = static_cast<Participant<M>*>(ph);
  MonotonicParticipantState<M>& st = p->state;
  if (st.state == monotonic_participant_staged) {
    GuardPin pin(g);
    WriteGuard lock(p->store->lock);
    (void)unstage_monotonic_participant(st);
  }
  destroy_monotonic_participant(st);
  delete_handle_object(p);
}

template <bool M>
BoolResult txn_contains(void* ph, const Key& key) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  const std::uint64_t hash = hash_key(key);
  // The participant's own writes need no store lock.
  if (const VersionEntry<M>* own = own_write(p.state, key, hash)) {
    return BoolResult{static_cast<std::uint8_t>(own->erased == 0), success_k};
  }
  ReadGuard lock(p.store->lock);
  const bool present = present_version(p.store->table.chains, key, hash) != nullptr;
  return BoolResult{static_cast<std::uint8_t>(present), success_k};
}

ValueResult txn_get(OperationGuard* g, void* ph, const Key& key) noexcept {
  GuardPin pin(g);
  Participant<true>& p = participant_of<true>(ph);
  const std::uint64_t hash = hash_key(key);
  ValueResult r;
  r.status = key_not_found_k;
  if (const MapVersionEntry* own = own_write(p.state, key, hash)) {
    if (own->erased == 0) r.status = copy_construct_value(&r.value, own->value);
    return r;
  }
  ReadGuard lock(p.store->lock);
  const MapChainEntry* v = present_version(p.store->table.chains, key, hash);
  if (v != nullptr) r.status = copy_construct_value(&r.value, v->value);
  return r;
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
  bool present;
  if (const VersionEntry<M>* own = own_write(p.state, key, hash)) {
    present = own->erased == 0;
  } else {
    ReadGuard lock(p.store->lock);
    present = present_version(p.store->table.chains, key, hash) != nullptr;
  }
  if (!present) return key_not_found_k;
  Key list_key;
  if (copy_construct_key(&list_key, key) != success_k) return out_of_memory_heap_k;
  VersionEntry<M> marker;
  if (copy_construct_key(&marker.key, key) != success_k) {
    destroy_key(list_key);
    return out_of_memory_heap_k;
  }
  if constexpr (M) marker.value = make_int64_variant(0);
  marker.seq = 0;
  marker.erased = 1;
  marker.stamp = pending_stamp;
  const Status added = add_monotonic_participant_version(p.state, list_key, marker);
  table_entry_destroy(marker);
  destroy_key(list_key);
  return added;
}

template <bool M>
Status txn_watch(void* ph, const Key& key) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  WatchRecord w;
  if (copy_construct_key(&w.key, key) != success_k) return out_of_memory_heap_k;
  ObservedKeyState now;
  {
    ReadGuard lock(p.store->lock);
    now = observe_key_monotonic(p.store->table, key);
  }
  w.observed_seq = now.seq;
  w.observed_erased = now.erased;
  const Status pushed = watch_list_push(p.state.watches, w);
  if (pushed != success_k) destroy_key(w.key);
  return pushed;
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

template <bool M>
void publish_mav(GuardPin*, void* ph) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  WriteGuard lock(p.store->lock);
  publish_monotonic_participant(p.state);
}

// Unstaging moves versions back into the participant; it drops nothing.
template <bool M>
Status unstage_mav(GuardPin*, void* ph) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  WriteGuard lock(p.store->lock);
  return unstage_monotonic_participant(p.state);
}

}  // namespace

HandleResult hash_set_monotonic_locked_create(const KeyLayout*) noexcept { return create_store<false>(); }
HandleResult hash_map_monotonic_locked_create(const KeyLayout*) noexcept { return create_store<true>(); }

void hash_set_monotonic_locked_destroy(OperationGuard* g, void* h) noexcept { destroy_store<false>(g, h); }
void hash_map_monotonic_locked_destroy(OperationGuard* g, void* h) noexcept { destroy_store<true>(g, h); }

template <bool M>
std::uint64_t blocking_size(void* h) noexcept {
  std::uint64_t n = 0;
  (void)size_of_store<M, false>(h, &n);
  return n;
}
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

Status commit_mav_hash_set(GuardPin* pin, void* ph) noexcept { return commit_mav<false>(pin, ph); }
Status commit_mav_hash_map(GuardPin* pin, void* ph) noexcept { return commit_mav<true>(pin, ph); }
void publish_mav_hash_set(GuardPin* pin, void* ph) noexcept { publish_mav<false>(pin, ph); }
void publish_mav_hash_map(GuardPin* pin, void* ph) noexcept { publish_mav<true>(pin, ph); }
Status unstage_mav_hash_set(GuardPin* pin, void* ph) noexcept { return unstage_mav<false>(pin, ph); }
Status unstage_mav_hash_map(GuardPin* pin, void* ph) noexcept { return unstage_mav<true>(pin, ph); }

}  // namespace vk
