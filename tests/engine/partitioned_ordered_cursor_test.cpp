// Cursors of the partitioned ordered stores through the eight partitioned
// operations tables: walks against a sorted model with keys over all
// sixteen partitions and every bound case, keys erased or added between
// steps (which the walk may or may not see), keys then items on one
// cursor, the drained state (which never looks at the store again),
// allocation failure at every allocation of an open or a
// step (12 with the cursor in place, never a skipped key), and walks beside
// concurrent writers that must keep order without repeats.
#include "engine/ordered/partitioned_ordered_cursor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <thread>

#include "engine/common/memory.h"
#include "tests/engine/fake_host.h"
#include "tests/engine/partitioned_ordered_test_store.h"
#include "tests/engine/watchdog.h"

namespace vk {
namespace {

using test::all_partitioned_forms;
using test::Entries;
using test::form_name;
using test::index_in_partition;
using test::Model;
using test::model_window;
using test::partition_of_index;
using test::PStore;

struct Cursor {
  PStore& s;
  void* c = nullptr;
  bool with_value;

  Cursor(PStore& store, std::int64_t start, std::int64_t stop, bool value = true) : s(store), with_value(value) {
    Key a = test::ord_key(start < 0 ? 0 : start);
    Key b = test::ord_key(stop < 0 ? 0 : stop);
    const HandleResult r = s.ops.cursor_open(s.h, start < 0 ? nullptr : &a, stop < 0 ? nullptr : &b);
    EXPECT_EQ(r.status, success_k);
    c = r.handle;
    destroy_key(a);
    destroy_key(b);
  }
  ~Cursor() { s.ops.cursor_close(&s.guard, c); }

