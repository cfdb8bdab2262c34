// Tests of the open-addressed table: capacities, growth and shrinking
// points, tombstones on probe runs, wrap-around, allocation failures, and the
// release of held values. The insert-form tests run over all three insert rules (pending
// upsert by key, store insert by key and sequence number, chain insert),
// which share one implementation but differ in their match rule and
// overwrite.
#include "engine/hash/hash_table.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/common/memory.h"
#include "engine/hash/chain_table.h"
#include "engine/hash/version_table.h"
#include "tests/engine/fake_host.h"

namespace vk {
namespace {

// Keys long enough to live on the heap, so a lost move, a double destroy or a
// leak shows under ASan.
Key long_key(std::uint64_t i) {
  char buf[40];
  const int n = std::snprintf(buf, sizeof buf, "long-key-%08llu", static_cast<unsigned long long>(i));
  Key k;
  EXPECT_EQ(make_string_key(key_kind_str, buf, static_cast<std::size_t>(n), &k), success_k);
  return k;
}

std::uint64_t home_of(std::uint64_t i, std::uint64_t capacity) {
  Key k = long_key(i);
  const std::uint64_t h = hash_key(k) & (capacity - 1);
  destroy_key(k);
  return h;
}

// The first n key numbers whose home slot in a table of `capacity` is `home`.
std::vector<std::uint64_t> keys_with_home(std::uint64_t home, std::uint64_t capacity, std::size_t n) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = 0; out.size() < n; ++i) {
    if (home_of(i, capacity) == home) out.push_back(i);
  }
  return out;
}

// --- the three insert rules ----------------------------------------------------

struct PendingUpsert {
  using Entry = SetVersionEntry;
  static Entry make(Key& k, SequenceNumber seq, std::uint8_t erased) {
    Entry e = init_pending_version_set(k);
    e.seq = seq;
    e.erased = erased;
    return e;
  }
  static Status insert(HashTable<Entry>& t, Entry& e) { return upsert_pending_version_hash_set(t, e); }
  static int remove(HashTable<Entry>& t, const Key& k, SequenceNumber) { return table_remove(t, k); }
  // A second write of the key matches whatever its sequence number.
  static SequenceNumber rewrite_seq(SequenceNumber s) { return s + 100; }
};

struct StoreInsert {
  using Entry = MapVersionEntry;
  static Entry make(Key& k, SequenceNumber seq, std::uint8_t erased) {
    Value v = make_int64_variant(seq);
    Entry e = init_pending_version_map(k, v);
    e.seq = seq;
    e.erased = erased;
    return e;
  }
  static Status insert(HashTable<Entry>& t, Entry& e) { return map_table_insert_version(t, e); }
  static int remove(HashTable<Entry>& t, const Key& k, SequenceNumber q) {
    return remove_version_by_ref_hash_map(t, k, q);
  }
  // Only the same (key, seq) matches.
  static SequenceNumber rewrite_seq(SequenceNumber s) { return s; }
};

struct ChainInsert {
  using Entry = MapChainEntry;
  static Entry make(Key& k, SequenceNumber seq, std::uint8_t erased) {
    Entry e;
    move_construct_key(&e.key, k);
    e.value = make_int64_variant(seq);
    e.seq = seq;
    e.erased = erased;
    return e;
  }
  static Status insert(HashTable<Entry>& t, Entry& e) { return chain_table_insert(t, e); }
  static int remove(HashTable<Entry>& t, const Key& k, SequenceNumber) { return table_remove(t, k); }
  static SequenceNumber rewrite_seq(SequenceNumber s) { return s + 100; }
};

template <class Form>
class HashTableInsertForm : public ::testing::Test {
 protected:
  using Entry = typename Form::Entry;

  ~HashTableInsertForm() override {
    fail_allocation_after(0);
    fail_all_allocations(false);
    table_destroy(t);
  }

