// Tests of the locked monotonic SortedSet and SortedMap through their
// operations tables: random operations against std::map with int and str
// keys (str keys in byte order), cursors in key order and over a store that
// changes while they walk, the allocation-failure paths (setdefault, erase,
// batches, cursor steps, unstage) that must change nothing, participants,
// and the group-commit validation hold.
#include "engine/ordered/monotonic_locked_ordered_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/memory.h"
#include "engine/common/ops_record.h"
#include "engine/ordered/monotonic_ordered_participant.h"
#include "tests/engine/fake_host.h"
#include "tests/engine/watchdog.h"

namespace vk {
namespace {

const OpsRecord& ops_of(bool map) { return *choose_ops_record(map ? kind_sorted_map : kind_sorted_set, 0, false); }

Key skey(const std::string& s) {
  Key k;
  if (make_string_key(key_kind_str, s.data(), s.size(), &k) != success_k) std::abort();
  return k;
}
std::string stext(const Key& k) { return std::string(key_bytes(k), key_length(k)); }
Value ival(std::int64_t v) { return make_int64_variant(v); }
Value make_string_value_or_abort(const char* text) {
  Value v;
  if (make_string_value(value_kind_str, text, std::strlen(text), &v) != success_k) std::abort();
  return v;
}

// Model keys are strings; int stores use their numeric value.
struct KeyKind {
  const char* name;
  int layout;  // index into key_layouts
};

struct Store {
  bool map;
  const OpsRecord& ops;
  int layout;
  OperationGuard guard;
  void* h;
  Store(bool is_map, int layout_index = 0) : map(is_map), ops(ops_of(is_map)), layout(layout_index) {
    const HandleResult r = ops.create(&key_layouts[layout]);
    EXPECT_EQ(r.status, success_k);
    h = r.handle;
  }
  ~Store() {
    ops.destroy(&guard, h);
    drain_operation_guard(guard);
  }
  Key key(std::int64_t i) const {
    if (layout == 2) return make_int_key(i);
    // Long enough to live on the heap, with non-ASCII bytes so byte order
    // differs from signed-char order.
    char buf[48];
    std::snprintf(buf, sizeof buf, "k-\xc3\xa9-%08lld", static_cast<long long>(i));
    return skey(buf);
  }
  Status put(std::int64_t i, std::int64_t v = 0) {
    Key k = key(i);
    Value val = ival(v);
    const Status s = ops.put(&guard, h, k, map ? &val : nullptr);
    destroy_key(k);
    destroy_value(val);
    return s;
  }
  ValueResult erase(std::int64_t i) {
    Key k = key(i);
    ValueResult r = ops.erase(&guard, h, k);
    destroy_key(k);
    return r;
  }
  bool contains(std::int64_t i) {
    Key k = key(i);
    const BoolResult r = ops.contains(h, k);
    destroy_key(k);
    return r.flag != 0;
  }
  // Every (key, value) in cursor order; values 0 for sets.
  std::vector<std::pair<Key, std::int64_t>> walk(const Key* start = nullptr, const Key* stop = nullptr) {
    std::vector<std::pair<Key, std::int64_t>> out;
    const HandleResult c = ops.cursor_open(h, start, stop);
    EXPECT_EQ(c.status, success_k);
    for (;;) {
      Key k = default_construct_key();
      Value v = ival(0);
      const BoolResult r = ops.cursor_next(c.handle, &k, map ? &v : nullptr);
      EXPECT_EQ(r.status, success_k);
      if (r.flag != 0) break;
      out.emplace_back(k, value_kind(v) == value_kind_int ? v.payload.i : -1);
      destroy_value(v);
    }
    ops.cursor_close(&guard, c.handle);
    return out;
  }
};

void free_walk(std::vector<std::pair<Key, std::int64_t>>& w) {
  for (auto& [k, v] : w) destroy_key(k);
}

class MonotonicLockedOrdered : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset_fake_host(); handles_ = fake::live_handles(); }
  void TearDown() override {
    fail_allocation_after(0);
    EXPECT_EQ(fake::live_handles(), handles_);
  }
  std::int64_t handles_ = 0;
};

TEST_F(MonotonicLockedOrdered, RecordsNameTheDefaultOrderedStores) {
  for (bool map : {false, true}) {
    const OpsRecord& r = ops_of(map);
    EXPECT_STREQ(r.isolation, "monotonic_atomic_view");
    EXPECT_STREQ(r.sharing, "locked");
    EXPECT_NE(r.txn_validate, nullptr);
    EXPECT_NE(r.txn_release, nullptr);
    EXPECT_EQ(r.get != nullptr, map);
  }
}

