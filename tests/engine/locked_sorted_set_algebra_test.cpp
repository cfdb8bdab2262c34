// The batched two-store walks of the 'locked' SortedSets: the protocol of
// sorted_set_walks.h over a counting stand-in family (batches of 512 and the
// resume key at 512 / 513 / 1024 / 1025 keys, every key probed once and in
// order, each failure ending the walk with its status and both participants
// torn down, a failed emit sticky across both halves of a union, the
// comparisons answered from sizes and walking the smaller side), then the
// four records through their operations tables: results against std::set
// for int and str keys, the union's write order in the result store, sides
// with no live key (tombstones, staged versions), one store on both sides,
// operation codes out of range, allocation failures at every kind of step
// (never an incomplete result answered 0), a stamped walk that sees one
// state of a store switching between two, and walks in opposite directions
// beside writers of both stores under the watchdog.
#include "engine/ordered/locked_sorted_set_algebra.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/common/memory.h"
#include "engine/common/operation_guard.h"
#include "engine/common/ops_record.h"
#include "engine/ordered/monotonic_tree_store.h"
#include "engine/ordered/ordered_records.h"
#include "engine/ordered/sorted_set_walks.h"
#include "engine/ordered/stamped_ordered_store.h"
#include "tests/engine/fake_host.h"
#include "tests/engine/ordered_test_keys.h"
#include "tests/engine/watchdog.h"

namespace vk {
namespace {

using test::ord_key;
using test::ord_key_number;
using test::ord_less;
using Members = std::set<std::int64_t>;
using Sequence = std::vector<std::int64_t>;

Sequence range(std::int64_t from, std::int64_t to) {
  Sequence out;
  for (std::int64_t i = from; i < to; ++i) out.push_back(i);
  return out;
}

// --- the protocol over a counting stand-in family ---------------------------------------

// A store of heap string keys in ascending order; a result store collects
// the numbers of the keys emitted into it.
struct FakeStore {
  std::vector<Key> keys;
  Sequence written;

  explicit FakeStore(const Sequence& numbers = {}) {
    for (std::int64_t n : numbers) keys.push_back(ord_key(n));
  }
  ~FakeStore() {
    for (Key& k : keys) destroy_key(k);
  }
  FakeStore(const FakeStore&) = delete;
  FakeStore& operator=(const FakeStore&) = delete;
  bool holds(const Key& k) const { return std::binary_search(keys.begin(), keys.end(), k, ord_less); }
};

// What the hooks saw, and where they fail (1-based counts; 0: never).
struct FakeLog {
  std::vector<const FakeStore*> opened;
  int closes = 0;
  Sequence offered;  // batch.offered after each collection
  Sequence probed;
  int emits = 0;
  int collect_fail_at = 0;
  int probe_fail_at = 0;
  Status probe_failure = out_of_memory_heap_k;
  int emit_fail_at = 0;
};
FakeLog fake_log;

struct FakeFamily {
  using Store = FakeStore;
  struct Participant {
    FakeStore* store = nullptr;
  };

