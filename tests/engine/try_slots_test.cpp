// The non-blocking forms of the lock word and of the point slots: they never
// wait, they give up (140) with nothing changed while a writer holds or
// awaits the word or a write would have to grow the table, and a caller that
// falls back to the blocking form on 140 loses nothing under contention.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/lock_word.h"
#include "engine/hash/hash_records.h"
#include "engine/hash/monotonic_locked_store.h"
#include "engine/ordered/monotonic_tree_store.h"
#include "engine/ordered/stamped_ordered_store.h"
#include "engine/ordered/ordered_records.h"
#include "tests/engine/fake_host.h"
#include "tests/engine/watchdog.h"

namespace vk {
namespace {

const OpsRecord& set_ops = hash_set_monotonic_locked_ops;
const OpsRecord& map_ops = hash_map_monotonic_locked_ops;

Key long_key(int i) {
  const std::string s = "try-key-" + std::to_string(i) + std::string(16, '.');
  Key k;
  EXPECT_EQ(make_string_key(key_kind_str, s.data(), s.size(), &k), success_k);
  return k;
}

TEST(TryLockWord, GivesUpOnlyWhereABlockingFormWouldWait) {
  LockWord w;
  ASSERT_TRUE(try_read_lock(w));
  ASSERT_TRUE(try_read_lock(w)) << "readers share the word";
  EXPECT_FALSE(try_write_lock(w)) << "readers that stay inside outlast the attempts";
  read_unlock(w);
  read_unlock(w);
  ASSERT_TRUE(try_write_lock(w));
  EXPECT_FALSE(try_read_lock(w));
  EXPECT_FALSE(try_write_lock(w));
  EXPECT_EQ(w.word.load(), lock_writer_bit) << "a failed attempt leaves the word as it was";
  write_unlock(w);

  // An announced writer holds new readers back, tried ones included.
  w.word.store(lock_waiter_unit);
  EXPECT_FALSE(try_read_lock(w));
  EXPECT_FALSE(try_write_lock(w));
  EXPECT_EQ(w.word.load(), lock_waiter_unit);
  w.word.store(0);
}

class TrySlots : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset_fake_host(); }
  void TearDown() override { fake::reset_fake_host(); }
};

// Every try form answers 140 while another thread holds the word as writer,
// and changes nothing; once the word is free they do what the blocking forms
// do.
TEST_F(TrySlots, EveryFormGivesUpWhileAWriterHoldsTheWord) {
  OperationGuard guard;
  void* h = map_ops.create(&key_layouts[0]).handle;
  auto& store = *static_cast<LockedMonotonicHashMapStore*>(h);
  Key k1 = long_key(1);
  Key k2 = long_key(2);
  {
    Key k = long_key(1);
    Value v = make_int64_variant(10);
    ASSERT_EQ(map_ops.put(nullptr, h, k, &v), success_k);
    destroy_key(k);
  }
  const std::uint64_t stamps = store.table.stamp_counter.load();
  for (bool held_by_writer : {true, false}) {
    SCOPED_TRACE(held_by_writer);
    if (held_by_writer) write_lock(store.lock);
    const Status expected = held_by_writer ? would_block_k : success_k;
    std::uint64_t n = 0;
    EXPECT_EQ(map_ops.try_size(h, &n), expected);
    EXPECT_EQ(map_ops.try_contains(h, k1).status, expected);
    ValueResult got = map_ops.try_get(nullptr, h, k1);
    EXPECT_EQ(got.status, expected);
    destroy_value_result(got);
    if (held_by_writer) {
      Key k = long_key(2);
      Value v = make_int64_variant(20);
      EXPECT_EQ(map_ops.try_put(nullptr, h, k, &v), would_block_k);
      EXPECT_EQ(key_length(k), key_length(k2)) << "the caller keeps its key";
      destroy_key(k);
      ValueResult erased = map_ops.try_erase(nullptr, h, k1);
      EXPECT_EQ(erased.status, would_block_k);
      Value d = make_int64_variant(30);
      ValueResult sd = map_ops.try_setdefault(nullptr, h, k2, d);
      EXPECT_EQ(sd.status, would_block_k);
      write_unlock(store.lock);
      EXPECT_EQ(store.table.stamp_counter.load(), stamps) << "no counter was drawn";
      EXPECT_EQ(map_ops.size(h), 1u);
    } else {
      EXPECT_EQ(n, 1u);
      Value d = make_int64_variant(30);
      ValueResult sd = map_ops.try_setdefault(nullptr, h, k2, d);
      ASSERT_EQ(sd.status, success_k);
      EXPECT_EQ(sd.value.payload.i, 30);
      ValueResult erased = map_ops.try_erase(nullptr, h, k1);
      ASSERT_EQ(erased.status, success_k);
      EXPECT_EQ(erased.value.payload.i, 10);
      EXPECT_EQ(map_ops.size(h), 1u);
    }
  }
  destroy_key(k1);
  destroy_key(k2);
  map_ops.destroy(&guard, h);
}