// Random puts, erases, setdefaults and batches against std::map, for both
// forms and both key layouts; the cursor must list the model in key order.
TEST_F(MonotonicLockedOrdered, RandomOperationsMatchAModel) {
  for (const KeyKind kind : {KeyKind{"str", 0}, KeyKind{"int", 2}}) {
    for (bool map : {false, true}) {
      SCOPED_TRACE(std::string(kind.name) + (map ? " map" : " set"));
      Store s(map, kind.layout);
      std::map<std::int64_t, std::int64_t> model;
      std::mt19937 rng(7);
      for (int step = 0; step < 3000; ++step) {
        const std::int64_t i = static_cast<std::int64_t>(rng() % 200) - 100;
        const std::int64_t v = static_cast<std::int64_t>(rng() % 1000);
        switch (rng() % 5) {
          case 0:
          case 1:
            ASSERT_EQ(s.put(i, v), success_k);
            model[i] = map ? v : 0;
            break;
          case 2: {
            ValueResult r = s.erase(i);
            const auto it = model.find(i);
            ASSERT_EQ(r.status, it == model.end() ? key_not_found_k : success_k);
            if (it != model.end()) {
              if (map) {
                EXPECT_EQ(r.value.payload.i, it->second);
              }
              destroy_value(r.value);
              model.erase(it);
            }
            break;
          }
          case 3:
            if (map) {
              Key k = s.key(i);
              Value d = ival(v);
              ValueResult r = s.ops.setdefault(&s.guard, s.h, k, d);
              ASSERT_EQ(r.status, success_k);
              const auto [it, inserted] = model.emplace(i, v);
              EXPECT_EQ(r.value.payload.i, it->second);
              destroy_value(r.value);
              destroy_value(d);
              destroy_key(k);
            }
            break;
          default: {
            // A batch of three with a repeated key: the last element wins.
            Key keys[3] = {s.key(i), s.key(i + 1), s.key(i)};
            KeyValuePair pairs[3] = {{s.key(i), ival(v)}, {s.key(i + 1), ival(v + 1)}, {s.key(i), ival(v + 2)}};
            const Status st = map ? s.ops.put_batch(&s.guard, s.h, pairs, 3) : s.ops.add_batch(&s.guard, s.h, keys, 3);
            ASSERT_EQ(st, success_k);
            model[i] = map ? v + 2 : 0;
            model[i + 1] = map ? v + 1 : 0;
            for (Key& k : keys) destroy_key(k);
            for (KeyValuePair& p : pairs) destroy_pair(p);
          }
        }
        ASSERT_EQ(s.ops.size(s.h), model.size());
      }
      // Expected order: the model's keys sorted by the layout's less.
      std::vector<Key> expected;
      for (const auto& [i, v] : model) expected.push_back(s.key(i));
      std::sort(expected.begin(), expected.end(), key_layouts[kind.layout].less);
      auto got = s.walk();
      ASSERT_EQ(got.size(), expected.size());
      for (std::size_t j = 0; j < got.size(); ++j) {
        EXPECT_FALSE(key_layouts[kind.layout].less(got[j].first, expected[j]) ||
                     key_layouts[kind.layout].less(expected[j], got[j].first));
      }
      for (Key& k : expected) destroy_key(k);
      free_walk(got);
    }
  }
}

TEST_F(MonotonicLockedOrdered, StrKeysOrderByBytes) {
  Store s(false, 0);
  const std::string texts[] = {"\xc3\xa9", "z", "Z", "a", "ab", ""};
  for (const std::string& t : texts) {
    Key k = skey(t);
    ASSERT_EQ(s.ops.put(&s.guard, s.h, k, nullptr), success_k);
    destroy_key(k);
  }
  auto got = s.walk();
  std::vector<std::string> order;
  for (auto& [k, v] : got) order.push_back(stext(k));
  EXPECT_EQ(order, (std::vector<std::string>{"", "Z", "a", "ab", "z", "\xc3\xa9"}));
  free_walk(got);
}

TEST_F(MonotonicLockedOrdered, CursorBounds) {
  Store s(true, 2);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(s.put(i * 10, i), success_k);
  const struct {
    int start, stop;  // -1: open
    std::vector<std::int64_t> keys;
  } cases[] = {
      {-1, -1, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90}},
      {30, 60, {30, 40, 50}},
      {31, 61, {40, 50, 60}},
      {60, 30, {}},
      {95, -1, {}},
  };
  for (const auto& c : cases) {
    Key a = make_int_key(c.start);
    Key b = make_int_key(c.stop);
    auto got = s.walk(c.start < 0 ? nullptr : &a, c.stop < 0 ? nullptr : &b);
    std::vector<std::int64_t> keys;
    for (auto& [k, v] : got) {
      keys.push_back(k.payload.i);
      EXPECT_EQ(v * 10, k.payload.i);
    }
    EXPECT_EQ(keys, c.keys) << c.start << ".." << c.stop;
    free_walk(got);
  }
}