  static Status open(Store& s, Participant& p) noexcept {
    p.store = &s;
    fake_log.opened.push_back(&s);
    return success_k;
  }
  static void close(Participant&) noexcept { ++fake_log.closes; }
  static Status first_key(Participant& p, Key& start, KeyBatch& batch, bool& found) noexcept {
    if (p.store->keys.empty()) return success_k;
    found = true;
    KeyResult copy = copy_key_to_result(p.store->keys.front());
    if (copy.status != success_k) {
      batch.copy_status = copy.status;
    } else {
      move_assign_key(start, copy.key);
    }
    return success_k;
  }
  static Status collect(Participant& p, const Key& start, KeyBatch& batch) noexcept {
    const std::vector<Key>& keys = p.store->keys;
    for (auto it = std::lower_bound(keys.begin(), keys.end(), start, ord_less); it != keys.end(); ++it) {
      if (key_batch_append(batch, *it)) break;
    }
    fake_log.offered.push_back(static_cast<std::int64_t>(batch.offered));
    return static_cast<int>(fake_log.offered.size()) == fake_log.collect_fail_at ? out_of_memory_heap_k
                                                                                 : success_k;
  }
  static BoolResult probe(Participant& p, const Key& k) noexcept {
    fake_log.probed.push_back(ord_key_number(k));
    if (static_cast<int>(fake_log.probed.size()) == fake_log.probe_fail_at) return {0, fake_log.probe_failure};
    return {static_cast<std::uint8_t>(p.store->holds(k) ? 1 : 0), success_k};
  }
  static void emit(SetAlgebraSink& sink, const Key& k) noexcept {
    if (*sink.status != success_k) return;
    if (++fake_log.emits == fake_log.emit_fail_at) {
      *sink.status = out_of_memory_heap_k;
      return;
    }
    static_cast<FakeStore*>(sink.result)->written.push_back(ord_key_number(k));
  }
  static std::uint64_t size(Store& s) noexcept { return s.keys.size(); }
};

class SortedWalkProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset_fake_host();
    fake_log = FakeLog{};
  }
  void TearDown() override { fail_allocation_after(0); }

  static Status copy(FakeStore& a, FakeStore& b, FakeStore& r) {
    Status emitted = success_k;
    SetAlgebraSink sink{&emitted, &r};
    const Status walked = sorted_set_walks::set_algebra_copy<FakeFamily>(a, b, sink);
    EXPECT_EQ(emitted, success_k);
    return walked;
  }
};

