// Tests of the locked stamped hash stores through their operations tables at
// the three levels: point operations, old versions kept for open readers and
// reclaimed after them, clear beside a registered reader, batches under one
// stamp, allocation failures that change nothing, where the levels differ,
// held objects released only after the store lock is free, and threads.
// Participants are staged by hand (the adapter slots are tested in
// participant_adapters_test.cpp).
#include "engine/hash/stamped_locked_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/common/host.h"
#include "engine/common/memory.h"
#include "engine/hash/hash_records.h"
#include "tests/engine/fake_host.h"
#include "tests/engine/store_test_text.h"
#include "tests/engine/watchdog.h"

namespace vk {
namespace {

using fake::FakeObject;

// One isolation level under test, carrying its set and map operations tables and whether that
// level records point reads. Most tests loop over `levels` so that each case runs at all three
// levels.
struct Level {
  const char* name;
  int isolation;  // as choose_ops_record asks it
  const OpsRecord* set;
  const OpsRecord* map;
  // This is true where txn_get and txn_contains add the key to read_set.
  // LevelsDifferOnlyInReadRecording checks it through a read_set size of 2 against 0, and through
  // whether validate reports read_conflict_k.
  bool records_reads;
};

// levels[0] (snapshot) is TestStore's default level. PublishAndUnstage picks levels[1], and the
// held-object test picks levels[2].
const Level levels[] = {
    {"snapshot", 1, &hash_set_snapshot_locked_ops, &hash_map_snapshot_locked_ops, false},
    {"serializable", 2, &hash_set_serializable_locked_ops, &hash_map_serializable_locked_ops, true},
    {"strict_serializable", 3, &hash_set_strict_serializable_locked_ops,
     &hash_map_strict_serializable_locked_ops, true},
};

using test::key_text;
using test::long_key;
using test::long_text;
using test::long_value;
using test::str_key;
using test::str_value;
using test::value_text;

// One store with its guard; destroyed (and the guard drained) at scope end.
template <bool IsMap>
struct TestStore {
  // Bound at construction to the map table or the set table of the level, chosen by IsMap. Every
  // helper below calls through it.
  const OpsRecord& ops;
  OperationGuard guard;
  void* h = nullptr;

  // The create status is only EXPECTed, so a failed create still lets the test go on with whatever
  // handle came back.
  explicit TestStore(const Level& level = levels[0]) : ops(IsMap ? *level.map : *level.set) {
    const HandleResult r = ops.create(&key_layouts[0]);
    EXPECT_EQ(r.status, success_k);
    h = r.handle;
  }
  // The guard is drained after destroy, so anything destroy leaves queued on the guard is run
  // before TearDown compares live handle counts.
  ~TestStore() {
    ops.destroy(&guard, h);
    drain_operation_guard(guard);
  }
  // Casts the opaque handle to the concrete store, so tests can reach its lock and its stamped
  // table directly.
  LockedStampedHashStore<IsMap>& store() { return *static_cast<LockedStampedHashStore<IsMap>*>(h); }
  StampedTable<VersionEntry<IsMap>>& table() { return store().table; }

  // This is the set form, which passes no value pointer. The key is destroyed here whatever the
  // status, so callers hand in freshly made keys and never reuse them.
  Status put(Key k) {
    const Status s = ops.put(&guard, h, k, nullptr);
    destroy_key(k);
    return s;
  }
  // The value goes by pointer, so the operation can take it. After a successful put its text reads
  // empty (see the put case of AllocationFailuresChangeNothing). destroy_value then releases
  // whatever is left.
  Status put(Key k, Value v) {
    const Status s = ops.put(&guard, h, k, &v);
    destroy_key(k);
    destroy_value(v);
    return s;
  }
  // Takes the key by rvalue so temporaries such as long_key(1) bind directly. A non-success status
  // fails the check, and then only the flag is reported.
  bool contains(Key&& k) {
    const BoolResult r = ops.contains(h, k);
    destroy_key(k);
    EXPECT_EQ(r.status, success_k);
    return r.flag != 0;
  }
  // The value's text, or "<status>".
  std::string get(Key&& k) {
    ValueResult r = ops.get(&guard, h, k);
    destroy_key(k);
    // The text is built before destroy_value_result releases the result. In these tests an absent
    // key comes back as "<2>".
    const std::string out = r.status == success_k ? value_text(r.value) : "<" + std::to_string(r.status) + ">";
    destroy_value_result(r);
    return out;
  }
  std::string erase(Key&& k) {
    // Returns the removed value's text. For a set store the tests expect "#0".
    ValueResult r = ops.erase(&guard, h, k);
    destroy_key(k);
    const std::string out = r.status == success_k ? value_text(r.value) : "<" + std::to_string(r.status) + ">";
    destroy_value_result(r);
    return out;
  }
  std::uint64_t size() { return ops.size(h); }
  // Counts every version entry whose key matches, whatever its stamp. Old versions kept for
  // readers and erase markers are included, which is how the tests watch reclamation.
  std::uint64_t versions_of(Key&& k) {
    std::uint64_t n = 0;
    table_for_each(table().versions, [&](const VersionEntry<IsMap>& e, std::uint64_t) {
      if (key_equal(e.key, k)) ++n;
    });
    destroy_key(k);
    return n;
  }

