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
#include <map>
#include <string>
#include <vector>

#include "engine/common/commit_clock.h"
#include "engine/common/memory.h"
#include "engine/common/ops_record.h"
#include "engine/ordered/avl_build.h"
#include "engine/ordered/stamped_ordered_store.h"
#include "tests/engine/fake_host.h"
#include "tests/engine/ordered_test_keys.h"

namespace vk {
namespace {

using test::ord_key;
using test::ord_key_number;
using test::ord_value;
using test::ord_value_number;

using Model = std::map<std::int64_t, std::int64_t>;
using Items = std::vector<std::pair<std::int64_t, std::int64_t>>;

struct Family {
  bool map;
  int level;  // 0 monotonic_atomic_view (read_committed when partitioned) to 3
  bool partitioned;

  const OpsRecord& ops() const { return *choose_ops_record(map ? kind_sorted_map : kind_sorted_set, level, partitioned); }
};

std::vector<Family> families() {
  std::vector<Family> out;
  for (bool map : {false, true}) {
    for (int level = 0; level < 4; ++level) {
      for (bool partitioned : {false, true}) out.push_back({map, level, partitioned});
    }
  }
  return out;
}

std::string family_name(const testing::TestParamInfo<Family>& info) {
  static const char* levels[] = {"monotonic", "snapshot", "serializable", "strict"};
  const Family& f = info.param;
  return std::string(f.map ? "map_" : "set_") + levels[f.level] + (f.partitioned ? "_partitioned" : "_locked");
}

// One store of the family, str keys (heap strings numbered i); sets keep
// value 0 in the model.
struct Store {
  Family f;
  const OpsRecord& ops;
  OperationGuard guard;
  void* h;

  explicit Store(Family family) : f(family), ops(family.ops()), h(ops.create(&key_layouts[0]).handle) {}
  ~Store() { ops.destroy(&guard, h); }

  void fill(const Model& m) {
    for (auto [k, v] : m) {
      Key key = ord_key(k);
      Value value = ord_value(v);
      ASSERT_EQ(ops.put(&guard, h, key, f.map ? &value : nullptr), success_k);
      destroy_key(key);
      destroy_value(value);
    }
  }

  // The elements as the caller passes them, destroyed after the call; on a
  // refusal every one of them must still be what it was. fail_at: the
  // batch's own allocation that fails (0: none).
  Status batch(const Items& items, std::uint64_t fail_at = 0) {
    std::vector<KeyValuePair> pairs;
    std::vector<Key> keys;
    for (auto [k, v] : items) {
      if (f.map) {
        pairs.push_back({ord_key(k), ord_value(v)});
      } else {
        keys.push_back(ord_key(k));
      }
    }
    fail_allocation_after(fail_at);
    const Status st = f.map ? ops.put_batch(&guard, h, pairs.data(), pairs.size())
                            : ops.add_batch(&guard, h, keys.data(), keys.size());
    fail_allocation_after(0);
    if (st != success_k) {
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (f.map) {
          EXPECT_EQ(ord_key_number(pairs[i].key), items[i].first) << "a refused batch leaves the caller its elements";
          EXPECT_EQ(ord_value_number(pairs[i].value), items[i].second);
        } else {
          EXPECT_EQ(ord_key_number(keys[i]), items[i].first) << "a refused batch leaves the caller its elements";
        }
      }
    }
    for (KeyValuePair& p : pairs) destroy_pair(p);
    for (Key& k : keys) destroy_key(k);
    return st;
  }

  Model walk() {
    Model out;
    const HandleResult c = ops.cursor_open(h, nullptr, nullptr);
    EXPECT_EQ(c.status, success_k);
    for (;;) {
      Key k = default_construct_key();
      Value v = default_construct_value();
      const BoolResult r = ops.cursor_next(c.handle, &k, f.map ? &v : nullptr);
      if (r.status != success_k || r.flag != 0) break;
      out[ord_key_number(k)] = f.map ? ord_value_number(v) : 0;
      destroy_key(k);
      destroy_value(v);
    }
    ops.cursor_close(&guard, c.handle);
    EXPECT_EQ(ops.size(h), out.size());
    return out;
  }

  // What a participant reads of the whole store (its snapshot at the
  // stamped levels).
  Model txn_walk(void* p) {
    PairList got;
    EXPECT_EQ(ops.txn_scan(&guard, p, nullptr, nullptr, -1, &got), success_k);
    Model out;
    for (std::uint64_t i = 0; i < got.size; ++i) {
      out[ord_key_number(got.data[i].key)] = f.map ? ord_value_number(got.data[i].value) : 0;
    }
    pair_list_destroy(got);
    return out;
  }

  // The commit stamps drawn so far, or nothing at the monotonic levels.
  std::uint64_t last_stamp() const {
    if (f.level == 0) return 0;
    if (!f.partitioned) return read_last_stamp(*static_cast<LockedStampedTreeSetStore*>(h)->tree.clock);
    return read_last_stamp(static_cast<PartitionedStampedTreeSetStore*>(h)->shared_clock);
  }
};

Model applied(Model m, const Items& items, bool map) {
  for (auto [k, v] : items) {
    if (map) {
      m[k] = v;
    } else {
      m.emplace(k, 0);
    }
  }
  return m;
}

Model as_model(const Items& items, bool map) { return applied(Model{}, items, map); }

// n keys from `first` on, every `step`-th, value = key + offset.
Items run_of(std::int64_t first, std::int64_t n, std::int64_t step, std::int64_t offset) {
  Items out;
  for (std::int64_t i = 0; i < n; ++i) out.emplace_back(first + i * step, first + i * step + offset);
  return out;
}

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
