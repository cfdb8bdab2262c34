// The two-store walks of the partitioned SortedSets through their
// operations tables (read_committed, snapshot, serializable, strict), int
// and str keys: every operation and both predicates against std::set for
// random members spread over all sixteen partitions, in both directions and
// across several batches; the union's write order in a stamped result
// store; sides with no live key; one store on both sides; operation codes
// out of range; allocation failures at every kind of step answering 12 with
// a prefix of the result (never an incomplete result answered 0); and walks
// in opposite directions beside writers of both stores under the watchdog.
#include "engine/ordered/partitioned_sorted_set_algebra.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/common/growable_array.h"
#include "engine/common/memory.h"
#include "engine/common/operation_guard.h"
#include "engine/common/ops_record.h"
#include "engine/common/partitions.h"
#include "engine/ordered/ordered_records.h"
#include "engine/ordered/stamped_ordered_store.h"
#include "tests/engine/fake_host.h"
#include "tests/engine/ordered_test_keys.h"
#include "tests/engine/watchdog.h"

namespace vk {
namespace {

using test::ord_key;
using test::ord_key_number;
using Members = std::set<std::int64_t>;
using Sequence = std::vector<std::int64_t>;

Sequence range(std::int64_t from, std::int64_t to) {
  Sequence out;
  for (std::int64_t i = from; i < to; ++i) out.push_back(i);
  return out;
}
Members as_members(const Sequence& s) { return Members(s.begin(), s.end()); }

struct Variant {
  const OpsRecord* ops;
  bool int_keys;
  std::string name;

  bool read_committed() const { return std::strcmp(ops->isolation, "read_committed") == 0; }
};

void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }
std::string variant_name(const ::testing::TestParamInfo<Variant>& info) { return info.param.name; }

std::vector<Variant> partitioned_set_variants() {
  std::vector<Variant> out;
  for (const OpsRecord* r : {&sorted_set_read_committed_partitioned_ops, &sorted_set_snapshot_partitioned_ops,
                             &sorted_set_serializable_partitioned_ops,
                             &sorted_set_strict_serializable_partitioned_ops}) {
    for (bool ints : {true, false}) out.push_back({r, ints, std::string(r->isolation) + (ints ? "_int" : "_str")});
  }
  return out;
}

Key key_of(bool ints, std::int64_t n) { return ints ? make_int_key(n) : ord_key(n); }
std::int64_t number_of(const Key& k) { return key_kind(k) == key_kind_int ? k.payload.i : ord_key_number(k); }

struct Store {
  const Variant& v;
  OperationGuard guard;
  void* h = nullptr;

