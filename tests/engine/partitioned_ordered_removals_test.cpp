// Tests of pop_min, erase_range and txn_erase_range of the partitioned
// ordered stores (read_committed and the three stamped levels, sets and
// maps) through their operations tables: windows over keys spread across
// all sixteen partitions, one unit per partition, the clear path and its
// refusal, staged keys left alone, pop order across partitions, allocation
// failures that change nothing (a pop, a participant's range erase across
// partitions), concurrent pops, and a snapshot that still sees a popped key.
#include "engine/ordered/partitioned_ordered_removals.h"
#include "engine/ordered/partitioned_ordered_txn_range_erase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/commit_clock.h"
#include "engine/common/memory.h"
#include "engine/common/ops_record.h"
#include "engine/common/partitions.h"
#include "engine/ordered/monotonic_tree_store.h"
#include "engine/ordered/stamped_ordered_store.h"
#include "tests/engine/fake_host.h"
#include "tests/engine/ordered_test_keys.h"
#include "tests/engine/watchdog.h"

namespace vk {
namespace {

using test::ord_key;
using test::ord_key_number;
using test::ord_value;
using test::ord_value_number;

// Levels index the four names in form() and select the ops record; level 0 is the only unstamped
// one, so stamped() and every stamp check key off it.
constexpr int rc_level = 0;  // partitioned monotonic: read_committed
constexpr int strict_level = 3;
constexpr int all_levels[] = {0, 1, 2, 3};
// content() and view() probe only the numbers 0..63, so every key a test puts must stay below 64
// (the even keys stop at 46, the pop test's largest key is 60).
constexpr std::int64_t key_range = 64;

using Content = std::map<std::int64_t, std::int64_t>;
using Counters = std::array<std::uint64_t, partition_count>;

// The level must lie in 0..3 because it indexes the four-entry names table directly.
std::string form(bool map, int level) {
  static const char* names[] = {"read_committed", "snapshot", "serializable", "strict"};
  return std::string(map ? "map " : "set ") + names[level];
}

// Routes a real key so the answer matches the store's own partitioning; the key is destroyed
// before returning.
unsigned partition_of_number(std::int64_t i) {
  Key k = ord_key(i);
  const unsigned p = partition_of_key(k);
  destroy_key(k);
  return p;
}

// Clears both failure modes so that destroying keys after a failing call, and all later checks,
// allocate normally.
void disarm() {
  fail_all_allocations(false);
  fail_allocation_after(0);
}

// Owns one partitioned store chosen by kind (set or map) and level, with string keys; the guard is
// passed to every mutating operation.
struct Store {
  bool map;
  int level;
  const OpsRecord& ops;
  OperationGuard guard;
  void* h = nullptr;

