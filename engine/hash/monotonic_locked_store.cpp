// Slot functions of the locked monotonic hash stores. Each set/map pair is
// one template over IsMap; the named functions are the slots.
//
// Point operations hash their key once and probe the chain table once (a
// write into a key without a chain probes again only when the table grows).
// Reads allocate nothing; get copies only the value.
//
// Held objects: a map slot that drops a held object while it holds the store
// lock reserves the release on its pin first (ReserveHeldRelease, or a
// count taken under the lock), and answers 12 with nothing changed when
// that fails. Records the slot owns locally (the moved-in key and value, a
// batch's temporary participant, a closed participant's pending writes) are
// destroyed after the lock is released.
#include "engine/hash/monotonic_locked_store.h"

#include <cstddef>
#include <memory>

#include "engine/common/host.h"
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

// The slot of k's chain, or capacity; hash is hash_key(k).
template <class E>
inline std::uint64_t chain_slot_of(const HashTable<E>& t, const Key& k, std::uint64_t hash) noexcept {
  return table_probe_find(t, hash, [&k](const E& e) { return key_equal(e.key, k); });
}

// k's committed version when the key is present, else null.
template <class E>
inline const E* present_version(const ChainTable<E>& chains, const Key& k,
                                std::uint64_t hash) noexcept {
  const std::uint64_t s = chain_slot_of(chains, k, hash);
  if (s == chains.capacity) return nullptr;
  return newest_committed_version(static_cast<const E&>(chains.entries[s]));
}

// The participant's own pending write of k, or null.
template <bool M>
inline const VersionEntry<M>* own_write(const MonotonicParticipantState<M>& p, const Key& k,
                                        std::uint64_t hash) noexcept {
  const std::uint64_t s = chain_slot_of(p.pending, k, hash);
  return s == p.pending.capacity ? nullptr : p.pending.entries + s;
}

// The overwrite hook of map writes: an overwritten held object is released
// under the store lock, so its release is reserved first.
struct ReserveHeldRelease {
  GuardPin& pin;
  template <class E>
  Status operator()(const E& overwritten) const noexcept {
    return version_holds_object(overwritten) ? pin.reserve_releases(1) : success_k;
  }
};

inline ValueResult int_zero_result() noexcept { return ValueResult{make_int64_variant(0), success_k}; }

// --- store slots ---------------------------------------------------------------

template <bool M>
HandleResult create_store() noexcept {
  void* block = host_alloc_handle(sizeof(Store<M>));
  if (block == nullptr) return HandleResult{nullptr, out_of_memory_heap_k};
  std::construct_at(static_cast<Store<M>*>(block));
  return make_handle_result(block);
}

// No lock: the caller owns the store exclusively. Held objects released here
// are queued on the pin and dropped when it is left.
template <bool M>
void destroy_store(OperationGuard* g, void* h) noexcept {
  GuardPin pin(g);
  if (h == nullptr) return;
  Store<M>* s = static_cast<Store<M>*>(h);
  destroy_monotonic_table(s->table);
  std::destroy_at(s);
  host_free_handle(h);
}

template <bool M>
Status clear_store(OperationGuard* g, void* h) noexcept {
  using E = Chain<M>;
  GuardPin pin(g);
  Store<M>& s = store_of<M>(h);
  WriteGuard lock(s.lock);
  if constexpr (M) {
    // Every held object of the table is dropped under the lock: count them
    // (and look for a pending version, which refuses the clear) first.
    bool pending = false;
    std::uint64_t held = 0;
    table_for_each(s.table.chains, [&](const E& head, std::uint64_t) {
      for (const E* v = &head; v != nullptr; v = v->next) {
        if (v->stamp == pending_stamp) pending = true;
        if (version_holds_object(*v)) ++held;
      }
    });
    if (pending) return operation_not_permitted_k;
    if (held != 0 && pin.reserve_releases(held) != success_k) return out_of_memory_heap_k;
  }
  return clear_monotonic_table(s.table);
}

template <bool M>
BoolResult contains_in(Store<M>& s, const Key& key) noexcept {
  const std::uint64_t hash = hash_key(key);
  ReadGuard lock(s.lock);
  const bool present = present_version(s.table.chains, key, hash) != nullptr;
  return BoolResult{static_cast<std::uint8_t>(present), success_k};
}