  Entry make(std::uint64_t i, SequenceNumber seq = 1, std::uint8_t erased = 0) {
    Key k = long_key(i);
    Entry e = Form::make(k, seq, erased);
    destroy_key(k);
    return e;
  }
  Status put(std::uint64_t i, SequenceNumber seq = 1, std::uint8_t erased = 0) {
    Entry e = make(i, seq, erased);
    const Status s = Form::insert(t, e);
    table_entry_destroy(e);
    return s;
  }
  int remove(std::uint64_t i, SequenceNumber seq = 1) {
    Key k = long_key(i);
    const int r = Form::remove(t, k, seq);
    destroy_key(k);
    return r;
  }
  TableIterator<Entry> find(std::uint64_t i) {
    Key k = long_key(i);
    TableIterator<Entry> it = table_find(t, k);
    destroy_key(k);
    return it;
  }
  bool present(std::uint64_t i) { return !table_iterator_is_end(find(i)); }
  // Live entries of key i on its probe run.
  int copies(std::uint64_t i) {
    Key k = long_key(i);
    int n = 0;
    table_probe_visit(t, k, hash_key(k), [&n](Entry&, std::uint64_t) {
      ++n;
      return false;
    });
    destroy_key(k);
    return n;
  }
  std::uint64_t walk_count() {
    std::uint64_t n = 0;
    std::uint64_t last = 0;
    for (TableIterator<Entry> it = table_begin(t); !table_iterator_is_end(it); table_next(it)) {
      if (n != 0) {
        EXPECT_GT(it.index, last);
      }
      last = it.index;
      ++n;
    }
    return n;
  }

  // Checks the entry of key i against what put(i, i + 1) wrote.
  void expect_written(std::uint64_t i) {
    TableIterator<Entry> it = find(i);
    ASSERT_FALSE(table_iterator_is_end(it)) << i;
    const Entry& e = table_iterator_entry(it);
    EXPECT_EQ(e.seq, static_cast<SequenceNumber>(i + 1)) << i;
    if constexpr (requires { e.value; }) {
      EXPECT_EQ(e.value.payload.i, static_cast<std::int64_t>(i + 1)) << i;
    }
  }
  // Fills a 2048-slot table to its load limit and removes all but the last
  // `kept` keys, so the next new key finds growth due with tombstones
  // dominant.
  void fill_then_empty(std::uint64_t kept) {
    constexpr std::uint64_t full = 1536;
    for (std::uint64_t i = 0; i < full; ++i) {
      ASSERT_EQ(put(i, static_cast<SequenceNumber>(i + 1)), success_k);
    }
    ASSERT_EQ(t.capacity, 2048u);
    ASSERT_EQ(t.live_count, t.max_load);
    for (std::uint64_t i = 0; i < full - kept; ++i) {
      ASSERT_EQ(remove(i, static_cast<SequenceNumber>(i + 1)), 1);
    }
    ASSERT_EQ(t.live_count, kept);
    ASSERT_EQ(t.live_count + t.deleted_count, t.max_load);
  }

  HashTable<Entry> t;
};

using InsertForms = ::testing::Types<PendingUpsert, StoreInsert, ChainInsert>;
TYPED_TEST_SUITE(HashTableInsertForm, InsertForms);

TYPED_TEST(HashTableInsertForm, GrowsAtTheTwentyFifthKey) {
  ASSERT_EQ(this->put(0), success_k);
  EXPECT_EQ(this->t.capacity, 32u);
  EXPECT_EQ(this->t.max_load, 24u);
  for (std::uint64_t i = 1; i < 24; ++i) ASSERT_EQ(this->put(i), success_k);
  EXPECT_EQ(this->t.capacity, 32u);
  ASSERT_EQ(this->put(24), success_k);
  EXPECT_EQ(this->t.capacity, 64u);
  EXPECT_EQ(this->t.max_load, 48u);
  EXPECT_EQ(this->t.live_count, 25u);
  for (std::uint64_t i = 0; i < 25; ++i) EXPECT_TRUE(this->present(i)) << i;
  EXPECT_EQ(this->walk_count(), 25u);
}

TYPED_TEST(HashTableInsertForm, TombstonesCountTowardsGrowthAndVanishWithIt) {
  for (std::uint64_t i = 0; i < 24; ++i) ASSERT_EQ(this->put(i), success_k);
  ASSERT_EQ(this->remove(0), 1);
  EXPECT_EQ(this->t.live_count, 23u);
  EXPECT_EQ(this->t.deleted_count, 1u);
  ASSERT_EQ(this->put(100), success_k);
  EXPECT_EQ(this->t.capacity, 64u);
  EXPECT_EQ(this->t.deleted_count, 0u);
  EXPECT_EQ(this->t.live_count, 24u);
  EXPECT_FALSE(this->present(0));
  for (std::uint64_t i = 1; i < 24; ++i) EXPECT_TRUE(this->present(i)) << i;
  EXPECT_TRUE(this->present(100));
}

