// The batch write of the stamped ordered stores into one version tree,
// under its writer side, in the three steps of a commit: the run placed as
// pending versions of one sequence number (linked in one ordered pass,
// sorted_batch.h), published under the batch's one stamp, then its keys
// reclaimed. A locked store does all three in one hold; a partitioned one
// holds every partition the batch touches across all three, with one stamp
// drawn for all of them, so a reader sees the whole batch or none of it.
//
// Readers keep their snapshots: a batch only adds versions, and the
// reclaim drops only what no registered reader can see (stamped_ordered_
// publish.h), queueing what a later horizon will drop and draining the
// tree's deferred keys within the budget for the keys written. The batch
// never writes in place: it registers no reader, but a write in place is a
// one-key commit of its own stamp, and the batch's keys share one.
//
// Publication and reclaim look at a key's other versions only when it has
// any: a fresh key's version becomes visible alone (live count + 1) and
// has nothing to reclaim. taken[j] records which (1 alone, 2 beside older
// versions).
//
// Ownership: the versions take the batch's key copies and the elements'
// values (sorted_batch.h); what reclaim drops goes to the caller's
// RetiredVersions, freed after its locks and pin.
#ifndef VELLUMKEEP_ENGINE_ORDERED_STAMPED_BATCH_H
#define VELLUMKEEP_ENGINE_ORDERED_STAMPED_BATCH_H

#include <cstdint>
#include <cstring>
#include <new>

#include "engine/common/commit_clock.h"
#include "engine/common/stamps.h"
#include "engine/ordered/sorted_batch.h"
#include "engine/ordered/stamped_ordered_publish.h"
#include "engine/ordered/stamped_ordered_store.h"
#include "engine/ordered/stamped_ordered_write.h"
#include "engine/ordered/version_tree.h"

namespace vk {

namespace stamped_batch_detail {
inline constexpr std::uint8_t alone = 1;
inline constexpr std::uint8_t beside_others = 2;
}  // namespace stamped_batch_detail

// Sets: the members whose add changes nothing leave the run.
template <bool M>
void drop_unchanging_batch_adds(const StampedTree<M>& t, BatchRun<VersionNode<M>>& run) noexcept {
  if constexpr (!M) {
    keep_in_run(run, [&t](const Key& k) { return !set_add_changes_nothing(t, k); });
  } else {
    (void)t, (void)run;
  }
}

// The run's elements become pending versions of seq, linked into t.
template <bool M, class Item>
void place_batch_versions(StampedTree<M>& t, BatchRun<VersionNode<M>>& run, Item* items,
                          SequenceNumber seq) noexcept {
  using N = VersionNode<M>;
  for (std::uint64_t j = 0; j < run.size; ++j) {
    N* n = new (run.nodes[j]) N;
    n->key = run.keys[j];
    if constexpr (M) {
      Value& value = items[run.entries[j].at].value;
      n->value = value;
      take_moved_value(value);
    }
    n->seq = seq;
    n->erased = 0;
    n->stamp = pending_stamp;
    run.taken[j] = stamped_batch_detail::alone;
  }
  link_sorted_run(t.versions, run.nodes, run.size,
                  [&run](N*, std::uint64_t j) { run.taken[j] = stamped_batch_detail::beside_others; });
}

template <bool M>
void publish_batch_versions(StampedTree<M>& t, const BatchRun<VersionNode<M>>& run, Stamp stamp) noexcept {
  for (std::uint64_t j = 0; j < run.size; ++j) {
    VersionNode<M>* n = run.nodes[j];
    if (run.taken[j] == stamped_batch_detail::alone) {
      n->stamp = stamp;
      ++t.live_count;
    } else {
      publish_version(t, n->key, n->seq, stamp);
    }
  }
}

// After the commit ended, at the horizon read once.
template <bool M>
void reclaim_batch_versions(StampedTree<M>& t, const BatchRun<VersionNode<M>>& run,
                            RetiredVersions<M>& retired) noexcept {
  const Stamp h = read_horizon(*t.clock);
  for (std::uint64_t j = 0; j < run.size; ++j) {
    // The batch's own version is never dropped: it is the newest and
    // erases nothing, so its key stays valid for the walk.
    if (run.taken[j] == stamped_batch_detail::beside_others) reclaim_version(t, run.nodes[j]->key, h, retired);
  }
  drain_deferred_reclaims(t, run.size, retired);
}

}  // namespace vk

#endif
