// Tests of the partitioned stamped hash stores through their operations
// tables at the three levels and through their stage, unstage and commit
// workers: point operations, the non-blocking reads, clear beside open
// participants and beside batches and walks, setdefault racing while an
// earlier commit of another partition still publishes, one-key writes and
// commits behind such a commit, write counters, the participant read rule
// and where the levels differ, stage failing part-way, unstage and close,
// batches under one stamp, allocation failures that change nothing, held
// objects released only after every partition lock is free, and threads
// committing on many partitions at once. Participants are staged and
// committed through the workers directly (the adapter slots are tested in
// participant_adapters_test.cpp).
#include "engine/hash/stamped_partitioned_store.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/memory.h"
#include "engine/hash/hash_records.h"
#include "tests/engine/fake_host.h"
#include "tests/engine/store_test_text.h"
#include "tests/engine/watchdog.h"

namespace vk {
namespace {

using fake::FakeObject;
using test::key_text;
using test::long_key;
using test::long_text;
using test::long_value;
using test::value_text;

struct Level {
  const char* name;
  int isolation;  // as choose_ops_record asks it
  const OpsRecord* set;
  const OpsRecord* map;
  bool records_reads;
  bool strict;
};

const Level levels[] = {
    {"snapshot", 1, &hash_set_snapshot_partitioned_ops, &hash_map_snapshot_partitioned_ops, false, false},
    {"serializable", 2, &hash_set_serializable_partitioned_ops, &hash_map_serializable_partitioned_ops, true,
     false},
    {"strict_serializable", 3, &hash_set_strict_serializable_partitioned_ops,
     &hash_map_strict_serializable_partitioned_ops, true, true},
};
const Level& snapshot_level = levels[0];
const Level& strict_level = levels[2];

// Gives a thread that should be blocked the chance to get on wrongly; only
// ever followed by a check that it did not.
void let_blocked_thread_run() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

// The first i >= from whose long_key(i) routes to partition p.
int index_in(unsigned p, int from = 0) {
  for (int i = from;; ++i) {
    Key k = long_key(i);
    const unsigned q = partition_of_key(k);
    destroy_key(k);
    if (q == p) return i;
  }
}
Key key_in(unsigned p, int from = 0) { return long_key(index_in(p, from)); }
// The j-th key (0, 1, 2, ...) routing to partition p: distinct for distinct
// j, which searches from fixed starting indices do not promise.
Key nth_key_in(unsigned p, int j) {
  int i = index_in(p);
  while (j-- > 0) i = index_in(p, i + 1);
  return long_key(i);
}

using Counters = std::array<std::uint64_t, partition_count>;

std::string text_of(ValueResult& r) {
  const std::string out = r.status == success_k ? value_text(r.value) : "<" + std::to_string(r.status) + ">";
  destroy_value_result(r);
  return out;
}

// One store with its guard; destroyed (and the guard drained) at scope end.
template <bool IsMap>
struct TestStore {
  const Level& level;
  const OpsRecord& ops;
  OperationGuard guard;
  void* h = nullptr;

  explicit TestStore(const Level& l = snapshot_level) : level(l), ops(IsMap ? *l.map : *l.set) {
    const HandleResult r = ops.create(&key_layouts[2]);
    EXPECT_EQ(r.status, success_k);
    h = r.handle;
  }
  ~TestStore() {
    ops.destroy(&guard, h);
    drain_operation_guard(guard);
  }
  PartitionedStampedHashStore<IsMap>& store() { return *static_cast<PartitionedStampedHashStore<IsMap>*>(h); }
  CommitClock& clock() { return store().clock; }

  Status put(Key k) {
    const Status s = ops.put(&guard, h, k, nullptr);
    destroy_key(k);
    return s;
  }
  Status put(Key k, Value v) {
    const Status s = ops.put(&guard, h, k, &v);
    destroy_key(k);
    destroy_value(v);
    return s;
  }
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
    return text_of(r);
  }
  std::string erase(Key&& k) {
    ValueResult r = ops.erase(&guard, h, k);
    destroy_key(k);
    return text_of(r);
  }
  std::string setdefault(Key&& k, Value d) {
    ValueResult r = ops.setdefault(&guard, h, k, d);
    destroy_key(k);
    destroy_value(d);
    return text_of(r);
  }
  std::uint64_t size() { return ops.size(h); }
  // Versions of k in k's partition.
  std::uint64_t versions_of(Key&& k) {
    std::uint64_t n = 0;
    table_for_each(store().partitions[partition_of_key(k)].versions,
                   [&](const VersionEntry<IsMap>& e, std::uint64_t) { n += key_equal(e.key, k) ? 1 : 0; });
    destroy_key(k);
    return n;
  }
  Counters counters() {
    Counters c{};
    for (unsigned p = 0; p < partition_count; ++p) c[p] = read_write_counter(store().locks, p);
    return c;
  }

  // What a store-level reader sees once every commit is visible, in every
  // partition; the live counts, staged versions and the last stamp.
  struct Snapshot {
    std::map<std::string, std::string> present;
    std::int64_t live = 0;
    std::uint64_t staged = 0;
    Stamp last = 0;
    bool operator==(const Snapshot&) const = default;
  };
  Snapshot snapshot() {
    Snapshot s;
    s.last = read_last_stamp(clock());
    for (unsigned p = 0; p < partition_count; ++p) {
      const auto& t = store().partitions[p];
      s.live += t.live_keys;
      table_for_each(t.versions, [&](const VersionEntry<IsMap>& e, std::uint64_t) {
        EXPECT_EQ(partition_of_key(e.key), p) << "a version outside its key's partition";
        if (e.stamp == pending_stamp) ++s.staged;
        if (find_visible_version(t.versions, e.key, hash_key(e.key), latest_committed_stamp) != &e) return;
        if constexpr (IsMap) {
          s.present[key_text(e.key)] = value_text(e.value);
        } else {
          s.present[key_text(e.key)] = "";
        }
      });
    }
    return s;
  }
};

using SetStore = TestStore<false>;
using MapStore = TestStore<true>;

// A participant opened through txn_open and closed at scope end (unless
// closed earlier); stage, unstage and commit go to the workers with a pin
// on the store's guard, as the adapters will.
template <bool IsMap>
struct TestParticipant {
  TestStore<IsMap>& s;
  void* ph = nullptr;
  explicit TestParticipant(TestStore<IsMap>& store) : s(store) {
    const HandleResult r = s.ops.txn_open(s.h);
    EXPECT_EQ(r.status, success_k);
    ph = r.handle;
  }
  ~TestParticipant() { close(); }
  void close() {
    s.ops.txn_close(&s.guard, ph);
    ph = nullptr;
  }
  PartitionedParticipantState<IsMap>& state() { return *static_cast<PartitionedParticipantState<IsMap>*>(ph); }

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
    return text_of(r);
  }
  bool contains(Key&& k) {
    const BoolResult r = s.ops.txn_contains(ph, k);
    destroy_key(k);
    EXPECT_EQ(r.status, success_k);
    return r.flag != 0;
  }
  Status erase(Key&& k) {
    const Status st = s.ops.txn_erase(&s.guard, ph, k);
    destroy_key(k);
    return st;
  }
  Status watch(Key&& k) {
    const Status st = s.ops.txn_watch(ph, k);
    destroy_key(k);
    return st;
  }
  Status stage() {
    GuardPin pin(&s.guard);
    return IsMap ? stage_partitioned_hash_map(&pin, ph) : stage_partitioned_hash_set(&pin, ph);
  }
  Status unstage() {
    GuardPin pin(&s.guard);
    return IsMap ? unstage_partitioned_hash_map(&pin, ph) : unstage_partitioned_hash_set(&pin, ph);
  }
  Status commit() {
    GuardPin pin(&s.guard);
    if (s.level.strict) {
      return IsMap ? commit_partitioned_hash_map_waiting(&pin, ph) : commit_partitioned_hash_set_waiting(&pin, ph);
    }
    return IsMap ? commit_partitioned_hash_map(&pin, ph) : commit_partitioned_hash_set(&pin, ph);
  }
  Status stage_and_commit() {
    const Status st = stage();
    return st == success_k ? commit() : st;
  }
};

