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
// it erases the key. Versions above H, pending ones included, stay.
// deferred keys: a key whose reclaim leaves what a higher horizon would
// drop is queued on its tree (deferred_reclaims.h), and every writer of the
// tree drains a bounded number of queue entries the horizon has reached,
// so a key that is never written again (a popped queue head) still loses
// its old versions and erase marker once no reader needs them. Removals
// that walk over runs nobody sees reclaim those runs too
// (visible_cursor_skip_reclaiming). A store that is not written again after
// its last long reader ended is drained by the thread that ended it, in
// slices (drain_deferred_slice). There is no background sweep.
//
// Thread-safety: the caller holds the writer side of the tree's store or
// partition lock. Held objects: reclaim unlinks what it drops into the
// caller's RetiredVersions, freed after the caller leaves its locks and pin
// (so extra versions drained need no room reserved anywhere). Neither step
// fails: queueing a key may allocate, and when it cannot, the key is simply
// not queued and waits for its next write.
#ifndef VELLUMKEEP_ENGINE_ORDERED_STAMPED_ORDERED_PUBLISH_H
#define VELLUMKEEP_ENGINE_ORDERED_STAMPED_ORDERED_PUBLISH_H

#include <cstdint>

#include "engine/common/commit_clock.h"
#include "engine/common/key.h"
#include "engine/common/stamps.h"
#include "engine/common/deferred_reclaims.h"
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

namespace stamped_publish_detail {

// What one operation may drain from its tree's deferred keys: a few for
// each key it committed and a few besides, so the backlog a long reader
// left behind shrinks faster than new entries come once the horizon moves
// (an operation queues at most one entry per key it commits).
inline constexpr std::uint64_t drain_per_operation = 2;
inline constexpr std::uint64_t drain_per_key = 2;

// The run of `key` that starts at `first` (its first node), reclaimed at h
// as reclaim says. `key` may be a node's own: what is dropped stays
// allocated, on `retired`, until the caller frees it. Answers the stamp
// from which a later reclaim would drop more (the greatest committed stamp
// left, when at least two committed versions are left or the one left
// erases the key), or 0 when none would before the key is written again.
template <bool M>
Stamp reclaim_run(StampedTree<M>& t, VersionNode<M>* first, const Key& key, Stamp h,
                  RetiredVersions<M>& retired) noexcept {
  VersionTree<M>& versions = t.versions;
  VersionNode<M>* keep = nullptr;
  for (VersionNode<M>* n = first; n != nullptr && avl_same_key(versions.less, key, *n); n = avl_next(n)) {
    if (version_beats(keep, n->stamp, h)) keep = n;
  }
  std::uint64_t committed_left = 0;
  Stamp newest_left = 0;
  bool newest_erases = false;
  // Unlinking never moves another node, so the successor taken first stays
  // valid.
  VersionNode<M>* n = first;
  while (n != nullptr && avl_same_key(versions.less, key, *n)) {
    VersionNode<M>* next = avl_next(n);
    if (keep != nullptr && n->stamp <= h && (n != keep || n->erased != 0)) {
      VersionNode<M>* out = avl_tree_unlink(versions, probe_of(*n));
      if (out != nullptr) retire_version(retired, out);
    } else if (n->stamp != pending_stamp) {
      ++committed_left;
      if (committed_left == 1 || n->stamp > newest_left) {
        newest_left = n->stamp;
        newest_erases = n->erased != 0;
      }
    }
    n = next;
  }
  return committed_left >= 2 || (committed_left == 1 && newest_erases) ? newest_left : 0;
}

// One key at h, queued for nothing.
template <bool M>
void reclaim_key_once(StampedTree<M>& t, const Key& key, Stamp h, RetiredVersions<M>& retired) noexcept {
  VersionNode<M>* first = avl_subtree_lower_bound(t.versions.root, key, t.versions.less);
  if (first != nullptr && avl_same_key(t.versions.less, key, *first)) (void)reclaim_run(t, first, key, h, retired);
}

}  // namespace stamped_publish_detail