  Store(bool is_map, int lvl)
      : map(is_map), level(lvl), ops(*choose_ops_record(is_map ? kind_sorted_map : kind_sorted_set, lvl, true)) {
    const HandleResult r = ops.create(key_layout_for_kind(key_kind_str));
    EXPECT_EQ(r.status, success_k);
    h = r.handle;
  }
  // Destroy takes the guard, so the guard is drained only after destroy has run.
  ~Store() {
    ops.destroy(&guard, h);
    drain_operation_guard(guard);
  }
  bool stamped() const { return level != rc_level; }
  // Casts the opaque handle to the concrete store type; the casts must match what
  // choose_ops_record built for this kind and level, since the monotonic and stamped stores
  // differ.
  PartitionLocks& locks() {
    if (!stamped()) {
      return map ? static_cast<PartitionedMonotonicTreeMapStore*>(h)->locks
                 : static_cast<PartitionedMonotonicTreeSetStore*>(h)->locks;
    }
    return map ? static_cast<PartitionedStampedTreeMapStore*>(h)->locks
               : static_cast<PartitionedStampedTreeSetStore*>(h)->locks;
  }
  // Only meaningful for stamped stores; callers check stamped() before calling it.
  Stamp last_stamp() {
    return map ? read_last_stamp(static_cast<PartitionedStampedTreeMapStore*>(h)->shared_clock)
               : read_last_stamp(static_cast<PartitionedStampedTreeSetStore*>(h)->shared_clock);
  }
  // Snapshots every partition's write counter; tests compare two snapshots to count units of work
  // per partition.
  Counters counters() {
    Counters c{};
    for (unsigned p = 0; p < partition_count; ++p) c[p] = read_write_counter(locks(), p);
    return c;
  }
  // Map values are the key plus 1000, so pop and content checks can tell a value from its key;
  // sets pass a null value.
  void put(std::int64_t i) {
    Key k = ord_key(i);
    Value v = ord_value(i + 1000);
    ASSERT_EQ(ops.put(&guard, h, k, map ? &v : nullptr), success_k);
    destroy_key(k);
    destroy_value(v);
  }
  void fill(const std::vector<std::int64_t>& keys) {
    for (std::int64_t i : keys) put(i);
  }
  // What a store reader sees over the key range (map values by number).
  Content content() {
    // The final size check also catches keys outside the probed range, or a disagreement between
    // lookups and the store's count.
    Content out;
    for (std::int64_t i = 0; i < key_range; ++i) {
      Key k = ord_key(i);
      if (map) {
        ValueResult r = ops.get(&guard, h, k);
        if (r.status == success_k) out[i] = ord_value_number(r.value);
        destroy_value_result(r);
      } else if (ops.contains(h, k).flag != 0) {
        out[i] = 0;
      }
      destroy_key(k);
    }
    EXPECT_EQ(ops.size(h), out.size());
    return out;
  }
  // fail_at: the n-th allocation of the call fails (0: none).
  Status erase_range(std::optional<std::int64_t> start, std::optional<std::int64_t> stop,
                     std::uint64_t fail_at = 0) {
    // Both keys are built even when a bound is absent (value_or(0)) because both are destroyed
    // unconditionally; only present bounds are passed as pointers.
    Key a = ord_key(start.value_or(0));
    Key b = ord_key(stop.value_or(0));
    // An argument of 0 arms no failure, so the default call runs unhindered.
    fail_allocation_after(fail_at);
    const Status st = ops.erase_range(&guard, h, start ? &a : nullptr, stop ? &b : nullptr);
    disarm();
    destroy_key(a);
    destroy_key(b);
    return st;
  }
  // The popped key's number (its value checked), or -status.
  std::int64_t pop() {
    // Key numbers are never negative, so a failure comes back as minus the status; an empty store
    // yields -key_not_found_k, which ends the popping loops.
    PairResult r = ops.pop_min(&guard, h);
    if (r.status != success_k) return -r.status;
    const std::int64_t i = ord_key_number(r.key);
    if (map) {
      EXPECT_EQ(ord_value_number(r.value), i + 1000);
    } else {
      // A set pops an integer-kind value, not a null one.
      EXPECT_EQ(value_kind(r.value), value_kind_int);
    }
    destroy_pair_result(r);
    return i;
  }
};

// One participant on the store; the destructor closes it whether or not it committed.
struct Txn {
  Store& s;
  void* ph;
  explicit Txn(Store& store) : s(store) {
    const HandleResult r = s.ops.txn_open(s.h);
    EXPECT_EQ(r.status, success_k);
    ph = r.handle;
  }
  ~Txn() { s.ops.txn_close(&s.guard, ph); }
  Status commit() {
    const Status st = s.ops.txn_stage(&s.guard, ph);
    // Commit runs only after a successful stage; a stage failure is returned without calling
    // commit.
    return st != success_k ? st : s.ops.txn_commit(&s.guard, ph);
  }
  void put(std::int64_t i, std::int64_t v) {
    Key k = ord_key(i);
    Value val = ord_value(v);
    ASSERT_EQ(s.ops.txn_put(&s.guard, ph, k, s.map ? &val : nullptr), success_k);
    destroy_key(k);
    destroy_value(val);
  }
  Status erase_range(std::optional<std::int64_t> start, std::optional<std::int64_t> stop,
                     std::uint64_t fail_at = 0) {
    Key a = ord_key(start.value_or(0));
    Key b = ord_key(stop.value_or(0));
    fail_allocation_after(fail_at);
    const Status st = s.ops.txn_erase_range(&s.guard, ph, start ? &a : nullptr, stop ? &b : nullptr);
    disarm();
    destroy_key(a);
    destroy_key(b);
    return st;
  }
  // The participant's merged view over the key range.
  Content view() {
    // Reads through the participant, so its own uncommitted writes show; unlike content() there is
    // no size check.
    Content out;
    for (std::int64_t i = 0; i < key_range; ++i) {
      Key k = ord_key(i);
      if (s.map) {
        ValueResult r = s.ops.txn_get(&s.guard, ph, k);
        if (r.status == success_k) out[i] = ord_value_number(r.value);
        destroy_value_result(r);
      } else if (s.ops.txn_contains(ph, k).flag != 0) {
        out[i] = 0;
      }
      destroy_key(k);
    }
    return out;
  }
};

// 24 keys: 0, 2, ..., 46.
std::vector<std::int64_t> even_keys() {
  std::vector<std::int64_t> keys;
  for (std::int64_t i = 0; i < 48; i += 2) keys.push_back(i);
  return keys;
}

Content expected_after(Store& s, const std::vector<std::int64_t>& keys, std::optional<std::int64_t> start,
                       std::optional<std::int64_t> stop) {
  Content out;
  for (std::int64_t i : keys) {
    const bool in = (!start || i >= *start) && (!stop || i < *stop) && (!start || !stop || *start < *stop);
    if (!in) out[i] = s.map ? i + 1000 : 0;
  }
  return out;
}

struct Window {
  const char* name;
  std::optional<std::int64_t> start, stop;
};
// Covers single and double bounds, a reversed and an empty-equal window (both erase nothing) and a
// window above every key (49..60 against a largest key of 46).
const Window windows[] = {
    {"start only", 20, std::nullopt},  {"stop only", std::nullopt, 20}, {"both", 10, 31},
    {"start above stop", 30, 10},      {"start equal stop", 12, 12},   {"no key inside", 49, 60},
};

TEST(PartitionedOrderedRemovals, TheKeysSpreadOverEveryPartition) {
  std::set<unsigned> seen;
  for (std::int64_t i : even_keys()) seen.insert(partition_of_number(i));
  // Fewer would leave partitions the tables below never exercise. Routing
  // is seeded per process, so 24 keys reach about 12 partitions on average
  // and fewer than 8 practically never.
  EXPECT_GE(seen.size(), 8u);
}

TEST(PartitionedOrderedRemovals, EraseRangeRemovesTheWindowInOneUnitPerPartition) {
  for (bool map : {false, true}) {
    for (int level : all_levels) {
      for (const Window& w : windows) {
        SCOPED_TRACE(form(map, level) + ", " + w.name);
        Store s(map, level);
        s.fill(even_keys());
        const Content want = expected_after(s, even_keys(), w.start, w.stop);
        std::set<unsigned> losing;
        for (std::int64_t i : even_keys()) {
          if (want.count(i) == 0) losing.insert(partition_of_number(i));
        }
        // Every partition's counter must advance by exactly one, even one losing no keys, as in
        // the reversed window.
        const Counters before = s.counters();
        const Stamp stamp_before = s.stamped() ? s.last_stamp() : 0;
        ASSERT_EQ(s.erase_range(w.start, w.stop), success_k);
        EXPECT_EQ(s.content(), want);
        const Counters after = s.counters();
        for (unsigned p = 0; p < partition_count; ++p) EXPECT_EQ(after[p], before[p] + 1) << "partition " << p;
        // One stamp per partition that lost keys, none for the others.
        if (s.stamped()) {
          EXPECT_EQ(s.last_stamp() - stamp_before, static_cast<Stamp>(losing.size()));
        }
      }
    }
  }
}

// With no bounds the erase takes the clear path, which has its own refusal rule checked while the
// participant is open.
TEST(PartitionedOrderedRemovals, NoBoundIsTheClearAndItsRefusalChangesNothing) {
  for (bool map : {false, true}) {
    for (int level : all_levels) {
      SCOPED_TRACE(form(map, level));
      Store s(map, level);
      s.fill(even_keys());
      const Content full = s.content();
      {
        // Stamped stores refuse while a participant is open; read_committed
        // ones while one has a staged version (here in a single partition).
        Txn t(s);
        t.put(47, 1);
        // A read_committed participant only blocks the clear once it has staged, so it is staged
        // here.
        if (!s.stamped()) {
          ASSERT_EQ(s.ops.txn_stage(&s.guard, t.ph), success_k);
        }
        EXPECT_EQ(s.erase_range(std::nullopt, std::nullopt), operation_not_permitted_k);
        EXPECT_EQ(s.content(), full);
      }
      EXPECT_EQ(s.erase_range(std::nullopt, std::nullopt), success_k);
      EXPECT_TRUE(s.content().empty());
    }
  }
}

// Keys 21 and 33 exist only as staged writes, so a store erase from 0 leaves the committed content
// empty yet the commit still publishes them.
TEST(PartitionedOrderedRemovals, StagedOnlyKeysSurviveAStoreRangeErase) {
  for (bool map : {false, true}) {
    for (int level : all_levels) {
      SCOPED_TRACE(form(map, level));
      Store s(map, level);
      s.fill(even_keys());
      Txn t(s);
      t.put(21, 21 + 1000);
      t.put(33, 33 + 1000);
      ASSERT_EQ(s.ops.txn_stage(&s.guard, t.ph), success_k);
      ASSERT_EQ(s.erase_range(0, std::nullopt), success_k);
      EXPECT_TRUE(s.content().empty());
      ASSERT_EQ(s.ops.txn_commit(&s.guard, t.ph), success_k);
      const Content want = {{21, map ? 1021 : 0}, {33, map ? 1033 : 0}};
      EXPECT_EQ(s.content(), want);
    }
  }
}

TEST(PartitionedOrderedRemovals, PopMinTakesTheLeastKeyOfAllPartitionsAndNoCounter) {
  for (bool map : {false, true}) {
    for (int level : all_levels) {
      SCOPED_TRACE(form(map, level));
      Store s(map, level);
      // An empty store answers key_not_found from the first pop.
      EXPECT_EQ(s.pop(), -key_not_found_k);
      // Keys deliberately unsorted and spread over partitions, all below 64; pops must come back
      // in ascending order.
      std::vector<std::int64_t> keys = {41, 7, 3, 29, 12, 60, 18, 5, 33, 0, 22, 50, 9, 14, 38, 27};
      s.fill(keys);
      const Counters before = s.counters();
      std::sort(keys.begin(), keys.end());
      for (std::int64_t want : keys) EXPECT_EQ(s.pop(), want);
      EXPECT_EQ(s.pop(), -key_not_found_k);
      // Pops do not advance any partition's write counter.
      EXPECT_EQ(s.counters(), before);
      // Erased keys are not offered either.
      s.fill({4, 8});
      Key k = ord_key(4);
      // The erase returns the old value, which the caller must destroy.
      ValueResult r = s.ops.erase(&s.guard, s.h, k);
      destroy_value_result(r);
      destroy_key(k);
      EXPECT_EQ(s.pop(), 8);
      EXPECT_EQ(s.pop(), -key_not_found_k);
    }
  }
}

TEST(PartitionedOrderedRemovals, AFailedPopRemovesNothing) {
  for (bool map : {false, true}) {
    for (int level : all_levels) {
      SCOPED_TRACE(form(map, level));
      Store s(map, level);
      s.fill({17, 3, 40});
      // Fails the n-th allocation for n = 1, 2, ... until a pop needs fewer; 50 bounds the loop,
      // and every failed attempt must leave the content unchanged.
      for (std::uint64_t n = 1;; ++n) {
        ASSERT_LT(n, 50u);
        const Content before = s.content();
        fail_allocation_after(n);
        PairResult r = s.ops.pop_min(&s.guard, s.h);
        disarm();
        if (r.status == success_k) {
          EXPECT_EQ(ord_key_number(r.key), 3);
          destroy_pair_result(r);
          break;
        }
        EXPECT_EQ(r.status, out_of_memory_heap_k);
        EXPECT_EQ(s.content(), before);
      }
      const Content want = {{17, map ? 1017 : 0}, {40, map ? 1040 : 0}};
      EXPECT_EQ(s.content(), want);
    }
  }
}

TEST(PartitionedOrderedRemovals, AStampedRangeEraseFailingInOnePartitionKeepsOnlyThatPart) {
  for (bool map : {false, true}) {
    // Only the snapshot and strict levels are exercised here.
    for (int level : {1, 3}) {
      SCOPED_TRACE(form(map, level));
      for (std::uint64_t n = 1;; ++n) {
        ASSERT_LT(n, 400u);
        // A fresh store for each n, so every attempt starts from the full even keys.
        Store s(map, level);
        s.fill(even_keys());
        const Status st = s.erase_range(10, std::nullopt, n);
        const Content left = s.content();
        if (st == success_k) {
          EXPECT_EQ(left, expected_after(s, even_keys(), 10, std::nullopt));
          break;
        }
        ASSERT_EQ(st, out_of_memory_heap_k);
        // One failure: exactly one partition keeps its whole part.
        std::set<unsigned> kept;
        for (const auto& [i, v] : left) {
          if (i >= 10) kept.insert(partition_of_number(i));
        }
        ASSERT_EQ(kept.size(), 1u);
        for (std::int64_t i : even_keys()) {
          if (i >= 10 && partition_of_number(i) == *kept.begin()) {
            EXPECT_EQ(left.count(i), 1u) << i;
          }
        }
      }
    }
  }
}

TEST(PartitionedOrderedRemovals, TwoThreadsPoppingGetDisjointKeys) {
  for (bool map : {false, true}) {
    // Levels 0, 1 and 3 only.
    for (int level : {0, 1, 3}) {
      SCOPED_TRACE(form(map, level));
      Store s(map, level);
      std::vector<std::int64_t> keys;
      for (std::int64_t i = 0; i < key_range; ++i) keys.push_back(i);
      s.fill(keys);
      std::vector<std::int64_t> got[2];
      // The watchdog bounds the two joins, so a hang fails the test instead of stalling it.
      test::run_with_watchdog([&] {
        std::thread a([&] {
          for (std::int64_t k; (k = s.pop()) >= 0;) got[0].push_back(k);
        });
        std::thread b([&] {
          for (std::int64_t k; (k = s.pop()) >= 0;) got[1].push_back(k);
        });
        a.join();
        b.join();
      });
      // Each thread sees its own pops in ascending order.
      for (const auto& g : got) EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));
      // The concatenated pops, sorted, equal the 64 keys only if no key was popped twice and none
      // was lost.
      std::vector<std::int64_t> all = got[0];
      all.insert(all.end(), got[1].begin(), got[1].end());
      std::sort(all.begin(), all.end());
      EXPECT_EQ(all, keys);
    }
  }
}

