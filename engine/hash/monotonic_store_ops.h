// The table-level bodies of the monotonic hash stores' slots, shared by the
// 'monotonic_atomic_view' locked store (one LockWord over one table) and the
// 'read_committed' partitioned store (one LockWord per partition table), so
// that both run the same code and differ only in the lock they take around
// it. Internal to the two stores' slot files.
//
//   committed_size / committed_contains / get_committed   reads
//   erase_committed / setdefault_committed                 writes
//   visit_committed_objects                                traverse
//   batch_key_is_new / write_batch_item                    batch placement
//   own_write                                              a participant's
//                                                          pending write
//   participant_contains / participant_get /
//   participant_erase / participant_watch                  participant reads,
//                                                          erase and watch
//
// Locks: each body says which side of the table owner's LockWord its caller
// holds for the whole call ("reader" or "writer"); the bodies take no lock.
// The participant bodies touch the participant's own state with no lock and
// call the caller's `read_store` function for the one look at the table,
// which takes the reader side itself and releases it on return, so no path
// leaves a lock held and nothing is allocated or dropped under it.
//
// Held objects (engine/common/ownership.h): no body drops one. erase moves a
// removed object value out whole into its result; setdefault copies what it
// hands out before it writes; batch writes swap overwritten values into the
// caller's elements. A copy of a held object only adds a reference.
//
// Ownership of records follows the engine's rule; each body says where it
// differs.
#ifndef VELLUMKEEP_ENGINE_HASH_MONOTONIC_STORE_OPS_H
#define VELLUMKEEP_ENGINE_HASH_MONOTONIC_STORE_OPS_H

#include <cstdint>

#include "engine/common/key.h"
#include "engine/common/ops_record.h"
#include "engine/common/participant_records.h"
#include "engine/common/results.h"
#include "engine/common/stamps.h"
#include "engine/common/status.h"
#include "engine/common/value.h"
#include "engine/hash/batch_index.h"
#include "engine/hash/chain_table.h"
#include "engine/hash/hash_table.h"
#include "engine/hash/monotonic_participant.h"
#include "engine/hash/monotonic_write.h"
#include "engine/hash/version_table.h"

