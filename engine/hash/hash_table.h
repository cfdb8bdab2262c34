// HashTable: the hash engine's one open-addressed table (store version
// tables, chain tables and every participant's pending table), and
// TableIterator, a position in it.
//
// Layout: one heap block per table holding `capacity` entry slots followed by
// capacity / 32 ControlPairs {occupied bits, deleted bits}; slot s is bit
// s % 32 of pair s / 32. Slot states: empty (0, 0), live (1, 0), tombstone
// (0, 1); (1, 1) is never produced. Probing is linear from
// hash_key(key) & (capacity - 1), wrapping, at most one full cycle.
//
// Invariants:
// - capacity is 0 (no block, max_load 0, both counts 0) or a power of two of
//   at least 32, and max_load == capacity * 3 / 4;
// - when capacity > 0, live_count + deleted_count <= max_load, so a quarter of
//   the slots stay empty and every probe run ends at an empty slot;
// - only live slots hold constructed entries; the others are raw storage;
// - tombstones vanish only when the table is rebuilt or cleared. Growth is
//   due when live + tombstones would exceed max_load; it then rebuilds at a
//   larger capacity, or, when tombstones are at least half of the occupied
//   slots, at a capacity chosen from the live entries, which may keep or
//   shrink the capacity (so a steady number of live keys under churn keeps
//   the table bounded). A rebuild moves entries in ascending old slot order,
//   so equal operation sequences give equal layouts;
// - shrinking: an owner that turns many live entries into tombstones
//   without inserting (a stamped table, whose writers drain deferred
//   reclaims) may call table_shrink_if_sparse, which rebuilds at the
//   capacity chosen from the live entries alone (as growth would for
//   2 * live) when tombstones fill at least an eighth of the capacity and
//   live entries at most a sixteenth. The tombstones were each made by a
//   removal since the last rebuild, so they pay for its O(capacity) work,
//   and the new capacity, at most a quarter of the old, leaves room for as
//   many inserts as there are live entries: rebuilds stay amortised O(1). A
//   shrink whose block cannot be had is skipped, the table left as it was.
//
// Entry kinds are plain, trivially relocatable structs with a `key` member
// (growth moves them bytewise). Each kind supplies three overloads, found by
// argument-dependent lookup:
//   table_entry_place(E* slot, E& src)      move src into a raw slot; src is
//                                           left consumed (empty strings)
//   table_entry_overwrite(E& slot, E& src)  overwrite a live slot that
//                                           matched src
//   table_entry_destroy(E& e)               destroy a live slot's content
//
// Failure: no operation throws. Growth that cannot be had (capacity out of
// range, block refused) gives 12 and leaves the table and the entry to insert
// as they were; an insert that finds no slot gives 28 (probe_sequence_full_k),
// which the growth check before every insert makes unreachable in practice.
//
// Thread-safety: the table has no lock and no atomic field; its owner
// serialises access (writers alone; any number of concurrent lookups and
// walks, which write nothing).
#ifndef VELLUMKEEP_ENGINE_HASH_HASH_TABLE_H
#define VELLUMKEEP_ENGINE_HASH_HASH_TABLE_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/common/key.h"
#include "engine/common/memory.h"
#include "engine/common/status.h"