// The default sorted map's forms give up the same way while a writer holds
// its word, and once it is free do what the blocking forms do.
// How each variant's words are held as a writer by the test, and released.
struct SortedTryCase {
  const OpsRecord* ops;
  void (*hold)(void* h);
  void (*release)(void* h);
};

template <class Store>
void hold_store(void* h) {
  write_lock(static_cast<Store*>(h)->lock);
}
template <class Store>
void release_store(void* h) {
  write_unlock(static_cast<Store*>(h)->lock);
}
void hold_partitions(void* h) { write_lock_all_partitions(static_cast<PartitionedMonotonicTreeMapStore*>(h)->locks); }
void release_partitions(void* h) {
  write_unlock_all_partitions(static_cast<PartitionedMonotonicTreeMapStore*>(h)->locks);
}

const SortedTryCase sorted_try_cases[] = {
    {&sorted_map_monotonic_locked_ops, hold_store<LockedMonotonicTreeMapStore>,
     release_store<LockedMonotonicTreeMapStore>},
    {&sorted_map_snapshot_locked_ops, hold_store<LockedStampedTreeMapStore>, release_store<LockedStampedTreeMapStore>},
    {&sorted_map_strict_serializable_locked_ops, hold_store<LockedStampedTreeMapStore>,
     release_store<LockedStampedTreeMapStore>},
    {&sorted_map_read_committed_partitioned_ops, hold_partitions, release_partitions},
};

TEST_F(TrySlots, SortedFormsGiveUpWhileAWriterHoldsTheWord) {
  test::ScopedWatchdog dog(60);  // a form that waited would wait on this thread forever
  for (const SortedTryCase& c : sorted_try_cases) {
    SCOPED_TRACE(c.ops->isolation);
    const OpsRecord& ops = *c.ops;
    OperationGuard guard;
    void* h = ops.create(&key_layouts[0]).handle;
    Key k1 = long_key(1);
    Key k2 = long_key(2);
    {
      Key k = long_key(1);
      Value v = make_int64_variant(10);
      ASSERT_EQ(ops.put(nullptr, h, k, &v), success_k);
      destroy_key(k);
    }
    c.hold(h);
    std::uint64_t n = 0;
    EXPECT_EQ(ops.try_size(h, &n), would_block_k);
    EXPECT_EQ(ops.try_contains(h, k1).status, would_block_k);
    EXPECT_EQ(ops.try_get(nullptr, h, k1).status, would_block_k);
    {
      Key k = long_key(2);
      Value v = make_int64_variant(20);
      EXPECT_EQ(ops.try_put(nullptr, h, k, &v), would_block_k);
      EXPECT_EQ(key_length(k), key_length(k2)) << "the caller keeps its key";
      destroy_key(k);
    }
    EXPECT_EQ(ops.try_erase(nullptr, h, k1).status, would_block_k);
    Value d = make_int64_variant(30);
    EXPECT_EQ(ops.try_setdefault(nullptr, h, k2, d).status, would_block_k);
    c.release(h);
    EXPECT_EQ(ops.size(h), 1u);
    EXPECT_FALSE(ops.contains(h, k2).flag);

    ASSERT_EQ(ops.try_size(h, &n), success_k);
    EXPECT_EQ(n, 1u);
    ValueResult sd = ops.try_setdefault(nullptr, h, k2, d);
    ASSERT_EQ(sd.status, success_k);
    EXPECT_EQ(sd.value.payload.i, 30);
    ValueResult erased = ops.try_erase(nullptr, h, k1);
    ASSERT_EQ(erased.status, success_k);
    EXPECT_EQ(erased.value.payload.i, 10);
    EXPECT_EQ(ops.size(h), 1u);
    destroy_key(k1);
    destroy_key(k2);
    ops.destroy(&guard, h);
  }
}