// Marks a store that is about to receive a held object (see
// LockedMonotonicHashStore::may_hold_objects).
template <bool M>
inline void note_incoming_value(Store<M>& s, const Value* value) noexcept {
  if (value != nullptr && value_kind(*value) == value_kind_held &&
      !s.may_hold_objects.load(std::memory_order_relaxed)) {
    s.may_hold_objects.store(true, std::memory_order_relaxed);
  }
}

template <bool M>
Status put_store(OperationGuard* g, void* h, Key& key, Value* value) noexcept {
  GuardPin pin(g);
  Store<M>& s = store_of<M>(h);
  Key k;
  move_construct_key(&k, key);
  Value v = default_construct_value();
  if constexpr (M) {
    move_construct_value(&v, *value);
    note_incoming_value(s, &v);
  }
  const std::uint64_t hash = hash_key(k);
  Status status;
  {
    WriteGuard lock(s.lock);
    if constexpr (M) {
      status = write_monotonic_version<true>(s.table, hash, k, &v, ReserveHeldRelease{pin});
    } else {
      status = write_monotonic_version<false>(s.table, hash, k, nullptr);
    }
  }
  // What the write left behind (a failed write's key and value, or the key
  // an overwrite did not need) goes after the lock.
  destroy_key(k);
  if constexpr (M) destroy_value(v);
  return status;
}

// A batch is one temporary participant: its pending writes are built with
// no store lock (they are private to this call), then stage and publish
// run under one hold of the writer lock with one stamp.
template <bool M, class Item>
Status batch_store(OperationGuard* g, void* h, Item* items, std::uint64_t n) noexcept {
  GuardPin pin(g);
  if (n == 0) return success_k;
  Store<M>& s = store_of<M>(h);
  MonotonicParticipantState<M> p = open_monotonic_participant<M>(s.table);
  // Room for the whole batch up front, so that the pending table and the
  // staged list are not regrown (and rehashed) element by element.
  Status status = table_reserve(p.pending, n);
  if (status == success_k) status = key_list_reserve(p.staged_keys, n);
  // Elements before `taken` were handed to the participant (a refused one
  // may be left with us; destroying a consumed one again is harmless).
  std::uint64_t taken = 0;
  while (taken < n && status == success_k) {
    Item& item = items[taken];
    if constexpr (M) {
      note_incoming_value(s, &item.value);
      status = put_monotonic_participant_value_hash_map(p, item.key, item.value);
    } else {
      status = add_monotonic_participant_member_hash_set(p, item);
    }
    if (status == success_k) ++taken;
  }
  if (status == success_k) {
    WriteGuard lock(s.lock);
    status = stage_monotonic_participant(p);
    // Publication frees at most one committed version per distinct key; only
    // a store that may hold objects needs room to defer those releases.
    if constexpr (M) {
      if (status == success_k && s.may_hold_objects.load(std::memory_order_relaxed)) {
        status = pin.reserve_releases(p.staged_keys.size);
        if (status != success_k) {
          discard_staged_chain_versions(p, p.staged_keys.size);
          p.state = monotonic_participant_open;
        }
      }
    }
    if (status == success_k) {
      status = validate_watches_if_staged(p);
      if (status == success_k) {
        publish_monotonic_participant(p);
      } else {
        discard_staged_chain_versions(p, p.staged_keys.size);
        p.state = monotonic_participant_open;
      }
    }
  }
  // p is open here, so its teardown touches no store.
  destroy_monotonic_participant(p);
  // A batch that ended early still leaves the caller's records empty.
  for (std::uint64_t i = taken; i < n; ++i) {
    if constexpr (M) {
      destroy_pair(items[i]);
    } else {
      destroy_key(items[i]);
    }
  }
  return status;
}

template <bool M>
ValueResult erase_store(OperationGuard* g, void* h, const Key& key) noexcept {
  using E = Chain<M>;
  GuardPin pin(g);
  Store<M>& s = store_of<M>(h);
  const std::uint64_t hash = hash_key(key);
  ValueResult r = int_zero_result();
  WriteGuard lock(s.lock);
  ChainTable<E>& chains = s.table.chains;
  const std::uint64_t slot = chain_slot_of(chains, key, hash);
  E* v = slot == chains.capacity ? nullptr : newest_committed_version(chains.entries[slot]);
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
  if (drop_committed_version(s.table.committed_keys, s.table.erased_keys, chains.entries[slot]) == 2) {
    table_remove_at(chains, slot);
  }
  return r;
}

