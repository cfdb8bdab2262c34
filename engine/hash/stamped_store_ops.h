// Table-level bodies of the stamped hash stores: what a one-key write
// (put, erase, setdefault), a batch and the garbage collector's walk do to
// one StampedTable, and the set and map names of the participant operations
// the stores call. Internal to the stamped stores: the 'locked' store runs
// them on its one table under its store lock, the 'partitioned' store on one
// partition's table under that partition's lock (a batch on each partition
// it touches, under all of their locks at once), so both run the same code.
//
// The caller's side of every body here:
// - it holds the writer side of the table's lock (the store's, or the
//   partition's) for the whole call, and the reader side for the lookups and
//   the walk; the clock's lock is taken inside, never before the table's;
// - it holds a GuardPin on the store's guard; releases that a body may make
//   under the lock (reclaiming old versions of a map key drops their values)
//   are reserved on that pin before anything changes, and a body that
//   cannot have the room changes nothing;
// - values a body takes out under the lock come back in records the caller
//   owns (the caller's own records, or `spare`), which the caller destroys
//   after leaving its lock and its pin.
//
// Records follow the engine's ownership rule (engine/common/ownership.h):
// on failure the caller's key, value and elements are as it passed them;
// keys that a body only reads (the lookup key of put, erase, setdefault)
// always stay with the caller.
//
// Try: a body run by a non-blocking slot answers 140 with nothing changed
// where it would have to grow or shrink the table or reserve releases (a
// store of held objects); only a store whose writer side excludes every
// other holder of the clock's lock may use it (the 'locked' store; see its
// header).
#ifndef VELLUMKEEP_ENGINE_HASH_STAMPED_STORE_OPS_H
#define VELLUMKEEP_ENGINE_HASH_STAMPED_STORE_OPS_H

#include <cstddef>
#include <cstdint>
#include <utility>

#include "engine/common/commit_clock.h"
#include "engine/common/growable_array.h"
#include "engine/common/key.h"
#include "engine/common/lock_word.h"
#include "engine/common/memory.h"
#include "engine/common/operation_guard.h"
#include "engine/common/ops_record.h"
#include "engine/common/ownership.h"
#include "engine/common/results.h"
#include "engine/common/stamps.h"
#include "engine/common/status.h"
#include "engine/common/value.h"
#include "engine/hash/hash_table.h"
#include "engine/hash/stamped_in_place_write.h"
#include "engine/hash/stamped_participant.h"
#include "engine/hash/stamped_table.h"
#include "engine/hash/stamped_write.h"
#include "engine/hash/version_publish.h"
#include "engine/hash/version_table.h"

