// ChainEntry, ChainTable and MonotonicTable: the versions of monotonic stores
// ('monotonic_atomic_view' locked, 'read_committed' partitioned), which keep
// no commit clock.
//
// A key has at most one committed version and any number of pending versions
// (staged by participants, not yet published). The two live apart:
// - `chains` holds the committed versions, one ChainEntry per key: the key,
//   the writer's sequence number, whether it is an erase marker and, in
//   maps, the value. The key is present when its entry exists and is not an
//   erase marker. Readers touch this table alone, and its slots are as small
//   as a version can be (24 bytes in a set, 40 in a map);
// - `staged` holds the pending versions, one VersionEntry per key and
//   staging participant, matched on key and sequence number (the writers'
//   sequence numbers are distinct). Only participants touch it: they stage
//   into it, publish out of it into `chains`, and unstage out of it.
//
// MonotonicTable invariants:
// - committed_keys counts the entries of `chains` (erase markers included),
//   erased_keys its erase markers; the store's size is their difference;
// - room is kept in `chains` for every staged version: live + tombstones +
//   staged.live_count <= max_load, so publishing never grows the table and
//   cannot fail. Every insert into `chains` asks for room through
//   reserve_committed_slots, which counts the staged versions in.
//
// Thread-safety: both tables, committed_keys and erased_keys change only
// under the writer side of the owner's LockWord and are read under its reader
// side. seq_counter and stamp_counter are advanced by relaxed atomic
// fetch-adds. No operation here takes a lock.
#ifndef VELLUMKEEP_ENGINE_HASH_CHAIN_TABLE_H
#define VELLUMKEEP_ENGINE_HASH_CHAIN_TABLE_H

#include <atomic>
#include <cstdint>

#include "engine/common/key.h"
#include "engine/common/memory.h"
#include "engine/common/monotonic_counters.h"
#include "engine/common/stamps.h"
#include "engine/common/status.h"
#include "engine/common/value.h"
#include "engine/hash/hash_table.h"
#include "engine/hash/version_table.h"