  // 1: an entry in e; 0: no entry; -status.
  int next(std::pair<std::int64_t, std::int64_t>& e, std::uint64_t fail_at = 0) {
    Key k = default_construct_key();
    Value v = default_construct_value();
    if (fail_at != 0) fail_allocation_after(fail_at);
    const BoolResult r = s.ops.cursor_next(c, &k, s.form.map && with_value ? &v : nullptr);
    fail_allocation_after(0);
    int out = 0;
    if (r.status != success_k) {
      EXPECT_EQ(r.flag, 0);
      out = -r.status;
    } else if (r.flag == 0) {
      e = {test::ord_key_number(k), s.form.map && with_value ? test::ord_value_number(v) : 0};
      out = 1;
    }
    destroy_key(k);
    destroy_value(v);
    return out;
  }
  Entries all() {
    Entries got;
    std::pair<std::int64_t, std::int64_t> e;
    while (next(e) == 1) got.push_back(e);
    return got;
  }
};

Model fill(PStore& s, std::int64_t n = 160) {
  Model m;
  std::mt19937 rng(11);
  for (std::int64_t i = 0; i < n; ++i) {
    if (rng() % 3 == 0) continue;
    EXPECT_EQ(s.put(i, i * 10), success_k);
    m[i] = s.form.map ? i * 10 : 0;
  }
  for (std::int64_t i = 0; i < n; i += 9) {
    if (m.erase(i) != 0) {
      EXPECT_EQ(s.erase(i), success_k);
    }
  }
  return m;
}

Model keys_only(const Model& m) {
  Model k;
  for (const auto& kv : m) k[kv.first] = 0;
  return k;
}

TEST(PartitionedOrderedCursor, WalksFollowTheSortedModel) {
  struct Bounds {
    std::int64_t start, stop;
  };
  const Bounds bounds[] = {{-1, -1}, {40, -1}, {-1, 100}, {41, 120}, {70, 70}, {120, 30}, {500, -1}};
  for (const auto& f : all_partitioned_forms) {
    SCOPED_TRACE(form_name(f));
    PStore s(f);
    Model m = fill(s);
    for (const Bounds& b : bounds) {
      SCOPED_TRACE(testing::Message() << b.start << ".." << b.stop);
      EXPECT_EQ(Cursor(s, b.start, b.stop).all(), model_window(m, b.start, b.stop, -1));
    }
    // A map cursor without a value output produces keys only.
    EXPECT_EQ(Cursor(s, -1, -1, false).all(), model_window(keys_only(m), -1, -1, -1));
    // A start and a stop equal to present keys: the first included, the
    // second not.
    const std::int64_t first = m.begin()->first, last = m.rbegin()->first;
    EXPECT_EQ(Cursor(s, first, last).all(), model_window(m, first, last, -1));
  }
}

// Between steps: the next key erased, keys inserted above the position (in
// the same and other partitions), everything in the window erased. A key
// written or erased while the walk runs may or may not be seen; the walk
// stays ascending without repeats, produces every key present throughout,
// and nothing that was never present.
TEST(PartitionedOrderedCursor, ChangesBetweenStepsKeepOrderAndStableKeys) {
  for (const auto& f : all_partitioned_forms) {
    SCOPED_TRACE(form_name(f));
    PStore s(f);
    Model m = fill(s);
    Cursor c(s, -1, -1);
    std::pair<std::int64_t, std::int64_t> e;
    Entries got;
    for (int i = 0; i < 10; ++i) {
      ASSERT_EQ(c.next(e), 1);
      got.push_back(e);
    }
    const std::int64_t pos = got.back().first;
    Model ever = m, stable = m;
    auto it = m.upper_bound(pos);
    ASSERT_NE(it, m.end());
    const std::int64_t it_key = it->first;
    EXPECT_EQ(s.erase(it_key), success_k);
    stable.erase(it_key);
    std::int64_t added = 0;
    for (std::int64_t k = pos + 1; added < 4 && k < 400; ++k) {
      if (m.count(k) != 0) continue;
      ASSERT_EQ(s.put(k, k * 10), success_k);
      ever[k] = f.map ? k * 10 : 0;
      ++added;
    }
    for (const auto& entry : c.all()) got.push_back(entry);
    EXPECT_EQ(got.front().first, m.begin()->first);
    for (std::size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1].first, got[i].first);
    for (const auto& [k, v] : got) {
      ASSERT_EQ(ever.count(k), 1u) << k << " was never present";
      EXPECT_EQ(v, ever[k]);
    }
    Model produced;
    for (const auto& [k, v] : got) produced[k] = v;
    for (const auto& [k, v] : stable) EXPECT_EQ(produced.count(k), 1u) << k << " stayed but was not produced";

    // All keys of the window erased between two steps: what follows was
    // present at open, in order, and then the walk ends.
    Cursor d(s, -1, -1);
    ASSERT_EQ(d.next(e), 1);
    Model present = ever;
    present.erase(it_key);
    for (std::int64_t k = e.first + 1; k < 400; ++k) (void)s.erase(k);
    std::int64_t last = e.first;
    for (const auto& [k, v] : d.all()) {
      EXPECT_GT(k, last);
      EXPECT_EQ(present.count(k), 1u) << k << " was not present at open";
      last = k;
    }
    EXPECT_EQ(d.next(e), 0);
  }
}

// A map cursor stepped for keys alone and then for items: no key lost or
// repeated where it switches, every value the key's.
TEST(PartitionedOrderedCursor, KeysThenItemsOnOneCursor) {
  for (const auto& f : all_partitioned_forms) {
    if (!f.map) continue;
    SCOPED_TRACE(form_name(f));
    PStore s(f);
    const Model m = fill(s);
    Cursor c(s, -1, -1, false);
    Entries got;
    std::pair<std::int64_t, std::int64_t> e;
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(c.next(e), 1);
      got.push_back({e.first, m.at(e.first)});
    }
    c.with_value = true;
    for (const auto& entry : c.all()) got.push_back(entry);
    EXPECT_EQ(got, model_window(m, -1, -1, -1));
  }
}

// Once every run is ended and empty the cursor answers no entry for ever,
// even for keys added later above its position; a partition whose fill met
// the end of the window is not looked at again, while one whose run still
// holds keys goes on.
TEST(PartitionedOrderedCursor, DrainedCursorNeverLooksAgain) {
  for (const auto& f : all_partitioned_forms) {
    SCOPED_TRACE(form_name(f));
    std::pair<std::int64_t, std::int64_t> e;
    {
      PStore s(f);
      Cursor empty(s, -1, -1);
      ASSERT_EQ(s.put(5, 50), success_k);
      EXPECT_EQ(empty.next(e), 0);
      EXPECT_EQ(empty.next(e), 0);
    }
    {
      PStore s(f);
      ASSERT_EQ(s.put(10, 100), success_k);
      Cursor c(s, -1, -1);
      ASSERT_EQ(c.next(e), 1);
      EXPECT_EQ(e.first, 10);
      ASSERT_EQ(s.put(20, 200), success_k);
      EXPECT_EQ(c.next(e), 0) << "a drained cursor produced a key added after it drained";
    }
    {
      // Keys in one partition only: a key added later to another partition
      // (ended at open) is not produced; the rest of the first is.
      PStore s(f);
      const unsigned p = partition_of_index(100);
      const std::int64_t a = 100, b = index_in_partition(p, 101);
      ASSERT_EQ(s.put(a, 1), success_k);
      ASSERT_EQ(s.put(b, 1), success_k);
      Cursor c(s, -1, -1);
      ASSERT_EQ(c.next(e), 1);
      EXPECT_EQ(e.first, a);
      const std::int64_t other = index_in_partition((p + 3) % partition_count, a + 1);
      ASSERT_EQ(s.put(other, 1), success_k);
      Entries rest;
      while (c.next(e) == 1) rest.push_back({e.first, 0});
      EXPECT_EQ(rest, (Entries{{b, 0}}));
    }
  }
}