  // What a store-level reader sees, the live count and the last stamp.
  struct Snapshot {
    // Maps key text to value text for each key a reader at latest_committed_stamp would find. Set
    // keys map to "".
    std::map<std::string, std::string> present;
    std::int64_t live;
    Stamp last;
    // The defaulted equality lets the allocation sweeps compare a whole before/after picture in
    // one check.
    bool operator==(const Snapshot&) const = default;
  };
  Snapshot snapshot() {
    // The clock is read directly, so a change in the live count or the last stamp shows up in the
    // comparison just as a content change does.
    Snapshot s{{}, table().live_keys, read_last_stamp(*table().clock)};
    table_for_each(table().versions, [&](const VersionEntry<IsMap>& e, std::uint64_t) {
      const VersionEntry<IsMap>* v = find_visible_version(table().versions, e.key, hash_key(e.key),
                                                          latest_committed_stamp);
      // A key with several versions is seen once per entry, but it is recorded only from the entry
      // find_visible_version returns for it, so each key appears at most once.
      if (v != &e) return;
      if constexpr (IsMap) {
        s.present[key_text(e.key)] = value_text(e.value);
      } else {
        s.present[key_text(e.key)] = "";
      }
    });
    return s;
  }
};

using SetStore = TestStore<false>;
using MapStore = TestStore<true>;

// A participant opened through txn_open and closed at scope end.
template <bool IsMap>
struct TestParticipant {
  TestStore<IsMap>& s;
  void* ph = nullptr;
  // txn_open registers the participant with the store. The participant must therefore be closed
  // before its TestStore is destroyed, which holds wherever it is declared after the store or in
  // an inner scope.
  explicit TestParticipant(TestStore<IsMap>& store) : s(store) {
    const HandleResult r = s.ops.txn_open(s.h);
    EXPECT_EQ(r.status, success_k);
    ph = r.handle;
  }
  // Closes through the store's guard, so anything the close releases goes through the same queue
  // the store drains.
  ~TestParticipant() { s.ops.txn_close(&s.guard, ph); }
  // Casts the participant handle to reach its read_set and its open/staged state.
  ParticipantState<VersionEntry<IsMap>>& state() {
    return static_cast<LockedStampedHashParticipant<IsMap>*>(ph)->state;
  }
  Status put(Key k, Value v) {
    const Status st = s.ops.txn_put(&s.guard, ph, k, &v);
    destroy_key(k);
    destroy_value(v);
    return st;
  }
  Status put(Key k) {
    const Status st = s.ops.txn_put(&s.guard, ph, k, nullptr);
    destroy_key(k);
    return st;
  }
  std::string get(Key&& k) {
    ValueResult r = s.ops.txn_get(&s.guard, ph, k);
    destroy_key(k);
    const std::string out = r.status == success_k ? value_text(r.value) : "<" + std::to_string(r.status) + ">";
    destroy_value_result(r);
    return out;
  }
  bool contains(Key&& k) {
    const BoolResult r = s.ops.txn_contains(ph, k);
    destroy_key(k);
    EXPECT_EQ(r.status, success_k);
    return r.flag != 0;
  }
  // Unlike the store's erase, this returns only a status: key_not_found_k for an absent key, and
  // no value.
  Status erase(Key&& k) {
    const Status st = s.ops.txn_erase(&s.guard, ph, k);
    destroy_key(k);
    return st;
  }
  // As the stage adapter will: under the writer lock.
  Status stage() {
    // The WriteGuard holds the store lock for the whole staging call and frees it on return.
    WriteGuard lock(s.store().lock);
    if constexpr (IsMap) {
      return stage_participant_hash_map(state());
    } else {
      return stage_participant_hash_set(state());
    }
  }
  Status commit() {
    // The pin holds the store's guard for the duration of the call, as the commit path takes it.
    GuardPin pin(&s.guard);
    return IsMap ? validate_and_commit_locked_hash_map(&pin, ph) : validate_and_commit_locked_hash_set(&pin, ph);
  }
  // The validation alone: a hold it keeps is ended at once.
  Status validate() {
    GuardPin pin(&s.guard);
    const Status st = IsMap ? validate_locked_hash_map(&pin, ph) : validate_locked_hash_set(&pin, ph);
    // The hold is released whatever validation answered, so the same staged participant can still
    // be committed later in LevelsDifferOnlyInReadRecording.
    IsMap ? release_locked_hash_map(ph) : release_locked_hash_set(ph);
    return st;
  }
  void publish() {
    // Publishes with no validation step. On a participant that is still open, nothing becomes
    // visible (see PublishAndUnstage).
    GuardPin pin(&s.guard);
    IsMap ? publish_locked_hash_map(&pin, ph) : publish_locked_hash_set(&pin, ph);
  }
};

// Resets the fake host on both sides of each test. A test that leaves more live handles than it
// started with fails in TearDown.
class StampedLockedStore : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset_fake_host();
    // The count is taken after the reset, so only handles the test itself creates and leaks are
    // caught.
    handles_before_ = fake::live_handles();
  }
  void TearDown() override {
    fake::reset_fake_host();
    EXPECT_EQ(fake::live_handles(), handles_before_);
  }
  std::int64_t handles_before_ = 0;
};

// --- records and point operations ----------------------------------------------

TEST_F(StampedLockedStore, RecordsServeTheirLevels) {
  for (const Level& level : levels) {
    SCOPED_TRACE(level.name);
    // The third argument is false in every lookup here. The returned pointer must be exactly this
    // level's table.
    EXPECT_EQ(choose_ops_record(kind_hash_set, level.isolation, false), level.set);
    EXPECT_EQ(choose_ops_record(kind_hash_map, level.isolation, false), level.map);
    // Each of the six tables must fill the txn_watch slot, since a watch is recorded at every
    // level.
    for (const OpsRecord* r : {level.set, level.map}) EXPECT_TRUE(slot_filled(*r, slot_txn_watch));
  }
}

