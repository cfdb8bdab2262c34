// The collector's walk of hash map participants (txn_traverse), driven
// through the eight hash map records: every held object a participant owns
// is visited once and nothing else, in each state (open, staged, unstaged,
// committed, reset), across several partitions of a partitioned store; the
// walk stops at the first non-zero visit; a staged walk beside a writer
// growing the store's tables, and one that meets a lock word it cannot take
// at once (it skips rather than waits); and a monotonic participant's
// retired values are its own until released.
//
// The accounting check is the collector's own: for every object, the visits
// of the store's walk and of the participant's walk together must equal the
// references the engine holds (the fake host's count less the test's own
// one). A visit of a reference nobody owns, or of one twice, would let the
// collector free a live object; a missed one would leave a cycle uncollected.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "engine/common/lock_word.h"
#include "engine/common/operation_guard.h"
#include "engine/common/ops_record.h"
#include "engine/common/partitions.h"
#include "engine/hash/monotonic_locked_store.h"
#include "engine/hash/monotonic_partitioned_store.h"
#include "engine/hash/partitioned_participant.h"
#include "engine/hash/stamped_locked_store.h"
#include "tests/engine/fake_host.h"
#include "tests/engine/store_test_text.h"
#include "tests/engine/watchdog.h"

namespace vk {
namespace {

using fake::FakeObject;
using test::long_key;

enum class Family { stamped_locked, stamped_partitioned, monotonic_locked, monotonic_partitioned };

struct MapRecord {
  const OpsRecord* ops;
  Family family;
  std::string name;

  bool monotonic() const { return family == Family::monotonic_locked || family == Family::monotonic_partitioned; }
  bool partitioned() const {
    return family == Family::stamped_partitioned || family == Family::monotonic_partitioned;
  }
};

// The hash map records, in stored order.
std::vector<MapRecord> hash_map_records() {
  std::vector<MapRecord> out;
  for (const OpsRecord* r : ops_records) {
    if (r->kind_word != kind_hash_map) continue;
    const bool partitioned = std::strcmp(r->sharing, "partitioned") == 0;
    const bool monotonic = std::strcmp(r->isolation, "monotonic_atomic_view") == 0 ||
                           std::strcmp(r->isolation, "read_committed") == 0;
    const Family f = monotonic ? (partitioned ? Family::monotonic_partitioned : Family::monotonic_locked)
                               : (partitioned ? Family::stamped_partitioned : Family::stamped_locked);
    out.push_back({r, f, std::string(r->isolation) + "_" + r->sharing});
  }
  return out;
}

void PrintTo(const MapRecord& r, std::ostream* os) { *os << r.name; }
std::string record_name(const ::testing::TestParamInfo<MapRecord>& info) { return info.param.name; }

// A key routed to partition q (the routing hash is keyed per process), the
// j-th such key for distinct j.
Key key_in(unsigned q, int j = 0) {
  for (int i = 0;; ++i) {
    Key k = long_key(i);
    if (partition_of_key(k) == q && j-- == 0) return k;
    destroy_key(k);
  }
}

using Visits = std::map<const void*, int>;

int record_visit(void* object, void* arg) {
  ++(*static_cast<Visits*>(arg))[object];
  return 0;
}

struct StopAt {
  int calls = 0;
};
int stop_at_once(void*, void* arg) {
  ++static_cast<StopAt*>(arg)->calls;
  return 7;
}

// An 'object' map made through its record; destroyed (guard drained) at scope
// end.
struct Store {
  const OpsRecord& ops;
  OperationGuard guard;
  void* h = nullptr;

  explicit Store(const MapRecord& r) : ops(*r.ops) {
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
    o.refs += 1;
    return make_held_object(&o, &guard);
  }
  Status put(Key key, FakeObject& o) {
    Value v = held(o);
    const Status st = ops.put(&guard, h, key, &v);
    destroy_key(key);
    destroy_value(v);
    return st;
  }
  Visits traverse() {
    Visits seen;
    EXPECT_EQ(ops.traverse(h, record_visit, &seen), 0);
    return seen;
  }
};

// One participant opened through txn_open, closed at scope end.
struct Txn {
  Store& s;
  void* ph = nullptr;