class StampedPartitionedStore : public ::testing::Test {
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

// --- records and point operations ----------------------------------------------

TEST_F(StampedPartitionedStore, RecordsServeTheirLevels) {
  for (const Level& level : levels) {
    SCOPED_TRACE(level.name);
    EXPECT_EQ(choose_ops_record(kind_hash_set, level.isolation, true), level.set);
    EXPECT_EQ(choose_ops_record(kind_hash_map, level.isolation, true), level.map);
    for (const OpsRecord* r : {level.set, level.map}) {
      EXPECT_TRUE(slot_filled(*r, slot_txn_watch));
      EXPECT_NE(r->try_size, nullptr);
      EXPECT_NE(r->try_contains, nullptr);
      EXPECT_NE(r->try_put, nullptr);
      EXPECT_NE(r->try_erase, nullptr);
    }
    EXPECT_NE(level.map->try_get, nullptr);
    EXPECT_NE(level.map->try_setdefault, nullptr);
    EXPECT_NE(level.map->traverse, nullptr);
  }
}

TEST_F(StampedPartitionedStore, SetPointOperationsAtEveryLevel) {
  // Two members in every partition (the hash is keyed per process, so keys
  // are picked by where they route).
  std::vector<int> members;
  for (unsigned q = 0; q < partition_count; ++q) {
    members.push_back(index_in(q));
    members.push_back(index_in(q, 500));
  }
  const auto n = static_cast<std::uint64_t>(members.size());
  for (const Level& level : levels) {
    SCOPED_TRACE(level.name);
    SetStore s(level);
    EXPECT_EQ(s.size(), 0u);
    EXPECT_FALSE(s.contains(key_in(1)));
    EXPECT_EQ(s.erase(key_in(1)), "<2>");
    EXPECT_EQ(s.ops.clear(&s.guard, s.h), success_k);
    for (int i : members) ASSERT_EQ(s.put(long_key(i)), success_k);
    ASSERT_EQ(s.put(key_in(1)), success_k);
    EXPECT_EQ(s.size(), n);
    for (int i : members) EXPECT_TRUE(s.contains(long_key(i))) << i;
    for (const auto& t : s.store().partitions) EXPECT_EQ(t.live_keys, 2);
    EXPECT_EQ(s.versions_of(key_in(1)), 1u) << "with no reader the overwritten version goes";
    EXPECT_EQ(s.erase(key_in(1)), "#0");
    EXPECT_EQ(s.erase(key_in(1)), "<2>");
    EXPECT_FALSE(s.contains(key_in(1)));
    EXPECT_EQ(s.versions_of(key_in(1)), 0u) << "the erase marker is reclaimed at once";
    EXPECT_EQ(s.size(), n - 1);
    EXPECT_EQ(s.snapshot().present.size(), n - 1);
    EXPECT_EQ(read_watermark(s.clock()), read_last_stamp(s.clock()));
  }
}

TEST_F(StampedPartitionedStore, MapPointOperationsAtEveryLevel) {
  for (const Level& level : levels) {
    SCOPED_TRACE(level.name);
    MapStore s(level);
    EXPECT_EQ(s.get(long_key(1)), "<2>");
    ASSERT_EQ(s.put(long_key(1), long_value("one")), success_k);
    ASSERT_EQ(s.put(long_key(1), long_value("uno")), success_k);
    ASSERT_EQ(s.put(long_key(2), long_value("two")), success_k);
    EXPECT_EQ(s.get(long_key(1)), long_text("uno"));
    EXPECT_EQ(s.get(long_key(9)), "<2>");

    // Present: the stored value, the default left with the caller.
    Key k = long_key(1);
    Value d = long_value("ignored");
    ValueResult r = s.ops.setdefault(&s.guard, s.h, k, d);
    EXPECT_EQ(text_of(r), long_text("uno"));
    EXPECT_EQ(value_text(d), long_text("ignored"));
    destroy_value(d);
    destroy_key(k);
    // Absent: stored and handed out.
    EXPECT_EQ(s.setdefault(long_key(4), long_value("four")), long_text("four"));
    EXPECT_EQ(s.get(long_key(4)), long_text("four"));
    EXPECT_EQ(s.size(), 3u);

    EXPECT_EQ(s.erase(long_key(1)), long_text("uno")) << "a map erase hands out the value";
    EXPECT_EQ(s.erase(long_key(1)), "<2>");
    EXPECT_EQ(s.get(long_key(1)), "<2>");
    EXPECT_FALSE(s.contains(long_key(1)));
    EXPECT_EQ(s.size(), 2u);
    ASSERT_EQ(s.put(long_key(1), long_value("back")), success_k);
    EXPECT_EQ(s.get(long_key(1)), long_text("back"));
    EXPECT_EQ(s.size(), 3u);
  }
}

// The non-blocking reads give up exactly when their partition's word (or,
// for size, any partition's) is held by a writer.
TEST_F(StampedPartitionedStore, TryReadsGiveUpOnlyWhileTheirPartitionIsWritten) {
  MapStore s;
  ASSERT_EQ(s.put(key_in(3), long_value("v")), success_k);
  Key k = key_in(3);
  std::uint64_t n = 0;
  {
    PartitionWriteGuard other(s.store().locks, 8);
    EXPECT_EQ(s.ops.try_contains(s.h, k).flag, 1);
    ValueResult r = s.ops.try_get(&s.guard, s.h, k);
    EXPECT_EQ(text_of(r), long_text("v"));
    EXPECT_EQ(s.ops.try_size(s.h, &n), would_block_k);
  }
  {
    PartitionWriteGuard same(s.store().locks, 3);
    EXPECT_EQ(s.ops.try_contains(s.h, k).status, would_block_k);
    ValueResult r = s.ops.try_get(&s.guard, s.h, k);
    EXPECT_EQ(r.status, would_block_k);
  }
  ASSERT_EQ(s.ops.try_size(s.h, &n), success_k);
  EXPECT_EQ(n, 1u);
  destroy_key(k);
}

// The non-blocking writes run with the interpreter lock kept, so they must
// give up, changing nothing, wherever the blocking form would wait: on the
// key's partition word, on the shared clock's word (held by writers of
// other partitions and by participants' registrations), for table growth,
// and, strict, for visibility behind a commit still in flight.
TEST_F(StampedPartitionedStore, TryWritesGiveUpWhereTheBlockingFormWouldWait) {
  for (const Level& level : levels) {
    SCOPED_TRACE(level.name);
    MapStore s(level);
    auto try_put = [&](unsigned p, const char* v, OperationGuard* g = nullptr) {
      Key k = key_in(p);
      Value value = long_value(v);
      const Status st = s.ops.try_put(g, s.h, k, &value);
      // Refused, the caller keeps its value.
      if (st != success_k) {
        EXPECT_EQ(value_text(value), long_text(v));
      }
      destroy_key(k);
      destroy_value(value);
      return st;
    };
    EXPECT_EQ(try_put(3, "a"), would_block_k);  // the partition has no table yet
    ASSERT_EQ(s.put(key_in(3), long_value("a")), success_k);
    EXPECT_EQ(try_put(3, "b"), success_k);
    EXPECT_EQ(s.get(key_in(3)), long_text("b"));
    EXPECT_EQ(try_put(3, "x", &s.guard), would_block_k);
    {
      PartitionWriteGuard same(s.store().locks, 3);
      EXPECT_EQ(try_put(3, "x"), would_block_k);
      Key k = key_in(3);
      ValueResult r = s.ops.try_erase(nullptr, s.h, k);
      EXPECT_EQ(r.status, would_block_k);
      Value d = long_value("x");
      r = s.ops.try_setdefault(nullptr, s.h, k, d);
      EXPECT_EQ(r.status, would_block_k);
      EXPECT_EQ(value_text(d), long_text("x"));
      destroy_value(d);
      destroy_key(k);
    }
    {
      WriteGuard clock_word(s.clock().lock);
      EXPECT_EQ(try_put(3, "x"), would_block_k);
    }
    EXPECT_EQ(s.get(key_in(3)), long_text("b"));

    // Behind a commit in flight only the non-strict write goes ahead, and
    // shows once that commit ends.
    InFlightCommit earlier;
    (void)begin_commit(s.clock(), earlier);
    EXPECT_EQ(try_put(3, "c"), level.strict ? would_block_k : success_k);
    EXPECT_EQ(s.get(key_in(3)), long_text("b"));
    end_commit(s.clock(), earlier);
    EXPECT_EQ(s.get(key_in(3)), long_text(level.strict ? "b" : "c"));

    Key k = key_in(3);
    ValueResult r = s.ops.try_erase(nullptr, s.h, k);
    EXPECT_EQ(r.status, success_k);
    destroy_value(r.value);
    Value d = long_value("d");
    r = s.ops.try_setdefault(nullptr, s.h, k, d);
    EXPECT_EQ(text_of(r), long_text("d"));
    destroy_value(d);
    destroy_key(k);
    EXPECT_EQ(s.get(key_in(3)), long_text("d"));
    EXPECT_EQ(read_watermark(s.clock()), read_last_stamp(s.clock()));
  }
}

int record_visit(void* object, void* arg) {
  static_cast<std::vector<void*>*>(arg)->push_back(object);
  return 0;
}
int stop_at_once(void* object, void* arg) {
  static_cast<std::vector<void*>*>(arg)->push_back(object);
  return 7;
}

Value held(FakeObject& o, MapStore& s) {
  o.refs += 1;  // the reference the store will own
  return make_held_object(&o, &s.guard);
}

TEST_F(StampedPartitionedStore, TraverseVisitsEachCommittedVersionOnceAndStopsAtTheFirstNonZero) {
  FakeObject old_one, current, pending, others[4];
  MapStore s;
  std::vector<void*> seen;
  EXPECT_EQ(s.ops.traverse(s.h, record_visit, &seen), 0);
  EXPECT_TRUE(seen.empty());
  ASSERT_EQ(s.put(key_in(2), held(old_one, s)), success_k);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(s.put(key_in(5 + 3 * i), held(others[i], s)), success_k);
  TestParticipant<true> reader(s);  // keeps the old version alive
  ASSERT_EQ(s.put(key_in(2), held(current, s)), success_k);
  ASSERT_EQ(reader.put(key_in(14, 1000), held(pending, s)), success_k);
  ASSERT_EQ(reader.stage(), success_k);
  ASSERT_EQ(s.versions_of(key_in(2)), 2u);

  EXPECT_EQ(s.ops.traverse(s.h, record_visit, &seen), 0);
  const std::multiset<void*> visited(seen.begin(), seen.end());
  const std::multiset<void*> expected{&old_one, &current, &others[0], &others[1], &others[2], &others[3]};
  EXPECT_EQ(visited, expected) << "once per committed version, the one kept for the reader too, no staged one";

  seen.clear();
  EXPECT_EQ(s.ops.traverse(s.h, stop_at_once, &seen), 7);
  EXPECT_EQ(seen.size(), 1u);
}

// --- clear -------------------------------------------------------------------------

TEST_F(StampedPartitionedStore, ClearIsRefusedWhileAParticipantIsOpenAndThenChangesNothing) {
  MapStore s;
  for (int i = 0; i < 40; ++i) ASSERT_EQ(s.put(long_key(i), long_value("v")), success_k);
  auto* open = new TestParticipant<true>(s);
  auto* staged = new TestParticipant<true>(s);
  ASSERT_EQ(staged->put(long_key(100), long_value("staged")), success_k);
  ASSERT_EQ(staged->stage(), success_k);
  const auto before = s.snapshot();
  EXPECT_EQ(s.ops.clear(&s.guard, s.h), operation_not_permitted_k);
  EXPECT_EQ(s.snapshot(), before) << "a refused clear changed a partition";
  delete staged;
  EXPECT_EQ(s.ops.clear(&s.guard, s.h), operation_not_permitted_k);
  EXPECT_EQ(open->get(long_key(3)), long_text("v"));
  delete open;
  EXPECT_EQ(s.ops.clear(&s.guard, s.h), success_k);
  EXPECT_EQ(s.size(), 0u);
  for (const auto& t : s.store().partitions) EXPECT_EQ(t.versions.live_count, 0u);
  EXPECT_EQ(read_last_stamp(s.clock()), before.last) << "the clock keeps its stamps";
  ASSERT_EQ(s.put(long_key(1), long_value("w")), success_k);
  EXPECT_EQ(s.get(long_key(1)), long_text("w"));
}

// Batches and walks register no reader, so a clear running beside them is
// never refused.
TEST_F(StampedPartitionedStore, ClearIsNeverRefusedByBatchesOrWalks) {
  MapStore s;
  std::atomic<bool> done{false};
  std::atomic<int> clears{0};
  test::run_threads_with_watchdog(3, [&](int t) {
    if (t == 0) {
      for (int round = 0; round < 300; ++round) {
        KeyValuePair pairs[16];
        for (int i = 0; i < 16; ++i) pairs[i] = {long_key(i), make_int64_variant(round)};
        EXPECT_EQ(s.ops.put_batch(&s.guard, s.h, pairs, 16), success_k);
        for (KeyValuePair& p : pairs) destroy_pair(p);
      }
      done = true;
    } else if (t == 1) {
      std::vector<void*> seen;
      do {
        EXPECT_EQ(s.ops.traverse(s.h, record_visit, &seen), 0);
      } while (!done.load());
    } else {
      do {
        EXPECT_EQ(s.ops.clear(&s.guard, s.h), success_k);
        ++clears;
      } while (!done.load());
    }
  });
  EXPECT_GT(clears.load(), 0);
  EXPECT_EQ(count_readers(s.clock()), 0u);
}

// --- commits of other partitions still publishing -------------------------------

// Threads setdefault one absent key while a commit with an earlier stamp
// (held open on the shared clock, as another partition's commit would be)
// keeps the watermark behind: exactly one inserts, and every thread gets
// the stored value. Erase decides presence the same way.
TEST_F(StampedPartitionedStore, SetdefaultRacersAllReceiveTheOneInsert) {
  for (const Level& level : {levels[0], levels[1]}) {
    SCOPED_TRACE(level.name);
    test::run_with_watchdog([&] {
      MapStore s(level);
      InFlightCommit earlier;
      begin_commit(s.clock(), earlier);
      constexpr int threads = 8;
      std::vector<std::string> got(threads);
      std::atomic<int> ready{0};
      test::run_threads_with_watchdog(threads, [&](int t) {
        ++ready;
        test::spin_until([&] { return ready.load() == threads; });
        got[t] = s.setdefault(long_key(7), long_value("default-" + std::to_string(t)));
      });
      for (const std::string& g : got) EXPECT_EQ(g, got[0]);
      EXPECT_EQ(got[0].rfind("default-", 0), 0u) << got[0];
      EXPECT_EQ(s.versions_of(long_key(7)), 1u) << "more than one insert";
      EXPECT_EQ(s.get(long_key(7)), "<2>") << "not visible before the earlier commit ends";
      EXPECT_EQ(s.erase(long_key(7)), got[0]);
      EXPECT_EQ(s.erase(long_key(7)), "<2>");
      end_commit(s.clock(), earlier);
      EXPECT_FALSE(s.contains(long_key(7)));
    });
  }
}

// A non-waiting write returns at once and becomes visible when the earlier
// commit ends. A strict write waits for it holding its own partition, and
// meanwhile other partitions go on: a strict participant commit elsewhere
// publishes, releases its partitions and then waits too.
TEST_F(StampedPartitionedStore, OneKeyWritesAndCommitsBehindAnEarlierCommit) {
  test::run_with_watchdog([&] {
    {
      MapStore s(snapshot_level);
      InFlightCommit earlier;
      begin_commit(s.clock(), earlier);
      ASSERT_EQ(s.put(key_in(3), long_value("v")), success_k);
      EXPECT_EQ(s.get(key_in(3)), "<2>");
      EXPECT_EQ(s.size(), 1u) << "size counts what is committed";
      end_commit(s.clock(), earlier);
      EXPECT_EQ(s.get(key_in(3)), long_text("v"));
    }
    MapStore s(strict_level);
    InFlightCommit earlier;
    begin_commit(s.clock(), earlier);
    std::atomic<bool> put_done{false}, commit_done{false};
    TestParticipant<true> p(s);
    ASSERT_EQ(p.put(key_in(9), long_value("p")), success_k);
    ASSERT_EQ(p.stage(), success_k);
    std::thread writer([&] {
      EXPECT_EQ(s.put(key_in(3), long_value("w")), success_k);
      put_done = true;
    });
    std::thread committer([&] {
      EXPECT_EQ(p.commit(), success_k);
      commit_done = true;
    });
    let_blocked_thread_run();
    EXPECT_FALSE(put_done.load());
    EXPECT_FALSE(commit_done.load());
    Key k3 = key_in(3), k9 = key_in(9);
    ValueResult r = s.ops.try_get(&s.guard, s.h, k3);
    EXPECT_EQ(r.status, would_block_k) << "the strict write waits holding its partition";
    r = s.ops.try_get(&s.guard, s.h, k9);
    EXPECT_EQ(r.status, key_not_found_k) << "the waiting commit released its partition";
    end_commit(s.clock(), earlier);
    writer.join();
    committer.join();
    r = s.ops.get(&s.guard, s.h, k3);
    EXPECT_EQ(text_of(r), long_text("w"));
    r = s.ops.get(&s.guard, s.h, k9);
    EXPECT_EQ(text_of(r), long_text("p"));
    destroy_key(k3);
    destroy_key(k9);
  });
}

// A snapshot participant's commit returns without waiting; its next read
// waits until every earlier commit has ended, then sees its own write.
TEST_F(StampedPartitionedStore, ASnapshotParticipantSeesItsOwnCommitAtItsNextRead) {
  test::run_with_watchdog([&] {
    MapStore s(snapshot_level);
    TestParticipant<true> p(s);
    InFlightCommit earlier;
    begin_commit(s.clock(), earlier);
    ASSERT_EQ(p.put(key_in(4), long_value("mine")), success_k);
    ASSERT_EQ(p.stage_and_commit(), success_k);
    EXPECT_EQ(p.state().awaited_stamp, earlier.stamp + 1);
    EXPECT_EQ(s.get(key_in(4)), "<2>");
    std::atomic<bool> returned{false};
    std::string seen;
    std::thread reader([&] {
      seen = p.get(key_in(4));
      returned = true;
    });
    let_blocked_thread_run();
    EXPECT_FALSE(returned.load()) << "read before its commit was visible";
    end_commit(s.clock(), earlier);
    reader.join();
    EXPECT_EQ(seen, long_text("mine"));
    EXPECT_EQ(p.state().awaited_stamp, 0);
    for (const auto& slot : p.state().slots) EXPECT_EQ(slot.snapshot, earlier.stamp + 1);
  });
}

TEST_F(StampedPartitionedStore, WriteCountersRiseForExactlyThePartitionsWritten) {
  MapStore s;
  auto raised = [&](const Counters& before) {
    Counters c = s.counters();
    std::uint64_t mask = 0;
    for (unsigned p = 0; p < partition_count; ++p) {
      if (c[p] != before[p]) mask |= std::uint64_t{1} << p;
    }
    return mask;
  };
  Counters before = s.counters();
  auto* p = new TestParticipant<true>(s);
  EXPECT_EQ(raised(before), all_partitions_mask) << "open";
  before = s.counters();
  ASSERT_EQ(s.put(key_in(6), long_value("v")), success_k);
  EXPECT_EQ(raised(before), 1u << 6) << "put";
  before = s.counters();
  EXPECT_EQ(s.erase(key_in(6)), long_text("v"));
  EXPECT_EQ(raised(before), 1u << 6) << "erase";
  before = s.counters();
  KeyValuePair pairs[] = {{key_in(2), long_value("a")}, {key_in(11), long_value("b")}, {key_in(2, 500), long_value("c")}};
  ASSERT_EQ(s.ops.put_batch(&s.guard, s.h, pairs, 3), success_k);
  for (KeyValuePair& pair : pairs) destroy_pair(pair);
  EXPECT_EQ(raised(before), (1u << 2) | (1u << 11)) << "batch";
  ASSERT_EQ(p->put(key_in(1), long_value("x")), success_k);
  ASSERT_EQ(p->put(key_in(13), long_value("y")), success_k);
  before = s.counters();
  ASSERT_EQ(p->stage_and_commit(), success_k);
  EXPECT_EQ(raised(before), (1u << 1) | (1u << 13)) << "participant commit";
  before = s.counters();
  {
    GuardPin pin(&s.guard);
    ASSERT_EQ(reset_partitioned_participant_hash_map(&pin, p->state()), success_k);
  }
  EXPECT_EQ(raised(before), all_partitions_mask) << "reset";
  before = s.counters();
  delete p;
  EXPECT_EQ(raised(before), 0u) << "closing an open participant writes nothing";
  before = s.counters();
  EXPECT_EQ(s.ops.clear(&s.guard, s.h), success_k);
  EXPECT_EQ(raised(before), all_partitions_mask) << "clear";
}

// --- participants --------------------------------------------------------------------

TEST_F(StampedPartitionedStore, ParticipantSeesItsOwnWritesOverItsSnapshot) {
  MapStore s;
  ASSERT_EQ(s.put(key_in(1), long_value("one")), success_k);
  ASSERT_EQ(s.put(key_in(2), long_value("two")), success_k);
  TestParticipant<true> p(s);
  ASSERT_EQ(s.put(key_in(3), long_value("after")), success_k);
  EXPECT_FALSE(p.contains(key_in(3))) << "committed after the snapshot";
  EXPECT_EQ(p.state().touched_mask, 0u) << "snapshot reads mark nothing";
  ASSERT_EQ(p.put(key_in(4), long_value("mine")), success_k);
  EXPECT_EQ(p.get(key_in(4)), long_text("mine"));
  ASSERT_EQ(p.erase(key_in(1)), success_k);
  EXPECT_FALSE(p.contains(key_in(1))) << "an own erase hides a committed key";
  EXPECT_EQ(p.erase(key_in(1)), key_not_found_k);
  ASSERT_EQ(p.erase(key_in(4)), success_k) << "an own pending write becomes a marker";
  EXPECT_EQ(p.get(key_in(4)), "<2>");
  EXPECT_EQ(p.erase(key_in(9)), key_not_found_k);
  EXPECT_EQ(p.state().touched_mask, (1u << 1) | (1u << 4) | (1u << 9)) << "every write marks, found or not";
  EXPECT_EQ(s.get(key_in(1)), long_text("one")) << "nothing is visible before the commit";

  ASSERT_EQ(p.stage(), success_k);
  EXPECT_EQ(p.stage(), operation_not_permitted_k);
  EXPECT_EQ(p.put(key_in(6), long_value("x")), operation_not_permitted_k);
  EXPECT_EQ(p.erase(key_in(2)), operation_not_permitted_k);
  EXPECT_EQ(p.erase(key_in(9)), operation_not_permitted_k);
  EXPECT_EQ(p.watch(key_in(2)), operation_not_permitted_k);
  EXPECT_EQ(p.get(key_in(2)), long_text("two")) << "reads go on while staged";
  EXPECT_EQ(p.state().touched_mask, (1u << 1) | (1u << 4) | (1u << 9)) << "refused writes mark nothing";
  ASSERT_EQ(p.commit(), success_k);
  EXPECT_EQ(p.state().touched_mask, 0u);
  EXPECT_EQ(s.get(key_in(1)), "<2>");
  EXPECT_EQ(s.get(key_in(4)), "<2>");
  EXPECT_EQ(s.size(), 2u);
  EXPECT_EQ(p.get(key_in(3)), long_text("after")) << "the new snapshot includes all up to its commit";
  EXPECT_FALSE(p.contains(key_in(1)));
  EXPECT_EQ(p.commit(), operation_not_permitted_k) << "open: nothing to commit";
}

// Snapshot participants record nothing on point reads; serializable and
// strict ones record each (marking the partition) and fail with -4 when a
// key they read is published over. A watch is recorded at every level. Two
// participants staging one key: the second commit fails with -3. The read
// key's partition (1) comes before the written one's (9), so a recorded
// read is checked first.
TEST_F(StampedPartitionedStore, LevelsDifferOnlyInReadRecording) {
  for (const Level& level : levels) {
    SCOPED_TRACE(level.name);
    MapStore s(level);
    ASSERT_EQ(s.put(key_in(1), long_value("one")), success_k);
    ASSERT_EQ(s.put(key_in(5), long_value("five")), success_k);
    TestParticipant<true> reader(s);
    TestParticipant<true> watcher(s);
    TestParticipant<true> rival(s);
    EXPECT_EQ(reader.get(key_in(1)), long_text("one"));
    EXPECT_TRUE(reader.contains(key_in(5)));
    EXPECT_EQ(reader.state().slots[1].read_set.size, level.records_reads ? 1u : 0u);
    EXPECT_EQ(reader.state().touched_mask, level.records_reads ? (1u << 1) | (1u << 5) : 0u);
    ASSERT_EQ(watcher.watch(key_in(1)), success_k);
    EXPECT_EQ(watcher.state().slots[1].read_set.size, 1u);
    EXPECT_EQ(watcher.state().touched_mask, 1u << 1);

    for (auto* p : {&reader, &watcher, &rival}) {
      ASSERT_EQ(p->put(key_in(9), long_value("w")), success_k);
      ASSERT_EQ(p->stage(), success_k);
    }
    ASSERT_EQ(s.put(key_in(1), long_value("over")), success_k);
    ASSERT_EQ(rival.commit(), success_k);
    EXPECT_EQ(reader.commit(), level.records_reads ? read_conflict_k : write_conflict_k);
    EXPECT_EQ(watcher.commit(), read_conflict_k);
    EXPECT_EQ(reader.state().state, partitioned_participant_staged) << "a refused commit stays staged";
    EXPECT_EQ(s.snapshot().staged, 2u);
    ASSERT_EQ(reader.unstage(), success_k);
    EXPECT_EQ(reader.get(key_in(9)), long_text("w")) << "pending writes intact";
    EXPECT_EQ(s.get(key_in(9)), long_text("w")) << "the rival's commit stands";
  }
}

// Reads go on after stage. A serializable read in a partition the
// participant had not touched joins the commit's validation (and unstage)
// like the partitions it staged.
TEST_F(StampedPartitionedStore, AReadAfterStageTakesPartInTheCommit) {
  for (const Level& level : {levels[1], levels[2]}) {
    SCOPED_TRACE(level.name);
    MapStore s(level);
    ASSERT_EQ(s.put(key_in(1), long_value("one")), success_k);
    {
      TestParticipant<true> p(s);
      ASSERT_EQ(p.put(key_in(9), long_value("w")), success_k);
      ASSERT_EQ(p.stage(), success_k);
      EXPECT_EQ(p.get(key_in(1)), long_text("one"));
      EXPECT_FALSE(p.contains(key_in(12, 1000)));
      EXPECT_EQ(p.commit(), success_k);
      EXPECT_EQ(s.get(key_in(9)), long_text("w"));
    }
    TestParticipant<true> p(s);
    ASSERT_EQ(p.put(key_in(9), long_value("again")), success_k);
    ASSERT_EQ(p.stage(), success_k);
    EXPECT_EQ(p.get(key_in(1)), long_text("one"));
    ASSERT_EQ(s.put(key_in(1), long_value("over")), success_k);
    EXPECT_EQ(p.commit(), read_conflict_k);
    ASSERT_EQ(p.unstage(), success_k);
    EXPECT_EQ(p.state().state, partitioned_participant_open);
    EXPECT_EQ(s.snapshot().staged, 0u);
  }
}

// A stage that fails in a later partition takes back what the earlier
// partitions staged: nothing of the participant stays in the store, it is
// open, and its writes are still its own. Failures come from memory (every
// allocation in turn) and from a conflict in the last partition.
TEST_F(StampedPartitionedStore, AFailingStageTakesBackThePartitionsStagedBefore) {
  const unsigned parts[] = {2, 7, 12};
  int failed_after_first_partition = 0;
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    ASSERT_LT(n, 200u) << "the stage never succeeded";
    MapStore s;
    TestParticipant<true> p(s);
    for (unsigned q : parts) {
      for (int j = 0; j < 3; ++j) ASSERT_EQ(p.put(nth_key_in(q, j), long_value("w")), success_k);
    }
    const auto before = s.snapshot();
    fail_allocation_after(n);
    const Status st = p.stage();
    fail_allocation_after(0);
    if (st == success_k) {
      EXPECT_EQ(s.snapshot().staged, 9u);
      ASSERT_EQ(p.commit(), success_k);
      EXPECT_EQ(s.size(), 9u);
      break;
    }
    EXPECT_EQ(st, out_of_memory_heap_k);
    EXPECT_EQ(s.snapshot(), before) << "a version of the participant stayed in the store";
    EXPECT_EQ(p.state().state, partitioned_participant_open);
    for (unsigned q : parts) {
      EXPECT_EQ(p.state().slots[q].state, hash_participant_open);
      for (int j = 0; j < 3; ++j) EXPECT_EQ(p.get(nth_key_in(q, j)), long_text("w"));
    }
    if (s.store().partitions[7].versions.capacity != 0) ++failed_after_first_partition;
  }
  EXPECT_GT(failed_after_first_partition, 0) << "no failure came after a staged partition";

