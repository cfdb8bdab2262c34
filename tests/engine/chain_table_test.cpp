// Tests of version chains and monotonic tables: taking a version out by
// sequence number, dropping the committed version (with its counts), finding
// the committed state when pending versions sit in front of it, replacing a
// whole chain, growth carrying chains with their heads, clear refused while a
// version is pending, the spare pool, and moving a table. Chains use heap
// keys, so ASan shows any node or key that is leaked or freed twice.
#include "engine/hash/chain_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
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

constexpr Stamp P = pending_stamp;

struct V {
  SequenceNumber seq;
  Stamp stamp;
  std::uint8_t erased = 0;
};

// Constructs one version of key `key` in raw storage; a map version's value
// is seq * 10, so tests can see contents travel.
template <class E>
void construct_version(E* dst, std::uint64_t key, const V& v) {
  dst->key = long_key(key);
  if constexpr (version_has_value<E>) dst->value = make_int64_variant(v.seq * 10);
  dst->seq = v.seq;
  dst->erased = v.erased;
  set_version_stamp(*dst, v.stamp);
  dst->next = nullptr;
}

// A chain in the given chain order (head first).
template <class E>
E make_chain(std::uint64_t key, const std::vector<V>& versions) {
  E head;
  construct_version(&head, key, versions[0]);
  E* tail = &head;
  for (std::size_t i = 1; i < versions.size(); ++i) {
    E* node = allocate_chain_entry<E>();
    EXPECT_NE(node, nullptr);
    construct_version(node, key, versions[i]);
    tail->next = node;
    tail = node;
  }
  return head;
}

template <class E>
std::vector<SequenceNumber> chain_seqs(const E& head) {
  std::vector<SequenceNumber> out;
  for (const E* v = &head; v != nullptr; v = v->next) out.push_back(v->seq);
  return out;
}

// Every version's value matches its seq and its key is the chain's.
void expect_contents(const MapChainEntry& head, std::uint64_t key) {
  Key k = long_key(key);
  for (const MapChainEntry* v = &head; v != nullptr; v = v->next) {
    EXPECT_TRUE(key_equal(v->key, k)) << "seq " << v->seq;
    EXPECT_EQ(v->value.payload.i, v->seq * 10);
  }
  destroy_key(k);
}

// --- chain operations -------------------------------------------------------------

TEST(ChainTable, TakeAVersionOutBySequenceNumber) {
  struct Case {
    std::vector<SequenceNumber> chain;
    SequenceNumber q;
    bool with_out;
    int result;
    std::vector<SequenceNumber> after;
  };
  const Case cases[] = {
      {{1}, 1, false, 2, {1}},
      {{1}, 1, true, 2, {1}},
      {{1}, 9, true, 0, {1}},
      {{1, 2}, 1, false, 1, {2}},
      {{1, 2}, 1, true, 1, {2}},
      {{1, 2}, 2, true, 1, {1}},
      {{1, 2, 3}, 2, true, 1, {1, 3}},
      {{1, 2, 3}, 3, false, 1, {1, 2}},
      {{1, 2, 3}, 4, false, 0, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "chain of " << c.chain.size() << ", take " << c.q
                                    << (c.with_out ? " with out" : ""));
    std::vector<V> versions;
    for (SequenceNumber s : c.chain) versions.push_back({s, P});
    MapChainEntry head = make_chain<MapChainEntry>(1, versions);
    // The out-entry may be a pending-table version; it holds content that is
    // replaced.
    MapVersionEntry out{make_int_key(0), make_int64_variant(-1), 0, 0, 0};
    const int r = take_chain_version(head, c.q, c.with_out ? &out : nullptr);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(chain_seqs(head), c.after);
    if (c.with_out && r != 0) {
      Key k = long_key(1);
      EXPECT_TRUE(key_equal(out.key, k));
      destroy_key(k);
      EXPECT_EQ(out.seq, c.q);
      EXPECT_EQ(out.value.payload.i, c.q * 10);
      EXPECT_EQ(out.stamp, P);
    }
    // A head taken whole into the out-entry is left with an emptied key for
    // the caller to remove; every other chain keeps intact contents.
    if (!(r == 2 && c.with_out)) expect_contents(head, 1);
    table_entry_destroy(out);
    destroy_chain(head);
  }
}

TEST(ChainTable, DropTheCommittedVersion) {
  struct Case {
    std::vector<V> chain;
    int result;
    std::vector<SequenceNumber> after;
    std::uint64_t committed_after;
    std::uint64_t erased_after;
  };
  // Counts start at committed 5, erased 2.
  const Case cases[] = {
      {{{1, P}, {2, P}}, 0, {1, 2}, 5, 2},
      {{{1, 5}}, 2, {1}, 4, 2},
      {{{1, 5, 1}}, 2, {1}, 4, 1},
      {{{1, P}, {2, 5, 1}}, 1, {1}, 4, 1},
      {{{1, 5}, {2, P}}, 1, {2}, 4, 2},
      {{{1, P}, {2, P}, {3, 5}}, 1, {1, 2}, 4, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "chain of " << c.chain.size() << ", result " << c.result);
    MapMonotonicTable t;
    t.committed_keys = 5;
    t.erased_keys = 2;
    MapChainEntry head = make_chain<MapChainEntry>(1, c.chain);
    EXPECT_EQ(drop_committed_version(t.committed_keys, t.erased_keys, head), c.result);
    EXPECT_EQ(chain_seqs(head), c.after);
    EXPECT_EQ(t.committed_keys, c.committed_after);
    EXPECT_EQ(t.erased_keys, c.erased_after);
    expect_contents(head, 1);
    destroy_chain(head);
  }
}