// A put that would have to grow the table gives up before drawing anything;
// the blocking put then grows it.
TEST_F(TrySlots, PutThatWouldGrowTheTableGivesUp) {
  OperationGuard guard;
  void* h = set_ops.create(&key_layouts[0]).handle;
  auto& store = *static_cast<LockedMonotonicHashSetStore*>(h);
  int i = 0;
  for (;; ++i) {
    Key k = long_key(i);
    const Status st = set_ops.try_put(nullptr, h, k, nullptr);
    const bool taken = key_length(k) == 0;
    destroy_key(k);
    if (st == would_block_k) {
      EXPECT_FALSE(taken) << "a refused put leaves the key with the caller";
      break;
    }
    ASSERT_EQ(st, success_k);
    ASSERT_LT(i, 1000);
  }
  // The first put made the table (growth from nothing), so every put that
  // fit went through the try form.
  EXPECT_EQ(i, 0);
  Key k = long_key(0);
  ASSERT_EQ(set_ops.put(nullptr, h, k, nullptr), success_k);
  destroy_key(k);
  for (i = 1;; ++i) {
    Key next = long_key(i);
    const Status st = set_ops.try_put(nullptr, h, next, nullptr);
    destroy_key(next);
    if (st != success_k) {
      EXPECT_EQ(st, would_block_k);
      break;
    }
  }
  EXPECT_EQ(store.table.chains.capacity, 32u);
  EXPECT_EQ(i, 24) << "the 25th key needs the table to grow";
  EXPECT_EQ(set_ops.size(h), 24u);
  set_ops.destroy(&guard, h);
}

// Callers that try first and fall back to the blocking form on 140, beside a
// thread making long writer holds with batches: nothing is lost, every
// reader sees whole values.
TEST_F(TrySlots, TryThenBlockUnderContentionLosesNothing) {
  OperationGuard guard;
  void* h = map_ops.create(&key_layouts[2]).handle;
  constexpr int per_thread = 2000;
  std::atomic<int> fallbacks{0};
  test::run_threads_with_watchdog(5, [&](int t) {
    if (t == 4) {
      for (int round = 0; round < 50; ++round) {
        KeyValuePair pairs[64];
        for (int j = 0; j < 64; ++j) {
          pairs[j] = {make_int_key(1000000 + j), make_int64_variant(round)};
        }
        ASSERT_EQ(map_ops.put_batch(nullptr, h, pairs, 64), success_k);
      }
      return;
    }
    for (int i = 0; i < per_thread; ++i) {
      const int n = t * per_thread + i;
      Key k = make_int_key(n);
      Value v = make_int64_variant(n);
      Status st = map_ops.try_put(nullptr, h, k, &v);
      if (st == would_block_k) {
        fallbacks.fetch_add(1, std::memory_order_relaxed);
        st = map_ops.put(nullptr, h, k, &v);
      }
      ASSERT_EQ(st, success_k);
      const Key probe = make_int_key(n);
      ValueResult r = map_ops.try_get(nullptr, h, probe);
      if (r.status == would_block_k) r = map_ops.get(nullptr, h, probe);
      ASSERT_EQ(r.status, success_k);
      ASSERT_EQ(r.value.payload.i, n);
    }
  });
  EXPECT_EQ(map_ops.size(h), 4u * per_thread + 64u);
  EXPECT_GT(fallbacks.load(), 0) << "growth alone forces some fallbacks";
  map_ops.destroy(&guard, h);
}

}  // namespace
}  // namespace vk
