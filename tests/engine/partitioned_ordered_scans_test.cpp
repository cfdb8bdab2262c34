// Scans of the partitioned ordered stores through the eight partitioned
// operations tables: store and participant scans against a sorted model with
// keys spread over all sixteen partitions (key order for every bound case,
// limits keeping the least keys, pending writes and erases), serializable
// read recording at partition boundaries, reads after stage that must not
// break commit or rollback, and allocation failure at every allocation of a
// scan answering 12 rather than a short list; windows edged by runs no
// reader sees over unevenly filled partitions.
#include "engine/ordered/partitioned_ordered_scans.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>

#include "engine/common/memory.h"
#include "tests/engine/fake_host.h"
#include "tests/engine/partitioned_ordered_test_store.h"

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

struct Window {
  std::int64_t start, stop, limit;
};

const Window windows[] = {
    {-1, -1, -1}, {-1, -1, 7},  {-1, -1, 0},  {50, -1, -1}, {50, -1, 5},  {-1, 120, -1},
    {-1, 120, 3}, {40, 160, -1}, {40, 160, 9}, {77, 77, -1}, {150, 60, -1}, {500, -1, -1},
};

// Keys 0..199 spread over every partition, some erased.
Model fill(PStore& s) {
  Model m;
  std::mt19937 rng(7);
  for (std::int64_t i = 0; i < 200; ++i) {
    if (rng() % 3 == 0) continue;
    EXPECT_EQ(s.put(i, i * 10), success_k);
    m[i] = s.form.map ? i * 10 : 0;
  }
  for (std::int64_t i = 0; i < 200; i += 11) {
    if (m.erase(i) != 0) {
      EXPECT_EQ(s.erase(i), success_k);
    }
  }
  // Routing is keyed per process: make sure every partition holds a key.
  for (unsigned p = 0; p < partition_count; ++p) {
    const std::int64_t i = index_in_partition(p);
    EXPECT_EQ(s.put(i, i * 10), success_k);
    m[i] = s.form.map ? i * 10 : 0;
  }
  std::set<unsigned> parts;
  for (const auto& kv : m) parts.insert(partition_of_index(kv.first));
  EXPECT_EQ(parts.size(), partition_count);
  return m;
}

TEST(PartitionedOrderedScans, StoreAndParticipantScansFollowTheSortedModel) {
  for (const auto& f : all_partitioned_forms) {
    SCOPED_TRACE(form_name(f));
    PStore s(f);
    Model m = fill(s);
    for (const Window& w : windows) {
      SCOPED_TRACE(testing::Message() << w.start << ".." << w.stop << " limit " << w.limit);
      auto [st, got] = s.scan(w.start, w.stop, w.limit);
      EXPECT_EQ(st, success_k);
      EXPECT_EQ(got, model_window(m, w.start, w.stop, w.limit));
    }
    // A participant's own writes and erases, over the committed state.
    void* ph = s.open();
    Model mine = m;
    for (std::int64_t i = 1; i < 200; i += 7) {
      if (mine.count(i) != 0) {
        EXPECT_EQ(s.txn_erase(ph, i), success_k);
        mine.erase(i);
      } else {
        EXPECT_EQ(s.txn_put(ph, i, i + 5000), success_k);
        mine[i] = f.map ? i + 5000 : 0;
      }
    }
    for (std::int64_t i = 3; i < 200; i += 13) {
      if (mine.count(i) != 0 && f.map) {
        EXPECT_EQ(s.txn_put(ph, i, i + 9000), success_k);
        mine[i] = i + 9000;
      }
    }
    for (const Window& w : windows) {
      SCOPED_TRACE(testing::Message() << "txn " << w.start << ".." << w.stop << " limit " << w.limit);
      auto [st, got] = s.scan(w.start, w.stop, w.limit, ph);
      EXPECT_EQ(st, success_k);
      EXPECT_EQ(got, model_window(mine, w.start, w.stop, w.limit));
      EXPECT_EQ(s.scan(w.start, w.stop, w.limit).second, model_window(m, w.start, w.stop, w.limit));
    }
    s.close(ph);
  }
}