  explicit Store(const Variant& variant) : v(variant) {
    const HandleResult r = v.ops->create(key_layout_for_kind(v.int_keys ? key_kind_int : key_kind_str));
    EXPECT_EQ(r.status, success_k);
    h = r.handle;
  }
  ~Store() {
    v.ops->destroy(&guard, h);
    drain_operation_guard(guard);
  }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  Status put(std::int64_t n) {
    Key k = key_of(v.int_keys, n);
    const Status st = v.ops->put(&guard, h, k, nullptr);
    destroy_key(k);
    return st;
  }
  void put_all(const Members& m) {
    for (std::int64_t n : m) ASSERT_EQ(put(n), success_k);
  }
  Status erase(std::int64_t n) {
    Key k = key_of(v.int_keys, n);
    ValueResult r = v.ops->erase(&guard, h, k);
    destroy_key(k);
    const Status st = r.status;
    destroy_value_result(r);
    return st;
  }
  // The members by a whole-store scan; the size slot must agree.
  Members members() {
    PairList out;
    EXPECT_EQ(v.ops->scan(&guard, h, nullptr, nullptr, -1, &out), success_k);
    Members m;
    for (std::uint64_t i = 0; i < out.size; ++i) m.insert(number_of(out.data[i].key));
    pair_list_destroy(out);
    EXPECT_EQ(v.ops->size(h), m.size());
    return m;
  }
  // A stamped store's committed keys in commit order (the shared clock's
  // stamps order commits across partitions).
  Sequence write_order() {
    std::vector<std::pair<Stamp, std::int64_t>> by_stamp;
    for (const StampedTree<false>& t : static_cast<PartitionedStampedTreeSetStore*>(h)->partitions) {
      for (const SetVersionNode* n = avl_leftmost(t.versions.root); n != nullptr; n = avl_next(n)) {
        if (n->erased == 0 && n->stamp != pending_stamp) by_stamp.emplace_back(n->stamp, number_of(n->key));
      }
    }
    std::sort(by_stamp.begin(), by_stamp.end());
    Sequence out;
    for (const auto& e : by_stamp) out.push_back(e.second);
    return out;
  }
};

// A participant of the store, closed with the scope.
struct Txn {
  Store& s;
  void* ph = nullptr;
  explicit Txn(Store& store) : s(store) {
    const HandleResult r = s.v.ops->txn_open(s.h);
    EXPECT_EQ(r.status, success_k);
    ph = r.handle;
  }
  ~Txn() { s.v.ops->txn_close(&s.guard, ph); }
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;
  Status put(std::int64_t n) {
    Key k = key_of(s.v.int_keys, n);
    const Status st = s.v.ops->txn_put(&s.guard, ph, k, nullptr);
    destroy_key(k);
    return st;
  }
  Status stage() { return s.v.ops->txn_stage(&s.guard, ph); }
};

// The keys an operation writes, in the order it writes them.
Sequence emit_order(std::uint8_t op, const Members& a, const Members& b) {
  Sequence out;
  auto only = [&out](const Members& from, const Members& other, bool keep_held) {
    for (std::int64_t n : from) {
      if ((other.count(n) != 0) == keep_held) out.push_back(n);
    }
  };
  switch (op) {
    case algebra_union:
      out.assign(a.begin(), a.end());
      only(b, a, false);
      break;
    case algebra_intersection: only(a, b, true); break;
    case algebra_difference: only(a, b, false); break;
    case algebra_symmetric_difference:
      only(a, b, false);
      only(b, a, false);
      break;
    default: break;
  }
  return out;
}

bool subset(const Members& a, const Members& b) { return std::includes(b.begin(), b.end(), a.begin(), a.end()); }
bool disjoint(const Members& a, const Members& b) { return emit_order(algebra_intersection, a, b).empty(); }

// The partitions the members' keys live in, as a mask.
std::uint64_t partitions_of(bool ints, const Members& m) {
  std::uint64_t mask = 0;
  for (std::int64_t n : m) {
    Key k = key_of(ints, n);
    mask |= std::uint64_t{1} << partition_of_key(k);
    destroy_key(k);
  }
  return mask;
}

class PartitionedSortedSetAlgebra : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override { fake::reset_fake_host(); }
  void TearDown() override { fail_allocation_after(0); }

  static Status algebra(Store& a, Store& b, Store& r, std::uint8_t op) {
    return GetParam().ops->set_algebra(&a.guard, a.h, b.h, r.h, op);
  }
  static BoolResult is_subset(Store& a, Store& b) { return GetParam().ops->is_subset(a.h, b.h); }
  static BoolResult isdisjoint(Store& a, Store& b) { return GetParam().ops->isdisjoint(a.h, b.h); }

  // Every operation (its result and, in a stamped result store, the union's
  // write order) and both predicates in both directions.
  static void check_all(Store& a, Store& b, const Members& ma, const Members& mb) {
    for (auto [x, y, mx, my] : {std::tuple{&a, &b, &ma, &mb}, std::tuple{&b, &a, &mb, &ma}}) {
      for (std::uint8_t op = 0; op <= algebra_symmetric_difference; ++op) {
        SCOPED_TRACE(::testing::Message() << "op " << int(op) << (x == &a ? " a,b" : " b,a"));
        Store r(GetParam());
        ASSERT_EQ(algebra(*x, *y, r, op), success_k);
        const Sequence order = emit_order(op, *mx, *my);
        EXPECT_EQ(r.members(), as_members(order));
        if (op == algebra_union && !GetParam().read_committed()) {
          EXPECT_EQ(r.write_order(), order);
        }
      }
      const BoolResult s = is_subset(*x, *y);
      EXPECT_EQ(s.status, success_k);
      EXPECT_EQ(s.flag != 0, subset(*mx, *my));
      const BoolResult d = isdisjoint(*x, *y);
      EXPECT_EQ(d.status, success_k);
      EXPECT_EQ(d.flag != 0, disjoint(*mx, *my));
    }
  }
};

