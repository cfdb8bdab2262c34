// MonotonicParticipantState: the engine side of one transaction's part in a
// monotonic hash store ('monotonic_atomic_view' locked, or one partition of a
// 'read_committed' store). It keeps its writes as private pending versions,
// records the keys it watches, and on staging links its versions into the
// store's chains as pending versions (stamp pending_stamp) that no reader
// sees; publishing gives them all one stamp of the table's stamp counter and
// makes each its key's only committed version. There is no write-conflict
// check: the last publisher of a key wins.
//
// Operations:
//   open_monotonic_participant           table -> a fresh open state
//   move_monotonic_participant_state_hash  move construction
//   add_monotonic_participant_write      pending write of a member or value
//   add_monotonic_participant_version    a prepared version (an erase marker)
//   observe_key_monotonic                (seq, erased) of a key's committed
//                                        version, or (0, 1)
//   validate_watches                     0 or -4
//   validate_watches_if_staged           1 when open, else the check
//   stage_monotonic_participant          0, 1, 12, -4
//   publish_monotonic_participant        publishes a staged state
//   discard_staged_chain_versions        removes placed placeholders
//   unstage_monotonic_participant        0, 1, -2, 12
//   release_retired_values               what publication took out
//   clear_monotonic_participant_writes   empties an open state
//   reset_monotonic_participant          back to a fresh open state
//   destroy_monotonic_participant        teardown
//
// Locks (taken by the callers; nothing here locks):
// - writer side of the store's or partition's LockWord: open, stage,
//   publish, discard, unstage, and the unstage part of reset and of the
//   teardown of a staged state;
// - reader (or writer) side: observe_key_monotonic and the watch checks;
// - none (and no pin either, since they drop values): the pending writes,
//   release_retired_values, clear_monotonic_participant_writes and the
//   teardown of an open state, which touch only the state's own fields.
// A state is used by one thread at a time (its transaction's lock).
//
// Held objects (engine/common/ownership.h): nothing here drops a held object
// of the store. Publish moves the object values of the committed versions it
// replaces into `retired` (room reserved by stage), which the owner empties
// with release_retired_values once its locks and pin are left; unstage moves
// the state's versions back into its pending table; replacing a pending
// write hands the old value back to the caller. Only the teardown of an open
// state and clear_monotonic_participant_writes drop values, and they run
// with no store lock held.
//
// Invariants:
// - open (0): staged_keys holds exactly the keys of the pending versions, in
//   order of first write; every pending version carries seq and stamp
//   pending_stamp;
// - staged (1): pending is empty (its storage kept) and every staged key's
//   chain holds exactly one version with seq, pending;
// - seq is fresh whenever the state returns to open (publish, unstage,
//   reset), so a later stage never matches a version already published;
// - all allocations of a stage happen before its first version is placed;
//   placement takes chain nodes only from the table's spare pool.
#ifndef VELLUMKEEP_ENGINE_HASH_MONOTONIC_PARTICIPANT_H
#define VELLUMKEEP_ENGINE_HASH_MONOTONIC_PARTICIPANT_H

#include <cstdint>

#include "engine/common/growable_array.h"
#include "engine/common/key.h"
#include "engine/common/ownership.h"
#include "engine/common/participant_records.h"
#include "engine/common/stamps.h"
#include "engine/common/status.h"
#include "engine/common/value.h"
#include "engine/hash/chain_table.h"
#include "engine/hash/hash_table.h"
#include "engine/hash/pending_writes.h"
#include "engine/hash/version_table.h"

