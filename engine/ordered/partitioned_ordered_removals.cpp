// pop_min and erase_range of the partitioned ordered stores: the shared
// slot forms (ordered_removal_steps.h) over the sixteen partition trees
// under all sixteen writer sides, with the clear slots as the bound-less
// erase. The named functions are the slots.
//
// The pop finds the least key by comparing the sixteen partitions' least
// present keys in place: all sixteen writer sides are held, so the nodes
// cannot move and no copy is needed to choose (choosing therefore cannot
// fail). As in the locked pop, the answer is copied before anything is
// removed, so a pop that answers 12 removed nothing. A pop raises no write
// counter; an erase raises every partition's, also when its window was
// empty or it failed.
#include "engine/ordered/partitioned_ordered_removals.h"

#include "engine/ordered/monotonic_tree_store.h"
#include "engine/ordered/ordered_removal_steps.h"
#include "engine/ordered/rc_partitioned_ordered_store.h"
#include "engine/ordered/stamped_ordered_store.h"
#include "engine/ordered/stamped_partitioned_ordered_store.h"

namespace vk {

namespace {

template <bool M>
using RcStore =
    RemovalTarget<CommittedRemovals<M>, PartitionedMonotonicTreeStore<M>, RemovalSharing::sixteen_partitions>;
template <bool Wait, bool M>
using StampedStore =
    RemovalTarget<StampedRemovals<Wait, M>, PartitionedStampedTreeStore<M>, RemovalSharing::sixteen_partitions>;

}  // namespace

PairResult sorted_set_monotonic_partitioned_pop_min(OperationGuard* g, void* h) noexcept {
  return pop_min_form<RcStore<false>>(g, h);
}
PairResult sorted_map_monotonic_partitioned_pop_min(OperationGuard* g, void* h) noexcept {
  return pop_min_form<RcStore<true>>(g, h);
}
PairResult sorted_set_stamped_partitioned_pop_min_si_ser(OperationGuard* g, void* h) noexcept {
  return pop_min_form<StampedStore<false, false>>(g, h);
}
PairResult sorted_set_stamped_partitioned_pop_min_sser(OperationGuard* g, void* h) noexcept {
  return pop_min_form<StampedStore<true, false>>(g, h);
}
PairResult sorted_map_stamped_partitioned_pop_min_si_ser(OperationGuard* g, void* h) noexcept {
  return pop_min_form<StampedStore<false, true>>(g, h);
}
PairResult sorted_map_stamped_partitioned_pop_min_sser(OperationGuard* g, void* h) noexcept {
  return pop_min_form<StampedStore<true, true>>(g, h);
}

Status sorted_set_monotonic_partitioned_erase_range(OperationGuard* g, void* h, const Key* start,
                                                    const Key* stop) noexcept {
  return erase_range_form<RcStore<false>, sorted_set_rc_partitioned_clear>(g, h, start, stop);
}
Status sorted_map_monotonic_partitioned_erase_range(OperationGuard* g, void* h, const Key* start,
                                                    const Key* stop) noexcept {
  return erase_range_form<RcStore<true>, sorted_map_rc_partitioned_clear>(g, h, start, stop);
}
Status sorted_set_stamped_partitioned_erase_range_si_ser(OperationGuard* g, void* h, const Key* start,
                                                         const Key* stop) noexcept {
  return erase_range_form<StampedStore<false, false>, sorted_set_stamped_partitioned_clear>(g, h, start, stop);
}
Status sorted_set_stamped_partitioned_erase_range_sser(OperationGuard* g, void* h, const Key* start,
                                                       const Key* stop) noexcept {
  return erase_range_form<StampedStore<true, false>, sorted_set_stamped_partitioned_clear>(g, h, start, stop);
}
Status sorted_map_stamped_partitioned_erase_range_si_ser(OperationGuard* g, void* h, const Key* start,
                                                         const Key* stop) noexcept {
  return erase_range_form<StampedStore<false, true>, sorted_map_stamped_partitioned_clear>(g, h, start, stop);
}
Status sorted_map_stamped_partitioned_erase_range_sser(OperationGuard* g, void* h, const Key* start,
                                                       const Key* stop) noexcept {
  return erase_range_form<StampedStore<true, true>, sorted_map_stamped_partitioned_clear>(g, h, start, stop);
}

}  // namespace vk
