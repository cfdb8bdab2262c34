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
// that then failed is destroyed after both, a closed participant's staged
// versions are taken back into it under the lock and freed with it.
//
// Slots that only read their key (erase, setdefault, the participant
// reads) use the caller's key for lookups and copy it where the store keeps
// it; put does the same, so the caller's key is left with the caller.
#include "engine/hash/stamped_locked_store.h"

#include <memory>

#include "engine/common/host.h"
#include "engine/common/ownership.h"
#include "engine/hash/stamped_write.h"
#include "engine/hash/version_publish.h"

namespace vk {

namespace {

template <bool M>
using Entry = VersionEntry<M>;
template <bool M>
using Table = StampedTable<Entry<M>>;
template <bool M>
using State = ParticipantState<Entry<M>>;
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

inline ValueResult int_zero_result() noexcept { return ValueResult{make_int64_variant(0), success_k}; }

// --- set and map names of the shared participant operations ---------------------

inline void open_state(SetStampedTable& t, SetParticipantState& s) noexcept {
  (void)open_participant_hash_set(t, s);
}
inline void open_state(MapStampedTable& t, MapParticipantState& s) noexcept {
  (void)open_participant_hash_map(t, s);
}
inline const SetVersionEntry* lookup(const SetParticipantState& s, const Key& k) noexcept {
  return participant_lookup_hash_set(s, k);
}
inline const MapVersionEntry* lookup(const MapParticipantState& s, const Key& k) noexcept {
  return participant_lookup_hash_map(s, k);
}
inline Status add_version(SetParticipantState& s, Key& list_key, SetVersionEntry& v) noexcept {
  return add_participant_version_hash_set(s, list_key, v);
}
inline Status add_version(MapParticipantState& s, Key& list_key, MapVersionEntry& v) noexcept {
  return add_participant_version_hash_map(s, list_key, v);
}
inline Status validate_staged(const SetParticipantState& s) noexcept { return validate_if_staged_hash_set(s); }
inline Status validate_staged(const MapParticipantState& s) noexcept { return validate_if_staged_hash_map(s); }
inline Status commit_state(SetParticipantState& s) noexcept { return commit_locked_hash_set(s); }
inline Status commit_state(MapParticipantState& s) noexcept { return commit_locked_hash_map(s); }
inline Status unstage_state(SetParticipantState& s) noexcept { return unstage_participant_hash_set(s); }
inline Status unstage_state(MapParticipantState& s) noexcept { return unstage_participant_hash_map(s); }
inline void discard_state(SetParticipantState& s) noexcept {
  discard_staged_versions_hash_set(s, s.staged_keys.size);
}
inline void discard_state(MapParticipantState& s) noexcept {
  discard_staged_versions_hash_map(s, s.staged_keys.size);
}
inline void destroy_state(SetParticipantState& s) noexcept { destroy_participant_hash_set(s); }
inline void destroy_state(MapParticipantState& s) noexcept { destroy_participant_hash_map(s); }

template <bool M, bool Wait>
inline Status write_at_once(Table<M>& t, const Key& lookup_key, Entry<M>& version) noexcept {
  if constexpr (M) {
    return Wait ? write_key_at_once_waiting_hash_map(t, lookup_key, version)
                : write_key_at_once_hash_map(t, lookup_key, version);
  } else {
    return Wait ? write_key_at_once_waiting_hash_set(t, lookup_key, version)
                : write_key_at_once_hash_set(t, lookup_key, version);
  }
}

// --- helpers ----------------------------------------------------------------------

// Whether n more versions fit without growing the table (a non-blocking
// write must not allocate the table anew).
template <class E>
inline bool fits_without_growth(const VersionTable<E>& t, std::uint64_t n) noexcept {
  return t.capacity != 0 && t.live_count + t.deleted_count + n <= t.max_load;
}

// Room on the pin for the values a one-key write of key may release. Sets
// release nothing; a null guard makes the reservation free.
template <bool M>
inline Status reserve_write_releases(GuardPin& pin, OperationGuard* g, const Table<M>& t,
                                     const Key& key) noexcept {
  if constexpr (M) {
    if (g != nullptr) return pin.reserve_releases(write_key_at_once_release_bound_hash_map(t, key));
  } else {
    (void)pin, (void)g, (void)t, (void)key;
  }
  return success_k;
}

// Room on the pin for what reclaiming a commit's keys may release.
template <bool M>
inline Status reserve_commit_releases(GuardPin* pin, const State<M>& s) noexcept {
  if constexpr (M) {
    if (pin == nullptr) return success_k;
    std::uint64_t n = 0;
    for (std::uint64_t i = 0; i < s.staged_keys.size; ++i) {
      n += write_key_at_once_release_bound_hash_map(*s.table, s.staged_keys.data[i]);
    }
    return pin->reserve_releases(n);
  } else {
    (void)pin, (void)s;
    return success_k;
  }
}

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
  s.snapshot = register_reader(clock, s.registration);
  key_list_clear(s.staged_keys);
  s.seq = draw_sequence(clock);
}

// An empty pending version (integer key and value, which own nothing), for
// the caller to fill; the write sets its seq.
template <bool M>
inline Entry<M> blank_version() noexcept {
  Entry<M> e;
  e.key = default_construct_key();
  if constexpr (M) e.value = make_int64_variant(0);
  e.seq = 0;
  e.erased = 0;
  e.stamp = pending_stamp;
  return e;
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
    table_move(detached, s.table.versions);
    s.table.live_keys = 0;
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

// Under the writer lock. The version carries a copy of the key and the
// caller's value; on failure the value goes back to the caller.
template <bool M, bool Wait, bool Try>
Status put_locked(GuardPin& pin, OperationGuard* g, Table<M>& t, Key& key, Value* value) noexcept {
  if (Try && (g != nullptr || !fits_without_growth(t.versions, 1))) return would_block_k;
  Status st = reserve_write_releases<M>(pin, g, t, key);
  if (st != success_k) return st;
  Entry<M> version = blank_version<M>();
  st = copy_construct_key(&version.key, key);
  if (st != success_k) return st;
  if constexpr (M) move_construct_value(&version.value, *value);
  st = write_at_once<M, Wait>(t, key, version);
  if constexpr (M) {
    if (st != success_k) move_construct_value(value, version.value);
  }
  destroy_key(version.key);
  return st;
}

// The caller's key stays with the caller; on 0 the value was taken.
template <bool M, bool Wait, bool Try>
Status put_store(OperationGuard* g, void* h, Key& key, Value* value) noexcept {
  GuardPin pin(g);
  Store<M>& s = store_of<M>(h);
  WriterHold<Try> lock(s.lock);
  if (!lock.held()) return would_block_k;
  return put_locked<M, Wait, Try>(pin, g, s.table, key, M ? value : nullptr);
}

// Under the writer lock. The removed value's copy is made before anything is
// written; a write that then fails leaves it in `spare`, which the caller
// destroys after the lock and the pin.
template <bool M, bool Wait, bool Try>
Status erase_locked(GuardPin& pin, OperationGuard* g, Table<M>& t, const Key& key, ValueResult& r,
                    Value& spare) noexcept {
  const std::uint64_t hash = hash_key(key);
  const Entry<M>* v = find_visible_version(t.versions, key, hash, read_watermark(*t.clock));
  if (v == nullptr) return key_not_found_k;
  if (Try && (g != nullptr || !fits_without_growth(t.versions, 1))) return would_block_k;
  Status st = reserve_write_releases<M>(pin, g, t, key);
  if (st != success_k) return st;
  Entry<M> marker = blank_version<M>();
  st = copy_construct_key(&marker.key, key);
  if (st != success_k) return st;
  marker.erased = 1;
  Value removed = make_int64_variant(0);
  if constexpr (M) {
    // Nothing has changed the table since the lookup, so v is still valid.
    st = copy_construct_value(&removed, v->value);
    if (st != success_k) {
      destroy_key(marker.key);
      return st;
    }
  }
  st = write_at_once<M, Wait>(t, key, marker);
  table_entry_destroy(marker);
  if (st != success_k) {
    swap_values(spare, removed);
    return st;
  }
  r.value = removed;
  return success_k;
}

template <bool M, bool Wait, bool Try>
ValueResult erase_store(OperationGuard* g, void* h, const Key& key) noexcept {
  Store<M>& s = store_of<M>(h);
  ValueResult r = int_zero_result();
  Value spare = make_int64_variant(0);
  {
    GuardPin pin(g);
    WriterHold<Try> lock(s.lock);
    const Status st = lock.held() ? erase_locked<M, Wait, Try>(pin, g, s.table, key, r, spare)
                                  : would_block_k;
    if (st != success_k) fail_value_result(r, st);
  }
  destroy_value(spare);
  return r;
}

// Under the writer lock. The default's copy for the result is made before
// the write, so a copy that cannot be had writes nothing; a write that then
// fails leaves the copy in `spare` and the default with the caller.
template <bool Wait, bool Try>
Status setdefault_locked(GuardPin& pin, OperationGuard* g, Table<true>& t, const Key& key,
                         Value& default_value, ValueResult& r, Value& spare) noexcept {
  const std::uint64_t hash = hash_key(key);
  const MapVersionEntry* v = find_visible_version(t.versions, key, hash, read_watermark(*t.clock));
  if (v != nullptr) return copy_construct_value(&r.value, v->value);
  if (Try && (g != nullptr || !fits_without_growth(t.versions, 1))) return would_block_k;
  Status st = reserve_write_releases<true>(pin, g, t, key);
  if (st != success_k) return st;
  MapVersionEntry version = blank_version<true>();
  st = copy_construct_key(&version.key, key);
  if (st != success_k) return st;
  st = copy_construct_value(&r.value, default_value);
  if (st != success_k) {
    destroy_key(version.key);
    return st;
  }
  move_construct_value(&version.value, default_value);
  st = write_at_once<true, Wait>(t, key, version);
  if (st != success_k) {
    move_construct_value(&default_value, version.value);
    swap_values(spare, r.value);
  }
  destroy_key(version.key);
  return st;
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
                   ? setdefault_locked<Wait, Try>(pin, g, s.table, key, default_value, r, spare)
                   : would_block_k;
  }
  destroy_value(spare);
  return r;
}

template <bool M, class Item>
inline Key& item_key(Item* items, std::uint64_t i) noexcept {
  if constexpr (M) {
    return items[i].key;
  } else {
    return items[i];
  }
}

// Under the writer lock: every step that can fail (table room, release room)
// comes before the first element is touched, so a refused batch leaves the
// elements as passed. Then all elements are placed under one sequence number
// and published under one stamp. A later element of a key overwrites the
// earlier one's version, whose value goes back into the later element;
// an element whose key was already placed keeps its key.
template <bool M, class Item>
Status batch_locked(GuardPin& pin, OperationGuard* g, Table<M>& t, Item* items, std::uint64_t n,
                    const KeyList& keys) noexcept {
  VersionTable<Entry<M>>& versions = t.versions;
  Status st = table_reserve(versions, n);
  if (st != success_k) return st;
  if constexpr (M) {
    if (g != nullptr) {
      std::uint64_t bound = 0;
      for (std::uint64_t i = 0; i < n; ++i) {
        bound += write_key_at_once_release_bound_hash_map(t, keys.data[i]);
      }
      st = pin.reserve_releases(bound);
      if (st != success_k) return st;
    }
  } else {
    (void)pin, (void)g;
  }
  CommitClock& clock = *t.clock;
  const SequenceNumber seq = draw_sequence(clock);
  for (std::uint64_t i = 0; i < n; ++i) {
    const Key& k = keys.data[i];
    const std::uint64_t hash = hash_key(k);
    const InsertProbe at = table_probe_insert(
        versions, hash, [&k, seq](const Entry<M>& e) { return e.seq == seq && key_equal(e.key, k); });
    if (at.outcome == ProbeOutcome::matched) {
      if constexpr (M) swap_values(versions.entries[at.index].value, items[i].value);
      continue;
    }
    // The room reserved above leaves a free slot on every probe run.
    Entry<M> version = blank_version<M>();
    move_construct_key(&version.key, item_key<M>(items, i));
    if constexpr (M) move_construct_value(&version.value, items[i].value);
    version.seq = seq;
    table_place_at(versions, at.index, version, hash);
  }
  InFlightCommit commit;
  const Stamp stamp = begin_commit(clock, commit);
  apply_pending_versions(t, keys.data, n, seq, stamp);
  end_commit(clock, commit);
  wait_visible(clock, stamp);
  reclaim_versions(t, keys.data, n);
  return success_k;
}

// The keys are copied first, with no lock held: they name the elements for
// publication and reclamation once the elements' own keys are in the table.
template <bool M, class Item>
Status batch_store(OperationGuard* g, void* h, Item* items, std::uint64_t n) noexcept {
  if (n == 0) return success_k;
  Store<M>& s = store_of<M>(h);
  KeyList keys;
  Status st = key_list_reserve(keys, n);
  for (std::uint64_t i = 0; st == success_k && i < n; ++i) {
    Key c;
    st = copy_construct_key(&c, item_key<M>(items, i));
    if (st == success_k) array_push_reserved(keys, c);
  }
  if (st == success_k) {
    GuardPin pin(g);
    WriteGuard lock(s.lock);
    st = batch_locked<M>(pin, g, s.table, items, n, keys);
  }
  key_list_destroy(keys);
  return st;
}

// A version is visited when it is the one its key shows at the watermark.
int traverse_store(void* h, VisitFn visit, void* arg) noexcept {
  Store<true>& s = store_of<true>(h);
  ReadGuard lock(s.lock);
  const Table<true>& t = s.table;
  const Stamp w = read_watermark(*t.clock);
  int r = 0;
  table_for_each(t.versions, [&](const MapVersionEntry& e, std::uint64_t) {
    if (r != 0 || e.erased != 0) return;
    void* object = held_object(e.value);
    if (object == nullptr) return;
    if (find_version_at_or_before(t.versions, e.key, hash_key(e.key), w) == &e) r = visit(object, arg);
  });
  return r;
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
template <bool M>
void txn_close(OperationGuard* g, void* ph) noexcept {
  if (ph == nullptr) return;
  Participant<M>* p = static_cast<Participant<M>*>(ph);
  State<M>& st = p->state;
  {
    GuardPin pin(g);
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

// The store is read under its reader lock, released before the marker goes
// into the participant's own writes. A pending value the marker replaces
// comes back in the marker, which the caller destroys after the pin.
template <bool M, bool Record>
Status erase_in_participant(Participant<M>& p, const Key& key, Entry<M>& marker) noexcept {
  if constexpr (Record) {
    const Status noted = note_read_key_hash(p.state, key);
    if (noted != success_k) return noted;
  }
  bool present;
  {
    ReadGuard lock(p.store->lock);
    present = lookup(p.state, key) != nullptr;
  }
  if (!present) return key_not_found_k;
  Key list_key;
  if (copy_construct_key(&list_key, key) != success_k) return out_of_memory_heap_k;
  if (copy_construct_key(&marker.key, key) != success_k) {
    destroy_key(list_key);
    return out_of_memory_heap_k;
  }
  marker.erased = 1;
  const Status added = add_version(p.state, list_key, marker);
  destroy_key(list_key);
  return added;
}

template <bool M, bool Record>
Status txn_erase(OperationGuard* g, void* ph, const Key& key) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  Entry<M> marker = blank_version<M>();
  Status st;
  {
    GuardPin pin(g);
    st = erase_in_participant<M, Record>(p, key, marker);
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

// --- workers ---------------------------------------------------------------------

template <bool M>
Status validate_locked(GuardPin*, void* ph) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  ReadGuard lock(p.store->lock);
  return validate_staged(p.state);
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
  WriteGuard lock(p.store->lock);
  if (p.state.state != hash_participant_staged) return;
  if (reserve_commit_releases<M>(pin, p.state) == success_k) {
    (void)commit_state(p.state);
  } else {
    commit_without_reclaim<M>(p.state);
  }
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
Status unstage_locked_hash_map(GuardPin*, void* ph) noexcept {
  Participant<true>& p = participant_of<true>(ph);
  WriteGuard lock(p.store->lock);
  return unstage_state(p.state);
}

}  // namespace vk
