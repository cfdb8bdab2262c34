// The two-store slots of the eight HashSet records (set_algebra, is_subset,
// isdisjoint), driven through the records: results against std::set for
// every operation over random members (int and string keys, long strings
// among them, erased and staged-only keys that are no members), the same
// store on both sides, empty sides, operation codes out of range, memory
// failures, a stamped walk that sees one state while the walked store
// switches between two, and walks in opposite directions beside writers of
// both stores under the watchdog.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/common/memory.h"
#include "engine/common/operation_guard.h"
#include "engine/common/ops_record.h"
#include "tests/engine/fake_host.h"
#include "tests/engine/store_test_text.h"
#include "tests/engine/watchdog.h"

namespace vk {
namespace {

struct Variant {
  const OpsRecord* ops;
  bool int_keys;
  std::string name;

  bool stamped() const {
    return std::strcmp(ops->isolation, "monotonic_atomic_view") != 0 &&
           std::strcmp(ops->isolation, "read_committed") != 0;
  }
};

void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }
std::string variant_name(const ::testing::TestParamInfo<Variant>& info) { return info.param.name; }

// The eight HashSet records, each with int and with string keys.
std::vector<Variant> set_variants() {
  std::vector<Variant> out;
  for (const OpsRecord* r : ops_records) {
    if (r->kind_word != kind_hash_set) continue;
    for (bool ints : {true, false}) {
      out.push_back({r, ints, std::string(r->isolation) + "_" + r->sharing + (ints ? "_int" : "_str")});
    }
  }
  return out;
}

// Member n as a key: an integer, or a string (every third one long enough
// to live on the heap).
Key key_of(bool ints, int n) {
  if (ints) return make_int_key(n);
  return n % 3 == 0 ? test::long_key(n) : test::str_key("s" + std::to_string(n));
}

using Members = std::set<int>;

struct Store {
  const Variant& v;
  OperationGuard guard;
  void* h = nullptr;

  explicit Store(const Variant& variant) : v(variant) {
    const HandleResult r = v.ops->create(&key_layouts[v.int_keys ? 2 : 0]);
    EXPECT_EQ(r.status, success_k);
    h = r.handle;
  }
  ~Store() {
    v.ops->destroy(&guard, h);
    drain_operation_guard(guard);
  }
  Status put(int n) {
    Key k = key_of(v.int_keys, n);
    const Status st = v.ops->put(&guard, h, k, nullptr);
    destroy_key(k);
    return st;
  }
  void put_all(const Members& m) {
    for (int n : m) ASSERT_EQ(put(n), success_k);
  }
  Status erase(int n) {
    Key k = key_of(v.int_keys, n);
    ValueResult r = v.ops->erase(&guard, h, k);
    destroy_key(k);
    const Status st = r.status;
    destroy_value_result(r);
    return st;
  }
  bool has(int n) {
    Key k = key_of(v.int_keys, n);
    const BoolResult r = v.ops->contains(h, k);
    destroy_key(k);
    EXPECT_EQ(r.status, success_k);
    return r.flag != 0;
  }
  // The members among 0 .. universe - 1; the store's size must agree, so a
  // key counted twice or a member outside the universe shows.
  Members members(int universe) {
    Members out;
    for (int n = 0; n < universe; ++n) {
      if (has(n)) out.insert(n);
    }
    EXPECT_EQ(v.ops->size(h), out.size());
    return out;
  }
};

// A participant's write staged and left unpublished for the scope.
struct StagedWrite {
  Store& s;
  void* ph;
  StagedWrite(Store& store, int n) : s(store) {
    const HandleResult r = s.v.ops->txn_open(s.h);
    EXPECT_EQ(r.status, success_k);
    ph = r.handle;
    Key k = key_of(s.v.int_keys, n);
    EXPECT_EQ(s.v.ops->txn_put(&s.guard, ph, k, nullptr), success_k);
    destroy_key(k);
    EXPECT_EQ(s.v.ops->txn_stage(&s.guard, ph), success_k);
  }
  ~StagedWrite() { s.v.ops->txn_close(&s.guard, ph); }
};

Members expected_of(std::uint8_t op, const Members& a, const Members& b) {
  Members out;
  auto into = std::inserter(out, out.end());
  switch (op) {
    case algebra_union: std::set_union(a.begin(), a.end(), b.begin(), b.end(), into); break;
    case algebra_intersection: std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), into); break;
    case algebra_difference: std::set_difference(a.begin(), a.end(), b.begin(), b.end(), into); break;
    case algebra_symmetric_difference:
      std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(), into);
      break;
    default: break;
  }
  return out;
}

bool subset(const Members& a, const Members& b) { return std::includes(b.begin(), b.end(), a.begin(), a.end()); }
bool disjoint(const Members& a, const Members& b) { return expected_of(algebra_intersection, a, b).empty(); }