namespace vk {

inline constexpr std::uint8_t monotonic_participant_open = 0;
inline constexpr std::uint8_t monotonic_participant_staged = 1;

template <bool IsMap>
struct MonotonicParticipantState {
  // The store's table or one partition's; null once torn down or moved from.
  MonotonicTable<ChainEntry<IsMap>>* table = nullptr;
  VersionTable<VersionEntry<IsMap>> pending;
  WatchList watches;
  KeyList staged_keys;
  // Values that publication took out of the store, released by the owner
  // after its locks (maps only).
  GrowableArray<Value> retired;
  SequenceNumber seq = 0;
  std::uint8_t state = monotonic_participant_open;
};

using SetMonotonicParticipantState = MonotonicParticipantState<false>;
using MapMonotonicParticipantState = MonotonicParticipantState<true>;

// What a key's committed state is: the (seq, erased) of its committed
// version, or (0, 1) when it has none (no chain, or only pending versions).
// Sequence numbers start at 1, so 0 never names a version.
struct ObservedKeyState {
  SequenceNumber seq;
  std::uint8_t erased;
};

namespace monotonic_detail {

template <bool M>
using Chain = ChainEntry<M>;
template <bool M>
using Version = VersionEntry<M>;

// The chain slot of k, or capacity.
template <class E>
inline std::uint64_t chain_slot(const ChainTable<E>& t, const Key& k) noexcept {
  return table_probe_find(t, hash_key(k), [&k](const E& s) { return key_equal(s.key, k); });
}

// The version of the chain carrying q, head included; null when none does.
template <class E>
inline E* find_own_version(E& head, SequenceNumber q) noexcept {
  for (E* v = &head; v != nullptr; v = v->next) {
    if (v->seq == q) return v;
  }
  return nullptr;
}

// Takes the version carrying q out of the chain in slot s; when it was the
// chain's only version the slot goes too. out, when given, holds constructed
// content and receives the version. False when no version carries q.
template <class E, class Out>
inline bool take_own_version(ChainTable<E>& t, std::uint64_t s, SequenceNumber q, Out* out) noexcept {
  const int r = take_chain_version(t.entries[s], q, out);
  if (r == 0) return false;
  if (r == 2) table_remove_at(t, s);
  return true;
}

template <bool M>
inline Version<M> empty_version() noexcept {
  Version<M> v;
  v.key = default_construct_key();
  if constexpr (M) v.value = default_construct_value();
  v.seq = 0;
  v.erased = 0;
  v.stamp = pending_stamp;
  return v;
}

}  // namespace monotonic_detail

// --- observation and watches -------------------------------------------------

template <class E>
inline ObservedKeyState observe_key_monotonic(const MonotonicTable<E>& table, const Key& key) noexcept {
  const std::uint64_t s = monotonic_detail::chain_slot(table.chains, key);
  if (s == table.chains.capacity) return {0, 1};
  const E* v = first_committed_version(table.chains.entries[s]);
  if (v == nullptr) return {0, 1};
  return {v->seq, v->erased};
}

// A watch holds when the key's committed state is what it saw, or when it
// saw the key erased (or absent) and the key now has no committed version.
template <class E>
inline bool watch_holds(const MonotonicTable<E>& table, const WatchRecord& w) noexcept {
  const ObservedKeyState now = observe_key_monotonic(table, w.key);
  if (now.seq == w.observed_seq && now.erased == w.observed_erased) return true;
  return w.observed_erased == 1 && now.seq == 0 && now.erased == 1;
}

template <bool M>
Status validate_watches(const MonotonicParticipantState<M>& p) noexcept {
  for (std::uint64_t i = 0; i < p.watches.size; ++i) {
    if (!watch_holds(*p.table, p.watches.data[i])) return read_conflict_k;
  }
  return success_k;
}

template <bool M>
Status validate_watches_if_staged(const MonotonicParticipantState<M>& p) noexcept {
  if (p.state != monotonic_participant_staged) return operation_not_permitted_k;
  return validate_watches(p);
}

// --- open and move -----------------------------------------------------------

// Cannot fail (no allocation): the status of the open is always 0.
template <bool M>
MonotonicParticipantState<M> open_monotonic_participant(MonotonicTable<ChainEntry<M>>& table) noexcept {
  MonotonicParticipantState<M> p;
  p.table = &table;
  p.seq = draw_monotonic_sequence(table);
  return p;
}

// Move construction into raw or moved-from storage: the target takes every
// field; the source is left empty, open and without a table, so its
// teardown touches no store.
template <bool M>
void move_monotonic_participant_state_hash(MonotonicParticipantState<M>* target,
                                           MonotonicParticipantState<M>& source) noexcept {
  if (target == &source) return;
  target->table = source.table;
  table_move(target->pending, source.pending);
  array_move(target->watches, source.watches);
  array_move(target->staged_keys, source.staged_keys);
  array_move(target->retired, source.retired);
  target->seq = source.seq;
  target->state = source.state;
  source.table = nullptr;
  source.state = monotonic_participant_open;
}
template <bool M>
void move_monotonic_participant_state_hash(MonotonicParticipantState<M>& target,
                                           MonotonicParticipantState<M>& source) noexcept {
  move_monotonic_participant_state_hash(&target, source);
}

// --- pending writes ----------------------------------------------------------

// Pending writes (engine/hash/pending_writes.h): 0; 1 while staged; 12.
template <bool M>
Status add_monotonic_participant_version(MonotonicParticipantState<M>& p, Key& key,
                                         VersionEntry<M>& version) noexcept {
  if (p.state == monotonic_participant_staged) return operation_not_permitted_k;
  return add_pending_version<M>(p.pending, p.staged_keys, p.seq, key, version);
}

template <bool M>
Status add_monotonic_participant_write(MonotonicParticipantState<M>& p, Key& key,
                                       Value* value) noexcept {
  if (p.state == monotonic_participant_staged) return operation_not_permitted_k;
  return add_pending_write<M>(p.pending, p.staged_keys, p.seq, key, value);
}

// --- discard -----------------------------------------------------------------

// For each of the first n staged keys, the chain version carrying the state's
// seq leaves its chain (a key left without versions leaves the table). The
// counts are not touched: pending versions are never counted.
template <bool M>
void discard_staged_chain_versions(MonotonicParticipantState<M>& p, std::uint64_t n) noexcept {
  if (p.table == nullptr) return;
  ChainTable<ChainEntry<M>>& chains = p.table->chains;
  if (n > p.staged_keys.size) n = p.staged_keys.size;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t s = monotonic_detail::chain_slot(chains, p.staged_keys.data[i]);
    if (s == chains.capacity) continue;
    monotonic_detail::take_own_version(chains, s, p.seq, static_cast<ChainEntry<M>*>(nullptr));
  }
}