ValueResult setdefault_store(OperationGuard* g, void* h, const Key& key, Value& default_value) noexcept {
  GuardPin pin(g);
  Store<true>& s = store_of<true>(h);
  Value d;
  move_construct_value(&d, default_value);
  note_incoming_value(s, &d);
  Key k = default_construct_key();
  const std::uint64_t hash = hash_key(key);
  ValueResult r;
  r.status = success_k;
  Status write_failed = success_k;
  {
    WriteGuard lock(s.lock);
    const MapChainEntry* present = present_version(s.table.chains, key, hash);
    if (present != nullptr) {
      r.status = copy_construct_value(&r.value, present->value);
    } else {
      // The stored value will be the default: its copy is made before the
      // write, so a copy that cannot be had writes nothing.
      r.status = copy_construct_key(&k, key);
      if (r.status == success_k) r.status = copy_construct_value(&r.value, d);
      if (r.status == success_k) {
        write_failed = write_monotonic_version<true>(s.table, hash, k, &d, ReserveHeldRelease{pin});
      }
    }
  }
  if (write_failed != success_k) {
    destroy_value(r.value);
    fail_value_result(r, write_failed);
  }
  destroy_key(k);
  destroy_value(d);
  return r;
}

int traverse_store(void* h, VisitFn visit, void* arg) noexcept {
  Store<true>& s = store_of<true>(h);
  ReadGuard lock(s.lock);
  int r = 0;
  table_for_each(s.table.chains, [&](const MapChainEntry& head, std::uint64_t) {
    if (r != 0) return;
    const MapChainEntry* v = newest_committed_version(head);
    if (v == nullptr) return;
    void* object = held_object(v->value);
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
  void* block = host_alloc_handle(sizeof(Participant<M>));
  if (block == nullptr) {
    destroy_monotonic_participant(state);
    return HandleResult{nullptr, out_of_memory_heap_k};
  }
  Participant<M>* p = std::construct_at(static_cast<Participant<M>*>(block));
  p->store = &s;
  move_monotonic_participant_state_hash(&p->state, state);
  return make_handle_result(block);
}

template <bool M>
void txn_close(OperationGuard* g, void* ph) noexcept {
  GuardPin pin(g);
  if (ph == nullptr) return;
  Participant<M>* p = static_cast<Participant<M>*>(ph);
  MonotonicParticipantState<M>& st = p->state;
  if (st.state == monotonic_participant_staged) {
    // Discarding frees the staged versions (held objects) under the lock.
    // Without room to defer them, the versions are taken back into the
    // participant instead (which needs no allocation: its pending table
    // kept its storage) and freed with it after the lock.
    const bool reserved = !M || pin.reserve_releases(st.staged_keys.size) == success_k;
    WriteGuard lock(p->store->lock);
    if (!reserved) (void)unstage_monotonic_participant(st);
    if (st.state == monotonic_participant_staged) {
      discard_staged_chain_versions(st, st.staged_keys.size);
      st.state = monotonic_participant_open;
    }
  }
  destroy_monotonic_participant(st);
  std::destroy_at(p);
  host_free_handle(ph);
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

template <bool M>
Status txn_put(OperationGuard* g, void* ph, Key& key, Value* value) noexcept {
  GuardPin pin(g);
  Participant<M>& p = participant_of<M>(ph);
  Key k;
  move_construct_key(&k, key);
  Value v = default_construct_value();
  Status status;
  if constexpr (M) {
    move_construct_value(&v, *value);
    note_incoming_value(*p.store, &v);
    status = put_monotonic_participant_value_hash_map(p.state, k, v);
  } else {
    status = add_monotonic_participant_member_hash_set(p.state, k);
  }
  destroy_key(k);
  destroy_value(v);
  return status;
}

// The store is read under its reader lock; the erase marker is then added to
// the participant's own writes, which need no store lock (a pending write it
// replaces is released with no store lock held).
template <bool M>
Status txn_erase(OperationGuard* g, void* ph, const Key& key) noexcept {
  GuardPin pin(g);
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
  return add_monotonic_participant_version(p.state, list_key, marker);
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

// Publication may free one committed version per staged key. Called under
// the store's writer lock (the guard's lock is taken inside it, last, as
// everywhere); only a store that may hold objects needs the room.
template <bool M>
Status reserve_publication(GuardPin* pin, const Participant<M>& p) noexcept {
  if constexpr (M) {
    if (pin != nullptr && p.store->may_hold_objects.load(std::memory_order_relaxed)) {
      return pin->reserve_releases(p.state.staged_keys.size);
    }
  } else {
    (void)pin;
    (void)p;
  }
  return success_k;
}

template <bool M>
Status commit_mav(GuardPin* pin, void* ph) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  // The participant's own state needs no store lock (one thread uses it).
  if (p.state.state != monotonic_participant_staged) return operation_not_permitted_k;
  WriteGuard lock(p.store->lock);
  const Status checked = validate_watches(p.state);
  if (checked != success_k) return checked;
  const Status reserved = reserve_publication(pin, p);
  if (reserved != success_k) return reserved;
  publish_monotonic_participant(p.state);
  return success_k;
}

template <bool M>
void publish_mav(GuardPin* pin, void* ph) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  // Cannot refuse: without the reservation each release still tries to
  // queue on its own.
  WriteGuard lock(p.store->lock);
  (void)reserve_publication(pin, p);
  publish_monotonic_participant(p.state);
}

// Unstaging moves versions back into the participant; it drops nothing.
template <bool M>
Status unstage_mav(GuardPin* pin, void* ph) noexcept {
  (void)pin;
  Participant<M>& p = participant_of<M>(ph);
  WriteGuard lock(p.store->lock);
  return unstage_monotonic_participant(p.state);
}

}  // namespace

// Both layouts keep the lock and the key counts at the same places, so one
// size function serves both.
static_assert(offsetof(LockedMonotonicHashSetStore, lock) == offsetof(LockedMonotonicHashMapStore, lock));
static_assert(offsetof(LockedMonotonicHashSetStore, table) == offsetof(LockedMonotonicHashMapStore, table));
static_assert(offsetof(SetMonotonicTable, committed_keys) == offsetof(MapMonotonicTable, committed_keys));
static_assert(offsetof(SetMonotonicTable, erased_keys) == offsetof(MapMonotonicTable, erased_keys));

HandleResult hash_set_monotonic_locked_create(const KeyLayout*) noexcept { return create_store<false>(); }
HandleResult hash_map_monotonic_locked_create(const KeyLayout*) noexcept { return create_store<true>(); }

void hash_set_monotonic_locked_destroy(OperationGuard* g, void* h) noexcept { destroy_store<false>(g, h); }
void hash_map_monotonic_locked_destroy(OperationGuard* g, void* h) noexcept { destroy_store<true>(g, h); }

std::uint64_t hash_monotonic_locked_size(void* h) noexcept {
  LockedMonotonicHashSetStore& s = store_of<false>(h);
  ReadGuard lock(s.lock);
  return s.table.committed_keys - s.table.erased_keys;
}

Status hash_set_monotonic_locked_clear(OperationGuard* g, void* h) noexcept { return clear_store<false>(g, h); }
Status hash_map_monotonic_locked_clear(OperationGuard* g, void* h) noexcept { return clear_store<true>(g, h); }

BoolResult contains_mav_hash_set(LockedMonotonicHashSetStore& store, const Key& key) noexcept {
  return contains_in(store, key);
}
BoolResult hash_set_monotonic_locked_contains(void* h, const Key& key) noexcept {
  return contains_mav_hash_set(store_of<false>(h), key);
}
BoolResult hash_map_monotonic_locked_contains(void* h, const Key& key) noexcept {
  return contains_in(store_of<true>(h), key);
}

ValueResult hash_map_monotonic_locked_get(OperationGuard* g, void* h, const Key& key) noexcept {
  GuardPin pin(g);
  Store<true>& s = store_of<true>(h);
  const std::uint64_t hash = hash_key(key);
  ValueResult r;
  r.status = key_not_found_k;
  ReadGuard lock(s.lock);
  const MapChainEntry* v = present_version(s.table.chains, key, hash);
  if (v != nullptr) r.status = copy_construct_value(&r.value, v->value);
  return r;
}

Status hash_set_monotonic_locked_put(OperationGuard* g, void* h, Key& key, Value* value) noexcept {
  return put_store<false>(g, h, key, value);
}
Status hash_map_monotonic_locked_put(OperationGuard* g, void* h, Key& key, Value* value) noexcept {
  return put_store<true>(g, h, key, value);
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
  return erase_store<false>(g, h, key);
}
ValueResult hash_map_monotonic_locked_erase(OperationGuard* g, void* h, const Key& key) noexcept {
  return erase_store<true>(g, h, key);
}

ValueResult hash_map_monotonic_locked_setdefault(OperationGuard* g, void* h, const Key& key,
                                                 Value& default_value) noexcept {
  return setdefault_store(g, h, key, default_value);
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
