// The collector's side of the stamped map stores (traverse and
// collector_clear, engine/common/ops_record.h), driven through the twelve
// stamped map records, hash and ordered, locked and partitioned: the walk
// visits every committed version, the ones kept for a reader too, once per
// version and never a staged one; the collector's clear takes every
// committed version out though readers are registered, leaves the staged
// ones to their participants, drops nothing under a lock, never waits for a
// lock word and changes nothing when it refuses; and the walk beside writers
// only ever visits references the store holds.
//
// The accounting check is the collector's own: for every object, the visits
// of the store's walk and of every participant's walk together must equal
// the references the engine holds (the fake host's count less the test's
// own one). A visit of a reference nobody owns, or of one twice, would let
// the collector free a live object; a missed one leaves a cycle uncollected.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "engine/common/host.h"
#include "engine/common/lock_word.h"
#include "engine/common/memory.h"
#include "engine/common/operation_guard.h"
#include "engine/common/ops_record.h"
#include "engine/common/partitions.h"
#include "engine/common/results.h"
#include "engine/hash/stamped_locked_store.h"
#include "engine/hash/stamped_partitioned_store.h"
#include "engine/ordered/stamped_ordered_store.h"
#include "tests/engine/fake_host.h"
#include "tests/engine/store_test_text.h"
#include "tests/engine/watchdog.h"

namespace vk {
namespace {

using fake::FakeObject;
using test::long_key;

struct MapRecord {
  const OpsRecord* ops;
  bool ordered;
  bool partitioned;
  std::string name;
};

// The map records that keep versions for readers, in stored order.
std::vector<MapRecord> stamped_map_records() {
  std::vector<MapRecord> out;
  for (const OpsRecord* r : ops_records) {
    if (r->kind_word != kind_hash_map && r->kind_word != kind_sorted_map) continue;
    const std::string isolation = r->isolation;
    if (isolation != "snapshot" && isolation != "serializable" && isolation != "strict_serializable") continue;
    const bool ordered = r->kind_word == kind_sorted_map;
    const bool partitioned = std::strcmp(r->sharing, "partitioned") == 0;
    out.push_back({r, ordered, partitioned, std::string(ordered ? "sorted_" : "hash_") + isolation + "_" + r->sharing});
  }
  return out;
}

void PrintTo(const MapRecord& r, std::ostream* os) { *os << r.name; }

// A key routed to partition q (the routing hash is keyed per process), the
// j-th such key for distinct j.
Key key_in(unsigned q, int j = 0) {
  for (int i = 0;; ++i) {
    Key k = long_key(i);
    if (partition_of_key(k) == q && j-- == 0) return k;
    destroy_key(k);
  }
}

// The word guarding the store's versions, or one partition's (the q-th).
LockWord& word_of(const MapRecord& r, void* h, unsigned q = 5) {
  if (!r.partitioned) {
    return r.ordered ? static_cast<LockedStampedTreeMapStore*>(h)->lock
                     : static_cast<LockedStampedHashMapStore*>(h)->lock;
  }
  return partition_lock_word(r.ordered ? static_cast<PartitionedStampedTreeMapStore*>(h)->locks
                                       : static_cast<PartitionedStampedHashMapStore*>(h)->locks,
                             q);
}

bool all_words_free(const MapRecord& r, void* h) {
  for (unsigned q = 0; q < (r.partitioned ? partition_count : 1u); ++q) {
    if (word_of(r, h, q).word.load() != 0) return false;
  }
  return true;
}

using Visits = std::map<const void*, int>;

int record_visit(void* object, void* arg) {
  ++(*static_cast<Visits*>(arg))[object];
  return 0;
}

int stop_at_once(void*, void* arg) {
  ++*static_cast<int*>(arg);
  return 7;
}

int count_of(const Visits& v, const void* o) {
  const auto it = v.find(o);
  return it == v.end() ? 0 : it->second;
}

// An 'object' map made through its record; destroyed (guard drained) at
// scope end.
struct Store {
  const MapRecord& record;
  const OpsRecord& ops;
  OperationGuard guard;
  void* h = nullptr;