// Random members over several batches and all sixteen partitions; erased
// keys and keys only staged by an open participant are no members. The
// last rounds leave one side empty.
TEST_P(PartitionedSortedSetAlgebra, ResultsMatchStdSet) {
  constexpr std::int64_t universe = 1400;
  std::mt19937 rng(23);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Store a(GetParam()), b(GetParam());
    Members ma, mb;
    const unsigned density = round == 1 ? 7 : 2;
    for (std::int64_t n = 0; n < universe; ++n) {
      if (round != 4 && rng() % density == 0) ma.insert(n);
      if (round != 3 && rng() % 3 == 0) mb.insert(n);
    }
    if (round == 2) mb = ma;  // equal sizes, subsets both ways
    a.put_all(ma);
    b.put_all(mb);
    for (std::int64_t n = 5; n < universe; n += 41) {
      if (ma.erase(n) != 0) {
        ASSERT_EQ(a.erase(n), success_k);
      }
      if (round == 2 && mb.erase(n) != 0) {
        ASSERT_EQ(b.erase(n), success_k);
      }
    }
    if (round < 3) {
      ASSERT_EQ(partitions_of(GetParam().int_keys, ma), 0xffffu);
    }
    Txn pending_a(a), pending_b(b);
    ASSERT_EQ(pending_a.put(universe + 1), success_k);
    ASSERT_EQ(pending_b.put(universe + 2), success_k);
    ASSERT_EQ(pending_a.stage(), success_k);
    ASSERT_EQ(pending_b.stage(), success_k);
    ASSERT_EQ(a.members(), ma);
    ASSERT_EQ(b.members(), mb);
    check_all(a, b, ma, mb);
  }
}

// One store on both sides, and operation codes out of range.
TEST_P(PartitionedSortedSetAlgebra, SameStoreAndUnknownOperations) {
  const Members m = as_members(range(100, 1200));
  Store a(GetParam()), empty(GetParam());
  a.put_all(m);
  const Members expected[] = {m, m, {}, {}};
  for (std::uint8_t op = 0; op <= algebra_symmetric_difference; ++op) {
    Store r(GetParam());
    ASSERT_EQ(algebra(a, a, r, op), success_k);
    EXPECT_EQ(r.members(), expected[op]) << "op " << int(op);
  }
  EXPECT_EQ(is_subset(a, a).flag, 1);
  EXPECT_EQ(isdisjoint(a, a).flag, 0);
  EXPECT_EQ(isdisjoint(empty, empty).flag, 1);
  EXPECT_EQ(is_subset(empty, a).flag, 1);
  EXPECT_EQ(is_subset(a, empty).flag, 0);
  for (int op : {4, 255}) {
    Store r(GetParam());
    EXPECT_EQ(algebra(a, empty, r, static_cast<std::uint8_t>(op)), success_k);
    EXPECT_EQ(r.members(), Members{});
  }
}