TEST(PartitionedOrderedRemovals, ASnapshotOpenedBeforeAStampedPopStillSeesTheKey) {
  for (bool map : {false, true}) {
    for (int level : {1, 2, 3}) {
      SCOPED_TRACE(form(map, level));
      Store s(map, level);
      s.fill({5, 9});
      // The participant opens before the pop, so its view at snapshot levels still holds key 5
      // while the store's content no longer does.
      Txn t(s);
      EXPECT_EQ(s.pop(), 5);
      const Content seen = {{5, map ? 1005 : 0}, {9, map ? 1009 : 0}};
      EXPECT_EQ(t.view(), seen);
      EXPECT_EQ(s.content().count(5), 0u);
    }
  }
}

// --- inside a transaction ---------------------------------------------------------

// The participant's own writes over the committed even keys: odd keys
// 1..45 put, and key 0 overwritten.
void own_writes(Txn& t) {
  // Puts 1, 5, 9, ..., 45 (12 keys) and overwrites key 0, so for maps key 0 reads 2000 in the view
  // but 1000 in the store.
  for (std::int64_t i = 1; i < 46; i += 4) t.put(i, i + 1000);
  t.put(0, 2000);
}

// The participant's erase must change only its view: committed content stays unchanged until
// commit, yet every partition's counter still advances by one.
TEST(PartitionedOrderedRemovals, TxnEraseRangeRemovesTheWindowFromTheParticipantsView) {
  for (bool map : {false, true}) {
    for (int level : all_levels) {
      for (const Window& w : windows) {
        SCOPED_TRACE(form(map, level) + ", " + w.name);
        Store s(map, level);
        s.fill(even_keys());
        Txn t(s);
        own_writes(t);
        Content want;
        for (const auto& [i, v] : t.view()) {
          const bool in = (!w.start || i >= *w.start) && (!w.stop || i < *w.stop) &&
                          (!w.start || !w.stop || *w.start < *w.stop);
          if (!in) want[i] = v;
        }
        const Content committed = s.content();
        const Counters before = s.counters();
        ASSERT_EQ(t.erase_range(w.start, w.stop), success_k);
        EXPECT_EQ(t.view(), want);
        EXPECT_EQ(s.content(), committed);
        const Counters after = s.counters();
        for (unsigned p = 0; p < partition_count; ++p) EXPECT_EQ(after[p], before[p] + 1);
        ASSERT_EQ(t.commit(), success_k);
        EXPECT_EQ(s.content(), want);
      }
    }
  }
}

