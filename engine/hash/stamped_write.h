// One-key writes of stamped hash stores that commit within the call: put,
// erase, setdefault and the result writers of set algebra write a single
// key without opening a participant. Each write is a commit of its own: it
// draws a sequence number, places its version as pending, takes a stamp,
// publishes the one key, ends the commit, reclaims that key's versions
// that no registered reader can see any more and drains some of the
// table's deferred keys (version_publish.h). When no reader is registered
// and no commit is in flight, a key with no version or one committed version
// is written in place instead, within one hold of the clock's word
// (stamped_in_place_write.h, which states the condition).
//
// The waiting forms ('strict_serializable') return only once the watermark
// has reached the write's stamp, so a store-level read made after the call
// sees the write. In a locked store that holds at once; in a partitioned
// store commits of other partitions with smaller stamps may still be
// publishing, and the wait outlasts them. The other forms ('snapshot',
// 'serializable') never wait.
//
// Thread-safety: the caller holds the writer side of the store's LockWord
// (locked) or of the key's partition's LockWord (partitioned) for the whole
// call, waits included. The clock's lock is taken inside, at most three
// times, and never held while publishing, reclaiming or waiting (a write in
// place changes its one version within the hold: constant work). Sequence
// numbers are drawn without a lock, so a failed write consumes one and
// nothing else.
//
// Held objects: reclaiming a map key drops the values of the versions it
// removes. On a store of held objects the caller pins the store's guard and
// reserves write_key_at_once_release_bound_hash_map releases first, and
// tries to reserve deferred_release_bound_hash_map for the drain, which
// releases no more than that left.
//
// Failure: 12 only before anything is published (room refused, or the insert
// failed); the table, live_keys and the clock's stamps are then unchanged.
// Past the insert nothing fails (a key that cannot be queued for later, or
// a shrink that cannot have its block, is left so).
#ifndef VELLUMKEEP_ENGINE_HASH_STAMPED_WRITE_H
#define VELLUMKEEP_ENGINE_HASH_STAMPED_WRITE_H

#include <cstdint>

#include "engine/common/commit_clock.h"
#include "engine/common/key.h"
#include "engine/common/stamps.h"
#include "engine/common/status.h"
#include "engine/hash/hash_table.h"
#include "engine/hash/stamped_in_place_write.h"
#include "engine/hash/stamped_table.h"
#include "engine/hash/version_publish.h"
#include "engine/hash/version_table.h"

