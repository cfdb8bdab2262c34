// Scans of the locked ordered stores: one merged walk per family over a
// participant's view, under the store's reader lock, each a template over
// the node layout (and, for stamped stores, over whether reads are
// recorded); the named functions are the slots.
//
// Both families walk the pending tree and the committed side forward side by
// side and hand the lesser key on, so the list is in key order whatever the
// bounds; a key's pending node decides over its committed version (a
// pending erase hides it, a pending write shows its own value).
#include "engine/ordered/locked_ordered_scans.h"

#include "engine/common/lock_word.h"
#include "engine/ordered/monotonic_ordered_participant.h"
#include "engine/ordered/monotonic_ordered_ranges.h"
#include "engine/ordered/monotonic_ordered_staging.h"
#include "engine/ordered/monotonic_tree_store.h"
#include "engine/ordered/scan_sink.h"
#include "engine/ordered/stamped_merged_view.h"
#include "engine/ordered/stamped_ordered_participant.h"
#include "engine/ordered/stamped_ordered_store.h"
#include "engine/ordered/version_tree.h"

namespace vk {

namespace {

// --- monotonic ---------------------------------------------------------------------

// The caller holds the store's reader side.
template <bool M>
Status scan_view_mav(const MonotonicTreeParticipantState<M>& p, const Key* start, const Key* stop,
                     std::int64_t limit, PairList& out) noexcept {
  Status status = success_k;
  ScanSink sink{&out, &limit, &status};
  if (scan_sink_full(sink)) return success_k;
  for_each_live_key_monotonic<M>(p, start, stop, [&sink](const Key&, const VersionEntry<M>& live) {
    return scan_collect<M>(&sink, live) == 0;
  });
  return status;
}

template <bool M>
Status txn_scan_mav(OperationGuard* g, void* ph, const Key* start, const Key* stop, std::int64_t limit,
                    PairList* out) noexcept {
  MavParticipant<M>& p = *static_cast<MavParticipant<M>*>(ph);
  GuardPin pin(g);
  ReadGuard lock(p.store->lock);
  return scan_view_mav<M>(p.state, start, stop, limit, *out);
}

// The temporary participant has no pending writes: the view is the store's
// newest committed state. It is never staged, so its teardown takes no lock
// and drops nothing of the store's.
template <bool M>
Status scan_store_mav(OperationGuard* g, void* h, const Key* start, const Key* stop, std::int64_t limit,
                      PairList* out) noexcept {
  LockedMonotonicTreeStore<M>& s = *static_cast<LockedMonotonicTreeStore<M>*>(h);
  GuardPin pin(g);
  MavParticipant<M> temp = open_mav_sorted_participant<M>(s);
  if (temp.status != success_k) return temp.status;
  Status status;
  {
    ReadGuard lock(s.lock);
    status = scan_view_mav<M>(temp.state, start, stop, limit, *out);
  }
  destroy_mav_sorted_participant<M>(temp);
  return status;
}

// --- stamped -----------------------------------------------------------------------

// The pending tree merged with the versions visible at the snapshot. The
// caller holds the store's reader side.
template <bool M>
void walk_view_stamped(const SortedParticipantState<M>& s, const Key* start, const Key* stop,
                       ScanSink& sink) noexcept {
  if (scan_sink_full(sink)) return;
  for_each_live_key_stamped<M>(s, start, stop,
                               [&sink](const VersionNode<M>& v) { return scan_collect<M>(&sink, v) == 0; });
}

// A failure to record is answered in preference to the walk's status; the
// walk runs either way.
template <bool M, bool Ser>
Status scan_view_stamped(SortedParticipantState<M>& s, const Key* start, const Key* stop, std::int64_t limit,
                         PairList& out) noexcept {
  const Status recorded = Ser ? record_read_window(s, start, stop) : success_k;
  Status status = success_k;
  ScanSink sink{&out, &limit, &status};
  walk_view_stamped<M>(s, start, stop, sink);
  return recorded != success_k ? recorded : status;
}

template <bool M, bool Ser>
Status txn_scan_stamped(OperationGuard* g, void* ph, const Key* start, const Key* stop, std::int64_t limit,
                        PairList* out) noexcept {
  LockedStampedTreeParticipant<M>& p = *static_cast<LockedStampedTreeParticipant<M>*>(ph);
  GuardPin pin(g);
  ReadGuard lock(p.store->lock);
  return scan_view_stamped<M, Ser>(p.state, start, stop, limit, *out);
}

// The temporary participant's registered reader keeps the versions of its
// snapshot from being reclaimed while the scan runs. It is never staged, so
// its teardown retires nothing; the list is freed after the pin all the
// same.
template <bool M, bool Ser>
Status scan_store_stamped(OperationGuard* g, void* h, const Key* start, const Key* stop, std::int64_t limit,
                          PairList* out) noexcept {
  LockedStampedTreeStore<M>& s = *static_cast<LockedStampedTreeStore<M>*>(h);
  RetiredVersions<M> retired;
  Status status;
  {
    GuardPin pin(g);
    LockedStampedTreeParticipant<M> temp;
    const Status opened = open_locked_sorted_participant<M>(s, temp);
    if (opened != success_k) return opened;
    {
      ReadGuard lock(s.lock);
      status = scan_view_stamped<M, Ser>(temp.state, start, stop, limit, *out);
    }
    destroy_sorted_participant<M>(temp.state, retired);
  }
  free_retired_versions(retired);
  return status;
}

}  // namespace

Status sorted_set_monotonic_locked_scan(OperationGuard* g, void* h, const Key* start, const Key* stop,
                                        std::int64_t limit, PairList* out) noexcept {
  return scan_store_mav<false>(g, h, start, stop, limit, out);
}
Status sorted_map_monotonic_locked_scan(OperationGuard* g, void* h, const Key* start, const Key* stop,
                                        std::int64_t limit, PairList* out) noexcept {
  return scan_store_mav<true>(g, h, start, stop, limit, out);
}
Status sorted_set_monotonic_locked_txn_scan(OperationGuard* g, void* ph, const Key* start, const Key* stop,
                                            std::int64_t limit, PairList* out) noexcept {
  return txn_scan_mav<false>(g, ph, start, stop, limit, out);
}
Status sorted_map_monotonic_locked_txn_scan(OperationGuard* g, void* ph, const Key* start, const Key* stop,
                                            std::int64_t limit, PairList* out) noexcept {
  return txn_scan_mav<true>(g, ph, start, stop, limit, out);
}

Status sorted_set_stamped_locked_scan_si(OperationGuard* g, void* h, const Key* start, const Key* stop,
                                         std::int64_t limit, PairList* out) noexcept {
  return scan_store_stamped<false, false>(g, h, start, stop, limit, out);
}
Status sorted_map_stamped_locked_scan_si(OperationGuard* g, void* h, const Key* start, const Key* stop,
                                         std::int64_t limit, PairList* out) noexcept {
  return scan_store_stamped<true, false>(g, h, start, stop, limit, out);
}
Status sorted_set_stamped_locked_scan_ser_sser(OperationGuard* g, void* h, const Key* start, const Key* stop,
                                               std::int64_t limit, PairList* out) noexcept {
  return scan_store_stamped<false, true>(g, h, start, stop, limit, out);
}
Status sorted_map_stamped_locked_scan_ser_sser(OperationGuard* g, void* h, const Key* start, const Key* stop,
                                               std::int64_t limit, PairList* out) noexcept {
  return scan_store_stamped<true, true>(g, h, start, stop, limit, out);
}

Status sorted_set_stamped_locked_txn_scan_si(OperationGuard* g, void* ph, const Key* start, const Key* stop,
                                             std::int64_t limit, PairList* out) noexcept {
  return txn_scan_stamped<false, false>(g, ph, start, stop, limit, out);
}
Status sorted_map_stamped_locked_txn_scan_si(OperationGuard* g, void* ph, const Key* start, const Key* stop,
                                             std::int64_t limit, PairList* out) noexcept {
  return txn_scan_stamped<true, false>(g, ph, start, stop, limit, out);
}
Status sorted_set_stamped_locked_txn_scan_ser_sser(OperationGuard* g, void* ph, const Key* start,
                                                   const Key* stop, std::int64_t limit, PairList* out) noexcept {
  return txn_scan_stamped<false, true>(g, ph, start, stop, limit, out);
}
Status sorted_map_stamped_locked_txn_scan_ser_sser(OperationGuard* g, void* ph, const Key* start,
                                                   const Key* stop, std::int64_t limit, PairList* out) noexcept {
  return txn_scan_stamped<true, true>(g, ph, start, stop, limit, out);
}

}  // namespace vk