// The first two puts hit the same long key, so size is 2 after three puts. The int key checks a
// second key layout in the same store.
TEST_F(StampedLockedStore, SetPointOperationsAtEveryLevel) {
  for (const Level& level : levels) {
    SCOPED_TRACE(level.name);
    SetStore s(level);
    ASSERT_EQ(s.put(long_key(1)), success_k);
    ASSERT_EQ(s.put(long_key(1)), success_k);
    ASSERT_EQ(s.put(make_int_key(2)), success_k);
    EXPECT_EQ(s.size(), 2u);
    EXPECT_TRUE(s.contains(long_key(1)));
    // Overwriting with no participant open leaves one version of the key.
    EXPECT_EQ(s.versions_of(long_key(1)), 1u) << "with no reader the overwritten version goes";
    EXPECT_EQ(s.erase(long_key(1)), "#0");
    EXPECT_EQ(s.erase(long_key(1)), "<2>") << "an erased member is absent";
    EXPECT_FALSE(s.contains(long_key(1)));
    // The erase marker is gone too, so the erased key has no entries left in the table.
    EXPECT_EQ(s.versions_of(long_key(1)), 0u) << "the erase marker is reclaimed at once";
    EXPECT_EQ(s.size(), 1u);
    // With no participant registered, the watermark has caught up with the last stamp.
    EXPECT_EQ(read_watermark(*s.table().clock), read_last_stamp(*s.table().clock));
  }
}

TEST_F(StampedLockedStore, MapPointOperationsAtEveryLevel) {
  for (const Level& level : levels) {
    SCOPED_TRACE(level.name);
    MapStore s(level);
    ASSERT_EQ(s.put(long_key(1), long_value("one")), success_k);
    ASSERT_EQ(s.put(long_key(1), long_value("uno")), success_k);
    EXPECT_EQ(s.get(long_key(1)), long_text("uno"));
    EXPECT_EQ(s.get(long_key(9)), "<2>");

    // Present: the stored value, the default left with the caller.
    Key k = long_key(1);
    Value d = long_value("ignored");
    // setdefault takes the default by value, not by pointer. The caller keeps d and destroys it in
    // both the present and the absent case.
    ValueResult r = s.ops.setdefault(&s.guard, s.h, k, d);
    ASSERT_EQ(r.status, success_k);
    EXPECT_EQ(value_text(r.value), long_text("uno"));
    EXPECT_EQ(value_text(d), long_text("ignored"));
    destroy_value_result(r);
    destroy_value(d);
    destroy_key(k);
    // Absent: stored and handed out.
    k = long_key(4);
    d = long_value("four");
    r = s.ops.setdefault(&s.guard, s.h, k, d);
    ASSERT_EQ(r.status, success_k);
    EXPECT_EQ(value_text(r.value), long_text("four"));
    destroy_value_result(r);
    // Even though the absent key's default was stored, d is still the caller's to destroy.
    destroy_value(d);
    destroy_key(k);
    EXPECT_EQ(s.get(long_key(4)), long_text("four"));
    EXPECT_EQ(s.size(), 2u);

    EXPECT_EQ(s.erase(long_key(1)), long_text("uno"));
    EXPECT_EQ(s.erase(long_key(1)), "<2>");
    EXPECT_EQ(s.get(long_key(1)), "<2>");
    EXPECT_FALSE(s.contains(long_key(1)));
    EXPECT_EQ(s.size(), 1u);
    // A key written again after its erase is present again.
    ASSERT_EQ(s.put(long_key(1), long_value("back")), success_k);
    EXPECT_EQ(s.get(long_key(1)), long_text("back"));
    EXPECT_EQ(s.size(), 2u);
  }
}

// --- versions and readers -----------------------------------------------------------

TEST_F(StampedLockedStore, AnOpenParticipantKeepsItsVersionUntilItCloses) {
  MapStore s;
  ASSERT_EQ(s.put(long_key(1), long_value("old")), success_k);
  {
    // The snapshot is fixed at open. At that point "old" is the latest version of key 1, and key 2
    // has never been written.
    TestParticipant<true> p(s);
    ASSERT_EQ(s.put(long_key(1), long_value("new")), success_k);
    ASSERT_EQ(s.erase(long_key(1)), long_text("new"));
    ASSERT_EQ(s.put(long_key(2), long_value("later")), success_k);
    EXPECT_EQ(p.get(long_key(1)), long_text("old")) << "reads at its snapshot";
    EXPECT_EQ(p.get(long_key(2)), "<2>");
    // The store-level reader sees the erase marker, and the participant still reads "old".
    EXPECT_EQ(s.get(long_key(1)), "<2>");
    // The size counts only key 2, because the erased key 1 no longer counts as live.
    EXPECT_EQ(s.size(), 1u);
    // The reader's version and everything newer stay: "old", "new", the marker.
    EXPECT_EQ(s.versions_of(long_key(1)), 3u);
  }
  EXPECT_EQ(s.versions_of(long_key(1)), 3u) << "nothing sweeps untouched keys";
  ASSERT_EQ(s.put(long_key(1), long_value("again")), success_k);
  // The three kept versions collapse to the new one on this write, since no reader is registered
  // any more.
  EXPECT_EQ(s.versions_of(long_key(1)), 1u) << "the next write of the key reclaims";
  EXPECT_EQ(s.get(long_key(1)), long_text("again"));
}

TEST_F(StampedLockedStore, ManyOverwritesWithoutAReaderKeepOneVersion) {
  // 100000 overwrites of one key with no reader. Each put reclaims the previous version, so one
  // entry remains. Capacity stays 32, the same capacity fill_to_load_limit finds after 24 keys.
  MapStore s;
  for (int i = 0; i < 100000; ++i) {
    ASSERT_EQ(s.put(make_int_key(7), make_int64_variant(i)), success_k);
  }
  EXPECT_EQ(s.table().versions.live_count, 1u);
  EXPECT_EQ(s.table().versions.capacity, 32u) << "tombstones do not grow the table";
  EXPECT_EQ(s.get(make_int_key(7)), "#99999");
}

