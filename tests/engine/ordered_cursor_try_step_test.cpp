// The steps of every ordered cursor family (locked monotonic, locked
// stamped, read_committed partitioned, stamped partitioned; set and map):
// the non-blocking step answers 140 with the cursor and the outputs
// untouched when its fill needs a word another thread holds as writer (the
// store's, or the partition whose run is empty), and the same key once the
// word is free; writes landing between two fills are seen by the next; a
// fill failing on its first copy or part-way loses no key; walks that try
// first and fall back to the blocking step beside a writer keep order and
// every stable key.
// Every step, of both forms, writes into outputs that already hold heap
// strings: the outputs are live records, assigned into, never raw storage;
// and what they held is released only after the step's locks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/lock_word.h"
#include "engine/common/operation_guard.h"
#include "engine/common/ops_record.h"
#include "engine/common/partitions.h"
#include "engine/common/memory.h"
#include "engine/ordered/locked_cursor.h"
#include "engine/ordered/monotonic_tree_store.h"
#include "engine/ordered/partitioned_ordered_cursor.h"
#include "engine/ordered/ordered_records.h"
#include "engine/ordered/stamped_ordered_store.h"
#include "tests/engine/fake_host.h"
#include "tests/engine/ordered_test_keys.h"
#include "tests/engine/partitioned_ordered_test_store.h"
#include "tests/engine/watchdog.h"

namespace vk {
namespace {

using test::ord_key;
using test::ord_key_number;
using test::ord_value;
using test::ord_value_number;

// The word a step over key index i needs.
template <class Store>
LockWord& store_word(void* h, std::int64_t) {
  return static_cast<Store*>(h)->lock;
}
LockWord& partition_word(void* h, std::int64_t i) {
  // Both partitioned store types begin with their partition locks.
  return partition_lock_word(*static_cast<PartitionLocks*>(h), test::partition_of_index(i));
}

struct Family {
  const char* name;
  const OpsRecord* ops;
  bool map;
  bool partitioned;
  LockWord& (*word)(void* h, std::int64_t i);
};

const Family families[] = {
    {"set monotonic locked", &sorted_set_monotonic_locked_ops, false, false,
     store_word<LockedMonotonicTreeStore<false>>},
    {"map monotonic locked", &sorted_map_monotonic_locked_ops, true, false,
     store_word<LockedMonotonicTreeStore<true>>},
    {"set stamped locked", &sorted_set_snapshot_locked_ops, false, false, store_word<LockedStampedTreeStore<false>>},
    {"map stamped locked", &sorted_map_serializable_locked_ops, true, false,
     store_word<LockedStampedTreeStore<true>>},
    {"set read_committed partitioned", &sorted_set_read_committed_partitioned_ops, false, true, partition_word},
    {"map read_committed partitioned", &sorted_map_read_committed_partitioned_ops, true, true, partition_word},
    {"set stamped partitioned", &sorted_set_snapshot_partitioned_ops, false, true, partition_word},
    {"map stamped partitioned", &sorted_map_strict_serializable_partitioned_ops, true, true, partition_word},
};

struct Store {
  const Family& f;
  OperationGuard guard;
  void* h = nullptr;

  explicit Store(const Family& family) : f(family) {
    const HandleResult r = f.ops->create(key_layout_for_kind(key_kind_str));
    EXPECT_EQ(r.status, success_k);
    h = r.handle;
  }
  ~Store() {
    f.ops->destroy(&guard, h);
    drain_operation_guard(guard);
  }
  Status put(std::int64_t i) {
    Key k = ord_key(i);
    Value v = ord_value(i * 10);
    const Status s = f.ops->put(&guard, h, k, f.map ? &v : nullptr);
    destroy_key(k);
    destroy_value(v);
    return s;
  }
  Status erase(std::int64_t i) {
    Key k = ord_key(i);
    ValueResult r = f.ops->erase(&guard, h, k);
    destroy_key(k);
    if (r.status == success_k) destroy_value(r.value);
    return r.status;
  }
};

struct Cursor {
  Store& s;
  void* c = nullptr;

  explicit Cursor(Store& store) : s(store) {
    const HandleResult r = s.f.ops->cursor_open(s.h, nullptr, nullptr);
    EXPECT_EQ(r.status, success_k);
    c = r.handle;
  }
  ~Cursor() { s.f.ops->cursor_close(&s.guard, c); }

