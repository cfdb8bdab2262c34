// MonotonicParticipantState: the engine side of one transaction's part in a
// monotonic hash store ('monotonic_atomic_view' locked, or one partition of a
// 'read_committed' store). It keeps its writes as private pending versions,
// records the keys it watches, and on staging moves its versions into the
// table's staged versions (stamp pending_stamp), which no reader sees;
// publishing draws one stamp of the table's stamp counter and makes each
// version its key's only committed version. There is no write-conflict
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
//   publish_monotonic_participant        publishes a staged state; true
//                                        when it wrote anything
//   unstage_monotonic_participant        0, 1, -2, 12
//   release_retired_values               what publication took out
//   clear_monotonic_participant_writes   empties an open state
//   reset_monotonic_participant          back to a fresh open state
//   destroy_monotonic_participant        teardown
//   visit_monotonic_participant_held_objects  the collector's walk
//
// Locks (taken by the callers; nothing here locks but the collector's walk,
// which is given the lock word and tries its reader side for a staged
// state):
// - writer side of the store's or partition's LockWord: open, stage,
//   publish (reader side for a state that staged nothing), unstage, and the
//   unstage part of reset and of the teardown of a staged state;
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
// - staged (1): pending is empty (its storage kept) and the table's staged
//   versions hold exactly one version with seq per staged key;
// - seq is fresh whenever the state returns to open (publish, unstage,
//   reset), so a later stage never matches a version already published;
// - all allocations of a stage happen before its first version is placed,
//   and the committed table keeps room for every staged version, so
//   publication never allocates.
#ifndef VELLUMKEEP_ENGINE_HASH_MONOTONIC_PARTICIPANT_H
#define VELLUMKEEP_ENGINE_HASH_MONOTONIC_PARTICIPANT_H

#include <cstdint>

#include "engine/common/growable_array.h"
#include "engine/common/key.h"
#include "engine/common/lock_word.h"
#include "engine/common/ops_record.h"
#include "engine/common/ownership.h"
#include "engine/common/participant_records.h"
#include "engine/common/stamps.h"
#include "engine/common/status.h"
#include "engine/common/value.h"
#include "engine/hash/chain_table.h"
#include "engine/hash/hash_table.h"
#include "engine/hash/monotonic_write.h"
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
// version, or (0, 1) when it has none (not written, or only staged versions).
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

// The slot of k's staged version with sequence number q, or capacity.
template <class V>
inline std::uint64_t staged_slot(const VersionTable<V>& staged, const Key& k, std::uint64_t hash,
                                 SequenceNumber q) noexcept {
  return table_probe_find(staged, hash, [&k, q](const V& v) { return v.seq == q && key_equal(v.key, k); });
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

// Makes the staged version v (its content taken; what is left in it is the
// caller's to destroy) the committed version of its key. The committed value
// it replaces moves into `retired` when it is a held object (room reserved)
// and is otherwise left in v. Room for a new entry was kept at stage.
template <bool M>
inline void commit_staged_version(MonotonicTable<Chain<M>>& t, std::uint64_t hash, Version<M>& v,
                                  GrowableArray<Value>& retired) noexcept {
  const InsertProbe at = probe_committed_write(t.chains, v.key, hash);
  if (at.outcome == ProbeOutcome::matched) {
    Chain<M>& committed = t.chains.entries[at.index];
    if (committed.erased != 0) --t.erased_keys;
    if constexpr (M) {
      swap_values(committed.value, v.value);
      if (held_object(v.value) != nullptr) array_push_reserved(retired, v.value);
    }
    committed.seq = v.seq;
    committed.erased = v.erased;
  } else {
    Chain<M> entry;
    move_construct_key(&entry.key, v.key);
    if constexpr (M) move_construct_value(&entry.value, v.value);
    entry.seq = v.seq;
    entry.erased = v.erased;
    table_place_at(t.chains, at.index, entry, hash);
    ++t.committed_keys;
  }
  if (v.erased != 0) ++t.erased_keys;
}

}  // namespace monotonic_detail

// --- observation and watches -------------------------------------------------