namespace vk {

// The sequence number and the erase flag share one word, next to the key, so
// a lookup of a set member or of a map key's presence reads 24 contiguous
// bytes. Sequence numbers stay below 2^62.
template <bool IsMap>
struct ChainEntry;

template <>
struct ChainEntry<false> {
  static constexpr bool is_map = false;
  Key key;
  SequenceNumber seq : 63;
  std::uint64_t erased : 1;
};

template <>
struct ChainEntry<true> {
  static constexpr bool is_map = true;
  Key key;
  SequenceNumber seq : 63;
  std::uint64_t erased : 1;
  Value value;
};

static_assert(sizeof(ChainEntry<false>) == 24);
static_assert(sizeof(ChainEntry<true>) == 40);

using SetChainEntry = ChainEntry<false>;
using MapChainEntry = ChainEntry<true>;

template <class E>
using ChainTable = HashTable<E>;
using SetChainTable = ChainTable<SetChainEntry>;
using MapChainTable = ChainTable<MapChainEntry>;

template <class E>
struct MonotonicTable {
  ChainTable<E> chains;
  VersionTable<VersionEntry<E::is_map>> staged;
  std::atomic<std::uint64_t> seq_counter{0};
  std::atomic<std::uint64_t> stamp_counter{0};
  std::uint64_t committed_keys = 0;
  std::uint64_t erased_keys = 0;
};

using SetMonotonicTable = MonotonicTable<SetChainEntry>;
using MapMonotonicTable = MonotonicTable<MapChainEntry>;

// --- entry hooks (see hash_table.h) ------------------------------------------

template <bool M>
inline void table_entry_place(ChainEntry<M>* slot, ChainEntry<M>& src) noexcept {
  move_construct_key(&slot->key, src.key);
  if constexpr (M) move_construct_value(&slot->value, src.value);
  slot->seq = src.seq;
  slot->erased = src.erased;
}

template <bool M>
inline void table_entry_overwrite(ChainEntry<M>& slot, ChainEntry<M>& src) noexcept {
  move_assign_key(slot.key, src.key);
  if constexpr (M) move_assign_value(slot.value, src.value);
  slot.seq = src.seq;
  slot.erased = src.erased;
}

template <bool M>
inline void table_entry_destroy(ChainEntry<M>& e) noexcept {
  if constexpr (M) destroy_value(e.value);
  destroy_key(e.key);
}

// --- lookups -----------------------------------------------------------------

// The slot of k's committed version, or capacity; hash is hash_key(k).
template <class E>
inline std::uint64_t committed_slot(const ChainTable<E>& chains, const Key& k,
                                    std::uint64_t hash) noexcept {
  return table_probe_find(chains, hash, [&k](const E& e) { return key_equal(e.key, k); });
}

// k's committed version when the key is present; null when it has none or it
// is an erase marker.
template <class E>
inline const E* present_version(const ChainTable<E>& chains, const Key& k,
                                std::uint64_t hash) noexcept {
  const std::uint64_t s = committed_slot(chains, k, hash);
  if (s == chains.capacity) return nullptr;
  const E& e = chains.entries[s];
  return e.erased == 0 ? &e : nullptr;
}

// Where a write of k into `chains` goes: its entry (matched), or the free
// slot a new entry would take.
template <class E>
inline InsertProbe probe_committed_write(const ChainTable<E>& chains, const Key& k,
                                         std::uint64_t hash) noexcept {
  return table_probe_insert(chains, hash, [&k](const E& e) { return key_equal(e.key, k); });
}

// --- room --------------------------------------------------------------------

// Whether n new committed entries fit beside the staged versions' room
// without growth.
template <class E>
inline bool committed_slots_fit(const MonotonicTable<E>& t, std::uint64_t n) noexcept {
  const std::uint64_t used = t.chains.live_count + t.chains.deleted_count + t.staged.live_count;
  return n <= t.chains.max_load && used <= t.chains.max_load - n;
}

// Room in `chains` for n new entries beside the room kept for the staged
// versions: 0, or 12 with nothing changed.
template <class E>
inline Status reserve_committed_slots(MonotonicTable<E>& t, std::uint64_t n) noexcept {
  if (committed_slots_fit(t, n)) return success_k;
  const std::uint64_t used = t.chains.live_count + t.chains.deleted_count + t.staged.live_count;
  if (n > UINT64_MAX - used) return out_of_memory_heap_k;
  return table_ensure_capacity(t.chains, used + n);
}

// --- inserts for tests and tools ---------------------------------------------

// Key-unique insert with growth (an equal key's entry is overwritten): 0 with
// e consumed, 12 or 28 with e and the table untouched.
template <class E>
inline Status chain_table_insert(ChainTable<E>& t, E& e) noexcept {
  return table_upsert(t, e);
}

// --- monotonic table ---------------------------------------------------------

// Draws: draw_monotonic_sequence / draw_monotonic_stamp
// (engine/common/monotonic_counters.h).

// Whether a participant has staged into the table, which refuses a clear.
template <class E>
inline bool table_has_pending_version(const MonotonicTable<E>& t) noexcept {
  return t.staged.live_count != 0;
}

// 0 cleared (every committed version freed, both key counts 0; counters and
// capacity kept), or 1 with nothing changed while any version is staged.
template <class E>
Status clear_monotonic_table(MonotonicTable<E>& t) noexcept {
  if (table_has_pending_version(t)) return operation_not_permitted_k;
  table_clear(t.chains);
  t.committed_keys = 0;
  t.erased_keys = 0;
  return success_k;
}

// Like clear_monotonic_table, but the committed versions move into `out` (an
// empty table) instead of being freed, so that the caller frees them, and the
// held objects they carry, after it has left the store's lock. The table is
// left with no block: clearing gives the storage back.
template <class E>
Status detach_monotonic_chains(MonotonicTable<E>& t, ChainTable<E>& out) noexcept {
  if (table_has_pending_version(t)) return operation_not_permitted_k;
  table_move(out, t.chains);
  t.committed_keys = 0;
  t.erased_keys = 0;
  return success_k;
}

// Every version freed, both blocks freed.
template <class E>
void destroy_monotonic_table(MonotonicTable<E>& t) noexcept {
  table_destroy(t.staged);
  table_destroy(t.chains);
}

// Move construction into d, a freshly constructed table: both tables taken
// over (s's left empty), counters and counts copied.
template <class E>
void move_monotonic_table(MonotonicTable<E>& d, MonotonicTable<E>& s) noexcept {
  if (&d == &s) return;
  table_move(d.chains, s.chains);
  table_move(d.staged, s.staged);
  copy_monotonic_counters(d, s);
  d.committed_keys = s.committed_keys;
  d.erased_keys = s.erased_keys;
}

}  // namespace vk

#endif
