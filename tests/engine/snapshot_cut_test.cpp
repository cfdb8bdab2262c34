// One snapshot across 'locked' stamped stores: the publication words alone
// (marks, readings, the hold a reader asks for), then group commits over
// two stores of every stamped 'locked' map record racing readers that open,
// reset and renew participants on both and must see each group whole or not
// at all.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/ops_record.h"
#include "engine/common/snapshot_cut.h"
#include "tests/engine/fake_host.h"
#include "tests/engine/watchdog.h"

namespace vk {
namespace {

using test::run_with_watchdog;

// --- the words --------------------------------------------------------------------

struct Words {
  PublicationWord w[3];
  auto at() {
    return [this](std::uint64_t i) -> PublicationWord* { return i == 1 ? nullptr : &w[i]; };
  }
};

TEST(SnapshotCut, ReadingsSeeRunningAndBegunPasses) {
  Words s;
  const CutReading idle = read_cut(3, s.at());
  EXPECT_TRUE(idle.quiet);
  begin_group_publication(3, s.at());
  const CutReading running = read_cut(3, s.at());
  EXPECT_FALSE(running.quiet);
  EXPECT_FALSE(brackets_cut(running, running));
  end_group_publication(3, s.at());
  const CutReading after = read_cut(3, s.at());
  EXPECT_TRUE(after.quiet);
  // A whole pass between two readings is caught by its count alone.
  EXPECT_FALSE(brackets_cut(idle, after));
  EXPECT_TRUE(brackets_cut(after, read_cut(3, s.at())));
  // The null entry is a store without a word: never marked.
  EXPECT_EQ(after.passes, 2u);
}

TEST(SnapshotCut, OverlappingPassesOnOneWordKeepItRunning) {
  // A group's publication ends each store's writer hold, so the next group
  // may mark a word before the last one has unmarked it.
  Words s;
  begin_group_publication(3, s.at());
  begin_group_publication(3, s.at());
  end_group_publication(3, s.at());
  EXPECT_FALSE(read_cut(3, s.at()).quiet);
  end_group_publication(3, s.at());
  const CutReading after = read_cut(3, s.at());
  EXPECT_TRUE(after.quiet);
  EXPECT_EQ(after.passes, 4u);
  EXPECT_EQ(s.w[0].bits.load() & publication_request_mask, 0u);
}

TEST(SnapshotCut, SettleRegistersOnceWhenNothingRuns) {
  Words s;
  int renewals = 0;
  settle_cut(3, s.at(), [&] { ++renewals; });
  EXPECT_EQ(renewals, 1);
  EXPECT_EQ(s.w[0].bits.load() & publication_request_mask, 0u);
}

TEST(SnapshotCut, SettleRetriesWhileGroupsKeepBeginning) {
  // Each registration sees a new pass begin and end, as if a group had
  // published in the middle of it; after a few such rounds the reader asks
  // for a hold, and a group may not begin while it stands.
  Words s;
  int renewals = 0;
  bool refused_while_held = false;
  settle_cut(3, s.at(), [&] {
    ++renewals;
    if ((s.w[2].bits.load() & publication_request_mask) != 0) {
      refused_while_held = !cut_detail::try_mark(s.w[2]);
      return;
    }
    begin_group_publication(3, s.at());
    end_group_publication(3, s.at());
  });
  EXPECT_EQ(renewals, attempts_before_request + 1);
  EXPECT_TRUE(refused_while_held);
  for (PublicationWord& w : s.w) EXPECT_EQ(w.bits.load() & ~(~std::uint64_t{0} << publication_count_shift), 0u);
}

TEST(SnapshotCut, GroupMeetingAHoldUnmarksWhatItMarkedAndWaits) {
  Words s;
  s.w[2].bits.fetch_add(publication_request_unit);  // a reader holds the last word
  std::atomic<bool> begun{false};
  run_with_watchdog(test::default_watchdog_bound, [&] {
    std::thread group([&] {
      begin_group_publication(3, s.at());
      begun = true;
      end_group_publication(3, s.at());
    });
    // While the group waits, the word it could mark shows no running pass,
    // so a reader holding the other word is never stuck behind it.
    for (int i = 0; i < 200 && !begun; ++i) {
      EXPECT_EQ(s.w[0].bits.load() & publication_running_mask, 0u);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_FALSE(begun);
    s.w[2].bits.fetch_sub(publication_request_unit);
    group.join();
  });
  EXPECT_TRUE(begun);
  EXPECT_TRUE(read_cut(3, s.at()).quiet);
}

// --- group commits against readers -------------------------------------------------

// The stamped 'locked' map records: (kind, level).
struct Family {
  std::uint64_t kind;
  int level;
  const OpsRecord& ops() const { return *choose_ops_record(kind, level, false); }
};

std::string family_name(const testing::TestParamInfo<Family>& info) {
  static const char* levels[] = {"", "Snapshot", "Serializable", "Strict"};
  return std::string(info.param.kind == kind_sorted_map ? "SortedMap" : "HashMap") + levels[info.param.level];
}

class GroupCut : public testing::TestWithParam<Family> {
 protected:
  void SetUp() override { fake::reset_fake_host(); }
};

struct TwoStores {
  const OpsRecord& ops;
  void* h[2];
  PublicationWord word[2];

  explicit TwoStores(const OpsRecord& o) : ops(o) {
    for (void*& x : h) x = ops.create(&key_layouts[2]).handle;
  }
  ~TwoStores() {
    for (void* x : h) ops.destroy(nullptr, x);
  }
  auto words() {
    return [this](std::uint64_t i) { return &word[i]; };
  }
};

void txn_put_int(const OpsRecord& ops, void* ph, std::int64_t k, std::int64_t v) {
  Key key = make_int_key(k);
  Value value = make_int64_variant(v);
  ASSERT_EQ(ops.txn_put(nullptr, ph, key, &value), success_k);
  destroy_key(key);
  destroy_value(value);
}

std::int64_t txn_get_int(const OpsRecord& ops, void* ph, std::int64_t k) {
  Key key = make_int_key(k);
  ValueResult r = ops.txn_get(nullptr, ph, key);
  destroy_key(key);
  const std::int64_t v = r.status == success_k ? r.value.payload.i : -1;
  if (r.status == success_k) destroy_value(r.value);
  return v;
}

// A group commit of both participants as the module runs it; false when
// validation refused.
bool commit_group(TwoStores& s, void* const ph[2], bool mark) {
  for (int i = 0; i < 2; ++i) {
    if (s.ops.txn_stage(nullptr, ph[i]) != success_k) {
      for (int j = 0; j < i; ++j) (void)s.ops.txn_unstage(nullptr, ph[j]);
      return false;
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (s.ops.txn_validate(nullptr, ph[i]) != success_k) {
      for (int j = 0; j < i; ++j) s.ops.txn_release(nullptr, ph[j]);
      for (int j = 0; j < 2; ++j) (void)s.ops.txn_unstage(nullptr, ph[j]);
      return false;
    }
  }
  if (mark) begin_group_publication(2, s.words());
  s.ops.txn_publish(nullptr, ph[0]);
  std::this_thread::yield();  // widen the window a reader could straddle
  s.ops.txn_publish(nullptr, ph[1]);
  if (mark) end_group_publication(2, s.words());
  return true;
}

// Writers commit groups that set key 0 of both stores to one number;
// readers take snapshots over both, by each way a transaction does, and
// count the reads that see the stores differ. Returns (torn, reads).
std::pair<std::uint64_t, std::uint64_t> race(TwoStores& s, bool use_words, std::chrono::milliseconds span) {
  void* seed[2];
  for (int i = 0; i < 2; ++i) seed[i] = s.ops.txn_open(s.h[i]).handle;
  txn_put_int(s.ops, seed[0], 0, 0);
  txn_put_int(s.ops, seed[1], 0, 0);
  EXPECT_TRUE(commit_group(s, seed, false));
  for (void* p : seed) s.ops.txn_close(nullptr, p);

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> torn{0}, reads{0};
  std::atomic<std::int64_t> next{1};
  auto take = [&](void* const ph[2], auto&& register_all) {
    if (!use_words) {
      register_all();
      return;
    }
    const CutReading before = read_cut(2, s.words());
    register_all();
    if (!brackets_cut(before, read_cut(2, s.words()))) {
      settle_cut(2, s.words(), [&] {
        for (int i = 0; i < 2; ++i) s.ops.txn_renew_snapshot(ph[i]);
      });
    }
  };
  auto check = [&](void* const ph[2]) {
    if (txn_get_int(s.ops, ph[0], 0) != txn_get_int(s.ops, ph[1], 0)) ++torn;
    ++reads;
  };
  run_with_watchdog(std::chrono::seconds(120), [&] {
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
      threads.emplace_back([&] {
        while (!stop) {
          void* ph[2];
          for (int i = 0; i < 2; ++i) ph[i] = s.ops.txn_open(s.h[i]).handle;
          const std::int64_t n = next++;
          txn_put_int(s.ops, ph[0], 0, n);
          txn_put_int(s.ops, ph[1], 0, n);
          (void)commit_group(s, ph, use_words);
          for (void* p : ph) s.ops.txn_close(nullptr, p);
        }
      });
    }
    for (int r = 0; r < 2; ++r) {
      threads.emplace_back([&, r] {
        void* kept[2];
        for (int i = 0; i < 2; ++i) kept[i] = s.ops.txn_open(s.h[i]).handle;
        for (std::uint64_t round = 0; !stop; ++round) {
          if (r == 0) {  // fresh participants
            void* ph[2];
            take(ph, [&] {
              for (int i = 0; i < 2; ++i) ph[i] = s.ops.txn_open(s.h[i]).handle;
            });
            check(ph);
            for (void* p : ph) s.ops.txn_close(nullptr, p);
          } else if (round % 2 == 0) {  // reset
            take(kept, [&] {
              for (void* p : kept) (void)s.ops.txn_reset(nullptr, p);
            });
            check(kept);
          } else {  // a read-only group commit, then a renewal
            (void)commit_group(s, kept, use_words);
            if (use_words) {
              settle_cut(2, s.words(), [&] {
                for (void* p : kept) s.ops.txn_renew_snapshot(p);
              });
            }
            check(kept);
          }
        }
        for (void* p : kept) s.ops.txn_close(nullptr, p);
      });
    }
    std::this_thread::sleep_for(span);
    // A loaded machine can keep the readers from finishing a read within
    // the span; the race goes on until one has (the watchdog bounds it).
    test::spin_until([&] { return reads.load() != 0; });
    stop = true;
    for (std::thread& t : threads) t.join();
  });
  return {torn.load(), reads.load()};
}

TEST_P(GroupCut, EveryGroupIsSeenWholeOrNotAtAll) {
  TwoStores s(GetParam().ops());
  ASSERT_NE(s.ops.txn_renew_snapshot, nullptr);
  const auto [torn, reads] = race(s, true, std::chrono::milliseconds(300));
  EXPECT_GT(reads, 0u);
  EXPECT_EQ(torn, 0u) << "of " << reads << " reads";
}

TEST_P(GroupCut, RenewalMovesTheSnapshotToTheLatestCommit) {
  TwoStores s(GetParam().ops());
  void* reader = s.ops.txn_open(s.h[0]).handle;
  EXPECT_EQ(txn_get_int(s.ops, reader, 5), -1);
  void* writer = s.ops.txn_open(s.h[0]).handle;
  txn_put_int(s.ops, writer, 5, 50);
  ASSERT_EQ(s.ops.txn_stage(nullptr, writer), success_k);
  ASSERT_EQ(s.ops.txn_commit(nullptr, writer), success_k);
  EXPECT_EQ(txn_get_int(s.ops, reader, 5), -1);  // still the old snapshot
  s.ops.txn_renew_snapshot(reader);
  EXPECT_EQ(txn_get_int(s.ops, reader, 5), 50);
  s.ops.txn_close(nullptr, writer);
  s.ops.txn_close(nullptr, reader);
}

INSTANTIATE_TEST_SUITE_P(StampedLockedMaps, GroupCut,
                         testing::Values(Family{kind_hash_map, 1}, Family{kind_hash_map, 2},
                                         Family{kind_hash_map, 3}, Family{kind_sorted_map, 1},
                                         Family{kind_sorted_map, 2}, Family{kind_sorted_map, 3}),
                         family_name);

// Only the stamped 'locked' records fill the renewal: their groups are the
// ones that publish into several stores at once.
TEST(SnapshotCut, OnlyStampedLockedRecordsRenew) {
  for (const OpsRecord* r : ops_records) {
    const bool stamped = std::string(r->isolation) != "monotonic_atomic_view" &&
                         std::string(r->isolation) != "read_committed";
    const bool locked = std::string(r->sharing) == "locked";
    EXPECT_EQ(r->txn_renew_snapshot != nullptr, stamped && locked) << r->isolation << " " << r->sharing;
  }
}

}  // namespace
}  // namespace vk