TYPED_TEST(HashTableInsertForm, PresentKeyAtTheLoadLimitIsOverwrittenWithoutGrowth) {
  for (std::uint64_t i = 0; i < 24; ++i) ASSERT_EQ(this->put(i), success_k);
  ASSERT_EQ(this->put(5, TypeParam::rewrite_seq(1), 1), success_k);
  EXPECT_EQ(this->t.capacity, 32u);
  EXPECT_EQ(this->t.live_count, 24u);
  EXPECT_EQ(this->copies(5), 1);
  EXPECT_EQ(table_iterator_entry(this->find(5)).erased, 1);
}

// A tombstone earlier on the run must not take a write of a key that is live
// further on: the live copy is overwritten and no duplicate appears. A new key
// then reuses the tombstone.
TYPED_TEST(HashTableInsertForm, TombstoneBeforeALiveCopyDoesNotCreateADuplicate) {
  const std::vector<std::uint64_t> run = keys_with_home(7, 32, 4);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(this->put(run[i]), success_k);
  EXPECT_EQ(this->find(run[2]).index, 9u);
  ASSERT_EQ(this->remove(run[0]), 1);

  ASSERT_EQ(this->put(run[2], TypeParam::rewrite_seq(1), 1), success_k);
  EXPECT_EQ(this->t.live_count, 2u);
  EXPECT_EQ(this->t.deleted_count, 1u);
  EXPECT_EQ(this->copies(run[2]), 1);
  EXPECT_EQ(this->find(run[2]).index, 9u);
  EXPECT_EQ(table_iterator_entry(this->find(run[2])).erased, 1);

  ASSERT_EQ(this->put(run[3]), success_k);
  EXPECT_EQ(this->find(run[3]).index, 7u);
  EXPECT_EQ(this->t.deleted_count, 0u);
}

TYPED_TEST(HashTableInsertForm, ProbeRunsWrapPastTheLastSlot) {
  const std::vector<std::uint64_t> run = keys_with_home(31, 32, 3);
  for (std::uint64_t i : run) ASSERT_EQ(this->put(i), success_k);
  EXPECT_EQ(this->find(run[0]).index, 31u);
  EXPECT_EQ(this->find(run[1]).index, 0u);
  EXPECT_EQ(this->find(run[2]).index, 1u);
  // A tombstone at slot 0 is passed over on the wrapped run.
  ASSERT_EQ(this->remove(run[1]), 1);
  EXPECT_EQ(this->find(run[2]).index, 1u);
  EXPECT_FALSE(this->present(run[1]));
  TableIterator<typename TypeParam::Entry> it = table_begin(this->t);
  EXPECT_EQ(it.index, 1u);
  table_next(it);
  EXPECT_EQ(it.index, 31u);
  EXPECT_EQ(it.remaining, 1u);
  table_next(it);
  EXPECT_TRUE(table_iterator_is_end(it));
  EXPECT_EQ(it.index, 32u);
}

// A refused first block or growth leaves the table exactly as it was and the
// entry (key and value) with the caller; the retry then succeeds.
TYPED_TEST(HashTableInsertForm, AllocationFailureLeavesTableAndEntryUntouched) {
  for (std::uint64_t filled : {0u, 24u}) {
    SCOPED_TRACE(filled);
    table_destroy(this->t);
    for (std::uint64_t i = 0; i < filled; ++i) ASSERT_EQ(this->put(i), success_k);
    const HashTable<typename TypeParam::Entry> before = this->t;

    typename TypeParam::Entry e = this->make(500, 7);
    fail_allocation_after(1);
    EXPECT_EQ(TypeParam::insert(this->t, e), out_of_memory_heap_k);
    fail_allocation_after(0);

    EXPECT_EQ(this->t.storage, before.storage);
    EXPECT_EQ(this->t.capacity, before.capacity);
    EXPECT_EQ(this->t.live_count, before.live_count);
    EXPECT_EQ(this->t.deleted_count, before.deleted_count);
    for (std::uint64_t i = 0; i < filled; ++i) EXPECT_TRUE(this->present(i)) << i;
    Key expect = long_key(500);
    EXPECT_TRUE(key_equal(e.key, expect));
    destroy_key(expect);
    EXPECT_EQ(e.seq, 7);
    if constexpr (requires { e.value; }) {
      EXPECT_EQ(e.value.payload.i, 7);
    }

    ASSERT_EQ(TypeParam::insert(this->t, e), success_k);
    table_entry_destroy(e);
    EXPECT_TRUE(this->present(500));
  }
}

