// Scans of the partitioned ordered stores: one merge over the sixteen
// partitions (partition_merge.h) under all their reader sides, whatever the
// bounds, each a template over the node layout and, for stamped stores,
// over whether reads are recorded; the named functions are the slots.
//
// With neither bound a serializable scan records no window: it marks every
// partition wholly read, which covers whatever the merge looked at.
#include "engine/ordered/partitioned_ordered_scans.h"

#include "engine/common/partitions.h"
#include "engine/ordered/monotonic_ordered_partitioned.h"
#include "engine/ordered/monotonic_tree_store.h"
#include "engine/ordered/partition_merge.h"
#include "engine/ordered/scan_sink.h"
#include "engine/ordered/stamped_ordered_participant.h"
#include "engine/ordered/stamped_ordered_store.h"

namespace vk {

namespace {

// The merge of [start, stop) into the sink under the reader sides of all
// sixteen partitions. A recording failure is answered before the sink's
// status.
template <bool M, class View>
Status merge_scan(View& view, PartitionLocks& locks, const Key* start, const Key* stop, std::int64_t limit,
                  PairList& out) noexcept {
  Status sink_status = success_k;
  ScanSink sink{&out, &limit, &sink_status};
  MergeOutcome r;
  {
    AllPartitionsReadGuard all(locks);
    r = merge_partitions(view, start, stop,
                         [&sink](unsigned, const VersionEntry<M>& v) { return scan_collect<M>(&sink, v); });
  }
  if (r.recorded != success_k) return r.recorded;
  return sink_status;
}

// --- stamped -----------------------------------------------------------------------------

template <bool M, bool Ser>
Status scan_stamped(PartitionedSortedParticipantState<M>& p, const Key* start, const Key* stop,
                    std::int64_t limit, PairList& out) noexcept {
  refresh_sorted_partitioned_snapshot(p);
  if constexpr (Ser) {
    for (unsigned q = 0; q < partition_count; ++q) touch_partition_for_read(p, q);
    if (start == nullptr && stop == nullptr) {
      for (SortedParticipantState<M>& slot : p.slots) {
        if (slot.read_set_state == sorted_read_set_complete) slot.read_set_state = sorted_read_set_whole_store;
      }
      StampedMergeView<M, false> view{p};
      return merge_scan<M>(view, p.store->locks, start, stop, limit, out);
    }
  }
  StampedMergeView<M, Ser> view{p};
  return merge_scan<M>(view, p.store->locks, start, stop, limit, out);
}

template <bool M, bool Ser>
Status txn_scan_stamped(OperationGuard* g, void* ph, const Key* start, const Key* stop, std::int64_t limit,
                        PairList* out) noexcept {
  GuardPin pin(g);
  return scan_stamped<M, Ser>(*static_cast<PartitionedSortedParticipantState<M>*>(ph), start, stop, limit, *out);
}

// The temporary participant's registered reader keeps the versions of its
// snapshot from being reclaimed while the scan runs. What it would record
// is thrown away with it, so it records nothing (a store scan then never
// answers 12 for a read set nobody validates). It is never staged, so its
// teardown retires nothing; the list is freed after the pin all the same.
template <bool M>
Status scan_store_stamped(OperationGuard* g, void* h, const Key* start, const Key* stop, std::int64_t limit,
                          PairList* out) noexcept {
  PartitionedStampedTreeStore<M>& s = *static_cast<PartitionedStampedTreeStore<M>*>(h);
  RetiredVersions<M> retired;
  Status status;
  {
    GuardPin pin(g);
    PartitionedSortedParticipantState<M> temp;
    const Status opened = open_partitioned_sorted_participant<M>(s, temp);
    if (opened != success_k) return opened;
    status = scan_stamped<M, false>(temp, start, stop, limit, *out);
    destroy_partitioned_sorted_participant<M>(temp, retired);
  }
  free_retired_versions(retired);
  return status;
}

// --- read_committed ------------------------------------------------------------------------

template <bool M>
Status txn_scan_rc(OperationGuard* g, void* ph, const Key* start, const Key* stop, std::int64_t limit,
                   PairList* out) noexcept {
  GuardPin pin(g);
  auto& p = *static_cast<PartitionedMonotonicTreeParticipantState<M>*>(ph);
  RcMergeView<M> view{p};
  return merge_scan<M>(view, p.store->locks, start, stop, limit, *out);
}

// The temporary participant has no pending writes: the view is the newest
// committed state. It is never staged, so its teardown takes no lock and
// drops nothing of the store's.
template <bool M>
Status scan_store_rc(OperationGuard* g, void* h, const Key* start, const Key* stop, std::int64_t limit,
                     PairList* out) noexcept {
  PartitionedMonotonicTreeStore<M>& s = *static_cast<PartitionedMonotonicTreeStore<M>*>(h);
  PartitionedMonotonicTreeParticipantState<M> temp;
  Status status;
  {
    GuardPin pin(g);
    const Status opened = open_rc_sorted_participant<M>(s, temp);
    if (opened != success_k) return opened;
    RcMergeView<M> view{temp};
    status = merge_scan<M>(view, s.locks, start, stop, limit, *out);
  }
  destroy_rc_sorted_participant<M>(temp);
  return status;
}

}  // namespace

Status sorted_set_stamped_partitioned_scan_ser_sser(OperationGuard* g, void* h, const Key* start,
                                                    const Key* stop, std::int64_t limit, PairList* out) noexcept {
  return scan_store_stamped<false>(g, h, start, stop, limit, out);
}
Status sorted_map_stamped_partitioned_scan_ser_sser(OperationGuard* g, void* h, const Key* start,
                                                    const Key* stop, std::int64_t limit, PairList* out) noexcept {
  return scan_store_stamped<true>(g, h, start, stop, limit, out);
}
Status sorted_set_stamped_partitioned_scan_si(OperationGuard* g, void* h, const Key* start, const Key* stop,
                                              std::int64_t limit, PairList* out) noexcept {
  return scan_store_stamped<false>(g, h, start, stop, limit, out);
}
Status sorted_map_stamped_partitioned_scan_si(OperationGuard* g, void* h, const Key* start, const Key* stop,
                                              std::int64_t limit, PairList* out) noexcept {
  return scan_store_stamped<true>(g, h, start, stop, limit, out);
}
Status sorted_set_stamped_partitioned_txn_scan_ser_sser(OperationGuard* g, void* ph, const Key* start,
                                                        const Key* stop, std::int64_t limit,
                                                        PairList* out) noexcept {
  return txn_scan_stamped<false, true>(g, ph, start, stop, limit, out);
}
Status sorted_map_stamped_partitioned_txn_scan_ser_sser(OperationGuard* g, void* ph, const Key* start,
                                                        const Key* stop, std::int64_t limit,
                                                        PairList* out) noexcept {
  return txn_scan_stamped<true, true>(g, ph, start, stop, limit, out);
}
Status sorted_set_stamped_partitioned_txn_scan_si(OperationGuard* g, void* ph, const Key* start,
                                                  const Key* stop, std::int64_t limit, PairList* out) noexcept {
  return txn_scan_stamped<false, false>(g, ph, start, stop, limit, out);
}
Status sorted_map_stamped_partitioned_txn_scan_si(OperationGuard* g, void* ph, const Key* start,
                                                  const Key* stop, std::int64_t limit, PairList* out) noexcept {
  return txn_scan_stamped<true, false>(g, ph, start, stop, limit, out);
}

Status rc_sorted_scan(OperationGuard* g, void* h, const Key* start, const Key* stop, std::int64_t limit,
                      PairList* out) noexcept {
  return scan_store_rc<false>(g, h, start, stop, limit, out);
}
Status rc_sorted_map_scan(OperationGuard* g, void* h, const Key* start, const Key* stop, std::int64_t limit,
                          PairList* out) noexcept {
  return scan_store_rc<true>(g, h, start, stop, limit, out);
}
Status rc_sorted_txn_scan(OperationGuard* g, void* ph, const Key* start, const Key* stop, std::int64_t limit,
                          PairList* out) noexcept {
  return txn_scan_rc<false>(g, ph, start, stop, limit, out);
}
Status rc_sorted_map_txn_scan(OperationGuard* g, void* ph, const Key* start, const Key* stop,
                              std::int64_t limit, PairList* out) noexcept {
  return txn_scan_rc<true>(g, ph, start, stop, limit, out);
}

}  // namespace vk
