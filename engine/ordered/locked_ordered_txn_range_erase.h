// txn_erase_range of the 'locked' ordered stores: a participant's pending
// erase of every key of [start, stop) that its merged view holds (a null
// bound is open), slot 29 of
//   records 19, 23 / 22, 29  sorted_{set,map}_stamped_locked_txn_erase_range_ser_sser
//                            ('strict_serializable', 'serializable': the
//                            window and a point read per erased key are
//                            recorded; no bound marks a whole-store read)
//   records 20 / 31          sorted_{set,map}_stamped_locked_txn_erase_range_si
//                            ('snapshot': nothing recorded)
//   records 16 / 26          sorted_{set,map}_monotonic_locked_txn_erase_range
//                            ('monotonic_atomic_view')
// The stamped slots take a LockedStampedTreeParticipant
// (stamped_ordered_participant.h), the monotonic ones a MavParticipant
// (monotonic_ordered_participant.h).
//
// Statuses: 0 (also when the window holds no live key); 1 when the
// participant is staged and the window holds a live key; 12. Nothing is
// written to the store: the tombstones are pending writes of the
// participant, published with its commit. On any status but 0 the
// participant's writes are as they were; what was recorded (the window, a
// staged participant's first point read) stays. The keys are only read.
//
// Thread-safety: each slot pins the guard, takes the store's writer side
// for the whole call (collection and staging see one committed state) and
// leaves the pin after releasing it. A validation hold the participant still
// keeps is taken over and ends with the call. The participant is used by one
// thread at a time (its transaction's lock).
//
// Held objects: map values that became tombstones are freed after the lock
// and the pin.
#ifndef VELLUMKEEP_ENGINE_ORDERED_LOCKED_ORDERED_TXN_RANGE_ERASE_H
#define VELLUMKEEP_ENGINE_ORDERED_LOCKED_ORDERED_TXN_RANGE_ERASE_H

#include "engine/common/key.h"
#include "engine/common/operation_guard.h"
#include "engine/common/status.h"

namespace vk {

Status sorted_set_stamped_locked_txn_erase_range_ser_sser(OperationGuard* g, void* ph, const Key* start,
                                                          const Key* stop) noexcept;
Status sorted_map_stamped_locked_txn_erase_range_ser_sser(OperationGuard* g, void* ph, const Key* start,
                                                          const Key* stop) noexcept;
Status sorted_set_stamped_locked_txn_erase_range_si(OperationGuard* g, void* ph, const Key* start,
                                                    const Key* stop) noexcept;
Status sorted_map_stamped_locked_txn_erase_range_si(OperationGuard* g, void* ph, const Key* start,
                                                    const Key* stop) noexcept;
Status sorted_set_monotonic_locked_txn_erase_range(OperationGuard* g, void* ph, const Key* start,
                                                   const Key* stop) noexcept;
Status sorted_map_monotonic_locked_txn_erase_range(OperationGuard* g, void* ph, const Key* start,
                                                   const Key* stop) noexcept;

}  // namespace vk

#endif