// A steady number of live keys under churn: every erase leaves a tombstone,
// so growth falls due again and again; it must reuse or shrink the block
// instead of doubling it each time.
TYPED_TEST(HashTableInsertForm, QueueWorkloadKeepsTheCapacityBounded) {
  constexpr std::uint64_t live = 100;
  constexpr std::uint64_t rounds = 200000;
  std::uint64_t largest = 0;
  for (std::uint64_t i = 0; i < rounds; ++i) {
    ASSERT_EQ(this->put(i, static_cast<SequenceNumber>(i + 1)), success_k) << i;
    if (i >= live) {
      ASSERT_EQ(this->remove(i - live, static_cast<SequenceNumber>(i - live + 1)), 1) << i;
    }
    if (this->t.capacity > largest) largest = this->t.capacity;
    ASSERT_LE(this->t.capacity, 1024u) << "after round " << i;
  }
  EXPECT_LE(largest, 1024u);
  EXPECT_EQ(this->t.live_count, live);
  EXPECT_LE(this->t.live_count + this->t.deleted_count, this->t.max_load);
  EXPECT_EQ(this->walk_count(), live);
  for (std::uint64_t i = rounds - live; i < rounds; ++i) {
    this->expect_written(i);
    EXPECT_EQ(this->copies(i), 1) << i;
  }
  for (std::uint64_t i = 0; i < rounds - live; ++i) {
    ASSERT_FALSE(this->present(i)) << i;
  }
}

TYPED_TEST(HashTableInsertForm, GrowthWithMostlyTombstonesShrinksToTheLiveEntries) {
  ASSERT_NO_FATAL_FAILURE(this->fill_then_empty(20));
  ASSERT_EQ(this->put(5000, 5001), success_k);
  // 21 live entries, sized for twice that: capacity_for(42) is 64.
  EXPECT_EQ(this->t.capacity, 64u);
  EXPECT_EQ(this->t.max_load, 48u);
  EXPECT_EQ(this->t.live_count, 21u);
  EXPECT_EQ(this->t.deleted_count, 0u);
  EXPECT_EQ(this->walk_count(), 21u);
  for (std::uint64_t i = 1516; i < 1536; ++i) this->expect_written(i);
  this->expect_written(5000);
  for (std::uint64_t i = 0; i < 1516; ++i) ASSERT_FALSE(this->present(i)) << i;
  // The shrunk table grows again as usual.
  for (std::uint64_t i = 6000; i < 6028; ++i) ASSERT_EQ(this->put(i, static_cast<SequenceNumber>(i + 1)), success_k);
  EXPECT_EQ(this->t.capacity, 128u);
  EXPECT_EQ(this->t.live_count, 49u);
  for (std::uint64_t i = 6000; i < 6028; ++i) this->expect_written(i);
}

TYPED_TEST(HashTableInsertForm, RefusedShrinkingRebuildLeavesTableAndEntryUntouched) {
  ASSERT_NO_FATAL_FAILURE(this->fill_then_empty(20));
  const HashTable<typename TypeParam::Entry> before = this->t;
  typename TypeParam::Entry e = this->make(5000, 5001);

  fail_allocation_after(1);
  EXPECT_EQ(TypeParam::insert(this->t, e), out_of_memory_heap_k);
  fail_allocation_after(0);

  EXPECT_EQ(this->t.storage, before.storage);
  EXPECT_EQ(this->t.capacity, before.capacity);
  EXPECT_EQ(this->t.max_load, before.max_load);
  EXPECT_EQ(this->t.live_count, before.live_count);
  EXPECT_EQ(this->t.deleted_count, before.deleted_count);
  EXPECT_EQ(this->walk_count(), 20u);
  for (std::uint64_t i = 1516; i < 1536; ++i) this->expect_written(i);
  EXPECT_FALSE(this->present(5000));
  Key expect = long_key(5000);
  EXPECT_TRUE(key_equal(e.key, expect));
  destroy_key(expect);
  EXPECT_EQ(e.seq, 5001);
  if constexpr (requires { e.value; }) {
    EXPECT_EQ(e.value.payload.i, 5001);
  }

  ASSERT_EQ(TypeParam::insert(this->t, e), success_k);
  table_entry_destroy(e);
  EXPECT_EQ(this->t.capacity, 64u);
  EXPECT_EQ(this->t.deleted_count, 0u);
  this->expect_written(5000);
}

// --- table-level rules ----------------------------------------------------------

