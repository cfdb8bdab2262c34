// The txn_erase_range slots of the locked ordered stores: one template per
// family over the node layout (and, stamped, the recording of reads), the
// cores in stamped_ordered_range_erase.h and monotonic_ordered_ranges.h.
#include "engine/ordered/locked_ordered_txn_range_erase.h"

#include "engine/common/growable_array.h"
#include "engine/common/lock_word.h"
#include "engine/common/validation_hold.h"
#include "engine/common/value.h"
#include "engine/ordered/monotonic_ordered_participant.h"
#include "engine/ordered/monotonic_ordered_ranges.h"
#include "engine/ordered/stamped_ordered_participant.h"
#include "engine/ordered/stamped_ordered_range_erase.h"

namespace vk {

namespace {

// M picks the node layout (true in the map slots) and Ser whether reads are recorded (true only in
// the _ser_sser slots); ph is cast unchecked, so it must be a participant of that same M.
template <bool M, bool Ser>
Status stamped_txn_erase_range(OperationGuard* g, void* ph, const Key* start, const Key* stop) noexcept {
  LockedStampedTreeParticipant<M>& p = *static_cast<LockedStampedTreeParticipant<M>*>(ph);
  // Values the staging displaces are gathered here and destroyed only after the block closes, so
  // none is freed under the writer lock or the pin.
  GrowableArray<Value> retired;
  Status st;
  {
    // The pin is taken before the lock, so at the block's end the lock is released first and the
    // pin left last.
    GuardPin pin(g);
    WriteGuard lock = writer_hold(p);
    // The window is collected and its tombstones staged under one writer hold, so both see the
    // same committed state; st carries the status out of the block.
    st = stage_range_erase<M, Ser>(p.state, start, stop, retired);
  }
  array_destroy(retired);
  return st;
}

template <bool M>
Status monotonic_txn_erase_range(OperationGuard* g, void* ph, const Key* start, const Key* stop) noexcept {
  MavParticipant<M>& p = *static_cast<MavParticipant<M>*>(ph);
  Status st;
  {
    GuardPin pin(g);
    WriteGuard lock = writer_hold(p);
    st = stage_range_erase_monotonic<M>(p.state, start, stop);
  }
  // The monotonic core keeps what it retired in the participant state; it is released here, after
  // the lock and pin.
  release_retired_values_monotonic(p.state);
  return st;
}

}  // namespace

// Each slot only fixes the template arguments: map or set layout and, for stamped slots, whether
// reads are recorded.
Status sorted_set_stamped_locked_txn_erase_range_ser_sser(OperationGuard* g, void* ph, const Key* start,
                                                          const Key* stop) noexcept {
  return stamped_txn_erase_range<false, true>(g, ph, start, stop);
}
Status sorted_map_stamped_locked_txn_erase_range_ser_sser(OperationGuard* g, void* ph, const Key* start,
                                                          const Key* stop) noexcept {
  return stamped_txn_erase_range<true, true>(g, ph, start, stop);
}
Status sorted_set_stamped_locked_txn_erase_range_si(OperationGuard* g, void* ph, const Key* start,
                                                    const Key* stop) noexcept {
  return stamped_txn_erase_range<false, false>(g, ph, start, stop);
}
Status sorted_map_stamped_locked_txn_erase_range_si(OperationGuard* g, void* ph, const Key* start,
                                                    const Key* stop) noexcept {
  return stamped_txn_erase_range<true, false>(g, ph, start, stop);
}
Status sorted_set_monotonic_locked_txn_erase_range(OperationGuard* g, void* ph, const Key* start,
                                                   const Key* stop) noexcept {
  return monotonic_txn_erase_range<false>(g, ph, start, stop);
}
Status sorted_map_monotonic_locked_txn_erase_range(OperationGuard* g, void* ph, const Key* start,
                                                   const Key* stop) noexcept {
  return monotonic_txn_erase_range<true>(g, ph, start, stop);
}

}  // namespace vk