// --- stage -------------------------------------------------------------------

// Links every pending version into its key's chain as a pending version.
// Every allocation (table growth, placeholder heads for new keys, one spare
// node per key that already has a chain) is made before the first version is
// placed, so placement cannot fail. On 12 everything placed is removed, the
// spare pool is emptied and the state stays open with its pending writes;
// on -4 nothing changed (growth may stay).
template <bool M>
Status stage_monotonic_participant(MonotonicParticipantState<M>& p) noexcept {
  using E = ChainEntry<M>;
  if (p.state == monotonic_participant_staged) return operation_not_permitted_k;
  MonotonicTable<E>& t = *p.table;
  ChainTable<E>& chains = t.chains;
  const std::uint64_t n = p.staged_keys.size;

  const std::uint64_t used = chains.live_count + chains.deleted_count;
  if (n > UINT64_MAX - used) return out_of_memory_heap_k;
  if (table_ensure_capacity(chains, used + n) != success_k) return out_of_memory_heap_k;

  const Status w = validate_watches(p);
  if (w != success_k) return w;
  // Publication may retire one committed value per staged key.
  if constexpr (M) {
    if (array_reserve(p.retired, p.retired.size + n) != success_k) return out_of_memory_heap_k;
  }

  // New keys get a placeholder head carrying seq; it is overwritten below.
  std::uint64_t spares = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const Key& k = p.staged_keys.data[i];
    if (monotonic_detail::chain_slot(chains, k) != chains.capacity) {
      ++spares;
      continue;
    }
    E head;
    if (copy_construct_key(&head.key, k) != success_k) {
      discard_staged_chain_versions(p, i);
      return out_of_memory_heap_k;
    }
    if constexpr (M) head.value = make_int64_variant(0);
    head.seq = p.seq;
    head.erased = 0;
    head.pending = 1;
    head.next = nullptr;
    if (chain_table_insert(chains, head) != success_k) {
      destroy_version_content(head);
      discard_staged_chain_versions(p, i);
      return out_of_memory_heap_k;
    }
  }

  if (spare_pool_fill(t.spare_entries, spares) != success_k) {
    discard_staged_chain_versions(p, n);
    return out_of_memory_heap_k;
  }

  // Placement: no allocation, no failure from here on.
  table_for_each(p.pending, [&](VersionEntry<M>& v, std::uint64_t) {
    E& head = chains.entries[monotonic_detail::chain_slot(chains, v.key)];
    E* own = monotonic_detail::find_own_version(head, p.seq);
    if (own != nullptr) {
      assign_version_content(*own, v);
      return;
    }
    E* node = spare_pool_pop(t.spare_entries);
    construct_version_content(node, v);
    link_behind_head(head, node);
  });
  table_clear(p.pending);
  p.state = monotonic_participant_staged;
  return success_k;
}

