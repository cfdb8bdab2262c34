// ChainEntry, ChainTable, SpareEntryPool and MonotonicTable: the version
// chains of monotonic stores ('monotonic_atomic_view' locked,
// 'read_committed' partitioned), which keep no commit clock.
//
// A chain is a head (inline in its ChainTable slot, or the entry part of an
// ordered-engine tree node) followed by heap nodes linked through next, which
// the chain owns. It holds at most one committed version and any number of
// pending versions (staged, not published), told apart by their writers'
// sequence numbers, which are distinct within a chain. Versions added to an
// existing chain are linked directly behind the head, so chain order is not
// age order: the committed state of a key is the first version in chain order
// that is not pending, and the key is present when that version
// exists and is not an erase marker.
//
// A ChainTable is a HashTable keyed by the key alone (one slot per key);
// destroying or removing a slot frees its whole chain, and growth moves every
// head with its chain pointer.
//
// MonotonicTable invariants: committed_keys counts the keys whose chain holds
// a committed version (erase markers included), erased_keys those whose
// committed version is an erase marker; the store's size is their difference.
// The spare pool holds raw nodes (no constructed content) reserved by a stage
// so that placing versions never allocates.
//
// Thread-safety: chains, the table, committed_keys and erased_keys change only
// under the writer side of the owner's LockWord and are read under its reader
// side. seq_counter and stamp_counter are advanced by relaxed atomic
// fetch-adds. No operation here takes a lock.
#ifndef VELLUMKEEP_ENGINE_HASH_CHAIN_TABLE_H
#define VELLUMKEEP_ENGINE_HASH_CHAIN_TABLE_H

#include <atomic>
#include <cstdint>
#include <cstring>

#include "engine/common/key.h"
#include "engine/common/memory.h"
#include "engine/common/stamps.h"
#include "engine/common/status.h"
#include "engine/common/value.h"
#include "engine/hash/hash_table.h"