  // One step into outputs that already hold heap strings, the key 999 and
  // the value 9990, as the caller's live records: a step must assign into
  // them (constructing over them would leak them, which ASan reports) or
  // leave them alone. The status, and the key produced (-1: none; 999 when
  // the outputs were left alone). A map's value must be ten times the key.
  std::pair<Status, std::int64_t> step(bool try_form, std::uint64_t fail_at = 0) {
    Key k = ord_key(999);
    Value v = ord_value(9990);
    const auto next = try_form ? s.f.ops->try_cursor_next : s.f.ops->cursor_next;
    if (fail_at != 0) fail_allocation_after(fail_at);
    const BoolResult r = next(c, &k, s.f.map ? &v : nullptr);
    fail_allocation_after(0);
    const std::int64_t got = ord_key_number(k);
    EXPECT_EQ(ord_value_number(v), s.f.map ? got * 10 : 9990);
    const bool produced = r.status == success_k && r.flag == 0;
    if (r.status != success_k) {
      EXPECT_EQ(r.flag, 0);
    }
    if (!produced) {
      EXPECT_EQ(got, 999) << "the outputs changed without an entry";
    }
    destroy_key(k);
    destroy_value(v);
    return {r.status, produced || r.status != success_k ? got : -1};
  }
};

// Holds w as writer on another thread from construction to destruction.
class HeldElsewhere {
 public:
  explicit HeldElsewhere(LockWord& w)
      : thread_([this, &w] {
          write_lock(w);
          held_.store(true);
          while (!release_.load()) std::this_thread::yield();
          write_unlock(w);
        }) {
    test::spin_until([this] { return held_.load(); });
  }
  ~HeldElsewhere() {
    release_.store(true);
    thread_.join();
  }
  HeldElsewhere(const HeldElsewhere&) = delete;
  HeldElsewhere& operator=(const HeldElsewhere&) = delete;

