// VersionEntry and VersionTable: one table entry per version of a key in a
// stamped hash store (matched on key and sequence number), and the pending
// table of every hash participant (matched on the key alone, one entry per
// key). Also the version lookups that decide what a reader stamp sees.
//
// Stamps: committed versions carry their commit's stamp; pending_stamp
// (INT64_MAX) marks a version staged but not published, which no reader
// stamp reaches; latest_committed_stamp reads the newest committed version.
// A reader at R sees, per key, the version with the greatest stamp <= R (the
// first met in probe order wins a tie), and nothing when that version is an
// erase marker. Every stamp comparison is signed.
//
// Invariants: in a store table two entries of one key differ in seq; every
// version of a key lies on the key's probe run, so each lookup is one walk
// over that run (tombstones passed over, stopping at the first empty slot).
//
// Thread-safety: as HashTable. A store's table is read under its LockWord's
// reader side and changed under its writer side; a pending table belongs to
// one participant.
#ifndef VELLUMKEEP_ENGINE_HASH_VERSION_TABLE_H
#define VELLUMKEEP_ENGINE_HASH_VERSION_TABLE_H

#include <cstdint>

#include "engine/common/key.h"
#include "engine/common/stamps.h"
#include "engine/common/status.h"
#include "engine/common/value.h"
#include "engine/common/version_record.h"
#include "engine/hash/hash_table.h"