TEST(HashTable, AllocateGivesAnEmptyTableForUnusableCapacities) {
  struct Case {
    std::uint64_t asked;
    std::uint64_t capacity;
  };
  const Case cases[] = {
      {0, 0}, {16, 0}, {31, 0}, {48, 0}, {33, 0}, {std::uint64_t{1} << 62, 0},
      {std::uint64_t{1} << 63, 0}, {32, 32}, {64, 64}, {1024, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    SetVersionTable t = allocate_set_table(c.asked);
    EXPECT_EQ(t.capacity, c.capacity);
    EXPECT_EQ(t.max_load, c.capacity * 3 / 4);
    EXPECT_EQ(t.storage == nullptr, c.capacity == 0);
    EXPECT_EQ(t.live_count + t.deleted_count, 0u);
    destroy_version_table_hash_set(t);
  }
  fail_allocation_after(1);
  MapVersionTable refused = allocate_map_table(64);
  fail_allocation_after(0);
  EXPECT_EQ(refused.capacity, 0u);
  EXPECT_EQ(refused.storage, nullptr);
}

TEST(HashTable, CapacityForATargetCount) {
  struct Case {
    std::uint64_t g;
    bool ok;
    std::uint64_t capacity;
  };
  const Case cases[] = {
      {0, true, 32},   {1, true, 32},     {24, true, 32},    {25, true, 64},
      {48, true, 64},  {49, true, 128},   {96, true, 128},   {97, true, 256},
      {(std::uint64_t{1} << 62) - 1, true, std::uint64_t{1} << 63},
      {std::uint64_t{1} << 62, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.g);
    std::uint64_t capacity = 0;
    EXPECT_EQ(table_capacity_for(c.g, &capacity), c.ok);
    if (c.ok) {
      EXPECT_EQ(capacity, c.capacity);
      EXPECT_GE(capacity / 4 * 3, c.g);
    }
  }
  // A capacity whose block cannot exist is refused as growth, not a crash.
  SetVersionTable t;
  EXPECT_EQ(table_grow(t, (std::uint64_t{1} << 62) - 1), out_of_memory_heap_k);
  EXPECT_EQ(t.capacity, 0u);
}

TEST(HashTable, ReserveRoomAndRefusal) {
  SetVersionTable t;
  const std::uint64_t attempts = allocation_attempts();
  EXPECT_EQ(set_table_reserve(t, 0), success_k);
  EXPECT_EQ(allocation_attempts(), attempts);
  EXPECT_EQ(t.capacity, 0u);

  fail_allocation_after(1);
  EXPECT_EQ(set_table_reserve(t, 25), out_of_memory_heap_k);
  fail_allocation_after(0);
  EXPECT_EQ(t.capacity, 0u);

  EXPECT_EQ(set_table_reserve(t, 25), success_k);
  EXPECT_EQ(t.capacity, 64u);
  EXPECT_EQ(set_table_reserve(t, 48), success_k);
  EXPECT_EQ(t.capacity, 64u);
  EXPECT_EQ(set_table_reserve(t, UINT64_MAX), out_of_memory_heap_k);
  EXPECT_EQ(t.capacity, 64u);
  destroy_version_table_hash_set(t);
}

// A set table holding keys 0..filled-1 with the first `removed` of them
// erased again, given room for `reserved` entries first.
SetVersionTable set_table_with_tombstones(std::uint64_t filled, std::uint64_t removed, std::uint64_t reserved = 0) {
  SetVersionTable t;
  if (reserved != 0) {
    EXPECT_EQ(set_table_reserve(t, reserved), success_k);
  }
  for (std::uint64_t i = 0; i < filled; ++i) {
    Key k = long_key(i);
    SetVersionEntry e = init_pending_version_set(k);
    EXPECT_EQ(upsert_pending_version_hash_set(t, e), success_k);
    table_entry_destroy(e);
  }
  for (std::uint64_t i = 0; i < removed; ++i) {
    Key k = long_key(i);
    EXPECT_EQ(table_remove(t, k), 1);
    destroy_key(k);
  }
  return t;
}

// Room for n more entries, asked through reserve and through a direct
// table_grow for live + tombstones + n (as the monotonic write path does).
// When tombstones are at least half of the occupied slots the rebuild is
// sized for 2 * (live + n), but never above what plain growth would give.
TEST(HashTable, GrowthTargetComesFromTheLiveEntriesWhenTombstonesDominate) {
  struct Case {
    std::uint64_t filled;
    std::uint64_t removed;
    std::uint64_t n;
    std::uint64_t capacity;
  };
  const Case cases[] = {
      {24, 11, 1, 64},    // 13 live, 11 tombstones: plain growth
      {24, 12, 1, 64},    // an even split: 2 * 13 needs 64 as well
      {24, 20, 1, 32},    // 4 live: same size, tombstones gone
      {48, 40, 1, 32},    // 8 live in 64 slots: shrinks
      {48, 40, 10, 64},   // 2 * 18 fits 64, plain growth would give 128
      {24, 20, 100, 256}, // 2 * 104 would need 512; plain growth gives 256
      {48, 48, 1, 32},    // nothing live
  };
  for (const Case& c : cases) {
    for (bool via_grow : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.filled << " filled, " << c.removed << " removed, n "
                                      << c.n << (via_grow ? ", table_grow" : ", reserve"));
      SetVersionTable t = set_table_with_tombstones(c.filled, c.removed);
      const std::uint64_t used = t.live_count + t.deleted_count;
      ASSERT_GT(used + c.n, t.max_load);
      const Status s = via_grow ? table_grow(t, used + c.n) : set_table_reserve(t, c.n);
      ASSERT_EQ(s, success_k);
      EXPECT_EQ(t.capacity, c.capacity);
      EXPECT_EQ(t.deleted_count, 0u);
      EXPECT_EQ(t.live_count, c.filled - c.removed);
      EXPECT_GE(t.max_load, t.live_count + c.n);
      for (std::uint64_t i = 0; i < c.filled; ++i) {
        Key k = long_key(i);
        EXPECT_EQ(table_iterator_is_end(find_version_entry_hash_set(t, k)), i < c.removed) << i;
        destroy_key(k);
      }
      destroy_version_table_hash_set(t);
    }
  }
}