namespace vk {

struct ControlPair {
  std::uint32_t occupied;
  std::uint32_t deleted;
};

inline constexpr std::uint64_t table_group_slots = 32;
inline constexpr std::uint64_t table_min_capacity = 32;

template <class E>
struct HashTable {
  void* storage = nullptr;
  E* entries = nullptr;
  ControlPair* control = nullptr;
  std::uint64_t capacity = 0;
  std::uint64_t max_load = 0;
  std::uint64_t live_count = 0;
  std::uint64_t deleted_count = 0;
};

// A slot position. The end has index == capacity and remaining == 0. The
// iterator gives mutable access to the slot; what the holder may do with it
// is decided by the lock it holds on the table's owner.
template <class E>
struct TableIterator {
  E* entries;
  ControlPair* control;
  std::uint64_t index;
  std::uint64_t remaining;
};

namespace table_detail {

inline std::uint32_t slot_bit(std::uint64_t s) noexcept {
  return std::uint32_t{1} << (s & 31u);
}

inline std::uint32_t live_bits(const ControlPair& p) noexcept {
  return p.occupied & ~p.deleted;
}

// First live slot at or after `from`, or capacity.
inline std::uint64_t next_live_slot(const ControlPair* control, std::uint64_t capacity,
                                    std::uint64_t from) noexcept {
  while (from < capacity) {
    std::uint32_t live = live_bits(control[from >> 5]) & (~std::uint32_t{0} << (from & 31u));
    if (live != 0) return (from & ~std::uint64_t{31}) + static_cast<unsigned>(std::countr_zero(live));
    from = (from | 31u) + 1;
  }
  return capacity;
}

inline constexpr std::uint64_t no_slot = UINT64_MAX;

}  // namespace table_detail

// --- iterators ---------------------------------------------------------------

template <class E>
inline TableIterator<E> table_iterator_at(const HashTable<E>& t, std::uint64_t index) noexcept {
  return TableIterator<E>{t.entries, t.control, index, t.capacity - index};
}
template <class E>
inline TableIterator<E> table_end(const HashTable<E>& t) noexcept {
  return table_iterator_at(t, t.capacity);
}
template <class E>
inline bool table_iterator_is_end(const TableIterator<E>& it) noexcept {
  return it.remaining == 0;
}
template <class E>
inline E& table_iterator_entry(const TableIterator<E>& it) noexcept {
  return it.entries[it.index];
}
// First live slot in ascending order, or the end.
template <class E>
inline TableIterator<E> table_begin(const HashTable<E>& t) noexcept {
  if (t.live_count == 0) return table_end(t);
  return table_iterator_at(t, table_detail::next_live_slot(t.control, t.capacity, 0));
}
// Steps to the next live slot in ascending order, or to the end.
template <class E>
inline void table_next(TableIterator<E>& it) noexcept {
  if (it.remaining == 0) return;
  const std::uint64_t capacity = it.index + it.remaining;
  const std::uint64_t next = table_detail::next_live_slot(it.control, capacity, it.index + 1);
  it.remaining = capacity - next;
  it.index = next;
}

// Calls visit(E&, slot index) for every live slot in ascending order. The
// visitor must not insert or remove.
template <class E, class Visit>
inline void table_for_each(const HashTable<E>& t, Visit&& visit) noexcept {
  if (t.live_count == 0) return;
  const std::uint64_t groups = t.capacity / table_group_slots;
  for (std::uint64_t g = 0; g < groups; ++g) {
    std::uint32_t live = table_detail::live_bits(t.control[g]);
    while (live != 0) {
      const std::uint64_t s = g * table_group_slots + static_cast<unsigned>(std::countr_zero(live));
      visit(t.entries[s], s);
      live &= live - 1;
    }
  }
}

// --- allocation and growth ---------------------------------------------------

// A table of `capacity` empty slots; an empty table (capacity 0, no block)
// when capacity is 0, below 32 or not a power of two, when the block size
// would not fit, or when the block cannot be had.
template <class E>
HashTable<E> table_allocate(std::uint64_t capacity) noexcept {
  static_assert(std::is_trivially_copyable_v<E>, "table entries are relocated bytewise");
  static_assert(alignof(E) >= alignof(ControlPair), "bitmaps follow the entry slots");
  HashTable<E> t;
  if (capacity < table_min_capacity || !std::has_single_bit(capacity)) return t;
  if (capacity > SIZE_MAX / sizeof(E)) return t;
  const std::size_t entry_bytes = static_cast<std::size_t>(capacity) * sizeof(E);
  const std::size_t control_bytes =
      static_cast<std::size_t>(capacity / table_group_slots) * sizeof(ControlPair);
  if (entry_bytes > SIZE_MAX - control_bytes) return t;
  // Aligned to a cache line, and only the bitmaps zeroed: entry slots are
  // raw storage until placed, so a large block's pages are touched only as
  // entries arrive.
  void* block = engine_alloc_aligned(entry_bytes + control_bytes, cache_line_bytes);
  if (block == nullptr) return t;
  std::memset(static_cast<char*>(block) + entry_bytes, 0, control_bytes);
  t.storage = block;
  t.entries = static_cast<E*>(block);
  t.control = reinterpret_cast<ControlPair*>(static_cast<char*>(block) + entry_bytes);
  t.capacity = capacity;
  t.max_load = capacity / 4 * 3;
  return t;
}

// The capacity that growth for a target count g yields; false when g is out
// of range.
inline bool table_capacity_for(std::uint64_t g, std::uint64_t* capacity) noexcept {
  if (g >= (std::uint64_t{1} << 62)) return false;
  std::uint64_t n = g * 4 / 3;
  if (n > 1) n = std::bit_ceil(n);  // n < 2^63 here, so this cannot overflow
  *capacity = n < table_min_capacity ? table_min_capacity : n;
  return true;
}

// Moves every live entry into a new block of `capacity` slots, in ascending
// old slot order; tombstones are dropped. 12 (table unchanged) when the
// capacity is below live_count or the block cannot be had. The old block
// is freed, or with old_block handed to the caller there.
template <class E>
[[gnu::noinline]] Status table_rebuild(HashTable<E>& t, std::uint64_t capacity, void** old_block = nullptr) noexcept {
  if (capacity < t.live_count) return out_of_memory_heap_k;
  HashTable<E> grown = table_allocate<E>(capacity);
  if (grown.capacity == 0) return out_of_memory_heap_k;
  const std::uint64_t mask = grown.capacity - 1;
  const std::uint64_t groups = t.capacity / table_group_slots;
  for (std::uint64_t g = 0; g < groups; ++g) {
    std::uint32_t live = table_detail::live_bits(t.control[g]);
    while (live != 0) {
      E& src = t.entries[g * table_group_slots + static_cast<unsigned>(std::countr_zero(live))];
      // A tag holds the low hash bits, enough for the home slot of a table
      // of up to 2^20 slots; past that, or without a tag, the key is hashed.
      std::uint64_t s;
      if (key_has_tag(src.key) && mask <= key_tag_bits) {
        s = key_tag(src.key) & mask;
      } else {
        const std::uint64_t hash = hash_key(src.key);
        key_set_tag(src.key, hash);
        s = hash & mask;
      }
      // The new block has no tombstones: the first slot not occupied is empty.
      while ((grown.control[s >> 5].occupied & table_detail::slot_bit(s)) != 0) s = (s + 1) & mask;
      std::memcpy(static_cast<void*>(grown.entries + s), &src, sizeof(E));
      grown.control[s >> 5].occupied |= table_detail::slot_bit(s);
      live &= live - 1;
    }
  }
  grown.live_count = t.live_count;
  if (old_block != nullptr) {
    *old_block = t.storage;
  } else {
    engine_free(t.storage);
  }
  t = grown;
  return success_k;
}

// The target count a rebuild for g occupied slots (live, tombstones and n
// new) sizes for. Tombstones are dropped by the rebuild, so when they are at
// least half of the occupied slots the target comes from the live entries:
// 2 * (live + n), whose headroom leaves at least live + n inserts before the
// next rebuild, keeping rebuilds amortised O(1). Never above g, so dropping
// tombstones never costs more memory than plain growth would.
template <class E>
inline std::uint64_t table_growth_target(const HashTable<E>& t, std::uint64_t g) noexcept {
  const std::uint64_t used = t.live_count + t.deleted_count;
  if (t.deleted_count == 0 || t.deleted_count < t.live_count || g <= used) return g;
  const std::uint64_t live_and_new = g - t.deleted_count;  // live + n, no overflow
  if (live_and_new > UINT64_MAX / 2) return g;              // g is then refused anyway
  const std::uint64_t compact = 2 * live_and_new;
  return compact < g ? compact : g;
}

// Rebuilds for a target count g (live + tombstones + the room wanted), at
// the capacity table_growth_target picks; 12 when refused.
template <class E>
Status table_grow(HashTable<E>& t, std::uint64_t g) noexcept {
  std::uint64_t capacity;
  if (!table_capacity_for(table_growth_target(t, g), &capacity)) return out_of_memory_heap_k;
  return table_rebuild(t, capacity);
}

// Whether table_shrink_if_sparse would rebuild: tombstones fill at least an
// eighth of the slots and live entries at most a sixteenth.
template <class E>
inline bool table_shrink_due(const HashTable<E>& t) noexcept {
  return t.live_count <= t.capacity / 16 && t.deleted_count >= t.capacity / 8 && t.capacity > table_min_capacity;
}

// The shrink step (see the invariants): when due, a rebuild at the capacity
// growth would choose for 2 * live entries; skipped, the table as it was,
// when that block cannot be had. Never fails.
// With old_block, the block given up is left there (null when none was)
// for the caller to free after its lock: freeing tens of megabytes hands
// pages back to the system, which takes longer than the rebuild.
template <class E>
inline void table_shrink_if_sparse(HashTable<E>& t, void** old_block = nullptr) noexcept {
  if (!table_shrink_due(t)) return;
  std::uint64_t capacity;
  if (!table_capacity_for(2 * t.live_count, &capacity) || capacity >= t.capacity) return;
  (void)table_rebuild(t, capacity, old_block);
}

// Room for a total of g occupied slots (live and tombstones): rebuilds
// (table_grow) only when g exceeds max_load.
template <class E>
inline Status table_ensure_capacity(HashTable<E>& t, std::uint64_t g) noexcept {
  return g <= t.max_load ? success_k : table_grow(t, g);
}

// Room for n more entries without growth.
template <class E>
inline Status table_reserve(HashTable<E>& t, std::uint64_t n) noexcept {
  const std::uint64_t used = t.live_count + t.deleted_count;
  if (n > UINT64_MAX - used) return out_of_memory_heap_k;
  return table_ensure_capacity(t, used + n);
}

// --- probing -----------------------------------------------------------------

// Slot of the first live entry on the probe run from `hash` for which
// match(const E&) holds; capacity when there is none.
template <class E, class Match>
inline std::uint64_t table_probe_find(const HashTable<E>& t, std::uint64_t hash,
                                      Match&& match) noexcept {
  if (t.live_count == 0) return t.capacity;
  const std::uint64_t mask = t.capacity - 1;
  std::uint64_t s = hash & mask;
  for (std::uint64_t n = t.capacity; n != 0; --n, s = (s + 1) & mask) {
    const ControlPair& p = t.control[s >> 5];
    const std::uint32_t bit = table_detail::slot_bit(s);
    if ((p.occupied & bit) != 0) {
      const E& e = t.entries[s];
      if (!key_tag_rejects(e.key, hash) && match(e)) return s;
    } else if ((p.deleted & bit) == 0) {
      break;
    }
  }
  return t.capacity;
}

// Calls visit(E&, slot index) for every live entry whose key equals k on k's
// probe run, in probe order, until visit returns true. The visitor may turn
// the visited slot into a tombstone (table_remove_at); it must not insert.
template <class E, class Visit>
inline void table_probe_visit(const HashTable<E>& t, const Key& k, std::uint64_t hash,
                              Visit&& visit) noexcept {
  if (t.live_count == 0) return;
  const std::uint64_t mask = t.capacity - 1;
  std::uint64_t s = hash & mask;
  for (std::uint64_t n = t.capacity; n != 0; --n, s = (s + 1) & mask) {
    const ControlPair& p = t.control[s >> 5];
    const std::uint32_t bit = table_detail::slot_bit(s);
    if ((p.occupied & bit) != 0) {
      E& e = t.entries[s];
      if (!key_tag_rejects(e.key, hash) && key_equal(e.key, k) && visit(e, s)) return;
    } else if ((p.deleted & bit) == 0) {
      return;
    }
  }
}

enum class ProbeOutcome : std::uint8_t { matched, free_slot, no_slot };

struct InsertProbe {
  std::uint64_t index;
  ProbeOutcome outcome;
};

// Where an insert of an entry with this hash and match rule goes: the live
// slot that matches; else the first tombstone met before the run's empty
// slot, or that empty slot; no_slot after a full cycle without either.
template <class E, class Match>
inline InsertProbe table_probe_insert(const HashTable<E>& t, std::uint64_t hash,
                                      Match&& match) noexcept {
  if (t.capacity == 0) return {0, ProbeOutcome::no_slot};
  const std::uint64_t mask = t.capacity - 1;
  std::uint64_t tombstone = table_detail::no_slot;
  std::uint64_t s = hash & mask;
  for (std::uint64_t n = t.capacity; n != 0; --n, s = (s + 1) & mask) {
    const ControlPair& p = t.control[s >> 5];
    const std::uint32_t bit = table_detail::slot_bit(s);
    if ((p.occupied & bit) != 0) {
      const E& e = t.entries[s];
      if (!key_tag_rejects(e.key, hash) && match(e)) return {s, ProbeOutcome::matched};
    } else if ((p.deleted & bit) != 0) {
      if (tombstone == table_detail::no_slot) tombstone = s;
    } else {
      return {tombstone != table_detail::no_slot ? tombstone : s, ProbeOutcome::free_slot};
    }
  }
  if (tombstone != table_detail::no_slot) return {tombstone, ProbeOutcome::free_slot};
  return {0, ProbeOutcome::no_slot};
}

// --- slot changes ------------------------------------------------------------

// Moves e into the free (empty or tombstone) slot `index`; hash is
// hash_key(e.key), whose low bits tag the placed key.
template <class E>
inline void table_place_at(HashTable<E>& t, std::uint64_t index, E& e, std::uint64_t hash) noexcept {
  table_entry_place(t.entries + index, e);
  key_set_tag(t.entries[index].key, hash);
  ControlPair& p = t.control[index >> 5];
  const std::uint32_t bit = table_detail::slot_bit(index);
  if ((p.deleted & bit) != 0) {
    p.deleted &= ~bit;
    --t.deleted_count;
  }
  p.occupied |= bit;
  ++t.live_count;
}

// Marks the live slot `index` a tombstone without touching its content.
template <class E>
inline void table_mark_tombstone(HashTable<E>& t, std::uint64_t index) noexcept {
  ControlPair& p = t.control[index >> 5];
  const std::uint32_t bit = table_detail::slot_bit(index);
  p.occupied &= ~bit;
  p.deleted |= bit;
  --t.live_count;
  ++t.deleted_count;
}

// Destroys the live slot's content and makes it a tombstone.
template <class E>
inline void table_remove_at(HashTable<E>& t, std::uint64_t index) noexcept {
  table_entry_destroy(t.entries[index]);
  table_mark_tombstone(t, index);
}

// Relocates the live slot's content into raw storage *out and makes the slot
// a tombstone.
template <class E>
inline void table_take_at(HashTable<E>& t, std::uint64_t index, E* out) noexcept {
  std::memcpy(static_cast<void*>(out), t.entries + index, sizeof(E));
  table_mark_tombstone(t, index);
}

// --- insert, lookup and removal ----------------------------------------------

// Insert with growth under a match rule: a live entry for which match holds
// is overwritten (table_entry_overwrite), else e takes a new slot. 0 with e
// consumed; 12 (growth refused) or 28 (no slot) with e and the table
// untouched. `hash` is hash_key(e.key).
// The growth step of every insert: rebuilds (table_grow) for g = live +
// tombstones + 1 when that exceeds max_load, unless a live entry matches (it
// will be overwritten in place and needs no room). 12 when growth is refused.
template <class E, class Match>
inline Status table_room_for_insert(HashTable<E>& t, std::uint64_t hash, Match&& match) noexcept {
  const std::uint64_t g = t.live_count + t.deleted_count + 1;
  if (g <= t.max_load) return success_k;
  if (t.live_count != 0 && table_probe_find(t, hash, match) != t.capacity) return success_k;
  return table_grow(t, g);
}

template <class E, class Match>
Status table_insert(HashTable<E>& t, E& e, std::uint64_t hash, Match&& match) noexcept {
  const Status room = table_room_for_insert(t, hash, match);
  if (room != success_k) return room;
  const InsertProbe at = table_probe_insert(t, hash, match);
  switch (at.outcome) {
    case ProbeOutcome::matched:
      table_entry_overwrite(t.entries[at.index], e);
      return success_k;
    case ProbeOutcome::free_slot:
      table_place_at(t, at.index, e, hash);
      return success_k;
    case ProbeOutcome::no_slot:
      break;
  }
  return probe_sequence_full_k;
}

// Key-unique insert: an entry with an equal key is overwritten.
template <class E>
inline Status table_upsert(HashTable<E>& t, E& e) noexcept {
  const Key& k = e.key;
  return table_insert(t, e, hash_key(k), [&k](const E& s) { return key_equal(s.key, k); });
}

// First live slot holding k met in probe order, or the end.
template <class E>
inline TableIterator<E> table_find(const HashTable<E>& t, const Key& k,
                                   std::uint64_t hash) noexcept {
  return table_iterator_at(t, table_probe_find(t, hash, [&k](const E& s) { return key_equal(s.key, k); }));
}
template <class E>
inline TableIterator<E> table_find(const HashTable<E>& t, const Key& k) noexcept {
  return table_find(t, k, hash_key(k));
}

// Key-unique removal: 1 when k's slot was destroyed and made a tombstone.
template <class E>
inline int table_remove(HashTable<E>& t, const Key& k) noexcept {
  const std::uint64_t s =
      table_probe_find(t, hash_key(k), [&k](const E& e) { return key_equal(e.key, k); });
  if (s == t.capacity) return 0;
  table_remove_at(t, s);
  return 1;
}

// --- clear, destroy, move ----------------------------------------------------

// Destroys every live entry's content; the bitmaps and counts are left to the
// caller, who zeroes or frees the block next.
template <class E>
inline void table_destroy_entries(HashTable<E>& t) noexcept {
  table_for_each(t, [](E& e, std::uint64_t) { table_entry_destroy(e); });
}

// Every live entry destroyed, every slot empty; capacity and block kept.
// Only the bitmaps are zeroed: entry slots are raw storage until placed.
template <class E>
inline void table_clear(HashTable<E>& t) noexcept {
  if (t.storage == nullptr) return;
  table_destroy_entries(t);
  std::memset(t.control, 0, static_cast<std::size_t>(t.capacity / table_group_slots) * sizeof(ControlPair));
  t.live_count = 0;
  t.deleted_count = 0;
}

// Every live entry destroyed, block freed, header zeroed (reusable).
template <class E>
inline void table_destroy(HashTable<E>& t) noexcept {
  if (t.storage != nullptr) {
    table_destroy_entries(t);
    engine_free(t.storage);
  }
  t = HashTable<E>{};
}

// dst (an empty table) takes src's block and header; src is left empty.
template <class E>
inline void table_move(HashTable<E>& dst, HashTable<E>& src) noexcept {
  if (&dst == &src) return;
  dst = src;
  src = HashTable<E>{};
}

}  // namespace vk

#endif