namespace vk {

// Field order is shared with the ordered engine's chain heads. A chain
// version keeps whether it is pending, not its commit stamp: a monotonic
// store never reads a committed version's stamp, only whether it has one, so
// the sequence number, the erase flag and that bit share one word and a set
// slot is 32 bytes, a map slot 48. Sequence numbers stay below 2^61.
template <bool IsMap>
struct ChainEntry;

template <>
struct ChainEntry<false> {
  Key key;
  SequenceNumber seq : 62;
  std::uint64_t erased : 1;
  std::uint64_t pending : 1;
  ChainEntry* next;
};

template <>
struct ChainEntry<true> {
  Key key;
  Value value;
  SequenceNumber seq : 62;
  std::uint64_t erased : 1;
  std::uint64_t pending : 1;
  ChainEntry* next;
};

static_assert(sizeof(ChainEntry<false>) == 32);
static_assert(sizeof(ChainEntry<true>) == 48);

using SetChainEntry = ChainEntry<false>;
using MapChainEntry = ChainEntry<true>;

template <class E>
using ChainTable = HashTable<E>;
using SetChainTable = ChainTable<SetChainEntry>;
using MapChainTable = ChainTable<MapChainEntry>;

template <class E>
struct SpareEntryPool {
  E* first = nullptr;
};

template <class E>
struct MonotonicTable {
  SpareEntryPool<E> spare_entries;
  ChainTable<E> chains;
  std::atomic<std::uint64_t> seq_counter{0};
  std::atomic<std::uint64_t> stamp_counter{0};
  std::uint64_t committed_keys = 0;
  std::uint64_t erased_keys = 0;
};

using SetMonotonicTable = MonotonicTable<SetChainEntry>;
using MapMonotonicTable = MonotonicTable<MapChainEntry>;

// --- version payloads --------------------------------------------------------

// The stamp state of a version record: chain versions keep only whether they
// are pending; pending-table and store versions keep the stamp itself.
template <bool M>
inline bool version_is_pending(const ChainEntry<M>& r) noexcept {
  return r.pending != 0;
}
template <class R>
inline bool version_is_pending(const R& r) noexcept {
  return r.stamp == pending_stamp;
}
template <bool M>
inline void set_version_stamp(ChainEntry<M>& r, Stamp stamp) noexcept {
  r.pending = stamp == pending_stamp ? 1 : 0;
}
template <class R>
inline void set_version_stamp(R& r, Stamp stamp) noexcept {
  r.stamp = stamp;
}
// A record's stamp as a stamp: a committed chain version says only that it
// is committed (latest_committed_stamp).
template <bool M>
inline Stamp version_stamp(const ChainEntry<M>& r) noexcept {
  return r.pending != 0 ? pending_stamp : latest_committed_stamp;
}
template <class R>
inline Stamp version_stamp(const R& r) noexcept {
  return r.stamp;
}

// Whether a version record carries a value (map layouts).
template <class R>
inline constexpr bool version_has_value = requires(R& r) { r.value; };

// Destroys a version's key (and value); chain links are not followed.
template <class R>
inline void destroy_version_content(R& r) noexcept {
  if constexpr (version_has_value<R>) destroy_value(r.value);
  destroy_key(r.key);
}

// Move-assigns src's key (and value) into dst, which holds constructed
// content, and copies seq, erased and stamp. The two records may be of
// different kinds (a chain version into a pending VersionEntry) of one
// layout.
template <class D, class S>
inline void assign_version_content(D& dst, S& src) noexcept {
  static_assert(version_has_value<D> == version_has_value<S>, "set and map layouts do not mix");
  move_assign_key(dst.key, src.key);
  if constexpr (version_has_value<D>) move_assign_value(dst.value, src.value);
  dst.seq = src.seq;
  dst.erased = src.erased;
  set_version_stamp(dst, version_stamp(src));
}

// Move-constructs src's key (and value) into raw dst and copies seq, erased
// and stamp; dst's next (when it has one) is left to the caller.
template <class D, class S>
inline void construct_version_content(D* dst, S& src) noexcept {
  static_assert(version_has_value<D> == version_has_value<S>, "set and map layouts do not mix");
  move_construct_key(&dst->key, src.key);
  if constexpr (version_has_value<D>) move_construct_value(&dst->value, src.value);
  dst->seq = src.seq;
  dst->erased = src.erased;
  set_version_stamp(*dst, version_stamp(src));
}

// --- nodes -------------------------------------------------------------------

// Raw storage for one chain node; null when memory runs out.
template <class E>
inline E* allocate_chain_entry() noexcept {
  return static_cast<E*>(engine_alloc(sizeof(E)));
}

// Destroys a node's content and frees it (its next is not followed).
template <class E>
inline void free_chain_entry(E* node) noexcept {
  destroy_version_content(*node);
  engine_free(node);
}

// Links a filled node directly behind the head.
template <class E>
inline void link_behind_head(E& head, E* node) noexcept {
  node->next = head.next;
  head.next = node;
}

// --- chain operations --------------------------------------------------------

// The first version in chain order that is committed, erase markers
// included; null when every version is pending.
template <class E>
inline E* first_committed_version(E& head) noexcept {
  for (E* v = &head; v != nullptr; v = v->next) {
    if (!version_is_pending(*v)) return v;
  }
  return nullptr;
}

// The committed version when the key is present; null when there is none or
// it is an erase marker.
template <class E>
inline E* newest_committed_version(E& head) noexcept {
  E* v = first_committed_version(head);
  return v != nullptr && v->erased == 0 ? v : nullptr;
}

// Whether any version of the chain is pending.
template <class E>
inline bool chain_has_pending_version(const E& head) noexcept {
  for (const E* v = &head; v != nullptr; v = v->next) {
    if (version_is_pending(*v)) return true;
  }
  return false;
}

// Frees every node behind the head; head.next becomes null.
template <class E>
inline void free_older_versions(E& head) noexcept {
  E* v = head.next;
  head.next = nullptr;
  while (v != nullptr) {
    E* next = v->next;
    free_chain_entry(v);
    v = next;
  }
}

// Frees the nodes behind the head and destroys the head's own content (the
// head's storage stays with its holder).
template <class E>
inline void destroy_chain(E& head) noexcept {
  free_older_versions(head);
  destroy_version_content(head);
}

namespace chain_detail {

// Removes the head's own version: the node behind it moves up (1), or, with
// nothing behind, the head is left for the caller to remove (2). With out
// given, it receives the removed version.
template <class E, class Out>
inline int take_head_version(E& head, Out* out) noexcept {
  E* f = head.next;
  if (out != nullptr) assign_version_content(*out, head);
  if (f == nullptr) return 2;
  assign_version_content(head, *f);
  head.next = f->next;
  free_chain_entry(f);
  return 1;
}

}  // namespace chain_detail

// Takes the version with sequence number q out of the chain: 1 taken (a node
// behind the head unlinked and freed, or the head's version replaced by the
// node behind it), 2 the head was the only version and matched (it stays, with
// emptied strings, for the caller to remove), 0 no version has q. out, when
// given, holds constructed content and is move-assigned the taken version.
template <class E, class Out = E>
inline int take_chain_version(E& head, SequenceNumber q, Out* out = nullptr) noexcept {
  for (E* prev = &head; prev->next != nullptr; prev = prev->next) {
    E* e = prev->next;
    if (e->seq == q) {
      if (out != nullptr) assign_version_content(*out, *e);
      prev->next = e->next;
      free_chain_entry(e);
      return 1;
    }
  }
  if (head.seq != q) return 0;
  return chain_detail::take_head_version(head, out);
}

// Drops the chain's committed version and adjusts the two counts: 1 dropped,
// 2 it was the head and the only version (left for the caller to remove), 0
// there is no committed version (nothing changed).
template <class E>
inline int drop_committed_version(std::uint64_t& committed_keys, std::uint64_t& erased_keys,
                                  E& head) noexcept {
  E* p = first_committed_version(head);
  if (p == nullptr) return 0;
  --committed_keys;
  if (p->erased != 0) --erased_keys;
  if (p == &head) return chain_detail::take_head_version(head, static_cast<E*>(nullptr));
  E* prev = &head;
  while (prev->next != p) prev = prev->next;
  prev->next = p->next;
  free_chain_entry(p);
  return 1;
}

// --- entry hooks (see hash_table.h) ------------------------------------------

template <bool M>
inline void table_entry_place(ChainEntry<M>* slot, ChainEntry<M>& src) noexcept {
  construct_version_content(slot, src);
  slot->next = src.next;
  src.next = nullptr;
}

// A chain insert of a present key replaces the whole chain.
template <bool M>
inline void table_entry_overwrite(ChainEntry<M>& slot, ChainEntry<M>& src) noexcept {
  free_older_versions(slot);
  assign_version_content(slot, src);
  slot.next = src.next;
  src.next = nullptr;
}

template <bool M>
inline void table_entry_destroy(ChainEntry<M>& e) noexcept {
  destroy_chain(e);
}

// --- chain table operations --------------------------------------------------

// Places or replaces the chain of k without growth: 0 placed in a new slot, 1
// replaced (or e is already k's slot: nothing changed), 2 no slot. e's next is
// taken over (cleared in e) whenever it is not already the slot.
template <class E>
inline int chain_table_insert_or_replace(ChainTable<E>& t, const Key& k, std::uint64_t hash,
                                         E& e) noexcept {
  const InsertProbe at =
      table_probe_insert(t, hash, [&k](const E& s) { return key_equal(s.key, k); });
  switch (at.outcome) {
    case ProbeOutcome::matched:
      if (t.entries + at.index != &e) table_entry_overwrite(t.entries[at.index], e);
      return 1;
    case ProbeOutcome::free_slot:
      table_place_at(t, at.index, e, hash);
      return 0;
    case ProbeOutcome::no_slot:
      break;
  }
  return 2;
}

// Chain insert with growth: 0 placed or replaced (e consumed), 12 growth
// refused, 28 no slot (e and the table untouched on both).
template <class E>
inline Status chain_table_insert(ChainTable<E>& t, E& e) noexcept {
  const Key& k = e.key;
  const std::uint64_t hash = hash_key(k);
  const Status room = table_room_for_insert(t, hash, [&k](const E& s) { return key_equal(s.key, k); });
  if (room != success_k) return room;
  return chain_table_insert_or_replace(t, k, hash, e) == 2 ? probe_sequence_full_k : success_k;
}

// Destroys every chain; the block's bitmaps and the counts are left to the
// caller, who zeroes or frees the block next.
template <class E>
inline void destroy_all_chains(ChainTable<E>& t) noexcept {
  table_destroy_entries(t);
}

// --- spare pool --------------------------------------------------------------

template <class E>
inline void spare_pool_push(SpareEntryPool<E>& pool, E* node) noexcept {
  node->next = pool.first;
  pool.first = node;
}

// A raw node from the pool, or null when it is empty.
template <class E>
inline E* spare_pool_pop(SpareEntryPool<E>& pool) noexcept {
  E* node = pool.first;
  if (node != nullptr) pool.first = node->next;
  return node;
}

// Frees every node of the pool (nodes hold no content).
template <class E>
inline void spare_pool_free(SpareEntryPool<E>& pool) noexcept {
  E* node = pool.first;
  pool.first = nullptr;
  while (node != nullptr) {
    E* next = node->next;
    engine_free(node);
    node = next;
  }
}

// Pushes n freshly allocated nodes. When one cannot be had, every node of the
// pool (earlier ones included) is freed and 12 returned, so a failed stage
// leaves nothing reserved.
template <class E>
inline Status spare_pool_fill(SpareEntryPool<E>& pool, std::uint64_t n) noexcept {
  for (std::uint64_t i = 0; i < n; ++i) {
    E* node = allocate_chain_entry<E>();
    if (node == nullptr) {
      spare_pool_free(pool);
      return out_of_memory_heap_k;
    }
    spare_pool_push(pool, node);
  }
  return success_k;
}

// --- monotonic table ---------------------------------------------------------

// Draws the next sequence number / commit stamp (the first draw is 1).
template <class E>
inline SequenceNumber draw_monotonic_sequence(MonotonicTable<E>& t) noexcept {
  return static_cast<SequenceNumber>(t.seq_counter.fetch_add(1, std::memory_order_relaxed) + 1);
}
template <class E>
inline Stamp draw_monotonic_stamp(MonotonicTable<E>& t) noexcept {
  return static_cast<Stamp>(t.stamp_counter.fetch_add(1, std::memory_order_relaxed) + 1);
}

// Whether any chain holds a pending version (a participant has staged into
// the table), which refuses a clear.
template <class E>
bool table_has_pending_version(const MonotonicTable<E>& t) noexcept {
  bool pending = false;
  table_for_each(t.chains, [&pending](const E& head, std::uint64_t) {
    if (!pending) pending = chain_has_pending_version(head);
  });
  return pending;
}

// 0 cleared (every chain freed, slots empty, both key counts 0; counters,
// pool and capacity kept), or 1 with nothing changed while any version is
// pending.
template <class E>
Status clear_monotonic_table(MonotonicTable<E>& t) noexcept {
  if (table_has_pending_version(t)) return operation_not_permitted_k;
  table_clear(t.chains);
  t.committed_keys = 0;
  t.erased_keys = 0;
  return success_k;
}

// Like clear_monotonic_table, but the chains move into `out` (an empty
// table) instead of being freed, so that the caller frees them, and the held
// objects they carry, after it has left the store's lock. The table is left
// with no block: clearing gives the storage back.
template <class E>
Status detach_monotonic_chains(MonotonicTable<E>& t, ChainTable<E>& out) noexcept {
  if (table_has_pending_version(t)) return operation_not_permitted_k;
  table_move(out, t.chains);
  t.committed_keys = 0;
  t.erased_keys = 0;
  return success_k;
}

// Every chain and every spare node freed, the table's block freed.
template <class E>
void destroy_monotonic_table(MonotonicTable<E>& t) noexcept {
  spare_pool_free(t.spare_entries);
  table_destroy(t.chains);
}

// Move construction into d, a freshly constructed table: pool and chain
// table taken over (s's left empty), counters and counts copied.
template <class E>
void move_monotonic_table(MonotonicTable<E>& d, MonotonicTable<E>& s) noexcept {
  if (&d == &s) return;
  d.spare_entries = s.spare_entries;
  s.spare_entries.first = nullptr;
  table_move(d.chains, s.chains);
  d.seq_counter.store(s.seq_counter.load(std::memory_order_relaxed), std::memory_order_relaxed);
  d.stamp_counter.store(s.stamp_counter.load(std::memory_order_relaxed), std::memory_order_relaxed);
  d.committed_keys = s.committed_keys;
  d.erased_keys = s.erased_keys;
}

}  // namespace vk

#endif
