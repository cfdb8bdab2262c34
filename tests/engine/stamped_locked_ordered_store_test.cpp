// Tests of the locked stamped SortedSet and SortedMap through their
// operations tables at the three levels: random operations against a model
// walked by cursors, versions kept for open readers and reclaimed after
// them, cursors over a changing store, allocation failures that must change
// nothing (one-key writes, batches, unstage), the participant protocol and
// its conflicts, the group-commit validation hold, held objects dropped only
// after the store lock is free, strict writes waiting for visibility, and
// concurrent writers and group commits that must lose no update.
#include "engine/ordered/stamped_locked_ordered_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/commit_clock.h"
#include "engine/common/memory.h"
#include "engine/common/ops_record.h"
#include "engine/ordered/locked_cursor.h"
#include "engine/ordered/stamped_ordered_participant.h"
#include "engine/ordered/stamped_ordered_store.h"
#include "tests/engine/fake_host.h"
#include "tests/engine/ordered_test_keys.h"
#include "tests/engine/watchdog.h"

namespace vk {
namespace {

using fake::FakeObject;
using test::ord_key;
using test::ord_key_number;
using test::ord_value;
using test::ord_value_number;

constexpr int snapshot_level = 1;
constexpr int serializable_level = 2;
constexpr int strict_level = 3;
constexpr int all_levels[] = {snapshot_level, serializable_level, strict_level};

const OpsRecord& ops_of(bool map, int level) {
  return *choose_ops_record(map ? kind_sorted_map : kind_sorted_set, level, false);
}

using Entries = std::vector<std::pair<std::int64_t, std::int64_t>>;

// One store with its guard; keys and values are heap strings numbered i.
struct Store {
  bool map;
  int level;
  const OpsRecord& ops;
  OperationGuard guard;
  void* h = nullptr;

  Store(bool is_map, int lvl) : map(is_map), level(lvl), ops(ops_of(is_map, lvl)) {
    const HandleResult r = ops.create(key_layout_for_kind(key_kind_str));
    EXPECT_EQ(r.status, success_k);
    h = r.handle;
  }
  ~Store() {
    ops.destroy(&guard, h);
    drain_operation_guard(guard);
  }
  // Both layouts keep the lock, the clock pointer and the node count in the
  // same place; the tests read them through whichever form the store is.
  LockWord& lock() { return static_cast<LockedStampedTreeSetStore*>(h)->lock; }
  CommitClock& clock() {
    return map ? *static_cast<LockedStampedTreeMapStore*>(h)->tree.clock
               : *static_cast<LockedStampedTreeSetStore*>(h)->tree.clock;
  }
  std::uint64_t versions() {
    return map ? static_cast<LockedStampedTreeMapStore*>(h)->tree.versions.count
               : static_cast<LockedStampedTreeSetStore*>(h)->tree.versions.count;
  }
  Stamp last_stamp() { return read_last_stamp(clock()); }

  // Allocation failures for the slot calls of the helpers below (their own
  // keys and values are made before): the fail_at-th allocation of each
  // call, or every one.
  std::uint64_t fail_at = 0;
  bool fail_all = false;
  void arm() const {
    if (fail_all) fail_all_allocations(true);
    if (fail_at != 0) fail_allocation_after(fail_at);
  }
  static void disarm() {
    fail_all_allocations(false);
    fail_allocation_after(0);
  }