  explicit Store(const MapRecord& r) : record(r), ops(*r.ops) {
    const HandleResult made = ops.create(&key_layouts[0]);
    EXPECT_EQ(made.status, success_k);
    h = made.handle;
  }
  ~Store() {
    ops.destroy(&guard, h);
    drain_operation_guard(guard);
  }

  // A value carrying a new reference to o, which the engine will own.
  Value held(FakeObject& o) {
    host_incref(&o);
    return make_held_object(&o, &guard);
  }
  Status put(Key key, FakeObject& o) {
    Value v = held(o);
    const Status st = ops.put(&guard, h, key, &v);
    destroy_key(key);
    destroy_value(v);
    return st;
  }
  Status erase(Key key) {
    ValueResult r = ops.erase(&guard, h, key);
    destroy_key(key);
    destroy_value_result(r);
    return r.status;
  }
  // The object the key's visible value holds, null when absent.
  const void* get(Key key) {
    ValueResult r = ops.get(&guard, h, key);
    destroy_key(key);
    const void* object = r.status == success_k ? held_object(r.value) : nullptr;
    destroy_value_result(r);
    return object;
  }
  Visits traverse() {
    Visits seen;
    EXPECT_EQ(ops.traverse(h, record_visit, &seen), 0);
    return seen;
  }
  Status collector_clear() { return ops.collector_clear(&guard, h); }
};

// One participant; its snapshot is taken as it opens. Closed at scope end.
struct Txn {
  Store& s;
  void* ph = nullptr;

  explicit Txn(Store& store) : s(store) {
    const HandleResult r = s.ops.txn_open(s.h);
    EXPECT_EQ(r.status, success_k);
    ph = r.handle;
  }
  ~Txn() { s.ops.txn_close(&s.guard, ph); }

  Status put(Key key, FakeObject& o) {
    Value v = s.held(o);
    const Status st = s.ops.txn_put(&s.guard, ph, key, &v);
    destroy_key(key);
    destroy_value(v);
    return st;
  }
  const void* get(Key key) {
    ValueResult r = s.ops.txn_get(&s.guard, ph, key);
    destroy_key(key);
    const void* object = r.status == success_k ? held_object(r.value) : nullptr;
    destroy_value_result(r);
    return object;
  }
  Status stage() { return s.ops.txn_stage(&s.guard, ph); }
  Status commit() { return s.ops.txn_commit(&s.guard, ph); }
  Visits traverse() {
    Visits seen;
    EXPECT_EQ(s.ops.txn_traverse(ph, record_visit, &seen), 0);
    return seen;
  }
};

class StampedCollectorTest : public ::testing::TestWithParam<MapRecord> {
 protected:
  void SetUp() override {
    fake::reset_fake_host();
    handles_before_ = fake::live_handles();
  }
  void TearDown() override {
    fail_all_allocations(false);
    fake::reset_fake_host();
    EXPECT_EQ(fake::live_handles(), handles_before_);
  }
  std::int64_t handles_before_ = 0;
};

// The history every test starts from, over several partitions: a is
// overwritten by b under the reader (a kept) and written again under a key
// of its own (a second version of one object), c is erased under the reader
// (kept under the marker), and the writer stages d.
struct History {
  FakeObject a, b, c, d;
  Store s;
  Txn reader;  // opens once a and c are committed
  Txn writer;

  explicit History(const MapRecord& r) : s(r), reader(with_a_and_c(s, a, c)), writer(s) {
    EXPECT_EQ(s.put(key_in(1), b), success_k);
    EXPECT_EQ(s.put(key_in(9), a), success_k);
    EXPECT_EQ(s.erase(key_in(4)), success_k);
    EXPECT_EQ(writer.put(key_in(12), d), success_k);
    EXPECT_EQ(writer.stage(), success_k);
  }
  static Store& with_a_and_c(Store& s, FakeObject& a, FakeObject& c) {
    EXPECT_EQ(s.put(key_in(1), a), success_k);
    EXPECT_EQ(s.put(key_in(4), c), success_k);
    return s;
  }
  std::array<FakeObject*, 4> all() { return {&a, &b, &c, &d}; }

