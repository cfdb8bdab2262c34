// pop_min and erase_range of the 'partitioned' ordered stores, outside any
// transaction: the read_committed ones (records 25, 28; handle
// PartitionedMonotonicTreeStore, monotonic_tree_store.h) and the stamped
// ones (records 17, 18, 21, 24, 27, 30; handle PartitionedStampedTreeStore,
// stamped_ordered_store.h). The operations tables (ordered_records.cpp)
// hold them.
//
// pop_min removes the least key of the whole store, the least of the
// sixteen partitions' least present keys, and answers a copy of it (and of
// its value in maps; sets answer the int 0): 0; 2 when no partition holds a
// present key; 12 with nothing removed. Every copy is made before anything
// is removed, so a pop that answers 12 leaves the store unchanged. A
// stamped pop writes an erase marker under a stamp of its own from the
// shared clock (older snapshots still see the key); a read_committed pop
// drops the key's committed version in place. A pop changes one partition
// and raises no write counter.
//
// erase_range removes every key of the window [start, stop) (a null bound is
// open; a start not below the stop is an empty window). With neither bound it
// is the store's clear slot (1 with nothing changed in any partition while a
// participant is open at a stamped store or a staged participant holds a
// version in a read_committed one). Otherwise each partition is its own
// unit: a stamped erase writes one erase marker per key of the partition's
// part of the window present at the watermark, under one sequence number and
// one stamp per partition that lost keys (none drawn for the others), so a
// snapshot taken meanwhile may see the lower partitions' units and not the
// higher ones'; 12 when memory ran out in some partition, whose part is then
// intact while the others' are erased (the last failure's status). A
// read_committed erase drops committed versions in place and cannot fail.
// Participants' staged versions survive both. Every partition's write
// counter rises by one, failed or empty partitions included.
//
// The strict ('_sser') forms return only once every stamp they wrote is
// visible, waiting with all sixteen partitions held.
//
// Thread-safety: each call pins the store's OperationGuard, holds the writer
// sides of all sixteen partitions (taken 0 to 15, released 15 to 0) from
// before the search until after the removal (and the waits), and leaves the
// pin after the locks; the shared clock's lock is taken inside, after them.
// So two pops never answer the same key and a reader that takes a partition
// lock sees a range erase wholly done or not begun. The clear path is the
// clear slot's own.
//
// Held objects: nothing the call takes out of the store is destroyed before
// it has left the locks and the pin (retired versions, the copies of a
// failed pop).
#ifndef VELLUMKEEP_ENGINE_ORDERED_PARTITIONED_ORDERED_REMOVALS_H
#define VELLUMKEEP_ENGINE_ORDERED_PARTITIONED_ORDERED_REMOVALS_H

#include "engine/common/key.h"
#include "engine/common/operation_guard.h"
#include "engine/common/results.h"
#include "engine/common/status.h"

namespace vk {

// --- pop_min ---------------------------------------------------------------------

PairResult sorted_set_monotonic_partitioned_pop_min(OperationGuard* g, void* h) noexcept;
PairResult sorted_map_monotonic_partitioned_pop_min(OperationGuard* g, void* h) noexcept;
PairResult sorted_set_stamped_partitioned_pop_min_si_ser(OperationGuard* g, void* h) noexcept;
PairResult sorted_set_stamped_partitioned_pop_min_sser(OperationGuard* g, void* h) noexcept;
PairResult sorted_map_stamped_partitioned_pop_min_si_ser(OperationGuard* g, void* h) noexcept;
PairResult sorted_map_stamped_partitioned_pop_min_sser(OperationGuard* g, void* h) noexcept;

// --- erase_range -----------------------------------------------------------------

Status sorted_set_monotonic_partitioned_erase_range(OperationGuard* g, void* h, const Key* start,
                                                    const Key* stop) noexcept;
Status sorted_map_monotonic_partitioned_erase_range(OperationGuard* g, void* h, const Key* start,
                                                    const Key* stop) noexcept;
Status sorted_set_stamped_partitioned_erase_range_si_ser(OperationGuard* g, void* h, const Key* start,
                                                         const Key* stop) noexcept;
Status sorted_set_stamped_partitioned_erase_range_sser(OperationGuard* g, void* h, const Key* start,
                                                       const Key* stop) noexcept;
Status sorted_map_stamped_partitioned_erase_range_si_ser(OperationGuard* g, void* h, const Key* start,
                                                         const Key* stop) noexcept;
Status sorted_map_stamped_partitioned_erase_range_sser(OperationGuard* g, void* h, const Key* start,
                                                       const Key* stop) noexcept;

}  // namespace vk

#endif