  MapStore s;
  TestParticipant<true> p(s);
  for (unsigned q : parts) ASSERT_EQ(p.put(key_in(q), long_value("mine")), success_k);
  ASSERT_EQ(s.put(key_in(12), long_value("theirs")), success_k);
  EXPECT_EQ(p.stage(), write_conflict_k);
  EXPECT_EQ(s.snapshot().staged, 0u);
  EXPECT_EQ(p.state().state, partitioned_participant_open);
  for (unsigned q : parts) EXPECT_EQ(p.get(key_in(q)), long_text("mine"));
  EXPECT_EQ(s.get(key_in(12)), long_text("theirs"));
}

TEST_F(StampedPartitionedStore, UnstageAndClose) {
  SetStore s;
  ASSERT_EQ(s.put(key_in(0)), success_k);
  {
    TestParticipant<false> p(s);
    EXPECT_EQ(p.unstage(), operation_not_permitted_k) << "open, nothing touched";
    for (unsigned q : {3u, 8u, 15u}) ASSERT_EQ(p.put(key_in(q)), success_k);
    EXPECT_EQ(p.unstage(), operation_not_permitted_k) << "touched but not staged";
    ASSERT_EQ(p.stage(), success_k);
    EXPECT_EQ(s.snapshot().staged, 3u);
    ASSERT_EQ(p.unstage(), success_k);
    EXPECT_EQ(s.snapshot().staged, 0u);
    EXPECT_EQ(p.state().state, partitioned_participant_open);
    EXPECT_EQ(p.state().touched_mask, (1u << 3) | (1u << 8) | (1u << 15)) << "unstage keeps the partitions";
    for (unsigned q : {3u, 8u, 15u}) EXPECT_TRUE(p.contains(key_in(q)));
    ASSERT_EQ(p.stage_and_commit(), success_k);
    EXPECT_EQ(s.size(), 4u);
  }
  const auto before = s.snapshot();
  {
    TestParticipant<false> staged(s);
    ASSERT_EQ(staged.put(key_in(5)), success_k);
    ASSERT_EQ(staged.put(key_in(9)), success_k);
    ASSERT_EQ(staged.stage(), success_k);
    TestParticipant<false> open(s);
    ASSERT_EQ(open.put(key_in(6)), success_k);
    const Counters c = s.counters();
    staged.close();
    const Counters after = s.counters();
    for (unsigned q = 0; q < partition_count; ++q) {
      EXPECT_EQ(after[q] - c[q], (q == 5 || q == 9) ? 1u : 0u) << "partition " << q;
    }
  }
  EXPECT_EQ(s.snapshot(), before) << "a closed participant left something behind";
  EXPECT_EQ(count_readers(s.clock()), 0u);
}