// Writers change odd keys while readers walk; the even keys stay throughout.
// Every walk is strictly increasing and produces every even key.
TEST_F(MonotonicLockedOrdered, CursorsWalkAStoreThatChanges) {
  test::run_with_watchdog(test::default_watchdog_bound, [] {
    Store s(true, 0);
    constexpr int n = 64;
    for (int i = 0; i < n; i += 2) ASSERT_EQ(s.put(i, i), success_k);
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
      writers.emplace_back([&, w] {
        std::mt19937 rng(w);
        while (!stop.load()) {
          const int i = static_cast<int>(rng() % (n / 2)) * 2 + 1;
          if (rng() % 2 == 0) {
            (void)s.put(i, i);
          } else {
            ValueResult r = s.erase(i);
            if (r.status == success_k) destroy_value(r.value);
          }
          // Leave the readers room to step.
          std::this_thread::yield();
        }
      });
    }
    std::vector<std::thread> readers;
    std::atomic<int> failures{0};
    for (int r = 0; r < 8; ++r) {
      readers.emplace_back([&] {
        for (int round = 0; round < 3; ++round) {
          auto got = s.walk();
          int evens = 0;
          for (std::size_t j = 0; j < got.size(); ++j) {
            if (j > 0 && !str_key_less(got[j - 1].first, got[j].first)) failures.fetch_add(1);
            const std::string t = stext(got[j].first);
            const long long i = std::atoll(t.c_str() + t.size() - 8);
            if (got[j].second != i) failures.fetch_add(1);
            if (i % 2 == 0) ++evens;
          }
          if (evens != n / 2) failures.fetch_add(1);
          free_walk(got);
        }
      });
    }
    for (std::thread& t : readers) t.join();
    stop.store(true);
    for (std::thread& t : writers) t.join();
    EXPECT_EQ(failures.load(), 0);
  });
}