namespace vk {

namespace stamped_write_detail {

// `key` is used for every lookup and must equal version.key without being
// it (the version's key is moved into the table, unless the write went in
// place over the key's one version, which keeps its own). version: stamp
// pending, erased set for an erase marker; its seq is filled in here. On 0
// the version is consumed (its value moved from, its key perhaps left); on
// 12 it is left with the caller, seq set. Destroying it afterwards is right
// in both cases.
template <bool Wait, class E>
Status write_key_at_once(StampedTable<E>& t, const Key& key, E& version) noexcept {
  const std::uint64_t hash = hash_key(key);
  CommitClock& clock = *t.clock;
  const SequenceNumber seq = draw_sequence(clock);
  version.seq = seq;
  switch (stamped_in_place::write_in_place<false>(t, key, hash, version)) {
    case stamped_in_place::Outcome::written:
      // In-place writes are what follows a long reader's end, so they drain
      // its backlog too.
      drain_deferred_reclaims(t, 1);
      return success_k;
    case stamped_in_place::Outcome::no_memory:
      return out_of_memory_heap_k;
    case stamped_in_place::Outcome::not_written:
      break;
  }
  if (table_reserve(t.versions, 1) != success_k) return out_of_memory_heap_k;
  // The fresh seq matches no entry, so this places a new version beside the
  // key's others. The room above makes a failure here unreachable; any
  // failure still reports as memory, the version unplaced.
  if (version_table_insert(t.versions, version, hash) != success_k) return out_of_memory_heap_k;

  InFlightCommit commit;
  const Stamp stamp = begin_commit(clock, commit);
  apply_pending_version(t, key, hash, seq, stamp);
  end_commit(clock, commit);
  if constexpr (Wait) wait_visible(clock, stamp);
  // Read after the commit ended (and after the wait), so the write's own
  // stamp can already count and the older versions go at once.
  reclaim_version(t, key, hash, read_horizon(clock));
  drain_deferred_reclaims(t, 1);
  return success_k;
}

// The non-blocking form: 140 with nothing changed (version left with the
// caller, seq unset) when the table would have to grow, the clock's word is
// taken, or, for the waiting form, another commit is still in flight, so
// that the stamp would not be visible at once. Otherwise as above, the whole
// commit within one hold of the clock's word.
template <bool Wait, class E>
Status try_write_key_at_once(StampedTable<E>& t, const Key& key, E& version) noexcept {
  using stamped_in_place::Outcome;
  if (stamped_in_place::write_in_place<true>(t, key, hash_key(key), version) == Outcome::written) {
    drain_deferred_reclaims(t, 1, {.may_shrink = false});
    return success_k;
  }
  const VersionTable<E>& versions = t.versions;
  if (versions.capacity == 0 || versions.live_count + versions.deleted_count + 1 > versions.max_load) {
    return would_block_k;
  }
  const std::uint64_t hash = hash_key(key);
  CommitClock& clock = *t.clock;
  {
    ImmediateCommit commit(clock, Wait);
    if (!commit.held()) return would_block_k;
    const SequenceNumber seq = draw_sequence(clock);
    version.seq = seq;
    // The room checked above leaves a free slot on the probe run.
    (void)version_table_insert(t.versions, version, hash);
    apply_pending_version(t, key, hash, seq, commit.stamp());
  }
  reclaim_version(t, key, hash, read_horizon(clock));
  drain_deferred_reclaims(t, 1, {.may_shrink = false});
  return success_k;
}

// The caller's key is moved into the version and a copy of it does the
// lookups; both are destroyed before the return, whatever the status.
template <bool Wait>
Status write_set_member(SetStampedTable& t, Key& key) noexcept {
  Key lookup;
  if (copy_construct_key(&lookup, key) != success_k) {
    destroy_key(key);
    return out_of_memory_heap_k;
  }
  SetVersionEntry version = init_pending_version_set(key);
  const Status status = write_key_at_once<Wait>(t, lookup, version);
  destroy_key(version.key);
  destroy_key(lookup);
  return status;
}

}  // namespace stamped_write_detail

// Snapshot and serializable stores: no visibility wait.
inline Status write_key_at_once_hash_set(SetStampedTable& t, const Key& key,
                                         SetVersionEntry& version) noexcept {
  return stamped_write_detail::write_key_at_once<false>(t, key, version);
}
inline Status write_key_at_once_hash_map(MapStampedTable& t, const Key& key,
                                         MapVersionEntry& version) noexcept {
  return stamped_write_detail::write_key_at_once<false>(t, key, version);
}

// Strict serializable stores: returns once the watermark reached the stamp.
inline Status write_key_at_once_waiting_hash_set(SetStampedTable& t, const Key& key,
                                                 SetVersionEntry& version) noexcept {
  return stamped_write_detail::write_key_at_once<true>(t, key, version);
}
inline Status write_key_at_once_waiting_hash_map(MapStampedTable& t, const Key& key,
                                                 MapVersionEntry& version) noexcept {
  return stamped_write_detail::write_key_at_once<true>(t, key, version);
}

// A store's own add of a member changes nothing when the member's newest
// committed version is present and already visible (stamped at or below the
// watermark): such an add writes no version and draws no sequence number or
// stamp, so no participant that watched, read or wrote the member is refused
// for it. A member that is absent, erased, or whose newest version is still
// hidden behind a commit in flight is written as usual. The caller holds the
// table's writer side from this check to the write it decides.
inline bool set_add_changes_nothing(const SetStampedTable& t, const Key& key, std::uint64_t hash) noexcept {
  const SetVersionEntry* v = find_version_at_or_before(t.versions, key, hash, latest_committed_stamp);
  return v != nullptr && v->erased == 0 && v->stamp <= read_watermark(*t.clock);
}

// A present member; the key is moved in (and gone even on 12).
inline Status write_hash_set_member(SetStampedTable& t, Key& key) noexcept {
  return stamped_write_detail::write_set_member<false>(t, key);
}
inline Status write_hash_set_member_waiting(SetStampedTable& t, Key& key) noexcept {
  return stamped_write_detail::write_set_member<true>(t, key);
}

// Upper bound of the values a write of `key` may drop: every committed
// version it has now, and the new version itself (an erase marker reclaimed
// at once). Pending versions are never dropped.
inline std::uint64_t write_key_at_once_release_bound_hash_map(const MapStampedTable& t,
                                                              const Key& key) noexcept {
  std::uint64_t n = 1;
  table_probe_visit(t.versions, key, hash_key(key), [&n](const MapVersionEntry& e, std::uint64_t) {
    if (e.stamp != pending_stamp) ++n;
    return false;
  });
  return n;
}

}  // namespace vk

#endif