// Every key of A probed once, in order, in batches of 512 with the 513th
// carried over as the next batch's first key.
TEST_F(SortedWalkProtocol, BatchesHoldFiveHundredTwelveKeysAndResume) {
  const struct {
    std::int64_t keys;
    Sequence offered;
  } cases[] = {
      {0, {}}, {1, {1}}, {512, {512}}, {513, {513, 1}}, {1024, {513, 512}}, {1025, {513, 513, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    fake_log = FakeLog{};
    FakeStore a(range(0, c.keys)), b(range(0, c.keys / 2)), r;
    EXPECT_EQ(copy(a, b, r), success_k);
    EXPECT_EQ(fake_log.offered, c.offered);
    EXPECT_EQ(fake_log.probed, range(0, c.keys));
    EXPECT_EQ(r.written, range(0, c.keys));
    ASSERT_EQ(fake_log.opened.size(), 2u);
    EXPECT_EQ(fake_log.opened[0], &a);
    EXPECT_EQ(fake_log.opened[1], &b);
    EXPECT_EQ(fake_log.closes, 2);
  }
}

// A failure anywhere ends the walk with its status before the batch it
// spoiled is probed, and both participants are torn down.
TEST_F(SortedWalkProtocol, EveryFailureEndsTheWalkWithItsStatus) {
  const struct {
    const char* what;
    std::uint64_t allocation;  // fails the n-th key copy from the walk's start
    int collect_fail_at;
    int probe_fail_at;
    std::size_t probes;
    std::size_t collections;
  } cases[] = {
      {"start key copy", 1, 0, 0, 0, 0},
      {"copy into the first batch", 300, 0, 0, 0, 1},
      {"copy into resume", 514, 0, 0, 0, 1},
      {"copy into the second batch", 520, 0, 0, 512, 2},
      {"second collection", 0, 2, 0, 512, 2},
      {"probe", 0, 0, 700, 700, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeStore a(range(0, 1100)), b(range(0, 10)), r;
    fake_log = FakeLog{};
    fake_log.collect_fail_at = c.collect_fail_at;
    fake_log.probe_fail_at = c.probe_fail_at;
    fail_allocation_after(c.allocation);
    EXPECT_EQ(copy(a, b, r), out_of_memory_heap_k);
    fail_allocation_after(0);
    EXPECT_EQ(fake_log.probed.size(), c.probes);
    EXPECT_EQ(fake_log.offered.size(), c.collections);
    EXPECT_EQ(fake_log.opened.size(), 2u);
    EXPECT_EQ(fake_log.closes, 2);
  }
}

// After a failed emit nothing more is written in either half, both halves
// still run to their ends, and the call answers the failure; a walk's own
// failure wins over it.
TEST_F(SortedWalkProtocol, FailedEmitIsStickyAcrossBothHalves) {
  const struct {
    std::uint8_t op;
    int emit_fail_at;
    int probe_fail_at;
    Status expected;
    Sequence written;
    std::size_t probes;
  } cases[] = {
      {algebra_union, 100, 0, out_of_memory_heap_k, range(0, 99), 1200},
      {algebra_union, 700, 0, out_of_memory_heap_k, [] {
         Sequence s = range(0, 600);
         const Sequence tail = range(600, 699);
         s.insert(s.end(), tail.begin(), tail.end());
         return s;
       }(), 1200},
      {algebra_symmetric_difference, 50, 0, out_of_memory_heap_k, range(0, 49), 1200},
      {algebra_union, 10, 900, read_conflict_k, range(0, 9), 900},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "op " << int(c.op) << " emit " << c.emit_fail_at);
    FakeStore a(range(0, 600)), b(range(300, 900)), r;
    fake_log = FakeLog{};
    fake_log.emit_fail_at = c.emit_fail_at;
    fake_log.probe_fail_at = c.probe_fail_at;
    fake_log.probe_failure = read_conflict_k;
    EXPECT_EQ(sorted_set_walks::set_algebra<FakeFamily>(nullptr, &a, &b, &r, c.op), c.expected);
    EXPECT_EQ(r.written, c.written);
    EXPECT_EQ(fake_log.probed.size(), c.probes);
    EXPECT_EQ(fake_log.closes, static_cast<int>(fake_log.opened.size()));
  }
}

TEST_F(SortedWalkProtocol, ComparisonsUseSizesAndWalkTheSmallerSide) {
  FakeStore big(range(0, 700)), small(range(0, 20)), other(range(690, 710)), r;
  // A larger than B: no participant is opened.
  BoolResult res = sorted_set_walks::is_subset<FakeFamily>(&big, &small);
  EXPECT_EQ(res.status, success_k);
  EXPECT_EQ(res.flag, 0);
  EXPECT_TRUE(fake_log.opened.empty());
  // One handle on both sides reads nothing.
  EXPECT_EQ(sorted_set_walks::is_subset<FakeFamily>(&big, &big).flag, 1);
  EXPECT_EQ(sorted_set_walks::isdisjoint<FakeFamily>(&big, &big).flag, 0);
  EXPECT_TRUE(fake_log.opened.empty());
  // Equal sizes walk A and stop at the first key B lacks.
  res = sorted_set_walks::is_subset<FakeFamily>(&small, &other);
  EXPECT_EQ(res.flag, 0);
  ASSERT_EQ(fake_log.opened.size(), 2u);
  EXPECT_EQ(fake_log.opened[0], &small);
  EXPECT_EQ(fake_log.probed, Sequence{0});
  // The smaller side is walked, whichever operand it is, until a shared key.
  for (auto [a, b] : {std::pair{&big, &other}, std::pair{&other, &big}}) {
    fake_log = FakeLog{};
    res = sorted_set_walks::isdisjoint<FakeFamily>(a, b);
    EXPECT_EQ(res.flag, 0);
    ASSERT_FALSE(fake_log.opened.empty());
    EXPECT_EQ(fake_log.opened[0], &other);
    EXPECT_EQ(fake_log.probed, range(690, 691));
  }
  // Operation codes above 3 open nothing and answer 0.
  fake_log = FakeLog{};
  for (int op : {4, 255}) {
    EXPECT_EQ(sorted_set_walks::set_algebra<FakeFamily>(nullptr, &big, &small, &r, static_cast<std::uint8_t>(op)),
              success_k);
  }
  EXPECT_TRUE(fake_log.opened.empty());
  EXPECT_TRUE(r.written.empty());
}

// --- the four records --------------------------------------------------------------------

struct Variant {
  const OpsRecord* ops;
  bool int_keys;
  std::string name;

  bool monotonic() const { return std::strcmp(ops->isolation, "monotonic_atomic_view") == 0; }
};

void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }
std::string variant_name(const ::testing::TestParamInfo<Variant>& info) { return info.param.name; }

// The four 'locked' SortedSet records, each with int and with str keys.
std::vector<Variant> locked_set_variants() {
  std::vector<Variant> out;
  for (const OpsRecord* r : {&sorted_set_monotonic_locked_ops, &sorted_set_snapshot_locked_ops,
                             &sorted_set_serializable_locked_ops, &sorted_set_strict_serializable_locked_ops}) {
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
    const HandleResult r = v.ops->create(&key_layouts[v.int_keys ? 2 : 0]);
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
  // The keys in the order they were committed (by stamp).
  Sequence write_order() {
    std::vector<std::pair<Stamp, std::int64_t>> by_stamp;
    if (v.monotonic()) {
      const auto& t = static_cast<LockedMonotonicTreeSetStore*>(h)->tree;
      for (const SetChainHead* c = avl_leftmost(t.chains.root); c != nullptr; c = avl_next(c)) {
        by_stamp.emplace_back(c->stamp, number_of(c->key));
      }
    } else {
      const auto& t = static_cast<LockedStampedTreeSetStore*>(h)->tree;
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
  Status erase(std::int64_t n) {
    Key k = key_of(s.v.int_keys, n);
    const Status st = s.v.ops->txn_erase(&s.guard, ph, k);
    destroy_key(k);
    return st;
  }
  Status stage() { return s.v.ops->txn_stage(&s.guard, ph); }
  Status commit() {
    const Status st = stage();
    return st != success_k ? st : s.v.ops->txn_commit(&s.guard, ph);
  }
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

Members as_members(const Sequence& s) { return Members(s.begin(), s.end()); }
bool subset(const Members& a, const Members& b) { return std::includes(b.begin(), b.end(), a.begin(), a.end()); }
bool disjoint(const Members& a, const Members& b) { return emit_order(algebra_intersection, a, b).empty(); }

class LockedSortedSetAlgebra : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override { fake::reset_fake_host(); }
  void TearDown() override { fail_allocation_after(0); }

  static Status algebra(Store& a, Store& b, Store& r, std::uint8_t op) {
    return GetParam().ops->set_algebra(&a.guard, a.h, b.h, r.h, op);
  }
  static BoolResult is_subset(Store& a, Store& b) { return GetParam().ops->is_subset(a.h, b.h); }
  static BoolResult isdisjoint(Store& a, Store& b) { return GetParam().ops->isdisjoint(a.h, b.h); }

  // Every operation (its result and, for union, the write order) and both
  // predicates in both directions against the members.
  static void check_all(Store& a, Store& b, const Members& ma, const Members& mb) {
    for (std::uint8_t op = 0; op <= algebra_symmetric_difference; ++op) {
      SCOPED_TRACE(::testing::Message() << "op " << int(op));
      Store r(GetParam());
      ASSERT_EQ(algebra(a, b, r, op), success_k);
      const Sequence order = emit_order(op, ma, mb);
      EXPECT_EQ(r.members(), as_members(order));
      if (op == algebra_union) {
        EXPECT_EQ(r.write_order(), order);
      }
    }
    for (auto [x, y, mx, my] : {std::tuple{&a, &b, &ma, &mb}, std::tuple{&b, &a, &mb, &ma}}) {
      const BoolResult s = is_subset(*x, *y);
      EXPECT_EQ(s.status, success_k);
      EXPECT_EQ(s.flag != 0, subset(*mx, *my));
      const BoolResult d = isdisjoint(*x, *y);
      EXPECT_EQ(d.status, success_k);
      EXPECT_EQ(d.flag != 0, disjoint(*mx, *my));
    }
  }
};

// Random members across several batches; erased keys and keys only staged
// by an open participant are no members.
TEST_P(LockedSortedSetAlgebra, ResultsMatchStdSet) {
  constexpr std::int64_t universe = 1400;
  std::mt19937 rng(11);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Store a(GetParam()), b(GetParam());
    Members ma, mb;
    const unsigned density = round == 1 ? 7 : 2;
    for (std::int64_t n = 0; n < universe; ++n) {
      if (rng() % density == 0) ma.insert(n);
      if (rng() % 3 == 0) mb.insert(n);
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
    Txn pending_a(a), pending_b(b);
    ASSERT_EQ(pending_a.put(universe + 1), success_k);
    ASSERT_EQ(pending_b.put(universe + 2), success_k);
    ASSERT_EQ(pending_a.stage(), success_k);
    ASSERT_EQ(pending_b.stage(), success_k);
    ASSERT_EQ(a.members(), ma);
    check_all(a, b, ma, mb);
  }
}

// A side with no live key: empty, only erased keys (kept in the tree as
// tombstones), or only versions another transaction has staged.
TEST_P(LockedSortedSetAlgebra, SideWithoutLiveKeys) {
  const Members mb = as_members(range(0, 600));
  for (const char* kind : {"empty", "tombstones", "staged"}) {
    SCOPED_TRACE(kind);
    Store a(GetParam()), b(GetParam());
    b.put_all(mb);
    Txn writer(a);
    Txn reader(a);  // holds the erased versions in a stamped tree
    if (std::strcmp(kind, "tombstones") == 0) {
      for (std::int64_t n = 0; n < 600; n += 2) {
        ASSERT_EQ(a.put(n), success_k);
        if (GetParam().monotonic()) {
          ASSERT_EQ(writer.erase(n), success_k);
        } else {
          ASSERT_EQ(a.erase(n), success_k);
        }
      }
      if (GetParam().monotonic()) {
        ASSERT_EQ(writer.commit(), success_k);
      }
    } else if (std::strcmp(kind, "staged") == 0) {
      for (std::int64_t n = 0; n < 600; n += 3) ASSERT_EQ(writer.put(n), success_k);
      ASSERT_EQ(writer.stage(), success_k);
    }
    ASSERT_EQ(a.members(), Members{});
    check_all(a, b, Members{}, mb);
  }
}

// One store on both sides, and operation codes out of range.
TEST_P(LockedSortedSetAlgebra, SameStoreAndUnknownOperations) {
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
  for (int op : {4, 255}) {
    Store r(GetParam());
    EXPECT_EQ(algebra(a, empty, r, static_cast<std::uint8_t>(op)), success_k);
    EXPECT_EQ(r.members(), Members{});
  }
}

// is_subset of a larger A answers from the sizes: with every allocation
// failing it still answers (a walk over str keys could not copy one).
TEST_P(LockedSortedSetAlgebra, SubsetOfLargerSideNeedsNoWalk) {
  if (GetParam().int_keys) GTEST_SKIP() << "int keys copy without allocating";
  Store a(GetParam()), b(GetParam()), c(GetParam());
  a.put_all(as_members(range(0, 30)));
  b.put_all(as_members(range(0, 20)));
  c.put_all(as_members(range(10, 30)));
  fail_all_allocations(true);
  const BoolResult larger = is_subset(a, b);
  const BoolResult equal = is_subset(c, b);
  fail_all_allocations(false);
  EXPECT_EQ(larger.status, success_k);
  EXPECT_EQ(larger.flag, 0);
  EXPECT_EQ(equal.status, out_of_memory_heap_k);
}

// Every allocation a walk makes is a key copy (start key, batch, result),
// a recorded read or a result write, so an allocation that fails makes the
// call answer 12, and the result then holds a prefix of what the operation
// writes; an answer of 0 always comes with the complete result.
TEST_P(LockedSortedSetAlgebra, AllocationFailuresNeverPassForSuccess) {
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
    for (std::uint64_t n = 1; !reached_end; n += n < 12 ? 1 : 29) {
      Store r(GetParam());
      Status st = success_k;
      const bool fired = failing(n, [&] { st = algebra(a, b, r, op); });
      reached_end = !fired;
      fired_runs += fired ? 1 : 0;
      const Sequence written = r.write_order();
      EXPECT_EQ(st, fired ? out_of_memory_heap_k : success_k) << "failure at " << n;
      ASSERT_LE(written.size(), order.size()) << "failure at " << n;
      EXPECT_EQ(written, Sequence(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(written.size())))
          << "failure at " << n;
      if (!fired) {
        EXPECT_EQ(written, order);
      }
    }
    EXPECT_GT(fired_runs, 0);
  }
  // A predicate walk of every key: the answer, or 12 without one.
  bool reached_end = false;
  for (std::uint64_t n = 1; !reached_end; n += n < 12 ? 1 : 17) {
    BoolResult s{0, success_k};
    const bool fired = failing(n, [&] { s = is_subset(a, a_copy); });
    reached_end = !fired;
    EXPECT_EQ(s.status, fired ? out_of_memory_heap_k : success_k) << "failure at " << n;
    if (!fired) {
      EXPECT_EQ(s.flag, 1);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Records, LockedSortedSetAlgebra, ::testing::ValuesIn(locked_set_variants()),
                         variant_name);

// --- threads ----------------------------------------------------------------------------------

class LockedSortedSetWalkThreads : public LockedSortedSetAlgebra {};

// Writers change both stores while two threads walk a against b and b
// against a: no walk waits for the other, and the keys both stores always
// hold are in every union and intersection and in no difference.
TEST_P(LockedSortedSetWalkThreads, OppositeWalksBesideWriters) {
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

// A stamped walk reads A at one snapshot: while a transaction switches A
// between two states of more than one batch each, every copy of A is one
// of them whole.
TEST_P(LockedSortedSetWalkThreads, StampedWalkSeesOneState) {
  if (GetParam().monotonic()) GTEST_SKIP() << "monotonic walks read each batch at its own moment";
  const Members evens = [] {
    Members m;
    for (std::int64_t n = 0; n < 1400; n += 2) m.insert(n);
    return m;
  }();
  const Members odds = [] {
    Members m;
    for (std::int64_t n = 1; n < 1400; n += 2) m.insert(n);
    return m;
  }();
  Store a(GetParam()), none(GetParam());
  a.put_all(evens);
  std::atomic<bool> done{false};
  test::run_threads_with_watchdog(std::chrono::seconds(60), 2, [&](int t) {
    if (t == 1) {
      Txn txn(a);
      for (bool to_odds = true; !done.load(); to_odds = !to_odds) {
        for (std::int64_t n = 0; n < 1400; ++n) {
          const bool wanted = (n % 2 == 1) == to_odds;
          ASSERT_EQ(wanted ? txn.put(n) : txn.erase(n), success_k);
        }
        ASSERT_EQ(txn.commit(), success_k);
      }
      return;
    }
    for (int i = 0; i < 12; ++i) {
      Store r(GetParam());
      EXPECT_EQ(algebra(a, none, r, algebra_difference), success_k);
      const Members got = r.members();
      EXPECT_TRUE(got == evens || got == odds) << "a copy of " << got.size() << " keys mixes two states";
    }
    done.store(true);
  });
}

INSTANTIATE_TEST_SUITE_P(Records, LockedSortedSetWalkThreads, ::testing::ValuesIn(locked_set_variants()),
                         variant_name);

}  // namespace
}  // namespace vk