  Status put(std::int64_t i, std::int64_t v = 0) {
    Key k = ord_key(i);
    Value val = ord_value(v);
    arm();
    const Status s = ops.put(&guard, h, k, map ? &val : nullptr);
    disarm();
    destroy_key(k);
    destroy_value(val);
    return s;
  }
  // The erased value's number (0 for sets), or -status.
  std::int64_t erase(std::int64_t i) {
    Key k = ord_key(i);
    arm();
    ValueResult r = ops.erase(&guard, h, k);
    disarm();
    destroy_key(k);
    if (r.status != success_k) return -r.status;
    const std::int64_t v = map ? ord_value_number(r.value) : 0;
    destroy_value(r.value);
    return v;
  }
  bool contains(std::int64_t i) {
    Key k = ord_key(i);
    arm();
    const BoolResult r = ops.contains(h, k);
    disarm();
    destroy_key(k);
    return r.flag != 0;
  }
  std::int64_t get(std::int64_t i) {
    Key k = ord_key(i);
    arm();
    ValueResult r = ops.get(&guard, h, k);
    disarm();
    destroy_key(k);
    if (r.status != success_k) return -r.status;
    const std::int64_t v = ord_value_number(r.value);
    destroy_value(r.value);
    return v;
  }
  std::int64_t setdefault(std::int64_t i, std::int64_t d) {
    Key k = ord_key(i);
    Value dv = ord_value(d);
    arm();
    ValueResult r = ops.setdefault(&guard, h, k, dv);
    disarm();
    destroy_key(k);
    destroy_value(dv);
    if (r.status != success_k) return -r.status;
    const std::int64_t v = ord_value_number(r.value);
    destroy_value(r.value);
    return v;
  }
  // (key, value) pairs in key order: keys only (value 0) for sets.
  Status batch(const Entries& items) {
    std::vector<KeyValuePair> pairs;
    std::vector<Key> keys;
    for (auto [i, v] : items) {
      pairs.push_back({ord_key(i), ord_value(v)});
      keys.push_back(ord_key(i));
    }
    arm();
    const Status st = map ? ops.put_batch(&guard, h, pairs.data(), pairs.size())
                          : ops.add_batch(&guard, h, keys.data(), keys.size());
    disarm();
    for (KeyValuePair& p : pairs) destroy_pair(p);
    for (Key& k : keys) destroy_key(k);
    return st;
  }
  Entries walk(const Key* start = nullptr, const Key* stop = nullptr) {
    Entries out;
    const HandleResult c = ops.cursor_open(h, start, stop);
    EXPECT_EQ(c.status, success_k);
    for (;;) {
      Key k = default_construct_key();
      Value v = default_construct_value();
      const BoolResult r = ops.cursor_next(c.handle, &k, map ? &v : nullptr);
      EXPECT_EQ(r.status, success_k);
      if (r.status != success_k || r.flag != 0) break;
      out.emplace_back(ord_key_number(k), map ? ord_value_number(v) : 0);
      destroy_key(k);
      destroy_value(v);
    }
    ops.cursor_close(&guard, c.handle);
    return out;
  }
};

Entries entries_of(const std::map<std::int64_t, std::int64_t>& m) { return Entries(m.begin(), m.end()); }

struct Txn {
  Store& s;
  void* ph = nullptr;
  explicit Txn(Store& store) : s(store) {
    const HandleResult r = s.ops.txn_open(s.h);
    EXPECT_EQ(r.status, success_k);
    ph = r.handle;
  }
  ~Txn() { close(); }
  void close() {
    s.arm();
    if (ph != nullptr) s.ops.txn_close(&s.guard, ph);
    s.disarm();
    ph = nullptr;
  }
  SortedParticipantState<false>& state() { return static_cast<LockedStampedTreeParticipant<false>*>(ph)->state; }
  Status put(std::int64_t i, std::int64_t v = 0) {
    Key k = ord_key(i);
    Value val = ord_value(v);
    s.arm();
    const Status st = s.ops.txn_put(&s.guard, ph, k, s.map ? &val : nullptr);
    s.disarm();
    destroy_key(k);
    destroy_value(val);
    return st;
  }
  Status erase(std::int64_t i) {
    Key k = ord_key(i);
    s.arm();
    const Status st = s.ops.txn_erase(&s.guard, ph, k);
    s.disarm();
    destroy_key(k);
    return st;
  }
  Status watch(std::int64_t i) {
    Key k = ord_key(i);
    s.arm();
    const Status st = s.ops.txn_watch(ph, k);
    s.disarm();
    destroy_key(k);
    return st;
  }
  // 1 present, 0 absent, -status.
  int contains(std::int64_t i) {
    Key k = ord_key(i);
    s.arm();
    const BoolResult r = s.ops.txn_contains(ph, k);
    s.disarm();
    destroy_key(k);
    return r.status != success_k ? -r.status : r.flag;
  }
  std::int64_t get(std::int64_t i) {
    Key k = ord_key(i);
    s.arm();
    ValueResult r = s.ops.txn_get(&s.guard, ph, k);
    s.disarm();
    destroy_key(k);
    if (r.status != success_k) return -r.status;
    const std::int64_t v = ord_value_number(r.value);
    destroy_value(r.value);
    return v;
  }
  template <class Call>
  auto armed(Call call) {
    s.arm();
    auto r = call();
    s.disarm();
    return r;
  }
  Status stage() { return armed([&] { return s.ops.txn_stage(&s.guard, ph); }); }
  Status commit() { return armed([&] { return s.ops.txn_commit(&s.guard, ph); }); }
  Status validate() { return armed([&] { return s.ops.txn_validate(&s.guard, ph); }); }
  void publish() {
    s.arm();
    s.ops.txn_publish(&s.guard, ph);
    s.disarm();
  }
  void release() { s.ops.txn_release(&s.guard, ph); }
  Status unstage() { return armed([&] { return s.ops.txn_unstage(&s.guard, ph); }); }
  Status reset() { return armed([&] { return s.ops.txn_reset(&s.guard, ph); }); }
};

class StampedLockedOrdered : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset_fake_host();
    handles_ = fake::live_handles();
  }
  void TearDown() override {
    fail_allocation_after(0);
    fail_all_allocations(false);
    EXPECT_EQ(fake::live_handles(), handles_);
  }
  std::int64_t handles_ = 0;
};

std::string form(bool map, int level) {
  static const char* names[] = {"", "snapshot", "serializable", "strict"};
  return std::string(map ? "map " : "set ") + names[level];
}

// --- records and store-level operations ------------------------------------------------

TEST_F(StampedLockedOrdered, RecordsServeTheLockedStampedLevels) {
  const char* names[] = {"", "snapshot", "serializable", "strict_serializable"};
  for (bool map : {false, true}) {
    for (int level : all_levels) {
      const OpsRecord& r = ops_of(map, level);
      EXPECT_STREQ(r.isolation, names[level]);
      EXPECT_STREQ(r.sharing, "locked");
      // The group commit needs all three.
      EXPECT_NE(r.txn_validate, nullptr);
      EXPECT_NE(r.txn_publish, nullptr);
      EXPECT_NE(r.txn_release, nullptr);
      EXPECT_EQ(r.get != nullptr, map);
      EXPECT_EQ(r.setdefault != nullptr, map);
    }
  }
}

// Random puts, erases, setdefaults and batches against std::map at every
// form; the size and a cursor walk must match the model throughout.
TEST_F(StampedLockedOrdered, RandomOperationsMatchAModel) {
  for (bool map : {false, true}) {
    for (int level : all_levels) {
      SCOPED_TRACE(form(map, level));
      Store s(map, level);
      std::map<std::int64_t, std::int64_t> model;
      std::mt19937 rng(static_cast<unsigned>(level * 2 + map));
      for (int step = 0; step < 1500; ++step) {
        const std::int64_t i = static_cast<std::int64_t>(rng() % 60);
        const std::int64_t v = static_cast<std::int64_t>(rng() % 1000);
        switch (rng() % 5) {
          case 0:
          case 1:
            ASSERT_EQ(s.put(i, v), success_k);
            model[i] = map ? v : 0;
            break;
          case 2: {
            const auto it = model.find(i);
            ASSERT_EQ(s.erase(i), it == model.end() ? -key_not_found_k : it->second);
            if (it != model.end()) model.erase(it);
            break;
          }
          case 3:
            if (map) {
              const auto [it, inserted] = model.emplace(i, v);
              ASSERT_EQ(s.setdefault(i, v), it->second);
            }
            break;
          default:
            // A repeated key keeps its last element.
            ASSERT_EQ(s.batch({{i, v}, {i + 1, v + 1}, {i, v + 2}}), success_k);
            model[i] = map ? v + 2 : 0;
            model[i + 1] = map ? v + 1 : 0;
        }
        ASSERT_EQ(s.ops.size(s.h), model.size());
      }
      EXPECT_EQ(s.walk(), entries_of(model));
      for (const auto& [i, v] : model) {
        EXPECT_TRUE(s.contains(i));
        if (map) { EXPECT_EQ(s.get(i), v); }
      }
      // No reader was registered, so every key keeps one version at most.
      EXPECT_LE(s.versions(), 61u);
    }
  }
}