// Every allocation a walk makes is a key copy (merge slot, start key,
// batch, result), a recorded read or a result write, so an allocation that
// fails at any point makes the call answer 12 and the result then holds
// the keys of a prefix of what the operation writes; an answer of 0 always
// comes with the complete result.
TEST_P(PartitionedSortedSetAlgebra, AllocationFailuresNeverPassForSuccess) {
  const Members ma = as_members(range(0, 530));
  Members mb;
  for (std::int64_t n = 400; n < 800; n += 2) mb.insert(n);
  Store a(GetParam()), b(GetParam()), a_copy(GetParam());
  a.put_all(ma);
  b.put_all(mb);
  a_copy.put_all(ma);
  // Runs call with the n-th allocation failing; whether it was reached.
  auto failing = [](std::uint64_t n, auto&& call) {
    const std::uint64_t before = allocation_attempts();
    fail_allocation_after(n);
    call();
    fail_allocation_after(0);
    return allocation_attempts() - before >= n;
  };
  for (std::uint8_t op : {algebra_union, algebra_intersection}) {
    SCOPED_TRACE(::testing::Message() << "op " << int(op));
    const Sequence order = emit_order(op, ma, mb);
    int fired_runs = 0;
    bool reached_end = false;
    for (std::uint64_t n = 1; !reached_end; n += n < 12 ? 1 : 37) {
      Store r(GetParam());
      Status st = success_k;
      const bool fired = failing(n, [&] { st = algebra(a, b, r, op); });
      reached_end = !fired;
      fired_runs += fired ? 1 : 0;
      EXPECT_EQ(st, fired ? out_of_memory_heap_k : success_k) << "failure at " << n;
      const Members written = r.members();
      ASSERT_LE(written.size(), order.size()) << "failure at " << n;
      EXPECT_EQ(written, as_members(Sequence(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(
                                                                                  written.size()))))
          << "failure at " << n;
      if (!fired) {
        EXPECT_EQ(written, as_members(order));
      }
    }
    EXPECT_GT(fired_runs, 0);
  }
  // A predicate walk of every key: the answer, or 12 without one.
  bool reached_end = false;
  for (std::uint64_t n = 1; !reached_end; n += n < 12 ? 1 : 23) {
    BoolResult s{0, success_k};
    const bool fired = failing(n, [&] { s = is_subset(a, a_copy); });
    reached_end = !fired;
    EXPECT_EQ(s.status, fired ? out_of_memory_heap_k : success_k) << "failure at " << n;
    if (!fired) {
      EXPECT_EQ(s.flag, 1);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Records, PartitionedSortedSetAlgebra, ::testing::ValuesIn(partitioned_set_variants()),
                         variant_name);

// --- threads ----------------------------------------------------------------------------------

class PartitionedSortedSetWalkThreads : public PartitionedSortedSetAlgebra {};

// Writers change both stores while two threads walk a against b and b
// against a: no walk waits for the other, and the keys both stores always
// hold are in every union and intersection and in no difference.
TEST_P(PartitionedSortedSetWalkThreads, OppositeWalksBesideWriters) {
  const Members core = as_members(range(0, 700));
  Store a(GetParam()), b(GetParam());
  a.put_all(core);
  b.put_all(core);
  std::atomic<int> walkers_done{0};
  test::run_threads_with_watchdog(std::chrono::seconds(60), 4, [&](int t) {
    Store& mine = t % 2 == 0 ? a : b;
    Store& other = t % 2 == 0 ? b : a;
    if (t >= 2) {
      // A writer: keys above the core, put and erased in turn.
      std::mt19937 rng(static_cast<unsigned>(t));
      while (walkers_done.load() < 2) {
        const std::int64_t n = 700 + static_cast<std::int64_t>(rng() % 900);
        Status st = rng() % 2 == 0 ? mine.put(n) : mine.erase(n);
        if (st == key_not_found_k) st = success_k;
        EXPECT_EQ(st, success_k);
        std::this_thread::yield();
      }
      return;
    }
    for (int round = 0; round < 2; ++round) {
      for (std::uint8_t op = 0; op <= algebra_symmetric_difference; ++op) {
        Store r(GetParam());
        EXPECT_EQ(algebra(mine, other, r, op), success_k);
        const Members got = r.members();
        for (std::int64_t n : got) EXPECT_TRUE(n >= 0 && n < 1600) << n;
        const bool keeps_core = op == algebra_union || op == algebra_intersection;
        for (std::int64_t n = 0; n < 700; n += 37) EXPECT_EQ(got.count(n), keeps_core ? 1u : 0u) << n;
      }
      EXPECT_EQ(isdisjoint(mine, other).flag, 0);
      EXPECT_EQ(is_subset(mine, other).status, success_k);
    }
    walkers_done.fetch_add(1);
  });
}

INSTANTIATE_TEST_SUITE_P(Records, PartitionedSortedSetWalkThreads,
                         ::testing::ValuesIn(partitioned_set_variants()), variant_name);

}  // namespace
}  // namespace vk