// The shrink step of a table mostly made of tombstones: due when they fill
// at least an eighth of the slots and live entries at most a sixteenth, it
// rebuilds at the capacity growth gives 2 * live; otherwise, or when the
// block cannot be had, the table stays as it was, every entry in place.
TEST(HashTable, ShrinkingComesFromTheLiveEntriesOfAMostlyEmptiedTable) {
  struct Case {
    std::uint64_t reserved;  // room asked first (0: none)
    std::uint64_t filled;
    std::uint64_t removed;
    std::uint64_t capacity;  // after the shrink step
  };
  const Case cases[] = {
      {0, 3000, 2990, 32},     // 10 live in 4096 slots
      {0, 3000, 2744, 1024},   // 256 live, a sixteenth exactly: 2 * 256 needs 1024
      {0, 3000, 2743, 4096},   // 257 live: more than a sixteenth
      {700, 100, 50, 1024},    // 50 live, but 50 tombstones are less than an eighth
      {0, 20, 19, 32},         // the smallest table stays
  };
  for (const Case& c : cases) {
    for (bool refused : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.filled << " filled, " << c.removed << " removed"
                                      << (refused ? ", block refused" : ""));
      SetVersionTable t = set_table_with_tombstones(c.filled, c.removed, c.reserved);
      const SetVersionTable before = t;
      if (refused) fail_allocation_after(1);
      table_shrink_if_sparse(t);
      fail_allocation_after(0);
      const bool shrinks = c.capacity != before.capacity;
      EXPECT_EQ(t.capacity, refused ? before.capacity : c.capacity);
      EXPECT_EQ(t.live_count, c.filled - c.removed);
      EXPECT_EQ(t.deleted_count, shrinks && !refused ? 0u : before.deleted_count);
      EXPECT_GE(t.max_load, 2 * t.live_count) << "room for as many inserts as there are live entries";
      for (std::uint64_t i = 0; i < c.filled; ++i) {
        Key k = long_key(i);
        EXPECT_EQ(table_iterator_is_end(find_version_entry_hash_set(t, k)), i < c.removed) << i;
        destroy_key(k);
      }
      destroy_version_table_hash_set(t);
    }
  }
}

