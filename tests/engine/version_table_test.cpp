// Tests of version tables and stamped tables: what a reader stamp sees among
// a key's versions (whatever their order on the probe run, and with another
// key's versions interleaved), the (key, seq) and key-only insert rules,
// removal of one version past a tombstone, moving a stamped table with its own
// or a shared clock, and concurrent lookups (run under TSan).
#include "engine/hash/version_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/common/commit_clock.h"
#include "engine/hash/stamped_table.h"
#include "tests/engine/watchdog.h"

namespace vk {
namespace {

Key long_key(std::uint64_t i) {
  char buf[40];
  const int n = std::snprintf(buf, sizeof buf, "version-key-%08llu", static_cast<unsigned long long>(i));
  Key k;
  EXPECT_EQ(make_string_key(key_kind_str, buf, static_cast<std::size_t>(n), &k), success_k);
  return k;
}

// Key numbers whose home slot in a 32-slot table is the same as key 0's.
std::vector<std::uint64_t> colliding_keys(std::size_t n) {
  std::vector<std::uint64_t> out;
  Key k0 = long_key(0);
  const std::uint64_t home = hash_key(k0) & 31;
  destroy_key(k0);
  for (std::uint64_t i = 0; out.size() < n; ++i) {
    Key k = long_key(i);
    if ((hash_key(k) & 31) == home) out.push_back(i);
    destroy_key(k);
  }
  return out;
}

struct VersionRow {
  std::uint64_t key;
  SequenceNumber seq;
  Stamp stamp;
  std::uint8_t erased;
};

// Inserts a map version whose value is its stamp.
void insert_version(MapVersionTable& t, const VersionRow& v) {
  Key k = long_key(v.key);
  Value value = make_int64_variant(v.stamp);
  MapVersionEntry e = init_pending_version_map(k, value);
  e.seq = v.seq;
  e.erased = v.erased;
  e.stamp = v.stamp;
  ASSERT_EQ(map_table_insert_version(t, e), success_k);
}

int copies_of(const MapVersionTable& t, const Key& k) {
  int n = 0;
  table_probe_visit(t, k, hash_key(k), [&n](const MapVersionEntry&, std::uint64_t) {
    ++n;
    return false;
  });
  return n;
}

// Key k has versions at stamp 5 (present), 9 (erase marker) and a pending
// one; a colliding key has a version at 7 on the same run. Every insertion
// order must give the same answers.
TEST(VersionTable, WhatEachStampSees) {
  const std::vector<std::uint64_t> keys = colliding_keys(2);
  const std::uint64_t k_id = keys[0];
  std::array<VersionRow, 4> versions = {{
      {k_id, 1, 5, 0},
      {k_id, 2, 9, 1},
      {k_id, 3, pending_stamp, 0},
      {keys[1], 4, 7, 0},
  }};
  struct Case {
    Stamp at;
    Stamp visible;      // 0: nothing visible
    Stamp at_or_before; // 0: none
    bool newer;         // committed after `at`
  };
  const Case cases[] = {
      {4, 0, 0, true},
      {5, 5, 5, true},
      {7, 5, 5, true},
      {8, 5, 5, true},
      {9, 0, 9, false},
      {100, 0, 9, false},
      {latest_committed_stamp, 0, 9, false},
  };
  std::array<int, 4> order = {0, 1, 2, 3};
  do {
    MapVersionTable t;
    for (int i : order) insert_version(t, versions[static_cast<std::size_t>(i)]);
    Key k = long_key(k_id);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "order " << order[0] << order[1] << order[2] << order[3]
                                      << " at " << c.at);
      const MapVersionEntry* v = find_visible_version_hash_map(t, k, c.at);
      EXPECT_EQ(v == nullptr ? 0 : v->stamp, c.visible);
      if (v != nullptr) {
        EXPECT_EQ(v->value.payload.i, v->stamp);
      }
      const MapVersionEntry* b = find_version_at_or_before_hash_map(t, k, c.at);
      EXPECT_EQ(b == nullptr ? 0 : b->stamp, c.at_or_before);
      if (b != nullptr) {
        EXPECT_EQ(b->erased, b->stamp == 9 ? 1 : 0);
      }
      EXPECT_EQ(has_newer_committed_version_hash_map(t, k, c.at), c.newer);
    }
    destroy_key(k);
    destroy_version_table_hash_map(t);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(VersionTable, APendingVersionAloneIsSeenByNoReader) {
  MapVersionTable t;
  insert_version(t, {1, 1, pending_stamp, 0});
  Key k = long_key(1);
  EXPECT_EQ(find_visible_version_hash_map(t, k, latest_committed_stamp), nullptr);
  EXPECT_EQ(find_version_at_or_before_hash_map(t, k, latest_committed_stamp), nullptr);
  EXPECT_FALSE(has_newer_committed_version_hash_map(t, k, 0));
  EXPECT_FALSE(table_iterator_is_end(find_version_entry_hash_map(t, k)));
  destroy_key(k);
  destroy_version_table_hash_map(t);
}

TEST(VersionTable, StoreInsertsMatchKeyAndSequenceNumber) {
  MapVersionTable t;
  insert_version(t, {1, 8, pending_stamp, 0});
  insert_version(t, {1, 7, pending_stamp, 0});
  insert_version(t, {1, 7, 3, 0});  // same (key, seq): overwrites
  Key k = long_key(1);
  EXPECT_EQ(copies_of(t, k), 2);
  EXPECT_EQ(t.live_count, 2u);

  // (k, 8) sits in the home slot, so its removal leaves a tombstone in front
  // of (k, 7).
  const std::uint64_t home = hash_key(k) & (t.capacity - 1);
  EXPECT_EQ(find_version_by_seq_hash_map(t, k, 8).index, home);
  EXPECT_EQ(remove_version_by_ref_hash_map(t, k, 8), 1);
  EXPECT_EQ(remove_version_by_ref_hash_map(t, k, 8), 0);
  EXPECT_EQ(t.deleted_count, 1u);
  TableIterator<MapVersionEntry> it = find_version_by_seq_hash_map(t, k, 7);
  ASSERT_FALSE(table_iterator_is_end(it));
  EXPECT_EQ(table_iterator_entry(it).stamp, 3);
  EXPECT_EQ(find_version_entry_hash_map(t, k).index, it.index);
  EXPECT_EQ(find_visible_version_hash_map(t, k, 3), &table_iterator_entry(it));

  // Taking a version out hands it over whole and leaves a tombstone.
  MapVersionEntry out;
  EXPECT_TRUE(take_version(t, k, hash_key(k), 7, &out));
  EXPECT_TRUE(key_equal(out.key, k));
  EXPECT_EQ(out.value.payload.i, 3);
  EXPECT_EQ(t.live_count, 0u);
  EXPECT_EQ(t.deleted_count, 2u);
  EXPECT_FALSE(take_version(t, k, hash_key(k), 7, &out));
  table_entry_destroy(out);
  destroy_key(k);
  destroy_version_table_hash_map(t);
}

TEST(VersionTable, PendingUpsertKeepsOneEntryPerKey) {
  SetVersionTable t;
  for (std::uint8_t erased : {0, 1}) {
    Key k = long_key(1);
    SetVersionEntry e = init_pending_version_set(k);
    e.seq = 4 + erased;
    e.erased = erased;
    ASSERT_EQ(upsert_pending_version_hash_set(t, e), success_k);
    destroy_key(e.key);
  }
  EXPECT_EQ(t.live_count, 1u);
  Key k = long_key(1);
  TableIterator<SetVersionEntry> it = find_version_entry_hash_set(t, k);
  ASSERT_FALSE(table_iterator_is_end(it));
  EXPECT_EQ(table_iterator_entry(it).erased, 1);
  EXPECT_EQ(table_iterator_entry(it).seq, 5);
  EXPECT_EQ(table_iterator_entry(it).stamp, pending_stamp);
  EXPECT_EQ(remove_version_hash_set(t, table_iterator_entry(it)), 1);
  EXPECT_EQ(t.live_count, 0u);
  destroy_key(k);
  destroy_version_table_hash_set(t);
}

// --- stamped tables ---------------------------------------------------------------

TEST(StampedVersionTable, MoveWithItsOwnClockTakesAPrivateCopyOfTheCounters) {
  auto* source = new MapStampedTable;
  insert_version(source->versions, {1, 1, 1, 0});
  source->live_keys = 1;
  for (int i = 0; i < 5; ++i) draw_sequence(*source->clock);
  InFlightCommit c;
  begin_commit(*source->clock, c);
  end_commit(*source->clock, c);
  ASSERT_EQ(source->own_clock.sequence_counter.load(), 5u);

  MapStampedTable target;
  move_stamped_table(target, *source);
  EXPECT_EQ(target.clock, &target.own_clock);
  EXPECT_EQ(target.live_keys, 1);
  EXPECT_EQ(target.own_clock.sequence_counter.load(), 5u);
  EXPECT_EQ(target.own_clock.last_stamp, 1);
  EXPECT_EQ(read_watermark(target.own_clock), 1);
  EXPECT_EQ(read_horizon(target.own_clock), 1);
  EXPECT_EQ(source->versions.storage, nullptr);
  Key k = long_key(1);
  EXPECT_NE(find_visible_version_hash_map(target.versions, k, read_watermark(*target.clock)), nullptr);

  // The source is gone; the target's clock must not be the source's.
  delete source;
  EXPECT_EQ(draw_sequence(*target.clock), 6);
  InFlightCommit c2;
  EXPECT_EQ(begin_commit(*target.clock, c2), 2);
  end_commit(*target.clock, c2);
  EXPECT_EQ(read_watermark(target.own_clock), 2);
  destroy_key(k);
  destroy_stamped_table_hash_map(target);
}

TEST(StampedVersionTable, MoveWithASharedClockKeepsSharingIt) {
  CommitClock shared;
  draw_sequence(shared);
  SetStampedTable source;
  source.clock = &shared;
  source.live_keys = 3;
  SetStampedTable target;
  move_stamped_table(target, source);
  EXPECT_EQ(target.clock, &shared);
  EXPECT_EQ(target.live_keys, 3);
  EXPECT_EQ(target.own_clock.sequence_counter.load(), 0u);
  EXPECT_EQ(draw_sequence(*target.clock), 2);
  destroy_stamped_table_hash_set(target);
  destroy_stamped_table_hash_set(source);
}

// --- concurrency -------------------------------------------------------------------

// Lookups and walks write nothing, so readers may share a table (TSan checks
// that they really write nothing).
TEST(VersionTable, ConcurrentReadersShareATable) {
  vk::test::ScopedWatchdog dog(60);
  constexpr std::uint64_t keys = 500;
  MapVersionTable t;
  for (std::uint64_t i = 0; i < keys; ++i) {
    insert_version(t, {i, 1, 2, 0});
    insert_version(t, {i, 2, 4, i % 2 == 0 ? std::uint8_t{1} : std::uint8_t{0}});
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&t, &failures] {
      for (int round = 0; round < 5; ++round) {
        for (std::uint64_t i = 0; i < keys; ++i) {
          Key k = long_key(i);
          const MapVersionEntry* v3 = find_visible_version_hash_map(t, k, 3);
          const MapVersionEntry* v4 = find_visible_version_hash_map(t, k, 4);
          if (v3 == nullptr || v3->stamp != 2) failures.fetch_add(1);
          if ((v4 == nullptr) != (i % 2 == 0)) failures.fetch_add(1);
          if (!has_newer_committed_version_hash_map(t, k, 2)) failures.fetch_add(1);
          destroy_key(k);
        }
        std::uint64_t n = 0;
        for (auto it = begin_version_table_hash_map(t); !table_iterator_is_end(it); table_next(it)) ++n;
        if (n != 2 * keys) failures.fetch_add(1);
      }
    });
  }
  for (std::thread& th : readers) th.join();
  EXPECT_EQ(failures.load(), 0);
  destroy_version_table_hash_map(t);
}

}  // namespace
}  // namespace vk