TEST_F(StampedLockedStore, ClearIsRefusedWhileAReaderIsRegistered) {
  MapStore s;
  ASSERT_EQ(s.put(long_key(1), long_value("v")), success_k);
  // The participant is heap-allocated so it can be closed mid-test with delete, not at scope end.
  auto* p = new TestParticipant<true>(s);
  // Clear is refused with operation_not_permitted_k while a reader is registered. The size and the
  // participant's read show that nothing was removed.
  EXPECT_EQ(s.ops.clear(&s.guard, s.h), operation_not_permitted_k);
  EXPECT_EQ(s.size(), 1u);
  EXPECT_EQ(p->get(long_key(1)), long_text("v"));
  delete p;
  const Stamp before = read_last_stamp(*s.table().clock);
  // Once the participant is closed, clear succeeds. It empties the table but leaves the clock's
  // last stamp where it was.
  EXPECT_EQ(s.ops.clear(&s.guard, s.h), success_k);
  EXPECT_EQ(s.size(), 0u);
  EXPECT_EQ(s.table().versions.live_count, 0u);
  EXPECT_EQ(read_last_stamp(*s.table().clock), before) << "the clock keeps its stamps";
  ASSERT_EQ(s.put(long_key(1), long_value("w")), success_k);
  EXPECT_EQ(s.get(long_key(1)), long_text("w"));
}

// --- batches ----------------------------------------------------------------------

TEST_F(StampedLockedStore, ABatchLandsUnderOneStampAndTheLaterElementWins) {
  MapStore s;
  ASSERT_EQ(s.put(long_key(1), long_value("before")), success_k);
  const Stamp before = read_last_stamp(*s.table().clock);
  // A null array with count 0 succeeds and does not advance the clock.
  EXPECT_EQ(s.ops.put_batch(&s.guard, s.h, nullptr, 0), success_k);
  EXPECT_EQ(read_last_stamp(*s.table().clock), before) << "an empty batch commits nothing";

  // Key 1 appears twice: "a" first, then "c".
  KeyValuePair pairs[] = {{long_key(1), long_value("a")},
                          {long_key(2), long_value("b")},
                          {long_key(1), long_value("c")}};
  // If before is stamp s, the whole batch lands at s+1. Key 1 ends with "c", and the "before"
  // version and the "a" version are reclaimed because no reader is open.
  ASSERT_EQ(s.ops.put_batch(&s.guard, s.h, pairs, 3), success_k);
  // The later pair's value slot now holds the value it displaced. destroy_pair releases it along
  // with the rest.
  EXPECT_EQ(value_text(pairs[2].value), long_text("a")) << "the replaced element's value comes back";
  // Key 1 was already placed by pairs[0], so pairs[2]'s key is not taken.
  EXPECT_EQ(key_text(pairs[2].key), long_text("key-1")) << "an unneeded key stays with the caller";
  for (KeyValuePair& p : pairs) destroy_pair(p);
  EXPECT_EQ(read_last_stamp(*s.table().clock), before + 1);
  table_for_each(s.table().versions, [&](const MapVersionEntry& e, std::uint64_t) {
    EXPECT_EQ(e.stamp, before + 1);
  });
  EXPECT_EQ(s.get(long_key(1)), long_text("c"));
  EXPECT_EQ(s.get(long_key(2)), long_text("b"));
  EXPECT_EQ(s.size(), 2u);
  // Two entries remain, one per key: no superseded version survives the batch.
  EXPECT_EQ(s.table().versions.live_count, 2u);

  // A fresh set store shows a one-stamp batch here as well: after its first add_batch the last
  // stamp reads 1, and the duplicate key 1 is stored once.
  SetStore set;
  Key keys[] = {long_key(1), long_key(2), long_key(1)};
  ASSERT_EQ(set.ops.add_batch(&set.guard, set.h, keys, 3), success_k);
  for (Key& k : keys) destroy_key(k);
  EXPECT_EQ(read_last_stamp(*set.table().clock), 1);
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(set.table().versions.live_count, 2u);
}

// --- allocation failures -------------------------------------------------------------

struct Arm {
  // Calling the functor arms the n-th allocation to fail. Each op calls it only after building its
  // own keys and values, so test inputs are never the allocations that fail.
  std::uint64_t n;
  void operator()() const { fail_allocation_after(n); }
};

// Runs op against a fresh store built by setup, failing the n-th allocation
// after op arms it, for n = 1, 2, ... until op succeeds. Every failure must
// answer 12 and leave what readers see, the live count and the stamps as
// they were. With `reader`, a participant is open throughout, so a write
// over a key's one version takes the path that places a new version (in
// place it allocates nothing; see stamped_in_place_test.cpp).
template <bool IsMap, class Setup, class Op>
void sweep_allocation_failures(Setup&& setup, Op&& op, bool reader = false) {
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    ASSERT_LT(n, 200u) << "the operation never succeeded";
    // Each n gets a fresh store, so a failure at one n cannot leak state into the next.
    TestStore<IsMap> s;
    setup(s);
    // Declared after s, so the participant is closed before the store is destroyed at the end of
    // every iteration.
    std::optional<TestParticipant<IsMap>> open;
    if (reader) open.emplace(s);
    // Taken after setup and the reader's open, so only the operation's effect is compared.
    const auto before = s.snapshot();
    const Status st = op(s, Arm{n});
    // The arm is cleared before the checks, so a count op never reached cannot fail later calls.
    fail_allocation_after(0);
    const auto after = s.snapshot();
    if (st == success_k) {
      // Success at n = 1 would mean the first armed allocation was never reached, that is, op
      // allocated nothing.
      EXPECT_GT(n, 1u) << "the operation never allocated";
      EXPECT_NE(after, before);
      return;
    }
    EXPECT_EQ(st, out_of_memory_heap_k);
    EXPECT_EQ(after, before);
  }
}

// A map filled to its load limit: the next new version needs growth.
void fill_to_load_limit(MapStore& s) {
  // 24 keys sit in 32 slots. The capacity assert confirms the table has not grown yet, so the next
  // new version forces growth.
  for (int i = 0; i < 24; ++i) ASSERT_EQ(s.put(long_key(i), long_value("v")), success_k);
  ASSERT_EQ(s.table().versions.capacity, 32u);
}

