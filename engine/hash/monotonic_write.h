// Writes of monotonic hash stores published at once: the write of a set
// member or a map value that `put`, `setdefault` and the batches make without
// a participant. A write gives the key a committed version with the caller's
// sequence number and stamp and writes the key's chain directly.
//
// Rules every write keeps:
// - a chain never gets a second committed version: an existing committed
//   version (an erase marker included) is overwritten in place; a chain that
//   holds only participants' pending versions gets a new node behind its
//   head; a key without a chain gets a new chain;
// - pending versions are never touched;
// - nothing is dropped: the value an overwrite replaces is swapped out into
//   the caller's value record (engine/common/ownership.h), so a held object
//   is released by the caller once its locks are left.
//
// Ownership on 0: the value is taken and the caller's record holds what it
// replaced (the integer 0 for a new version); the key is taken when a new
// version was made, and otherwise stays with the caller (the chain keeps its
// own, equal key). On 12 key and value stay with the caller and the chains
// and key counts are as they were.
//
// Thread-safety: the caller holds the writer side of the store's (or the
// key's partition's) LockWord for the whole call.
#ifndef VELLUMKEEP_ENGINE_HASH_MONOTONIC_WRITE_H
#define VELLUMKEEP_ENGINE_HASH_MONOTONIC_WRITE_H

#include <cstdint>

#include "engine/common/key.h"
#include "engine/common/ownership.h"
#include "engine/common/stamps.h"
#include "engine/common/status.h"
#include "engine/common/value.h"
#include "engine/hash/chain_table.h"
#include "engine/hash/hash_table.h"

namespace vk {

// Where a write of key goes: its chain's slot (matched), or the free slot a
// new chain would take.
template <class E>
inline InsertProbe probe_monotonic_write(const ChainTable<E>& chains, const Key& key,
                                         std::uint64_t hash) noexcept {
  return table_probe_insert(chains, hash, [&key](const E& s) { return key_equal(s.key, key); });
}

// Whether the write at `at` needs a new node: its chain holds only pending
// versions.
template <class E>
inline bool monotonic_write_needs_node(const ChainTable<E>& chains, InsertProbe at) noexcept {
  return at.outcome == ProbeOutcome::matched &&
         first_committed_version(chains.entries[at.index]) == nullptr;
}

// The write once its room is there: `at` is the key's probe in the table as
// it is now (matched, or a free slot), and `spare` a raw node when
// monotonic_write_needs_node. Cannot fail.
template <bool IsMap>
void apply_monotonic_write(MonotonicTable<ChainEntry<IsMap>>& t, InsertProbe at, std::uint64_t hash,
                           Key& key, Value* value, SequenceNumber seq, Stamp stamp,
                           ChainEntry<IsMap>* spare) noexcept {
  using E = ChainEntry<IsMap>;
  ChainTable<E>& chains = t.chains;
  if (at.outcome == ProbeOutcome::matched) {
    E& head = chains.entries[at.index];
    if (E* committed = first_committed_version(head)) {
      if (committed->erased != 0) --t.erased_keys;
      if constexpr (IsMap) swap_values(committed->value, *value);
      committed->seq = seq;
      committed->erased = 0;
      set_version_stamp(*committed, stamp);
      return;
    }
    // Only pending versions: the committed one joins behind the head.
    move_construct_key(&spare->key, key);
    if constexpr (IsMap) move_construct_value(&spare->value, *value);
    spare->seq = seq;
    spare->erased = 0;
    set_version_stamp(*spare, stamp);
    link_behind_head(head, spare);
    ++t.committed_keys;
    return;
  }
  E head;
  move_construct_key(&head.key, key);
  if constexpr (IsMap) move_construct_value(&head.value, *value);
  head.seq = seq;
  head.erased = 0;
  set_version_stamp(head, stamp);
  head.next = nullptr;
  table_place_at(chains, at.index, head, hash);
  ++t.committed_keys;
}

// One write with its own sequence number and stamp. `hash` is hash_key(key);
// value is null for sets. 0, or 12 (a new chain or node could not be had),
// with both counters advanced either way; or, when MayGrow is false, 140
// with nothing changed (counters included) where the table would have to
// grow, which is work that grows with the store.
template <bool IsMap, bool MayGrow = true>
Status write_monotonic_version(MonotonicTable<ChainEntry<IsMap>>& t, std::uint64_t hash, Key& key,
                               Value* value) noexcept {
  using E = ChainEntry<IsMap>;
  ChainTable<E>& chains = t.chains;
  InsertProbe at = probe_monotonic_write(chains, key, hash);
  const bool grows = at.outcome == ProbeOutcome::no_slot ||
                     (at.outcome == ProbeOutcome::free_slot &&
                      chains.live_count + chains.deleted_count + 1 > chains.max_load);
  if constexpr (!MayGrow) {
    if (grows) return would_block_k;
  }
  const SequenceNumber seq = draw_monotonic_sequence(t);
  const Stamp stamp = draw_monotonic_stamp(t);
  E* spare = nullptr;
  if (monotonic_write_needs_node(chains, at)) {
    spare = allocate_chain_entry<E>();
    if (spare == nullptr) return out_of_memory_heap_k;
  } else if (grows) {
    // A new chain: growth is checked only here, where a slot is taken.
    if (table_reserve(chains, 1) != success_k) return out_of_memory_heap_k;
    at = probe_monotonic_write(chains, key, hash);
    if (at.outcome != ProbeOutcome::free_slot) return out_of_memory_heap_k;
  }
  apply_monotonic_write<IsMap>(t, at, hash, key, value, seq, stamp, spare);
  return success_k;
}

}  // namespace vk

#endif