TEST(ChainTable, CommittedStateIsTheFirstNonPendingVersionInChainOrder) {
  struct Case {
    std::vector<V> chain;
    SequenceNumber first;  // 0: none
    SequenceNumber present;  // 0: absent
  };
  const Case cases[] = {
      {{{1, P}}, 0, 0},
      {{{1, 4}}, 1, 1},
      {{{1, P}, {2, 5}}, 2, 2},
      {{{1, P}, {2, P}, {3, 7}}, 3, 3},
      {{{1, 5, 1}}, 1, 0},
      {{{1, P}, {2, 5, 1}, {3, P}}, 2, 0},
      // Chain order, not age, decides: versions are linked behind the head.
      {{{1, P}, {2, 5}, {3, 3}}, 2, 2},
  };
  for (const Case& c : cases) {
    SetChainEntry head = make_chain<SetChainEntry>(2, c.chain);
    const SetChainEntry* first = first_committed_version(head);
    const SetChainEntry* present = newest_committed_version(head);
    EXPECT_EQ(first == nullptr ? 0 : first->seq, c.first);
    EXPECT_EQ(present == nullptr ? 0 : present->seq, c.present);
    destroy_chain(head);
  }
}

// --- chain tables -------------------------------------------------------------------

TEST(ChainTable, ChainInsertOfAPresentKeyReplacesTheWholeChain) {
  MapChainTable t;
  MapChainEntry first = make_chain<MapChainEntry>(1, {{1, 5}, {2, P}, {3, P}});
  ASSERT_EQ(chain_table_insert(t, first), success_k);
  EXPECT_EQ(first.next, nullptr);
  destroy_chain(first);

  MapChainEntry second = make_chain<MapChainEntry>(1, {{4, 6}, {5, P}});
  ASSERT_EQ(chain_table_insert(t, second), success_k);
  destroy_chain(second);
  EXPECT_EQ(t.live_count, 1u);
  Key k = long_key(1);
  TableIterator<MapChainEntry> it = table_find(t, k);
  ASSERT_FALSE(table_iterator_is_end(it));
  EXPECT_EQ(chain_seqs(table_iterator_entry(it)), (std::vector<SequenceNumber>{4, 5}));
  expect_contents(table_iterator_entry(it), 1);

  EXPECT_EQ(table_remove(t, k), 1);
  EXPECT_EQ(table_remove(t, k), 0);
  EXPECT_EQ(t.live_count, 0u);
  destroy_key(k);
  table_destroy(t);
}

TEST(ChainTable, InsertOrReplaceWithoutGrowth) {
  SetChainTable t;
  SetChainEntry head = make_chain<SetChainEntry>(1, {{1, 3}});
  Key k = long_key(1);
  EXPECT_EQ(chain_table_insert_or_replace(t, k, hash_key(k), head), 2);  // no block yet
  EXPECT_EQ(t.capacity, 0u);
  ASSERT_EQ(table_reserve(t, 1), success_k);
  EXPECT_EQ(chain_table_insert_or_replace(t, k, hash_key(k), head), 0);
  destroy_chain(head);

  SetChainEntry& slot = table_iterator_entry(table_find(t, k));
  EXPECT_EQ(chain_table_insert_or_replace(t, slot.key, hash_key(slot.key), slot), 1);  // already that slot
  EXPECT_EQ(t.live_count, 1u);
  EXPECT_TRUE(key_equal(slot.key, k));

  SetChainEntry other = make_chain<SetChainEntry>(1, {{2, P}, {3, 4}});
  EXPECT_EQ(chain_table_insert_or_replace(t, k, hash_key(k), other), 1);
  destroy_chain(other);
  EXPECT_EQ(chain_seqs(table_iterator_entry(table_find(t, k))),
            (std::vector<SequenceNumber>{2, 3}));
  destroy_key(k);
  table_destroy(t);
}

TEST(ChainTable, GrowthCarriesEveryChainWithItsHead) {
  MapChainTable t;
  for (std::uint64_t i = 0; i < 40; ++i) {
    MapChainEntry head = make_chain<MapChainEntry>(i, {{1, P}, {2, 5}});
    ASSERT_EQ(chain_table_insert(t, head), success_k);
    destroy_chain(head);
  }
  EXPECT_EQ(t.capacity, 64u);
  ASSERT_EQ(table_ensure_capacity(t, 100), success_k);
  EXPECT_EQ(t.capacity, 256u);
  for (std::uint64_t i = 0; i < 40; ++i) {
    Key k = long_key(i);
    TableIterator<MapChainEntry> it = table_find(t, k);
    ASSERT_FALSE(table_iterator_is_end(it));
    EXPECT_EQ(chain_seqs(table_iterator_entry(it)), (std::vector<SequenceNumber>{1, 2}));
    expect_contents(table_iterator_entry(it), i);
    EXPECT_EQ(newest_committed_version(table_iterator_entry(it))->seq, 2);
    destroy_key(k);
  }
  fail_allocation_after(1);
  EXPECT_EQ(table_rebuild(t, 512), out_of_memory_heap_k);
  fail_allocation_after(0);
  EXPECT_EQ(t.capacity, 256u);
  EXPECT_EQ(t.live_count, 40u);
  table_destroy(t);
}