 private:
  std::atomic<bool> held_{false};
  std::atomic<bool> release_{false};
  std::thread thread_;
};

using Step = std::pair<Status, std::int64_t>;
const Step blocked{would_block_k, 999};

// Steps served from the cursor's run take no word; the step whose fill
// needs the held word answers 140, again when retried, and once the word
// is free the walk resumes at the key it was refused.
TEST(OrderedCursorTryStep, GivesUpWhenAFillNeedsAHeldWordAndResumesInPlace) {
  test::ScopedWatchdog dog(60);  // a try step that waited would wait for ever
  for (const Family& f : families) {
    SCOPED_TRACE(f.name);
    ASSERT_NE(f.ops->try_cursor_next, nullptr);
    Store s(f);
    const std::int64_t n = 512;  // more than one fill of every partition's run
    for (std::int64_t i = 0; i < n; ++i) ASSERT_EQ(s.put(i), success_k);
    Cursor c(s);
    std::vector<std::int64_t> walked;
    int refusals = 0;
    {
      HeldElsewhere held(f.word(s.h, 1));
      for (;;) {
        const Step st = c.step(true);
        if (st.first == would_block_k) {
          ASSERT_EQ(st, blocked);
          EXPECT_EQ(c.step(true), blocked) << "a refused step changes nothing it would retry";
          ++refusals;
          break;
        }
        ASSERT_EQ(st.first, success_k);
        ASSERT_GE(st.second, 0) << "the walk ended without the fill that needs the held word";
        walked.push_back(st.second);
      }
    }
    EXPECT_EQ(refusals, 1);
    for (;;) {
      const Step st = c.step(true);
      ASSERT_EQ(st.first, success_k);
      if (st.second < 0) break;
      walked.push_back(st.second);
    }
    std::vector<std::int64_t> expected;
    for (std::int64_t i = 0; i < n; ++i) expected.push_back(i);
    EXPECT_EQ(walked, expected) << "the walk resumed at the key it was refused";
    EXPECT_EQ(c.step(true), Step(success_k, -1));
  }
}

// Keys of one partition, so that every family's walk fills one run again
// and again. Writes made while a run holds keys fetched earlier land past
// what it holds (a run holds fewer than 100), so the next fills see them
// exactly: erased keys are not produced, added ones are, in order.
TEST(OrderedCursorFills, WritesBetweenTwoFillsAreSeenByTheNextFill) {
  static_assert(LockedCursorRun::capacity < 100 && PartitionCursorRun::capacity < 100);
  std::vector<std::int64_t> members;  // the first 2000 keys of partition 0
  for (std::int64_t i = 0; members.size() < 2000; i = members.back() + 1) {
    members.push_back(test::index_in_partition(0, i));
  }
  for (const Family& f : families) {
    SCOPED_TRACE(f.name);
    Store s(f);
    std::set<std::int64_t> present;
    for (std::size_t i = 0; i < members.size(); i += 2) {
      ASSERT_EQ(s.put(members[i]), success_k);
      present.insert(members[i]);
    }
    // Between steps: members [from, from + 100) of the present keys' order
    // erased, and the absent members between present keys [from + 150,
    // from + 200) added.
    auto change = [&](std::size_t from) {
      for (std::size_t i = 2 * from; i < 2 * (from + 100); i += 2) {
        ASSERT_EQ(s.erase(members[i]), success_k);
        present.erase(members[i]);
      }
      for (std::size_t i = 2 * (from + 150) + 1; i < 2 * (from + 200); i += 2) {
        ASSERT_EQ(s.put(members[i]), success_k);
        present.insert(members[i]);
      }
    };
    Cursor c(s);
    std::vector<std::int64_t> walked;
    for (;;) {
      const Step st = c.step(false);
      ASSERT_EQ(st.first, success_k);
      if (st.second < 0) break;
      walked.push_back(st.second);
      if (walked.size() == 1) change(100);
      if (walked.size() == 250) change(500);
    }
    std::vector<std::int64_t> want;
    for (std::int64_t k : present) want.push_back(k);
    EXPECT_EQ(walked, want);
  }
}

// Every step with its n-th allocation failing: 12 with the outputs as they
// were (a fill's first copy, or the position's), or a fill that stops
// part-way and hands out what it copied; retried, the walk is whole.
TEST(OrderedCursorFills, AFillThatFailsPartWayKeepsWhatItCopied) {
  for (const Family& f : families) {
    SCOPED_TRACE(f.name);
    Store s(f);
    for (std::int64_t i = 0; i < 100; ++i) ASSERT_EQ(s.put(i), success_k);
    for (std::uint64_t n = 1; n <= 6; ++n) {
      SCOPED_TRACE(n);
      Cursor c(s);
      std::vector<std::int64_t> walked;
      int refused = 0;
      for (;;) {
        Step st = c.step(false, n);
        if (st.first == out_of_memory_heap_k) {
          ASSERT_EQ(st.second, 999);
          ++refused;
          st = c.step(false);
        }
        ASSERT_EQ(st.first, success_k);
        if (st.second < 0) break;
        walked.push_back(st.second);
      }
      std::vector<std::int64_t> expected;
      for (std::int64_t i = 0; i < 100; ++i) expected.push_back(i);
      EXPECT_EQ(walked, expected);
      if (n == 1) {
        EXPECT_GT(refused, 0) << "a fill's first copy failed without 12";
      }
    }
  }
}

// Try first, the blocking step on 140, beside a writer churning the odd
// keys: every stable (even) key once, in ascending order.
TEST(OrderedCursorTryStep, TryThenBlockBesideAWriterKeepsOrderAndStableKeys) {
  for (const Family& f : families) {
    SCOPED_TRACE(f.name);
    test::run_with_watchdog([&] {
      Store s(f);
      for (std::int64_t i = 0; i < 400; i += 2) ASSERT_EQ(s.put(i), success_k);
      std::atomic<bool> stop{false};
      std::thread writer([&] {
        std::mt19937 rng(5);
        while (!stop.load()) {
          const std::int64_t k = static_cast<std::int64_t>(rng() % 400) | 1;
          if (rng() % 2 == 0) {
            (void)s.put(k);
          } else {
            (void)s.erase(k);
          }
        }
      });
      for (int walk = 0; walk < 10; ++walk) {
        Cursor c(s);
        std::int64_t last = -1, stable = 0;
        for (;;) {
          Step st = c.step(true);
          if (st.first == would_block_k) {
            ASSERT_EQ(st.second, 999);
            st = c.step(false);
          }
          ASSERT_EQ(st.first, success_k);
          if (st.second < 0) break;
          EXPECT_GT(st.second, last);
          last = st.second;
          if (st.second % 2 == 0) ++stable;
        }
        EXPECT_EQ(stable, 200);
      }
      stop.store(true);
      writer.join();
    });
  }
}

// A held object in value_out before a step may carry the last reference,
// and its release may run code that writes to the store: it is released
// once, after the step has left the word it read under.
struct ReleaseWitness {
  LockWord* word;
  int releases = 0;
  bool word_was_free = false;
};

void note_word_on_release(fake::FakeObject*, void* arg) {
  auto* w = static_cast<ReleaseWitness*>(arg);
  ++w->releases;
  w->word_was_free = try_write_lock(*w->word);
  if (w->word_was_free) write_unlock(*w->word);
}

TEST(OrderedCursorOutputs, WhatTheValueOutputHeldIsReleasedAfterTheStepsLock) {
  for (const Family& f : families) {
    if (!f.map) continue;
    for (const bool try_form : {false, true}) {
      SCOPED_TRACE(std::string(f.name) + (try_form ? ", try form" : ""));
      Store s(f);
      ASSERT_EQ(s.put(0), success_k);
      Cursor c(s);
      fake::FakeObject held;
      ReleaseWitness w{&f.word(s.h, 0)};
      held.on_delete = note_word_on_release;
      held.arg = &w;
      Key k = default_construct_key();
      Value v = make_held_object(&held, nullptr);
      const auto next = try_form ? f.ops->try_cursor_next : f.ops->cursor_next;
      const BoolResult r = next(c.c, &k, &v);
      ASSERT_EQ(r.status, success_k);
      ASSERT_EQ(r.flag, 0);
      EXPECT_EQ(ord_key_number(k), 0);
      EXPECT_EQ(ord_value_number(v), 0);
      EXPECT_EQ(w.releases, 1);
      EXPECT_TRUE(w.word_was_free);
      destroy_key(k);
      destroy_value(v);
    }
  }
}

}  // namespace
}  // namespace vk
