// Pending writes of hash participants (stamped and monotonic alike): the
// participant's private table of its own versions, one per key, and the
// list of its staged keys in order of first write; and the collector's walk
// over the held objects of those writes, pending or staged.
//
// Ownership follows engine/common/ownership.h: on 0 a new key's version and
// list key are taken; a key already written keeps its pending version, whose
// value and erased flag are replaced, and the old value is swapped out into
// the caller's record (keys stay with the caller). On 12 nothing changed.
//
// Thread-safety: a participant's pending writes are its own; no lock.
#ifndef VELLUMKEEP_ENGINE_HASH_PENDING_WRITES_H
#define VELLUMKEEP_ENGINE_HASH_PENDING_WRITES_H

#include <cstdint>

#include "engine/common/growable_array.h"
#include "engine/common/key.h"
#include "engine/common/ops_record.h"
#include "engine/common/ownership.h"
#include "engine/common/stamps.h"
#include "engine/common/status.h"
#include "engine/common/value.h"
#include "engine/hash/hash_table.h"
#include "engine/hash/version_table.h"

namespace vk {

// Adds a prepared pending version (its seq and stamp are set here) and, when
// the key is new, appends list_key to the staged keys. 0 or 12.
template <bool M>
Status add_pending_version(VersionTable<VersionEntry<M>>& pending, KeyList& staged_keys,
                           SequenceNumber seq, Key& list_key, VersionEntry<M>& version) noexcept {
  using V = VersionEntry<M>;
  const Key& k = version.key;
  const std::uint64_t hash = hash_key(k);
  auto same_key = [&k](const V& e) { return key_equal(e.key, k); };
  const std::uint64_t s = table_probe_find(pending, hash, same_key);
  if (s != pending.capacity) {
    V& mine = pending.entries[s];
    if constexpr (M) swap_values(mine.value, version.value);
    mine.erased = version.erased;
    return success_k;
  }
  if (key_list_reserve(staged_keys, staged_keys.size + 1) != success_k) return out_of_memory_heap_k;
  if (table_reserve(pending, 1) != success_k) return out_of_memory_heap_k;
  const InsertProbe at = table_probe_insert(pending, hash, same_key);
  version.seq = seq;
  version.stamp = pending_stamp;
  table_place_at(pending, at.index, version, hash);
  array_push_reserved(staged_keys, list_key);
  return success_k;
}

// A pending write of key (and value; null for sets). 0 or 12; on 0 the value
// is taken (the caller's record holds the pending value it replaced, if any)
// and the key is taken or left with the caller.
template <bool M>
Status add_pending_write(VersionTable<VersionEntry<M>>& pending, KeyList& staged_keys,
                         SequenceNumber seq, Key& key, Value* value) noexcept {
  Key list_key;
  if (copy_construct_key(&list_key, key) != success_k) return out_of_memory_heap_k;
  VersionEntry<M> v;
  if constexpr (M) {
    v = init_pending_version_map(key, *value);
  } else {
    (void)value;
    v = init_pending_version_set(key);
  }
  const Status s = add_pending_version<M>(pending, staged_keys, seq, list_key, v);
  // Whatever was not taken goes back to the caller's records.
  move_construct_key(&key, v.key);
  if constexpr (M) move_construct_value(value, v.value);
  destroy_key(list_key);
  return s;
}

// --- the collector's walk (maps) ----------------------------------------------
//
// A participant owns the value of each of its writes exactly once: in its
// pending table while open, in the version it placed under its sequence
// number while staged. Each walk visits those held objects until a visit
// answers non-zero, which it returns; erase markers carry none.

inline int visit_held_value(const Value& v, VisitFn visit, void* arg) noexcept {
  void* object = held_object(v);
  return object == nullptr ? 0 : visit(object, arg);
}

// The pending table's values. No lock: the table is the participant's own.
inline int visit_pending_held_objects(const MapVersionTable& pending, VisitFn visit, void* arg) noexcept {
  int r = 0;
  table_for_each(pending, [&](const MapVersionEntry& e, std::uint64_t) {
    if (r == 0) r = visit_held_value(e.value, visit, arg);
  });
  return r;
}

// The values of the staged versions (key among `keys`, sequence number seq,
// pending_stamp) in `versions`: a stamped store's table or a monotonic
// table's staged versions. A version that already carries a commit stamp is
// the store's to visit, not the participant's. Caller holds the table's lock
// as reader at least.
inline int visit_staged_held_objects(const MapVersionTable& versions, const KeyList& keys, SequenceNumber seq,
                                     VisitFn visit, void* arg) noexcept {
  for (std::uint64_t i = 0; i < keys.size; ++i) {
    const Key& k = keys.data[i];
    const std::uint64_t s = version_slot_by_seq(versions, k, hash_key(k), seq);
    if (s == versions.capacity || versions.entries[s].stamp != pending_stamp) continue;
    const int r = visit_held_value(versions.entries[s].value, visit, arg);
    if (r != 0) return r;
  }
  return 0;
}

}  // namespace vk

#endif
