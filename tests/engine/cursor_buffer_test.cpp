// The cursor run of every ordered cursor (cursor_buffer.h) over a sorted
// sequence of heap-string entries that stands in for a tree: walks across
// many fills up to a stop key, a fill that fails on its first copy (12, run
// untouched) or part-way (what was copied is handed out), a failed copy of
// the position at a fill's last entry, and the re-seek of a run filled for
// keys alone when values are asked for. ASan catches any entry leaked or
// freed twice.
#include "engine/ordered/cursor_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/common/memory.h"
#include "tests/engine/ordered_test_keys.h"

namespace vk {
namespace {

using test::ord_key;
using test::ord_key_number;
using test::ord_less;
using test::ord_value;
using test::ord_value_number;

using TestRun = CursorRun<16, 2>;
using Entries = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Keys 0, 2, 4, ... as map entries with values ten times the key.
struct Source {
  std::vector<VersionEntry<true>> entries;
  explicit Source(std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) {
      VersionEntry<true> e{};
      e.key = ord_key(2 * i);
      e.value = ord_value(20 * i);
      entries.push_back(e);
    }
  }
  ~Source() {
    for (auto& e : entries) {
      destroy_key(e.key);
      destroy_value(e.value);
    }
  }
  // What a tree search from the run's mode and position finds, then the
  // walk on from it.
  Status fill(TestRun& run, const Key* stop, bool with_values) {
    std::size_t i = 0;
    if (run.mode != cursor_from_first) {
      while (i < entries.size() && (ord_less(entries[i].key, run.position) ||
                                    (run.mode == cursor_after_position && !ord_less(run.position, entries[i].key)))) {
        ++i;
      }
    }
    auto at = [&]() -> const VersionEntry<true>* { return i < entries.size() ? &entries[i] : nullptr; };
    return fill_cursor_run<true>(
        run, at(),
        [&] {
          ++i;
          return at();
        },
        ord_less, stop, with_values);
  }
};

// Steps until the run is done: a fill whenever it is empty, with the n-th
// allocation of every fill and hand-out failing (0: none); a 12 is retried
// without the failure. Values are taken when with_values.
Entries walk(Source& src, TestRun& run, const Key* stop, bool with_values, std::uint64_t fail_at = 0) {
  Entries got;
  for (;;) {
    if (!run.waiting()) {
      if (run.ended != 0) return got;
      fail_allocation_after(fail_at);
      Status st = src.fill(run, stop, with_values);
      fail_allocation_after(0);
      if (st != success_k) {
        EXPECT_EQ(st, out_of_memory_heap_k);
        EXPECT_FALSE(run.waiting());
        EXPECT_EQ(run.ended, 0);
        st = src.fill(run, stop, with_values);
      }
      EXPECT_EQ(st, success_k);
      if (!run.waiting()) {
        EXPECT_EQ(run.ended, 1);
        return got;
      }
    }
    Key k = ord_key(999);
    Value v = ord_value(9990);
    fail_allocation_after(fail_at);
    Status st = hand_out_cursor_entry(run, &k, with_values ? &v : nullptr);
    fail_allocation_after(0);
    if (st != success_k) {
      EXPECT_EQ(st, out_of_memory_heap_k);
      EXPECT_EQ(ord_key_number(k), 999) << "a refused hand-out changed the outputs";
      st = hand_out_cursor_entry(run, &k, with_values ? &v : nullptr);
    }
    EXPECT_EQ(st, success_k);
    got.push_back({ord_key_number(k), with_values ? ord_value_number(v) : 0});
    destroy_key(k);
    destroy_value(v);
  }
}

Entries model(std::int64_t n, std::int64_t stop_key, bool with_values) {
  Entries m;
  for (std::int64_t i = 0; i < n && 2 * i < stop_key; ++i) m.push_back({2 * i, with_values ? 20 * i : 0});
  return m;
}

TEST(CursorRun, WalksAcrossFillsUpToTheStopKeyWhateverAllocationFails) {
  Source src(100);
  for (const bool with_values : {true, false}) {
    for (const std::int64_t stop_key : {-1, 0, 1, 57, 58, 198, 400}) {
      // Allocation n of a fill or hand-out fails: 1 hits a fill's first
      // copy, 2 and on a later one (part-way) or the position's copy.
      for (std::uint64_t fail_at : {0u, 1u, 2u, 3u, 6u}) {
        SCOPED_TRACE(testing::Message() << with_values << " stop " << stop_key << " fail " << fail_at);
        Key stop = ord_key(stop_key);
        TestRun run;
        EXPECT_EQ(walk(src, run, stop_key < 0 ? nullptr : &stop, with_values, fail_at),
                  model(100, stop_key < 0 ? 1000 : stop_key, with_values));
        destroy_key(stop);
      }
    }
  }
}

// A walk from a start key (the run's position at open), a lower bound.
TEST(CursorRun, StartsAtTheLeastKeyNotBelowItsStart) {
  Source src(10);
  for (const std::int64_t start : {7, 8}) {
    TestRun run;
    run.position = ord_key(start);
    run.mode = cursor_at_position;
    Entries want;
    for (std::int64_t k = 8; k < 20; k += 2) want.push_back({k, 10 * k});
    EXPECT_EQ(walk(src, run, nullptr, true), want) << start;
  }
}

// Keys taken alone, then values asked for: the run searches again from its
// head key, so no key is lost or repeated and every value is the key's.
TEST(CursorRun, ValuesAfterKeysAloneReseekAtTheHeadKey) {
  Source src(40);
  TestRun run;
  Entries got;
  for (int i = 0; i < 3; ++i) {
    if (!run.waiting()) {
      ASSERT_EQ(src.fill(run, nullptr, false), success_k);
    }
    Key k = default_construct_key();
    ASSERT_EQ(hand_out_cursor_entry(run, &k, nullptr), success_k);
    got.push_back({ord_key_number(k), 0});
    destroy_key(k);
  }
  ASSERT_TRUE(run.waiting());
  ASSERT_EQ(run.with_values, 0);
  reseek_cursor_run_at_head(run);
  EXPECT_FALSE(run.waiting());
  const Entries rest = walk(src, run, nullptr, true);
  EXPECT_EQ(got, (Entries{{0, 0}, {2, 0}, {4, 0}}));
  const Entries all = model(40, 1000, true);
  EXPECT_EQ(rest, Entries(all.begin() + 3, all.end()));
}

// A run dropped with entries (and values) waiting frees them: ASan's leak
// check is the assertion.
TEST(CursorRun, ACursorClosedMidFillFreesWhatWaits) {
  Source src(10);
  TestRun run;
  ASSERT_EQ(src.fill(run, nullptr, true), success_k);
  Key k = default_construct_key();
  Value v = default_construct_value();
  ASSERT_EQ(hand_out_cursor_entry(run, &k, &v), success_k);
  EXPECT_TRUE(run.waiting());
  destroy_key(k);
  destroy_value(v);
}

}  // namespace
}  // namespace vk