class SetWalksTest : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override { fake::reset_fake_host(); }

  Status algebra(Store& a, Store& b, Store& r, std::uint8_t op) {
    return GetParam().ops->set_algebra(&a.guard, a.h, b.h, r.h, op);
  }
  bool is_subset(Store& a, Store& b) {
    const BoolResult r = GetParam().ops->is_subset(a.h, b.h);
    EXPECT_EQ(r.status, success_k);
    return r.flag != 0;
  }
  bool isdisjoint(Store& a, Store& b) {
    const BoolResult r = GetParam().ops->isdisjoint(a.h, b.h);
    EXPECT_EQ(r.status, success_k);
    return r.flag != 0;
  }
  // Every operation and both predicates of a and b against their members.
  void check_all(Store& a, Store& b, const Members& ma, const Members& mb, int universe) {
    for (std::uint8_t op = 0; op <= algebra_symmetric_difference; ++op) {
      Store r(GetParam());
      ASSERT_EQ(algebra(a, b, r, op), success_k);
      EXPECT_EQ(r.members(universe), expected_of(op, ma, mb)) << "op " << int(op);
    }
    EXPECT_EQ(is_subset(a, b), subset(ma, mb));
    EXPECT_EQ(is_subset(b, a), subset(mb, ma));
    EXPECT_EQ(isdisjoint(a, b), disjoint(ma, mb));
    EXPECT_EQ(isdisjoint(b, a), disjoint(mb, ma));
  }
};

// Random members over several batches and table growths; erased keys and a
// key staged by an open participant are no members.
TEST_P(SetWalksTest, ResultsMatchStdSet) {
  constexpr int universe = 1200;
  std::mt19937 rng(7);
  for (int round = 0; round < 3; ++round) {
    Store a(GetParam()), b(GetParam());
    Members ma, mb;
    const int density = round == 2 ? 6 : 2;
    for (int n = 0; n < universe - 1; ++n) {
      if (rng() % density == 0) ma.insert(n);
      if (rng() % 3 == 0) mb.insert(n);
    }
    a.put_all(ma);
    b.put_all(mb);
    for (int n = 0; n < universe - 1; n += 17) {
      if (ma.erase(n) != 0) {
        ASSERT_EQ(a.erase(n), success_k);
      }
    }
    StagedWrite pending(a, universe - 1);
    check_all(a, b, ma, mb, universe);
  }
}

// Members that are a subset and that are disjoint give true.
TEST_P(SetWalksTest, PredicatesTrueWhereTheyHold) {
  Store a(GetParam()), b(GetParam()), c(GetParam());
  Members ma, mb, mc;
  for (int n = 0; n < 300; ++n) {
    mb.insert(n);
    if (n % 4 == 0) ma.insert(n);
    mc.insert(n + 300);
  }
  a.put_all(ma);
  b.put_all(mb);
  c.put_all(mc);
  check_all(a, b, ma, mb, 600);
  check_all(a, c, ma, mc, 600);
}

TEST_P(SetWalksTest, SameStoreOnBothSides) {
  for (int count : {0, 200}) {
    Store a(GetParam());
    Members ma;
    for (int n = 0; n < count; ++n) ma.insert(n * 3);
    a.put_all(ma);
    test::run_with_watchdog([&] {
      for (std::uint8_t op = 0; op <= algebra_symmetric_difference; ++op) {
        Store r(GetParam());
        ASSERT_EQ(algebra(a, a, r, op), success_k);
        EXPECT_EQ(r.members(600), op <= algebra_intersection ? ma : Members{}) << "op " << int(op);
      }
      EXPECT_TRUE(is_subset(a, a));
      EXPECT_EQ(isdisjoint(a, a), ma.empty());
    });
  }
}

TEST_P(SetWalksTest, EmptySides) {
  Store empty(GetParam()), other_empty(GetParam()), b(GetParam());
  Members mb;
  for (int n = 0; n < 100; ++n) mb.insert(n);
  b.put_all(mb);
  check_all(empty, b, {}, mb, 100);
  check_all(empty, other_empty, {}, {}, 100);
}

TEST_P(SetWalksTest, CodesOutOfRangeWriteNothing) {
  Store a(GetParam()), b(GetParam());
  a.put_all({1, 2, 3});
  b.put_all({3, 4});
  for (int op : {4, 255}) {
    Store r(GetParam());
    EXPECT_EQ(algebra(a, b, r, static_cast<std::uint8_t>(op)), success_k);
    EXPECT_TRUE(r.members(10).empty());
  }
}

// Whichever allocation fails, the answer is 0 with the full result or 12
// with part of it; nothing leaks (ASan) and the stores stay usable.
TEST_P(SetWalksTest, MemoryFailuresAnswer12WithAPartialResult) {
  Store a(GetParam()), b(GetParam());
  Members ma, mb;
  for (int n = 0; n < 150; ++n) {
    ma.insert(n);
    if (n % 2 == 0) mb.insert(n + 75);
  }
  a.put_all(ma);
  b.put_all(mb);
  const Members full = expected_of(algebra_union, ma, mb);
  bool failed = false, succeeded = false;
  for (std::uint64_t n = 1; !succeeded && n < 4000; n += (n < 64 ? 1 : 37)) {
    Store r(GetParam());
    fail_allocation_after(n);
    const Status st = algebra(a, b, r, algebra_union);
    const BoolResult sub = GetParam().ops->is_subset(a.h, b.h);
    fail_allocation_after(0);
    ASSERT_TRUE(st == success_k || st == out_of_memory_heap_k) << st;
    ASSERT_TRUE(sub.status == success_k || sub.status == out_of_memory_heap_k);
    const Members got = r.members(300);
    if (st == success_k) {
      EXPECT_EQ(got, full);
      succeeded = true;
    } else {
      EXPECT_TRUE(subset(got, full));
      failed = true;
    }
  }
  EXPECT_TRUE(failed);
  EXPECT_TRUE(succeeded);
  check_all(a, b, ma, mb, 300);
}

