// txn_traverse of the eight ordered map records (the four families: stamped
// locked and partitioned, monotonic locked and read_committed partitioned),
// driven through the records with held objects: a participant's walk shows
// exactly the objects its own writes hold, each once, while open, staged
// and unstaged, never one the store holds (and the store's walk never one
// the participant placed), nothing after commit or reset; a non-zero visit
// answer ends the walk and is returned, with any reader side it took given
// back. The pending keys sit in different partitions, so a partitioned
// participant is walked across several slots. The monotonic participants
// also own the values they retired until they release them.
#include "engine/ordered/ordered_participant_traverse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "engine/common/lock_word.h"
#include "engine/common/operation_guard.h"
#include "engine/common/ops_record.h"
#include "engine/common/partitions.h"
#include "engine/ordered/monotonic_ordered_partitioned.h"
#include "tests/engine/fake_host.h"
#include "tests/engine/ordered_test_keys.h"
#include "tests/engine/partitioned_ordered_test_store.h"
#include "tests/engine/watchdog.h"

namespace vk {
namespace {

using test::index_in_partition;
using test::ord_key;
using test::partition_of_index;
using Objects = std::vector<const void*>;

struct MapRecord {
  const OpsRecord* ops;
  bool partitioned;
  bool monotonic;
  std::string name;
};

std::vector<MapRecord> ordered_map_records() {
  std::vector<MapRecord> out;
  for (const OpsRecord* r : ops_records) {
    if (r->kind_word != kind_sorted_map) continue;
    const std::string isolation = r->isolation;
    const bool partitioned = std::string(r->sharing) == "partitioned";
    const bool monotonic = isolation == "monotonic_atomic_view" || isolation == "read_committed";
    out.push_back({r, partitioned, monotonic, isolation + "_" + r->sharing});
  }
  return out;
}

void PrintTo(const MapRecord& r, std::ostream* os) { *os << r.name; }

// What a walk saw, in order; the visit numbered stop_at answers `answer`.
struct Walk {
  Objects seen;
  std::size_t stop_at = 0;
  int answer = 0;
};

int note_visit(void* object, void* arg) {
  auto* w = static_cast<Walk*>(arg);
  w->seen.push_back(object);
  return w->seen.size() == w->stop_at ? w->answer : 0;
}

Objects sorted(Objects v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A map store of one record with one participant; the test's objects start
// with one reference of its own, and every reference the store or the
// participant takes is handed over with make_held_object.
struct Fixture {
  const OpsRecord& ops;
  OperationGuard guard;
  void* h = nullptr;
  void* ph = nullptr;
  std::deque<fake::FakeObject> objects;

  explicit Fixture(const MapRecord& r) : ops(*r.ops) {
    const HandleResult made = ops.create(key_layout_for_kind(key_kind_str));
    EXPECT_EQ(made.status, success_k);
    h = made.handle;
  }
  ~Fixture() { close(); }

  // Participant and store gone, every release they deferred done.
  void close() {
    if (ph != nullptr) ops.txn_close(&guard, ph);
    if (h != nullptr) ops.destroy(&guard, h);
    ph = nullptr;
    h = nullptr;
    drain_operation_guard(guard);
  }

  // A stamped participant's snapshot is taken here: what the store commits
  // later stays out of its view.
  void open() {
    const HandleResult opened = ops.txn_open(h);
    ASSERT_EQ(opened.status, success_k);
    ph = opened.handle;
  }

  const fake::FakeObject* object() { return &objects.emplace_back(); }
  Value hold(const fake::FakeObject* o) {
    auto* mine = const_cast<fake::FakeObject*>(o);
    ++mine->refs;
    return make_held_object(mine, &guard);
  }

  void put(std::int64_t k, const fake::FakeObject* o) {
    Key key = ord_key(k);
    Value v = hold(o);
    EXPECT_EQ(ops.put(&guard, h, key, &v), success_k);
    destroy_key(key);
    destroy_value(v);
  }
  void txn_put(std::int64_t k, const fake::FakeObject* o) {
    Key key = ord_key(k);
    Value v = hold(o);
    EXPECT_EQ(ops.txn_put(&guard, ph, key, &v), success_k);
    destroy_key(key);
    destroy_value(v);  // the pending value an overwrite replaced
  }
  void txn_erase(std::int64_t k) {
    Key key = ord_key(k);
    EXPECT_EQ(ops.txn_erase(&guard, ph, key), success_k);
    destroy_key(key);
  }
  void txn_erase_range(std::int64_t start, std::int64_t stop) {
    Key a = ord_key(start);
    Key b = ord_key(stop);
    EXPECT_EQ(ops.txn_erase_range(&guard, ph, &a, &b), success_k);
    destroy_key(a);
    destroy_key(b);
  }

  Objects walk(std::size_t stop_at = 0, int answer = 0) {
    Walk w{{}, stop_at, answer};
    const int r = ops.txn_traverse(ph, note_visit, &w);
    EXPECT_EQ(r, stop_at == 0 ? 0 : answer);
    return w.seen;
  }
  Objects store_walk() {
    Walk w;
    EXPECT_EQ(ops.traverse(h, note_visit, &w), 0);
    return sorted(w.seen);
  }

  void expect_every_object_back() {
    close();
    for (const fake::FakeObject& o : objects) {
      EXPECT_EQ(o.refs, 1);
      EXPECT_EQ(o.deleted, 0);
    }
  }
};

// Keys in five different partitions, below the committed keys.
std::vector<std::int64_t> spread_keys(std::int64_t from) {
  std::vector<std::int64_t> out;
  for (unsigned q : {0u, 4u, 7u, 11u, 15u}) out.push_back(index_in_partition(q, from));
  return out;
}

class OrderedParticipantTraverse : public ::testing::TestWithParam<MapRecord> {};

TEST_P(OrderedParticipantTraverse, VisitsExactlyTheObjectsOfItsOwnWrites) {
  test::run_with_watchdog(test::default_watchdog_bound, [&] {
    Fixture f(GetParam());
    const std::vector<std::int64_t> keys = spread_keys(0);
    ASSERT_LT(keys.back(), 1000);
    std::set<unsigned> partitions;
    for (std::int64_t k : keys) partitions.insert(partition_of_index(k));
    ASSERT_EQ(partitions.size(), keys.size());

    Objects committed;
    for (std::int64_t k = 1000; k < 1004; ++k) {
      const fake::FakeObject* o = f.object();
      f.put(k, o);
      committed.push_back(o);
    }
    committed = sorted(committed);
    f.open();

    Objects own;
    for (std::int64_t k : keys) {
      const fake::FakeObject* o = f.object();
      f.txn_put(k, o);
      if (k != keys[1] && k != keys[2]) own.push_back(o);
    }
    const fake::FakeObject* overwrite = f.object();
    f.txn_put(keys[1], overwrite);
    own.push_back(overwrite);
    f.txn_erase(keys[2]);           // a pending value becomes a marker
    f.txn_erase(1000);              // a marker over a committed key
    f.txn_erase_range(1001, 1003);  // markers over committed keys
    own = sorted(own);

    EXPECT_EQ(sorted(f.walk()), own) << "open";
    EXPECT_EQ(f.store_walk(), committed) << "open";
    ASSERT_EQ(f.ops.txn_stage(&f.guard, f.ph), success_k);
    EXPECT_EQ(sorted(f.walk()), own) << "staged";
    EXPECT_EQ(f.store_walk(), committed) << "staged";
    ASSERT_EQ(f.ops.txn_unstage(&f.guard, f.ph), success_k);
    EXPECT_EQ(sorted(f.walk()), own) << "unstaged";
    ASSERT_EQ(f.ops.txn_stage(&f.guard, f.ph), success_k);
    ASSERT_EQ(f.ops.txn_commit(&f.guard, f.ph), success_k);
    EXPECT_EQ(f.walk(), Objects{}) << "committed";

    const fake::FakeObject* later = f.object();
    f.txn_put(2000, later);
    EXPECT_EQ(f.walk(), Objects{later}) << "open after the commit";
    ASSERT_EQ(f.ops.txn_stage(&f.guard, f.ph), success_k);
    EXPECT_EQ(f.walk(), Objects{later}) << "staged after the commit";
    ASSERT_EQ(f.ops.txn_reset(&f.guard, f.ph), success_k);
    EXPECT_EQ(f.walk(), Objects{}) << "reset";

    f.expect_every_object_back();
  });
}

// The walk ends at the visit that answers non-zero, open and staged alike;
// a staged walk gives its reader side back, so the commit after it (a
// writer) does not wait forever.
TEST_P(OrderedParticipantTraverse, StopsAtTheFirstNonZeroVisit) {
  test::run_with_watchdog(test::default_watchdog_bound, [&] {
    Fixture f(GetParam());
    f.open();
    Objects own;
    for (std::int64_t k : spread_keys(3000)) {
      const fake::FakeObject* o = f.object();
      f.txn_put(k, o);
      own.push_back(o);
    }
    const Objects whole = f.walk();
    ASSERT_EQ(sorted(whole), sorted(own));
    EXPECT_EQ(f.walk(2, 7), Objects(whole.begin(), whole.begin() + 2)) << "open";
    ASSERT_EQ(f.ops.txn_stage(&f.guard, f.ph), success_k);
    const Objects staged = f.walk();
    ASSERT_EQ(sorted(staged), sorted(own));
    EXPECT_EQ(f.walk(3, -1), Objects(staged.begin(), staged.begin() + 3)) << "staged";
    EXPECT_EQ(f.ops.txn_commit(&f.guard, f.ph), success_k);
    EXPECT_EQ(f.walk(), Objects{});
    f.expect_every_object_back();
  });
}

// A collection that starts inside a group commit's validation hold runs on
// the thread that holds the store's writer side: the staged walk must not
// wait for it. It skips what it cannot read, which only keeps those values
// alive this time, and reads them again once the hold has ended.
TEST_P(OrderedParticipantTraverse, StagedWalkSkipsAStoreItCannotReadAtOnce) {
  if (GetParam().ops->txn_validate == nullptr) GTEST_SKIP() << "no validation hold";
  test::run_with_watchdog(test::default_watchdog_bound, [&] {
    Fixture f(GetParam());
    f.open();
    Objects own;
    for (std::int64_t k : spread_keys(4000)) {
      const fake::FakeObject* o = f.object();
      f.txn_put(k, o);
      own.push_back(o);
    }
    ASSERT_EQ(f.ops.txn_stage(&f.guard, f.ph), success_k);
    ASSERT_EQ(f.ops.txn_validate(&f.guard, f.ph), success_k);
    EXPECT_EQ(f.walk(), Objects{}) << "inside the hold";
    f.ops.txn_release(&f.guard, f.ph);
    EXPECT_EQ(sorted(f.walk()), sorted(own)) << "after the hold";
    f.expect_every_object_back();
  });
}

INSTANTIATE_TEST_SUITE_P(MapRecords, OrderedParticipantTraverse, ::testing::ValuesIn(ordered_map_records()),
                         [](const ::testing::TestParamInfo<MapRecord>& info) { return info.param.name; });

// A pending value that a marker replaces under the store's lock stays the
// participant's until the slot releases it after the lock; a walk in
// between still sees it, once. The erase steps are the ones the txn_erase
// slots run before their release.
TEST(OrderedParticipantTraverseRetired, RetiredValuesAreVisitedUntilReleased) {
  for (const MapRecord& r : ordered_map_records()) {
    if (!r.monotonic) continue;
    SCOPED_TRACE(r.name);
    test::run_with_watchdog(test::default_watchdog_bound, [&] {
      Fixture f(r);
      f.open();
      const fake::FakeObject* kept = f.object();
      const fake::FakeObject* retired = f.object();
      f.txn_put(10, kept);
      f.txn_put(11, retired);
      Key key = ord_key(11);
      if (r.partitioned) {
        auto& p = *static_cast<PartitionedMonotonicTreeMapParticipantState*>(f.ph);
        ASSERT_EQ(sorted_txn_erase_map_rc(p, key), success_k);
        EXPECT_EQ(sorted(f.walk()), sorted(Objects{kept, retired}));
        release_retired_values_rc(p);
      } else {
        auto& p = *static_cast<MapMavParticipant*>(f.ph);
        {
          ReadGuard hold(p.store->lock);
          ASSERT_EQ(sorted_txn_erase_map_monotonic(p.state, key), success_k);
        }
        EXPECT_EQ(sorted(f.walk()), sorted(Objects{kept, retired}));
        release_retired_values_monotonic(p.state);
      }
      destroy_key(key);
      EXPECT_EQ(f.walk(), Objects{kept});
      f.expect_every_object_back();
    });
  }
}

}  // namespace
}  // namespace vk