// Once staged, the participant refuses even a reversed window that would erase nothing, and no
// counter moves.
TEST(PartitionedOrderedRemovals, AStagedParticipantRefusesWithNothingTouched) {
  for (bool map : {false, true}) {
    for (int level : all_levels) {
      SCOPED_TRACE(form(map, level));
      Store s(map, level);
      s.fill(even_keys());
      Txn t(s);
      own_writes(t);
      ASSERT_EQ(s.ops.txn_stage(&s.guard, t.ph), success_k);
      const Counters before = s.counters();
      EXPECT_EQ(t.erase_range(std::nullopt, std::nullopt), operation_not_permitted_k);
      EXPECT_EQ(t.erase_range(40, 10), operation_not_permitted_k);
      EXPECT_EQ(s.counters(), before);
    }
  }
}

// Every allocation of the call is made to fail in turn, each on a fresh
// participant: a 12 must leave the participant's view as it was in every
// partition (failures that only degrade the recorded reads may still end
// in 0, with the whole window erased).
TEST(PartitionedOrderedRemovals, ATxnEraseRangeThatRunsOutOfMemoryLeavesEveryPartitionAsItWas) {
  // Run n = 0 fails nothing and counts the allocations the call makes; runs 1..attempts then fail
  // each allocation in turn on a fresh store.
  for (bool map : {false, true}) {
    for (int level : all_levels) {
      SCOPED_TRACE(form(map, level));
      std::uint64_t attempts = 0;
      std::uint64_t failures = 0;
      for (std::uint64_t n = 0; n == 0 || n <= attempts; ++n) {
        Store s(map, level);
        s.fill(even_keys());
        Txn t(s);
        own_writes(t);
        const Content before = t.view();
        Content want;
        for (const auto& [i, v] : before) {
          if (i >= 40) want[i] = v;
        }
        const std::uint64_t first = allocation_attempts();
        const Status st = t.erase_range(std::nullopt, 40, n);
        // attempts is set only in the unhindered run and is the upper bound of the loop.
        if (n == 0) attempts = allocation_attempts() - first;
        if (st == success_k) {
          EXPECT_EQ(t.view(), want) << "failing allocation " << n;
          ASSERT_EQ(t.commit(), success_k);
          EXPECT_EQ(s.content(), want);
          continue;
        }
        ASSERT_EQ(st, out_of_memory_heap_k);
        ++failures;
        ASSERT_EQ(t.view(), before) << "failing allocation " << n;
      }
      // More than half of the failing runs must end in out_of_memory, not in success.
      EXPECT_GT(failures, attempts / 2);
    }
  }
}

