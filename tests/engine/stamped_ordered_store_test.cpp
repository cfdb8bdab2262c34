// Tests of the stamped ordered store structure and its store-level writes:
// moves keep the clock's counters and aim the clocks at the target, one-key
// writes keep the live count and reclaim what no reader needs, one-shot
// batches publish under one stamp (none when empty) and vanish when their
// staging fails, and the strict range delete of one partition.
#include "engine/ordered/stamped_ordered_store.h"

#include <gtest/gtest.h>

#include "engine/common/memory.h"
#include "engine/ordered/stamped_ordered_participant.h"
#include "engine/ordered/stamped_ordered_write.h"
#include "tests/engine/ordered_test_keys.h"

namespace vk {
namespace {

using test::ord_key;
using test::ord_key_number;
using test::ord_less;
using test::ord_value;
using test::ord_value_number;

template <bool M>
void write_now(StampedTree<M>& t, std::int64_t k, bool erase, std::int64_t v = 0) {
  Key lookup = ord_key(k);
  VersionEntry<M> r;
  r.key = ord_key(k);
  if constexpr (M) r.value = erase ? default_construct_value() : ord_value(v);
  r.erased = erase ? 1 : 0;
  RetiredVersions<M> retired;
  ASSERT_EQ((write_key_at_once<false, M>(t, lookup, r, retired)), success_k);
  destroy_key(r.key);
  if constexpr (M) destroy_value(r.value);
  destroy_key(lookup);
  free_retired_versions(retired);
}

TEST(StampedOrderedStore, MovesKeepCountersAndAimClocksAtTheTarget) {
  LockedStampedTreeSetStore a;
  init_stamped_tree(a.tree, ord_less);
  write_now<false>(a.tree, 1, false);
  write_now<false>(a.tree, 2, false);
  LockedStampedTreeSetStore b;
  move_locked_stamped_tree_store(b, a);
  EXPECT_EQ(b.tree.clock, &b.tree.own_clock);
  EXPECT_EQ(b.tree.own_clock.last_stamp, 2);
  EXPECT_EQ(read_watermark(b.tree.own_clock), 2);
  EXPECT_EQ(b.tree.own_clock.sequence_counter.load(), 2u);
  EXPECT_EQ(b.tree.live_count, 2u);
  EXPECT_EQ(a.tree.versions.count, 0u);
  destroy_stamped_tree(b.tree);

  StoreBuild<true> build;
  init_partitioned_stamped_store(build.store, ord_less);
  write_now<true>(build.store.partitions[3], 5, false, 5);
  bump_write_counter(build.store.locks, 3);
  PartitionedStampedTreeMapStore* h = new_partitioned_stamped_store_map(build.store);
  ASSERT_NE(h, nullptr);
  for (unsigned i = 0; i < partition_count; ++i) {
    EXPECT_EQ(h->partitions[i].clock, &h->shared_clock);
    EXPECT_EQ(read_write_counter(h->locks, i), 0u);
    EXPECT_EQ(h->locks.lanes[i].lock.word.load(), 0u);
  }
  EXPECT_EQ(h->shared_clock.last_stamp, 1);
  EXPECT_EQ(h->partitions[3].live_count, 1u);
  destroy_partitioned_stamped_store_map(build);
  destroy_partitioned_stamped_trees(h->partitions);
  delete_handle_object(h);

  fail_allocation_after(1);
  StoreBuild<false> refused;
  init_partitioned_stamped_store(refused.store, ord_less);
  EXPECT_EQ(new_partitioned_stamped_store_set(refused.store), nullptr);
  fail_allocation_after(0);
  destroy_partitioned_stamped_store_set(refused);
}

TEST(StampedOrderedStore, OneKeyWritesKeepLiveCountAndReclaim) {
  SetStampedTree t;
  init_stamped_tree(t, ord_less);
  for (int i = 0; i < 3; ++i) write_now<false>(t, 1, false);
  EXPECT_EQ(t.live_count, 1u);
  EXPECT_EQ(t.versions.count, 1u);  // no reader: only the newest stays
  // A registered reader keeps the version it sees.
  ReaderRegistration r;
  const Stamp s = register_reader(*t.clock, r);
  write_now<false>(t, 1, true);
  EXPECT_EQ(t.live_count, 0u);
  EXPECT_EQ(t.versions.count, 2u);
  Key one = ord_key(1);
  EXPECT_NE(find_visible_version(t.versions, one, s), nullptr);
  unregister_reader(r);
  // Its tombstone goes with everything older once nobody needs them.
  write_now<false>(t, 2, false);
  write_now<false>(t, 1, true);
  EXPECT_EQ(t.versions.count, 1u);
  EXPECT_EQ(find_own_version(t.versions, one, 0), nullptr);
  destroy_key(one);
  // A node that cannot be had: 12, no stamp drawn.
  const Stamp last = t.own_clock.last_stamp;
  Key lookup = ord_key(3);
  SetVersionEntry rec{ord_key(3), 0, 0, pending_stamp};
  RetiredVersions<false> retired;
  fail_allocation_after(1);
  EXPECT_EQ(write_set_key_at_once(t, lookup, rec, retired), out_of_memory_heap_k);
  fail_allocation_after(0);
  EXPECT_EQ(t.own_clock.last_stamp, last);
  EXPECT_EQ(t.versions.count, 1u);
  destroy_key(rec.key);
  destroy_key(lookup);
  destroy_stamped_tree(t);
}

TEST(StampedOrderedStore, BatchesPublishUnderOneStampOrVanish) {
  SetStampedTree t;
  init_stamped_tree(t, ord_less);
  for (std::int64_t k = 1; k <= 4; ++k) write_now<false>(t, k, false);
  const Stamp last = t.own_clock.last_stamp;
  OneShotBatch<false> none;
  init_one_shot_batch(none, static_cast<SetStampedTree*>(nullptr));
  RetiredVersions<false> retired;
  EXPECT_EQ(publish_batch_set(none, retired), operation_not_permitted_k);
  Key one = ord_key(1);
  EXPECT_EQ(stage_batch_removal_set(none, one), operation_not_permitted_k);
  undo_batch_set(none);

  OneShotBatch<false> empty;
  init_one_shot_batch(empty, &t);
  EXPECT_EQ(publish_batch_set(empty, retired), success_k);
  EXPECT_EQ(t.own_clock.last_stamp, last);
  undo_batch_set(empty);

  // Staging fails part-way: the discarded batch takes its tombstones along.
  for (std::uint64_t failing = 1; failing <= 3; ++failing) {
    OneShotBatch<false> b;
    init_one_shot_batch(b, &t);
    Status st = success_k;
    for (std::int64_t k = 1; k <= 3 && st == success_k; ++k) {
      Key key = ord_key(k);
      if (k == 3) fail_allocation_after(failing);
      st = stage_batch_removal_set(b, key);
      fail_allocation_after(0);
      destroy_key(key);
    }
    EXPECT_EQ(st, out_of_memory_heap_k);
    undo_batch_set(b);
    EXPECT_EQ(t.versions.count, 4u);
  }

  OneShotBatch<false> b;
  init_one_shot_batch(b, &t);
  for (std::int64_t k = 1; k <= 3; ++k) {
    Key key = ord_key(k);
    ASSERT_EQ(stage_batch_removal_set(b, key), success_k);
    destroy_key(key);
  }
  ReaderRegistration r;
  const Stamp before = register_reader(t.own_clock, r);
  EXPECT_EQ(t.live_count, 4u);
  EXPECT_EQ(publish_batch_set(b, retired), success_k);
  EXPECT_EQ(t.own_clock.last_stamp, last + 1);
  EXPECT_EQ(t.live_count, 1u);
  EXPECT_EQ(b.keys.size, 0u);
  // The earlier reader still sees all three; a reader now sees none.
  for (std::int64_t k = 1; k <= 3; ++k) {
    Key key = ord_key(k);
    EXPECT_NE(find_visible_version(t.versions, key, before), nullptr);
    EXPECT_EQ(find_visible_version(t.versions, key, read_watermark(t.own_clock)), nullptr);
    destroy_key(key);
  }
  undo_batch_set(b);
  unregister_reader(r);
  free_retired_versions(retired);
  destroy_key(one);
  destroy_stamped_tree(t);
}

TEST(StampedOrderedStore, StrictRangeDeleteOfOnePartition) {
  SetStampedTree t;
  init_stamped_tree(t, ord_less);
  for (std::int64_t k = 1; k <= 5; ++k) write_now<false>(t, k, false);
  const Stamp last = t.own_clock.last_stamp;
  Key zero = ord_key(0);
  EXPECT_EQ(range_delete_at_once_set_waiting(t, zero), success_k);
  EXPECT_EQ(t.own_clock.last_stamp, last);  // nothing below 0: no stamp
  Key four = ord_key(4);
  // Failures in the collection and in the batch's staging alike leave the
  // partition as it was.
  Status st = out_of_memory_heap_k;
  for (std::uint64_t failing = 1; st != success_k; ++failing) {
    ASSERT_LT(failing, 30u);
    fail_allocation_after(failing);
    st = range_delete_at_once_set_waiting(t, four);
    fail_allocation_after(0);
    if (st == success_k) break;
    EXPECT_EQ(st, out_of_memory_heap_k);
    EXPECT_EQ(t.live_count, 5u);
    EXPECT_EQ(t.versions.count, 5u);
    EXPECT_EQ(t.own_clock.last_stamp, last);
  }
  EXPECT_EQ(t.own_clock.last_stamp, last + 1);
  EXPECT_EQ(t.live_count, 2u);
  EXPECT_EQ(t.versions.count, 2u);
  destroy_key(zero);
  destroy_key(four);
  destroy_stamped_tree(t);
}

}  // namespace
}  // namespace vk