TEST_F(StampedLockedOrdered, VersionsStayForReadersAndGoAfterThem) {
  for (bool map : {false, true}) {
    SCOPED_TRACE(map ? "map" : "set");
    Store s(map, serializable_level);
    ASSERT_EQ(s.put(1, 10), success_k);
    ASSERT_EQ(s.put(1, 11), success_k);
    EXPECT_EQ(s.versions(), 1u) << "the first version goes at the second's commit";
    {
      // A change of the key: a map put, a set erase (adding a member
      // already present would change nothing).
      Txn t(s);
      if (map) {
        ASSERT_EQ(s.put(1, 12), success_k);
      } else {
        ASSERT_EQ(s.erase(1), 0);
      }
      EXPECT_EQ(s.versions(), 2u) << "the participant's snapshot still sees the old one";
      if (map) {
        EXPECT_EQ(t.get(1), 11);
        EXPECT_EQ(s.get(1), 12);
      } else {
        EXPECT_EQ(t.contains(1), 1);
        EXPECT_FALSE(s.contains(1));
      }
      EXPECT_EQ(s.ops.clear(&s.guard, s.h), operation_not_permitted_k);
    }
    ASSERT_EQ(s.put(1, 13), success_k);
    EXPECT_EQ(s.versions(), 1u);
    // An erase writes a marker; erasing again finds nothing.
    EXPECT_EQ(s.erase(1), map ? 13 : 0);
    EXPECT_FALSE(s.contains(1));
    EXPECT_EQ(s.ops.size(s.h), 0u);
    EXPECT_EQ(s.erase(1), -key_not_found_k);
    if (map) {
      // Over an erase marker setdefault writes the default.
      EXPECT_EQ(s.setdefault(1, 5), 5);
      EXPECT_EQ(s.setdefault(1, 6), 5);
      EXPECT_EQ(s.get(1), 5);
    }
    EXPECT_EQ(s.ops.clear(&s.guard, s.h), success_k);
    EXPECT_EQ(s.ops.size(s.h), 0u);
    EXPECT_EQ(s.versions(), 0u);
  }
}

TEST_F(StampedLockedOrdered, ABatchPublishesUnderOneStamp) {
  for (bool map : {false, true}) {
    Store s(map, snapshot_level);
    const Stamp before = s.last_stamp();
    ASSERT_EQ(s.batch({}), success_k);
    EXPECT_EQ(s.last_stamp(), before) << "an empty batch draws no stamp";
    ASSERT_EQ(s.batch({{3, 1}, {1, 2}, {3, 4}, {2, 5}}), success_k);
    EXPECT_EQ(s.last_stamp(), before + 1);
    EXPECT_EQ(s.walk(), map ? Entries({{1, 2}, {2, 5}, {3, 4}}) : Entries({{1, 0}, {2, 0}, {3, 0}}));
    EXPECT_EQ(s.ops.clear(&s.guard, s.h), success_k) << "the batch's own reader is gone";
  }
}

// --- cursors ---------------------------------------------------------------------------

TEST_F(StampedLockedOrdered, CursorBoundsAndWhatAStepSees) {
  Store s(true, strict_level);
  for (int i = 1; i <= 9; ++i) ASSERT_EQ(s.put(i * 10, i), success_k);
  const struct {
    int start, stop;  // -1: open
    std::vector<std::int64_t> keys;
  } cases[] = {
      {-1, -1, {10, 20, 30, 40, 50, 60, 70, 80, 90}},
      {30, 60, {30, 40, 50}},
      {31, 61, {40, 50, 60}},
      {60, 30, {}},
      {95, -1, {}},
  };
  for (const auto& c : cases) {
    Key a = ord_key(c.start);
    Key b = ord_key(c.stop);
    std::vector<std::int64_t> keys;
    for (auto [k, v] : s.walk(c.start < 0 ? nullptr : &a, c.stop < 0 ? nullptr : &b)) {
      keys.push_back(k);
      EXPECT_EQ(v * 10, k);
    }
    EXPECT_EQ(keys, c.keys) << c.start << ".." << c.stop;
    destroy_key(a);
    destroy_key(b);
  }

  // Between two fills (the first fetched 10 .. 80, and looked at 90): a
  // key committed above the position is produced, one at or below it is
  // not, an erased one and a merely staged one are skipped; once ended, the
  // cursor stays ended.
  static_assert(LockedCursorRun::first_fill == 8);
  const HandleResult c = s.ops.cursor_open(s.h, nullptr, nullptr);
  ASSERT_EQ(c.status, success_k);
  auto step = [&]() -> std::int64_t {
    Key k = default_construct_key();
    const BoolResult r = s.ops.cursor_next(c.handle, &k, nullptr);
    EXPECT_EQ(r.status, success_k);
    const std::int64_t n = r.flag != 0 ? -1 : ord_key_number(k);
    destroy_key(k);
    return n;
  };
  EXPECT_EQ(step(), 10);
  ASSERT_EQ(s.put(15, 0), success_k);
  EXPECT_EQ(s.erase(30), 3) << "erased after the fill that fetched it";
  for (int i = 2; i <= 8; ++i) EXPECT_EQ(step(), 10 * i);
  ASSERT_EQ(s.put(75, 0), success_k);
  ASSERT_EQ(s.put(85, 0), success_k);
  EXPECT_EQ(s.erase(90), 9);
  Txn staged(s);
  ASSERT_EQ(staged.put(87), success_k);
  ASSERT_EQ(staged.stage(), success_k);
  ASSERT_EQ(s.put(95, 0), success_k);
  EXPECT_EQ(step(), 85);
  ASSERT_EQ(s.ops.clear(&s.guard, s.h), operation_not_permitted_k);
  EXPECT_EQ(step(), 95);
  EXPECT_EQ(step(), -1);
  ASSERT_EQ(s.put(99, 0), success_k);
  EXPECT_EQ(step(), -1);
  s.ops.cursor_close(&s.guard, c.handle);
}

