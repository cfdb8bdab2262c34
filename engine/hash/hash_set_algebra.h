// The set_algebra, is_subset and isdisjoint slots of the eight HashSet
// operations tables (the HashMap tables leave them empty). Each is the
// shared walk of engine/hash/set_walks.h over one store family's hooks;
// see that header for the locks they take, what a walk sees under
// concurrent writers, and their failures.
//
// Contract (ops_record.h): called with the interpreter lock released and
// no store lock held; a, b and r are handles of the record's own store kind, r an
// empty store distinct from a and b (a and b may be one store).
// set_algebra pins the guard it is given for its whole run; op 0 union, 1
// intersection, 2 difference, 3 symmetric difference, anything else
// nothing (0). The strict forms (_sser) write each result member with the
// waiting one-key write, so it is visible before the walk goes on.
#ifndef VELLUMKEEP_ENGINE_HASH_HASH_SET_ALGEBRA_H
#define VELLUMKEEP_ENGINE_HASH_HASH_SET_ALGEBRA_H

#include <cstdint>

#include "engine/common/operation_guard.h"
#include "engine/common/results.h"
#include "engine/common/status.h"

namespace vk {

// Stamped, locked ('snapshot', 'serializable' / 'strict_serializable').
Status hash_set_stamped_locked_set_algebra_si_ser(OperationGuard* g, void* a, void* b, void* r,
                                                  std::uint8_t op) noexcept;
Status hash_set_stamped_locked_set_algebra_sser(OperationGuard* g, void* a, void* b, void* r,
                                                std::uint8_t op) noexcept;
BoolResult hash_set_stamped_locked_is_subset(void* a, void* b) noexcept;
BoolResult hash_set_stamped_locked_isdisjoint(void* a, void* b) noexcept;

// Stamped, partitioned.
Status hash_set_stamped_partitioned_set_algebra_si(OperationGuard* g, void* a, void* b, void* r,
                                                   std::uint8_t op) noexcept;
Status hash_set_stamped_partitioned_set_algebra_ser(OperationGuard* g, void* a, void* b, void* r,
                                                    std::uint8_t op) noexcept;
Status hash_set_stamped_partitioned_set_algebra_sser(OperationGuard* g, void* a, void* b, void* r,
                                                     std::uint8_t op) noexcept;
BoolResult hash_set_stamped_partitioned_is_subset_si(void* a, void* b) noexcept;
BoolResult hash_set_stamped_partitioned_is_subset_ser_sser(void* a, void* b) noexcept;
BoolResult hash_set_stamped_partitioned_isdisjoint_si(void* a, void* b) noexcept;
BoolResult hash_set_stamped_partitioned_isdisjoint_ser_sser(void* a, void* b) noexcept;

// Monotonic, locked ('monotonic_atomic_view') and partitioned ('read_committed').
Status hash_set_monotonic_locked_set_algebra(OperationGuard* g, void* a, void* b, void* r,
                                             std::uint8_t op) noexcept;
BoolResult hash_set_monotonic_locked_is_subset(void* a, void* b) noexcept;
BoolResult hash_set_monotonic_locked_isdisjoint(void* a, void* b) noexcept;
Status hash_set_monotonic_partitioned_set_algebra(OperationGuard* g, void* a, void* b, void* r,
                                                  std::uint8_t op) noexcept;
BoolResult hash_set_monotonic_partitioned_is_subset(void* a, void* b) noexcept;
BoolResult hash_set_monotonic_partitioned_isdisjoint(void* a, void* b) noexcept;

}  // namespace vk

#endif
