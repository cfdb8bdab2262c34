// Tests of chain trees and the monotonic ordered store layouts: the three
// cases of a direct write and the outcomes of dropping a committed version
// with their counters, clear refused while a chain holds a pending version
// (locked and across the sixteen partitions), allocation failures leaving
// everything as it was, moves, and routed writes from several threads.
#include "engine/ordered/chain_tree.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "engine/common/memory.h"
#include "engine/ordered/monotonic_tree_store.h"
#include "tests/engine/ordered_test_keys.h"
#include "tests/engine/watchdog.h"

namespace vk {
namespace {

using test::ord_key;
using test::ord_key_number;
using test::ord_less;

// A pending version of key k by the participant with seq q, placed as a
// stage places it: a new head for a key without one, else behind the head.
template <bool M>
void place_pending(MonotonicTree<M>& t, std::int64_t k, SequenceNumber q) {
  LinkedChainEntry<M> r;
  r.key = ord_key(k);
  if constexpr (M) r.value = test::ord_value(q);
  r.seq = q;
  r.erased = 0;
  r.stamp = pending_stamp;
  r.next = nullptr;
  ChainHead<M>* h = avl_subtree_find(t.chains.root, r.key, t.chains.less);
  if (h == nullptr) {
    ASSERT_EQ(insert_or_assign_chain_head<M>(t.chains, r).status, avl_insert_linked);
    return;
  }
  auto* e = new (engine_alloc(sizeof(LinkedChainEntry<M>))) LinkedChainEntry<M>;
  chain_detail::move_version_payload<M>(*e, r);
  e->next = h->next;
  h->next = e;
}

// The chain of key k as (seq, stamp is pending) in chain order.
template <bool M>
std::vector<std::pair<SequenceNumber, bool>> chain_of(MonotonicTree<M>& t, std::int64_t k) {
  Key key = ord_key(k);
  ChainHead<M>* h = avl_subtree_find(t.chains.root, key, t.chains.less);
  destroy_key(key);
  std::vector<std::pair<SequenceNumber, bool>> out;
  for (LinkedChainEntry<M>* v = h; v != nullptr; v = v->next) out.emplace_back(v->seq, v->stamp == pending_stamp);
  return out;
}

template <bool M>
ChainHead<M>* head_of(MonotonicTree<M>& t, std::int64_t k) {
  Key key = ord_key(k);
  ChainHead<M>* h = avl_subtree_find(t.chains.root, key, t.chains.less);
  destroy_key(key);
  return h;
}

Status write_set(SetMonotonicTree& t, std::int64_t k) {
  Key key = ord_key(k);
  const Status s = write_chain_version_set(t, key);
  destroy_key(key);
  return s;
}

struct Counts {
  std::uint64_t heads, entries, tombstones;
  bool operator==(const Counts&) const = default;
};
template <bool M>
Counts counts(const MonotonicTree<M>& t) {
  return {t.chains.count, t.entries, t.tombstones};
}

using Chain = std::vector<std::pair<SequenceNumber, bool>>;

class ChainTreeTest : public ::testing::Test {
 protected:
  SetMonotonicTree set;
  MapMonotonicTree map;
  ChainTreeTest() {
    init_monotonic_tree(set, ord_less);
    init_monotonic_tree(map, ord_less);
  }
  ~ChainTreeTest() override {
    destroy_chain_tree(set);
    destroy_chain_tree(map);
  }
};

TEST_F(ChainTreeTest, DirectWritesCreateOverwriteOrJoinBehindAPendingHead) {
  // No chain: a committed head.
  ASSERT_EQ(write_set(set, 1), success_k);
  EXPECT_EQ(counts(set), (Counts{1, 1, 0}));
  EXPECT_EQ(monotonic_tree_size(set), 1u);
  EXPECT_EQ(chain_of(set, 1), (Chain{{1, false}}));
  // A committed tombstone behind a pending head is overwritten in place.
  place_pending(set, 2, 50);
  place_pending(set, 2, 51);
  ChainHead<false>* h2 = head_of(set, 2);
  h2->next->stamp = 3;  // seq 51 committed ...
  h2->next->erased = 1;  // ... as an erase
  ++set.entries;
  ++set.tombstones;
  EXPECT_EQ(monotonic_tree_size(set), 1u);
  ASSERT_EQ(write_set(set, 2), success_k);
  EXPECT_EQ(counts(set), (Counts{2, 2, 0}));
  EXPECT_EQ(monotonic_tree_size(set), 2u);
  EXPECT_EQ(chain_of(set, 2), (Chain{{50, true}, {2, false}}));
  ASSERT_NE(newest_committed_version_set(*h2), nullptr);
  // Only pending versions: a committed entry directly behind the head.
  place_pending(set, 3, 60);
  place_pending(set, 3, 61);
  ASSERT_EQ(write_set(set, 3), success_k);
  EXPECT_EQ(counts(set), (Counts{3, 3, 0}));
  EXPECT_EQ(chain_of(set, 3), (Chain{{60, true}, {3, false}, {61, true}}));
  // A committed map value is replaced and handed back to the caller.
  KeyValuePair p{ord_key(7), test::ord_value(1)};
  ASSERT_EQ(write_chain_version_map(map, p), success_k);
  destroy_pair(p);
  p = KeyValuePair{ord_key(7), test::ord_value(2)};
  ASSERT_EQ(write_chain_version_map(map, p), success_k);
  EXPECT_EQ(test::ord_value_number(p.value), 1);
  destroy_pair(p);
  EXPECT_EQ(test::ord_value_number(newest_committed_version_map(*head_of(map, 7))->value), 2);
  EXPECT_EQ(counts(map), (Counts{1, 1, 0}));
}

TEST_F(ChainTreeTest, DroppingTheCommittedVersion) {
  // No committed version: 0, nothing changed.
  place_pending(map, 1, 70);
  EXPECT_EQ(drop_committed_version_map_sorted(map, *head_of(map, 1)), drop_nothing);
  EXPECT_EQ(counts(map), (Counts{1, 0, 0}));
  // A committed entry behind a pending head: unlinked; its value handed out.
  KeyValuePair p{ord_key(1), test::ord_value(5)};
  ASSERT_EQ(write_chain_version_map(map, p), success_k);
  destroy_pair(p);
  Value removed = default_construct_value();
  EXPECT_EQ(drop_committed_version_map_sorted(map, *head_of(map, 1), &removed), drop_done);
  EXPECT_EQ(test::ord_value_number(removed), 5);
  destroy_value(removed);
  EXPECT_EQ(chain_of(map, 1), (Chain{{70, true}}));
  EXPECT_EQ(counts(map), (Counts{1, 0, 0}));
  // A committed (erasing) head with a pending version behind it: the
  // pending version moves into the head.
  ASSERT_EQ(write_set(set, 2), success_k);
  place_pending(set, 2, 80);
  ChainHead<false>* h = head_of(set, 2);
  h->erased = 1;
  ++set.tombstones;
  EXPECT_EQ(drop_committed_version_set_sorted(set, *h), drop_done);
  EXPECT_EQ(head_of(set, 2), h);
  EXPECT_EQ(chain_of(set, 2), (Chain{{80, true}}));
  EXPECT_EQ(counts(set), (Counts{1, 0, 0}));
  // The only version: 2, the head left for the caller to erase.
  ASSERT_EQ(write_set(set, 3), success_k);
  EXPECT_EQ(drop_committed_version_set_sorted(set, *head_of(set, 3)), drop_erase_head);
  EXPECT_EQ(counts(set), (Counts{2, 0, 0}));
  Key k3 = ord_key(3);
  EXPECT_EQ(erase_chain_key_set(set.chains, k3), 1);
  EXPECT_EQ(erase_chain_key_set(set.chains, k3), 0);
  destroy_key(k3);
  EXPECT_EQ(counts(set), (Counts{1, 0, 0}));
  ASSERT_TRUE(avl_check_tree(set.chains).ok);
}

TEST_F(ChainTreeTest, ClearIsRefusedWhileAChainHoldsAPendingVersion) {
  for (std::int64_t k = 0; k < 20; ++k) ASSERT_EQ(write_set(set, k), success_k);
  place_pending(set, 7, 90);
  const Counts before = counts(set);
  const std::uint64_t seq = set.seq_counter.load();
  EXPECT_EQ(clear_chain_tree_set(set), operation_not_permitted_k);
  EXPECT_EQ(counts(set), before);
  EXPECT_EQ(chain_of(set, 7), (Chain{{8, false}, {90, true}}));
  // The participant goes (its version with it); now the clear empties the
  // tree and keeps the counters.
  ChainHead<false>* h = head_of(set, 7);
  LinkedChainEntry<false>* e = h->next;
  h->next = nullptr;
  chain_detail::destroy_version_payload<false>(*e);
  engine_free(e);
  EXPECT_EQ(clear_chain_tree_set(set), success_k);
  EXPECT_EQ(counts(set), (Counts{0, 0, 0}));
  EXPECT_EQ(set.chains.root, nullptr);
  EXPECT_EQ(set.seq_counter.load(), seq);
}

// Every allocating step made to fail in turn: 12, and the tree, counts and
// the caller's records as they were.
TEST_F(ChainTreeTest, AFailedAllocationChangesNothing) {
  place_pending(map, 2, 40);  // a chain with only a pending version
  struct Case {
    std::int64_t key;  // 1: no chain (a head); 2: an entry behind the head
  };
  for (const Case c : {Case{1}, Case{2}}) {
    const Counts before = counts(map);
    const Chain chain_before = chain_of(map, c.key);
    KeyValuePair p{ord_key(c.key), test::ord_value(9)};
    fail_allocation_after(1);
    EXPECT_EQ(write_chain_version_map(map, p), out_of_memory_heap_k);
    fail_allocation_after(0);
    EXPECT_EQ(counts(map), before);
    EXPECT_EQ(chain_of(map, c.key), chain_before);
    EXPECT_EQ(ord_key_number(p.key), c.key);
    EXPECT_EQ(test::ord_value_number(p.value), 9);
    ASSERT_TRUE(avl_check_tree(map.chains).ok);
    ASSERT_EQ(write_chain_version_map(map, p), success_k);
    destroy_pair(p);
  }
  // The pool: a failed top-up frees the whole pool.
  ASSERT_EQ(spare_pool_reserve(set.pool, 3), success_k);
  fail_allocation_after(2);
  EXPECT_EQ(spare_pool_reserve(set.pool, 6), out_of_memory_heap_k);
  fail_allocation_after(0);
  EXPECT_EQ(set.pool.count, 0u);
  EXPECT_EQ(set.pool.first, nullptr);
  ASSERT_EQ(spare_pool_reserve(set.pool, 2), success_k);
  LinkedChainEntry<false>* block = spare_pool_take(set.pool);
  ASSERT_NE(block, nullptr);
  engine_free(block);
  EXPECT_EQ(set.pool.count, 1u);
}

#if !defined(NDEBUG) && !defined(__SANITIZE_THREAD__)
// Putting a head for a key that has one would free other participants'
// pending versions; the precondition stops it.
TEST_F(ChainTreeTest, PuttingAHeadForAKeyWithAChainIsStopped) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  place_pending(set, 1, 30);
  EXPECT_DEATH(
      {
        LinkedChainEntry<false> r;
        r.key = ord_key(1);
        r.seq = 31;
        r.erased = 0;
        r.stamp = 1;
        r.next = nullptr;
        (void)insert_or_assign_chain_head_set(set.chains, r);
      },
      "only put for a key without one");
}
#endif

TEST(PartitionedMonotonicTreeStore, ClearAllIsOneStepAndMovesStartWithFreeLocks) {
  PartitionedMonotonicTreeSetStore s;
  init_partitioned_monotonic_tree_store(s, ord_less);
  for (std::int64_t k = 0; k < 200; ++k) {
    Key key = ord_key(k);
    ASSERT_EQ(write_partition_routed_set_rc(s, key), success_k);
    destroy_key(key);
  }
  // A pending version in the last partition that holds a key refuses the
  // clear, and no partition changes (the earlier ones included).
  Key probe = ord_key(123);
  const unsigned p = partition_of_key(probe);
  destroy_key(probe);
  place_pending(s.partitions[p], 123, 1000);
  std::uint64_t before[partition_count];
  std::uint64_t total = 0;
  for (unsigned i = 0; i < partition_count; ++i) {
    before[i] = read_write_counter(s.locks, i);
    total += s.partitions[i].entries;
  }
  EXPECT_EQ(total, 200u);
  EXPECT_EQ(clear_all_partitions_rc_set(s), operation_not_permitted_k);
  std::uint64_t after = 0;
  for (unsigned i = 0; i < partition_count; ++i) {
    after += s.partitions[i].entries;
    EXPECT_EQ(read_write_counter(s.locks, i), before[i] + 1);
  }
  EXPECT_EQ(after, 200u);

  // Moved while some words are held: the target's are free, counters 0.
  write_lock(partition_lock_word(s.locks, 3));
  PartitionedMonotonicTreeSetStore moved;
  move_partitioned_monotonic_store_set(moved, s);
  write_unlock(partition_lock_word(s.locks, 3));
  for (unsigned i = 0; i < partition_count; ++i) {
    EXPECT_EQ(partition_lock_word(moved.locks, i).word.load(), 0u);
    EXPECT_EQ(read_write_counter(moved.locks, i), 0u);
    EXPECT_EQ(s.partitions[i].chains.root, nullptr);
  }
  EXPECT_EQ(moved.less, ord_less);
  EXPECT_EQ(moved.partitions[p].entries, s.partitions[p].entries);

  // Once the pending version is gone the clear empties every partition.
  ChainHead<false>* h = head_of(moved.partitions[p], 123);
  LinkedChainEntry<false>* e = h->next;
  h->next = nullptr;
  chain_detail::destroy_version_payload<false>(*e);
  engine_free(e);
  EXPECT_EQ(clear_all_partitions_rc_set(moved), success_k);
  for (const SetMonotonicTree& t : moved.partitions) EXPECT_EQ(counts(t), (Counts{0, 0, 0}));
  destroy_partitioned_monotonic_tree_store(moved);
  destroy_partitioned_monotonic_tree_store(s);
}

TEST(PartitionedMonotonicTreeStore, RoutedWritesFromSeveralThreads) {
  PartitionedMonotonicTreeMapStore s;
  init_partitioned_monotonic_tree_store(s, ord_less);
  constexpr int threads = 4;
  constexpr std::int64_t per_thread = 300;
  test::run_with_watchdog(test::default_watchdog_bound, [&] {
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([&s, t] {
        for (std::int64_t i = 0; i < per_thread; ++i) {
          // Half the keys are shared, so writers meet on partitions and keys.
          const std::int64_t k = (i % 2 == 0) ? i : t * per_thread + i;
          KeyValuePair p{ord_key(k), test::ord_value(k)};
          ASSERT_EQ(write_partition_routed_map_rc(s, p), success_k);
          destroy_pair(p);
        }
      });
    }
    for (std::thread& t : ts) t.join();
  });
  std::uint64_t keys = 0;
  for (const MapMonotonicTree& t : s.partitions) {
    keys += monotonic_tree_size(t);
    ASSERT_TRUE(avl_check_tree(t.chains).ok);
  }
  EXPECT_EQ(keys, static_cast<std::uint64_t>(per_thread / 2 + threads * per_thread / 2));
  DetachedPartitionChains<true> out;
  ASSERT_EQ(clear_all_partitions_rc_map(s, out), success_k);
  destroy_detached_partition_chains(out);
  destroy_partitioned_monotonic_tree_store(s);
}

}  // namespace
}  // namespace vk
