// The hash engine's publish and reclaim steps of the commit protocol, shared
// by participant commits and one-key writes of stamped hash stores.
//
// publish: gives each staged key's pending version (found by key and the
// committer's sequence number) the commit stamp and keeps live_keys right.
// reclaim: for each key just committed, drops the versions no registered
// reader can see any more: among the versions at or below the clock's
// horizon H the newest stays (and goes too when it is an erase marker);
// versions above H, pending ones included, are never touched.
// deferred keys: a key whose reclaim leaves what a higher horizon would
// drop is queued on its table (deferred_reclaims.h), and every writer of the
// table drains, after its own reclaim, a bounded number of queue entries
// the horizon has reached, so a key that is never written again (an erased
// one) still loses its old versions and erase marker once no reader needs
// them; the table then shrinks when mostly tombstones. A store that is not
// written again after its last long reader ended is drained by the thread
// that ended it, in slices (drain_deferred_slice). There is no background
// sweep.
//
// Thread-safety: the caller holds the writer side of the table's store or
// partition lock. Held objects: reclaim drops map values in place, so an
// operation on an 'object' store reserves releases on its guard pin first:
// for its own keys (write_key_at_once_release_bound_hash_map), which it
// must have, and for the drain (deferred_release_bound_hash_map), which it
// tries to have. A drain never releases more than is left reserved, and
// does less when that is short. Nothing here fails: queueing a key may
// allocate, and when it cannot the key is simply not queued and waits for
// its next write; a shrink that cannot have its block is skipped.
#ifndef VELLUMKEEP_ENGINE_HASH_VERSION_PUBLISH_H
#define VELLUMKEEP_ENGINE_HASH_VERSION_PUBLISH_H

#include <cstdint>
#include <type_traits>

#include "engine/common/commit_clock.h"
#include "engine/common/deferred_reclaims.h"
#include "engine/common/key.h"
#include "engine/common/operation_guard.h"
#include "engine/common/stamps.h"
#include "engine/common/value.h"
#include "engine/hash/hash_table.h"
#include "engine/hash/stamped_table.h"
#include "engine/hash/version_table.h"

namespace vk {

// Publishes one key; `hash` is hash_key(key).
template <class E>
inline void apply_pending_version(StampedTable<E>& t, const Key& key, std::uint64_t hash,
                                  SequenceNumber seq, Stamp stamp) noexcept {
  if (t.versions.live_count == 0) return;
  KeyVersionSlots v;
  gather_version_slots(t.versions, key, hash, v);
  if (v.overflow) {
    const std::uint64_t s = version_slot_by_seq(t.versions, key, hash, seq);
    if (s == t.versions.capacity) return;
    const bool before = find_visible_version(t.versions, key, hash, latest_committed_stamp) != nullptr;
    t.versions.entries[s].stamp = stamp;
    const bool after = find_visible_version(t.versions, key, hash, latest_committed_stamp) != nullptr;
    t.live_keys += static_cast<std::int64_t>(after) - static_cast<std::int64_t>(before);
    return;
  }
  E* mine = nullptr;
  for (std::uint32_t i = 0; i < v.count && mine == nullptr; ++i) {
    E& e = t.versions.entries[v.slot[i]];
    if (e.seq == seq) mine = &e;
  }
  if (mine == nullptr) return;
  const E* was = newest_gathered_at_or_before(t.versions, v, latest_committed_stamp);
  const bool before = was != nullptr && was->erased == 0;
  mine->stamp = stamp;
  const E* now = newest_gathered_at_or_before(t.versions, v, latest_committed_stamp);
  const bool after = now != nullptr && now->erased == 0;
  t.live_keys += static_cast<std::int64_t>(after) - static_cast<std::int64_t>(before);
}

template <class E>
void apply_pending_versions(StampedTable<E>& t, const Key* keys, std::uint64_t n,
                            SequenceNumber seq, Stamp stamp) noexcept {
  for (std::uint64_t i = 0; i < n; ++i) {
    apply_pending_version(t, keys[i], hash_key(keys[i]), seq, stamp);
  }
}

namespace version_publish_detail {

// Whether a reclaim at h that keeps `keep` drops e.
template <class E>
inline bool doomed_at(const E& e, const E* keep, Stamp h) noexcept {
  return e.stamp <= h && (&e != keep || e.erased != 0);
}

// f(E&, slot) for every version of key, from the gathered slots or, past
// their room, along the key's probe run.
template <class E, class F>
inline void for_each_key_version(VersionTable<E>& t, const Key& key, std::uint64_t hash, const KeyVersionSlots& v,
                                 F&& f) noexcept {
  if (!v.overflow) {
    for (std::uint32_t i = 0; i < v.count; ++i) f(t.entries[v.slot[i]], v.slot[i]);
    return;
  }
  table_probe_visit(t, key, hash, [&f](E& e, std::uint64_t s) {
    f(e, s);
    return false;
  });
}

// What a reclaim at h leaves, as far as a later horizon is concerned: the
// kept version (at or below h) and the committed versions above h. `later`
// is the stamp from which a later reclaim would drop more, the greatest
// committed stamp left, when at least two committed versions are left or
// the one left erases the key; else 0 (nothing would go before the key is
// written again). Without a reader the kept version is all there is, which
// costs one comparison.
template <class E>
struct VersionsLeft {
  Stamp h;
  std::uint64_t above = 0;
  Stamp newest = 0;
  bool newest_erases = false;

