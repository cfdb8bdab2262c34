// pop_min and erase_range of the locked ordered stores: the shared slot
// forms (ordered_removal_steps.h) over the store's one tree under its
// writer lock, with the clear slots as the bound-less erase. The named
// functions are the slots.
//
// A pop copies the key (and value) it answers before it changes anything:
// a copy made after the removal could fail with the key already gone, and
// the caller would lose it. A failed pop therefore removes nothing; the
// copies it made are destroyed after the lock and the pin like everything
// else the call took out.
#include "engine/ordered/locked_ordered_removals.h"

#include "engine/ordered/monotonic_locked_ordered_store.h"
#include "engine/ordered/monotonic_tree_store.h"
#include "engine/ordered/ordered_removal_steps.h"
#include "engine/ordered/stamped_locked_ordered_store.h"
#include "engine/ordered/stamped_ordered_store.h"

namespace vk {

namespace {

template <bool M>
using MonotonicStore = RemovalTarget<CommittedRemovals<M>, LockedMonotonicTreeStore<M>, RemovalSharing::one_tree>;
template <bool Wait, bool M>
using StampedStore =
    RemovalTarget<StampedRemovals<Wait, M>, LockedStampedTreeStore<M>, RemovalSharing::one_tree>;

}  // namespace

PairResult sorted_set_monotonic_locked_pop_min(OperationGuard* g, void* h) noexcept {
  return pop_min_form<MonotonicStore<false>>(g, h);
}
PairResult sorted_map_monotonic_locked_pop_min(OperationGuard* g, void* h) noexcept {
  return pop_min_form<MonotonicStore<true>>(g, h);
}
PairResult sorted_set_stamped_locked_pop_min_si_ser(OperationGuard* g, void* h) noexcept {
  return pop_min_form<StampedStore<false, false>>(g, h);
}
PairResult sorted_set_stamped_locked_pop_min_sser(OperationGuard* g, void* h) noexcept {
  return pop_min_form<StampedStore<true, false>>(g, h);
}
PairResult sorted_map_stamped_locked_pop_min_si_ser(OperationGuard* g, void* h) noexcept {
  return pop_min_form<StampedStore<false, true>>(g, h);
}
PairResult sorted_map_stamped_locked_pop_min_sser(OperationGuard* g, void* h) noexcept {
  return pop_min_form<StampedStore<true, true>>(g, h);
}

Status sorted_set_monotonic_locked_erase_range(OperationGuard* g, void* h, const Key* start,
                                               const Key* stop) noexcept {
  return erase_range_form<MonotonicStore<false>, sorted_set_monotonic_locked_clear>(g, h, start, stop);
}
Status sorted_map_monotonic_locked_erase_range(OperationGuard* g, void* h, const Key* start,
                                               const Key* stop) noexcept {
  return erase_range_form<MonotonicStore<true>, sorted_map_monotonic_locked_clear>(g, h, start, stop);
}
Status sorted_set_stamped_locked_erase_range_si_ser(OperationGuard* g, void* h, const Key* start,
                                                    const Key* stop) noexcept {
  return erase_range_form<StampedStore<false, false>, sorted_set_stamped_locked_clear>(g, h, start, stop);
}
Status sorted_map_stamped_locked_erase_range_si_ser(OperationGuard* g, void* h, const Key* start,
                                                    const Key* stop) noexcept {
  return erase_range_form<StampedStore<false, true>, sorted_map_stamped_locked_clear>(g, h, start, stop);
}
Status sorted_set_stamped_locked_erase_range_sser(OperationGuard* g, void* h, const Key* start,
                                                  const Key* stop) noexcept {
  return erase_range_form<StampedStore<true, false>, sorted_set_stamped_locked_clear>(g, h, start, stop);
}
Status sorted_map_stamped_locked_erase_range_sser(OperationGuard* g, void* h, const Key* start,
                                                  const Key* stop) noexcept {
  return erase_range_form<StampedStore<true, true>, sorted_map_stamped_locked_clear>(g, h, start, stop);
}

}  // namespace vk
