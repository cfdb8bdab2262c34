// Tests of the participants of locked monotonic ordered stores: two
// participants staging one key and publishing in both orders or with one
// unstaging (value, counts and chain shape), erase markers, watches (the
// rules and their refresh by a publish), every allocation failure of stage,
// unstage, write, erase and watch leaving everything as it was, staged
// teardown, held objects never dropped under the store lock, and
// participants committing from several threads.
#include "engine/ordered/monotonic_ordered_participant.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <vector>

#include "engine/common/memory.h"
#include "engine/ordered/monotonic_ordered_ranges.h"
#include "engine/ordered/monotonic_ordered_staging.h"
#include "engine/ordered/monotonic_tree_store.h"
#include "tests/engine/fake_host.h"
#include "tests/engine/ordered_test_keys.h"
#include "tests/engine/watchdog.h"

namespace vk {
namespace {

using test::ord_key;
using test::ord_key_number;
using test::ord_less;
using test::ord_value;
using test::ord_value_number;

template <bool M>
using State = MonotonicTreeParticipantState<M>;

template <bool M>
struct TestStore {
  LockedMonotonicTreeStore<M> s;
  TestStore() { init_locked_monotonic_tree_store(s, ord_less); }
  ~TestStore() { destroy_locked_monotonic_tree_store(s); }
  MonotonicTree<M>& t() { return s.tree; }
};

// One version of a chain as the tests compare it; value -1 for sets and for
// values that are not test strings.
struct VersionView {
  std::int64_t key;
  SequenceNumber seq;
  bool pending;
  int erased;
  std::int64_t value;
  bool operator==(const VersionView&) const = default;
};

template <bool M>
VersionView view_of(const VersionEntry<M>& v) {
  std::int64_t value = -1;
  if constexpr (M) {
    if (value_kind(v.value) == value_kind_str && value_length(v.value) > 6) value = ord_value_number(v.value);
  }
  return {ord_key_number(v.key), v.seq, v.stamp == pending_stamp, v.erased, value};
}

// Every chain in key order and the counters; the pool is not part of it.
struct TreeView {
  std::vector<std::vector<VersionView>> chains;
  std::uint64_t heads, entries, tombstones;
  bool operator==(const TreeView&) const = default;
};

template <bool M>
TreeView tree_view(const MonotonicTree<M>& t) {
  EXPECT_TRUE(avl_check_tree(t.chains).ok);
  TreeView out{{}, t.chains.count, t.entries, t.tombstones};
  for (ChainHead<M>* h = avl_leftmost(t.chains.root); h != nullptr; h = avl_next(h)) {
    std::vector<VersionView> chain;
    for (const LinkedChainEntry<M>* v = h; v != nullptr; v = v->next) chain.push_back(view_of<M>(*v));
    out.chains.push_back(chain);
  }
  return out;
}

// The pending nodes in order and the staged keys.
struct PendingView {
  std::vector<VersionView> nodes;
  std::vector<std::int64_t> staged;
  std::uint8_t state;
  bool operator==(const PendingView&) const = default;
};

template <bool M>
PendingView pending_view(const State<M>& p) {
  EXPECT_TRUE(avl_check_tree(p.pending).ok);
  PendingView out{{}, {}, p.state};
  for (VersionNode<M>* n = avl_leftmost(p.pending.root); n != nullptr; n = avl_next(n)) {
    out.nodes.push_back(view_of<M>(*n));
  }
  for (std::uint64_t i = 0; i < p.staged_keys.size; ++i) out.staged.push_back(ord_key_number(p.staged_keys.data[i]));
  return out;
}

void put_direct(MonotonicTree<false>& t, std::int64_t k, std::int64_t = 0) {
  Key key = ord_key(k);
  ASSERT_EQ(write_chain_version_set(t, key), success_k);
  destroy_key(key);
}
void put_direct(MonotonicTree<true>& t, std::int64_t k, std::int64_t v) {
  KeyValuePair pair{ord_key(k), ord_value(v)};
  ASSERT_EQ(write_chain_version_map(t, pair), success_k);
  destroy_pair(pair);
}

// The helpers below build their keys and values first; a non-zero fail_at
// then makes that allocation of the call itself fail.
template <class F>
Status armed(std::uint64_t fail_at, F&& call) {
  if (fail_at != 0) fail_allocation_after(fail_at);
  const Status s = call();
  fail_allocation_after(0);
  return s;
}

Status write(State<false>& p, std::int64_t k, std::int64_t = 0, std::uint64_t fail_at = 0) {
  Key key = ord_key(k);
  const Status s = armed(fail_at, [&] { return stage_set_write_monotonic(p, key); });
  destroy_key(key);
  return s;
}
Status write(State<true>& p, std::int64_t k, std::int64_t v, std::uint64_t fail_at = 0) {
  Key key = ord_key(k);
  Value value = ord_value(v);
  const Status s = armed(fail_at, [&] { return stage_map_write_monotonic(p, key, value); });
  destroy_key(key);
  destroy_value(value);
  return s;
}

template <bool M>
Status erase(State<M>& p, std::int64_t k, std::uint64_t fail_at = 0) {
  Key key = ord_key(k);
  const Status s = armed(fail_at, [&] { return sorted_txn_erase_monotonic<M>(p, key); });
  destroy_key(key);
  return s;
}

template <bool M>
Status watch(State<M>& p, std::int64_t k, std::uint64_t fail_at = 0) {
  Key key = ord_key(k);
  const Status s = armed(fail_at, [&] { return add_watch_record_monotonic<M>(p, key); });
  destroy_key(key);
  return s;
}

template <bool M>
bool live(const State<M>& p, std::int64_t k) {
  Key key = ord_key(k);
  std::uint8_t flag = 0;
  (void)probe_key_live_monotonic<M>(p, key, flag);
  destroy_key(key);
  return flag != 0;
}

template <bool M>
State<M> open(TestStore<M>& s) {
  return open_monotonic_tree_participant<M>(s.t());
}

// --- two participants, one key ----------------------------------------------------------

enum class Ending { a_then_b, b_then_a, a_unstages, b_unstages };

struct TwoWriterCase {
  bool existing;
  Ending ending;
};

class TwoParticipantsOneKey : public ::testing::TestWithParam<TwoWriterCase> {};

TEST_P(TwoParticipantsOneKey, LastPublisherWinsAndOneVersionRemains) {
  const TwoWriterCase c = GetParam();
  TestStore<true> s;
  if (c.existing) put_direct(s.t(), 5, 100);
  State<true> a = open(s);
  State<true> b = open(s);
  ASSERT_EQ(write(a, 5, 1), success_k);
  ASSERT_EQ(write(b, 5, 2), success_k);
  ASSERT_EQ(stage_monotonic_sorted_map_participant(a), success_k);
  ASSERT_EQ(stage_monotonic_sorted_map_participant(b), success_k);

  // Both versions stand behind the head (the later one in front), or the
  // first stager's version is the head of a new chain.
  const TreeView staged = tree_view(s.t());
  ASSERT_EQ(staged.chains.size(), 1u);
  std::vector<VersionView> expected_chain;
  if (c.existing) expected_chain.push_back({5, 1, false, 0, 100});
  if (c.existing) {
    expected_chain.push_back({5, b.seq, true, 0, 2});
    expected_chain.push_back({5, a.seq, true, 0, 1});
  } else {
    expected_chain.push_back({5, a.seq, true, 0, 1});
    expected_chain.push_back({5, b.seq, true, 0, 2});
  }
  EXPECT_EQ(staged.chains[0], expected_chain);
  EXPECT_EQ(staged.entries, c.existing ? 1u : 0u);

  std::int64_t winner = 0;
  SequenceNumber winner_seq = 0;
  switch (c.ending) {
    case Ending::a_then_b:
      publish_monotonic_sorted_map_participant(a);
      winner_seq = b.seq;
      publish_monotonic_sorted_map_participant(b);
      winner = 2;
      break;
    case Ending::b_then_a:
      publish_monotonic_sorted_map_participant(b);
      winner_seq = a.seq;
      publish_monotonic_sorted_map_participant(a);
      winner = 1;
      break;
    case Ending::a_unstages:
      ASSERT_EQ(unstage_monotonic_sorted_map_participant(a), success_k);
      EXPECT_EQ(pending_view(a).nodes, (std::vector<VersionView>{{5, a.seq, true, 0, 1}}));
      winner_seq = b.seq;
      publish_monotonic_sorted_map_participant(b);
      winner = 2;
      break;
    case Ending::b_unstages:
      ASSERT_EQ(unstage_monotonic_sorted_map_participant(b), success_k);
      winner_seq = a.seq;
      publish_monotonic_sorted_map_participant(a);
      winner = 1;
      break;
  }
  const TreeView after = tree_view(s.t());
  ASSERT_EQ(after.chains.size(), 1u);
  EXPECT_EQ(after.chains[0], (std::vector<VersionView>{{5, winner_seq, false, 0, winner}}));
  EXPECT_EQ(after.heads, 1u);
  EXPECT_EQ(after.entries, 1u);
  EXPECT_EQ(after.tombstones, 0u);
  EXPECT_EQ(monotonic_tree_size(s.t()), 1u);
  release_retired_values_monotonic(a);
  release_retired_values_monotonic(b);
  destroy_monotonic_participant_state(a);
  destroy_monotonic_participant_state(b);
  EXPECT_EQ(clear_chain_tree_map(s.t()), success_k);
}

INSTANTIATE_TEST_SUITE_P(Orders, TwoParticipantsOneKey,
                         ::testing::Values(TwoWriterCase{false, Ending::a_then_b}, TwoWriterCase{false, Ending::b_then_a},
                                           TwoWriterCase{false, Ending::a_unstages},
                                           TwoWriterCase{false, Ending::b_unstages},
                                           TwoWriterCase{true, Ending::a_then_b}, TwoWriterCase{true, Ending::b_then_a},
                                           TwoWriterCase{true, Ending::a_unstages},
                                           TwoWriterCase{true, Ending::b_unstages}));

// --- writes, erases and the merged view ----------------------------------------------------

TEST(MonotonicOrderedParticipant, WritesErasesAndTheMergedView) {
  TestStore<false> s;
  put_direct(s.t(), 1);
  State<false> p = open(s);
  ASSERT_EQ(write(p, 2), success_k);
  ASSERT_EQ(write(p, 2), success_k);  // same node, listed once
  EXPECT_EQ(pending_view(p).staged, (std::vector<std::int64_t>{2}));
  EXPECT_TRUE(live(p, 1));
  EXPECT_TRUE(live(p, 2));
  EXPECT_EQ(erase(p, 3), key_not_found_k);
  ASSERT_EQ(erase(p, 1), success_k);
  EXPECT_FALSE(live(p, 1));            // own erase over the committed key
  EXPECT_EQ(erase(p, 1), key_not_found_k);  // a pending erase marker is not live

  // put then erase of an absent key: one pending marker; publishing it
  // counts an entry and a tombstone, the size unchanged.
  ASSERT_EQ(write(p, 4), success_k);
  ASSERT_EQ(erase(p, 4), success_k);
  EXPECT_EQ(pending_view(p).staged, (std::vector<std::int64_t>{2, 1, 4}));
  ASSERT_EQ(stage_monotonic_sorted_set_participant(p), success_k);
  EXPECT_EQ(stage_monotonic_sorted_set_participant(p), operation_not_permitted_k);
  EXPECT_EQ(write(p, 9), operation_not_permitted_k);
  EXPECT_EQ(erase(p, 9), key_not_found_k);  // not live comes first, even staged
  EXPECT_EQ(s.t().pool.count, 0u);          // key 1's entry used the one block
  publish_monotonic_sorted_set_participant(p);
  EXPECT_EQ(s.t().entries, 3u);     // 1 (tombstone), 2, 4 (tombstone)
  EXPECT_EQ(s.t().tombstones, 2u);
  EXPECT_EQ(monotonic_tree_size(s.t()), 1u);
  EXPECT_EQ(p.staged_keys.size, 0u);
  EXPECT_EQ(p.state, monotonic_tree_participant_open);

  KeyResult least;
  least_live_key_set_monotonic(p, least);
  ASSERT_EQ(least.status, success_k);
  EXPECT_EQ(ord_key_number(least.key), 2);
  destroy_key_result(least);
  destroy_monotonic_participant_state(p);
}

TEST(MonotonicOrderedParticipant, RangeEraseMarksLiveKeysBelowTheStop) {
  TestStore<true> s;
  for (int k : {1, 3, 5, 7}) put_direct(s.t(), k, k);
  State<true> p = open(s);
  ASSERT_EQ(write(p, 4, 40), success_k);
  ASSERT_EQ(erase(p, 3), success_k);
  PairResult least;
  least_live_key_map_monotonic(p, least);
  ASSERT_EQ(least.status, success_k);
  EXPECT_EQ(ord_key_number(least.key), 1);
  EXPECT_EQ(ord_value_number(least.value), 1);
  destroy_pair_result(least);
  Key start = ord_key(1);
  Key stop = ord_key(7);
  ASSERT_EQ(stage_range_erase_until_map_monotonic(p, start, stop), success_k);
  for (int k = 1; k <= 7; ++k) EXPECT_EQ(live(p, k), k == 7) << k;
  EXPECT_EQ(tree_view(s.t()).entries, 4u);  // the chains untouched
  ASSERT_EQ(stage_range_erase_all_map_monotonic(p), success_k);
  EXPECT_FALSE(live(p, 7));
  least_live_key_map_monotonic(p, least);
  EXPECT_EQ(least.status, key_not_found_k);
  destroy_key(start);
  destroy_key(stop);
  destroy_monotonic_participant_state(p);
}

// --- watches ------------------------------------------------------------------------------

TEST(MonotonicOrderedParticipant, WatchRules) {
  TestStore<false> s;
  put_direct(s.t(), 1);
  // A watch that saw a committed erase marker passes once the key has no
  // committed version at all.
  State<false> eraser = open(s);
  ASSERT_EQ(erase(eraser, 1), success_k);
  ASSERT_EQ(stage_monotonic_sorted_set_participant(eraser), success_k);
  publish_monotonic_sorted_set_participant(eraser);
  State<false> p = open(s);
  ASSERT_EQ(watch(p, 1), success_k);  // saw the tombstone
  ASSERT_EQ(watch(p, 2), success_k);  // saw nothing
  {
    Key k = ord_key(1);
    ChainHead<false>* h = find_chain_head(s.t(), k);
    ASSERT_EQ(drop_committed_version_set_sorted(s.t(), *h), drop_erase_head);
    ASSERT_EQ(erase_chain_key_set(s.t().chains, k), 1);
    destroy_key(k);
  }
  p.state = monotonic_tree_participant_staged;
  EXPECT_EQ(validate_watch_records_set_mav(p), success_k);
  p.state = monotonic_tree_participant_open;
  EXPECT_EQ(validate_watch_records_set_mav(p), operation_not_permitted_k);

  // A watch that saw no version fails once a committed erase marker appears.
  State<false> q = open(s);
  ASSERT_EQ(write(q, 2), success_k);
  ASSERT_EQ(erase(q, 2), success_k);
  ASSERT_EQ(stage_monotonic_sorted_set_participant(q), success_k);
  publish_monotonic_sorted_set_participant(q);
  EXPECT_EQ(validate_watch_records_set_rc(p), read_conflict_k);
  const TreeView before = tree_view(s.t());
  ASSERT_EQ(write(p, 3), success_k);
  EXPECT_EQ(stage_monotonic_sorted_set_participant(p), read_conflict_k);
  EXPECT_EQ(tree_view(s.t()), before);
  EXPECT_EQ(p.state, monotonic_tree_participant_open);
  for (State<false>* x : {&eraser, &p, &q}) destroy_monotonic_participant_state(*x);
}

TEST(MonotonicOrderedParticipant, PublishEndsTheRoundItsWatchesBelongTo) {
  TestStore<true> s;
  put_direct(s.t(), 1, 10);
  put_direct(s.t(), 2, 20);
  State<true> p = open(s);
  ASSERT_EQ(watch(p, 1), success_k);
  ASSERT_EQ(watch(p, 2), success_k);
  ASSERT_EQ(write(p, 1, 11), success_k);
  ASSERT_EQ(stage_monotonic_sorted_map_participant(p), success_k);
  publish_monotonic_sorted_map_participant(p);
  EXPECT_EQ(p.watches.size, 0u);

  // Another writer changes a key the last round watched: the next round
  // answers only for its own watches.
  put_direct(s.t(), 2, 21);
  ASSERT_EQ(write(p, 3, 30), success_k);
  ASSERT_EQ(stage_monotonic_sorted_map_participant(p), success_k);
  publish_monotonic_sorted_map_participant(p);

  // A watch of this round still catches a change.
  ASSERT_EQ(watch(p, 2), success_k);
  put_direct(s.t(), 2, 22);
  ASSERT_EQ(write(p, 4, 40), success_k);
  EXPECT_EQ(stage_monotonic_sorted_map_participant(p), read_conflict_k);
  release_retired_values_monotonic(p);
  destroy_monotonic_participant_state(p);
}

// --- allocation failures --------------------------------------------------------------------

// The store holds committed 1 and 3, another participant's pending version of
// 3 and 6; p writes 1, 2, 3, 4 (erasing 1) and watches 3.
struct FailureScene {
  TestStore<true> s;
  State<true> other;
  State<true> p;
  FailureScene() {
    put_direct(s.t(), 1, 1);
    put_direct(s.t(), 3, 3);
    other = open(s);
    EXPECT_EQ(write(other, 3, 33), success_k);
    EXPECT_EQ(write(other, 6, 66), success_k);
    EXPECT_EQ(stage_monotonic_sorted_map_participant(other), success_k);
    p = open(s);
    for (int k : {2, 1, 3, 4}) EXPECT_EQ(write(p, k, 100 + k), success_k);
    EXPECT_EQ(erase(p, 1), success_k);
    EXPECT_EQ(watch(p, 3), success_k);
  }
  ~FailureScene() {
    take_back_staged_monotonic_tree_state<true>(nullptr, other);
    take_back_staged_monotonic_tree_state<true>(nullptr, p);
    release_retired_values_monotonic(p);
    destroy_monotonic_participant_state(other);
    destroy_monotonic_participant_state(p);
  }
};

// Runs op(n), which makes its n-th allocation fail, for n = 1, 2, ... until
// it succeeds; each 12 must leave the store tree and the state as they were.
void every_allocation_fails(FailureScene& sc, const std::function<Status(std::uint64_t)>& op) {
  const TreeView tree_before = tree_view(sc.s.t());
  const PendingView p_before = pending_view(sc.p);
  const std::uint64_t watches_before = sc.p.watches.size;
  for (std::uint64_t n = 1;; ++n) {
    const Status st = op(n);
    if (st == success_k) return;
    ASSERT_EQ(st, out_of_memory_heap_k) << "allocation " << n;
    EXPECT_EQ(tree_view(sc.s.t()), tree_before) << "allocation " << n;
    EXPECT_EQ(pending_view(sc.p), p_before) << "allocation " << n;
    EXPECT_EQ(sc.p.watches.size, watches_before) << "allocation " << n;
    ASSERT_LT(n, 200u);
  }
}

TEST(MonotonicOrderedParticipant, EveryFailedAllocationOfStageChangesNothing) {
  FailureScene sc;
  every_allocation_fails(sc, [&](std::uint64_t n) { return armed(n, [&] { return stage_monotonic_sorted_map_participant(sc.p); }); });
  EXPECT_EQ(sc.p.state, monotonic_tree_participant_staged);
  publish_monotonic_sorted_map_participant(sc.p);
  const TreeView after = tree_view(sc.s.t());
  // 1 erased, 2 and 4 new, 3 overwritten with other's version still pending.
  EXPECT_EQ(after.entries, 4u);
  EXPECT_EQ(after.tombstones, 1u);
  EXPECT_EQ(after.heads, 5u);
}

TEST(MonotonicOrderedParticipant, EveryFailedAllocationOfUnstageChangesNothing) {
  FailureScene sc;
  ASSERT_EQ(stage_monotonic_sorted_map_participant(sc.p), success_k);
  every_allocation_fails(sc, [&](std::uint64_t n) { return armed(n, [&] { return unstage_monotonic_sorted_map_participant(sc.p); }); });
  // Every version came back under a fresh number and stages again.
  const PendingView back = pending_view(sc.p);
  ASSERT_EQ(back.nodes.size(), 4u);
  for (const VersionView& v : back.nodes) EXPECT_EQ(v.seq, sc.p.seq);
  EXPECT_EQ(back.staged, (std::vector<std::int64_t>{2, 1, 3, 4}));
  EXPECT_EQ(back.nodes[0], (VersionView{1, sc.p.seq, true, 1, -1}));
  ASSERT_EQ(stage_monotonic_sorted_map_participant(sc.p), success_k);
  publish_monotonic_sorted_map_participant(sc.p);
  EXPECT_EQ(monotonic_tree_size(sc.s.t()), 3u);  // 2, 3, 4
}

TEST(MonotonicOrderedParticipant, EveryFailedAllocationOfWritesAndWatchesChangesNothing) {
  FailureScene sc;
  every_allocation_fails(sc, [&](std::uint64_t n) { return write(sc.p, 5, 105, n); });
  every_allocation_fails(sc, [&](std::uint64_t n) { return write(sc.p, 2, 202, n); });
  every_allocation_fails(sc, [&](std::uint64_t n) { return erase(sc.p, 3, n); });
  every_allocation_fails(sc, [&](std::uint64_t n) { return watch(sc.p, 5, n); });
  const PendingView v = pending_view(sc.p);
  EXPECT_EQ(v.staged, (std::vector<std::int64_t>{2, 1, 3, 4, 5}));
  EXPECT_EQ(v.nodes[1], (VersionView{2, sc.p.seq, true, 0, 202}));
  EXPECT_EQ(v.nodes[2], (VersionView{3, sc.p.seq, true, 1, -1}));
}

TEST(MonotonicOrderedParticipant, FailedSpareReservationEmptiesThePoolAndRemovesPlaceholders) {
  FailureScene sc;
  ASSERT_EQ(spare_pool_reserve(sc.s.t().pool, 1), success_k);
  const TreeView before = tree_view(sc.s.t());
  // p needs blocks for 1 and 3 (chains exist); one is in the pool, so the
  // allocations are: retired room, heads of 2 and 4 (key copy + head each),
  // then the second block.
  std::uint64_t n = 1;
  Status st;
  do {
    fail_allocation_after(n++);
    st = stage_monotonic_sorted_map_participant(sc.p);
    fail_allocation_after(0);
  } while (st == out_of_memory_heap_k && sc.s.t().pool.count != 0);
  ASSERT_EQ(st, out_of_memory_heap_k);
  EXPECT_EQ(sc.s.t().pool.count, 0u);
  EXPECT_EQ(sc.s.t().pool.first, nullptr);
  EXPECT_EQ(tree_view(sc.s.t()), before);
  EXPECT_EQ(stage_monotonic_sorted_map_participant(sc.p), success_k);
}

// --- teardown ------------------------------------------------------------------------------

TEST(MonotonicOrderedParticipant, StagedTeardownLeavesNothingAndClearSucceeds) {
  for (bool memory : {true, false}) {
    TestStore<false> s;
    put_direct(s.t(), 1);
    SetMavParticipant mp = open_mav_sorted_set_participant(s.s);
    ASSERT_EQ(mp.status, success_k);
    for (int k : {1, 2, 3}) ASSERT_EQ(write(mp.state, k), success_k);
    ASSERT_EQ(stage_monotonic_sorted_set_participant(mp.state), success_k);
    EXPECT_EQ(clear_chain_tree_set(s.t()), operation_not_permitted_k);
    // Without memory the take-back falls back to removing the versions.
    if (!memory) fail_all_allocations(true);
    destroy_mav_sorted_set_participant(mp);
    fail_all_allocations(false);
    EXPECT_EQ(mp.state.store, nullptr);
    const TreeView after = tree_view(s.t());
    EXPECT_EQ(after.chains, (std::vector<std::vector<VersionView>>{{{1, 1, false, 0, -1}}}));
    EXPECT_EQ(clear_chain_tree_set(s.t()), success_k);
    EXPECT_EQ(s.t().chains.count, 0u);
  }
}

// --- held objects -----------------------------------------------------------------------------

TEST(MonotonicOrderedParticipant, HeldObjectsAreNeverDroppedUnderTheStoreLock) {
  fake::reset_fake_host();
  fake::FakeObject committed, mine, replaced, staged;
  TestStore<true> s;
  {
    KeyValuePair pair{ord_key(1), make_held_object(&committed, nullptr)};
    ASSERT_EQ(write_chain_version_map(s.t(), pair), success_k);
    destroy_pair(pair);
  }
  State<true> p = open(s);
  auto put_held = [](State<true>& st, int k, fake::FakeObject& o) {
    Key key = ord_key(k);
    Value v = make_held_object(&o, nullptr);
    EXPECT_EQ(stage_map_write_monotonic(st, key, v), success_k);
    destroy_key(key);
    destroy_value(v);
  };
  put_held(p, 1, mine);
  put_held(p, 2, replaced);
  ASSERT_EQ(erase(p, 2), success_k);  // under the lock: retired, not dropped
  EXPECT_EQ(replaced.deleted, 0);
  ASSERT_EQ(stage_monotonic_sorted_map_participant(p), success_k);
  publish_monotonic_sorted_map_participant(p);  // drops `committed` into retired
  EXPECT_EQ(committed.deleted, 0);
  EXPECT_EQ(p.retired.size, 2u);
  release_retired_values_monotonic(p);
  EXPECT_EQ(committed.deleted, 1);
  EXPECT_EQ(replaced.deleted, 1);

  State<true> q = open(s);
  put_held(q, 3, staged);
  ASSERT_EQ(stage_monotonic_sorted_map_participant(q), success_k);
  take_back_staged_monotonic_tree_state<true>(nullptr, q);  // under the lock
  EXPECT_EQ(staged.deleted, 0);
  EXPECT_EQ(q.state, monotonic_tree_participant_open);
  destroy_monotonic_participant_state(q);  // after it
  EXPECT_EQ(staged.deleted, 1);
  destroy_monotonic_participant_state(p);
  EXPECT_EQ(mine.deleted, 0);  // the store's committed value now
  destroy_locked_monotonic_tree_store(s.s);
  EXPECT_EQ(mine.deleted, 1);
  init_locked_monotonic_tree_store(s.s, ord_less);
}

// --- threads ----------------------------------------------------------------------------------

TEST(MonotonicOrderedParticipant, ParticipantsCommitFromSeveralThreads) {
  TestStore<true> s;
  constexpr int writers = 4;
  constexpr int rounds = 120;
  constexpr int keys = 6;
  std::atomic<int> finished{0};
  test::run_threads_with_watchdog(std::chrono::seconds(60), writers + 1, [&](int id) {
    if (id == writers) {
      // Whole publications only: one committed version per chain at most,
      // and the counters match the chains.
      while (finished.load() < writers) {
        ReadGuard g(s.s.lock);
        std::uint64_t committed = 0;
        for (ChainHead<true>* h = avl_leftmost(s.t().chains.root); h != nullptr; h = avl_next(h)) {
          int in_chain = 0;
          for (LinkedChainEntry<true>* v = h; v != nullptr; v = v->next) in_chain += v->stamp != pending_stamp;
          ASSERT_LE(in_chain, 1);
          committed += static_cast<std::uint64_t>(in_chain);
        }
        ASSERT_EQ(committed, s.t().entries);
      }
      return;
    }
    for (int r = 0; r < rounds; ++r) {
      MapMavParticipant mp = open_mav_sorted_map_participant(s.s);
      for (int k = 0; k < 3; ++k) {
        const int key = (id + r + k) % keys;
        if ((r + k) % 4 == 3) {
          ReadGuard g(s.s.lock);
          (void)erase(mp.state, key);
        } else {
          ASSERT_EQ(write(mp.state, key, id * 1000 + r), success_k);
        }
      }
      {
        WriteGuard g(s.s.lock);
        ASSERT_EQ(stage_monotonic_sorted_map_participant(mp.state), success_k);
        if (r % 5 == 4) {
          ASSERT_EQ(unstage_monotonic_sorted_map_participant(mp.state), success_k);
        } else if (r % 7 == 6) {
          // Left staged: the teardown takes it back.
        } else {
          publish_monotonic_sorted_map_participant(mp.state);
        }
      }
      destroy_mav_sorted_map_participant(mp, nullptr);
    }
    finished.fetch_add(1);
  });
  EXPECT_FALSE(chain_tree_has_pending_version(s.t().chains));
  EXPECT_EQ(clear_chain_tree_map(s.t()), success_k);
}

}  // namespace
}  // namespace vk
