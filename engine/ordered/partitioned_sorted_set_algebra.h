// The set_algebra, is_subset and isdisjoint slots of the four partitioned
// SortedSet operations tables (the SortedMap tables leave them empty):
//
//   read_committed (record 25)          sorted_set_monotonic_partitioned_*
//   snapshot (record 17)                sorted_set_stamped_partitioned_*_si
//   serializable (record 30)            ..._set_algebra_ser, ..._ser_sser
//   strict_serializable (record 27)     ..._set_algebra_sser, ..._ser_sser
//
// Each is the batched walk of engine/ordered/sorted_set_walks.h over one
// partitioned family's hooks; see that header for the protocol, what a
// walk sees and its failures. What partitioning changes: A's least key and
// every batch of A come from one merge over A's sixteen partitions
// (partition_merge.h) under all sixteen of A's reader sides, released
// before the first probe; a probe of B holds only the probed key's
// partition of B; a result key is written under its own partition's
// writer side of the result store, as that store's put would write it. The
// stamped walks read A and B at the snapshots their participants took when
// the walk opened them; the read_committed walks have no snapshot (each
// collection sees all of A in one state, successive ones successive
// states). The serializable and strict walks record what they read in their
// own participants and discard it with them; the strict form writes each
// result key with the waiting write, so it is visible before the walk goes
// on.
//
// Contract (ops_record.h): called with the interpreter lock released and
// no store lock held; a, b and r are handles of the record's own store kind, r an
// empty store distinct from a and b (a and b may be one store).
// set_algebra pins the guard it is given for its whole run; op 0 union, 1
// intersection, 2 difference, 3 symmetric difference, anything else
// nothing (0). Any non-zero status of set_algebra means r is incomplete.
// Sets hold no objects, so nothing is dropped under any lock.
//
// Thread-safety: other threads may read and write A, B and other stores
// meanwhile; a walk holds at most one store's locks at any moment (A's
// sixteen reader sides for one collection, one partition of B for one
// probe, one partition of the result for one emit), so walks in opposite
// directions and writers of either store never wait on each other in a
// cycle.
#ifndef VELLUMKEEP_ENGINE_ORDERED_PARTITIONED_SORTED_SET_ALGEBRA_H
#define VELLUMKEEP_ENGINE_ORDERED_PARTITIONED_SORTED_SET_ALGEBRA_H

#include <cstdint>

#include "engine/common/operation_guard.h"
#include "engine/common/results.h"
#include "engine/common/status.h"

namespace vk {

Status sorted_set_monotonic_partitioned_set_algebra(OperationGuard* g, void* a, void* b, void* r,
                                                    std::uint8_t op) noexcept;
BoolResult sorted_set_monotonic_partitioned_is_subset(void* a, void* b) noexcept;
BoolResult sorted_set_monotonic_partitioned_isdisjoint(void* a, void* b) noexcept;

Status sorted_set_stamped_partitioned_set_algebra_si(OperationGuard* g, void* a, void* b, void* r,
                                                     std::uint8_t op) noexcept;
Status sorted_set_stamped_partitioned_set_algebra_ser(OperationGuard* g, void* a, void* b, void* r,
                                                      std::uint8_t op) noexcept;
Status sorted_set_stamped_partitioned_set_algebra_sser(OperationGuard* g, void* a, void* b, void* r,
                                                       std::uint8_t op) noexcept;
BoolResult sorted_set_stamped_partitioned_is_subset_si(void* a, void* b) noexcept;
BoolResult sorted_set_stamped_partitioned_is_subset_ser_sser(void* a, void* b) noexcept;
BoolResult sorted_set_stamped_partitioned_isdisjoint_si(void* a, void* b) noexcept;
BoolResult sorted_set_stamped_partitioned_isdisjoint_ser_sser(void* a, void* b) noexcept;

}  // namespace vk

#endif
