// The publish and reclaim steps of the stamped ordered stores' commits,
// shared by participant commits, one-key writes and one-shot batches.
//
// publish: gives each key's version of the committer's sequence number the
// commit stamp and keeps the tree's live count right (+1 for a key that
// becomes present at the newest committed state, -1 for one that stops
// being present). A version that is missing is skipped.
// reclaim: for each key just committed, drops the versions that no reader
// can see any more. With H the clock's horizon (read once), the keeper is
// the version with the greatest stamp <= H (the first of equal stamps);
// every version with stamp <= H goes except the keeper, which goes too when
// it erases the key. Versions above H, pending ones included, stay. Only the
// committed keys are reclaimed; there is no background sweep.
//
// Thread-safety: the caller holds the writer side of the tree's store or
// partition lock. Held objects: reclaim unlinks what it drops into the
// caller's RetiredVersions, freed after the caller leaves its locks and pin.
// Neither step allocates or fails.
#ifndef VELLUMKEEP_ENGINE_ORDERED_STAMPED_ORDERED_PUBLISH_H
#define VELLUMKEEP_ENGINE_ORDERED_STAMPED_ORDERED_PUBLISH_H

#include <cstdint>

#include "engine/common/commit_clock.h"
#include "engine/common/key.h"
#include "engine/common/stamps.h"
#include "engine/ordered/stamped_ordered_store.h"
#include "engine/ordered/version_tree.h"

namespace vk {

template <bool M>
void publish_version(StampedTree<M>& t, const Key& key, SequenceNumber seq, Stamp stamp) noexcept {
  VersionNode<M>* mine = find_own_version(t.versions, key, seq);
  if (mine == nullptr) return;
  const bool before = find_visible_version(t.versions, key, latest_committed_stamp) != nullptr;
  mine->stamp = stamp;
  const bool after = find_visible_version(t.versions, key, latest_committed_stamp) != nullptr;
  if (after && !before) {
    ++t.live_count;
  } else if (before && !after) {
    --t.live_count;
  }
}

template <bool M>
void publish_versions(StampedTree<M>& t, const Key* keys, std::uint64_t n, SequenceNumber seq,
                      Stamp stamp) noexcept {
  for (std::uint64_t i = 0; i < n; ++i) publish_version(t, keys[i], seq, stamp);
}

// One key at horizon h.
template <bool M>
void reclaim_version(StampedTree<M>& t, const Key& key, Stamp h, RetiredVersions<M>& retired) noexcept {
  VersionTree<M>& versions = t.versions;
  VersionNode<M>* first = avl_subtree_lower_bound(versions.root, key, versions.less);
  VersionNode<M>* keep = nullptr;
  for (VersionNode<M>* n = first; n != nullptr && avl_same_key(versions.less, key, *n); n = avl_next(n)) {
    if (version_beats(keep, n->stamp, h)) keep = n;
  }
  if (keep == nullptr) return;
  // Unlinking never moves another node, so the successor taken first stays
  // valid.
  VersionNode<M>* n = first;
  while (n != nullptr && avl_same_key(versions.less, key, *n)) {
    VersionNode<M>* next = avl_next(n);
    if (n->stamp <= h && (n != keep || n->erased != 0)) {
      VersionNode<M>* out = avl_tree_unlink(versions, probe_of(*n));
      if (out != nullptr) retire_version(retired, out);
    }
    n = next;
  }
}

template <bool M>
void reclaim_versions(StampedTree<M>& t, const Key* keys, std::uint64_t n, RetiredVersions<M>& retired) noexcept {
  const Stamp h = read_horizon(*t.clock);
  for (std::uint64_t i = 0; i < n; ++i) reclaim_version(t, keys[i], h, retired);
}

inline void publish_set_versions(SetStampedTree& t, const Key* keys, std::uint64_t n, SequenceNumber seq,
                                 Stamp stamp) noexcept {
  publish_versions(t, keys, n, seq, stamp);
}
inline void publish_map_versions(MapStampedTree& t, const Key* keys, std::uint64_t n, SequenceNumber seq,
                                 Stamp stamp) noexcept {
  publish_versions(t, keys, n, seq, stamp);
}
inline void reclaim_set_versions(SetStampedTree& t, const Key* keys, std::uint64_t n,
                                 RetiredVersions<false>& retired) noexcept {
  reclaim_versions(t, keys, n, retired);
}
inline void reclaim_map_versions(MapStampedTree& t, const Key* keys, std::uint64_t n,
                                 RetiredVersions<true>& retired) noexcept {
  reclaim_versions(t, keys, n, retired);
}

}  // namespace vk

#endif
