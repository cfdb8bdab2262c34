// Batches (put_batch, add_batch) of every SortedMap and SortedSet record,
// four levels by two sharings, against a model: into an empty store, into
// one much smaller than the batch (the merged build), into one much larger
// (one descent per key), with a key given twice (the later element wins)
// and, for sets, members already present (the batch changes nothing for
// them, and a batch of nothing else draws no stamp). Every allocation a
// batch makes fails in turn: 12 with the store unchanged and the caller
// still owning every element, or 0 with the whole batch applied. A reader
// (a participant that has read) keeps its snapshot across a batch at the
// stamped levels. Keys are heap strings, so ASan sees any key a batch moves
// twice or leaks.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/ordered/avl_build.h"
#include "tests/engine/sorted_family_store.h"

namespace vk {
namespace {

using namespace sorted_family;

class SortedBatch : public testing::TestWithParam<Family> {
 protected:
  void SetUp() override { fake::reset_fake_host(); }
};

// Batches in an order other than the keys', so the sort is exercised.
Items shuffled(Items items) {
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) std::swap(items[i], items[items.size() - 1 - i]);
  return items;
}

TEST_P(SortedBatch, LandsWholeIntoEmptySmallerAndLargerStores) {
  const Family f = GetParam();
  struct Case {
    const char* name;
    Items before;
    Items batch;
  };
  const Case cases[] = {
      {"into an empty store", {}, shuffled(run_of(0, 300, 1, 5))},
      // Interleaved with and overlapping a store a tenth its size.
      {"into a much smaller store", run_of(0, 30, 10, 1), shuffled(run_of(3, 300, 1, 7))},
      {"into a much larger store", run_of(0, 400, 1, 1), shuffled(run_of(-5, 20, 37, 9))},
      {"a key given twice", run_of(0, 10, 1, 1), {{4, 40}, {20, 200}, {4, 41}, {-1, 10}, {20, 201}, {4, 42}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store s(f);
    const Model before = as_model(c.before, f.map);
    s.fill(before);
    ASSERT_EQ(s.batch(c.batch), success_k);
    EXPECT_EQ(s.walk(), applied(before, c.batch, f.map));
    // The store takes further writes as usual.
    ASSERT_EQ(s.batch({{1000, 1}}), success_k);
    EXPECT_EQ(s.walk().count(1000), 1u);
  }
}

TEST_P(SortedBatch, PresentMembersChangeNothing) {
  const Family f = GetParam();
  if (f.map) GTEST_SKIP() << "a map put always writes";
  Store s(f);
  s.fill(as_model(run_of(0, 50, 1, 0), false));
  const std::uint64_t stamp = s.last_stamp();
  ASSERT_EQ(s.batch(shuffled(run_of(0, 25, 2, 0))), success_k);
  EXPECT_EQ(s.last_stamp(), stamp) << "a batch of present members draws no stamp";
  ASSERT_EQ(s.batch({{10, 0}, {60, 0}, {20, 0}}), success_k);
  Model want = as_model(run_of(0, 50, 1, 0), false);
  want[60] = 0;
  EXPECT_EQ(s.walk(), want);
}

TEST_P(SortedBatch, AllocationFailureChangesNothing) {
  const Family f = GetParam();
  struct Case {
    const char* name;
    Items before;
    Items batch;
  };
  const Case cases[] = {
      {"into an empty store", {}, {{5, 1}, {2, 2}, {9, 3}, {2, 4}}},
      {"into a smaller store", {{3, 3}}, {{5, 1}, {3, 2}, {9, 3}, {1, 4}}},
      {"into a larger store", run_of(0, 40, 1, 1), {{50, 1}, {3, 2}}},
  };
  for (const Case& c : cases) {
    Status st = out_of_memory_heap_k;
    for (std::uint64_t n = 1; st != success_k; ++n) {
      SCOPED_TRACE(std::string(c.name) + " n=" + std::to_string(n));
      ASSERT_LT(n, 100u);
      Store s(f);
      const Model before = as_model(c.before, f.map);
      s.fill(before);
      const std::uint64_t stamp = s.last_stamp();
      st = s.batch(c.batch, n);
      if (st == success_k) {
        EXPECT_EQ(s.walk(), applied(before, c.batch, f.map));
        break;
      }
      EXPECT_EQ(st, out_of_memory_heap_k);
      EXPECT_EQ(s.walk(), before);
      EXPECT_EQ(s.last_stamp(), stamp);
    }
  }
}

TEST_P(SortedBatch, AReaderKeepsItsSnapshot) {
  const Family f = GetParam();
  Store s(f);
  const Model before = as_model(run_of(0, 20, 3, 1), f.map);
  s.fill(before);
  void* reader = s.ops.txn_open(s.h).handle;
  ASSERT_NE(reader, nullptr);
  const Model seen = s.txn_walk(reader);
  EXPECT_EQ(seen, before);
  // Over the reader's keys and beside them, into a store smaller than the
  // batch (the merged build) and then larger (descents).
  const Items batches[] = {shuffled(run_of(0, 100, 1, 50)), {{1, 7}, {200, 7}}};
  Model now = before;
  for (const Items& b : batches) {
    ASSERT_EQ(s.batch(b), success_k);
    now = applied(now, b, f.map);
    EXPECT_EQ(s.walk(), now);
    if (f.level != 0) {
      EXPECT_EQ(s.txn_walk(reader), seen) << "the reader's snapshot";
    }
  }
  s.ops.txn_close(&s.guard, reader);
  EXPECT_EQ(s.walk(), now);
}

// A batch over keys whose only version is a staged participant's pending
// one: the batch's committed versions join those chains behind their heads.
// Then the participant ends either way, the committed versions leave one by
// one and by the batch's own rewrite, and the store churns on: each block
// that joined a chain is freed through the address it was had at (debug
// builds stop in the node slab on any other; ASan sees a wrong free).
TEST_P(SortedBatch, JoinsChainsThatHoldOnlyStagedVersions) {
  const Family f = GetParam();
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "then committed" : "then reset");
    Store s(f);
    s.fill(as_model({{100, 1}}, f.map));
    void* p = s.ops.txn_open(s.h).handle;
    ASSERT_NE(p, nullptr);
    for (std::int64_t k : {1, 2, 3}) {
      Key key = ord_key(k);
      Value value = ord_value(10 * k);
      ASSERT_EQ(s.ops.txn_put(&s.guard, p, key, f.map ? &value : nullptr), success_k);
      destroy_key(key);
      destroy_value(value);
    }
    ASSERT_EQ(s.ops.txn_stage(&s.guard, p), success_k);
    ASSERT_EQ(s.batch({{2, 20}, {1, 21}, {5, 25}}), success_k);
    Model now = as_model({{100, 1}, {1, 21}, {2, 20}, {5, 25}}, f.map);
    EXPECT_EQ(s.walk(), now);
    const Status ended = commit ? s.ops.txn_commit(&s.guard, p) : s.ops.txn_reset(&s.guard, p);
    // The stamped levels may refuse a commit over keys written since its
    // snapshot; the monotonic ones publish over the batch.
    if (f.level == 0) EXPECT_EQ(ended, success_k);
    if (ended == success_k && commit) now = applied(now, {{1, 10}, {2, 20}, {3, 30}}, f.map);
    if (ended != success_k) EXPECT_EQ(s.ops.txn_reset(&s.guard, p), success_k);
    s.ops.txn_close(&s.guard, p);
    EXPECT_EQ(s.walk(), now);
    EXPECT_TRUE(s.erase(1));
    now.erase(1);
    ASSERT_EQ(s.batch({{2, 7}}), success_k);
    now[2] = f.map ? 7 : 0;
    for (int round = 0; round < 20; ++round) {
      ASSERT_EQ(s.batch(shuffled(run_of(0, 60, 1, round))), success_k);
      for (std::int64_t k = 0; k < 60; k += 3) EXPECT_TRUE(s.erase(k));
    }
    for (std::int64_t k = 0; k < 60; ++k) now.erase(k);
    for (std::int64_t k = 0; k < 60; ++k) {
      if (k % 3 != 0) now[k] = f.map ? k + 19 : 0;
    }
    EXPECT_EQ(s.walk(), now);
  }
}

INSTANTIATE_TEST_SUITE_P(Families, SortedBatch, testing::ValuesIn(families()), family_name);

// The balanced build is a valid AVL tree for every size, parents and
// heights included.
TEST(AvlBuild, BalancedBuildOfEverySizeIsAValidTree) {
  for (std::uint64_t n = 0; n <= 70; ++n) {
    std::vector<MapVersionNode> nodes(n);
    std::vector<MapVersionNode*> order;
    for (std::uint64_t i = 0; i < n; ++i) {
      nodes[i].key = make_int_key(static_cast<std::int64_t>(i));
      nodes[i].seq = 0;
      order.push_back(&nodes[i]);
    }
    MapVersionTree t{nullptr, 0, &int_key_less};
    avl_build_balanced(t, order.data(), n);
    const AvlCheck check = avl_check_tree(t);
    EXPECT_TRUE(check.ok) << n << ": " << (check.what != nullptr ? check.what : "");
    for (std::uint64_t i = 0; i < n; ++i) {
      EXPECT_EQ(avl_prev(order[i]), i == 0 ? nullptr : order[i - 1]);
    }
  }
}

}  // namespace
}  // namespace vk
