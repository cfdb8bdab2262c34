// The hash engine's publish and reclaim steps of the commit protocol, shared
// by participant commits and one-key writes of stamped hash stores.
//
// publish: gives each staged key's pending version (found by key and the
// committer's sequence number) the commit stamp and keeps live_keys right.
// reclaim: for each key just committed, drops the versions no registered
// reader can see any more: among the versions at or below the clock's
// horizon H the newest stays (and goes too when it is an erase marker);
// versions above H, pending ones included, are never touched. Only the keys
// of the commit are reclaimed; there is no background sweep.
//
// Thread-safety: the caller holds the writer side of the table's store or
// partition lock. reclaim may drop held objects (map values): an operation
// on an 'object' store reserves releases on its guard pin first.
#ifndef VELLUMKEEP_ENGINE_HASH_VERSION_PUBLISH_H
#define VELLUMKEEP_ENGINE_HASH_VERSION_PUBLISH_H

#include <cstdint>

#include "engine/common/commit_clock.h"
#include "engine/common/key.h"
#include "engine/common/stamps.h"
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

// Reclaims one key at horizon h.
template <class E>
void reclaim_version(StampedTable<E>& t, const Key& key, std::uint64_t hash, Stamp h) noexcept {
  VersionTable<E>& versions = t.versions;
  if (versions.live_count == 0) return;
  KeyVersionSlots v;
  gather_version_slots(versions, key, hash, v);
  if (!v.overflow) {
    const E* keep = newest_gathered_at_or_before(versions, v, h);
    // Removing leaves tombstones, which keep the gathered slots valid.
    for (std::uint32_t i = 0; i < v.count; ++i) {
      const E& e = versions.entries[v.slot[i]];
      if (e.stamp <= h && (&e != keep || e.erased != 0)) table_remove_at(versions, v.slot[i]);
    }
    return;
  }
  const std::uint64_t first = table_probe_find(
      versions, hash, [&key](const E& e) { return key_equal(e.key, key); });
  if (first == versions.capacity) return;
  const E* keep = find_version_at_or_before(versions, key, hash, h);
  auto doomed = [keep, h](const E& e) {
    return e.stamp <= h && (&e != keep || e.erased != 0);
  };
  table_probe_visit(versions, key, hash, [&](E& e, std::uint64_t s) {
    if (s != first && doomed(e)) table_remove_at(versions, s);
    return false;
  });
  if (doomed(versions.entries[first])) table_remove_at(versions, first);
}

// The horizon is read once, before the first key.
template <class E>
void reclaim_versions(StampedTable<E>& t, const Key* keys, std::uint64_t n) noexcept {
  const Stamp h = read_horizon(*t.clock);
  for (std::uint64_t i = 0; i < n; ++i) reclaim_version(t, keys[i], hash_key(keys[i]), h);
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