// One key at horizon h. What a higher horizon would still drop waits in the
// tree's deferred keys; when the entry cannot be had it waits for the key's
// next write instead, and the reclaim is done all the same.
template <bool M>
void reclaim_version(StampedTree<M>& t, const Key& key, Stamp h, RetiredVersions<M>& retired) noexcept {
  VersionNode<M>* first = avl_subtree_lower_bound(t.versions.root, key, t.versions.less);
  if (first == nullptr || !avl_same_key(t.versions.less, key, *first)) return;
  const Stamp later = stamped_publish_detail::reclaim_run(t, first, key, h, retired);
  if (later != 0) (void)defer_reclaim(t.deferred, key, later);
}

// The oldest deferred keys whose stamp the horizon (read here) has reached,
// reclaimed and dropped from the queue: at most a budget for an operation
// that committed keys_written keys. An entry is not queued again: what its
// key gained since it was queued came with writes that queued their own.
template <bool M>
std::uint64_t drain_deferred_slice(StampedTree<M>& t, std::uint64_t limit, RetiredVersions<M>& retired,
                                   BlocksToFree* frees = nullptr) noexcept;

template <bool M>
void drain_deferred_reclaims(StampedTree<M>& t, std::uint64_t keys_written, RetiredVersions<M>& retired) noexcept {
  using namespace stamped_publish_detail;
  if (t.deferred.size == 0) return;
  std::uint64_t budget = drain_per_operation;
  budget += keys_written > (UINT64_MAX - budget) / drain_per_key ? UINT64_MAX - budget : keys_written * drain_per_key;
  (void)drain_deferred_slice(t, budget, retired);
}

// At most `limit` of the oldest deferred keys the horizon (read here) has
// reached, reclaimed and dropped from the queue; answers how many. The
// writers' drain above, and with `frees` an idle drain's slice
// (deferred_reclaims.h), whose emptied ring goes there to be freed after
// the lock.
template <bool M>
std::uint64_t drain_deferred_slice(StampedTree<M>& t, std::uint64_t limit, RetiredVersions<M>& retired,
                                   BlocksToFree* frees) noexcept {
  using namespace stamped_publish_detail;
  DeferredReclaims& q = t.deferred;
  if (q.size == 0) return 0;
  const Stamp h = read_horizon(*t.clock);
  std::uint64_t drained = 0;
  for (const DeferredReclaim* e = deferred_head(q); e != nullptr && e->stamp <= h && drained < limit;
       e = deferred_head(q)) {
    reclaim_key_once(t, e->key, h, retired);
    pop_deferred_head(q);
    ++drained;
  }
  settle_after_drain(q, drained, frees);
  return drained;
}

// The keys just committed at the horizon (read once), then the tree's
// deferred keys within the budget for n keys.
template <bool M>
void reclaim_versions(StampedTree<M>& t, const Key* keys, std::uint64_t n, RetiredVersions<M>& retired) noexcept {
  const Stamp h = read_horizon(*t.clock);
  for (std::uint64_t i = 0; i < n; ++i) reclaim_version(t, keys[i], h, retired);
  drain_deferred_reclaims(t, n, retired);
}

// As visible_cursor_skip_invisible (the cursor is on t's versions), for a
// caller that holds t's writer side: each run passed over, which no reader
// at the cursor's stamp sees, is reclaimed at horizon h on the way. The run
// the cursor stops at, and every node after it, stay where they were.
template <bool M>
void visible_cursor_skip_reclaiming(VisibleCursor<M>& c, StampedTree<M>& t, Stamp h,
                                    RetiredVersions<M>& retired) noexcept {
  while (c.visible == nullptr && c.group.node != nullptr) {
    VersionNode<M>* const run = c.group.node;
    VersionNode<M>* const next = c.scan.node;
    (void)stamped_publish_detail::reclaim_run(t, run, run->key, h, retired);
    c.group.node = next;
    visible_cursor_reload(c);
  }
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