// A step whose copy fails answers 12 and leaves the cursor in place: the
// next step yields the same key, and the walk is not ended.
TEST_F(StampedLockedOrdered, FailedCursorCopyLeavesTheCursorInPlace) {
  Store s(true, snapshot_level);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(s.put(i, i), success_k);
  const HandleResult c = s.ops.cursor_open(s.h, nullptr, nullptr);
  ASSERT_EQ(c.status, success_k);
  std::vector<std::int64_t> seen;
  int failures = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    Key k = default_construct_key();
    Value v = default_construct_value();
    fail_allocation_after(attempt % 2 == 0 ? 1 + attempt % 3 : 0);
    const BoolResult r = s.ops.cursor_next(c.handle, &k, &v);
    fail_allocation_after(0);
    if (r.status == out_of_memory_heap_k) {
      ++failures;
      continue;
    }
    ASSERT_EQ(r.status, success_k);
    if (r.flag != 0) break;
    seen.push_back(ord_key_number(k));
    EXPECT_EQ(ord_value_number(v), seen.back());
    destroy_key(k);
    destroy_value(v);
  }
  s.ops.cursor_close(&s.guard, c.handle);
  EXPECT_GT(failures, 0);
  EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 1, 2}));
}

// --- allocation failures --------------------------------------------------------------

// Each operation fails at its n-th allocation for n = 1, 2, ... until it
// succeeds; every failure answers 12 and leaves the store's contents, size
// and stamps as they were, and the caller's records as it passed them. Each
// runs with no reader and beside an open participant, where a write over a
// key's one version places a new version instead of going in place.
TEST_F(StampedLockedOrdered, AllocationFailuresChangeNothing) {
  const struct {
    const char* name;
    bool map;
    std::int64_t (*op)(Store&, std::uint64_t n);  // -status, or >= 0
  } cases[] = {
      {"map erase of a present key", true,
       [](Store& s, std::uint64_t n) {
         s.fail_at = n;
         const std::int64_t out = s.erase(2);
         s.fail_at = 0;
         return out;
       }},
      {"setdefault of a new key", true,
       [](Store& s, std::uint64_t n) {
         Key k = ord_key(50);
         Value d = ord_value(77);
         fail_allocation_after(n);
         ValueResult r = s.ops.setdefault(&s.guard, s.h, k, d);
         fail_allocation_after(0);
         std::int64_t out = -r.status;
         if (r.status == success_k) {
           out = ord_value_number(r.value);
           destroy_value(r.value);
         } else {
           EXPECT_EQ(ord_value_number(d), 77) << "the default stays with the caller";
         }
         destroy_value(d);
         destroy_key(k);
         return out;
       }},
      {"put", true,
       [](Store& s, std::uint64_t n) {
         Key k = ord_key(2);
         Value v = ord_value(20);
         fail_allocation_after(n);
         const Status st = s.ops.put(&s.guard, s.h, k, &v);
         fail_allocation_after(0);
         if (st != success_k) { EXPECT_EQ(ord_value_number(v), 20); }
         destroy_value(v);
         destroy_key(k);
         return std::int64_t{-st};
       }},
      {"put_batch", true,
       [](Store& s, std::uint64_t n) {
         KeyValuePair pairs[3] = {{ord_key(70), ord_value(1)}, {ord_key(1), ord_value(2)}, {ord_key(71), ord_value(3)}};
         fail_allocation_after(n);
         const Status st = s.ops.put_batch(&s.guard, s.h, pairs, 3);
         fail_allocation_after(0);
         if (st != success_k) {
           EXPECT_EQ(ord_value_number(pairs[0].value), 1) << "a refused batch leaves the caller its elements";
           EXPECT_EQ(ord_key_number(pairs[2].key), 71);
         }
         for (KeyValuePair& p : pairs) destroy_pair(p);
         return std::int64_t{-st};
       }},
      {"add_batch", false,
       [](Store& s, std::uint64_t n) {
         Key keys[3] = {ord_key(70), ord_key(1), ord_key(71)};
         fail_allocation_after(n);
         const Status st = s.ops.add_batch(&s.guard, s.h, keys, 3);
         fail_allocation_after(0);
         if (st != success_k) { EXPECT_EQ(ord_key_number(keys[0]), 70); }
         for (Key& k : keys) destroy_key(k);
         return std::int64_t{-st};
       }},
      {"set erase", false,
       [](Store& s, std::uint64_t n) {
         s.fail_at = n;
         const std::int64_t out = s.erase(2);
         s.fail_at = 0;
         return out;
       }},
  };
  for (const auto& c : cases) {
    for (int level : all_levels) {
      for (bool reader : {false, true}) {
        for (std::uint64_t n = 1;; ++n) {
          SCOPED_TRACE(std::string(c.name) + " " + form(c.map, level) + (reader ? " beside a reader" : "") +
                       " n=" + std::to_string(n));
          ASSERT_LT(n, 100u);
          Store s(c.map, level);
          for (int i = 0; i < 4; ++i) ASSERT_EQ(s.put(i, i), success_k);
          std::optional<Txn> open;
          if (reader) open.emplace(s);
          const Entries before = s.walk();
          const Stamp stamp = s.last_stamp();
          const std::int64_t out = c.op(s, n);
          fail_allocation_after(0);
          if (out >= 0) break;
          EXPECT_EQ(out, -out_of_memory_heap_k);
          EXPECT_EQ(s.walk(), before);
          EXPECT_EQ(s.ops.size(s.h), before.size());
          EXPECT_EQ(s.last_stamp(), stamp);
        }
      }
    }
  }
}

// --- participants --------------------------------------------------------------------

