// One-key writes of monotonic hash stores, published at once: the write of
// a set member or a map value that `put` and `setdefault` (and set-algebra
// results) make without a participant. The write draws a sequence number and
// a stamp from the table's own counters and writes the key's chain directly.
//
// Rules the write keeps:
// - a chain never gets a second committed version: an existing committed
//   version (an erase marker included) is overwritten in place; a chain that
//   holds only participants' pending versions gets a new node behind its
//   head; a key without a chain gets a new chain;
// - pending versions are never touched;
// - both counters are drawn before the lookup, so they advance even when the
//   write fails; the chains and the key counts do not change then.
//
// Ownership: on 0 the value is taken over (the caller's is left empty). The
// key is taken over when a new version was made; when an existing committed
// version was overwritten the chain keeps its own, equal key and the
// caller's stays with the caller (the named forms destroy it). On 12 key and
// value are left with the caller untouched, so that the caller can destroy
// them after it has released the store's lock.
//
// Thread-safety: the caller holds the writer side of the store's (or the
// key's partition's) LockWord for the whole call.
#ifndef VELLUMKEEP_ENGINE_HASH_MONOTONIC_WRITE_H
#define VELLUMKEEP_ENGINE_HASH_MONOTONIC_WRITE_H

#include <cstdint>

#include "engine/common/key.h"
#include "engine/common/stamps.h"
#include "engine/common/status.h"
#include "engine/common/value.h"
#include "engine/hash/chain_table.h"
#include "engine/hash/hash_table.h"

namespace vk {

// Whether dropping this version's content would release a held object.
template <class E>
inline bool version_holds_object(const E& e) noexcept {
  if constexpr (version_has_value<E>) {
    return held_object(e.value) != nullptr;
  } else {
    (void)e;
    return false;
  }
}

// A write hook that allows every overwrite.
struct AllowOverwrite {
  Status operator()(const auto&) const noexcept { return success_k; }
};

// The write itself; `hash` is hash_key(key) and value is null for sets.
// before_overwrite(const E& committed) runs once, before anything changes,
// when an existing committed version is about to be overwritten; a non-zero
// answer ends the write with that status and nothing changed. Map callers
// use it to reserve the release of a held object the overwrite drops.
// 0, or 12 (a new chain or node could not be had).
template <bool IsMap, class BeforeOverwrite = AllowOverwrite>
Status write_monotonic_version(MonotonicTable<ChainEntry<IsMap>>& t, std::uint64_t hash, Key& key,
                               Value* value,
                               BeforeOverwrite&& before_overwrite = AllowOverwrite{}) noexcept {
  using E = ChainEntry<IsMap>;
  ChainTable<E>& chains = t.chains;
  const SequenceNumber seq = draw_monotonic_sequence(t);
  const Stamp stamp = draw_monotonic_stamp(t);
  auto same_key = [&key](const E& s) { return key_equal(s.key, key); };

  InsertProbe at = table_probe_insert(chains, hash, same_key);
  if (at.outcome == ProbeOutcome::matched) {
    E& head = chains.entries[at.index];
    E* committed = first_committed_version(head);
    if (committed != nullptr) {
      const Status allowed = before_overwrite(static_cast<const E&>(*committed));
      if (allowed != success_k) return allowed;
      if (committed->erased != 0) --t.erased_keys;
      if constexpr (IsMap) move_assign_value(committed->value, *value);
      committed->seq = seq;
      committed->erased = 0;
      committed->stamp = stamp;
      return success_k;
    }
    // Only pending versions: the committed one joins behind the head.
    E* node = allocate_chain_entry<E>();
    if (node == nullptr) return out_of_memory_heap_k;
    move_construct_key(&node->key, key);
    if constexpr (IsMap) move_construct_value(&node->value, *value);
    node->seq = seq;
    node->erased = 0;
    node->stamp = stamp;
    link_behind_head(head, node);
    ++t.committed_keys;
    return success_k;
  }

  // A new chain. Growth is checked only here, where a slot is taken.
  const std::uint64_t occupied = chains.live_count + chains.deleted_count + 1;
  if (at.outcome == ProbeOutcome::no_slot || occupied > chains.max_load) {
    if (table_grow(chains, occupied) != success_k) return out_of_memory_heap_k;
    at = table_probe_insert(chains, hash, same_key);
    if (at.outcome != ProbeOutcome::free_slot) return out_of_memory_heap_k;
  }
  E head;
  move_construct_key(&head.key, key);
  if constexpr (IsMap) move_construct_value(&head.value, *value);
  head.seq = seq;
  head.erased = 0;
  head.stamp = stamp;
  head.next = nullptr;
  table_place_at(chains, at.index, head);
  ++t.committed_keys;
  return success_k;
}

// The named forms: 0 with key (and value) taken over and the caller's left
// empty; 12 with both left with the caller.
inline Status write_monotonic_member_hash_set(SetMonotonicTable& t, Key& key) noexcept {
  const Status s = write_monotonic_version<false>(t, hash_key(key), key, nullptr);
  if (s == success_k) destroy_key(key);
  return s;
}

inline Status write_monotonic_value_hash_map(MapMonotonicTable& t, Key& key, Value& value) noexcept {
  const Status s = write_monotonic_version<true>(t, hash_key(key), key, &value);
  if (s == success_k) destroy_key(key);
  return s;
}

}  // namespace vk

#endif