// A step whose copy fails answers 12 and leaves the cursor where it was: the
// next step yields the same key, and the walk is not ended.
TEST_F(MonotonicLockedOrdered, FailedCursorCopyLeavesTheCursorInPlace) {
  Store s(true, 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(s.put(i, i), success_k);
  const HandleResult c = s.ops.cursor_open(s.h, nullptr, nullptr);
  ASSERT_EQ(c.status, success_k);
  std::vector<std::string> seen;
  for (int attempt = 0; attempt < 20; ++attempt) {
    Key k = default_construct_key();
    Value v = ival(0);
    fail_allocation_after(attempt % 2 == 0 ? 1 : 0);
    const BoolResult r = s.ops.cursor_next(c.handle, &k, &v);
    fail_allocation_after(0);
    if (r.status == out_of_memory_heap_k) continue;
    ASSERT_EQ(r.status, success_k);
    if (r.flag != 0) break;
    seen.push_back(stext(k));
    destroy_key(k);
  }
  s.ops.cursor_close(&s.guard, c.handle);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_LT(seen[0], seen[1]);
  EXPECT_LT(seen[1], seen[2]);
}

// Each operation fails at its n-th allocation for n = 1, 2, ... until it
// succeeds; every failure answers 12 and leaves the store's contents as
// they were.
TEST_F(MonotonicLockedOrdered, AllocationFailuresChangeNothing) {
  const struct {
    const char* name;
    // Builds its inputs, then arms the failure of the n-th allocation.
    Status (*op)(Store&, std::uint64_t n);
  } cases[] = {
      {"setdefault of a new key",
       [](Store& s, std::uint64_t n) {
         Key k = s.key(50);
         Value d = make_string_value_or_abort("a default long enough for the heap");
         fail_allocation_after(n);
         ValueResult r = s.ops.setdefault(&s.guard, s.h, k, d);
         if (r.status == success_k) destroy_value(r.value);
         destroy_value(d);
         destroy_key(k);
         return r.status;
       }},
      {"put_batch",
       [](Store& s, std::uint64_t n) {
         KeyValuePair pairs[3] = {{s.key(70), ival(1)}, {s.key(1), ival(2)}, {s.key(71), ival(3)}};
         fail_allocation_after(n);
         const Status st = s.ops.put_batch(&s.guard, s.h, pairs, 3);
         for (KeyValuePair& p : pairs) destroy_pair(p);
         return st;
       }},
  };
  for (const auto& c : cases) {
    for (std::uint64_t n = 1;; ++n) {
      SCOPED_TRACE(std::string(c.name) + " n=" + std::to_string(n));
      ASSERT_LT(n, 100u);
      Store s(true, 0);
      for (int i = 0; i < 4; ++i) ASSERT_EQ(s.put(i, i), success_k);
      auto before = s.walk();
      const Status st = c.op(s, n);
      fail_allocation_after(0);
      auto after = s.walk();
      const bool same = before.size() == after.size() &&
                        std::equal(before.begin(), before.end(), after.begin(), [](auto& a, auto& b) {
                          return stext(a.first) == stext(b.first) && a.second == b.second;
                        });
      free_walk(before);
      free_walk(after);
      if (st == success_k) break;
      EXPECT_EQ(st, out_of_memory_heap_k);
      EXPECT_TRUE(same);
    }
  }
  // Erase moves the removed value out instead of copying it: it needs no
  // memory, so it cannot fail after it has changed the store.
  Store s(true, 0);
  Key k = s.key(1);
  Value v = make_string_value_or_abort("a value long enough for the heap");
  ASSERT_EQ(s.ops.put(&s.guard, s.h, k, &v), success_k);
  destroy_value(v);
  destroy_key(k);
  k = s.key(1);
  fail_all_allocations(true);
  ValueResult r = s.ops.erase(&s.guard, s.h, k);
  fail_all_allocations(false);
  destroy_key(k);
  ASSERT_EQ(r.status, success_k);
  EXPECT_EQ(std::string(value_bytes(r.value), value_length(r.value)), "a value long enough for the heap");
  destroy_value(r.value);
  EXPECT_FALSE(s.contains(1));
}

// --- participants ------------------------------------------------------------------

struct Txn {
  Store& s;
  void* ph;
  explicit Txn(Store& store) : s(store) {
    const HandleResult r = s.ops.txn_open(s.h);
    EXPECT_EQ(r.status, success_k);
    ph = r.handle;
  }
  ~Txn() { s.ops.txn_close(&s.guard, ph); }
  Status put(std::int64_t i, std::int64_t v = 0) {
    Key k = s.key(i);
    Value val = ival(v);
    const Status st = s.ops.txn_put(&s.guard, ph, k, s.map ? &val : nullptr);
    destroy_key(k);
    destroy_value(val);
    return st;
  }
  Status erase(std::int64_t i) {
    Key k = s.key(i);
    const Status st = s.ops.txn_erase(&s.guard, ph, k);
    destroy_key(k);
    return st;
  }
  Status watch(std::int64_t i) {
    Key k = s.key(i);
    const Status st = s.ops.txn_watch(ph, k);
    destroy_key(k);
    return st;
  }
  bool contains(std::int64_t i) {
    Key k = s.key(i);
    const BoolResult r = s.ops.txn_contains(ph, k);
    destroy_key(k);
    return r.flag != 0;
  }
};

TEST_F(MonotonicLockedOrdered, ParticipantStagesCommitsUnstagesAndResets) {
  for (bool map : {false, true}) {
    Store s(map, 2);
    ASSERT_EQ(s.put(1, 1), success_k);
    ASSERT_EQ(s.put(2, 2), success_k);
    Txn t(s);
    ASSERT_EQ(t.put(3, 3), success_k);
    ASSERT_EQ(t.erase(1), success_k);
    EXPECT_EQ(t.erase(9), key_not_found_k);
    EXPECT_TRUE(t.contains(3));
    EXPECT_FALSE(t.contains(1));
    EXPECT_TRUE(s.contains(1));
    EXPECT_FALSE(s.contains(3));
    ASSERT_EQ(s.ops.txn_stage(&s.guard, t.ph), success_k);
    EXPECT_EQ(s.ops.txn_stage(&s.guard, t.ph), operation_not_permitted_k);
    EXPECT_EQ(t.put(4), operation_not_permitted_k);
    EXPECT_EQ(s.ops.clear(&s.guard, s.h), operation_not_permitted_k);
    // Unstage puts the writes back; a second stage and a commit publish them.
    ASSERT_EQ(s.ops.txn_unstage(&s.guard, t.ph), success_k);
    EXPECT_EQ(s.ops.txn_unstage(&s.guard, t.ph), operation_not_permitted_k);
    EXPECT_TRUE(t.contains(3));
    ASSERT_EQ(s.ops.txn_stage(&s.guard, t.ph), success_k);
    ASSERT_EQ(s.ops.txn_commit(&s.guard, t.ph), success_k);
    EXPECT_EQ(s.ops.txn_commit(&s.guard, t.ph), operation_not_permitted_k);
    EXPECT_FALSE(s.contains(1));
    EXPECT_TRUE(s.contains(3));
    EXPECT_EQ(s.ops.size(s.h), 2u);
    // Reset discards staged writes; the store is as it was.
    ASSERT_EQ(t.put(5), success_k);
    ASSERT_EQ(s.ops.txn_stage(&s.guard, t.ph), success_k);
    ASSERT_EQ(s.ops.txn_reset(&s.guard, t.ph), success_k);
    EXPECT_FALSE(s.contains(5));
    EXPECT_FALSE(t.contains(5));
    EXPECT_EQ(s.ops.clear(&s.guard, s.h), success_k);
    // A watched key changed by another writer: stage refuses.
    ASSERT_EQ(t.watch(7), success_k);
    ASSERT_EQ(t.put(8), success_k);
    ASSERT_EQ(s.put(7), success_k);
    EXPECT_EQ(s.ops.txn_stage(&s.guard, t.ph), read_conflict_k);
    EXPECT_FALSE(s.contains(8));
  }
}

// Unstage under out-of-memory: 12, still staged, nothing lost; a retry works.
TEST_F(MonotonicLockedOrdered, UnstageThatRunsOutOfMemoryCanBeRetried) {
  Store s(true, 0);
  Txn t(s);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(t.put(i, i), success_k);
  ASSERT_EQ(s.ops.txn_stage(&s.guard, t.ph), success_k);
  fail_all_allocations(true);
  EXPECT_EQ(s.ops.txn_unstage(&s.guard, t.ph), out_of_memory_heap_k);
  fail_all_allocations(false);
  EXPECT_EQ(static_cast<MapMavParticipant*>(t.ph)->state.state, monotonic_tree_participant_staged);
  ASSERT_EQ(s.ops.txn_unstage(&s.guard, t.ph), success_k);
  ASSERT_EQ(s.ops.txn_stage(&s.guard, t.ph), success_k);
  ASSERT_EQ(s.ops.txn_commit(&s.guard, t.ph), success_k);
  EXPECT_EQ(s.ops.size(s.h), 5u);
}

// A group commit's validation keeps the writer lock: a writer waits until the
// publish (or the release) ends the hold, so it cannot slip in between.
TEST_F(MonotonicLockedOrdered, ValidationHoldBlocksWritersUntilPublishOrRelease) {
  test::run_with_watchdog(test::default_watchdog_bound, [] {
    for (bool publish : {true, false}) {
      Store s(false, 2);
      Txn t(s);
      ASSERT_EQ(t.watch(1), success_k);
      ASSERT_EQ(t.put(2), success_k);
      ASSERT_EQ(s.ops.txn_stage(&s.guard, t.ph), success_k);
      Status validated;
      {
        GuardPin pin(&s.guard);
        validated = s.ops.txn_validate(&s.guard, t.ph);
        ASSERT_EQ(validated, success_k);
      }
      std::atomic<bool> written{false};
      std::thread writer([&] {
        EXPECT_EQ(s.put(1), success_k);
        written.store(true);
      });
      // The writer cannot get past the hold; give it time to try.
      for (int i = 0; i < 50; ++i) std::this_thread::yield();
      EXPECT_FALSE(written.load());
      if (publish) {
        s.ops.txn_publish(&s.guard, t.ph);
      } else {
        s.ops.txn_release(&s.guard, t.ph);
      }
      writer.join();
      EXPECT_TRUE(written.load());
      EXPECT_EQ(s.contains(2), publish);
      if (!publish) {
        // Still staged; the watched key changed meanwhile, so commit refuses.
        EXPECT_EQ(s.ops.txn_commit(&s.guard, t.ph), read_conflict_k);
      }
    }
  });
}

// Closing a participant that still keeps a validation hold ends the hold and
// takes its staged versions out.
TEST_F(MonotonicLockedOrdered, CloseEndsAKeptHold) {
  test::run_with_watchdog(test::default_watchdog_bound, [] {
    Store s(true, 2);
    {
      Txn t(s);
      ASSERT_EQ(t.put(1, 1), success_k);
      ASSERT_EQ(s.ops.txn_stage(&s.guard, t.ph), success_k);
      ASSERT_EQ(s.ops.txn_validate(&s.guard, t.ph), success_k);
    }
    ASSERT_EQ(s.put(2, 2), success_k);
    EXPECT_FALSE(s.contains(1));
    EXPECT_EQ(s.ops.clear(&s.guard, s.h), success_k);
  });
}

}  // namespace
}  // namespace vk