// A commit that wrote nothing (nothing touched, or partitions only read)
// draws no stamp and raises no write counter; it still ends open.
TEST_F(StampedPartitionedStore, ACommitThatWroteNothingDrawsNoStamp) {
  for (const Level& level : levels) {
    SCOPED_TRACE(level.name);
    SetStore s(level);
    ASSERT_EQ(s.put(key_in(4)), success_k);
    TestParticipant<false> p(s);
    ASSERT_EQ(p.stage(), success_k);
    EXPECT_EQ(p.state().state, partitioned_participant_staged);
    EXPECT_EQ(p.stage(), operation_not_permitted_k);
    const Stamp before = read_last_stamp(s.clock());
    Counters c = s.counters();
    ASSERT_EQ(p.commit(), success_k);
    EXPECT_EQ(s.counters(), c) << "no partition written";
    EXPECT_EQ(p.state().state, partitioned_participant_open);
    EXPECT_TRUE(p.contains(key_in(4)));
    ASSERT_EQ(p.watch(key_in(4)), success_k);
    ASSERT_EQ(p.stage(), success_k);
    c = s.counters();
    ASSERT_EQ(p.commit(), success_k);
    EXPECT_EQ(s.counters(), c) << "the read partition is not written";
    EXPECT_EQ(read_last_stamp(s.clock()), before);
    EXPECT_EQ(read_watermark(s.clock()), before);
    EXPECT_EQ(p.state().awaited_stamp, 0u);
    EXPECT_EQ(p.state().touched_mask, 0u);
    EXPECT_EQ(p.state().state, partitioned_participant_open);
  }
}