namespace vk::stamped_ops {

template <bool M>
using Entry = VersionEntry<M>;
template <bool M>
using Table = StampedTable<Entry<M>>;
template <bool M>
using State = ParticipantState<Entry<M>>;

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
inline Status stage_state(SetParticipantState& s) noexcept { return stage_participant_hash_set(s); }
inline Status stage_state(MapParticipantState& s) noexcept { return stage_participant_hash_map(s); }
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
inline void clear_open_state(SetParticipantState& s, SequenceNumber seq, Stamp snapshot) noexcept {
  clear_open_participant_hash_set(s, seq, snapshot);
}
inline void clear_open_state(MapParticipantState& s, SequenceNumber seq, Stamp snapshot) noexcept {
  clear_open_participant_hash_map(s, seq, snapshot);
}
inline void destroy_state(SetParticipantState& s) noexcept { destroy_participant_hash_set(s); }
inline void destroy_state(MapParticipantState& s) noexcept { destroy_participant_hash_map(s); }

// Try: the non-blocking write (stamped_write.h), 140 with nothing changed
// where the blocking one would wait for the clock or for visibility.
template <bool M, bool Wait, bool Try = false>
inline Status write_at_once(Table<M>& t, const Key& lookup_key, Entry<M>& version) noexcept {
  if constexpr (Try) {
    return stamped_write_detail::try_write_key_at_once<Wait>(t, lookup_key, version);
  } else if constexpr (M) {
    return Wait ? write_key_at_once_waiting_hash_map(t, lookup_key, version)
                : write_key_at_once_hash_map(t, lookup_key, version);
  } else {
    return Wait ? write_key_at_once_waiting_hash_set(t, lookup_key, version)
                : write_key_at_once_hash_set(t, lookup_key, version);
  }
}

// --- room and releases ---------------------------------------------------------------

// Whether n more versions fit without rebuilding the table: no growth, and
// no shrink due, which the blocking form's drain would make (a
// non-blocking write does bounded work only and must not allocate the
// table anew).
template <class E>
inline bool fits_without_growth(const VersionTable<E>& t, std::uint64_t n) noexcept {
  return t.capacity != 0 && t.live_count + t.deleted_count + n <= t.max_load && !table_shrink_due(t);
}

// Room on the pin for the values the drain after a write of keys_written
// keys may release, where it can be had: without it the drain does less.
inline void try_reserve_drain_releases(GuardPin& pin, const Table<true>& t, std::uint64_t keys_written) noexcept {
  (void)pin.reserve_releases(deferred_release_bound_hash_map(t, keys_written));
}

// Room on the pin for the values an idle drain's slice of `room` entries
// may release, where it can be had (without it the slice stops at the
// first entry that would release one).
template <bool M>
inline void reserve_slice_releases(GuardPin& pin, OperationGuard* g, const Table<M>& t, std::uint64_t room) noexcept {
  if constexpr (M) {
    if (g != nullptr) (void)pin.reserve_releases(deferred_slice_release_bound_hash_map(t, room));
  } else {
    (void)pin, (void)g, (void)t, (void)room;
  }
}

// The table's deferred keys after a store's put or erase in place, as after
// any write: with no reader left the whole backlog can go, and in-place
// writes are what follows a long reader's end. Nothing was reserved for the
// write itself, so the drain's room is asked for here.
template <bool M, bool Try>
inline void drain_after_in_place(GuardPin& pin, OperationGuard* g, Table<M>& t) noexcept {
  if constexpr (M) {
    if (g != nullptr && t.deferred.size != 0) try_reserve_drain_releases(pin, t, 1);
  } else {
    (void)pin, (void)g;
  }
  drain_deferred_reclaims(t, 1, {.may_shrink = !Try});
}

// Room on the pin for the values a one-key write of key may release (and,
// where it can be had, for its drain). Sets release nothing; a null guard
// makes the reservation free.
template <bool M>
inline Status reserve_write_releases(GuardPin& pin, OperationGuard* g, const Table<M>& t,
                                     const Key& key) noexcept {
  if constexpr (M) {
    if (g == nullptr) return success_k;
    const Status st = pin.reserve_releases(write_key_at_once_release_bound_hash_map(t, key));
    if (st == success_k) try_reserve_drain_releases(pin, t, 1);
    return st;
  } else {
    (void)pin, (void)g, (void)t, (void)key;
  }
  return success_k;
}

// Upper bound of the values that reclaiming a participant's staged keys in
// its table may release (0 for sets), as the table stands now.
template <bool M>
inline std::uint64_t commit_release_bound(const State<M>& s) noexcept {
  if constexpr (M) {
    std::uint64_t n = 0;
    for (std::uint64_t i = 0; i < s.staged_keys.size; ++i) {
      n += write_key_at_once_release_bound_hash_map(*s.table, s.staged_keys.data[i]);
    }
    return n;
  } else {
    (void)s;
    return 0;
  }
}

// Room on the pin for what reclaiming a commit's keys may release (and,
// where it can be had, for its drain).
template <bool M>
inline Status reserve_commit_releases(GuardPin* pin, const State<M>& s) noexcept {
  if constexpr (M) {
    if (pin == nullptr) return success_k;
    const Status st = pin->reserve_releases(commit_release_bound<M>(s));
    if (st == success_k) try_reserve_drain_releases(*pin, *s.table, s.staged_keys.size);
    return st;
  } else {
    (void)pin, (void)s;
    return success_k;
  }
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

// --- one-key writes --------------------------------------------------------------------
//
// Each is one commit of its own (engine/hash/stamped_write.h); Wait is the
// strict form, which returns once its stamp is visible.

// The version carries a copy of the key and the caller's value; on failure
// the value goes back to the caller. The caller's key stays with it. A put
// in place (stamped_in_place_write.h) swaps the caller's value with the one
// it replaces, which the caller destroys after its lock and pin.
template <bool M, bool Wait, bool Try>
Status put_locked(GuardPin& pin, OperationGuard* g, Table<M>& t, Key& key, Value* value) noexcept {
  // In place, nothing is copied and the write reserves and releases nothing
  // under the lock (its drain may, within room of its own): the replaced
  // value goes back in *value. (The try form keeps its rule for a
  // store of held objects and leaves those to the blocking form.)
  if (!(Try && g != nullptr) && stamped_in_place::put_in_place<Try, M>(t, key, hash_key(key), value)) {
    drain_after_in_place<M, Try>(pin, g, t);
    return success_k;
  }
  if (Try && (g != nullptr || !fits_without_growth(t.versions, 1))) return would_block_k;
  Status st = reserve_write_releases<M>(pin, g, t, key);
  if (st != success_k) return st;
  Entry<M> version = blank_version<M>();
  st = copy_construct_key(&version.key, key);
  if (st != success_k) return st;
  if constexpr (M) move_construct_value(&version.value, *value);
  st = write_at_once<M, Wait, Try>(t, key, version);
  if constexpr (M) {
    if (st != success_k) move_construct_value(value, version.value);
  }
  destroy_key(version.key);
  return st;
}

// Presence, and for maps the value handed out, are decided by the version
// visible at read_at: the clock's watermark in a locked store (under its
// writer lock no commit is in flight, so that is the newest committed
// state), latest_committed_stamp in a partition, whose watermark may lag
// behind commits of other partitions. The removed value's copy is made
// before anything is written; a write that then fails leaves it in `spare`,
// which the caller destroys after the lock and the pin. A copy that cannot
// be had writes nothing (12): the key keeps its value.
template <bool M, bool Wait, bool Try>
Status erase_locked(GuardPin& pin, OperationGuard* g, Table<M>& t, const Key& key, Stamp read_at,
                    ValueResult& r, Value& spare) noexcept {
  const std::uint64_t hash = hash_key(key);
  // In place (stamped_in_place_write.h): no marker, no key copy.
  if (!(Try && g != nullptr)) {
    switch (stamped_in_place::erase_in_place<Try, M>(pin, g, t, key, hash, read_at, r.value)) {
      case stamped_in_place::EraseOutcome::written:
        drain_after_in_place<M, Try>(pin, g, t);
        return success_k;
      case stamped_in_place::EraseOutcome::absent:
        return key_not_found_k;
      case stamped_in_place::EraseOutcome::no_memory:
        return out_of_memory_heap_k;
      case stamped_in_place::EraseOutcome::not_written:
        break;
    }
  }
  const Entry<M>* v = find_visible_version(t.versions, key, hash, read_at);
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
  st = write_at_once<M, Wait, Try>(t, key, marker);
  table_entry_destroy(marker);
  if (st != success_k) {
    swap_values(spare, removed);
    return st;
  }
  r.value = removed;
  return success_k;
}

// Lookup, insertion and hand-out in one hold of the writer side; presence
// at read_at as for erase_locked, so that of two threads racing on an
// absent key the second finds the first's insert even before it is visible
// at the watermark. The default's copy for the result is made before the
// write, so a copy that cannot be had writes nothing; a write that then
// fails leaves the copy in `spare` and the default with the caller.
template <bool Wait, bool Try>
Status setdefault_locked(GuardPin& pin, OperationGuard* g, Table<true>& t, const Key& key, Stamp read_at,
                         Value& default_value, ValueResult& r, Value& spare) noexcept {
  const std::uint64_t hash = hash_key(key);
  const MapVersionEntry* v = find_visible_version(t.versions, key, hash, read_at);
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
  st = write_at_once<true, Wait, Try>(t, key, version);
  if (st != success_k) {
    move_construct_value(&default_value, version.value);
    swap_values(spare, r.value);
  }
  destroy_key(version.key);
  return st;
}

// --- participants -----------------------------------------------------------------------

// The participant erase of a key the participant sees: the read is recorded
// first (Record), the store is read under the reader side of `lock`,
// released before the marker goes into the participant's own writes. A
// pending value the marker replaces comes back in the marker, which the
// caller destroys after its pin.
template <bool M, bool Record>
Status erase_in_state(State<M>& s, LockWord& lock, const Key& key, Entry<M>& marker) noexcept {
  if constexpr (Record) {
    const Status noted = note_read_key_hash(s, key);
    if (noted != success_k) return noted;
  }
  bool present;
  {
    ReadGuard hold(lock);
    present = lookup(s, key) != nullptr;
  }
  if (!present) return key_not_found_k;
  Key list_key;
  if (copy_construct_key(&list_key, key) != success_k) return out_of_memory_heap_k;
  if (copy_construct_key(&marker.key, key) != success_k) {
    destroy_key(list_key);
    return out_of_memory_heap_k;
  }
  marker.erased = 1;
  const Status added = add_version(s, list_key, marker);
  destroy_key(list_key);
  return added;
}

// --- batches --------------------------------------------------------------------------
//
// A batch is placed under one sequence number and published under one stamp
// by its caller. Elements are named through `which` (element which[i] goes
// with keys[i]; null: element i), so a caller may hand one table the
// elements that route to it.

template <bool M, class Item>
inline Key& item_key(Item* items, std::uint64_t i) noexcept {
  if constexpr (M) {
    return items[i].key;
  } else {
    return items[i];
  }
}

inline std::uint64_t batch_item(const std::uint64_t* which, std::uint64_t i) noexcept {
  return which == nullptr ? i : which[i];
}

// The n elements of a set batch (keys[i] the copy of element which[i]) are
// reordered so that those whose add changes something
// (set_add_changes_nothing) come first, in their order; their number is
// returned. The others' copies stay in the list, which frees them with the
// rest after the lock. Caller holds the table's writer side.
inline std::uint64_t keep_changing_adds(const Table<false>& t, Key* keys, std::uint64_t* which,
                                        std::uint64_t n) noexcept {
  std::uint64_t kept = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (set_add_changes_nothing(t, keys[i], hash_key(keys[i]))) continue;
    if (kept != i) {
      std::swap(keys[kept], keys[i]);
      std::swap(which[kept], which[i]);
    }
    ++kept;
  }
  return kept;
}

// The element numbers 0 to n - 1, for a batch that may leave some of its
// elements out under the lock (keep_changing_adds); freed with the record.
struct BatchElements {
  std::uint64_t* numbers = nullptr;

