// The partitioned SortedSet families' hooks for the batched walks
// (sorted_set_walks.h) and the slots named after them.
//
// Reading A: the least key and each batch are one merge over the sixteen
// partitions of the walk's participant on A (its pending writes, none here,
// over the committed state it sees), under one hold of all sixteen reader
// sides each. The least key is a merge from the open start that stops at
// its first key; a batch is a merge from the start key, inclusive, that
// stops when key_batch_append does. The serializable and strict merges
// record per partition, as a transaction's scan would (partition_merge.h).
// A recording that fails ends the walk with 12 once the locks are
// released; the batch collected under that hold is not probed.
//
// Probing B: the participant's txn_contains worker, under the reader side
// of the probed key's partition alone (recording a point read in the
// serializable forms).
//
// Writing the result: a copy of the key, made with no lock held, goes
// through the result store's own put, which takes the key's partition as
// writer, writes the one-key write committed at once (stamped: published
// under its own stamp, the strict form waiting until it is visible;
// read_committed: the direct chain write) and raises the partition's write
// counter on release, also when the write failed.
#include "engine/ordered/partitioned_sorted_set_algebra.h"

#include "engine/common/key.h"
#include "engine/common/partitions.h"
#include "engine/common/results.h"
#include "engine/ordered/monotonic_ordered_partitioned.h"
#include "engine/ordered/monotonic_tree_store.h"
#include "engine/ordered/partition_merge.h"
#include "engine/ordered/rc_partitioned_ordered_store.h"
#include "engine/ordered/sorted_set_walks.h"
#include "engine/ordered/stamped_ordered_participant.h"
#include "engine/ordered/stamped_ordered_store.h"
#include "engine/ordered/stamped_partitioned_ordered_store.h"

namespace vk {

namespace {

// A copy of k into start; a failed copy leaves its status in the batch and
// start as it was.
inline void copy_start_key(Key& start, const Key& k, KeyBatch& batch) noexcept {
  KeyResult copy = copy_key_to_result(k);
  if (copy.status != success_k) {
    batch.copy_status = copy.status;
    return;
  }
  move_assign_key(start, copy.key);
}

// A failed recording; the merge itself cannot fail.
inline Status merge_status(const MergeOutcome& r) noexcept { return r.recorded; }

// A's least live key over all sixteen partitions, under all their reader
// sides: a merge from the open start that ends at its first key.
template <class View>
Status least_live_key_across_partitions(View& view, PartitionLocks& locks, Key& start, KeyBatch& batch,
                                        bool& found) noexcept {
  MergeOutcome r;
  {
    AllPartitionsReadGuard all(locks);
    r = merge_partitions(view, nullptr, nullptr, [&](unsigned, const SetVersionEntry& v) {
      found = true;
      copy_start_key(start, v.key, batch);
      return 1;
    });
  }
  return merge_status(r);
}

// A's live keys from start on, inclusive, offered to the batch until it
// answers stop, under all sixteen reader sides.
template <class View>
Status merge_partitions_batch_from(View& view, PartitionLocks& locks, const Key& start, KeyBatch& batch) noexcept {
  MergeOutcome r;
  {
    AllPartitionsReadGuard all(locks);
    r = merge_partitions(view, &start, nullptr,
                         [&batch](unsigned, const SetVersionEntry& v) { return key_batch_append(batch, v.key) ? 1 : 0; });
  }
  return merge_status(r);
}

// The result store's put on a copy of k; the sink keeps the first failure
// and later emits of the call do nothing.
template <Status (*Put)(OperationGuard*, void*, Key&, Value*) noexcept>
void emit_through_put(SetAlgebraSink& sink, const Key& k) noexcept {
  if (*sink.status != success_k) return;
  Key copy;
  if (copy_construct_key(&copy, k) != success_k) {
    *sink.status = out_of_memory_heap_k;
    return;
  }
  const Status st = Put(nullptr, sink.result, copy, nullptr);
  destroy_key(copy);
  *sink.status = st;
}

// --- stamped ---------------------------------------------------------------------------

void emit_partitioned_sorted_member(SetAlgebraSink& sink, const Key& k) noexcept {
  emit_through_put<sorted_set_stamped_partitioned_put_si_ser>(sink, k);
}
void emit_partitioned_sorted_member_waiting(SetAlgebraSink& sink, const Key& k) noexcept {
  emit_through_put<sorted_set_stamped_partitioned_put_sser>(sink, k);
}

// Ser: reads recorded (serializable, strict_serializable); Wait: the strict
// result write.
template <bool Ser, bool Wait>
struct StampedPartitionedWalk {
  using Store = PartitionedStampedTreeSetStore;
  using Participant = PartitionedSortedSetParticipantState;