TEST_F(StampedLockedOrdered, ConflictsByLevel) {
  const struct {
    const char* name;
    int level;
    // Runs inside t before the store changes key 1.
    void (*before)(Txn&);
    Status stage;
  } cases[] = {
      {"contains recorded at SER", serializable_level, [](Txn& t) { EXPECT_EQ(t.contains(1), 1); }, read_conflict_k},
      {"contains recorded at SSER", strict_level, [](Txn& t) { EXPECT_EQ(t.contains(1), 1); }, read_conflict_k},
      {"contains not recorded at SI", snapshot_level, [](Txn& t) { EXPECT_EQ(t.contains(1), 1); }, success_k},
      {"erase writes at SI", snapshot_level, [](Txn& t) { EXPECT_EQ(t.erase(1), success_k); }, write_conflict_k},
      {"write at SI", snapshot_level, [](Txn& t) { EXPECT_EQ(t.put(1), success_k); }, write_conflict_k},
      {"watch at SI", snapshot_level, [](Txn& t) { EXPECT_EQ(t.watch(1), success_k); }, read_conflict_k},
      {"untouched key", serializable_level, [](Txn& t) { EXPECT_EQ(t.contains(5), 0); }, success_k},
  };
  for (const auto& c : cases) {
    for (bool map : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (map ? " map" : " set"));
      Store s(map, c.level);
      ASSERT_EQ(s.put(1, 1), success_k);
      ASSERT_EQ(s.put(2, 2), success_k);
      Txn t(s);
      ASSERT_EQ(t.put(9), success_k);
      c.before(t);
      // A map put, a set erase: adding a member already present would
      // change nothing.
      if (map) {
        ASSERT_EQ(s.put(1, 100), success_k);
      } else {
        ASSERT_EQ(s.erase(1), 0);
      }
      EXPECT_EQ(t.stage(), c.stage);
      if (c.stage == success_k) {
        EXPECT_EQ(t.commit(), success_k);
      } else {
        EXPECT_EQ(t.contains(9), 1) << "a refused stage keeps the writes";
      }
      EXPECT_EQ(s.contains(9), c.stage == success_k);
    }
  }
}

TEST_F(StampedLockedOrdered, ParticipantLifecycle) {
  for (bool map : {false, true}) {
    for (int level : all_levels) {
      SCOPED_TRACE(form(map, level));
      Store s(map, level);
      ASSERT_EQ(s.put(1, 1), success_k);
      ASSERT_EQ(s.put(2, 2), success_k);

      // Two writers of one key at one snapshot: the first to commit wins.
      Txn a(s), b(s);
      ASSERT_EQ(a.put(3, 30), success_k);
      ASSERT_EQ(b.put(3, 31), success_k);
      ASSERT_EQ(a.stage(), success_k);
      EXPECT_EQ(a.stage(), operation_not_permitted_k);
      EXPECT_EQ(a.put(4), operation_not_permitted_k);
      // Staged: its own writes are not seen through it until the commit.
      EXPECT_EQ(a.contains(3), 0);
      if (map) { EXPECT_EQ(a.get(3), -key_not_found_k); }
      ASSERT_EQ(a.commit(), success_k);
      EXPECT_EQ(a.commit(), operation_not_permitted_k);
      EXPECT_EQ(a.contains(3), 1) << "the commit gave a new snapshot";
      if (map) { EXPECT_EQ(a.get(3), 30); }
      EXPECT_EQ(s.ops.size(s.h), 3u);
      EXPECT_EQ(b.stage(), write_conflict_k);

      // Nothing written: stage and commit pass and draw no stamp.
      b.close();
      Txn empty(s);
      const Stamp stamp = s.last_stamp();
      ASSERT_EQ(empty.stage(), success_k);
      ASSERT_EQ(empty.commit(), success_k);
      EXPECT_EQ(s.last_stamp(), stamp);

      // Nothing committed since the snapshot: validation passes without
      // looking at the read set, even one that read the whole store.
      empty.state().read_set_state = sorted_read_set_whole_store;
      ASSERT_EQ(empty.put(8), success_k);
      ASSERT_EQ(empty.stage(), success_k);
      ASSERT_EQ(empty.commit(), success_k);
      EXPECT_TRUE(s.contains(8));

      // Committed, written again, staged and unstaged: the published
      // version stays visible, the new write comes back pending.
      ASSERT_EQ(a.put(3, 32), success_k);
      ASSERT_EQ(a.erase(1), success_k);
      ASSERT_EQ(a.stage(), success_k);
      ASSERT_EQ(a.unstage(), success_k);
      EXPECT_EQ(a.unstage(), operation_not_permitted_k);
      if (map) {
        EXPECT_EQ(s.get(3), 30);
        EXPECT_EQ(a.get(3), 32);
      }
      EXPECT_EQ(a.contains(1), 0);
      EXPECT_TRUE(s.contains(1));

      // Reset discards the writes: the store is as it was.
      ASSERT_EQ(a.stage(), success_k);
      ASSERT_EQ(a.reset(), success_k);
      EXPECT_TRUE(s.contains(1));
      EXPECT_EQ(a.contains(1), 1);
      if (map) { EXPECT_EQ(s.get(3), 30); }

      // Closing a staged participant takes its versions out.
      const Entries before = s.walk();
      const std::uint64_t versions = s.versions();
      ASSERT_EQ(a.put(5), success_k);
      ASSERT_EQ(a.stage(), success_k);
      EXPECT_EQ(s.versions(), versions + 1);
      a.close();
      empty.close();
      EXPECT_EQ(s.versions(), versions);
      EXPECT_EQ(s.walk(), before);
      EXPECT_EQ(s.ops.clear(&s.guard, s.h), success_k);
    }
  }
}

// A read that cannot be recorded answers 12 and fails the next validation.
TEST_F(StampedLockedOrdered, AReadThatCannotBeRecordedFailsValidation) {
  Store s(true, serializable_level);
  ASSERT_EQ(s.put(1, 1), success_k);
  Txn t(s);
  ASSERT_EQ(t.put(2), success_k);
  s.fail_all = true;
  EXPECT_EQ(t.contains(1), -out_of_memory_heap_k);
  EXPECT_EQ(t.get(1), -out_of_memory_heap_k);
  EXPECT_EQ(t.erase(1), out_of_memory_heap_k);
  s.fail_all = false;
  ASSERT_EQ(s.put(7, 7), success_k);
  EXPECT_EQ(t.stage(), read_conflict_k);
}