// The n-th allocation of an open or a step fails: 12 with no cursor, or 12
// with the cursor in place, so retrying the step yields the same key.
TEST(PartitionedOrderedCursor, AllocationFailureAnswersTwelveAndKeepsThePlace) {
  for (const auto& f : all_partitioned_forms) {
    SCOPED_TRACE(form_name(f));
    PStore s(f);
    Model m = fill(s, 60);
    for (std::uint64_t n = 1; n < 200; ++n) {
      Key a = test::ord_key(7);
      fail_allocation_after(n);
      const HandleResult r = s.ops.cursor_open(s.h, &a, nullptr);
      fail_allocation_after(0);
      destroy_key(a);
      if (r.status == success_k) {
        s.ops.cursor_close(&s.guard, r.handle);
        break;
      }
      EXPECT_EQ(r.status, out_of_memory_heap_k);
      EXPECT_EQ(r.handle, nullptr);
    }
    // Every step fails at its n-th allocation, for n = 1, 2, ... until a
    // whole walk needs no n-th allocation in any step.
    for (std::uint64_t n = 1;; ++n) {
      Cursor c(s, -1, -1);
      Entries got;
      std::pair<std::int64_t, std::int64_t> e;
      bool failed_once = false;
      for (;;) {
        int r = c.next(e, n);
        if (r == -out_of_memory_heap_k) {
          failed_once = true;
          r = c.next(e);
        }
        if (r != 1) {
          EXPECT_EQ(r, 0);
          break;
        }
        got.push_back(e);
      }
      EXPECT_EQ(got, model_window(m, -1, -1, -1)) << n;
      if (!failed_once) break;
      ASSERT_LT(n, 10u);
    }
    // A step whose fill fails at every allocation in turn after a key was
    // erased: the walk yields the same keys as without failures, the erased
    // one perhaps (it may have been fetched before it went).
    {
      Cursor c(s, -1, -1);
      std::pair<std::int64_t, std::int64_t> e;
      ASSERT_EQ(c.next(e), 1);
      Model rest = m;
      rest.erase(rest.begin());
      const std::int64_t gone = rest.begin()->first;
      ASSERT_EQ(s.erase(gone), success_k);
      Entries got;
      for (std::uint64_t n = 1;; ++n) {
        const int r = c.next(e, n);
        if (r == 1) {
          got.push_back(e);
          break;
        }
        ASSERT_EQ(r, -out_of_memory_heap_k);
      }
      for (const auto& entry : c.all()) got.push_back(entry);
      Model without = rest;
      without.erase(gone);
      if (got != model_window(rest, -1, -1, -1)) {
        EXPECT_EQ(got, model_window(without, -1, -1, -1));
      }
      ASSERT_EQ(s.put(gone, gone * 10), success_k);
    }
  }
}

// Writers keep changing keys of the window while cursors walk it: every
// walk is strictly ascending, and keys no writer touches are all produced.
TEST(PartitionedOrderedCursor, ConcurrentWritersKeepOrderAndStableKeys) {
  for (const auto& f : all_partitioned_forms) {
    SCOPED_TRACE(form_name(f));
    test::run_with_watchdog(test::default_watchdog_bound, [&] {
      PStore s(f);
      // Stable keys are multiples of 4; writers churn the others.
      for (std::int64_t i = 0; i < 400; i += 4) ASSERT_EQ(s.put(i, i), success_k);
      std::atomic<bool> stop{false};
      std::thread writer([&] {
        std::mt19937 rng(3);
        while (!stop.load()) {
          const std::int64_t k = static_cast<std::int64_t>(rng() % 400) | 1;
          if (rng() % 2 == 0) {
            (void)s.put(k, k);
          } else {
            (void)s.erase(k);
          }
        }
      });
      for (int walk = 0; walk < 20; ++walk) {
        Cursor c(s, -1, -1);
        std::pair<std::int64_t, std::int64_t> e;
        std::int64_t last = -1, stable = 0;
        while (c.next(e) == 1) {
          EXPECT_GT(e.first, last);
          last = e.first;
          if (e.first % 4 == 0) ++stable;
          if (f.map) {
            EXPECT_EQ(e.second, e.first);
          }
        }
        EXPECT_EQ(stable, 100);
      }
      stop.store(true);
      writer.join();
    });
  }
}

}  // namespace
}  // namespace vk