  void note(const E& e) noexcept {
    if (e.stamp <= h || e.stamp == pending_stamp) return;
    if (above++ == 0 || e.stamp > newest) {
      newest = e.stamp;
      newest_erases = e.erased != 0;
    }
  }
  // kept: whether a version at or below h is left (it never erases).
  Stamp later(bool kept) const noexcept { return above != 0 && (kept || above >= 2 || newest_erases) ? newest : 0; }
};

// One key's versions, gathered once: the slots (or their overflow) and the
// version a reclaim at h keeps.
template <class E>
struct KeyVersions {
  KeyVersionSlots v;
  const E* keep = nullptr;
};

template <class E>
[[gnu::always_inline]] inline void gather_key_versions(const VersionTable<E>& t, const Key& key,
                                                       std::uint64_t hash, Stamp h, KeyVersions<E>& out) noexcept {
  gather_version_slots(t, key, hash, out.v);
  out.keep = out.v.overflow ? find_version_at_or_before(t, key, hash, h) : newest_gathered_at_or_before(t, out.v, h);
}

// The held objects (map values) a reclaim at h would release, and their
// guard (a store's values share one).
template <class E>
std::uint64_t held_doomed(VersionTable<E>& t, const Key& key, std::uint64_t hash, Stamp h, const KeyVersions<E>& k,
                          OperationGuard** guard) noexcept {
  std::uint64_t n = 0;
  if constexpr (std::is_same_v<E, MapVersionEntry>) {
    for_each_key_version(t, key, hash, k.v, [&](const E& e, std::uint64_t) {
      if (!doomed_at(e, k.keep, h) || held_object(e.value) == nullptr) return;
      ++n;
      *guard = held_guard(e.value);
    });
  } else {
    (void)t, (void)key, (void)hash, (void)h, (void)k, (void)guard;
  }
  return n;
}

// Drops the key's versions at or below h but the kept one (contents
// destroyed, slots made tombstones, which keeps the gathered slots valid)
// and answers VersionsLeft::later for what stays.
template <class E>
[[gnu::always_inline]] inline Stamp reclaim_gathered(VersionTable<E>& t, const Key& key, std::uint64_t hash,
                                                     Stamp h, const KeyVersions<E>& k) noexcept {
  VersionsLeft<E> left{h};
  const bool kept = k.keep != nullptr && k.keep->erased == 0;
  if (!k.v.overflow) {
    for (std::uint32_t i = 0; i < k.v.count; ++i) {
      const E& e = t.entries[k.v.slot[i]];
      if (doomed_at(e, k.keep, h)) {
        table_remove_at(t, k.v.slot[i]);
      } else {
        left.note(e);
      }
    }
    return left.later(kept);
  }
  // The key's first slot goes last, so that a key naming a slot's own key
  // stays whole for the comparisons of the walk.
  const std::uint64_t first = table_probe_find(t, hash, [&key](const E& e) { return key_equal(e.key, key); });
  table_probe_visit(t, key, hash, [&](E& e, std::uint64_t s) {
    if (s == first) return false;
    if (doomed_at(e, k.keep, h)) {
      table_remove_at(t, s);
    } else {
      left.note(e);
    }
    return false;
  });
  if (first != t.capacity) {
    if (doomed_at(t.entries[first], k.keep, h)) {
      table_remove_at(t, first);
    } else {
      left.note(t.entries[first]);
    }
  }
  return left.later(kept);
}

}  // namespace version_publish_detail

// Reclaims one key at horizon h: among its versions at or below h the
// newest stays (and goes too when it erases the key). What a higher horizon
// would still drop waits in the table's deferred keys; when the entry
// cannot be had it waits for the key's next write instead, and the reclaim
// is done all the same. The held objects it drops are the caller's to have
// reserved (write_key_at_once_release_bound_hash_map).
template <class E>
void reclaim_version(StampedTable<E>& t, const Key& key, std::uint64_t hash, Stamp h) noexcept {
  using namespace version_publish_detail;
  if (t.versions.live_count == 0) return;
  KeyVersions<E> k;
  gather_key_versions(t.versions, key, hash, h, k);
  const Stamp later = reclaim_gathered(t.versions, key, hash, h, k);
  if (later != 0) (void)defer_reclaim(t.deferred, key, later);
}

// The keys just committed, at the horizon read once before the first.
template <class E>
void reclaim_versions(StampedTable<E>& t, const Key* keys, std::uint64_t n) noexcept {
  const Stamp h = read_horizon(*t.clock);
  for (std::uint64_t i = 0; i < n; ++i) reclaim_version(t, keys[i], hash_key(keys[i]), h);
}

// How far a drain may go beside its budget.
struct DrainLimits {
  // Reserved releases the drain leaves unused, for reclaims the operation
  // has still to make (its later partitions').
  std::uint64_t room_kept = 0;
  // Whether the table may be rebuilt smaller after: not in a non-blocking
  // write, which does bounded work only (and answers 140 instead where a
  // shrink is due, so that its blocking form makes it).
  bool may_shrink = true;
};

namespace version_publish_detail {

// The drain's walk of a non-empty queue (drain_deferred_reclaims,
// drain_deferred_slice): at most budget entries; answers how many it took.
template <class E>
[[gnu::noinline]] std::uint64_t drain_queue(StampedTable<E>& t, std::uint64_t budget, std::uint64_t room_kept,
                                            BlocksToFree* frees = nullptr) noexcept {
  DeferredReclaims& q = t.deferred;
  const Stamp h = read_horizon(*t.clock);
  std::uint64_t drained = 0;
  for (const DeferredReclaim* e = deferred_head(q); e != nullptr && e->stamp <= h && drained < budget;
       e = deferred_head(q)) {
    const std::uint64_t hash = hash_key(e->key);
    KeyVersions<E> k;
    gather_key_versions(t.versions, e->key, hash, h, k);
    OperationGuard* guard = nullptr;
    const std::uint64_t held = held_doomed(t.versions, e->key, hash, h, k, &guard);
    if (held != 0 && reserved_releases(*guard) < held + room_kept) break;
    (void)reclaim_gathered(t.versions, e->key, hash, h, k);
    pop_deferred_head(q);
    ++drained;
  }
  settle_after_drain(q, drained, frees);
  return drained;
}

}  // namespace version_publish_detail

// The oldest deferred keys whose stamp the horizon (read here) has reached,
// reclaimed and dropped from the queue, at most deferred_drain_budget for
// an operation that committed keys_written keys. An entry whose reclaim
// would release more held objects than this thread has reserved on the
// store's guard (beyond limits.room_kept) stops the drain and waits for a
// writer with room: no held object is ever dropped, or kept, for want of
// it. An entry is not queued again: what its key gained since it was
// queued came with writes that queued their own. Then, where it may, the
// table is shrunk when mostly tombstones (table_shrink_if_sparse; its rule
// makes this amortised O(1)), so the memory of a drained backlog, or of
// keys erased en masse, comes back. Caller holds the table's writer side.
template <class E>
inline void drain_deferred_reclaims(StampedTable<E>& t, std::uint64_t keys_written, DrainLimits limits = {}) noexcept {
  if (t.deferred.size != 0) {
    (void)version_publish_detail::drain_queue(t, deferred_drain_budget(keys_written), limits.room_kept);
  }
  if (limits.may_shrink) table_shrink_if_sparse(t.versions);
}

// An idle drain's slice (deferred_reclaims.h), under the table's writer
// side: at most `limit` of the entries the horizon has reached, as
// drain_deferred_reclaims takes them (an entry whose held objects exceed
// what this thread reserved stops it). Answers how many it took. Once none
// that is due is left the table is shrunk where due; until then the
// shrink waits, so that its rebuild moves what the drain leaves, not what
// it is about to drop. Blocks given up (the emptied ring, the table's old
// block) go to `frees`, for the caller to free after its lock.
template <class E>
std::uint64_t drain_deferred_slice(StampedTable<E>& t, std::uint64_t limit, BlocksToFree& frees) noexcept {
  const std::uint64_t drained = t.deferred.size == 0 ? 0 : version_publish_detail::drain_queue(t, limit, 0, &frees);
  if (!deferred_due(t.deferred, read_horizon(*t.clock))) table_shrink_if_sparse(t.versions, &frees.table);
  return drained;
}

// Upper bound of the held objects a drain of at most `budget` entries (an
// idle drain's slice) may release, for the drainer to reserve before it:
// those of the committed versions of the deferred keys it may reach, as the
// table stands now.
inline std::uint64_t deferred_slice_release_bound_hash_map(const MapStampedTable& t, std::uint64_t budget) noexcept {
  const DeferredReclaims& q = t.deferred;
  if (q.size == 0) return 0;
  const Stamp h = read_horizon(*t.clock);
  std::uint64_t n = 0;
  for (std::uint64_t i = 0; i < budget; ++i) {
    const DeferredReclaim* e = deferred_entry(q, i);
    if (e == nullptr || e->stamp > h) break;
    table_probe_visit(t.versions, e->key, hash_key(e->key), [&n](const MapVersionEntry& v, std::uint64_t) {
      if (v.stamp != pending_stamp && held_object(v.value) != nullptr) ++n;
      return false;
    });
  }
  return n;
}

// Upper bound of the held objects a drain after a write of keys_written
// keys may release, for the writer to reserve before it: those of the
// committed versions of the deferred keys it may reach, as the table stands
// now (a version the write itself adds is in the write's own bound).
inline std::uint64_t deferred_release_bound_hash_map(const MapStampedTable& t, std::uint64_t keys_written) noexcept {
  return deferred_slice_release_bound_hash_map(t, deferred_drain_budget(keys_written));
}

inline void apply_pending_versions_hash_set(SetStampedTable& t, const Key* keys, std::uint64_t n,
                                            SequenceNumber seq, Stamp stamp) noexcept {
  apply_pending_versions(t, keys, n, seq, stamp);
}
inline void apply_pending_versions_hash_map(MapStampedTable& t, const Key* keys, std::uint64_t n,
                                            SequenceNumber seq, Stamp stamp) noexcept {
  apply_pending_versions(t, keys, n, seq, stamp);
}
inline void reclaim_versions_hash_set(SetStampedTable& t, const Key* keys, std::uint64_t n) noexcept {
  reclaim_versions(t, keys, n);
}
inline void reclaim_versions_hash_map(MapStampedTable& t, const Key* keys, std::uint64_t n) noexcept {
  reclaim_versions(t, keys, n);
}

}  // namespace vk

#endif
