// The set_algebra, is_subset and isdisjoint slots of the four 'locked'
// SortedSet operations tables (the SortedMap tables leave them empty):
//
//   monotonic_atomic_view (record 16)   sorted_set_monotonic_locked_*
//   snapshot (record 20)                sorted_set_stamped_locked_*_si
//   serializable (record 23)            ..._set_algebra_ser, ..._ser_sser
//   strict_serializable (record 19)     ..._set_algebra_sser, ..._ser_sser
//
// Each is the batched walk of engine/ordered/sorted_set_walks.h over one
// family's hooks; see that header for the locks they take, what a walk sees
// and its failures. The stamped walks read A and B at the snapshots their
// participants took when the walk opened them; the monotonic walks read the
// newest committed state at each collection and probe. The serializable
// and strict walks record what they read in their own participants, as a
// transaction's reads would, and discard it with them. The strict form
// writes each result key with the waiting one-key write, so it is visible
// before the walk goes on.
//
// Contract (ops_record.h): called with the interpreter lock released and
// no store lock held; a, b and r are handles of the record's own store kind, r an
// empty store distinct from a and b (a and b may be one store).
// set_algebra pins the guard it is given for its whole run; op 0 union, 1
// intersection, 2 difference, 3 symmetric difference, anything else
// nothing (0). Any non-zero status of set_algebra means r is incomplete.
// Sets hold no objects, so nothing is dropped under any lock.
#ifndef VELLUMKEEP_ENGINE_ORDERED_LOCKED_SORTED_SET_ALGEBRA_H
#define VELLUMKEEP_ENGINE_ORDERED_LOCKED_SORTED_SET_ALGEBRA_H

#include <cstdint>

#include "engine/common/operation_guard.h"
#include "engine/common/results.h"
#include "engine/common/status.h"

namespace vk {

Status sorted_set_monotonic_locked_set_algebra(OperationGuard* g, void* a, void* b, void* r,
                                               std::uint8_t op) noexcept;
BoolResult sorted_set_monotonic_locked_is_subset(void* a, void* b) noexcept;
BoolResult sorted_set_monotonic_locked_isdisjoint(void* a, void* b) noexcept;

Status sorted_set_stamped_locked_set_algebra_si(OperationGuard* g, void* a, void* b, void* r,
                                                std::uint8_t op) noexcept;
Status sorted_set_stamped_locked_set_algebra_ser(OperationGuard* g, void* a, void* b, void* r,
                                                 std::uint8_t op) noexcept;
Status sorted_set_stamped_locked_set_algebra_sser(OperationGuard* g, void* a, void* b, void* r,
                                                  std::uint8_t op) noexcept;
BoolResult sorted_set_stamped_locked_is_subset_si(void* a, void* b) noexcept;
BoolResult sorted_set_stamped_locked_is_subset_ser_sser(void* a, void* b) noexcept;
BoolResult sorted_set_stamped_locked_isdisjoint_si(void* a, void* b) noexcept;
BoolResult sorted_set_stamped_locked_isdisjoint_ser_sser(void* a, void* b) noexcept;

}  // namespace vk

#endif