namespace vk::monotonic_ops {

template <bool M>
using Chain = ChainEntry<M>;
template <bool M>
using Table = MonotonicTable<ChainEntry<M>>;

inline ValueResult int_zero_result() noexcept { return ValueResult{make_int64_variant(0), success_k}; }

// --- store reads (reader side) --------------------------------------------------

template <class E>
inline std::uint64_t committed_size(const MonotonicTable<E>& t) noexcept {
  return t.committed_keys - t.erased_keys;
}

template <class E>
inline bool committed_contains(const MonotonicTable<E>& t, const Key& key, std::uint64_t hash) noexcept {
  return present_version(t.chains, key, hash) != nullptr;
}

// 0 with a copy of the key's value; 2 absent; 12 the copy could not be had.
inline ValueResult get_committed(const MapMonotonicTable& t, const Key& key, std::uint64_t hash) noexcept {
  ValueResult r;
  r.status = key_not_found_k;
  const MapChainEntry* v = present_version(t.chains, key, hash);
  if (v != nullptr) r.status = copy_construct_value(&r.value, v->value);
  return r;
}

// The visit result of the first present committed held object for which it
// is not 0, else 0; nothing is visited after a non-zero answer. Values of
// staged versions are not visited.
inline int visit_committed_objects(const MapMonotonicTable& t, VisitFn visit, void* arg) noexcept {
  int r = 0;
  table_for_each(t.chains, [&](const MapChainEntry& v, std::uint64_t) {
    if (r != 0 || v.erased != 0) return;
    void* object = held_object(v.value);
    if (object != nullptr) r = visit(object, arg);
  });
  return r;
}

// --- store writes (writer side) -------------------------------------------------

// Removes the key's committed version outright (no erase marker); staged
// versions of the key stay. Maps hand out the removed value, sets the
// integer 0; 2 when absent. The value is handed out before anything is
// removed: a copy that cannot be had (12) leaves the key with its value. A
// held object moves out whole (nothing to copy, nothing dropped).
template <bool M>
ValueResult erase_committed(Table<M>& t, const Key& key, std::uint64_t hash) noexcept {
  using E = Chain<M>;
  ValueResult r = int_zero_result();
  ChainTable<E>& chains = t.chains;
  const std::uint64_t slot = committed_slot(chains, key, hash);
  E* v = slot == chains.capacity || chains.entries[slot].erased != 0 ? nullptr : chains.entries + slot;
  if (v == nullptr) {
    r.status = key_not_found_k;
    return r;
  }
  if constexpr (M) {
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
  --t.committed_keys;
  return r;
}

// Lookup, insertion and hand-out in one hold. The stored value's copy is made
// before the write, so a copy that cannot be had writes nothing. On 0 the
// default was taken when it was written; when the key was present it stays
// with the caller. The key is only read. With Try, 140 with nothing changed
// where the table would have to grow.
template <bool Try>
ValueResult setdefault_committed(MapMonotonicTable& t, const Key& key, std::uint64_t hash,
                                 Value& default_value) noexcept {
  ValueResult r;
  if (const MapChainEntry* present = present_version(t.chains, key, hash)) {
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
  const Status written = write_monotonic_version<true, !Try>(t, hash, k, &default_value);
  destroy_key(k);
  if (written != success_k) {
    destroy_value(r.value);
    fail_value_result(r, written);
  }
  return r;
}

// --- batch placement (writer side) ----------------------------------------------
//
// A batch is indexed with no lock (batch_index.h); under the writer side the
// caller counts the distinct keys that need a new entry and those that are
// written at all (a set batch leaves its present members as they are),
// reserves the room (reserve_committed_slots) and only then writes, so the
// writes cannot fail. A batch that writes nothing draws nothing.

template <bool M, class Item>
inline Key& item_key(Item* items, std::uint64_t i) noexcept {
  if constexpr (M) {
    return items[i].key;
  } else {
    return items[i];
  }
}

// What a batch write of the key (low hash bits hash32, from the batch index)
// needs: a new entry (the key has none yet), and whether it writes at all.
struct BatchKeyNeed {
  bool new_entry;
  bool writes;
};

template <bool M>
inline BatchKeyNeed batch_key_need(const Table<M>& t, const Key& k, std::uint64_t hash32) noexcept {
  const std::uint64_t hash = batch_probe_hash(t.chains.capacity, k, hash32);
  const std::uint64_t slot = committed_slot(t.chains, k, hash);
  if (slot == t.chains.capacity) return {true, true};
  return {false, M || t.chains.entries[slot].erased != 0};
}

// Writes element `item` with the batch's sequence number; room was reserved.
// A set member already present is left as it is. What the write leaves in
// the element (an overwritten value, a key the entry did not need) is the
// caller's.
template <bool M, class Item>
inline void write_batch_item(Table<M>& t, Item* items, std::uint64_t item, std::uint64_t hash32,
                             SequenceNumber seq) noexcept {
  Key& k = item_key<M>(items, item);
  const std::uint64_t hash = batch_probe_hash(t.chains.capacity, k, hash32);
  const InsertProbe at = probe_committed_write(t.chains, k, hash);
  if constexpr (!M) {
    if (at.outcome == ProbeOutcome::matched && t.chains.entries[at.index].erased == 0) return;
  }
  Value* value = nullptr;
  if constexpr (M) value = &items[item].value;
  apply_monotonic_write<M>(t, at, hash, k, value, seq);
}

// --- participants ----------------------------------------------------------------

// The participant's own pending write of k, or null. No lock: the pending
// table is the participant's own.
template <bool M>
inline const VersionEntry<M>* own_write(const MonotonicParticipantState<M>& p, const Key& k,
                                        std::uint64_t hash) noexcept {
  const std::uint64_t s =
      table_probe_find(p.pending, hash, [&k](const VersionEntry<M>& v) { return key_equal(v.key, k); });
  return s == p.pending.capacity ? nullptr : p.pending.entries + s;
}

// The read rule: the participant's own pending write of the key when it has
// one, else the store's committed state. present_in_store() -> bool looks
// at the table under its reader side.
template <bool M, class PresentInStore>
BoolResult participant_contains(const MonotonicParticipantState<M>& p, const Key& key, std::uint64_t hash,
                                PresentInStore&& present_in_store) noexcept {
  if (const VersionEntry<M>* own = own_write(p, key, hash)) {
    return BoolResult{static_cast<std::uint8_t>(own->erased == 0), success_k};
  }
  return BoolResult{static_cast<std::uint8_t>(present_in_store()), success_k};
}

// As participant_contains, handing out a copy of the value: 0, 2 absent
// (an own erase marker included), 12. get_from_store() -> ValueResult reads
// the table under its reader side (get_committed).
template <class GetFromStore>
ValueResult participant_get(const MapMonotonicParticipantState& p, const Key& key, std::uint64_t hash,
                            GetFromStore&& get_from_store) noexcept {
  if (const MapVersionEntry* own = own_write(p, key, hash)) {
    ValueResult r;
    r.status = key_not_found_k;
    if (own->erased == 0) r.status = copy_construct_value(&r.value, own->value);
    return r;
  }
  return get_from_store();
}

// An erase marker among the participant's pending writes: 2 when the key is
// absent by the read rule (decided first), else the status of
// add_monotonic_participant_version (0; 1 staged; 12). The key is only read.
// A pending value the marker replaces is released here, after the table was
// read, with no lock held.
template <bool M, class PresentInStore>
Status participant_erase(MonotonicParticipantState<M>& p, const Key& key, std::uint64_t hash,
                         PresentInStore&& present_in_store) noexcept {
  bool present;
  if (const VersionEntry<M>* own = own_write(p, key, hash)) {
    present = own->erased == 0;
  } else {
    present = present_in_store();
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
  const Status added = add_monotonic_participant_version(p, list_key, marker);
  table_entry_destroy(marker);
  destroy_key(list_key);
  return added;
}

// Records the key's observed state: 0, or 12 with nothing recorded.
// observe() -> ObservedKeyState reads it under the table's reader side; the
// key copy and the list growth happen outside it.
template <bool M, class Observe>
Status participant_watch(MonotonicParticipantState<M>& p, const Key& key, Observe&& observe) noexcept {
  WatchRecord w;
  if (copy_construct_key(&w.key, key) != success_k) return out_of_memory_heap_k;
  const ObservedKeyState now = observe();
  w.observed_seq = now.seq;
  w.observed_erased = now.erased;
  const Status pushed = watch_list_push(p.watches, w);
  if (pushed != success_k) destroy_key(w.key);
  return pushed;
}

}  // namespace vk::monotonic_ops

#endif
