// The scan and txn_scan slots of the 'partitioned' ordered stores: the live
// members (sets) or (key, value) pairs (maps) of the half-open window
// [start, stop) in ascending key order over the whole store, at most `limit`
// of them (-1: no limit), appended to the caller's list (ScanSink). A null
// bound is open; a start not below the stop gives nothing.
//
//   stamped (records 17, 18, 21, 24, 27, 30)
//                                  store: PartitionedStampedTreeStore,
//                                  participant:
//                                  PartitionedSortedParticipantState; the
//                                  view is the versions visible at the
//                                  participant's snapshot under its pending
//                                  writes. _ser_sser forms record per
//                                  partition what the merge read (windows
//                                  up to each partition's next key, point
//                                  reads), or with neither bound mark all
//                                  sixteen partitions wholly read; _si forms
//                                  record nothing.
//   read_committed (25, 28)        store: PartitionedMonotonicTreeStore,
//                                  participant:
//                                  PartitionedMonotonicTreeParticipantState;
//                                  the newest committed versions under the
//                                  participant's pending writes.
//
// Every scan, bounded or not, merges the sixteen partitions
// (partition_merge.h), so the list is in key order and a limit keeps the
// least keys. txn_scan reads through the participant, staged or not; scan
// through a temporary participant opened and torn down in the call (it
// raises every partition's write counter on open, as any participant
// open does).
//
// A serializable read after stage touches partitions that staged nothing:
// such a slot counts as staged as it is (touch_partition_for_read), so the
// commit validates its reads and unstage returns it like the others.
//
// Statuses: 0, or 12 when an entry cannot be copied (the scan stops;
// entries appended before stay in the list for the caller to discard) or a
// read cannot be recorded (the scan completes; that partition's read set is
// degraded, so validation refuses unless nothing has committed since the
// snapshot).
//
// Thread-safety: the merge runs under the reader sides of all sixteen
// partitions, taken 0 to 15 and released 15 to 0, so the list is one
// committed state. The guard is pinned first and left last; the snapshot
// refresh (which may wait for the participant's own last commit) runs
// before any partition lock; the temporary participant is opened before
// and torn down after the partition locks. No scan drops a held object.
#ifndef VELLUMKEEP_ENGINE_ORDERED_PARTITIONED_ORDERED_SCANS_H
#define VELLUMKEEP_ENGINE_ORDERED_PARTITIONED_ORDERED_SCANS_H

#include <cstdint>

#include "engine/common/growable_array.h"
#include "engine/common/key.h"
#include "engine/common/operation_guard.h"
#include "engine/common/status.h"

namespace vk {

Status sorted_set_stamped_partitioned_scan_ser_sser(OperationGuard* g, void* h, const Key* start,
                                                    const Key* stop, std::int64_t limit, PairList* out) noexcept;
Status sorted_map_stamped_partitioned_scan_ser_sser(OperationGuard* g, void* h, const Key* start,
                                                    const Key* stop, std::int64_t limit, PairList* out) noexcept;
Status sorted_set_stamped_partitioned_scan_si(OperationGuard* g, void* h, const Key* start, const Key* stop,
                                              std::int64_t limit, PairList* out) noexcept;
Status sorted_map_stamped_partitioned_scan_si(OperationGuard* g, void* h, const Key* start, const Key* stop,
                                              std::int64_t limit, PairList* out) noexcept;
Status sorted_set_stamped_partitioned_txn_scan_ser_sser(OperationGuard* g, void* ph, const Key* start,
                                                        const Key* stop, std::int64_t limit,
                                                        PairList* out) noexcept;
Status sorted_map_stamped_partitioned_txn_scan_ser_sser(OperationGuard* g, void* ph, const Key* start,
                                                        const Key* stop, std::int64_t limit,
                                                        PairList* out) noexcept;
Status sorted_set_stamped_partitioned_txn_scan_si(OperationGuard* g, void* ph, const Key* start,
                                                  const Key* stop, std::int64_t limit, PairList* out) noexcept;
Status sorted_map_stamped_partitioned_txn_scan_si(OperationGuard* g, void* ph, const Key* start,
                                                  const Key* stop, std::int64_t limit, PairList* out) noexcept;

Status rc_sorted_scan(OperationGuard* g, void* h, const Key* start, const Key* stop, std::int64_t limit,
                      PairList* out) noexcept;
Status rc_sorted_map_scan(OperationGuard* g, void* h, const Key* start, const Key* stop, std::int64_t limit,
                          PairList* out) noexcept;
Status rc_sorted_txn_scan(OperationGuard* g, void* ph, const Key* start, const Key* stop, std::int64_t limit,
                          PairList* out) noexcept;
Status rc_sorted_map_txn_scan(OperationGuard* g, void* ph, const Key* start, const Key* stop,
                              std::int64_t limit, PairList* out) noexcept;

}  // namespace vk

#endif