// --- monotonic tables ---------------------------------------------------------------

// Three keys (one an erase marker) and one key whose committed head has a
// pending version behind it.
void fill_store(SetMonotonicTable& t) {
  const std::vector<std::vector<V>> chains = {{{1, 1}}, {{2, 2, 1}}, {{3, 3}}, {{4, 4}, {9, P}}};
  for (std::size_t i = 0; i < chains.size(); ++i) {
    SetChainEntry head = make_chain<SetChainEntry>(i, chains[i]);
    ASSERT_EQ(chain_table_insert(t.chains, head), success_k);
    destroy_chain(head);
  }
  t.committed_keys = 4;
  t.erased_keys = 1;
  for (int i = 0; i < 9; ++i) draw_monotonic_sequence(t);
  for (int i = 0; i < 4; ++i) draw_monotonic_stamp(t);
}

TEST(MonotonicChainTable, ClearIsRefusedWhileAVersionIsPending) {
  SetMonotonicTable t;
  fill_store(t);
  void* block = t.chains.storage;
  EXPECT_EQ(clear_monotonic_table(t), operation_not_permitted_k);
  EXPECT_EQ(t.chains.live_count, 4u);
  EXPECT_EQ(t.committed_keys - t.erased_keys, 3u);

  Key k3 = long_key(3);
  SetChainEntry& head = table_iterator_entry(table_find(t.chains, k3));
  EXPECT_EQ(take_chain_version(head, 9), 1);
  EXPECT_EQ(clear_monotonic_table(t), success_k);
  EXPECT_EQ(t.chains.live_count + t.chains.deleted_count, 0u);
  EXPECT_EQ(t.chains.storage, block);
  EXPECT_EQ(t.committed_keys, 0u);
  EXPECT_EQ(t.erased_keys, 0u);
  EXPECT_TRUE(table_iterator_is_end(table_find(t.chains, k3)));
  EXPECT_EQ(draw_monotonic_sequence(t), 10);
  EXPECT_EQ(draw_monotonic_stamp(t), 5);
  destroy_key(k3);
  destroy_monotonic_table(t);
}

TEST(MonotonicChainTable, SparePoolFillsAllOrNothingAndDestroyFreesIt) {
  SetMonotonicTable t;
  fill_store(t);
  EXPECT_EQ(spare_pool_pop(t.spare_entries), nullptr);
  ASSERT_EQ(spare_pool_fill(t.spare_entries, 2), success_k);
  // A failed reservation frees the whole pool, earlier nodes included.
  fail_allocation_after(2);
  EXPECT_EQ(spare_pool_fill(t.spare_entries, 3), out_of_memory_heap_k);
  fail_allocation_after(0);
  EXPECT_EQ(t.spare_entries.first, nullptr);

  ASSERT_EQ(spare_pool_fill(t.spare_entries, 3), success_k);
  // A popped node is filled and linked behind a head, as a stage does.
  SetChainEntry* node = spare_pool_pop(t.spare_entries);
  ASSERT_NE(node, nullptr);
  construct_version(node, 0, {7, P});
  Key k0 = long_key(0);
  SetChainEntry& head = table_iterator_entry(table_find(t.chains, k0));
  link_behind_head(head, node);
  EXPECT_EQ(chain_seqs(head), (std::vector<SequenceNumber>{1, 7}));
  destroy_key(k0);

  // Two spare nodes and two chain nodes left: ASan reports any not freed.
  destroy_monotonic_table(t);
  EXPECT_EQ(t.spare_entries.first, nullptr);
  EXPECT_EQ(t.chains.storage, nullptr);
  EXPECT_EQ(t.chains.capacity, 0u);
}

TEST(MonotonicChainTable, MoveHandsOverPoolChainsAndCounters) {
  MapMonotonicTable source;
  MapChainEntry head = make_chain<MapChainEntry>(1, {{1, 1}});
  ASSERT_EQ(chain_table_insert(source.chains, head), success_k);
  destroy_chain(head);
  source.committed_keys = 1;
  ASSERT_EQ(spare_pool_fill(source.spare_entries, 2), success_k);
  draw_monotonic_sequence(source);
  draw_monotonic_stamp(source);

  MapMonotonicTable target;
  move_monotonic_table(target, source);
  EXPECT_EQ(source.spare_entries.first, nullptr);
  EXPECT_EQ(source.chains.storage, nullptr);
  EXPECT_NE(target.spare_entries.first, nullptr);
  EXPECT_EQ(target.chains.live_count, 1u);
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