// --- batches ---------------------------------------------------------------------

TEST_F(StampedPartitionedStore, ABatchLandsUnderOneStampAcrossPartitionsAndTheLaterElementWins) {
  for (const Level& level : levels) {
    SCOPED_TRACE(level.name);
    MapStore s(level);
    const int one = index_in(1);
    ASSERT_EQ(s.put(long_key(one), long_value("before")), success_k);
    const Stamp before = read_last_stamp(s.clock());
    EXPECT_EQ(s.ops.put_batch(&s.guard, s.h, nullptr, 0), success_k);
    EXPECT_EQ(read_last_stamp(s.clock()), before) << "an empty batch commits nothing";

    // Two keys in every partition, then the first one of partition 1 again.
    std::vector<KeyValuePair> pairs;
    for (unsigned q = 0; q < partition_count; ++q) {
      for (int i : {index_in(q), index_in(q, 500)}) pairs.push_back({long_key(i), long_value("v" + std::to_string(i))});
    }
    const int n = static_cast<int>(pairs.size());
    pairs.push_back({long_key(one), long_value("last")});
    ASSERT_EQ(s.ops.put_batch(&s.guard, s.h, pairs.data(), pairs.size()), success_k);
    EXPECT_EQ(value_text(pairs.back().value), long_text("v" + std::to_string(one)))
        << "the replaced element's value comes back";
    EXPECT_EQ(key_text(pairs.back().key), long_text("key-" + std::to_string(one)))
        << "an unneeded key stays with the caller";
    for (KeyValuePair& p : pairs) destroy_pair(p);
    EXPECT_EQ(read_last_stamp(s.clock()), before + 1);
    EXPECT_EQ(read_watermark(s.clock()), before + 1);
    std::set<unsigned> partitions;
    for (unsigned q = 0; q < partition_count; ++q) {
      table_for_each(s.store().partitions[q].versions, [&](const MapVersionEntry& e, std::uint64_t) {
        EXPECT_EQ(e.stamp, before + 1) << "the overwritten version is reclaimed, the rest share one stamp";
        partitions.insert(q);
      });
    }
    EXPECT_EQ(partitions.size(), partition_count);
    EXPECT_EQ(s.get(long_key(one)), long_text("last"));
    const int seven = index_in(7, 500);
    EXPECT_EQ(s.get(long_key(seven)), long_text("v" + std::to_string(seven)));
    EXPECT_EQ(s.size(), static_cast<std::uint64_t>(n));
    EXPECT_EQ(count_readers(s.clock()), 0u);

    SetStore set(level);
    Key keys[] = {key_in(1), key_in(9), key_in(1)};
    ASSERT_EQ(set.ops.add_batch(&set.guard, set.h, keys, 3), success_k);
    for (Key& k : keys) destroy_key(k);
    EXPECT_EQ(read_last_stamp(set.clock()), 1);
    EXPECT_EQ(set.size(), 2u);
    EXPECT_EQ(set.store().partitions[1].versions.live_count, 1u);
  }
}