namespace vk {

// VersionEntry and the visibility rule: engine/common/version_record.h.

template <class E>
using VersionTable = HashTable<E>;
using SetVersionTable = VersionTable<SetVersionEntry>;
using MapVersionTable = VersionTable<MapVersionEntry>;

// --- entry hooks (see hash_table.h) ------------------------------------------

template <bool M>
inline void table_entry_place(VersionEntry<M>* slot, VersionEntry<M>& src) noexcept {
  move_construct_key(&slot->key, src.key);
  if constexpr (M) move_construct_value(&slot->value, src.value);
  slot->seq = src.seq;
  slot->erased = src.erased;
  slot->stamp = src.stamp;
}

template <bool M>
inline void table_entry_overwrite(VersionEntry<M>& slot, VersionEntry<M>& src) noexcept {
  move_assign_key(slot.key, src.key);
  if constexpr (M) move_assign_value(slot.value, src.value);
  slot.seq = src.seq;
  slot.erased = src.erased;
  slot.stamp = src.stamp;
}

template <bool M>
inline void table_entry_destroy(VersionEntry<M>& e) noexcept {
  if constexpr (M) destroy_value(e.value);
  destroy_key(e.key);
}

// --- building ----------------------------------------------------------------

// {key, seq 0, not erased, pending}; the caller sets seq and erased.
inline SetVersionEntry init_pending_version_set(Key& key) noexcept {
  SetVersionEntry e;
  move_construct_key(&e.key, key);
  e.seq = 0;
  e.erased = 0;
  e.stamp = pending_stamp;
  return e;
}
inline MapVersionEntry init_pending_version_map(Key& key, Value& value) noexcept {
  MapVersionEntry e;
  move_construct_key(&e.key, key);
  move_construct_value(&e.value, value);
  e.seq = 0;
  e.erased = 0;
  e.stamp = pending_stamp;
  return e;
}

// --- generic forms (hash = hash_key(k), for callers that probe one key more
// than once) -----------------------------------------------------------------

// Store tables: an entry of the same key and seq is overwritten, other
// versions of the key are passed over. 0 / 12 / 28; e consumed only on 0.
template <class E>
inline Status version_table_insert(VersionTable<E>& t, E& e, std::uint64_t hash) noexcept {
  const Key& k = e.key;
  const SequenceNumber q = e.seq;
  return table_insert(t, e, hash,
                      [&k, q](const E& s) { return s.seq == q && key_equal(s.key, k); });
}
template <class E>
inline Status version_table_insert(VersionTable<E>& t, E& e) noexcept {
  return version_table_insert(t, e, hash_key(e.key));
}

// Slot of the version (k, q), or capacity.
template <class E>
inline std::uint64_t version_slot_by_seq(const VersionTable<E>& t, const Key& k, std::uint64_t hash,
                                         SequenceNumber q) noexcept {
  return table_probe_find(t, hash,
                          [&k, q](const E& s) { return s.seq == q && key_equal(s.key, k); });
}

// The newest version of k with stamp <= s, erase markers included.
template <class E>
inline const E* find_version_at_or_before(const VersionTable<E>& t, const Key& k,
                                          std::uint64_t hash, Stamp s) noexcept {
  const E* best = nullptr;
  table_probe_visit(t, k, hash, [&best, s](const E& e, std::uint64_t) {
    if (version_beats(best, e.stamp, s)) best = &e;
    return false;
  });
  return best;
}

// The slots of k's versions, gathered in one probe run so that a step which
// looks at a key's versions several times (publish, reclaim) walks the run
// once. A key rarely has more than a few versions; with more than fit,
// `overflow` is set and the caller falls back to its plain probes.
struct KeyVersionSlots {
  static constexpr std::uint32_t room = 8;
  std::uint64_t slot[room];
  std::uint32_t count = 0;
  bool overflow = false;
};

template <class E>
inline void gather_version_slots(const VersionTable<E>& t, const Key& k, std::uint64_t hash,
                                 KeyVersionSlots& out) noexcept {
  table_probe_visit(t, k, hash, [&out](const E&, std::uint64_t s) {
    if (out.count == KeyVersionSlots::room) {
      out.overflow = true;
      return true;
    }
    out.slot[out.count++] = s;
    return false;
  });
}

// Among the gathered versions, the newest with stamp <= s, or null.
template <class E>
inline E* newest_gathered_at_or_before(const VersionTable<E>& t, const KeyVersionSlots& v,
                                       Stamp s) noexcept {
  E* best = nullptr;
  for (std::uint32_t i = 0; i < v.count; ++i) {
    E& e = t.entries[v.slot[i]];
    if (version_beats(best, e.stamp, s)) best = &e;
  }
  return best;
}

// The version a reader at r sees, or null (none, or an erase marker).
template <class E>
inline const E* find_visible_version(const VersionTable<E>& t, const Key& k, std::uint64_t hash,
                                     Stamp r) noexcept {
  const E* e = find_version_at_or_before(t, k, hash, r);
  return e != nullptr && e->erased == 0 ? e : nullptr;
}

// Whether k has a committed (non-pending) version with stamp > s.
template <class E>
inline bool has_newer_committed_version(const VersionTable<E>& t, const Key& k, std::uint64_t hash,
                                        Stamp s) noexcept {
  bool found = false;
  table_probe_visit(t, k, hash, [&found, s](const E& e, std::uint64_t) {
    found = e.stamp != pending_stamp && e.stamp > s;
    return found;
  });
  return found;
}

// Removes the version (k, q): 1 removed (content destroyed, slot a
// tombstone), 0 absent. Other versions of k stay.
template <class E>
inline int remove_version(VersionTable<E>& t, const Key& k, std::uint64_t hash,
                          SequenceNumber q) noexcept {
  const std::uint64_t s = version_slot_by_seq(t, k, hash, q);
  if (s == t.capacity) return 0;
  table_remove_at(t, s);
  return 1;
}

// Moves the version (k, q) out into raw storage *out and makes its slot a
// tombstone: true when it was there.
template <class E>
inline bool take_version(VersionTable<E>& t, const Key& k, std::uint64_t hash, SequenceNumber q,
                         E* out) noexcept {
  const std::uint64_t s = version_slot_by_seq(t, k, hash, q);
  if (s == t.capacity) return false;
  table_take_at(t, s, out);
  return true;
}

// --- set forms ---------------------------------------------------------------

inline SetVersionTable allocate_set_table(std::uint64_t capacity) noexcept {
  return table_allocate<SetVersionEntry>(capacity);
}
// Pending tables: an entry of the same key is overwritten.
inline Status upsert_pending_version_hash_set(SetVersionTable& t, SetVersionEntry& e) noexcept {
  return table_upsert(t, e);
}
inline Status set_table_insert_version(SetVersionTable& t, SetVersionEntry& e) noexcept {
  return version_table_insert(t, e);
}
inline Status set_table_reserve(SetVersionTable& t, std::uint64_t n) noexcept {
  return table_reserve(t, n);
}
inline const SetVersionEntry* find_visible_version_hash_set(const SetVersionTable& t, const Key& k,
                                                            Stamp r) noexcept {
  return find_visible_version(t, k, hash_key(k), r);
}
inline const SetVersionEntry* find_version_at_or_before_hash_set(const SetVersionTable& t,
                                                                 const Key& k, Stamp s) noexcept {
  return find_version_at_or_before(t, k, hash_key(k), s);
}
inline bool has_newer_committed_version_hash_set(const SetVersionTable& t, const Key& k,
                                                 Stamp s) noexcept {
  return has_newer_committed_version(t, k, hash_key(k), s);
}
inline TableIterator<SetVersionEntry> find_version_entry_hash_set(const SetVersionTable& t,
                                                                  const Key& k) noexcept {
  return table_find(t, k);
}
inline TableIterator<SetVersionEntry> find_version_by_seq_hash_set(const SetVersionTable& t,
                                                                   const Key& k,
                                                                   SequenceNumber q) noexcept {
  return table_iterator_at(t, version_slot_by_seq(t, k, hash_key(k), q));
}
inline TableIterator<SetVersionEntry> begin_version_table_hash_set(const SetVersionTable& t) noexcept {
  return table_begin(t);
}
// By entry: the version with the entry's key and seq (the entry may be the
// slot itself).
inline int remove_version_hash_set(SetVersionTable& t, const SetVersionEntry& e) noexcept {
  return remove_version(t, e.key, hash_key(e.key), e.seq);
}
inline int remove_version_by_ref_hash_set(SetVersionTable& t, const Key& k, SequenceNumber q) noexcept {
  return remove_version(t, k, hash_key(k), q);
}
inline void clear_version_table_hash_set(SetVersionTable& t) noexcept { table_clear(t); }
inline void destroy_version_table_hash_set(SetVersionTable& t) noexcept { table_destroy(t); }

// --- map forms ---------------------------------------------------------------

inline MapVersionTable allocate_map_table(std::uint64_t capacity) noexcept {
  return table_allocate<MapVersionEntry>(capacity);
}
inline Status upsert_pending_version_hash_map(MapVersionTable& t, MapVersionEntry& e) noexcept {
  return table_upsert(t, e);
}
inline Status map_table_insert_version(MapVersionTable& t, MapVersionEntry& e) noexcept {
  return version_table_insert(t, e);
}
inline Status map_table_reserve(MapVersionTable& t, std::uint64_t n) noexcept {
  return table_reserve(t, n);
}
// Room for a total of g occupied slots; grows (grow_map_table) only when g
// exceeds max_load.
inline Status ensure_capacity_map_table(MapVersionTable& t, std::uint64_t g) noexcept {
  return table_ensure_capacity(t, g);
}
inline Status grow_map_table(MapVersionTable& t, std::uint64_t g) noexcept { return table_grow(t, g); }
inline const MapVersionEntry* find_visible_version_hash_map(const MapVersionTable& t, const Key& k,
                                                            Stamp r) noexcept {
  return find_visible_version(t, k, hash_key(k), r);
}
inline const MapVersionEntry* find_version_at_or_before_hash_map(const MapVersionTable& t,
                                                                 const Key& k, Stamp s) noexcept {
  return find_version_at_or_before(t, k, hash_key(k), s);
}
inline bool has_newer_committed_version_hash_map(const MapVersionTable& t, const Key& k,
                                                 Stamp s) noexcept {
  return has_newer_committed_version(t, k, hash_key(k), s);
}
inline TableIterator<MapVersionEntry> find_version_entry_hash_map(const MapVersionTable& t,
                                                                  const Key& k) noexcept {
  return table_find(t, k);
}
inline TableIterator<MapVersionEntry> find_version_by_seq_hash_map(const MapVersionTable& t,
                                                                   const Key& k,
                                                                   SequenceNumber q) noexcept {
  return table_iterator_at(t, version_slot_by_seq(t, k, hash_key(k), q));
}
inline TableIterator<MapVersionEntry> begin_version_table_hash_map(const MapVersionTable& t) noexcept {
  return table_begin(t);
}
inline int remove_version_hash_map(MapVersionTable& t, const MapVersionEntry& e) noexcept {
  return remove_version(t, e.key, hash_key(e.key), e.seq);
}
inline int remove_version_by_ref_hash_map(MapVersionTable& t, const Key& k, SequenceNumber q) noexcept {
  return remove_version(t, k, hash_key(k), q);
}
inline void clear_version_table_hash_map(MapVersionTable& t) noexcept { table_clear(t); }
inline void destroy_version_table_hash_map(MapVersionTable& t) noexcept { table_destroy(t); }

}  // namespace vk

#endif
