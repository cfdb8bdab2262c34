// txn_erase_range of the partitioned ordered stores: the slots pin the
// guard around the partition loops of stamped_ordered_range_erase.h and
// monotonic_ordered_partitioned.h, which are all or nothing across the
// sixteen partitions, and release the replaced pending values after the pin.
#include "engine/ordered/partitioned_ordered_txn_range_erase.h"

#include "engine/common/growable_array.h"
#include "engine/common/value.h"
#include "engine/ordered/monotonic_ordered_partitioned.h"
#include "engine/ordered/stamped_ordered_participant.h"
#include "engine/ordered/stamped_ordered_range_erase.h"

namespace vk {

namespace {

// Casts the participant handle and runs the erase across all sixteen partitions inside the guard
// pin. The erase hands the pending values it replaces to retired, which is freed only after the
// pin has ended. Ser is true for the serializable and strict forms, which record reads.
template <bool M, bool Ser>
Status stamped_txn_erase_range(OperationGuard* g, void* ph, const Key* start, const Key* stop) noexcept {
  PartitionedSortedParticipantState<M>& p = *static_cast<PartitionedSortedParticipantState<M>*>(ph);
  GrowableArray<Value> retired;
  Status st;
  {
    GuardPin pin(g);
    st = sorted_txn_erase_range_partitioned<M, Ser>(p, start, stop, retired);
  }
  // Runs on every path, whatever the status, so values handed over before a failure or refusal are
  // still freed.
  array_destroy(retired);
  return st;
}

// The read_committed form has no local array; the replaced values stay reachable from the
// participant, and release_retired_values_rc frees them after the pin, also when the erase failed.
template <bool M>
Status rc_txn_erase_range(OperationGuard* g, void* ph, const Key* start, const Key* stop) noexcept {
  PartitionedMonotonicTreeParticipantState<M>& p = *static_cast<PartitionedMonotonicTreeParticipantState<M>*>(ph);
  Status st;
  {
    GuardPin pin(g);
    st = sorted_txn_erase_window_rc<M>(p, start, stop);
  }
  release_retired_values_rc(p);
  return st;
}

}  // namespace

// The first template argument is M (true for maps, false for sets); the second is Ser, true only
// for the _ser_sser slots.
Status sorted_set_stamped_partitioned_txn_erase_range_ser_sser(OperationGuard* g, void* ph, const Key* start,
                                                               const Key* stop) noexcept {
  return stamped_txn_erase_range<false, true>(g, ph, start, stop);
}
Status sorted_map_stamped_partitioned_txn_erase_range_ser_sser(OperationGuard* g, void* ph, const Key* start,
                                                               const Key* stop) noexcept {
  return stamped_txn_erase_range<true, true>(g, ph, start, stop);
}
Status sorted_set_stamped_partitioned_txn_erase_range_si(OperationGuard* g, void* ph, const Key* start,
                                                         const Key* stop) noexcept {
  return stamped_txn_erase_range<false, false>(g, ph, start, stop);
}
Status sorted_map_stamped_partitioned_txn_erase_range_si(OperationGuard* g, void* ph, const Key* start,
                                                         const Key* stop) noexcept {
  return stamped_txn_erase_range<true, false>(g, ph, start, stop);
}
// These pass only M: the read_committed erase has no recording switch.
Status sorted_set_monotonic_partitioned_txn_erase_range(OperationGuard* g, void* ph, const Key* start,
                                                        const Key* stop) noexcept {
  return rc_txn_erase_range<false>(g, ph, start, stop);
}
Status sorted_map_monotonic_partitioned_txn_erase_range(OperationGuard* g, void* ph, const Key* start,
                                                        const Key* stop) noexcept {
  return rc_txn_erase_range<true>(g, ph, start, stop);
}

}  // namespace vk