  static Status open(Store& s, Participant& p) noexcept { return open_partitioned_sorted_participant<false>(s, p); }
  // Never staged, so nothing leaves the partitions.
  static void close(Participant& p) noexcept {
    RetiredVersions<false> retired;
    destroy_partitioned_sorted_participant<false>(p, retired);
    free_retired_versions(retired);
  }
  // As every participant read: the snapshot brought past the participant's
  // own commit (a walk's never commits) and, when reads are recorded, every
  // partition touched before the merge reads them all.
  static void prepare(Participant& p) noexcept {
    refresh_sorted_partitioned_snapshot(p);
    if constexpr (Ser) {
      for (unsigned q = 0; q < partition_count; ++q) touch_partition_for_read(p, q);
    }
  }
  static Status first_key(Participant& p, Key& start, KeyBatch& batch, bool& found) noexcept {
    prepare(p);
    StampedMergeView<false, Ser> view{p};
    return least_live_key_across_partitions(view, p.store->locks, start, batch, found);
  }
  static Status collect(Participant& p, const Key& start, KeyBatch& batch) noexcept {
    prepare(p);
    StampedMergeView<false, Ser> view{p};
    return merge_partitions_batch_from(view, p.store->locks, start, batch);
  }
  static BoolResult probe(Participant& p, const Key& k) noexcept {
    return sorted_txn_contains_partitioned<false, Ser>(p, k);
  }
  static void emit(SetAlgebraSink& sink, const Key& k) noexcept {
    if constexpr (Wait) {
      emit_partitioned_sorted_member_waiting(sink, k);
    } else {
      emit_partitioned_sorted_member(sink, k);
    }
  }
  static std::uint64_t size(Store& s) noexcept { return sorted_set_stamped_partitioned_size(&s); }
};

using SnapshotWalk = StampedPartitionedWalk<false, false>;
using SerializableWalk = StampedPartitionedWalk<true, false>;
using StrictWalk = StampedPartitionedWalk<true, true>;

// --- read_committed ----------------------------------------------------------------------

void emit_rc_sorted_member(SetAlgebraSink& sink, const Key& k) noexcept {
  emit_through_put<sorted_set_rc_partitioned_put>(sink, k);
}

struct RcWalk {
  using Store = PartitionedMonotonicTreeSetStore;
  using Participant = PartitionedMonotonicTreeSetParticipantState;

  static Status open(Store& s, Participant& p) noexcept { return open_rc_sorted_set_participant(s, p); }
  static void close(Participant& p) noexcept { destroy_rc_sorted_set_participant(p); }
  static Status first_key(Participant& p, Key& start, KeyBatch& batch, bool& found) noexcept {
    RcMergeView<false> view{p};
    return least_live_key_across_partitions(view, p.store->locks, start, batch, found);
  }
  static Status collect(Participant& p, const Key& start, KeyBatch& batch) noexcept {
    RcMergeView<false> view{p};
    return merge_partitions_batch_from(view, p.store->locks, start, batch);
  }
  static BoolResult probe(Participant& p, const Key& k) noexcept { return sorted_txn_contains_rc<false>(p, k); }
  static void emit(SetAlgebraSink& sink, const Key& k) noexcept { emit_rc_sorted_member(sink, k); }
  static std::uint64_t size(Store& s) noexcept { return sorted_set_rc_partitioned_size(&s); }
};

}  // namespace

Status sorted_set_monotonic_partitioned_set_algebra(OperationGuard* g, void* a, void* b, void* r,
                                                    std::uint8_t op) noexcept {
  return sorted_set_walks::set_algebra<RcWalk>(g, a, b, r, op);
}
BoolResult sorted_set_monotonic_partitioned_is_subset(void* a, void* b) noexcept {
  return sorted_set_walks::is_subset<RcWalk>(a, b);
}
BoolResult sorted_set_monotonic_partitioned_isdisjoint(void* a, void* b) noexcept {
  return sorted_set_walks::isdisjoint<RcWalk>(a, b);
}

Status sorted_set_stamped_partitioned_set_algebra_si(OperationGuard* g, void* a, void* b, void* r,
                                                     std::uint8_t op) noexcept {
  return sorted_set_walks::set_algebra<SnapshotWalk>(g, a, b, r, op);
}
Status sorted_set_stamped_partitioned_set_algebra_ser(OperationGuard* g, void* a, void* b, void* r,
                                                      std::uint8_t op) noexcept {
  return sorted_set_walks::set_algebra<SerializableWalk>(g, a, b, r, op);
}
Status sorted_set_stamped_partitioned_set_algebra_sser(OperationGuard* g, void* a, void* b, void* r,
                                                       std::uint8_t op) noexcept {
  return sorted_set_walks::set_algebra<StrictWalk>(g, a, b, r, op);
}
BoolResult sorted_set_stamped_partitioned_is_subset_si(void* a, void* b) noexcept {
  return sorted_set_walks::is_subset<SnapshotWalk>(a, b);
}
// The predicates write nothing, so serializable and strict share one walk.
BoolResult sorted_set_stamped_partitioned_is_subset_ser_sser(void* a, void* b) noexcept {
  return sorted_set_walks::is_subset<SerializableWalk>(a, b);
}
BoolResult sorted_set_stamped_partitioned_isdisjoint_si(void* a, void* b) noexcept {
  return sorted_set_walks::isdisjoint<SnapshotWalk>(a, b);
}
BoolResult sorted_set_stamped_partitioned_isdisjoint_ser_sser(void* a, void* b) noexcept {
  return sorted_set_walks::isdisjoint<SerializableWalk>(a, b);
}

}  // namespace vk