// --- allocation failures -------------------------------------------------------------

struct Arm {
  std::uint64_t n;
  void operator()() const { fail_allocation_after(n); }
};

// Runs op against a fresh store built by setup, failing the n-th allocation
// after op arms it, for n = 1, 2, ... until op succeeds. Every failure must
// answer 12 and leave what readers see, the live counts, the staged
// versions and the stamps as they were.
// With `reader`, a participant is open throughout, so a write over a key's
// one version takes the path that places a new version (in place it
// allocates nothing; see stamped_in_place_test.cpp).
template <bool IsMap, class Setup, class Op>
void sweep_allocation_failures(Setup&& setup, Op&& op, bool reader = false) {
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    ASSERT_LT(n, 200u) << "the operation never succeeded";
    TestStore<IsMap> s;
    setup(s);
    std::optional<TestParticipant<IsMap>> open;
    if (reader) open.emplace(s);
    const auto before = s.snapshot();
    const Status st = op(s, Arm{n});
    fail_allocation_after(0);
    const auto after = s.snapshot();
    if (st == success_k) {
      EXPECT_GT(n, 1u) << "the operation never allocated";
      EXPECT_NE(after, before);
      return;
    }
    EXPECT_EQ(st, out_of_memory_heap_k);
    EXPECT_EQ(after, before);
  }
}