INSTANTIATE_TEST_SUITE_P(HashSets, SetWalksTest, ::testing::ValuesIn(set_variants()), variant_name);

// --- concurrency -----------------------------------------------------------------

class SetWalksStampedTest : public SetWalksTest {};

// The walked store switches atomically between two member sets while walks
// read it in many batches, with old versions reclaimed meanwhile: every
// walk sees exactly one of the two.
TEST_P(SetWalksStampedTest, AWalkSeesOneStateOfTheWalkedStore) {
  const Variant& v = GetParam();
  Store a(v), all(v);
  Members first, second;
  for (int n = 0; n < 400; ++n) (n % 2 == 0 ? first : second).insert(n);
  a.put_all(first);
  all.put_all(first);
  all.put_all(second);
  std::atomic<bool> stop{false};
  test::run_threads_with_watchdog(2, [&](int t) {
    if (t == 0) {
      for (int i = 0; i < 100; ++i) {
        const Members& out = i % 2 == 0 ? first : second;
        const Members& in = i % 2 == 0 ? second : first;
        const HandleResult p = v.ops->txn_open(a.h);
        ASSERT_EQ(p.status, success_k);
        for (int n : out) {
          Key k = key_of(v.int_keys, n);
          EXPECT_EQ(v.ops->txn_erase(&a.guard, p.handle, k), success_k);
          destroy_key(k);
        }
        for (int n : in) {
          Key k = key_of(v.int_keys, n);
          EXPECT_EQ(v.ops->txn_put(&a.guard, p.handle, k, nullptr), success_k);
          destroy_key(k);
        }
        EXPECT_EQ(v.ops->txn_stage(&a.guard, p.handle), success_k);
        EXPECT_EQ(v.ops->txn_commit(&a.guard, p.handle), success_k);
        v.ops->txn_close(&a.guard, p.handle);
      }
      stop = true;
    } else {
      while (!stop) {
        Store r(v);
        ASSERT_EQ(v.ops->set_algebra(&a.guard, a.h, all.h, r.h, algebra_intersection), success_k);
        const Members got = r.members(400);
        EXPECT_TRUE(got == first || got == second) << got.size() << " members";
      }
    }
  });
}

INSTANTIATE_TEST_SUITE_P(HashSets, SetWalksStampedTest,
                         ::testing::ValuesIn([] {
                           std::vector<Variant> out;
                           for (const Variant& v : set_variants()) {
                             if (v.stamped()) out.push_back(v);
                           }
                           return out;
                         }()),
                         variant_name);

// Walks of a against b and of b against a, beside writers of both stores
// (whose waiting writers hold new readers back): no hang, and every result
// is a set within everything ever written.
TEST_P(SetWalksTest, OppositeWalksBesideWritersDoNotDeadlock) {
  const Variant& v = GetParam();
  constexpr int universe = 500;
  Store a(v), b(v);
  for (int n = 0; n < universe; n += 2) {
    ASSERT_EQ(a.put(n), success_k);
    ASSERT_EQ(b.put(n + 1), success_k);
  }
  std::atomic<int> walkers_left{2};
  test::run_threads_with_watchdog(std::chrono::seconds(60), 4, [&](int t) {
    std::mt19937 rng(static_cast<unsigned>(t) + 1);
    if (t >= 2) {
      Store& w = t == 2 ? a : b;
      // Bounded, so that versions kept for the walks' snapshots stay few.
      for (int i = 0; i < 20000 && walkers_left.load() != 0; ++i) {
        const int n = static_cast<int>(rng() % universe);
        if (rng() % 2 == 0) {
          EXPECT_EQ(w.put(n), success_k);
        } else {
          const Status st = w.erase(n);
          EXPECT_TRUE(st == success_k || st == key_not_found_k);
        }
      }
      return;
    }
    Store& x = t == 0 ? a : b;
    Store& y = t == 0 ? b : a;
    for (int i = 0; i < 30; ++i) {
      Store r(v);
      const auto op = static_cast<std::uint8_t>(i % 4);
      EXPECT_EQ(v.ops->set_algebra(&x.guard, x.h, y.h, r.h, op), success_k);
      (void)r.members(universe);  // checks size against the members found
      EXPECT_EQ(v.ops->is_subset(x.h, y.h).status, success_k);
      EXPECT_EQ(v.ops->isdisjoint(y.h, x.h).status, success_k);
    }
    --walkers_left;
  });
}

}  // namespace
}  // namespace vk