// --- publish -----------------------------------------------------------------

// Publishes a staged state whose watches have passed: one stamp for every
// key; each key's own pending version becomes its only committed version
// (the committed version it replaces is freed) and the two key counts
// follow. Watches of the keys this publish wrote are brought up to the new
// committed state, so the transaction never conflicts with its own writes;
// other watches stay. The state ends open, with a fresh seq.
template <bool M>
void publish_monotonic_participant(MonotonicParticipantState<M>& p) noexcept {
  using E = ChainEntry<M>;
  MonotonicTable<E>& t = *p.table;
  ChainTable<E>& chains = t.chains;
  // Drawn so that the table's stamps count publications, as one-key writes'
  // do; chain versions keep only that they are committed.
  (void)draw_monotonic_stamp(t);
  const SequenceNumber own_seq = p.seq;
  for (std::uint64_t i = 0; i < p.staged_keys.size; ++i) {
    const std::uint64_t s = monotonic_detail::chain_slot(chains, p.staged_keys.data[i]);
    if (s == chains.capacity) continue;
    E& head = chains.entries[s];
    // Own version first: without it nothing of the key may be removed.
    const E* own = monotonic_detail::find_own_version(head, own_seq);
    if (own == nullptr || !version_is_pending(*own)) continue;
    // Drop every committed version (normally at most one), retiring a held
    // object rather than releasing it under the lock. own is pending, so a
    // committed head is never the chain's only version and each drop leaves
    // the slot filled.
    while (E* committed = first_committed_version(head)) {
      if constexpr (M) {
        if (held_object(committed->value) != nullptr) {
          array_push_reserved(p.retired, committed->value);
        }
      }
      drop_committed_version(t.committed_keys, t.erased_keys, head);
    }
    // A drop may have moved own into the head slot: find it again.
    E* mine = monotonic_detail::find_own_version(head, own_seq);
    mine->pending = 0;
    ++t.committed_keys;
    if (mine->erased != 0) ++t.erased_keys;
  }
  for (std::uint64_t i = 0; i < p.watches.size; ++i) {
    WatchRecord& w = p.watches.data[i];
    const ObservedKeyState now = observe_key_monotonic(t, w.key);
    if (now.seq == own_seq) {
      w.observed_seq = now.seq;
      w.observed_erased = now.erased;
    }
  }
  key_list_clear(p.staged_keys);
  p.state = monotonic_participant_open;
  p.seq = draw_monotonic_sequence(t);
}

// --- unstage -----------------------------------------------------------------