// Windows that start, stop or run out inside runs a reader cannot see
// (erase markers kept for a registered reader, versions committed after a
// snapshot, pending erases over both, pending writes inside them), over
// partitions that hold nothing or run out long before the others, with
// limits below and above one partition's share.
TEST(PartitionedOrderedScans, WindowsEdgedByDeadRunsAndUnevenPartitions) {
  const std::int64_t starts[] = {-1, 149, 150, 200, 259, 260};
  const std::int64_t stops[] = {-1, 150, 200, 260, 261};
  const std::int64_t limits[] = {-1, 1, 3, 40, 1000};
  for (const auto& f : all_partitioned_forms) {
    SCOPED_TRACE(form_name(f));
    PStore s(f);
    const unsigned full = partition_of_index(0);
    const unsigned early = (full + 5) % partition_count;
    const unsigned lone = (full + 11) % partition_count;
    // One partition full, one whose keys end at 100, one with a single key;
    // the other thirteen stay empty.
    const auto kept = [&](std::int64_t i) {
      const unsigned q = partition_of_index(i);
      return q == full || (q == early && i < 100) || (q == lone && i == index_in_partition(lone, 120));
    };
    Model before;
    for (std::int64_t i = 0; i < 300; ++i) {
      if (!kept(i)) continue;
      ASSERT_EQ(s.put(i, i * 10), success_k);
      before[i] = f.map ? i * 10 : 0;
    }
    void* old = s.open();
    Model now = before;
    for (std::int64_t i = 150; i < 260; ++i) {
      if (now.erase(i) != 0) {
        ASSERT_EQ(s.erase(i), success_k);
      }
    }
    for (std::int64_t i = 260; i < 300; i += 3) {
      ASSERT_EQ(s.put(i, i * 10 + 1), success_k);
      now[i] = f.map ? i * 10 + 1 : 0;
    }
    void* mine = s.open();
    Model pending = now;
    for (std::int64_t i = 100; i < 160; i += 2) {
      if (pending.erase(i) != 0) {
        ASSERT_EQ(s.txn_erase(mine, i), success_k);
      }
    }
    for (std::int64_t i = 170; i < 180; ++i) {
      ASSERT_EQ(s.txn_put(mine, i, i + 7000), success_k);
      pending[i] = f.map ? i + 7000 : 0;
    }
    // read_committed reads the newest committed state, whatever it opened on.
    const Model& seen_by_old = f.level == 0 ? now : before;
    for (std::int64_t a : starts) {
      for (std::int64_t b : stops) {
        for (std::int64_t limit : limits) {
          SCOPED_TRACE(testing::Message() << a << ".." << b << " limit " << limit);
          auto [st, got] = s.scan(a, b, limit);
          EXPECT_EQ(st, success_k);
          EXPECT_EQ(got, model_window(now, a, b, limit));
          auto [st_old, got_old] = s.scan(a, b, limit, old);
          EXPECT_EQ(st_old, success_k);
          EXPECT_EQ(got_old, model_window(seen_by_old, a, b, limit));
          auto [st_mine, got_mine] = s.scan(a, b, limit, mine);
          EXPECT_EQ(st_mine, success_k);
          EXPECT_EQ(got_mine, model_window(pending, a, b, limit));
        }
      }
    }
    s.close(mine);
    s.close(old);
  }
}

// Scans append: entries before the call stay, and count towards the limit.
TEST(PartitionedOrderedScans, AppendsAndCountsEarlierEntriesTowardsTheLimit) {
  for (const auto& f : all_partitioned_forms) {
    SCOPED_TRACE(form_name(f));
    PStore s(f);
    Model m = fill(s);
    PairList out;
    ASSERT_EQ(s.ops.scan(&s.guard, s.h, nullptr, nullptr, 3, &out), success_k);
    ASSERT_EQ(s.ops.scan(&s.guard, s.h, nullptr, nullptr, 5, &out), success_k);
    Entries got = PStore::entries_of(out, f.map);
    Entries want = model_window(m, -1, -1, 3);
    Entries more = model_window(m, -1, -1, 2);
    want.insert(want.end(), more.begin(), more.end());
    EXPECT_EQ(got, want);
    pair_list_destroy(out);
  }
}

// After stage a serializable scan reads partitions the participant never
// wrote; commit and rollback must still succeed, and the reads are checked.
TEST(PartitionedOrderedScans, SerializableScanAfterStageKeepsCommitAndRollbackWorking) {
  for (const auto& f : all_partitioned_forms) {
    if (f.level == 0) continue;
    for (int bounds = 0; bounds < 3; ++bounds) {
      SCOPED_TRACE(form_name(f) + " bounds " + std::to_string(bounds));
      const std::int64_t start = bounds == 1 ? 10 : -1;
      const std::int64_t stop = bounds == 2 ? 150 : -1;
      for (bool roll_back : {false, true}) {
        PStore s(f);
        Model m = fill(s);
        void* ph = s.open();
        EXPECT_EQ(s.txn_put(ph, 1000, 1), success_k);
        ASSERT_EQ(s.stage(ph), success_k);
        auto [st, got] = s.scan(start, stop, -1, ph);
        EXPECT_EQ(st, success_k);
        EXPECT_EQ(got, model_window(m, start, stop, -1));
        if (roll_back) {
          EXPECT_EQ(s.unstage(ph), success_k);
          EXPECT_EQ(s.txn_put(ph, 1001, 1), success_k);
          ASSERT_EQ(s.stage(ph), success_k);
        }
        EXPECT_EQ(s.commit(ph), success_k);
        EXPECT_EQ(s.scan(1000, -1).second.size(), roll_back ? 2u : 1u);
        // Staged, scanned, then a conflicting commit elsewhere: refused. A
        // set erases key 20 when it holds it, since adding a member already
        // present would change nothing.
        ASSERT_EQ(s.stage(ph), success_k);
        (void)s.scan(start, stop, -1, ph);
        if (!f.map && m.count(20) != 0) {
          EXPECT_EQ(s.erase(20), success_k);
        } else {
          EXPECT_EQ(s.put(20, 1), success_k);
        }
        const Status c = s.commit(ph);
        if (f.level == 1) {
          EXPECT_EQ(c, success_k);
        } else {
          // A point read of key 20 (when present) or the window around it.
          EXPECT_TRUE(c == read_conflict_k || c == phantom_conflict_k) << c;
          EXPECT_EQ(s.unstage(ph), success_k);
        }
        s.close(ph);
      }
    }
  }
}

