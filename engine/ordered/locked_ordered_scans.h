// The scan and txn_scan slots of the 'locked' ordered stores: the live
// members (sets) or (key, value) pairs (maps) of the half-open window
// [start, stop) in key order, at most `limit` of them (-1: no limit),
// appended to the caller's list (ScanSink, scan_sink.h). A null bound is
// open; a start not below the stop gives nothing.
//
//   monotonic (records 16, 26)     store: LockedMonotonicTreeStore,
//                                  participant: MavParticipant; the view is
//                                  the newest committed versions, under the
//                                  participant's own pending writes
//   stamped (19, 20, 22, 23, 29, 31)
//                                  store: LockedStampedTreeStore,
//                                  participant: LockedStampedTreeParticipant;
//                                  the view is the versions visible at the
//                                  participant's snapshot, under its pending
//                                  writes. The _ser_sser forms record what
//                                  they read: the requested window (even
//                                  when the limit cuts the list short), or
//                                  with neither bound the whole-store mark;
//                                  the _si forms record nothing.
//
// txn_scan reads through the participant, staged or not (a staged one has
// no pending writes left, so it reads the committed view). scan reads the
// store alone through a temporary participant opened and torn down in the
// call (a stamped one registers a reader at the watermark for the scan's
// length); what it records is discarded with it.
//
// Statuses: 0, or 12 when an entry cannot be copied (the entries appended
// before stay in the list, for the caller to discard) or a window cannot be
// recorded (the scan still completes; the read set is left degraded, so
// validation refuses unless nothing has committed since the snapshot).
//
// Thread-safety: the whole walk runs under one hold of the store's reader
// lock, so the list reflects one committed state; a store-level scan takes
// the writer side briefly before it, to open its participant. The guard is
// pinned first and left last; the temporary participant is torn down after
// the reader lock is released. No scan drops a held object: map values are
// copied with a new reference under the reader lock, and nothing leaves the
// store. A participant is used by one thread at a time.
#ifndef VELLUMKEEP_ENGINE_ORDERED_LOCKED_ORDERED_SCANS_H
#define VELLUMKEEP_ENGINE_ORDERED_LOCKED_ORDERED_SCANS_H

#include <cstdint>

#include "engine/common/growable_array.h"
#include "engine/common/key.h"
#include "engine/common/operation_guard.h"
#include "engine/common/status.h"

namespace vk {

Status sorted_set_monotonic_locked_scan(OperationGuard* g, void* h, const Key* start, const Key* stop,
                                        std::int64_t limit, PairList* out) noexcept;
Status sorted_map_monotonic_locked_scan(OperationGuard* g, void* h, const Key* start, const Key* stop,
                                        std::int64_t limit, PairList* out) noexcept;
Status sorted_set_monotonic_locked_txn_scan(OperationGuard* g, void* ph, const Key* start, const Key* stop,
                                            std::int64_t limit, PairList* out) noexcept;
Status sorted_map_monotonic_locked_txn_scan(OperationGuard* g, void* ph, const Key* start, const Key* stop,
                                            std::int64_t limit, PairList* out) noexcept;

Status sorted_set_stamped_locked_scan_si(OperationGuard* g, void* h, const Key* start, const Key* stop,
                                         std::int64_t limit, PairList* out) noexcept;
Status sorted_map_stamped_locked_scan_si(OperationGuard* g, void* h, const Key* start, const Key* stop,
                                         std::int64_t limit, PairList* out) noexcept;
Status sorted_set_stamped_locked_scan_ser_sser(OperationGuard* g, void* h, const Key* start, const Key* stop,
                                               std::int64_t limit, PairList* out) noexcept;
Status sorted_map_stamped_locked_scan_ser_sser(OperationGuard* g, void* h, const Key* start, const Key* stop,
                                               std::int64_t limit, PairList* out) noexcept;

Status sorted_set_stamped_locked_txn_scan_si(OperationGuard* g, void* ph, const Key* start, const Key* stop,
                                             std::int64_t limit, PairList* out) noexcept;
Status sorted_map_stamped_locked_txn_scan_si(OperationGuard* g, void* ph, const Key* start, const Key* stop,
                                             std::int64_t limit, PairList* out) noexcept;
Status sorted_set_stamped_locked_txn_scan_ser_sser(OperationGuard* g, void* ph, const Key* start,
                                                   const Key* stop, std::int64_t limit, PairList* out) noexcept;
Status sorted_map_stamped_locked_txn_scan_ser_sser(OperationGuard* g, void* ph, const Key* start,
                                                   const Key* stop, std::int64_t limit, PairList* out) noexcept;

}  // namespace vk

#endif