// Takes the state's versions back out of the chains into its pending table
// under a fresh seq. Room in the pending table for every staged key is
// reserved first (it kept its storage at stage, so this normally allocates
// nothing): 12 then means nothing changed and the state is still staged.
// A staged key whose version is missing from its chain (-2) also leaves the
// staged list, so the list keeps naming exactly the pending versions and a
// later stage never publishes a placeholder for it.
// 0; 1 when not staged; -2; 12.
template <bool M>
Status unstage_monotonic_participant(MonotonicParticipantState<M>& p) noexcept {
  if (p.state != monotonic_participant_staged) return operation_not_permitted_k;
  ChainTable<ChainEntry<M>>& chains = p.table->chains;
  const std::uint64_t n = p.staged_keys.size;
  if (table_reserve(p.pending, n) != success_k) return out_of_memory_heap_k;

  const SequenceNumber fresh = draw_monotonic_sequence(*p.table);
  Status status = success_k;
  std::uint64_t kept = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    Key& k = p.staged_keys.data[i];
    VersionEntry<M> v = monotonic_detail::empty_version<M>();
    const std::uint64_t s = monotonic_detail::chain_slot(chains, k);
    bool found = s != chains.capacity && monotonic_detail::take_own_version(chains, s, p.seq, &v);
    if (found) {
      v.seq = fresh;
      v.stamp = pending_stamp;
      // Cannot fail after the reservation above.
      if (table_upsert(p.pending, v) != success_k) {
        status = out_of_memory_heap_k;
        found = false;
      }
    } else {
      status = consistency_k;
    }
    table_entry_destroy(v);
    if (found) {
      if (kept != i) move_assign_key(p.staged_keys.data[kept], k);
      ++kept;
    }
  }
  for (std::uint64_t i = kept; i < n; ++i) destroy_key(p.staged_keys.data[i]);
  p.staged_keys.size = kept;
  p.state = monotonic_participant_open;
  p.seq = fresh;
  return status;
}

// --- retired values, reset and teardown -------------------------------------

// Releases what publication retired. No store lock or pin may be held.
template <bool M>
void release_retired_values(MonotonicParticipantState<M>& p) noexcept {
  array_clear(p.retired);
}

// Pending writes, watches and staged keys cleared (storage kept). The state
// must be open (a staged one is unstaged under the store lock first); this
// drops the state's own values, so no store lock or pin may be held.
template <bool M>
void clear_monotonic_participant_writes(MonotonicParticipantState<M>& p) noexcept {
  watch_list_clear(p.watches);
  table_clear(p.pending);
  key_list_clear(p.staged_keys);
  release_retired_values(p);
}

// Back to a fresh open state: a staged state is unstaged first (its versions
// leave the chains and return to the pending table, dropping nothing), then
// everything is cleared. Callers that hold the store lock for the unstage
// release it before the clear: call unstage_monotonic_participant under the
// lock and this after it. Always 0.
template <bool M>
Status reset_monotonic_participant(MonotonicParticipantState<M>& p) noexcept {
  if (p.state == monotonic_participant_staged) (void)unstage_monotonic_participant(p);
  clear_monotonic_participant_writes(p);
  p.state = monotonic_participant_open;
  if (p.table != nullptr) p.seq = draw_monotonic_sequence(*p.table);
  return success_k;
}

// Every list and the pending table freed; the state is left empty, open and
// without table. A staged state's versions leave the chains first (callers
// unstage it under the store lock and destroy it after).
template <bool M>
void destroy_monotonic_participant(MonotonicParticipantState<M>& p) noexcept {
  if (p.table != nullptr && p.state == monotonic_participant_staged) {
    (void)unstage_monotonic_participant(p);
  }
  p.state = monotonic_participant_open;
  p.table = nullptr;
  key_list_destroy(p.staged_keys);
  watch_list_destroy(p.watches);
  table_destroy(p.pending);
  array_destroy(p.retired);
}

}  // namespace vk

#endif