// Unstage relinks the staged versions themselves: it needs no memory, so it
// cannot lose a write to an allocation failure.
TEST_F(StampedLockedOrdered, UnstageNeedsNoMemory) {
  for (bool map : {false, true}) {
    Store s(map, serializable_level);
    Txn t(s);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(t.put(i, i + 10), success_k);
    ASSERT_EQ(t.stage(), success_k);
    s.fail_all = true;
    const Status st = t.unstage();
    s.fail_all = false;
    ASSERT_EQ(st, success_k);
    EXPECT_EQ(s.versions(), 0u);
    EXPECT_EQ(t.state().pending.count, 5u);
    ASSERT_EQ(t.stage(), success_k);
    ASSERT_EQ(t.commit(), success_k);
    EXPECT_EQ(s.walk().size(), 5u);
    if (map) { EXPECT_EQ(s.get(4), 14); }
  }
}

// A staged version that went missing answers -2; the other writes come back
// and the missing key leaves the staged keys, so a new stage and commit
// publish exactly what is left.
TEST_F(StampedLockedOrdered, UnstageOfAMissingVersionAnswersConsistency) {
  Store s(false, snapshot_level);
  Txn t(s);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(t.put(i), success_k);
  ASSERT_EQ(t.stage(), success_k);
  auto& tree = static_cast<LockedStampedTreeSetStore*>(s.h)->tree;
  Key k = ord_key(1);
  ASSERT_EQ(erase_version(tree.versions, VersionProbe{&k, t.state().seq}), 1);
  destroy_key(k);
  EXPECT_EQ(t.unstage(), consistency_k);
  EXPECT_EQ(t.state().staged_keys.size, 2u);
  ASSERT_EQ(t.stage(), success_k);
  ASSERT_EQ(t.commit(), success_k);
  EXPECT_EQ(s.walk(), Entries({{0, 0}, {2, 0}}));
}

// --- group commit ----------------------------------------------------------------------

bool writer_waits(LockWord& w) { return (w.word.load() & lock_waiter_mask) != 0; }

// A group commit's validation keeps the writer lock: another writer waits
// until the publish (or the release) ends the hold, so nothing lands in
// between. Here the other writer is a second participant of the same key,
// which then fails with a write conflict instead of overwriting the
// published value.
TEST_F(StampedLockedOrdered, ValidationHoldKeepsWritersOutUntilPublishOrRelease) {
  test::run_with_watchdog([] {
    for (bool publish : {true, false}) {
      SCOPED_TRACE(publish ? "publish" : "release");
      Store s(true, serializable_level);
      ASSERT_EQ(s.put(1, 0), success_k);
      Txn a(s), b(s);
      ASSERT_EQ(a.put(1, 1), success_k);
      ASSERT_EQ(b.put(1, 2), success_k);
      ASSERT_EQ(a.stage(), success_k);
      ASSERT_EQ(a.validate(), success_k);
      std::atomic<bool> done{false};
      Status b_stage = -1;
      std::thread other([&] {
        b_stage = b.stage();
        if (b_stage == success_k) b_stage = b.commit();
        done.store(true);
      });
      test::spin_until([&] { return writer_waits(s.lock()); });
      EXPECT_FALSE(done.load());
      if (publish) {
        a.publish();
      } else {
        a.release();
      }
      other.join();
      EXPECT_EQ(b_stage, publish ? write_conflict_k : success_k);
      EXPECT_EQ(s.get(1), publish ? 1 : 2);
      if (!publish) {
        // Still staged; b's commit came after a's snapshot.
        EXPECT_EQ(a.commit(), write_conflict_k);
      }
    }
  });
}

