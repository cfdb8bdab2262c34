// pop_min and erase_range of the 'locked' ordered stores, outside any
// transaction: the monotonic ones (handle LockedMonotonicTreeStore,
// monotonic_tree_store.h) and the stamped ones (handle
// LockedStampedTreeStore, stamped_ordered_store.h). The operations tables
// (ordered_records.cpp) hold them.
//
// pop_min removes the least key a reader of the store sees now and answers
// a copy of it (and of its value in maps; sets answer the int 0): 0; 2 when
// no key is present; 12 with nothing removed. Every copy is made before
// anything is removed, so a pop that answers 12 leaves the store unchanged
// and the key still in it. A stamped pop writes an erase marker under a
// stamp of its own (readers with older snapshots still see the key); a
// monotonic pop drops the key's committed version in place.
//
// erase_range removes every key of the window [start, stop) (a null bound is
// open; a start not below the stop is an empty window): 0, also when
// nothing was in the window; with neither bound it is the store's clear (1
// while a reader is registered at a stamped store's clock, or while a
// monotonic chain holds a staged version, with nothing changed). A stamped
// erase writes one erase marker per key present in the window, all under one
// sequence number and published under one stamp, so every reader sees the
// window wholly erased or untouched; none is drawn for a window with no
// present key; 12 with nothing erased. A monotonic erase drops the
// committed versions in place and cannot fail once a bound is given.
// Participants' staged versions survive both.
//
// The strict ('_sser') forms return only once the clock's watermark has
// reached the stamp they wrote, waiting with the store's lock held.
//
// Thread-safety: each call pins the store's OperationGuard, holds the
// store's LockWord as writer from before the search until after the
// removal (and the wait), and leaves the pin after the lock; the commit
// clock's lock is taken inside, after the store's. Two pops therefore never
// answer the same key.
//
// Held objects: nothing the call takes out of the store is destroyed before
// it has left the lock and the pin (retired versions, detached trees, the
// copies of a failed pop).
#ifndef VELLUMKEEP_ENGINE_ORDERED_LOCKED_ORDERED_REMOVALS_H
#define VELLUMKEEP_ENGINE_ORDERED_LOCKED_ORDERED_REMOVALS_H

#include "engine/common/key.h"
#include "engine/common/operation_guard.h"
#include "engine/common/results.h"
#include "engine/common/status.h"

namespace vk {

// --- pop_min ---------------------------------------------------------------------

PairResult sorted_set_monotonic_locked_pop_min(OperationGuard* g, void* h) noexcept;
PairResult sorted_map_monotonic_locked_pop_min(OperationGuard* g, void* h) noexcept;
PairResult sorted_set_stamped_locked_pop_min_si_ser(OperationGuard* g, void* h) noexcept;
PairResult sorted_set_stamped_locked_pop_min_sser(OperationGuard* g, void* h) noexcept;
PairResult sorted_map_stamped_locked_pop_min_si_ser(OperationGuard* g, void* h) noexcept;
PairResult sorted_map_stamped_locked_pop_min_sser(OperationGuard* g, void* h) noexcept;

// --- erase_range -----------------------------------------------------------------

Status sorted_set_monotonic_locked_erase_range(OperationGuard* g, void* h, const Key* start,
                                               const Key* stop) noexcept;
Status sorted_map_monotonic_locked_erase_range(OperationGuard* g, void* h, const Key* start,
                                               const Key* stop) noexcept;
Status sorted_set_stamped_locked_erase_range_si_ser(OperationGuard* g, void* h, const Key* start,
                                                    const Key* stop) noexcept;
Status sorted_map_stamped_locked_erase_range_si_ser(OperationGuard* g, void* h, const Key* start,
                                                    const Key* stop) noexcept;
Status sorted_set_stamped_locked_erase_range_sser(OperationGuard* g, void* h, const Key* start,
                                                  const Key* stop) noexcept;
Status sorted_map_stamped_locked_erase_range_sser(OperationGuard* g, void* h, const Key* start,
                                                  const Key* stop) noexcept;

}  // namespace vk

#endif
