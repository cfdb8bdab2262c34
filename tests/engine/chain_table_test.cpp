// Tests of monotonic tables: committed lookups past erase markers, the room
// kept in the committed table for staged versions (so that publishing can
// never fail), clear refused while a version is staged, detaching and moving
// a table, and unique draws. Keys are heap strings, so ASan shows any key
// that is leaked or freed twice.
#include "engine/hash/chain_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "engine/common/memory.h"
#include "engine/hash/version_table.h"
#include "tests/engine/watchdog.h"

namespace vk {
namespace {

Key long_key(std::uint64_t i) {
  char buf[40];
  const int n = std::snprintf(buf, sizeof buf, "chain-key-%08llu", static_cast<unsigned long long>(i));
  Key k;
  EXPECT_EQ(make_string_key(key_kind_str, buf, static_cast<std::size_t>(n), &k), success_k);
  return k;
}

// A committed entry of key i; a map entry's value is seq * 10.
template <class E>
void commit(MonotonicTable<E>& t, std::uint64_t i, SequenceNumber seq, bool erased = false) {
  E e;
  e.key = long_key(i);
  if constexpr (E::is_map) e.value = make_int64_variant(seq * 10);
  e.seq = seq;
  e.erased = erased ? 1 : 0;
  ASSERT_EQ(reserve_committed_slots(t, 1), success_k);
  ASSERT_EQ(chain_table_insert(t.chains, e), success_k);
  table_entry_destroy(e);
  ++t.committed_keys;
  if (erased) ++t.erased_keys;
}

// A staged version of key i with sequence number seq, as a stage places it.
template <class E>
void stage(MonotonicTable<E>& t, std::uint64_t i, SequenceNumber seq) {
  using Ver = VersionEntry<E::is_map>;
  ASSERT_EQ(reserve_committed_slots(t, 1), success_k);
  ASSERT_EQ(table_reserve(t.staged, 1), success_k);
  Ver v;
  v.key = long_key(i);
  if constexpr (E::is_map) v.value = make_int64_variant(seq);
  v.seq = seq;
  v.erased = 0;
  v.stamp = pending_stamp;
  ASSERT_EQ(version_table_insert(t.staged, v, hash_key(v.key)), success_k);
  table_entry_destroy(v);
}

TEST(MonotonicChainTable, PresentVersionPassesOverEraseMarkersAndStagedVersions) {
  MapMonotonicTable t;
  commit(t, 1, 4);
  commit(t, 2, 5, true);
  stage(t, 3, 9);
  for (std::uint64_t i : {1, 2, 3, 4}) {
    Key k = long_key(i);
    const MapChainEntry* v = present_version(t.chains, k, hash_key(k));
    if (i == 1) {
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(v->seq, 4);
      EXPECT_EQ(v->value.payload.i, 40);
    } else {
      EXPECT_EQ(v, nullptr) << i;
    }
    destroy_key(k);
  }
  EXPECT_EQ(t.committed_keys - t.erased_keys, 1u);
  destroy_monotonic_table(t);
}

// Staged versions may all publish as new keys: the committed table keeps a
// slot for each, and new committed entries never take that room.
TEST(MonotonicChainTable, RoomIsKeptForEveryStagedVersion) {
  SetMonotonicTable t;
  for (std::uint64_t i = 0; i < 20; ++i) stage(t, 100 + i, static_cast<SequenceNumber>(i + 1));
  ASSERT_EQ(t.chains.max_load, 24u);
  EXPECT_TRUE(committed_slots_fit(t, 4));
  EXPECT_FALSE(committed_slots_fit(t, 5));
  for (std::uint64_t i = 0; i < 4; ++i) commit(t, i, 1);
  EXPECT_EQ(t.chains.capacity, 32u);
  // The fifth committed key grows the table although 19 slots are free.
  commit(t, 4, 1);
  EXPECT_EQ(t.chains.capacity, 64u);
  EXPECT_TRUE(committed_slots_fit(t, 48 - 25));
  EXPECT_FALSE(committed_slots_fit(t, 48 - 24));

  // A refused growth changes nothing.
  const std::uint64_t capacity = t.chains.capacity;
  fail_allocation_after(1);
  EXPECT_EQ(reserve_committed_slots(t, 100), out_of_memory_heap_k);
  fail_allocation_after(0);
  EXPECT_EQ(t.chains.capacity, capacity);
  EXPECT_EQ(t.chains.live_count, 5u);
  EXPECT_EQ(reserve_committed_slots(t, UINT64_MAX), out_of_memory_heap_k);
  destroy_monotonic_table(t);
}

TEST(MonotonicChainTable, ClearIsRefusedWhileAVersionIsStaged) {
  SetMonotonicTable t;
  commit(t, 1, 1);
  commit(t, 2, 2, true);
  stage(t, 1, 9);
  void* block = t.chains.storage;
  EXPECT_EQ(clear_monotonic_table(t), operation_not_permitted_k);
  SetChainTable detached;
  EXPECT_EQ(detach_monotonic_chains(t, detached), operation_not_permitted_k);
  EXPECT_EQ(detached.storage, nullptr);
  EXPECT_EQ(t.chains.live_count, 2u);
  EXPECT_EQ(t.committed_keys - t.erased_keys, 1u);

  table_clear(t.staged);
  EXPECT_EQ(clear_monotonic_table(t), success_k);
  EXPECT_EQ(t.chains.live_count + t.chains.deleted_count, 0u);
  EXPECT_EQ(t.chains.storage, block);
  EXPECT_EQ(t.committed_keys, 0u);
  EXPECT_EQ(t.erased_keys, 0u);
  EXPECT_EQ(draw_monotonic_sequence(t), 1);
  destroy_monotonic_table(t);
}

TEST(MonotonicChainTable, DetachHandsTheEntriesOverAndGivesTheStorageBack) {
  MapMonotonicTable t;
  for (std::uint64_t i = 0; i < 40; ++i) commit(t, i, static_cast<SequenceNumber>(i + 1));
  MapChainTable detached;
  ASSERT_EQ(detach_monotonic_chains(t, detached), success_k);
  EXPECT_EQ(detached.live_count, 40u);
  EXPECT_EQ(t.chains.storage, nullptr);
  EXPECT_EQ(t.committed_keys, 0u);
  table_destroy(detached);
  commit(t, 7, 1);
  EXPECT_EQ(t.chains.live_count, 1u);
  destroy_monotonic_table(t);
}

TEST(MonotonicChainTable, MoveHandsOverBothTablesAndTheCounters) {
  MapMonotonicTable source;
  commit(source, 1, 1);
  stage(source, 2, 2);
  draw_monotonic_sequence(source);
  draw_monotonic_stamp(source);

  MapMonotonicTable target;
  move_monotonic_table(target, source);
  EXPECT_EQ(source.chains.storage, nullptr);
  EXPECT_EQ(source.staged.storage, nullptr);
  EXPECT_EQ(target.chains.live_count, 1u);
  EXPECT_EQ(target.staged.live_count, 1u);
  EXPECT_EQ(target.committed_keys, 1u);
  EXPECT_EQ(draw_monotonic_sequence(target), 2);
  EXPECT_EQ(draw_monotonic_stamp(target), 2);
  destroy_monotonic_table(source);
  destroy_monotonic_table(target);
}

TEST(MonotonicChainTable, ConcurrentDrawsAreUnique) {
  vk::test::ScopedWatchdog dog(60);
  SetMonotonicTable t;
  constexpr int threads = 4;
  constexpr int draws = 2000;
  std::vector<std::vector<SequenceNumber>> got(threads);
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&t, &got, i] {
      for (int d = 0; d < draws; ++d) got[static_cast<std::size_t>(i)].push_back(draw_monotonic_sequence(t));
    });
  }
  for (std::thread& w : workers) w.join();
  std::vector<SequenceNumber> all;
  for (const auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(threads * draws));
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<SequenceNumber>(i + 1));
  destroy_monotonic_table(t);
}

}  // namespace
}  // namespace vk