// Every writer operation of the participant takes a kept hold over instead
// of waiting on its own thread, and ends it: a store write afterwards goes
// through.
TEST_F(StampedLockedOrdered, AKeptHoldIsTakenOverByTheParticipant) {
  const struct {
    const char* name;
    void (*after_validate)(Txn&);
    bool published;
  } cases[] = {
      {"commit", [](Txn& t) { EXPECT_EQ(t.commit(), success_k); }, true},
      {"validate again, then publish",
       [](Txn& t) {
         EXPECT_EQ(t.validate(), success_k);
         t.publish();
       },
       true},
      {"stage", [](Txn& t) { EXPECT_EQ(t.stage(), operation_not_permitted_k); }, false},
      {"unstage", [](Txn& t) { EXPECT_EQ(t.unstage(), success_k); }, false},
      {"reset", [](Txn& t) { EXPECT_EQ(t.reset(), success_k); }, false},
      {"close", [](Txn& t) { t.close(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::run_with_watchdog([&] {
      Store s(false, strict_level);
      Txn t(s);
      ASSERT_EQ(t.put(1), success_k);
      ASSERT_EQ(t.stage(), success_k);
      ASSERT_EQ(t.validate(), success_k);
      c.after_validate(t);
      ASSERT_EQ(s.put(2), success_k);
      EXPECT_EQ(s.contains(1), c.published);
      t.close();
      EXPECT_EQ(s.ops.clear(&s.guard, s.h), success_k);
    });
  }
}

// --- strict writes wait for visibility -------------------------------------------------

// A commit the test keeps in flight holds the watermark below every later
// stamp: strict writes (and batches, at every level) must not return until
// it ends; the others return at once.
TEST_F(StampedLockedOrdered, StrictWritesReturnOnlyOnceTheirStampIsVisible) {
  const struct {
    const char* name;
    bool map;
    int level;
    Status (*op)(Store&);
    bool waits;
  } cases[] = {
      {"set put SSER", false, strict_level, [](Store& s) { return s.put(1); }, true},
      {"set put SER", false, serializable_level, [](Store& s) { return s.put(1); }, false},
      {"map put SSER", true, strict_level, [](Store& s) { return s.put(1, 1); }, true},
      {"map put SI", true, snapshot_level, [](Store& s) { return s.put(1, 1); }, false},
      {"map erase SSER", true, strict_level, [](Store& s) { return s.erase(0) >= 0 ? success_k : -1; }, true},
      {"map setdefault SSER", true, strict_level, [](Store& s) { return s.setdefault(5, 5) == 5 ? success_k : -1; },
       true},
      {"map setdefault SER", true, serializable_level,
       [](Store& s) { return s.setdefault(5, 5) == 5 ? success_k : -1; }, false},
      {"batch SI", true, snapshot_level, [](Store& s) { return s.batch({{1, 1}}); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::run_with_watchdog([&] {
      Store s(c.map, c.level);
      ASSERT_EQ(s.put(0, 0), success_k);
      InFlightCommit held;
      const Stamp blocker = begin_commit(s.clock(), held);
      std::atomic<bool> returned{false};
      Status st = -1;
      std::thread writer([&] {
        st = c.op(s);
        returned.store(true);
      });
      if (c.waits) {
        // The write has taken its stamp once the last stamp moved past ours.
        test::spin_until([&] { return s.last_stamp() > blocker; });
        for (int i = 0; i < 100; ++i) std::this_thread::yield();
        EXPECT_FALSE(returned.load());
      } else {
        test::spin_until([&] { return returned.load(); });
        EXPECT_LT(read_watermark(s.clock()), s.last_stamp());
      }
      end_commit(s.clock(), held);
      writer.join();
      EXPECT_EQ(st, success_k);
      EXPECT_EQ(read_watermark(s.clock()), s.last_stamp());
    });
  }
}

// --- held objects ------------------------------------------------------------------------

struct LockSpy {
  Store* store = nullptr;
  // Made beforehand: the drop may come while allocations are set to fail.
  Key probe = ord_key(1);
  int drops = 0;
  int drops_under_lock = 0;
  ~LockSpy() { destroy_key(probe); }
};

// Reads the store as a Python __del__ may: under the store lock it would
// deadlock.
void spy_on_delete(FakeObject*, void* arg) {
  auto* spy = static_cast<LockSpy*>(arg);
  ++spy->drops;
  if (spy->store->lock().word.load() != 0) ++spy->drops_under_lock;
  (void)spy->store->ops.contains(spy->store->h, spy->probe);
}

Value held(FakeObject& o, Store& s) {
  o.refs += 1;  // the reference the record will own
  return make_held_object(&o, &s.guard);
}

// Each case removes or replaces an object whose last reference the store or
// a participant holds, with the n-th allocation failing for n = 1, 2, ...
// (the guard queue's growth included) until the case succeeds. The object
// must never be dropped under the store lock, must be dropped exactly once
// on success and kept on a refusal.
TEST_F(StampedLockedOrdered, NoHeldObjectIsDroppedUnderTheStoreLock) {
  using Op = Status (*)(Store&, std::uint64_t n, FakeObject& o, FakeObject& other);
  const struct {
    const char* name;
    // The object starts as key 1's committed value, and a refusal keeps it
    // there; otherwise the case's participant holds it and drops it at the
    // latest when it is closed, refused or not.
    bool in_store;
    Op op;
  } cases[] = {
      {"put over it", true,
       [](Store& s, std::uint64_t n, FakeObject&, FakeObject& other) {
         Key k = ord_key(1);
         Value v = held(other, s);
         fail_allocation_after(n);
         const Status st = s.ops.put(&s.guard, s.h, k, &v);
         fail_allocation_after(0);
         destroy_key(k);
         destroy_value(v);
         return st;
       }},
      {"batch over it", true,
       [](Store& s, std::uint64_t n, FakeObject&, FakeObject& other) {
         KeyValuePair pairs[] = {{ord_key(1), held(other, s)}, {ord_key(7), ord_value(7)}};
         fail_allocation_after(n);
         const Status st = s.ops.put_batch(&s.guard, s.h, pairs, 2);
         fail_allocation_after(0);
         for (KeyValuePair& p : pairs) destroy_pair(p);
         return st;
       }},
      {"erase it", true,
       [](Store& s, std::uint64_t n, FakeObject&, FakeObject&) {
         Key k = ord_key(1);
         fail_allocation_after(n);
         ValueResult r = s.ops.erase(&s.guard, s.h, k);
         fail_allocation_after(0);
         destroy_key(k);
         destroy_value_result(r);
         return r.status;
       }},
      {"clear", true,
       [](Store& s, std::uint64_t n, FakeObject&, FakeObject&) {
         fail_allocation_after(n);
         const Status st = s.ops.clear(&s.guard, s.h);
         fail_allocation_after(0);
         return st;
       }},
      {"participant commits over it", true,
       [](Store& s, std::uint64_t n, FakeObject&, FakeObject& other) {
         Txn t(s);
         Key k = ord_key(1);
         Value v = held(other, s);
         Status st = s.ops.txn_put(&s.guard, t.ph, k, &v);
         destroy_key(k);
         destroy_value(v);
         if (st == success_k) st = t.stage();
         s.fail_at = n;
         if (st == success_k) st = t.commit();
         s.fail_at = 0;
         return st;
       }},
      {"group publishes over it", true,
       [](Store& s, std::uint64_t n, FakeObject&, FakeObject& other) {
         Txn t(s);
         Key k = ord_key(1);
         Value v = held(other, s);
         Status st = s.ops.txn_put(&s.guard, t.ph, k, &v);
         destroy_key(k);
         destroy_value(v);
         if (st == success_k) st = t.stage();
         s.fail_at = n;
         if (st == success_k) st = t.validate();
         if (st == success_k) t.publish();
         s.fail_at = 0;
         return st;
       }},
      {"pending value erased by the participant", false,
       [](Store& s, std::uint64_t n, FakeObject& o, FakeObject&) {
         Txn t(s);
         Key k = ord_key(1);
         Value v = held(o, s);
         Status st = s.ops.txn_put(&s.guard, t.ph, k, &v);
         destroy_key(k);
         destroy_value(v);
         s.fail_at = n;
         if (st == success_k) st = t.erase(1);
         s.fail_at = 0;
         return st;
       }},
      {"staged value reset", false,
       [](Store& s, std::uint64_t n, FakeObject& o, FakeObject&) {
         Txn t(s);
         Key k = ord_key(1);
         Value v = held(o, s);
         Status st = s.ops.txn_put(&s.guard, t.ph, k, &v);
         destroy_key(k);
         destroy_value(v);
         if (st == success_k) st = t.stage();
         s.fail_at = n;
         if (st == success_k) st = t.reset();
         s.fail_at = 0;
         return st;
       }},
      {"staged value closed", false,
       [](Store& s, std::uint64_t n, FakeObject& o, FakeObject&) {
         Txn t(s);
         Key k = ord_key(1);
         Value v = held(o, s);
         Status st = s.ops.txn_put(&s.guard, t.ph, k, &v);
         destroy_key(k);
         destroy_value(v);
         if (st == success_k) st = t.stage();
         s.fail_at = n;
         if (st == success_k) t.close();
         s.fail_at = 0;
         return st;
       }},
  };
  for (const auto& c : cases) {
    for (int level : all_levels) {
      SCOPED_TRACE(std::string(c.name) + " " + form(true, level));
      test::run_with_watchdog([&] {
        for (std::uint64_t n = 1;; ++n) {
          SCOPED_TRACE(n);
          ASSERT_LT(n, 200u);
          LockSpy spy;
          FakeObject o;
          FakeObject other;
          Store s(true, level);
          spy.store = &s;
          o.refs = 0;
          o.on_delete = spy_on_delete;
          o.arg = &spy;
          other.on_delete = spy_on_delete;
          other.arg = &spy;
          if (c.in_store) {
            Key k = ord_key(1);
            Value v = held(o, s);
            ASSERT_EQ(s.ops.put(&s.guard, s.h, k, &v), success_k);
            destroy_key(k);
            destroy_value(v);
          }
          const Status st = c.op(s, n, o, other);
          fail_allocation_after(0);
          EXPECT_EQ(spy.drops_under_lock, 0);
          const int deleted = o.deleted;
          o.on_delete = nullptr;
          other.on_delete = nullptr;
          if (st == success_k) {
            EXPECT_EQ(deleted, 1);
            break;
          }
          EXPECT_EQ(st, out_of_memory_heap_k);
          EXPECT_EQ(deleted, c.in_store ? 0 : 1) << "a refused operation keeps the object";
        }
      });
    }
  }
}

int record_visit(void* object, void* arg) {
  static_cast<std::vector<void*>*>(arg)->push_back(object);
  return 0;
}

// The versions kept for the reader (an overwritten value, an erased one)
// are the store's references as much as the current one; the staged one is
// the participant's to visit.
TEST_F(StampedLockedOrdered, TraverseVisitsEveryCommittedVersionButNoStagedOne) {
  FakeObject old_one, current, pending, erased;
  Store s(true, snapshot_level);
  auto put_held = [&](std::int64_t i, FakeObject& o) {
    Key k = ord_key(i);
    Value v = held(o, s);
    ASSERT_EQ(s.ops.put(&s.guard, s.h, k, &v), success_k);
    destroy_key(k);
    destroy_value(v);
  };
  put_held(1, old_one);
  put_held(3, erased);
  Txn reader(s);  // keeps the old versions alive
  put_held(1, current);
  {
    Key k = ord_key(3);
    ValueResult r = s.ops.erase(&s.guard, s.h, k);
    destroy_key(k);
    ASSERT_EQ(r.status, success_k);
    destroy_value(r.value);
  }
  {
    Key k = ord_key(2);
    Value v = held(pending, s);
    ASSERT_EQ(s.ops.txn_put(&s.guard, reader.ph, k, &v), success_k);
    destroy_key(k);
    destroy_value(v);
  }
  ASSERT_EQ(reader.stage(), success_k);
  std::vector<void*> seen;
  EXPECT_EQ(s.ops.traverse(s.h, record_visit, &seen), 0);
  EXPECT_EQ(std::multiset<void*>(seen.begin(), seen.end()), (std::multiset<void*>{&old_one, &current, &erased}));
}

// --- threads ---------------------------------------------------------------------------

// Threads increment one counter in each of two stores through group
// commits (validate both in store order, then publish both), retrying on
// conflict, while other threads put and erase other keys of the first store.
// No increment may be lost, the counters must agree, and the size must
// match what a walk finds.
TEST_F(StampedLockedOrdered, ConcurrentWritersAndGroupCommitsLoseNoUpdate) {
  for (int level : all_levels) {
    SCOPED_TRACE(form(true, level));
    Store a(true, level), b(true, level);
    ASSERT_EQ(a.put(0, 0), success_k);
    ASSERT_EQ(b.put(0, 0), success_k);
    constexpr int committers = 4;
    constexpr int increments = 40;
    std::atomic<int> conflicts{0};
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    test::run_with_watchdog(std::chrono::seconds(60), [&] {
      std::vector<std::thread> writers;
      for (int w = 0; w < 2; ++w) {
        writers.emplace_back([&, w] {
          std::mt19937 rng(static_cast<unsigned>(w));
          for (int round = 0; round < 3000 && !stop.load(); ++round) {
            const std::int64_t i = 100 + static_cast<std::int64_t>(rng() % 50);
            if (rng() % 2 == 0) {
              if (a.put(i, i) != success_k) failures.fetch_add(1);
            } else {
              (void)a.erase(i);
            }
            // Leave the committers room to take the lock.
            std::this_thread::yield();
          }
        });
      }
      test::run_threads_with_watchdog(std::chrono::seconds(60), committers, [&](int) {
        for (int done = 0; done < increments;) {
          Txn ta(a), tb(b);
          const std::int64_t va = ta.get(0);
          const std::int64_t vb = tb.get(0);
          if (ta.put(0, va + 1) != success_k || tb.put(0, vb + 1) != success_k) failures.fetch_add(1);
          if (ta.stage() != success_k) {
            conflicts.fetch_add(1);
            continue;
          }
          if (tb.stage() != success_k) {
            (void)ta.unstage();
            conflicts.fetch_add(1);
            continue;
          }
          if (ta.validate() != success_k) {
            conflicts.fetch_add(1);
            continue;
          }
          if (tb.validate() != success_k) {
            ta.release();
            conflicts.fetch_add(1);
            continue;
          }
          if (va != vb) failures.fetch_add(1);
          ta.publish();
          tb.publish();
          ++done;
        }
      });
      stop.store(true);
      for (std::thread& t : writers) t.join();
    });
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(a.get(0), committers * increments);
    EXPECT_EQ(b.get(0), committers * increments);
    EXPECT_EQ(a.walk().size(), a.ops.size(a.h));
    EXPECT_EQ(a.ops.clear(&a.guard, a.h), success_k) << "every participant left the clock";
  }
}

}  // namespace
}  // namespace vk
