// MonotonicTreeParticipantState: the engine side of one transaction's part in
// a monotonic ordered store ('monotonic_atomic_view' locked, or one partition
// of a 'read_committed' store), and MavParticipant, the locked store's
// participant. A participant keeps its writes in a private pending tree (a
// VersionTree, one node per key), may watch keys, and at commit places its
// writes into the store's chains and stamps them (the staging file
// monotonic_ordered_staging.h). Reads see the latest committed state under
// the participant's own pending writes; there is no snapshot and no write
// conflict: the only conflict is a changed watched key (-4).
//
// Operations here:
//   open_*                         a fresh open state (seq drawn from the tree)
//   sorted_txn_contains_* / get_*  merged reads (pending over committed)
//   probe_key_live_monotonic_*     the same rule, no lock taken
//   stage_*_write_monotonic        a pending write (no store lock)
//   sorted_txn_erase_*_monotonic   a pending erase of a live key
//   stage_*_version_monotonic      a prepared pending version
//   add_watch_record_monotonic     a watch of a key's committed state
//   validate_watch_records_*       0 or -4 (the locked form 1 when open)
//   move_monotonic_participant_state, key_list_append
//
// Invariants:
// - open (0): staged_keys holds exactly the keys of the pending nodes, once
//   each, in order of first write; every pending node carries seq and stamp
//   pending_stamp;
// - staged (1): the pending tree is empty and each staged key's chain holds
//   exactly one version with seq (monotonic_ordered_staging.h);
// - seq is fresh whenever the state returns to open, so a later stage never
//   matches a version already published.
//
// Held objects (engine/common/ownership.h): a pending write hands the
// pending value it replaced back to the caller; operations that replace a
// pending value under a store lock (erase, range erase) move a replaced held
// object into `retired` (room reserved first), and publication moves the
// committed values it drops there too. The owner empties `retired` with
// release_retired_values_monotonic after leaving every lock and its pin.
//
// Thread-safety: a state is used by one thread at a time (its transaction's
// lock). Nothing here locks except the functions that take a store handle
// (open_mav_*, sorted_txn_*_mav), which take the store's lock word as they
// say. The others that read the store tree need the caller to hold its
// store's or partition's reader (or writer) side; the pending writes touch
// only the state and need no lock.
#ifndef VELLUMKEEP_ENGINE_ORDERED_MONOTONIC_ORDERED_PARTICIPANT_H
#define VELLUMKEEP_ENGINE_ORDERED_MONOTONIC_ORDERED_PARTICIPANT_H

#include <cstdint>

#include "engine/common/growable_array.h"
#include "engine/common/key.h"
#include "engine/common/lock_word.h"
#include "engine/common/monotonic_counters.h"
#include "engine/common/ownership.h"
#include "engine/common/participant_records.h"
#include "engine/common/results.h"
#include "engine/common/stamps.h"
#include "engine/common/status.h"
#include "engine/common/value.h"
#include "engine/ordered/chain_tree.h"
#include "engine/ordered/monotonic_tree_store.h"
#include "engine/ordered/version_tree.h"

