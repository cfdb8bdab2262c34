// Writes of monotonic hash stores published at once: the write of a set
// member or a map value that `put`, `setdefault` and the batches make without
// a participant. A write gives the key a committed version with its own
// sequence number, in the committed table directly.
//
// Rules every write keeps:
// - a key never gets a second committed version: an existing one (an erase
//   marker included) is overwritten in place, and a key without one gets a
//   new entry in the committed table;
// - staged versions are never touched, and the room kept for them is never
//   taken (reserve_committed_slots);
// - nothing is dropped: the value an overwrite replaces is swapped out into
//   the caller's value record (engine/common/ownership.h), so a held object
//   is released by the caller once its locks are left.
//
// Ownership on 0: the value is taken and the caller's record holds what it
// replaced (the integer 0 for a new version); the key is taken when a new
// entry was made, and otherwise stays with the caller (the entry keeps its
// own, equal key). On 12 key and value stay with the caller and the table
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

// A store's own add of a member already present (its committed version is
// not an erase marker) changes nothing: it writes nothing and draws no
// sequence number or stamp, so no participant's watch of the member sees it
// move. The caller holds the writer side from this check to the write it
// decides.
inline bool set_add_changes_nothing(const MonotonicTable<SetChainEntry>& t, const Key& key,
                                    std::uint64_t hash) noexcept {
  return present_version(t.chains, key, hash) != nullptr;
}

// The write once its room is there: `at` is the key's probe in the committed
// table as it is now (matched, or a free slot). Cannot fail.
template <bool IsMap>
void apply_monotonic_write(MonotonicTable<ChainEntry<IsMap>>& t, InsertProbe at, std::uint64_t hash,
                           Key& key, Value* value, SequenceNumber seq) noexcept {
  using E = ChainEntry<IsMap>;
  if (at.outcome == ProbeOutcome::matched) {
    E& committed = t.chains.entries[at.index];
    if (committed.erased != 0) --t.erased_keys;
    if constexpr (IsMap) swap_values(committed.value, *value);
    committed.seq = seq;
    committed.erased = 0;
    return;
  }
  E entry;
  move_construct_key(&entry.key, key);
  if constexpr (IsMap) move_construct_value(&entry.value, *value);
  entry.seq = seq;
  entry.erased = 0;
  table_place_at(t.chains, at.index, entry, hash);
  ++t.committed_keys;
}

// One write with its own sequence number and stamp. `hash` is hash_key(key);
// value is null for sets. 0, or 12 (the table could not grow), with both
// counters advanced either way; or, when MayGrow is false, 140 with nothing
// changed (counters included) where the table would have to grow, which is
// work that grows with the store.
template <bool IsMap, bool MayGrow = true>
Status write_monotonic_version(MonotonicTable<ChainEntry<IsMap>>& t, std::uint64_t hash, Key& key,
                               Value* value) noexcept {
  InsertProbe at = probe_committed_write(t.chains, key, hash);
  const bool grows = at.outcome == ProbeOutcome::no_slot ||
                     (at.outcome == ProbeOutcome::free_slot && !committed_slots_fit(t, 1));
  if constexpr (!MayGrow) {
    if (grows) return would_block_k;
  }
  const SequenceNumber seq = draw_monotonic_sequence(t);
  // Drawn so that the table's stamps count publications; committed versions
  // keep only that they are committed.
  (void)draw_monotonic_stamp(t);
  if (grows) {
    // Growth is checked only here, where a new entry is made.
    if (reserve_committed_slots(t, 1) != success_k) return out_of_memory_heap_k;
    at = probe_committed_write(t.chains, key, hash);
    if (at.outcome != ProbeOutcome::free_slot) return out_of_memory_heap_k;
  }
  apply_monotonic_write<IsMap>(t, at, hash, key, value, seq);
  return success_k;
}

}  // namespace vk

#endif