TEST_F(StampedLockedStore, AllocationFailuresChangeNothing) {
  using Op = Status (*)(MapStore&, Arm);
  struct Case {
    const char* name;
    Op op;
    bool reader = false;
  };
  const Case cases[] = {
      {"put",
       [](MapStore& s, Arm arm) {
         Key k = long_key(3);
         Value v = long_value("new");
         arm();
         const Status st = s.ops.put(&s.guard, s.h, k, &v);
         fail_allocation_after(0);
         EXPECT_EQ(key_text(k), long_text("key-3"));
         EXPECT_EQ(value_text(v), st == success_k ? "" : long_text("new"));
         destroy_key(k);
         destroy_value(v);
         return st;
       },
       true},
      {"setdefault",
       [](MapStore& s, Arm arm) {
         // Key 50 is absent from the full table, so storing the default needs growth. On failure
         // the default is still intact for the caller.
         Key k = long_key(50);
         Value d = long_value("default");
         arm();
         ValueResult r = s.ops.setdefault(&s.guard, s.h, k, d);
         fail_allocation_after(0);
         if (r.status == success_k) {
           EXPECT_EQ(value_text(r.value), long_text("default"));
         } else {
           EXPECT_EQ(value_text(d), long_text("default"));
         }
         destroy_value(d);
         destroy_value_result(r);
         destroy_key(k);
         return r.status;
       }},
      {"erase",
       [](MapStore& s, Arm arm) {
         // With the reader open, erasing key 3 places a marker version, which needs growth. On
         // success the removed value "v" comes back.
         Key k = long_key(3);
         arm();
         ValueResult r = s.ops.erase(&s.guard, s.h, k);
         fail_allocation_after(0);
         if (r.status == success_k) {
           EXPECT_EQ(value_text(r.value), long_text("v"));
         }
         destroy_value_result(r);
         destroy_key(k);
         return r.status;
       },
       true},
      {"batch",
       [](MapStore& s, Arm arm) {
         // One overwrite and two new keys. After a failure, pairs[0]'s value and pairs[2]'s key
         // are still the caller's, so no element was partly consumed.
         KeyValuePair pairs[] = {{long_key(3), long_value("over")},
                                 {long_key(40), long_value("new")},
                                 {long_key(41), long_value("new")}};
         arm();
         const Status st = s.ops.put_batch(&s.guard, s.h, pairs, 3);
         fail_allocation_after(0);
         if (st != success_k) {
           EXPECT_EQ(value_text(pairs[0].value), long_text("over"));
           EXPECT_EQ(key_text(pairs[2].key), long_text("key-41"));
         }
         for (KeyValuePair& p : pairs) destroy_pair(p);
         return st;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sweep_allocation_failures<true>([](MapStore& s) { fill_to_load_limit(s); }, c.op, c.reader);
  }
  // Key 1 is already a member, so the batch adds keys 2 and 3 and overlaps one existing member.
  sweep_allocation_failures<false>([](SetStore& s) { ASSERT_EQ(s.put(long_key(1)), success_k); },
                                   [](SetStore& s, Arm arm) {
                                     Key keys[] = {long_key(1), long_key(2), long_key(3)};
                                     arm();
                                     const Status st = s.ops.add_batch(&s.guard, s.h, keys, 3);
                                     fail_allocation_after(0);
                                     if (st != success_k) {
                                       EXPECT_EQ(key_text(keys[2]), long_text("key-3"));
                                     }
                                     for (Key& k : keys) destroy_key(k);
                                     return st;
                                   });
}

// A value that cannot be copied out is not lost: the key stays, and a
// default that cannot be handed out is not stored. Integer keys copy without
// allocating, so the value copy is what fails; string maps get no guard.
TEST_F(StampedLockedStore, AFailedValueCopyKeepsTheStoreAsItWas) {
  // An integer key holding a long value. With every allocation failing, copying that value out is
  // the step that fails.
  MapStore s;
  ASSERT_EQ(s.put(make_int_key(1), long_value("precious")), success_k);
  const auto before = s.snapshot();
  const Key k1 = make_int_key(1);
  const Key k2 = make_int_key(2);
  Value d = long_value("default");
  fail_all_allocations(true);
  // Both calls pass no guard.
  ValueResult erased = s.ops.erase(nullptr, s.h, k1);
  ValueResult set = s.ops.setdefault(nullptr, s.h, k2, d);
  fail_all_allocations(false);
  EXPECT_EQ(erased.status, out_of_memory_heap_k);
  EXPECT_EQ(set.status, out_of_memory_heap_k);
  // The refused default is left whole with the caller, and the snapshot shows the stored key still
  // present.
  EXPECT_EQ(value_text(d), long_text("default"));
  EXPECT_EQ(s.snapshot(), before);
  destroy_value(d);
}

TEST_F(StampedLockedStore, CreateAndOpenFailCleanly) {
  // Create at the serializable level must report out_of_memory_heap_k. TearDown then checks that
  // it left no handle behind.
  fail_all_allocations(true);
  const HandleResult r = hash_map_serializable_locked_ops.create(&key_layouts[0]);
  fail_all_allocations(false);
  EXPECT_EQ(r.status, out_of_memory_heap_k);
  MapStore s;
  fail_all_allocations(true);
  const HandleResult p = s.ops.txn_open(s.h);
  fail_all_allocations(false);
  EXPECT_EQ(p.status, out_of_memory_heap_k);
  EXPECT_EQ(count_readers(*s.table().clock), 0u) << "a refused open registers nobody";
  // Clear succeeding afterwards is a second check that no reader was registered, since clear is
  // refused while one is.
  EXPECT_EQ(s.ops.clear(&s.guard, s.h), success_k);
}

// --- participants and levels ----------------------------------------------------------

TEST_F(StampedLockedStore, ParticipantSeesItsOwnWritesOverItsSnapshot) {
  // Keys 1 and 2 are committed before the participant opens, and key 3 after.
  MapStore s;
  ASSERT_EQ(s.put(long_key(1), long_value("one")), success_k);
  ASSERT_EQ(s.put(long_key(2), long_value("two")), success_k);
  TestParticipant<true> p(s);
  ASSERT_EQ(s.put(long_key(3), long_value("after")), success_k);
  EXPECT_FALSE(p.contains(long_key(3))) << "committed after the snapshot";
  ASSERT_EQ(p.put(long_key(4), long_value("mine")), success_k);
  EXPECT_EQ(p.get(long_key(4)), long_text("mine"));
  ASSERT_EQ(p.erase(long_key(1)), success_k);
  EXPECT_FALSE(p.contains(long_key(1))) << "an own erase hides a committed key";
  // Erasing a key already hidden by an own erase is key_not_found_k.
  EXPECT_EQ(p.erase(long_key(1)), key_not_found_k);
  // Key 4 existed only as a pending write, so erasing it leaves a marker that reads as absent.
  ASSERT_EQ(p.erase(long_key(4)), success_k) << "an own pending write becomes a marker";
  EXPECT_EQ(p.get(long_key(4)), "<2>");
  EXPECT_EQ(p.erase(long_key(9)), key_not_found_k);
  EXPECT_EQ(s.get(long_key(1)), long_text("one")) << "nothing is visible before the commit";

  ASSERT_EQ(p.stage(), success_k);
  // Once staged, new writes and erases of present keys are refused with operation_not_permitted_k.
  // An absent key still reports key_not_found_k.
  EXPECT_EQ(p.put(long_key(6), long_value("x")), operation_not_permitted_k);
  EXPECT_EQ(p.erase(long_key(2)), operation_not_permitted_k);
  EXPECT_EQ(p.erase(long_key(9)), key_not_found_k);
  ASSERT_EQ(p.commit(), success_k);
  // After the commit, key 1 is erased and key 4 was never published, so only keys 2 and 3 remain.
  EXPECT_EQ(s.get(long_key(1)), "<2>");
  EXPECT_EQ(s.get(long_key(4)), "<2>");
  EXPECT_EQ(s.size(), 2u);
  // After a commit the participant reads from a snapshot that reaches its own commit stamp, which
  // takes in key 3.
  EXPECT_EQ(p.get(long_key(3)), long_text("after")) << "the new snapshot includes all up to its commit";
  EXPECT_FALSE(p.contains(long_key(1)));
  EXPECT_EQ(p.commit(), operation_not_permitted_k) << "not staged any more";
}

// Snapshot participants record nothing on point reads; serializable and
// strict ones record each and fail with -4 when a key they read is published
// over. A watch is recorded at every level. Two participants staging one key:
// the second commit fails with -3.
TEST_F(StampedLockedStore, LevelsDifferOnlyInReadRecording) {
  // Three participants share one snapshot. reader reads keys 1 and 2, watcher only watches key 1,
  // and all three then write key 5. rival stages first and commits first.
  for (const Level& level : levels) {
    SCOPED_TRACE(level.name);
    MapStore s(level);
    ASSERT_EQ(s.put(long_key(1), long_value("one")), success_k);
    ASSERT_EQ(s.put(long_key(2), long_value("two")), success_k);
    TestParticipant<true> reader(s);
    TestParticipant<true> watcher(s);
    TestParticipant<true> rival(s);
    EXPECT_EQ(reader.get(long_key(1)), long_text("one"));
    EXPECT_TRUE(reader.contains(long_key(2)));
    // Two point reads give a read_set of size 2 at the recording levels and 0 at snapshot.
    EXPECT_EQ(reader.state().read_set.size, level.records_reads ? 2u : 0u);
    Key k = long_key(1);
    ASSERT_EQ(s.ops.txn_watch(watcher.ph, k), success_k);
    destroy_key(k);
    // A watch is always recorded, so the snapshot-level watcher still fails validation below.
    EXPECT_EQ(watcher.state().read_set.size, 1u);

    for (auto* p : {&reader, &watcher, &rival}) ASSERT_EQ(p->put(long_key(5), long_value("w")), success_k);
    ASSERT_EQ(rival.stage(), success_k);
    ASSERT_EQ(reader.stage(), success_k);
    ASSERT_EQ(watcher.stage(), success_k);
    // This overwrite of key 1 is the publication that breaks reader (where reads are recorded) and
    // watcher.
    ASSERT_EQ(s.put(long_key(1), long_value("over")), success_k);
    EXPECT_EQ(reader.validate(), level.records_reads ? read_conflict_k : success_k);
    EXPECT_EQ(watcher.validate(), read_conflict_k);
    ASSERT_EQ(rival.commit(), success_k);
    // Every one of them now also wrote a key published after its snapshot.
    EXPECT_EQ(reader.commit(), write_conflict_k);
    EXPECT_EQ(watcher.commit(), write_conflict_k);
    EXPECT_EQ(reader.state().state, hash_participant_staged) << "a refused commit stays staged";
  }
}

// Publish without validating; an open participant publishes nothing.
TEST_F(StampedLockedStore, PublishAndUnstage) {
  // Serializable level.
  MapStore s(levels[1]);
  TestParticipant<true> p(s);
  ASSERT_EQ(p.put(long_key(1), long_value("v")), success_k);
  // The participant is still open, so publish exposes nothing and the put stays pending.
  p.publish();
  EXPECT_EQ(s.get(long_key(1)), "<2>");
  EXPECT_EQ(p.get(long_key(1)), long_text("v")) << "the write stays pending";
  ASSERT_EQ(p.stage(), success_k);
  {
    GuardPin pin(&s.guard);
    // Unstaging returns the participant to open. A second unstage is refused because it is no
    // longer staged.
    ASSERT_EQ(unstage_locked_hash_map(&pin, p.ph), success_k);
    EXPECT_EQ(unstage_locked_hash_map(&pin, p.ph), operation_not_permitted_k);
  }
  // No other key was ever written, so zero entries means the staged version was removed from the
  // table.
  EXPECT_EQ(s.table().versions.live_count, 0u) << "unstaging takes the version back";
  EXPECT_EQ(p.get(long_key(1)), long_text("v"));
  ASSERT_EQ(p.stage(), success_k);
  p.publish();
  EXPECT_EQ(s.get(long_key(1)), long_text("v"));
  // Publishing a staged participant makes its write visible and leaves it open again.
  EXPECT_EQ(p.state().state, hash_participant_open);
}

TEST_F(StampedLockedStore, ClosingAStagedParticipantRemovesItsVersions) {
  SetStore s;
  ASSERT_EQ(s.put(long_key(1)), success_k);
  {
    TestParticipant<false> p(s);
    // The staged version sits in the shared table next to key 1's entry, giving 2 entries.
    ASSERT_EQ(p.put(long_key(2)), success_k);
    ASSERT_EQ(p.stage(), success_k);
    EXPECT_EQ(s.table().versions.live_count, 2u);
  }
  // Closing while staged removes that version and unregisters the reader, and key 2 never becomes
  // visible.
  EXPECT_EQ(s.table().versions.live_count, 1u);
  EXPECT_EQ(count_readers(*s.table().clock), 0u);
  EXPECT_FALSE(s.contains(long_key(2)));
}

// --- held objects ----------------------------------------------------------------------

Value held(FakeObject& o, MapStore& s) {
  // The increment accounts for the reference the store will own. After a refs = 0 reset, that
  // makes the store the only holder.
  o.refs += 1;  // the reference the store will own
  return make_held_object(&o, &s.guard);
}

// drops counts on_delete calls. drops_under_lock counts those made while the store lock word is
// nonzero.
struct LockSpy {
  MapStore* store = nullptr;
  int drops = 0;
  int drops_under_lock = 0;
};

// Reads the store as a Python __del__ may: under the store lock it would
// deadlock.
void spy_on_delete(FakeObject*, void* arg) {
  auto* spy = static_cast<LockSpy*>(arg);
  ++spy->drops;
  // A nonzero lock word means someone holds the store lock. The get below would then block on that
  // lock from inside the release.
  if (spy->store->store().lock.word.load() != 0) ++spy->drops_under_lock;
  const Key k = make_int_key(1);
  ValueResult r = spy->store->ops.get(&spy->store->guard, spy->store->h, k);
  destroy_value_result(r);
}

// Each operation replaces or removes an object whose last reference the
// store holds, with the n-th allocation failing for n = 1, 2, ... (the
// guard queue's growth included) until the operation succeeds.
TEST_F(StampedLockedStore, NoHeldObjectIsDroppedUnderTheStoreLock) {
  using Op = Status (*)(MapStore&, Arm, Value fresh);
  struct Case {
    const char* name;
    Op op;
  };
  const Case cases[] = {
      {"put over it",
       [](MapStore& s, Arm arm, Value fresh) {
         Key k = long_key(1);
         Value v = fresh;
         arm();
         const Status st = s.ops.put(&s.guard, s.h, k, &v);
         destroy_key(k);
         destroy_value(v);
         return st;
       }},
      {"batch over it",
       [](MapStore& s, Arm arm, Value fresh) {
         // The batch overwrites key 1 and adds key 7. o goes only if the whole batch succeeds.
         KeyValuePair pairs[] = {{long_key(1), fresh}, {long_key(7), long_value("seven")}};
         arm();
         const Status st = s.ops.put_batch(&s.guard, s.h, pairs, 2);
         for (KeyValuePair& p : pairs) destroy_pair(p);
         return st;
       }},
      {"setdefault beside it, then erase",
       [](MapStore& s, Arm arm, Value fresh) {
         // Key 1 is present, so setdefault keeps o and leaves the fresh value unstored. The erase
         // that follows removes o.
         Key k = long_key(1);
         arm();
         ValueResult r = s.ops.setdefault(&s.guard, s.h, k, fresh);
         destroy_value(fresh);
         destroy_value_result(r);
         if (r.status != success_k) {
           destroy_key(k);
           return r.status;
         }
         r = s.ops.erase(&s.guard, s.h, k);
         destroy_key(k);
         destroy_value_result(r);
         return r.status;
       }},
      {"clear",
       [](MapStore& s, Arm arm, Value fresh) {
         // Clear needs no new value, so the fresh one is released before arming.
         destroy_value(fresh);
         arm();
         return s.ops.clear(&s.guard, s.h);
       }},
      {"participant committed over it",
       [](MapStore& s, Arm arm, Value fresh) {
         TestParticipant<true> p(s);
         Key k = long_key(1);
         Value v = fresh;
         Status st = s.ops.txn_put(&s.guard, p.ph, k, &v);
         destroy_key(k);
         destroy_value(v);
         if (st == success_k) st = p.stage();
         // Arming only after put and stage makes every failure land inside the commit path.
         arm();
         if (st == success_k) st = p.commit();
         return st;
       }},
      {"participant published over it",
       [](MapStore& s, Arm arm, Value fresh) {
         TestParticipant<true> p(s);
         Key k = long_key(1);
         Value v = fresh;
         Status st = s.ops.txn_put(&s.guard, p.ph, k, &v);
         destroy_key(k);
         destroy_value(v);
         if (st == success_k) st = p.stage();
         arm();
         if (st == success_k) p.publish();
         // publish returns nothing, so its outcome is judged by the version count below.
         fail_allocation_after(0);
         // Without room the old version stays for the key's next commit.
         if (st == success_k && s.versions_of(long_key(1)) != 1) st = out_of_memory_heap_k;
         return st;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A drop made under the store lock would deadlock in spy_on_delete. The watchdog turns that
    // into a failure instead of a hang.
    test::run_with_watchdog([&] {
      for (std::uint64_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        ASSERT_LT(n, 200u);
        LockSpy spy;
        FakeObject o;
        FakeObject replacement;
        // Strict serializable level.
        MapStore s(levels[2]);
        spy.store = &s;
        // With refs at 0 and held adding one, the store holds o's only reference.
        o.refs = 0;  // the store's reference is the only one
        o.on_delete = spy_on_delete;
        o.arg = &spy;
        ASSERT_EQ(s.put(long_key(1), held(o, s)), success_k);
        replacement.on_delete = spy_on_delete;
        replacement.arg = &spy;
        const Status st = c.op(s, Arm{n}, make_held_object(&replacement, &s.guard));
        fail_allocation_after(0);
        EXPECT_EQ(spy.drops_under_lock, 0);
        const int deleted = o.deleted;
        // The hooks are cleared before s goes out of scope. Releases made while s is destroyed
        // then do not call get on a store being torn down.
        o.on_delete = nullptr;
        replacement.on_delete = nullptr;
        if (st == success_k) {
          // Success must have deleted o exactly once, and a refused run must leave it alive for
          // the next n.
          EXPECT_EQ(deleted, 1);
          break;
        }
        EXPECT_EQ(st, out_of_memory_heap_k);
        EXPECT_EQ(deleted, 0) << "a refused operation keeps the object";
      }
    });
  }
}

int record_visit(void* object, void* arg) {
  // Collects each visited object. Returning 0 lets traverse continue, and traverse itself answers
  // 0 here.
  static_cast<std::vector<void*>*>(arg)->push_back(object);
  return 0;
}

// The old version kept for the reader is the store's reference as much as
// the current one; the staged one is the participant's to visit.
TEST_F(StampedLockedStore, TraverseVisitsEveryCommittedVersionButNoStagedOne) {
  FakeObject old_one, current, pending;
  MapStore s;
  ASSERT_EQ(s.put(long_key(1), held(old_one, s)), success_k);
  // The participant opens before the second put, so "old_one" stays as a committed version it can
  // still read.
  TestParticipant<true> reader(s);  // keeps the old version alive
  ASSERT_EQ(s.put(long_key(1), held(current, s)), success_k);
  // "pending" is staged by the participant, not committed, so traverse must skip it.
  ASSERT_EQ(reader.put(long_key(2), held(pending, s)), success_k);
  ASSERT_EQ(reader.stage(), success_k);
  std::vector<void*> seen;
  EXPECT_EQ(s.ops.traverse(s.h, record_visit, &seen), 0);
  // A multiset ignores visit order but would catch an object visited twice.
  EXPECT_EQ(std::multiset<void*>(seen.begin(), seen.end()), (std::multiset<void*>{&old_one, &current}));
}

// --- threads -----------------------------------------------------------------------------

// A writer lands batches that give ten keys one value (maps) or add ten
// members of one group (sets); readers in participants never see part of a
// batch.
TEST_F(StampedLockedStore, ReadersNeverSeePartOfABatch) {
  constexpr int batches = 300;
  constexpr int width = 10;
  for (const Level& level : levels) {
    SCOPED_TRACE(level.name);
    MapStore map(level);
    SetStore set(level);
    std::atomic<bool> done{false};
    // Four threads run. Thread 0 is the writer, and threads 1 to 3 loop as readers until it sets
    // done.
    test::run_threads_with_watchdog(4, [&](int t) {
      if (t == 0) {
        for (int b = 0; b < batches; ++b) {
          KeyValuePair pairs[width];
          Key keys[width];
          for (int i = 0; i < width; ++i) {
            // Batch b gives keys 0 to 9 the value b in the map and adds keys b*10 to b*10+9 to the
            // set.
            pairs[i] = {long_key(i), make_int64_variant(b)};
            keys[i] = long_key(b * width + i);
          }
          ASSERT_EQ(map.ops.put_batch(&map.guard, map.h, pairs, width), success_k);
          ASSERT_EQ(set.ops.add_batch(&set.guard, set.h, keys, width), success_k);
          for (KeyValuePair& p : pairs) destroy_pair(p);
          for (Key& k : keys) destroy_key(k);
        }
        done.store(true);
        return;
      }
      int round = 0;
      while (!done.load()) {
        {
          TestParticipant<true> p(map);
          const std::string first = p.get(long_key(0));
          // All ten keys must read the same text. That includes "<2>" for each if the snapshot
          // predates the first batch.
          for (int i = 1; i < width; ++i) EXPECT_EQ(p.get(long_key(i)), first);
        }
        {
          TestParticipant<false> p(set);
          // For example, t = 2 in round 3 checks group (3*7+2) % 300 = 23, which is keys 230 to
          // 239.
          const int group = (round++ * 7 + t) % batches;
          int present = 0;
          // Each group is added by one batch, so a snapshot holds all ten of its keys or none.
          for (int i = 0; i < width; ++i) present += p.contains(long_key(group * width + i)) ? 1 : 0;
          EXPECT_TRUE(present == 0 || present == width) << present;
        }
      }
    });
    // The last batch is b = 299.
    EXPECT_EQ(map.get(long_key(width - 1)), "#" + std::to_string(batches - 1));
    // Versions kept for the readers go with the keys' next commit.
    KeyValuePair pairs[width];
    for (int i = 0; i < width; ++i) pairs[i] = {long_key(i), make_int64_variant(-1)};
    // No participant remains open, so this batch reclaims every kept version.
    ASSERT_EQ(map.ops.put_batch(&map.guard, map.h, pairs, width), success_k);
    for (KeyValuePair& p : pairs) destroy_pair(p);
    // One entry per map key is left.
    EXPECT_EQ(map.table().versions.live_count, static_cast<std::uint64_t>(width));
    // 300 batches of 10 distinct members give 3000.
    EXPECT_EQ(set.size(), static_cast<std::uint64_t>(batches * width));
  }
}

}  // namespace
}  // namespace vk