namespace vk {

inline constexpr std::uint8_t monotonic_tree_participant_open = 0;
inline constexpr std::uint8_t monotonic_tree_participant_staged = 1;

template <bool IsMap>
struct MonotonicTreeParticipantState {
  // The locked store's tree or one partition's; null once torn down.
  MonotonicTree<IsMap>* store = nullptr;
  VersionTree<IsMap> pending;
  WatchList watches;
  KeyList staged_keys;
  // Held objects taken out of the store or the pending tree under a lock,
  // released by the owner after it (maps only).
  GrowableArray<Value> retired;
  SequenceNumber seq = 0;
  std::uint8_t state = monotonic_tree_participant_open;
};

using SetMonotonicTreeParticipantState = MonotonicTreeParticipantState<false>;
using MapMonotonicTreeParticipantState = MonotonicTreeParticipantState<true>;

template <bool IsMap>
struct MavParticipant {
  LockedMonotonicTreeStore<IsMap>* store = nullptr;
  MonotonicTreeParticipantState<IsMap> state;
  // 0 when built.
  Status status = success_k;
  // 1 while a group commit's validation keeps the store's writer side held
  // for this participant, until its publish or release.
  std::uint8_t validation_hold = 0;
};

using SetMavParticipant = MavParticipant<false>;
using MapMavParticipant = MavParticipant<true>;

// A key's committed state as a watch records it: the (seq, erased) of its
// chain's committed version, or (0, 1) when it has none (no chain, or only
// pending versions). Sequence numbers start at 1, so 0 names no version.
struct ChainObservation {
  SequenceNumber seq;
  std::uint8_t erased;
};

// --- lookups ---------------------------------------------------------------------

template <bool M>
inline ChainHead<M>* find_chain_head(const MonotonicTree<M>& t, const Key& k) noexcept {
  return avl_subtree_find(t.chains.root, k, t.chains.less);
}

template <bool M>
inline VersionNode<M>* find_pending_node(const MonotonicTreeParticipantState<M>& p, const Key& k) noexcept {
  return avl_subtree_find(p.pending.root, k, p.pending.less);
}

template <bool M>
ChainObservation observe_chain_key(const MonotonicTree<M>& t, const Key& k) noexcept {
  const ChainHead<M>* h = find_chain_head(t, k);
  const LinkedChainEntry<M>* v = h;
  while (v != nullptr && v->stamp == pending_stamp) v = v->next;
  if (v == nullptr) return {0, 1};
  return {v->seq, v->erased};
}

// The version that makes k live in the merged view, or null: the pending
// node decides when there is one (live unless it erases k); otherwise the
// chain's committed version (live unless it erases k). For maps its value
// is the one a read sees.
template <bool M>
const VersionEntry<M>* live_version_monotonic(const MonotonicTreeParticipantState<M>& p,
                                              const Key& k) noexcept {
  if (const VersionNode<M>* n = find_pending_node(p, k); n != nullptr) {
    return n->erased == 0 ? n : nullptr;
  }
  const ChainHead<M>* h = find_chain_head(*p.store, k);
  return h == nullptr ? nullptr : newest_committed_version(*h);
}

// Sets *live (1) when k is live in the merged view; never clears it. The
// caller holds the store's or partition's lock. Always 0.
template <bool M>
Status probe_key_live_monotonic(const MonotonicTreeParticipantState<M>& p, const Key& k,
                                std::uint8_t& live) noexcept {
  if (live_version_monotonic(p, k) != nullptr) live = 1;
  return success_k;
}
inline Status probe_key_live_monotonic_set(const SetMonotonicTreeParticipantState& p, const Key& k,
                                           std::uint8_t& live) noexcept {
  return probe_key_live_monotonic<false>(p, k, live);
}
inline Status probe_key_live_monotonic_map(const MapMonotonicTreeParticipantState& p, const Key& k,
                                           std::uint8_t& live) noexcept {
  return probe_key_live_monotonic<true>(p, k, live);
}

// --- open and move ------------------------------------------------------------------

// A fresh open state on tree t (the caller holds t's writer side). Cannot
// fail: nothing is allocated.
template <bool M>
MonotonicTreeParticipantState<M> open_monotonic_tree_participant(MonotonicTree<M>& t) noexcept {
  MonotonicTreeParticipantState<M> p;
  p.store = &t;
  p.pending.less = t.chains.less;
  p.seq = draw_monotonic_sequence(t);
  return p;
}

// The temporary participant of a store-level batch; the caller holds the
// store's writer side.
inline SetMonotonicTreeParticipantState open_batch_set_participant_mav(SetMonotonicTree& t) noexcept {
  return open_monotonic_tree_participant<false>(t);
}
inline MapMonotonicTreeParticipantState open_batch_map_participant_mav(MapMonotonicTree& t) noexcept {
  return open_monotonic_tree_participant<true>(t);
}

// The locked store's participant, built under the store's writer side.
template <bool M>
MavParticipant<M> open_mav_sorted_participant(LockedMonotonicTreeStore<M>& s) noexcept {
  MavParticipant<M> mp;
  mp.store = &s;
  WriteGuard hold(s.lock);
  mp.state = open_monotonic_tree_participant<M>(s.tree);
  mp.status = success_k;
  return mp;
}
inline SetMavParticipant open_mav_sorted_set_participant(LockedMonotonicTreeSetStore& s) noexcept {
  return open_mav_sorted_participant<false>(s);
}
inline MapMavParticipant open_mav_sorted_map_participant(LockedMonotonicTreeMapStore& s) noexcept {
  return open_mav_sorted_participant<true>(s);
}

// Move construction into raw or moved-from storage: store, pending tree,
// watches, staged keys and retired values taken over (the source emptied and
// left without a store, so its teardown touches no tree); less and seq
// copied; the state byte moved and cleared in the source.
template <bool M>
void move_monotonic_participant_state(MonotonicTreeParticipantState<M>& d,
                                      MonotonicTreeParticipantState<M>& s) noexcept {
  if (&d == &s) return;
  d.store = s.store;
  d.pending.root = s.pending.root;
  d.pending.count = s.pending.count;
  d.pending.less = s.pending.less;
  s.pending.root = nullptr;
  s.pending.count = 0;
  array_move(d.watches, s.watches);
  array_move(d.staged_keys, s.staged_keys);
  array_move(d.retired, s.retired);
  d.seq = s.seq;
  d.state = s.state;
  s.store = nullptr;
  s.state = monotonic_tree_participant_open;
}

// --- merged reads of the locked participant ---------------------------------------------

// Whether k is live for the participant; the store's reader side is taken.
template <bool M>
BoolResult sorted_txn_contains_mav(MavParticipant<M>& mp, const Key& k) noexcept {
  ReadGuard hold(mp.store->lock);
  return BoolResult{static_cast<std::uint8_t>(live_version_monotonic(mp.state, k) != nullptr), success_k};
}
inline BoolResult sorted_txn_contains_set_mav(SetMavParticipant& mp, const Key& k) noexcept {
  return sorted_txn_contains_mav<false>(mp, k);
}
inline BoolResult sorted_txn_contains_map_mav(MapMavParticipant& mp, const Key& k) noexcept {
  return sorted_txn_contains_mav<true>(mp, k);
}

// A copy of the value k has for the state, under whatever lock the caller
// holds: 0, 2 when k is not live, 12 when the copy fails.
inline ValueResult get_value_monotonic(const MapMonotonicTreeParticipantState& p, const Key& k) noexcept {
  const MapVersionEntry* v = live_version_monotonic(p, k);
  if (v == nullptr) {
    ValueResult r;
    r.status = key_not_found_k;
    return r;
  }
  return copy_value_to_result(v->value);
}

inline ValueResult sorted_txn_get_map_mav(MapMavParticipant& mp, const Key& k) noexcept {
  ReadGuard hold(mp.store->lock);
  return get_value_monotonic(mp.state, k);
}

// --- pending writes ---------------------------------------------------------------------

// Appends a key to a list, growing it when full: 0 with the key taken, or the
// reservation's status with nothing changed.
inline Status key_list_append(KeyList& list, Key& key) noexcept {
  if (list.size == list.capacity) {
    const Status s = key_list_reserve(list, list.size + 1);
    if (s != success_k) return s;
  }
  array_push_reserved(list, key);
  return success_k;
}

// Places a prepared version (its seq is set here, its stamp is the caller's,
// pending_stamp) in the pending tree; list_key is appended to the staged
// keys when the key was not pending yet. 0: the record's key taken, in maps
// the pending value it replaced left in the record, and list_key taken when
// appended (left otherwise); 1 while staged; 12; on failure nothing changed.
template <bool M>
Status stage_version_monotonic(MonotonicTreeParticipantState<M>& p, Key& list_key,
                               VersionEntry<M>& record) noexcept {
  if (p.state == monotonic_tree_participant_staged) return operation_not_permitted_k;
  const bool was_pending = find_pending_node(p, record.key) != nullptr;
  const Status r = key_list_reserve(p.staged_keys, p.staged_keys.size + 1);
  if (r != success_k) return r;
  record.seq = p.seq;
  if (version_tree_insert<M>(p.pending, record) != success_k) return out_of_memory_heap_k;
  if (!was_pending) array_push_reserved(p.staged_keys, list_key);
  return success_k;
}
inline Status stage_set_version_monotonic(SetMonotonicTreeParticipantState& p, Key& list_key,
                                          SetVersionEntry& record) noexcept {
  return stage_version_monotonic<false>(p, list_key, record);
}
inline Status stage_map_version_monotonic(MapMonotonicTreeParticipantState& p, Key& list_key,
                                          MapVersionEntry& record) noexcept {
  return stage_version_monotonic<true>(p, list_key, record);
}

namespace monotonic_tree_detail {

template <bool M>
inline VersionEntry<M> pending_record(Key& key, Value* value, std::uint8_t erased) noexcept {
  VersionEntry<M> r;
  move_construct_key(&r.key, key);
  if constexpr (M) {
    if (value != nullptr) {
      move_construct_value(&r.value, *value);
    } else {
      r.value = default_construct_value();
    }
  } else {
    (void)value;
  }
  r.seq = 0;
  r.erased = erased;
  r.stamp = pending_stamp;
  return r;
}

}  // namespace monotonic_tree_detail

// A pending write of key (and value; null for sets): 0, 1 while staged, 12.
// Touches the pending tree only, so no store lock is needed. On 0 the key
// and value are taken and *value holds the pending value the write replaced
// (empty otherwise), for the caller to destroy; on failure both are the
// caller's again and nothing changed.
template <bool M>
Status stage_write_monotonic(MonotonicTreeParticipantState<M>& p, Key& key, Value* value) noexcept {
  Key list_key;
  if (copy_construct_key(&list_key, key) != success_k) return out_of_memory_heap_k;
  VersionEntry<M> record = monotonic_tree_detail::pending_record<M>(key, value, 0);
  const Status s = stage_version_monotonic<M>(p, list_key, record);
  // What was not taken goes back into the caller's records.
  move_construct_key(&key, record.key);
  if constexpr (M) move_construct_value(value, record.value);
  destroy_key(list_key);
  return s;
}
inline Status stage_set_write_monotonic(SetMonotonicTreeParticipantState& p, Key& key) noexcept {
  return stage_write_monotonic<false>(p, key, nullptr);
}
inline Status stage_map_write_monotonic(MapMonotonicTreeParticipantState& p, Key& key, Value& value) noexcept {
  return stage_write_monotonic<true>(p, key, &value);
}

// A pending erase marker for k, whatever k's state (the live test is the
// caller's). Called under the store's or partition's lock, so a held object
// the marker replaces moves into `retired` (room reserved first) instead of
// being dropped here. 0, 1 while staged, 12; on failure nothing changed.
template <bool M>
Status stage_tombstone_monotonic(MonotonicTreeParticipantState<M>& p, const Key& k) noexcept {
  if (p.state == monotonic_tree_participant_staged) return operation_not_permitted_k;
  Key list_key;
  if (copy_construct_key(&list_key, k) != success_k) return out_of_memory_heap_k;
  Key record_key;
  if (copy_construct_key(&record_key, k) != success_k) {
    destroy_key(list_key);
    return out_of_memory_heap_k;
  }
  if constexpr (M) {
    const VersionNode<M>* n = find_pending_node(p, k);
    if (n != nullptr && held_object(n->value) != nullptr &&
        array_reserve(p.retired, p.retired.size + 1) != success_k) {
      destroy_key(record_key);
      destroy_key(list_key);
      return out_of_memory_heap_k;
    }
  }
  VersionEntry<M> record = monotonic_tree_detail::pending_record<M>(record_key, nullptr, 1);
  const Status s = stage_version_monotonic<M>(p, list_key, record);
  if constexpr (M) {
    if (s == success_k && held_object(record.value) != nullptr) array_push_reserved(p.retired, record.value);
    destroy_value(record.value);
  }
  destroy_key(record.key);
  destroy_key(record_key);
  destroy_key(list_key);
  return s;
}

// Erase of a key live in the merged view: 2 when it is not (a pending erase
// marker included), before any other test; else a pending erase marker
// (stage_tombstone_monotonic). The caller holds the store's or partition's
// reader side.
template <bool M>
Status sorted_txn_erase_monotonic(MonotonicTreeParticipantState<M>& p, const Key& k) noexcept {
  if (live_version_monotonic(p, k) == nullptr) return key_not_found_k;
  return stage_tombstone_monotonic<M>(p, k);
}
inline Status sorted_txn_erase_set_monotonic(SetMonotonicTreeParticipantState& p, const Key& k) noexcept {
  return sorted_txn_erase_monotonic<false>(p, k);
}
inline Status sorted_txn_erase_map_monotonic(MapMonotonicTreeParticipantState& p, const Key& k) noexcept {
  return sorted_txn_erase_monotonic<true>(p, k);
}

// Releases the held objects retired under a lock. No store lock or pin may
// be held.
template <bool M>
void release_retired_values_monotonic(MonotonicTreeParticipantState<M>& p) noexcept {
  array_clear(p.retired);
}

// --- watches --------------------------------------------------------------------------

// Records k's committed state now; the caller holds the store's or
// partition's reader side. 0 or 12 (nothing recorded).
template <bool M>
Status add_watch_record_monotonic(MonotonicTreeParticipantState<M>& p, const Key& k) noexcept {
  WatchRecord w;
  if (copy_construct_key(&w.key, k) != success_k) return out_of_memory_heap_k;
  const ChainObservation now = observe_chain_key(*p.store, k);
  w.observed_seq = now.seq;
  w.observed_erased = now.erased;
  const Status s = watch_list_push(p.watches, w);
  if (s != success_k) destroy_key(w.key);
  return s;
}

// A watch holds when the key's committed state is what it saw, or when it
// saw the key erased or absent and the key now has no committed version at
// all. A watch that saw no version fails once a committed erase marker
// appears.
template <bool M>
inline bool watch_record_holds(const MonotonicTree<M>& t, const WatchRecord& w) noexcept {
  const ChainObservation now = observe_chain_key(t, w.key);
  if (now.seq == w.observed_seq && now.erased == w.observed_erased) return true;
  return w.observed_erased == 1 && now.seq == 0 && now.erased == 1;
}

// Every watch in list order: 0, or -4 at the first that fails.
template <bool M>
Status validate_watch_records_rc(const MonotonicTreeParticipantState<M>& p) noexcept {
  for (std::uint64_t i = 0; i < p.watches.size; ++i) {
    if (!watch_record_holds(*p.store, p.watches.data[i])) return read_conflict_k;
  }
  return success_k;
}
// The locked form answers 1 unless the state is staged.
template <bool M>
Status validate_watch_records_mav(const MonotonicTreeParticipantState<M>& p) noexcept {
  if (p.state != monotonic_tree_participant_staged) return operation_not_permitted_k;
  return validate_watch_records_rc(p);
}
inline Status validate_watch_records_set_mav(const SetMonotonicTreeParticipantState& p) noexcept {
  return validate_watch_records_mav<false>(p);
}
inline Status validate_watch_records_map_mav(const MapMonotonicTreeParticipantState& p) noexcept {
  return validate_watch_records_mav<true>(p);
}
inline Status validate_watch_records_set_rc(const SetMonotonicTreeParticipantState& p) noexcept {
  return validate_watch_records_rc<false>(p);
}
inline Status validate_watch_records_map_rc(const MapMonotonicTreeParticipantState& p) noexcept {
  return validate_watch_records_rc<true>(p);
}

}  // namespace vk

#endif