// Huge requests on a table full of tombstones are refused as growth and
// leave it as it was; the doubled live target must not wrap to a small one.
TEST(HashTable, HugeGrowthWithTombstonesIsRefused) {
  SetVersionTable t = set_table_with_tombstones(24, 20);
  const SetVersionTable before = t;
  const std::uint64_t used = t.live_count + t.deleted_count;
  const std::uint64_t targets[] = {
      std::uint64_t{1} << 62, std::uint64_t{1} << 63,
      // live + n of exactly 2^63 and just above: doubling them wraps
      (std::uint64_t{1} << 63) + 20, (std::uint64_t{1} << 63) + 21, UINT64_MAX - 1, UINT64_MAX,
  };
  for (std::uint64_t g : targets) {
    SCOPED_TRACE(g);
    EXPECT_EQ(table_grow(t, g), out_of_memory_heap_k);
    EXPECT_EQ(set_table_reserve(t, g - used), out_of_memory_heap_k);
    EXPECT_EQ(t.storage, before.storage);
    EXPECT_EQ(t.capacity, before.capacity);
    EXPECT_EQ(t.live_count, before.live_count);
    EXPECT_EQ(t.deleted_count, before.deleted_count);
  }
  EXPECT_EQ(set_table_reserve(t, UINT64_MAX), out_of_memory_heap_k);
  EXPECT_EQ(t.storage, before.storage);
  for (std::uint64_t i = 20; i < 24; ++i) {
    Key k = long_key(i);
    EXPECT_FALSE(table_iterator_is_end(find_version_entry_hash_set(t, k))) << i;
    destroy_key(k);
  }
  destroy_version_table_hash_set(t);
}

TEST(HashTable, RemovingEveryKeyLeavesTombstonesThatInsertsReuse) {
  SetVersionTable t;
  std::vector<Key> keys;
  for (std::uint64_t i = 0; i < 10; ++i) {
    keys.push_back(long_key(i));
    Key k = long_key(i);
    SetVersionEntry e = init_pending_version_set(k);
    ASSERT_EQ(upsert_pending_version_hash_set(t, e), success_k);
  }
  for (const Key& k : keys) EXPECT_EQ(table_remove(t, k), 1);
  EXPECT_EQ(t.live_count, 0u);
  EXPECT_EQ(t.deleted_count, 10u);
  EXPECT_TRUE(table_iterator_is_end(table_begin(t)));
  for (const Key& k : keys) {
    EXPECT_TRUE(table_iterator_is_end(find_version_entry_hash_set(t, k)));
    EXPECT_EQ(table_remove(t, k), 0);
  }
  // The first key went into its empty home slot, now a tombstone.
  Key k0 = long_key(0);
  SetVersionEntry e = init_pending_version_set(k0);
  ASSERT_EQ(upsert_pending_version_hash_set(t, e), success_k);
  EXPECT_EQ(find_version_entry_hash_set(t, keys[0]).index, hash_key(keys[0]) & 31);
  EXPECT_EQ(t.deleted_count, 9u);
  for (Key& k : keys) destroy_key(k);
  destroy_version_table_hash_set(t);
}

TEST(HashTable, ClearKeepsTheBlockDestroyAndMoveEmptyTheHeader) {
  SetVersionTable t;
  for (std::uint64_t i = 0; i < 30; ++i) {
    Key k = long_key(i);
    SetVersionEntry e = init_pending_version_set(k);
    ASSERT_EQ(upsert_pending_version_hash_set(t, e), success_k);
  }
  Key k3 = long_key(3);
  ASSERT_EQ(table_remove(t, k3), 1);
  void* block = t.storage;
  clear_version_table_hash_set(t);
  EXPECT_EQ(t.storage, block);
  EXPECT_EQ(t.capacity, 64u);
  EXPECT_EQ(t.live_count + t.deleted_count, 0u);
  EXPECT_TRUE(table_iterator_is_end(table_begin(t)));

  SetVersionEntry e = init_pending_version_set(k3);
  ASSERT_EQ(upsert_pending_version_hash_set(t, e), success_k);
  SetVersionTable moved;
  table_move(moved, t);
  EXPECT_EQ(t.storage, nullptr);
  EXPECT_EQ(t.capacity + t.max_load + t.live_count + t.deleted_count, 0u);
  EXPECT_EQ(moved.storage, block);
  Key again = long_key(3);
  EXPECT_FALSE(table_iterator_is_end(find_version_entry_hash_set(moved, again)));

  destroy_version_table_hash_set(moved);
  EXPECT_EQ(moved.storage, nullptr);
  EXPECT_EQ(moved.capacity + moved.max_load + moved.live_count + moved.deleted_count, 0u);
  // A destroyed table is an empty table again.
  SetVersionEntry e2 = init_pending_version_set(again);
  ASSERT_EQ(upsert_pending_version_hash_set(moved, e2), success_k);
  EXPECT_EQ(moved.capacity, 32u);
  destroy_version_table_hash_set(moved);
}