  BatchElements() = default;
  BatchElements(const BatchElements&) = delete;
  BatchElements& operator=(const BatchElements&) = delete;
  ~BatchElements() { engine_free(numbers); }

  // 0, or 12 with no numbers.
  Status number(std::uint64_t n) noexcept {
    if (n > SIZE_MAX / sizeof(std::uint64_t)) return out_of_memory_heap_k;
    numbers = static_cast<std::uint64_t*>(engine_alloc(static_cast<std::size_t>(n) * sizeof(std::uint64_t)));
    if (numbers == nullptr) return out_of_memory_heap_k;
    for (std::uint64_t i = 0; i < n; ++i) numbers[i] = i;
    return success_k;
  }
};

// Copies of the elements' keys, in `which` order, made before any lock:
// they name the elements for publication and reclamation once the
// elements' own keys are in the table. 0 or 12 (keys then left empty).
template <bool M, class Item>
Status copy_batch_keys(Item* items, const std::uint64_t* which, std::uint64_t n, KeyList& keys) noexcept {
  Status st = key_list_reserve(keys, n);
  for (std::uint64_t i = 0; st == success_k && i < n; ++i) {
    Key c;
    st = copy_construct_key(&c, item_key<M>(items, batch_item(which, i)));
    if (st == success_k) array_push_reserved(keys, c);
  }
  if (st != success_k) key_list_clear(keys);
  return st;
}

// Every step that can fail: room in the table for n versions and, on a store
// of held objects, room on the pin for what reclaiming the keys may release
// (and, where it can be had, for the table's drain after).
// A refusal leaves the elements as passed (room the table grew by stays).
template <bool M>
Status reserve_batch(GuardPin& pin, OperationGuard* g, Table<M>& t, const Key* keys,
                     std::uint64_t n) noexcept {
  const Status st = table_reserve(t.versions, n);
  if (st != success_k) return st;
  if constexpr (M) {
    if (g != nullptr) {
      std::uint64_t bound = 0;
      for (std::uint64_t i = 0; i < n; ++i) bound += write_key_at_once_release_bound_hash_map(t, keys[i]);
      const Status reserved = pin.reserve_releases(bound);
      if (reserved == success_k) try_reserve_drain_releases(pin, t, n);
      return reserved;
    }
  } else {
    (void)pin, (void)g, (void)keys;
  }
  return success_k;
}

// After reserve_batch: places every element as a pending version under seq,
// in order. A later element of a key overwrites the earlier one's version,
// whose value goes back into the later element; an element whose key was
// already placed keeps its key. Cannot fail.
template <bool M, class Item>
void place_batch(Table<M>& t, Item* items, const std::uint64_t* which, const Key* keys, std::uint64_t n,
                 SequenceNumber seq) noexcept {
  VersionTable<Entry<M>>& versions = t.versions;
  for (std::uint64_t i = 0; i < n; ++i) {
    const Key& k = keys[i];
    const std::uint64_t item = batch_item(which, i);
    const std::uint64_t hash = hash_key(k);
    const InsertProbe at = table_probe_insert(
        versions, hash, [&k, seq](const Entry<M>& e) { return e.seq == seq && key_equal(e.key, k); });
    if (at.outcome == ProbeOutcome::matched) {
      if constexpr (M) swap_values(versions.entries[at.index].value, items[item].value);
      continue;
    }
    // The room reserved first leaves a free slot on every probe run.
    Entry<M> version = blank_version<M>();
    move_construct_key(&version.key, item_key<M>(items, item));
    if constexpr (M) move_construct_value(&version.value, items[item].value);
    version.seq = seq;
    table_place_at(versions, at.index, version, hash);
  }
}

// --- the garbage collector's walk and clear -------------------------------------------

// Visits the held object of every version with a commit stamp, the one
// readers see and each older one kept for a reader alike, once per version,
// until a visit returns non-zero (returned). A staged version (pending_stamp)
// is its participant's to visit. Caller holds the table's lock as reader at
// least.
inline int visit_committed_held_objects(const Table<true>& t, VisitFn visit, void* arg) noexcept {
  int r = 0;
  table_for_each(t.versions, [&](const MapVersionEntry& e, std::uint64_t) {
    if (r != 0 || e.stamp == pending_stamp) return;
    void* object = held_object(e.value);
    if (object != nullptr) r = visit(object, arg);
  });
  return r;
}

// The collector's clear of one table (ops_record.h) comes in two steps under
// its writer side, so that a partitioned store has every partition ready
// before it changes any. First, `room` (empty on entry) becomes a table with
// room for the table's staged versions, or stays empty when it has none; 12
// with nothing changed when that cannot be had.
inline Status reserve_staged_room(const Table<true>& t, MapVersionTable& room) noexcept {
  std::uint64_t staged = 0;
  table_for_each(t.versions, [&staged](const MapVersionEntry& e, std::uint64_t) {
    staged += e.stamp == pending_stamp ? 1 : 0;
  });
  return staged == 0 ? success_k : table_reserve(room, staged);
}

// Then every version moves into `out` (empty on entry), for the caller to
// destroy after its lock and pin, and the staged ones come back from it into
// `room`, which becomes the table's: their participants find them where
// they left them. No key is present any more and the deferred keys name
// nothing (keys only: nothing held is dropped). Cannot fail.
inline void detach_committed_versions(Table<true>& t, MapVersionTable& room, MapVersionTable& out) noexcept {
  table_move(out, t.versions);
  if (room.capacity != 0) {
    for (TableIterator<MapVersionEntry> it = table_begin(out); !table_iterator_is_end(it); table_next(it)) {
      if (table_iterator_entry(it).stamp != pending_stamp) continue;
      MapVersionEntry staged;
      table_take_at(out, it.index, &staged);
      const std::uint64_t hash = hash_key(staged.key);
      // The room was reserved; should the insert still be refused, the
      // version goes back to be destroyed with the rest, after the lock.
      if (version_table_insert(room, staged, hash) != success_k) table_place_at(out, it.index, staged, hash);
    }
  }
  table_move(t.versions, room);
  t.live_keys = 0;
  destroy_deferred_reclaims(t.deferred);
}

}  // namespace vk::stamped_ops

#endif