template <class E>
inline ObservedKeyState observe_key_monotonic(const MonotonicTable<E>& table, const Key& key) noexcept {
  const std::uint64_t s = committed_slot(table.chains, key, hash_key(key));
  if (s == table.chains.capacity) return {0, 1};
  const E& v = table.chains.entries[s];
  return {v.seq, static_cast<std::uint8_t>(v.erased)};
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

// --- stage -------------------------------------------------------------------

// Moves every pending version into the table's staged versions. Every
// allocation (room in the committed table for each staged version, room in
// the staged table, room to retire replaced values) is made before the first
// version moves, so placement cannot fail. 0; 1 when already staged; 12 with
// the state open and unchanged (growth may stay); -4 when a watch fails,
// nothing changed.
template <bool M>
Status stage_monotonic_participant(MonotonicParticipantState<M>& p) noexcept {
  using V = VersionEntry<M>;
  if (p.state == monotonic_participant_staged) return operation_not_permitted_k;
  MonotonicTable<ChainEntry<M>>& t = *p.table;
  const std::uint64_t n = p.pending.live_count;
  if (reserve_committed_slots(t, n) != success_k) return out_of_memory_heap_k;
  const Status w = validate_watches(p);
  if (w != success_k) return w;
  // Publication may retire one committed value per staged key.
  if constexpr (M) {
    if (array_reserve(p.retired, p.retired.size + n) != success_k) return out_of_memory_heap_k;
  }
  if (table_reserve(t.staged, n) != success_k) return out_of_memory_heap_k;

  // Placement: no allocation, no failure from here on. The seq is this
  // stage's own, so no staged version matches and each takes a free slot.
  const SequenceNumber q = p.seq;
  table_for_each(p.pending, [&](V& v, std::uint64_t) {
    const Key& k = v.key;
    const std::uint64_t hash = hash_key(k);
    const InsertProbe at =
        table_probe_insert(t.staged, hash, [&k, q](const V& e) { return e.seq == q && key_equal(e.key, k); });
    v.seq = q;
    v.stamp = pending_stamp;
    table_place_at(t.staged, at.index, v, hash);
  });
  table_clear(p.pending);
  p.state = monotonic_participant_staged;
  return success_k;
}

// --- publish -----------------------------------------------------------------

namespace monotonic_detail {

// A staged add of a member whose committed entry is present (not an erase
// marker) changes nothing, as the store's own add of it
// (set_add_changes_nothing): its staged version is dropped and its key
// leaves the staged keys, so nothing is written or stamped for it. The
// caller holds the writer side that publishes. A map's put always writes.
template <bool M>
void drop_unchanging_adds(MonotonicParticipantState<M>& p) noexcept {
  if constexpr (M) {
    (void)p;
  } else {
    MonotonicTable<SetChainEntry>& t = *p.table;
    Key* keys = p.staged_keys.data;
    std::uint64_t kept = 0;
    for (std::uint64_t i = 0; i < p.staged_keys.size; ++i) {
      Key& k = keys[i];
      const std::uint64_t hash = hash_key(k);
      const std::uint64_t s = staged_slot(t.staged, k, hash, p.seq);
      if (s != t.staged.capacity && t.staged.entries[s].erased == 0 && set_add_changes_nothing(t, k, hash)) {
        table_remove_at(t.staged, s);
        destroy_key(k);
        continue;
      }
      if (kept != i) move_construct_key(&keys[kept], k);
      ++kept;
    }
    p.staged_keys.size = kept;
  }
}

}  // namespace monotonic_detail

// Publishes a staged state whose watches have passed: one stamp for every
// key; each key's own staged version becomes its only committed version and
// the two key counts follow. Adds of members already present are dropped
// first (they change nothing). Its watches were checked by this commit and
// are dropped: the next round answers only for its own. The state ends
// open, with a fresh seq. A state left with no staged key publishes nothing
// and draws no stamp; one that staged none only reads the table, so the
// reader side of its lock suffices. True when anything was written.
template <bool M>
bool publish_monotonic_participant(MonotonicParticipantState<M>& p) noexcept {
  using V = VersionEntry<M>;
  MonotonicTable<ChainEntry<M>>& t = *p.table;
  if (p.staged_keys.size != 0) monotonic_detail::drop_unchanging_adds(p);
  const bool writes = p.staged_keys.size != 0;
  // Drawn so that the table's stamps count publications, as one-key writes'
  // do; committed versions keep only that they are committed.
  if (writes) (void)draw_monotonic_stamp(t);
  const SequenceNumber own_seq = p.seq;
  for (std::uint64_t i = 0; i < p.staged_keys.size; ++i) {
    const Key& k = p.staged_keys.data[i];
    const std::uint64_t hash = hash_key(k);
    const std::uint64_t s = monotonic_detail::staged_slot(t.staged, k, hash, own_seq);
    if (s == t.staged.capacity) continue;
    alignas(V) unsigned char raw[sizeof(V)];
    V* v = reinterpret_cast<V*>(raw);
    table_take_at(t.staged, s, v);
    monotonic_detail::commit_staged_version<M>(t, hash, *v, p.retired);
    // Left in v: a key the committed entry did not need, and a replaced
    // value that holds no object.
    table_entry_destroy(*v);
  }
  // The commit ends its round: the watches it checked are not checked again.
  watch_list_clear(p.watches);
  key_list_clear(p.staged_keys);
  p.state = monotonic_participant_open;
  p.seq = draw_monotonic_sequence(t);
  return writes;
}

// --- unstage -----------------------------------------------------------------

// Takes the state's versions back out of the staged versions into its pending
// table under a fresh seq. Room in the pending table for every staged key is
// reserved first (it kept its storage at stage, so this normally allocates
// nothing): 12 then means nothing changed and the state is still staged.
// A staged key whose version is missing (-2) also leaves the staged list, so
// the list keeps naming exactly the pending versions.
// 0; 1 when not staged; -2; 12.
template <bool M>
Status unstage_monotonic_participant(MonotonicParticipantState<M>& p) noexcept {
  using V = VersionEntry<M>;
  if (p.state != monotonic_participant_staged) return operation_not_permitted_k;
  VersionTable<V>& staged = p.table->staged;
  const std::uint64_t n = p.staged_keys.size;
  if (table_reserve(p.pending, n) != success_k) return out_of_memory_heap_k;

  const SequenceNumber fresh = draw_monotonic_sequence(*p.table);
  Status status = success_k;
  std::uint64_t kept = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    Key& k = p.staged_keys.data[i];
    const std::uint64_t hash = hash_key(k);
    const std::uint64_t s = monotonic_detail::staged_slot(staged, k, hash, p.seq);
    bool found = s != staged.capacity;
    if (found) {
      alignas(V) unsigned char raw[sizeof(V)];
      V* v = reinterpret_cast<V*>(raw);
      table_take_at(staged, s, v);
      v->seq = fresh;
      v->stamp = pending_stamp;
      // Cannot fail after the reservation above; the pending table has no
      // entry of k, so nothing is overwritten.
      const InsertProbe at = table_probe_insert(p.pending, hash, [&k](const V& e) { return key_equal(e.key, k); });
      table_place_at(p.pending, at.index, *v, hash);
      table_entry_destroy(*v);
    } else {
      status = consistency_k;
    }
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

// --- the collector's walk (maps) ---------------------------------------------

// Visits the held objects the state owns, each once, until a visit answers
// non-zero (returned): the values publication retired and the owner has not
// released yet; while open, its pending versions' values; while staged,
// those of its versions among the table's staged versions, read under the
// reader side of `lock` (the store's or the partition's), taken here only if
// it is free at once. Staged versions behind a word that is not are
// skipped: that only keeps the collector from freeing through them this
// time, where waiting with the interpreter lock held could wait on the
// collector's own thread (inside a validation hold). The store's own walk
// visits only the committed versions of `chains`, never the staged table,
// so nothing is counted twice. Changes nothing.
inline int visit_monotonic_participant_held_objects(const MapMonotonicParticipantState& p, LockWord& lock,
                                                    VisitFn visit, void* arg) noexcept {
  for (std::uint64_t i = 0; i < p.retired.size; ++i) {
    const int r = visit_held_value(p.retired.data[i], visit, arg);
    if (r != 0) return r;
  }
  if (p.state != monotonic_participant_staged) return visit_pending_held_objects(p.pending, visit, arg);
  if (p.staged_keys.size == 0) return 0;
  TryReadGuard hold(lock);
  if (!hold.held()) return 0;
  return visit_staged_held_objects(p.table->staged, p.staged_keys, p.seq, visit, arg);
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
// return to the pending table, dropping nothing), then everything is
// cleared. Callers that hold the store lock for the unstage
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
// without table. A staged state is unstaged first (callers unstage it under
// the store lock and destroy it after).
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