// What a serializable bounded scan records, per partition: a partition with
// no key at or after start records [start, open end); one whose next key
// lies beyond stop records the window only up to that key.
TEST(PartitionedOrderedScans, SerializableRecordingFollowsEachPartitionsNextKey) {
  for (const auto& f : all_partitioned_forms) {
    if (f.level < 2) continue;
    SCOPED_TRACE(form_name(f));
    const unsigned empty_p = partition_of_index(1000);
    const unsigned held_p = (empty_p + 1) % partition_count;
    const std::int64_t held = index_in_partition(held_p, 300);
    const std::int64_t beyond_held = index_in_partition(held_p, held + 1);
    const std::int64_t beyond_empty = index_in_partition(empty_p, 400);
    struct Case {
      std::int64_t commit_key;
      Status want;
    };
    const Case cases[] = {{beyond_empty, phantom_conflict_k}, {beyond_held, success_k}};
    for (const Case& c : cases) {
      PStore s(f);
      ASSERT_EQ(s.put(held, 1), success_k);
      void* ph = s.open();
      auto [st, got] = s.scan(100, 200, -1, ph);
      EXPECT_EQ(st, success_k);
      EXPECT_TRUE(got.empty());
      EXPECT_EQ(s.put(c.commit_key, 1), success_k);
      EXPECT_EQ(s.stage(ph), c.want) << c.commit_key;
      s.close(ph);
    }
    // A limit reached at the first key: its partition records nothing
    // beyond it, the others keep their windows up to their next keys.
    {
      const std::int64_t least = 100;
      const unsigned lp = partition_of_index(least);
      const unsigned op = (lp + 5) % partition_count;
      const std::int64_t between = index_in_partition(op, least + 1);
      const std::int64_t other = index_in_partition(op, between + 1);
      const Case limit_cases[] = {
          {index_in_partition(lp, least + 1), success_k},
          {between, phantom_conflict_k},
          {index_in_partition(op, other + 1), success_k},
          {index_in_partition((lp + 9) % partition_count, 60), phantom_conflict_k},
      };
      for (const Case& c : limit_cases) {
        PStore s(f);
        ASSERT_EQ(s.put(least, 1), success_k);
        ASSERT_EQ(s.put(other, 1), success_k);
        void* ph = s.open();
        auto [st, got] = s.scan(50, -1, 1, ph);
        EXPECT_EQ(st, success_k);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].first, least);
        EXPECT_EQ(s.put(c.commit_key, 1), success_k);
        EXPECT_EQ(s.stage(ph), c.want) << c.commit_key;
        s.close(ph);
      }
    }
    // A stop-only scan marks every partition without keys wholly read, and
    // with neither bound every partition is: any later commit conflicts.
    for (int bounds = 0; bounds < 2; ++bounds) {
      PStore s(f);
      ASSERT_EQ(s.put(held, 1), success_k);
      void* ph = s.open();
      (void)s.scan(-1, bounds == 0 ? 50 : -1, -1, ph);
      EXPECT_EQ(s.put(beyond_held, 1), success_k);
      EXPECT_EQ(s.stage(ph), phantom_conflict_k);
      s.close(ph);
    }
  }
}

// Every allocation of a scan failing in turn: 12, or the whole answer.
TEST(PartitionedOrderedScans, AllocationFailureAnswersTwelveNeverAShortList) {
  for (const auto& f : all_partitioned_forms) {
    SCOPED_TRACE(form_name(f));
    PStore s(f);
    Model m = fill(s);
    void* ph = s.open();
    for (bool txn : {false, true}) {
      for (const Window& w : {Window{-1, -1, -1}, Window{30, 170, -1}, Window{-1, 90, 20}}) {
        bool finished = false;
        for (std::uint64_t n = 1; n < 5000 && !finished; ++n) {
          auto [st, got] = s.scan(w.start, w.stop, w.limit, txn ? ph : nullptr, n);
          if (st == success_k) {
            EXPECT_EQ(got, model_window(m, w.start, w.stop, w.limit)) << n;
            finished = true;
          } else {
            ASSERT_EQ(st, out_of_memory_heap_k) << n;
          }
        }
        EXPECT_TRUE(finished);
      }
    }
    s.close(ph);
  }
}

}  // namespace
}  // namespace vk