// Partition 9 filled to its load limit: its next new version needs growth.
void fill_partition_9(MapStore& s) {
  for (int j = 0; j < 24; ++j) ASSERT_EQ(s.put(key_in(9, 1000 * j), long_value("v")), success_k);
  ASSERT_EQ(s.store().partitions[9].versions.capacity, 32u);
}

TEST_F(StampedPartitionedStore, AllocationFailuresChangeNothing) {
  using Op = Status (*)(MapStore&, Arm);
  struct Case {
    const char* name;
    Op op;
    bool reader = false;
  };
  const Case cases[] = {
      {"put",
       [](MapStore& s, Arm arm) {
         Key k = key_in(9, 77777);
         Value v = long_value("new");
         arm();
         const Status st = s.ops.put(&s.guard, s.h, k, &v);
         fail_allocation_after(0);
         EXPECT_EQ(partition_of_key(k), 9u);
         EXPECT_EQ(value_text(v), st == success_k ? "" : long_text("new"));
         destroy_key(k);
         destroy_value(v);
         return st;
       }},
      {"setdefault",
       [](MapStore& s, Arm arm) {
         Key k = key_in(9, 77777);
         Value d = long_value("default");
         arm();
         ValueResult r = s.ops.setdefault(&s.guard, s.h, k, d);
         fail_allocation_after(0);
         if (r.status != success_k) {
           EXPECT_EQ(value_text(d), long_text("default"));
         }
         const Status st = r.status;
         destroy_value_result(r);
         destroy_value(d);
         destroy_key(k);
         return st;
       }},
      {"erase",
       [](MapStore& s, Arm arm) {
         Key k = key_in(9);
         arm();
         ValueResult r = s.ops.erase(&s.guard, s.h, k);
         fail_allocation_after(0);
         if (r.status == success_k) {
           EXPECT_EQ(value_text(r.value), long_text("v"));
         }
         const Status st = r.status;
         destroy_value_result(r);
         destroy_key(k);
         return st;
       },
       true},
      {"batch over three partitions",
       [](MapStore& s, Arm arm) {
         KeyValuePair pairs[] = {{key_in(3), long_value("a")},
                                 {key_in(9), long_value("over")},
                                 {key_in(14), long_value("c")},
                                 {key_in(9, 88888), long_value("d")}};
         arm();
         const Status st = s.ops.put_batch(&s.guard, s.h, pairs, 4);
         fail_allocation_after(0);
         if (st != success_k) {
           EXPECT_EQ(value_text(pairs[1].value), long_text("over"));
           EXPECT_EQ(value_text(pairs[3].value), long_text("d"));
           EXPECT_EQ(partition_of_key(pairs[3].key), 9u) << "the caller keeps its keys";
         }
         for (KeyValuePair& p : pairs) destroy_pair(p);
         return st;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sweep_allocation_failures<true>([](MapStore& s) { fill_partition_9(s); }, c.op, c.reader);
  }
  sweep_allocation_failures<false>([](SetStore& s) { ASSERT_EQ(s.put(key_in(4)), success_k); },
                                   [](SetStore& s, Arm arm) {
                                     Key keys[] = {key_in(4), key_in(10), key_in(4, 500)};
                                     arm();
                                     const Status st = s.ops.add_batch(&s.guard, s.h, keys, 3);
                                     fail_allocation_after(0);
                                     if (st != success_k) {
                                       EXPECT_EQ(partition_of_key(keys[2]), 4u);
                                     }
                                     for (Key& k : keys) destroy_key(k);
                                     return st;
                                   });
}

TEST_F(StampedPartitionedStore, CreateAndOpenFailCleanly) {
  fail_all_allocations(true);
  const HandleResult r = hash_map_serializable_partitioned_ops.create(&key_layouts[0]);
  fail_all_allocations(false);
  EXPECT_EQ(r.status, out_of_memory_heap_k);
  MapStore s;
  const Counters c = s.counters();
  fail_all_allocations(true);
  const HandleResult p = s.ops.txn_open(s.h);
  fail_all_allocations(false);
  EXPECT_EQ(p.status, out_of_memory_heap_k);
  EXPECT_EQ(count_readers(s.clock()), 0u) << "a refused open registers nobody";
  EXPECT_EQ(s.counters(), c);
  EXPECT_EQ(s.ops.clear(&s.guard, s.h), success_k);
}

// --- held objects ----------------------------------------------------------------------

struct LockSpy {
  MapStore* store = nullptr;
  int drops = 0;
  int drops_under_lock = 0;
};

// Reads the store as a Python __del__ may: under one of its partition locks
// it would deadlock or see half-made state. (An integer key: it copies
// without allocating, so the failure being swept stays the operation's.)
void spy_on_delete(FakeObject*, void* arg) {
  auto* spy = static_cast<LockSpy*>(arg);
  ++spy->drops;
  for (unsigned p = 0; p < partition_count; ++p) {
    if (partition_lock_word(spy->store->store().locks, p).word.load() != 0) ++spy->drops_under_lock;
  }
  const Key k = make_int_key(6);
  ValueResult r = spy->store->ops.get(&spy->store->guard, spy->store->h, k);
  destroy_value_result(r);
}

// Each operation replaces or removes an object whose last reference the
// store holds, with the n-th allocation failing for n = 1, 2, ... (the
// guard queue's growth included) until the operation succeeds.
TEST_F(StampedPartitionedStore, NoHeldObjectIsDroppedUnderAPartitionLock) {
  using Op = Status (*)(MapStore&, Arm, Value fresh);
  struct Case {
    const char* name;
    Op op;
  };
  const Case cases[] = {
      {"put over it",
       [](MapStore& s, Arm arm, Value fresh) {
         Key k = key_in(6);
         Value v = fresh;
         arm();
         const Status st = s.ops.put(&s.guard, s.h, k, &v);
         destroy_key(k);
         destroy_value(v);
         return st;
       }},
      {"batch over it",
       [](MapStore& s, Arm arm, Value fresh) {
         KeyValuePair pairs[] = {{key_in(6), fresh}, {key_in(2), long_value("two")}};
         arm();
         const Status st = s.ops.put_batch(&s.guard, s.h, pairs, 2);
         for (KeyValuePair& p : pairs) destroy_pair(p);
         return st;
       }},
      {"setdefault beside it, then erase",
       [](MapStore& s, Arm arm, Value fresh) {
         Key k = key_in(6);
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
         destroy_value(fresh);
         arm();
         return s.ops.clear(&s.guard, s.h);
       }},
      {"participant committed over it",
       [](MapStore& s, Arm arm, Value fresh) {
         TestParticipant<true> p(s);
         Status st = p.put(key_in(6), fresh);
         if (st == success_k) st = p.put(key_in(11), long_value("eleven"));
         if (st == success_k) st = p.stage();
         arm();
         if (st == success_k) st = p.commit();
         fail_allocation_after(0);
         if (st != success_k) {
           EXPECT_EQ(p.state().state, partitioned_participant_staged);
         }
         return st;
       }},
  };
  for (const Level& level : {levels[0], levels[2]}) {
    SCOPED_TRACE(level.name);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      test::run_with_watchdog([&] {
        for (std::uint64_t n = 1;; ++n) {
          SCOPED_TRACE(n);
          ASSERT_LT(n, 200u);
          LockSpy spy;
          FakeObject o;
          FakeObject replacement;
          MapStore s(level);
          spy.store = &s;
          o.refs = 0;  // the store's reference is the only one
          o.on_delete = spy_on_delete;
          o.arg = &spy;
          ASSERT_EQ(s.put(key_in(6), held(o, s)), success_k);
          replacement.on_delete = spy_on_delete;
          replacement.arg = &spy;
          const Status st = c.op(s, Arm{n}, make_held_object(&replacement, &s.guard));
          fail_allocation_after(0);
          EXPECT_EQ(spy.drops_under_lock, 0);
          const int deleted = o.deleted;
          o.on_delete = nullptr;
          replacement.on_delete = nullptr;
          if (st == success_k) {
            EXPECT_EQ(deleted, 1);
            break;
          }
          EXPECT_EQ(st, out_of_memory_heap_k);
          EXPECT_EQ(deleted, 0) << "a refused operation keeps the object";
        }
      });
    }
  }
}

// --- threads -----------------------------------------------------------------------------

// A writer lands batches and participant commits that give one key in
// every partition one value; readers in participants never see part of
// either.
TEST_F(StampedPartitionedStore, ReadersNeverSeePartOfABatchOrACommit) {
  constexpr int rounds = 150;
  std::vector<int> index(partition_count);
  for (unsigned q = 0; q < partition_count; ++q) index[q] = index_in(q);
  for (const Level& level : levels) {
    SCOPED_TRACE(level.name);
    MapStore s(level);
    std::atomic<bool> done{false};
    test::run_threads_with_watchdog(std::chrono::seconds{60}, 4, [&](int t) {
      if (t == 0) {
        for (int b = 0; b < rounds; ++b) {
          if (b % 2 == 0) {
            KeyValuePair pairs[partition_count];
            for (unsigned q = 0; q < partition_count; ++q) pairs[q] = {long_key(index[q]), make_int64_variant(b)};
            EXPECT_EQ(s.ops.put_batch(&s.guard, s.h, pairs, partition_count), success_k);
            for (KeyValuePair& p : pairs) destroy_pair(p);
          } else {
            TestParticipant<true> p(s);
            for (unsigned q = 0; q < partition_count; ++q) {
              EXPECT_EQ(p.put(long_key(index[q]), make_int64_variant(b)), success_k);
            }
            EXPECT_EQ(p.stage_and_commit(), success_k);
          }
        }
        done = true;
        return;
      }
      while (!done.load()) {
        TestParticipant<true> p(s);
        const std::string first = p.get(long_key(index[0]));
        for (unsigned q = 1; q < partition_count; ++q) EXPECT_EQ(p.get(long_key(index[q])), first);
      }
    });
    EXPECT_EQ(s.get(long_key(index[15])), "#" + std::to_string(rounds - 1));
    EXPECT_EQ(count_readers(s.clock()), 0u);
  }
}

// Threads commit participants and make one-key writes at once, each in a
// partition of its own and all in one shared partition (15, distinct keys):
// every commit gets its own stamp, the watermark never goes back, and
// strict one-key writes waiting for visibility while they hold their
// partition never deadlock with the commits they wait for.
TEST_F(StampedPartitionedStore, CommitsAndOneKeyWritesOnManyPartitionsRunTogether) {
  constexpr int workers = 8;
  constexpr int rounds = 150;
  for (const Level& level : levels) {
    SCOPED_TRACE(level.name);
    MapStore s(level);
    std::vector<std::vector<Stamp>> stamps(workers);
    std::atomic<int> running{workers};
    test::run_threads_with_watchdog(std::chrono::seconds{90}, workers + 1, [&](int t) {
      if (t == workers) {
        Stamp seen = 0;
        while (running.load() != 0) {
          const Stamp w = read_watermark(s.clock());
          EXPECT_GE(w, seen) << "the watermark went back";
          seen = w;
        }
        return;
      }
      const unsigned own = static_cast<unsigned>(t);
      const int mine = index_in(own), shared = index_in(15, 1000 * (t + 1));
      for (int i = 0; i < rounds; ++i) {
        if (t % 2 == 0) {
          // Below strict a commit may return before it is visible, so the
          // next participant's snapshot may not include it yet and its
          // write of the same key conflicts; it tries again. A strict commit
          // is visible when it returns.
          for (;;) {
            TestParticipant<true> p(s);
            EXPECT_EQ(p.put(long_key(mine), make_int64_variant(i)), success_k);
            EXPECT_EQ(p.put(long_key(shared), make_int64_variant(i)), success_k);
            const Status st = p.stage_and_commit();
            if (st == write_conflict_k && !level.strict) continue;
            EXPECT_EQ(st, success_k);
            stamps[t].push_back(p.state().awaited_stamp);
            break;
          }
        } else {
          EXPECT_EQ(s.put(long_key(mine), make_int64_variant(i)), success_k);
          EXPECT_EQ(s.put(long_key(shared), make_int64_variant(i)), success_k);
        }
      }
      --running;
    });
    std::set<Stamp> all;
    std::size_t commits = 0;
    for (const auto& v : stamps) {
      all.insert(v.begin(), v.end());
      commits += v.size();
    }
    EXPECT_EQ(all.size(), commits) << "two commits shared a stamp";
    EXPECT_EQ(read_watermark(s.clock()), read_last_stamp(s.clock()));
    EXPECT_EQ(read_last_stamp(s.clock()), static_cast<Stamp>(workers / 2 * rounds * 3));
    for (int t = 0; t < workers; ++t) {
      EXPECT_EQ(s.get(long_key(index_in(static_cast<unsigned>(t)))), "#" + std::to_string(rounds - 1));
    }
    EXPECT_EQ(count_readers(s.clock()), 0u);
  }
}

}  // namespace
}  // namespace vk