  explicit Txn(Store& store) : s(store) {
    const HandleResult r = s.ops.txn_open(s.h);
    EXPECT_EQ(r.status, success_k);
    ph = r.handle;
  }
  ~Txn() { s.ops.txn_close(&s.guard, ph); }

  // What the write leaves in the record (a pending value it replaced) is
  // dropped here, as the caller's.
  Status put(Key key, FakeObject& o) {
    Value v = s.held(o);
    const Status st = s.ops.txn_put(&s.guard, ph, key, &v);
    destroy_key(key);
    destroy_value(v);
    return st;
  }
  Status erase(Key key) {
    const Status st = s.ops.txn_erase(&s.guard, ph, key);
    destroy_key(key);
    return st;
  }
  Status stage() { return s.ops.txn_stage(&s.guard, ph); }
  Status unstage() { return s.ops.txn_unstage(&s.guard, ph); }
  Status commit() { return s.ops.txn_commit(&s.guard, ph); }
  Status reset() { return s.ops.txn_reset(&s.guard, ph); }
  Visits traverse() {
    Visits seen;
    EXPECT_EQ(s.ops.txn_traverse(ph, record_visit, &seen), 0);
    return seen;
  }
};

Visits once_each(std::initializer_list<const FakeObject*> objects) {
  Visits v;
  for (const FakeObject* o : objects) v[o] = 1;
  return v;
}

// The participant's walk is exactly `expected`, and with the store's walk it
// accounts for every reference the engine holds to any of `all`.
void expect_walks(Store& s, Txn& p, const Visits& expected, std::initializer_list<const FakeObject*> all,
                  const char* when) {
  SCOPED_TRACE(when);
  const Visits mine = p.traverse();
  EXPECT_EQ(mine, expected);
  const Visits store = s.traverse();
  for (const FakeObject* o : all) {
    const auto count = [o](const Visits& v) {
      const auto it = v.find(o);
      return it == v.end() ? 0 : it->second;
    };
    EXPECT_EQ(count(mine) + count(store), o->refs - 1) << "object " << o;
  }
}

class ParticipantTraverseTest : public ::testing::TestWithParam<MapRecord> {
 protected:
  void SetUp() override {
    fake::reset_fake_host();
    handles_before_ = fake::live_handles();
  }
  void TearDown() override {
    fake::reset_fake_host();
    EXPECT_EQ(fake::live_handles(), handles_before_);
  }
  std::int64_t handles_before_ = 0;
};

// Writes over four partitions: a new key (a), a key written twice (b, then
// c, so b goes back to the caller), an erase marker over a committed key and
// a third new key (d). The participant owns a, c and d in every state until
// its commit hands them to the store; the committed object is the store's.
TEST_P(ParticipantTraverseTest, VisitsExactlyWhatTheParticipantOwnsInEachState) {
  FakeObject committed, a, b, c, d, e;
  const std::initializer_list<const FakeObject*> all{&committed, &a, &b, &c, &d, &e};
  {
    Store s(GetParam());
    ASSERT_EQ(s.put(key_in(1), committed), success_k);
    Txn p(s);
    expect_walks(s, p, {}, all, "fresh");

    ASSERT_EQ(p.put(key_in(3), a), success_k);
    ASSERT_EQ(p.put(key_in(7), b), success_k);
    ASSERT_EQ(p.put(key_in(7), c), success_k);
    ASSERT_EQ(p.erase(key_in(1)), success_k);
    ASSERT_EQ(p.put(key_in(12), d), success_k);
    EXPECT_EQ(b.refs, 1) << "the overwritten pending value went back to the caller";
    const Visits owned = once_each({&a, &c, &d});
    expect_walks(s, p, owned, all, "open");

    ASSERT_EQ(p.stage(), success_k);
    expect_walks(s, p, owned, all, "staged");

    ASSERT_EQ(p.unstage(), success_k);
    expect_walks(s, p, owned, all, "unstaged");

    ASSERT_EQ(p.stage(), success_k);
    ASSERT_EQ(p.commit(), success_k);
    expect_walks(s, p, {}, all, "committed");
    EXPECT_EQ(s.traverse(), owned) << "the store owns the published values now";

    ASSERT_EQ(p.put(key_in(5), e), success_k);
    ASSERT_EQ(p.stage(), success_k);
    expect_walks(s, p, once_each({&e}), all, "staged again");
    ASSERT_EQ(p.reset(), success_k);
    expect_walks(s, p, {}, all, "reset");
  }
  for (const FakeObject* o : all) {
    EXPECT_EQ(o->refs, 1) << "object " << o;
    EXPECT_EQ(o->deleted, 0) << "object " << o;
  }
}

TEST_P(ParticipantTraverseTest, StopsAtTheFirstNonZeroVisit) {
  FakeObject a, b, c;
  {
    Store s(GetParam());
    Txn p(s);
    ASSERT_EQ(p.put(key_in(2), a), success_k);
    ASSERT_EQ(p.put(key_in(9), b), success_k);
    ASSERT_EQ(p.put(key_in(14), c), success_k);
    const auto expect_one_call = [&](const char* when) {
      StopAt stop;
      EXPECT_EQ(s.ops.txn_traverse(p.ph, stop_at_once, &stop), 7) << when;
      EXPECT_EQ(stop.calls, 1) << when;
    };
    expect_one_call("open");
    ASSERT_EQ(p.stage(), success_k);
    expect_one_call("staged");
  }
}

// The staged versions live in the store's tables, which a writer of other
// keys grows meanwhile: the walk reads them under the reader side or not at
// all, so it never visits anything but the participant's values, each at
// most once, and all of them once the writer is done (TSan sees any read
// made without the reader side).
TEST_P(ParticipantTraverseTest, AStagedWalkBesideAWriterOfOtherKeys) {
  constexpr int writes = 2000;
  FakeObject a, b, c;
  {
    Store s(GetParam());
    Txn p(s);
    ASSERT_EQ(p.put(key_in(0), a), success_k);
    ASSERT_EQ(p.put(key_in(6), b), success_k);
    ASSERT_EQ(p.put(key_in(13), c), success_k);
    ASSERT_EQ(p.stage(), success_k);
    const Visits owned = once_each({&a, &b, &c});
    std::atomic<bool> done{false};
    test::run_threads_with_watchdog(2, [&](int t) {
      if (t == 0) {
        for (int i = 0; i < writes; ++i) {
          Key k = long_key(100000 + i);
          Value v = test::long_value("scalar");
          EXPECT_EQ(s.ops.put(&s.guard, s.h, k, &v), success_k);
          destroy_key(k);
          destroy_value(v);
        }
        done.store(true);
        return;
      }
      while (!done.load()) {
        Visits seen;
        ASSERT_EQ(s.ops.txn_traverse(p.ph, record_visit, &seen), 0);
        for (const auto& [object, visits] : seen) {
          ASSERT_EQ(owned.count(object), 1u);
          ASSERT_EQ(visits, 1);
        }
      }
    });
    EXPECT_EQ(p.traverse(), owned);
  }
}

// The lock word guarding `key`'s staged version: the store's, or its
// partition's.
LockWord& word_of(const MapRecord& r, void* h, const Key& key) {
  switch (r.family) {
    case Family::stamped_locked: return static_cast<LockedStampedHashMapStore*>(h)->lock;
    case Family::monotonic_locked: return static_cast<LockedMonotonicHashMapStore*>(h)->lock;
    case Family::stamped_partitioned:
      return partition_lock_word(static_cast<PartitionedStampedHashMapStore*>(h)->locks, partition_of_key(key));
    case Family::monotonic_partitioned:
      return partition_lock_word(static_cast<PartitionedMonotonicHashMapStore*>(h)->locks, partition_of_key(key));
  }
  std::abort();
}

// A collection may start on a thread that holds a store's writer side (a
// group commit's validation hold): the walk must not wait for it. Pending
// values need no store lock and are always visited; staged ones behind a
// word that is not free at once are skipped, which only keeps them alive
// this time, and the rest (other partitions) are still visited.
TEST_P(ParticipantTraverseTest, SkipsStagedValuesItCannotReadAtOnce) {
  const MapRecord& r = GetParam();
  FakeObject a, b, c;
  {
    Store s(r);
    Txn p(s);
    ASSERT_EQ(p.put(key_in(3), a), success_k);
    ASSERT_EQ(p.put(key_in(7), b), success_k);
    ASSERT_EQ(p.put(key_in(12), c), success_k);
    const Visits owned = once_each({&a, &b, &c});
    Key behind = key_in(7);
    LockWord& word = word_of(r, s.h, behind);
    destroy_key(behind);
    test::run_with_watchdog([&] {
      write_lock(word);
      EXPECT_EQ(p.traverse(), owned) << "open: nothing is read from the store";
      write_unlock(word);

      ASSERT_EQ(p.stage(), success_k);
      write_lock(word);
      const Visits reachable = r.partitioned() ? once_each({&a, &c}) : Visits{};
      EXPECT_EQ(p.traverse(), reachable) << "staged, the word of b held";
      write_unlock(word);
      EXPECT_EQ(p.traverse(), owned) << "staged, every word free";

      if (r.ops->txn_validate != nullptr) {
        ASSERT_EQ(s.ops.txn_validate(&s.guard, p.ph), success_k);
        EXPECT_EQ(p.traverse(), Visits{}) << "inside its own validation hold";
        s.ops.txn_release(&s.guard, p.ph);
        EXPECT_EQ(p.traverse(), owned) << "after the hold";
      }
    });
  }
  for (const FakeObject* o : {&a, &b, &c}) EXPECT_EQ(o->refs, 1) << "object " << o;
}

INSTANTIATE_TEST_SUITE_P(HashMapRecords, ParticipantTraverseTest, ::testing::ValuesIn(hash_map_records()),
                         record_name);

// A monotonic publication moves the committed values it replaces into the
// participant, which owns them until its adapter releases them after leaving
// its pin; the commit workers stop short of that release, so the walk must
// count them in between.
class RetiredValuesTest : public ParticipantTraverseTest {};

TEST_P(RetiredValuesTest, AreThePublishersUntilReleased) {
  const MapRecord& r = GetParam();
  FakeObject old_one, other_old, fresh, other_fresh;
  const std::initializer_list<const FakeObject*> all{&old_one, &other_old, &fresh, &other_fresh};
  {
    Store s(r);
    ASSERT_EQ(s.put(key_in(4), old_one), success_k);
    ASSERT_EQ(s.put(key_in(10), other_old), success_k);
    Txn p(s);
    ASSERT_EQ(p.put(key_in(4), fresh), success_k);
    ASSERT_EQ(p.put(key_in(10), other_fresh), success_k);
    ASSERT_EQ(p.stage(), success_k);
    if (r.family == Family::monotonic_locked) {
      ASSERT_EQ(commit_mav_hash_map(nullptr, p.ph), success_k);
    } else {
      ASSERT_EQ(commit_partitioned_rc_hash_map(nullptr, p.ph), success_k);
    }
    expect_walks(s, p, once_each({&old_one, &other_old}), all, "retired, not released");
    EXPECT_EQ(s.traverse(), once_each({&fresh, &other_fresh}));

    if (r.family == Family::monotonic_locked) {
      release_retired_values(static_cast<LockedMonotonicHashMapParticipant*>(p.ph)->state);
    } else {
      release_retired_partitioned_rc_hash_map(p.ph);
    }
    expect_walks(s, p, {}, all, "released");
    EXPECT_EQ(old_one.refs, 1);
    EXPECT_EQ(other_old.refs, 1);
  }
  for (const FakeObject* o : all) EXPECT_EQ(o->deleted, 0) << "object " << o;
}

std::vector<MapRecord> monotonic_map_records() {
  std::vector<MapRecord> out;
  for (const MapRecord& r : hash_map_records()) {
    if (r.monotonic()) out.push_back(r);
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(MonotonicHashMapRecords, RetiredValuesTest, ::testing::ValuesIn(monotonic_map_records()),
                         record_name);

}  // namespace
}  // namespace vk