  // The walks of the store and of both participants account for every
  // reference the engine holds.
  void expect_accounted(const char* when) {
    SCOPED_TRACE(when);
    const Visits store = s.traverse(), mine = reader.traverse(), staged = writer.traverse();
    for (const FakeObject* o : all()) {
      EXPECT_EQ(count_of(store, o) + count_of(mine, o) + count_of(staged, o), o->refs - 1) << "object " << o;
    }
  }
};

TEST_P(StampedCollectorTest, TheWalkVisitsEveryCommittedVersionOnceAndNoStagedOne) {
  History t(GetParam());
  EXPECT_EQ(t.s.traverse(), (Visits{{&t.a, 2}, {&t.b, 1}, {&t.c, 1}}));
  EXPECT_EQ(t.writer.traverse(), (Visits{{&t.d, 1}}));
  t.expect_accounted("kept versions and a staged one");
  int calls = 0;
  EXPECT_EQ(t.s.ops.traverse(t.s.h, stop_at_once, &calls), 7);
  EXPECT_EQ(calls, 1);
}

// Objects whose last reference the engine holds: each release checks that
// no word of the store is held and reads the store again, as a __del__ may.
struct ReleaseSpy {
  Store* store = nullptr;
  int drops = 0;
  int drops_under_lock = 0;
};

void spy_on_delete(FakeObject*, void* arg) {
  auto* spy = static_cast<ReleaseSpy*>(arg);
  ++spy->drops;
  if (!all_words_free(spy->store->record, spy->store->h)) ++spy->drops_under_lock;
  (void)spy->store->get(key_in(1));
}

TEST_P(StampedCollectorTest, TheCollectorsClearTakesEveryCommittedVersionAndLeavesTheStagedOnes) {
  ReleaseSpy spy;
  {
    History t(GetParam());
    spy.store = &t.s;
    for (FakeObject* o : t.all()) {
      o->on_delete = spy_on_delete;
      o->arg = &spy;
      o->refs -= 1;  // the test's own reference: the engine's are the last
    }
    test::run_with_watchdog(test::default_watchdog_bound, [&] {
      EXPECT_EQ(t.s.collector_clear(), success_k) << "a registered reader does not refuse it";
    });
    EXPECT_EQ(spy.drops, 3);
    EXPECT_EQ(spy.drops_under_lock, 0);
    for (FakeObject* o : {&t.a, &t.b, &t.c}) EXPECT_EQ(o->deleted, 1) << "object " << o;
    EXPECT_EQ(t.d.deleted, 0) << "the staged value is the writer's";
    EXPECT_EQ(t.s.traverse(), Visits{});
    EXPECT_EQ(t.writer.traverse(), (Visits{{&t.d, 1}}));
    EXPECT_EQ(t.s.ops.size(t.s.h), 0u);
    EXPECT_EQ(t.reader.get(key_in(1)), nullptr) << "the reader's snapshot went with the store's versions";

    // The staged version is where its participant left it: it publishes.
    EXPECT_EQ(t.writer.commit(), success_k);
    EXPECT_EQ(t.s.get(key_in(12)), &t.d);
    EXPECT_EQ(t.s.traverse(), (Visits{{&t.d, 1}}));
    EXPECT_EQ(t.s.ops.size(t.s.h), 1u);
    EXPECT_EQ(t.d.deleted, 0);

    // Its release reads the store, so it must come before the teardown.
    EXPECT_EQ(t.s.collector_clear(), success_k);
    EXPECT_EQ(t.d.deleted, 1);
    EXPECT_EQ(spy.drops, 4);
    EXPECT_EQ(spy.drops_under_lock, 0);
  }
}

// It runs with the interpreter lock held, so a word held either way (here
// by its own thread, which waiting would deadlock) refuses it with nothing
// changed; with the word free again it clears.
TEST_P(StampedCollectorTest, TheCollectorsClearNeverWaitsForALockWord) {
  History t(GetParam());
  LockWord& word = word_of(GetParam(), t.s.h);
  test::run_with_watchdog(test::default_watchdog_bound, [&] {
    write_lock(word);
    EXPECT_EQ(t.s.collector_clear(), would_block_k);
    write_unlock(word);
    read_lock(word);
    EXPECT_EQ(t.s.collector_clear(), would_block_k);
    read_unlock(word);
  });
  EXPECT_EQ(t.s.traverse(), (Visits{{&t.a, 2}, {&t.b, 1}, {&t.c, 1}}));
  t.expect_accounted("refused");
  EXPECT_EQ(t.s.collector_clear(), success_k);
  EXPECT_EQ(t.s.traverse(), Visits{});
  t.expect_accounted("cleared");
}

// Keeping the staged versions apart is the only thing that may need memory:
// a hash table rebuilt for them (refused with nothing changed when it cannot
// be had), where a tree relinks its nodes. Without staged versions no
// store needs any.
TEST_P(StampedCollectorTest, TheCollectorsClearNeedsMemoryOnlyForAHashTablesStagedVersions) {
  const MapRecord& r = GetParam();
  {
    History t(r);
    fail_all_allocations(true);
    const Status st = t.s.collector_clear();
    fail_all_allocations(false);
    if (r.ordered) {
      EXPECT_EQ(st, success_k);
      EXPECT_EQ(t.s.traverse(), Visits{});
    } else {
      EXPECT_EQ(st, out_of_memory_heap_k);
      EXPECT_EQ(t.s.traverse(), (Visits{{&t.a, 2}, {&t.b, 1}, {&t.c, 1}}));
    }
    EXPECT_EQ(t.writer.traverse(), (Visits{{&t.d, 1}}));
    t.expect_accounted("after the clear");
  }
  FakeObject e;
  {
    Store s(r);
    ASSERT_EQ(s.put(key_in(3), e), success_k);
    Txn reader(s);
    ASSERT_EQ(s.put(key_in(3), e), success_k);
    fail_all_allocations(true);
    EXPECT_EQ(s.collector_clear(), success_k);
    fail_all_allocations(false);
    EXPECT_EQ(e.refs, 1);
  }
  EXPECT_EQ(e.refs, 1);
}

// Writers put and erase held objects under a registered reader (so their
// versions are kept) while another thread walks the store: the walk takes
// the reader side, so it only ever sees references the store holds, each
// version once (TSan sees any read made without it), and once the writers
// are done it accounts for every reference.
TEST_P(StampedCollectorTest, AWalkBesideWritersVisitsOnlyWhatTheStoreHolds) {
  constexpr int writers = 2;
  constexpr int rounds = 600;
  constexpr int pool = 6;
  FakeObject objects[writers][pool];
  {
    Store s(GetParam());
    Txn reader(s);
    std::atomic<int> done{0};
    test::run_threads_with_watchdog(writers + 1, [&](int t) {
      if (t < writers) {
        for (int i = 0; i < rounds; ++i) {
          FakeObject& o = objects[t][i % pool];
          Key k = key_in(static_cast<unsigned>((3 * t + i) % partition_count), t);
          Key again;
          ASSERT_EQ(copy_construct_key(&again, k), success_k);
          EXPECT_EQ(s.put(k, o), success_k);
          if (i % 3 == 0) EXPECT_EQ(s.erase(again), success_k);
          else destroy_key(again);
        }
        done.fetch_add(1);
        return;
      }
      do {
        Visits seen;
        ASSERT_EQ(s.ops.traverse(s.h, record_visit, &seen), 0);
        for (const auto& [object, visits] : seen) {
          bool known = false;
          for (const auto& row : objects) {
            for (const FakeObject& o : row) known = known || &o == object;
          }
          ASSERT_TRUE(known);
          ASSERT_LE(visits, rounds);
        }
      } while (done.load() < writers);
    });
    const Visits store = s.traverse();
    for (const auto& row : objects) {
      for (const FakeObject& o : row) EXPECT_EQ(count_of(store, &o), o.refs - 1) << "object " << &o;
    }
  }
  for (const auto& row : objects) {
    for (const FakeObject& o : row) EXPECT_EQ(o.refs, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(StampedMapRecords, StampedCollectorTest, ::testing::ValuesIn(stamped_map_records()),
                         [](const ::testing::TestParamInfo<MapRecord>& info) { return info.param.name; });

}  // namespace
}  // namespace vk
