// Tests of read_committed ordered participants (open advancing every write
// counter, routed writes and reads, the range erase over all sixteen
// partitions, staged teardown leaving a store that clears).
#include "engine/ordered/monotonic_ordered_partitioned.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "engine/common/memory.h"
#include "tests/engine/ordered_test_keys.h"

namespace vk {
namespace {

using test::ord_key;
using test::ord_key_number;
using test::ord_less;
using test::ord_value;
using test::ord_value_number;

// Holds the store behind a unique_ptr and pairs its init and destroy with the fixture's lifetime.
struct RcStore {
  std::unique_ptr<PartitionedMonotonicTreeSetStore> s = std::make_unique<PartitionedMonotonicTreeSetStore>();
  RcStore() { init_partitioned_monotonic_tree_store(*s, ord_less); }
  ~RcStore() { destroy_partitioned_monotonic_tree_store(*s); }
};

// Sums every partition's write counter, so a step that advances each counter once raises the sum
// by exactly partition_count.
std::uint64_t counter_sum(const PartitionedMonotonicTreeSetStore& s) {
  std::uint64_t sum = 0;
  for (unsigned i = 0; i < partition_count; ++i) sum += read_write_counter(s.locks, i);
  return sum;
}

// Expects the lookup to succeed and reduces it to the flag, so a failed lookup also shows as a
// test failure and not only as absent.
bool contains(PartitionedMonotonicTreeSetParticipantState& p, std::int64_t k) {
  Key key = ord_key(k);
  const BoolResult r = sorted_txn_contains_set_rc(p, key);
  destroy_key(key);
  EXPECT_EQ(r.status, success_k);
  return r.flag != 0;
}

// Stages and publishes every touched slot under its partition lock,
// ascending, as the commit slot does.
void commit_rc(PartitionedMonotonicTreeSetStore& s, PartitionedMonotonicTreeSetParticipantState& p) {
  // Holds every touched partition's lock for the whole loop, not one lock per step.
  PartitionMaskGuard hold(s.locks, p.touched_mask);
  for (std::uint64_t m = p.touched_mask; m != 0;) {
    // Takes the lowest set bit, then clears it: for a mask of 0b1010 this visits slot 1, leaves
    // 0b1000, then visits slot 3 and ends at zero.
    const LowestSetBit b = lowest_set_bit(m);
    m &= m - 1;
    ASSERT_EQ(stage_monotonic_sorted_set_participant(p.slots[b.index]), success_k);
    publish_monotonic_sorted_set_participant(p.slots[b.index]);
  }
  // Clearing the mask after publishing means a later commit_rc only visits slots touched
  // afterwards.
  p.touched_mask = 0;
}

TEST(MonotonicOrderedRcParticipant, RoutedWritesRangeEraseAndCommit) {
  RcStore st;
  PartitionedMonotonicTreeSetStore& s = *st.s;
  for (int k = 0; k < 40; ++k) {
    Key key = ord_key(k);
    ASSERT_EQ(write_partition_routed_set_rc(s, key), success_k);
    destroy_key(key);
  }
  const std::uint64_t before_open = counter_sum(s);
  PartitionedMonotonicTreeSetParticipantState p;
  ASSERT_EQ(open_rc_sorted_set_participant(s, p), success_k);
  // Opening advances each partition's counter by one, so the sum grows by partition_count.
  EXPECT_EQ(counter_sum(s), before_open + partition_count);
  EXPECT_TRUE(is_rc_participant_built(p));

  Key k45 = ord_key(45);
  ASSERT_EQ(sorted_txn_put_set_rc(p, k45), success_k);
  destroy_key(k45);
  EXPECT_TRUE(contains(p, 45));
  const std::uint64_t before_erase = counter_sum(s);
  Key stop = ord_key(30);
  // Erasing up to 30 leaves 30 to 39 from the committed keys plus the participant's own 45; like
  // opening, it advances every partition's counter once.
  ASSERT_EQ(sorted_txn_erase_until_set_rc(p, stop), success_k);
  destroy_key(stop);
  EXPECT_EQ(counter_sum(s), before_erase + partition_count);
  for (int k = 0; k < 46; ++k) EXPECT_EQ(contains(p, k), (k >= 30 && k < 40) || k == 45) << k;

  commit_rc(s, p);
  std::set<std::int64_t> present;
  std::uint64_t size = 0;
  // Counts, over all partitions, the tree sizes and the keys whose chain still has a committed
  // version; both must match the expected survivors.
  for (MonotonicTree<false>& t : s.partitions) {
    size += monotonic_tree_size(t);
    for (ChainHead<false>* h = avl_leftmost(t.chains.root); h != nullptr; h = avl_next(h)) {
      if (newest_committed_version(*h) != nullptr) present.insert(ord_key_number(h->key));
    }
  }
  std::set<std::int64_t> expected;
  for (int k = 30; k < 40; ++k) expected.insert(k);
  expected.insert(45);
  EXPECT_EQ(present, expected);
  EXPECT_EQ(size, expected.size());

  // Erase everything that is left; a staged participant refuses.
  ASSERT_EQ(sorted_txn_erase_all_set_rc(p), success_k);
  for (int k : {30, 39, 45}) EXPECT_FALSE(contains(p, k));
  // Forces the staged state without staging, only to check that erase_all and put refuse; it is
  // reset to open before destroy.
  p.state = rc_participant_staged;
  EXPECT_EQ(sorted_txn_erase_all_set_rc(p), operation_not_permitted_k);
  Key k1 = ord_key(1);
  EXPECT_EQ(sorted_txn_put_set_rc(p, k1), operation_not_permitted_k);
  destroy_key(k1);
  p.state = rc_participant_open;
  destroy_rc_sorted_set_participant(p);
}

TEST(MonotonicOrderedRcParticipant, StagedTeardownLeavesAStoreThatClears) {
  RcStore st;
  PartitionedMonotonicTreeSetStore& s = *st.s;
  PartitionedMonotonicTreeSetParticipantState p;
  ASSERT_EQ(open_rc_sorted_set_participant(s, p), success_k);
  for (int k = 0; k < 20; ++k) {
    Key key = ord_key(k);
    ASSERT_EQ(sorted_txn_put_set_rc(p, key), success_k);
    destroy_key(key);
  }
  {
    // Stages the touched slots under their locks but never publishes, so the participant is torn
    // down with versions still staged.
    PartitionMaskGuard hold(s.locks, p.touched_mask);
    for (unsigned i = 0; i < partition_count; ++i) {
      if ((p.touched_mask >> i & 1) != 0) {
        ASSERT_EQ(stage_monotonic_sorted_set_participant(p.slots[i]), success_k);
      }
    }
  }
  // With the participant marked staged, clearing the partitions must refuse.
  p.state = rc_participant_staged;
  EXPECT_EQ(clear_all_partitions_rc_set(s), operation_not_permitted_k);
  destroy_rc_sorted_set_participant(p);
  // After teardown no partition keeps a chain or an entry: every staged key was new, so its heads
  // go with its versions.
  for (const MonotonicTree<false>& t : s.partitions) {
    EXPECT_EQ(t.chains.count, 0u);
    EXPECT_EQ(t.entries, 0u);
  }
  EXPECT_EQ(clear_all_partitions_rc_set(s), success_k);
}

TEST(MonotonicOrderedRcParticipant, MoveConstructionEmptiesTheSource) {
  RcStore st;
  PartitionedMonotonicTreeSetParticipantState a;
  ASSERT_EQ(open_rc_sorted_set_participant(*st.s, a), success_k);
  Key key = ord_key(7);
  ASSERT_EQ(sorted_txn_put_set_rc(a, key), success_k);
  destroy_key(key);
  PartitionedMonotonicTreeSetParticipantState b;
  // After the move the masks must match, every source slot has no store and no pending root, and
  // each destination slot points at its own partition.
  move_construct_rc_participant_set(b, a);
  EXPECT_EQ(b.touched_mask, a.touched_mask);
  for (unsigned i = 0; i < partition_count; ++i) {
    EXPECT_EQ(a.slots[i].store, nullptr);
    EXPECT_EQ(a.slots[i].pending.root, nullptr);
    EXPECT_EQ(b.slots[i].store, &st.s->partitions[i]);
  }
  EXPECT_TRUE(contains(b, 7));
  destroy_rc_sorted_set_participant(a);  // touches no store
  destroy_rc_sorted_set_participant(b);
}

}  // namespace
}  // namespace vk