// Held values move bytewise with growth and are released exactly once by
// overwrite, removal and clear.
TEST(HashTable, HeldValuesAreReleasedExactlyOnce) {
  fake::reset_fake_host();
  std::vector<fake::FakeObject> objects(31);
  MapVersionTable t;
  for (std::uint64_t i = 0; i < 30; ++i) {
    Key k = long_key(i);
    Value v = make_held_object(&objects[i], nullptr);
    MapVersionEntry e = init_pending_version_map(k, v);
    ASSERT_EQ(upsert_pending_version_hash_map(t, e), success_k);
  }
  ASSERT_EQ(t.capacity, 64u);
  for (const fake::FakeObject& o : objects) EXPECT_EQ(o.refs, 1);

  Key k3 = long_key(3);
  Value v = make_held_object(&objects[30], nullptr);
  MapVersionEntry e = init_pending_version_map(k3, v);
  ASSERT_EQ(upsert_pending_version_hash_map(t, e), success_k);
  EXPECT_EQ(held_object(e.value), nullptr);
  EXPECT_EQ(objects[3].refs, 0);
  EXPECT_EQ(objects[30].refs, 1);

  Key k4 = long_key(4);
  ASSERT_EQ(table_remove(t, k4), 1);
  EXPECT_EQ(objects[4].refs, 0);
  destroy_key(k4);

  clear_version_table_hash_map(t);
  for (const fake::FakeObject& o : objects) {
    EXPECT_EQ(o.refs, 0);
    EXPECT_EQ(o.deleted, 1);
  }
  destroy_version_table_hash_map(t);
}

}  // namespace
}  // namespace vk

namespace vk {
namespace {

// Slot sizes decide the memory per entry and how many cache lines a probe
// touches; blocks start on a cache line so the slots sit at fixed offsets
// within lines.
TEST(HashTableShape, SlotsAreCompactAndBlocksAlignedToCacheLines) {
  EXPECT_LE(sizeof(SetChainEntry), 24u);
  EXPECT_LE(sizeof(MapChainEntry), 40u);
  // The presence of a key (key and erase flag) lies in its slot's first 24
  // bytes, in sets and maps alike.
  EXPECT_EQ(offsetof(MapChainEntry, value), 24u);
  for (std::uint64_t capacity : {32u, 1024u, 1u << 16}) {
    SetChainTable sets = table_allocate<SetChainEntry>(capacity);
    MapChainTable maps = table_allocate<MapChainEntry>(capacity);
    ASSERT_EQ(sets.capacity, capacity);
    ASSERT_EQ(maps.capacity, capacity);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(sets.entries) % cache_line_bytes, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(maps.entries) % cache_line_bytes, 0u);
    table_destroy(sets);
    table_destroy(maps);
  }
}

}  // namespace
}  // namespace vk

namespace vk {
namespace {

// Tags are only a shortcut: entries whose keys lost their tag (a key moved
// into a slot from elsewhere) are still found, before and after growth, and
// growth tags them.
TEST(HashTableTags, UntaggedEntriesAreFoundAndGrowthTagsThem) {
  SetVersionTable t;
  constexpr std::uint64_t n = 600;
  for (std::uint64_t i = 0; i < n; ++i) {
    Key k = long_key(i);
    SetVersionEntry e = init_pending_version_set(k);
    ASSERT_EQ(table_upsert(t, e), success_k);
    table_entry_destroy(e);
  }
  std::uint64_t untagged = 0;
  table_for_each(t, [&](SetVersionEntry& e, std::uint64_t s) {
    EXPECT_TRUE(key_has_tag(e.key));
    if (s % 2 == 0) {
      e.key.meta &= key_identity_mask;
      ++untagged;
    }
  });
  ASSERT_GT(untagged, 0u);
  auto all_found = [&] {
    for (std::uint64_t i = 0; i < n; ++i) {
      Key k = long_key(i);
      const bool found = !table_iterator_is_end(table_find(t, k));
      destroy_key(k);
      if (!found) return false;
    }
    return true;
  };
  EXPECT_TRUE(all_found());
  ASSERT_EQ(table_reserve(t, t.max_load), success_k);  // forces a rebuild
  EXPECT_TRUE(all_found());
  table_for_each(t, [](const SetVersionEntry& e, std::uint64_t) { EXPECT_TRUE(key_has_tag(e.key)); });
  table_destroy(t);
}

}  // namespace
}  // namespace vk
