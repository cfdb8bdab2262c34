// try_write_key_at_once: the non-blocking form of write_key_at_once
// (stamped_ordered_write.h), for the point writes of a caller that holds the
// interpreter lock and so must never wait (ops_record.h's try_ slots) on a
// tree whose clock other writers share (a partitioned store's partitions).
//
// The prepared version is placed pending first, with the clock's word not
// held, so the one allocation never happens inside it. The whole commit
// (stamp, publication, watermark) then runs within one hold of the clock's
// word (ImmediateCommit, commit_clock.h), taken only if the word is free
// and, Wait ('strict_serializable'), only while no other commit is in
// flight: the write is then visible the moment it ends, so the strict form
// never waits for visibility. Where the word is not to be had the pending
// version leaves the tree again and the record gets its key and value back:
// 140, with the tree, its live count and the clock's stamps as they were
// (one sequence number spent, as on every failed write).
//
// The write in place (stamped_ordered_in_place.h) is tried first, with the
// clock's word only if it is free; where it cannot be had the path above
// follows, with the insert's node already placed when it got that far.
//
// Thread-safety: the caller holds the writer side of the tree's partition
// (or store) lock for the whole call, so no reader sees the pending version
// come and go. Failure: 12 only from the node's allocation, before anything
// is placed. Held objects: reclaimed versions go to the caller's
// RetiredVersions, freed after its locks and pin; a refused write drops
// nothing (key and value go back into the record).
#ifndef VELLUMKEEP_ENGINE_ORDERED_STAMPED_ORDERED_TRY_WRITE_H
#define VELLUMKEEP_ENGINE_ORDERED_STAMPED_ORDERED_TRY_WRITE_H

#include "engine/common/commit_clock.h"
#include "engine/common/key.h"
#include "engine/common/memory.h"
#include "engine/common/stamps.h"
#include "engine/common/status.h"
#include "engine/common/value.h"
#include "engine/ordered/stamped_ordered_in_place.h"
#include "engine/ordered/stamped_ordered_publish.h"
#include "engine/ordered/stamped_ordered_store.h"
#include "engine/ordered/stamped_ordered_write.h"
#include "engine/ordered/version_tree.h"

namespace vk {

// The record's contract is write_key_at_once's: `key` does the lookups and
// equals record.key without being it; on 0 the record's key and value are
// taken (a write in place leaves the key and the value it replaced in the
// record), on 12 and 140 they stay with the caller.
template <bool Wait, bool M>
Status try_write_key_at_once(StampedTree<M>& t, const Key& key, VersionEntry<M>& record,
                             RetiredVersions<M>& retired) noexcept {
  CommitClock& clock = *t.clock;
  const SequenceNumber seq = draw_sequence(clock);
  record.seq = seq;
  record.stamp = pending_stamp;
  using stamped_ordered_in_place::Outcome;
  const Outcome placed = stamped_ordered_in_place::place_write<true, M>(t, key, record, retired);
  if (placed == Outcome::written) return success_k;
  if (placed == Outcome::no_memory) return out_of_memory_heap_k;
  bool published = false;
  {
    ImmediateCommit commit(clock, Wait);
    if (commit.held()) {
      publish_version(t, key, seq, commit.stamp());
      published = true;
    }
  }
  if (!published) {
    // Found by the caller's equal key: the node's own key is moved out below.
    VersionNode<M>* mine = avl_tree_unlink(t.versions, VersionProbe{&key, seq});
    move_construct_key(&record.key, mine->key);
    if constexpr (M) move_construct_value(&record.value, mine->value);
    avl_node_destroy(*mine);
    engine_free(mine);
    return would_block_k;
  }
  reclaim_version(t, key, read_horizon(clock), retired);
  drain_deferred_reclaims(t, 1, retired);
  return success_k;
}

// The blocking or the non-blocking form, for slot bodies shared by both.
template <bool Wait, bool Try, bool M>
inline Status write_key_now(StampedTree<M>& t, const Key& key, VersionEntry<M>& record,
                            RetiredVersions<M>& retired) noexcept {
  if constexpr (Try) {
    return try_write_key_at_once<Wait, M>(t, key, record, retired);
  } else {
    return write_key_at_once<Wait, M>(t, key, record, retired);
  }
}

}  // namespace vk

#endif