// --- held objects ------------------------------------------------------------------

struct LockSpy {
  // The probe key 1 is created with the spy and destroyed by its destructor; store is set once the
  // store exists.
  Store* store = nullptr;
  Key probe = ord_key(1);
  int drops = 0;
  int drops_under_lock = 0;
  ~LockSpy() { destroy_key(probe); }
};

// Reads the store as a Python __del__ may: under a partition lock it could
// deadlock.
void spy_on_delete(fake::FakeObject*, void* arg) {
  // Counts each drop and each partition whose lock word is nonzero at that moment, then reads the
  // store as the hook would.
  auto* spy = static_cast<LockSpy*>(arg);
  ++spy->drops;
  for (unsigned p = 0; p < partition_count; ++p) {
    if (partition_lock_word(spy->store->locks(), p).word.load() != 0) ++spy->drops_under_lock;
  }
  (void)spy->store->ops.contains(spy->store->h, spy->probe);
}

// The object's last reference is the store's committed value of key 6 (a
// store range erase) or a participant's pending value of key 7 (its range
// erase); the removal drops it once, after every partition lock.
TEST(PartitionedOrderedRemovals, HeldObjectsAreDroppedOnlyAfterThePartitionLocks) {
  // The reference count starts at 0 and is raised to 1 just before wrapping, so the stored value
  // holds the only reference and deletion happens exactly when the removal drops it.
  for (bool in_txn : {false, true}) {
    for (int level : all_levels) {
      SCOPED_TRACE(form(true, level) + (in_txn ? ", in a transaction" : ", at store level"));
      test::run_with_watchdog([&] {
        LockSpy spy;
        fake::FakeObject o;
        o.refs = 0;
        o.on_delete = spy_on_delete;
        o.arg = &spy;
        {
          Store s(true, level);
          spy.store = &s;
          s.fill(even_keys());
          Key key = ord_key(in_txn ? 7 : 6);
          o.refs += 1;
          Value v = make_held_object(&o, &s.guard);
          if (in_txn) {
            Txn t(s);
            ASSERT_EQ(s.ops.txn_put(&s.guard, t.ph, key, &v), success_k);
            ASSERT_EQ(t.erase_range(5, 9), success_k);
            // Deleted already by the erase, before the participant closes.
            EXPECT_EQ(o.deleted, 1);
          } else {
            ASSERT_EQ(s.ops.put(&s.guard, s.h, key, &v), success_k);
            ASSERT_EQ(s.erase_range(5, 9), success_k);
            EXPECT_EQ(o.deleted, 1);
          }
          destroy_key(key);
          destroy_value(v);
        }
        // Destroying the store and the local value must not drop the object a second time.
        EXPECT_EQ(o.deleted, 1);
        EXPECT_EQ(spy.drops, 1);
        EXPECT_EQ(spy.drops_under_lock, 0);
      });
    }
  }
}

}  // namespace
}  // namespace vk
