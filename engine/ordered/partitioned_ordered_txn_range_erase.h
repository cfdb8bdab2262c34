// txn_erase_range of the 'partitioned' ordered stores: a participant's
// pending erase of every key of [start, stop) that its merged view holds (a
// null bound is open), slot 29 of
//   records 30, 27 / 18, 24  sorted_{set,map}_stamped_partitioned_txn_erase_range_ser_sser
//                            ('serializable', 'strict_serializable': every
//                            partition slot records the window, or the
//                            whole-store mark without bounds, and a point
//                            read per erased key)
//   records 17 / 21          sorted_{set,map}_stamped_partitioned_txn_erase_range_si
//                            ('snapshot': nothing recorded)
//   records 25 / 28          sorted_{set,map}_monotonic_partitioned_txn_erase_range
//                            ('read_committed')
// The stamped slots take a PartitionedSortedParticipantState
// (stamped_ordered_participant.h), the read_committed ones a
// PartitionedMonotonicTreeParticipantState (monotonic_ordered_partitioned.h).
//
// Statuses: 0 (also when the window holds no live key); 1 when the
// participant is staged, with nothing touched, recorded or counted; 12 when
// memory ran out in any partition, with the pending writes of every
// partition as they were (what was recorded stays; more recorded reads only
// make validation stricter). Nothing is written to the store: the
// tombstones are pending writes, published with the participant's commit.
// Every call that is not refused marks all sixteen partitions touched and
// raises all sixteen write counters.
//
// Thread-safety: each slot pins the guard, refreshes a stamped participant's
// snapshot past its own last commit (no lock held), then takes each
// partition's writer side in turn, 0 to 15, one at a time, and leaves the pin
// after the last release. The participant is used by one thread at a time
// (its transaction's lock).
//
// Held objects: map values that became tombstones are freed after the locks
// and the pin.
#ifndef VELLUMKEEP_ENGINE_ORDERED_PARTITIONED_ORDERED_TXN_RANGE_ERASE_H
#define VELLUMKEEP_ENGINE_ORDERED_PARTITIONED_ORDERED_TXN_RANGE_ERASE_H

#include "engine/common/key.h"
#include "engine/common/operation_guard.h"
#include "engine/common/status.h"

namespace vk {

Status sorted_set_stamped_partitioned_txn_erase_range_ser_sser(OperationGuard* g, void* ph, const Key* start,
                                                               const Key* stop) noexcept;
Status sorted_map_stamped_partitioned_txn_erase_range_ser_sser(OperationGuard* g, void* ph, const Key* start,
                                                               const Key* stop) noexcept;
Status sorted_set_stamped_partitioned_txn_erase_range_si(OperationGuard* g, void* ph, const Key* start,
                                                         const Key* stop) noexcept;
Status sorted_map_stamped_partitioned_txn_erase_range_si(OperationGuard* g, void* ph, const Key* start,
                                                         const Key* stop) noexcept;
Status sorted_set_monotonic_partitioned_txn_erase_range(OperationGuard* g, void* ph, const Key* start,
                                                        const Key* stop) noexcept;
Status sorted_map_monotonic_partitioned_txn_erase_range(OperationGuard* g, void* ph, const Key* start,
                                                        const Key* stop) noexcept;

}  // namespace vk

#endif
