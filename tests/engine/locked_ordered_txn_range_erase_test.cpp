// Tests of txn_erase_range on the locked ordered stores, over all six slot
// functions (stamped snapshot and serializable, monotonic; sets and maps):
// the bound forms on a view that mixes committed keys with the
// participant's own pending writes and erases, what a serializable
// participant records, a staged participant, other writers' versions, an
// allocation failure at every allocation of the call leaving the
// participant's writes as they were, the commit that publishes the
// tombstones, held values released only after the lock and the pin, a kept
// validation hold, and erases racing store writers.
#include "engine/ordered/locked_ordered_txn_range_erase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include "engine/common/memory.h"
#include "engine/common/operation_guard.h"
#include "engine/ordered/monotonic_ordered_participant.h"
#include "engine/ordered/monotonic_ordered_staging.h"
#include "engine/ordered/stamped_ordered_participant.h"
#include "engine/ordered/stamped_ordered_write.h"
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

using Bound = std::optional<std::int64_t>;

// One pending node as the tests compare it: for maps the value's number, or
// -1000 - n for the integer n (a tombstone carries 0); -1 for sets.
struct NodeView {
  std::int64_t key;
  int erased;
  std::int64_t value;
  bool operator==(const NodeView&) const = default;
};

template <bool M>
NodeView node_view(const VersionNode<M>& n) {
  std::int64_t value = -1;
  if constexpr (M) {
    if (value_kind(n.value) == value_kind_str) {
      value = ord_value_number(n.value);
    } else if (value_kind(n.value) == value_kind_int) {
      value = -1000 - n.value.payload.i;
    } else {
      value = -2;
    }
  }
  return {ord_key_number(n.key), n.erased, value};
}

// The participant's writes: its pending nodes in key order and its staged
// keys in list order.
struct Writes {
  std::vector<NodeView> nodes;
  std::vector<std::int64_t> staged;
  bool operator==(const Writes&) const = default;
};

template <bool M>
Writes writes_of(const VersionTree<M>& pending, const KeyList& staged) {
  EXPECT_TRUE(avl_check_tree(pending).ok);
  Writes w;
  for (VersionNode<M>* n = avl_leftmost(pending.root); n != nullptr; n = avl_next(n)) w.nodes.push_back(node_view(*n));
  for (std::uint64_t i = 0; i < staged.size; ++i) w.staged.push_back(ord_key_number(staged.data[i]));
  return w;
}

// Calls f with the bounds as keys (null when absent).
template <class F>
auto with_bounds(Bound start, Bound stop, F&& f) {
  Key a = ord_key(start.value_or(0));
  Key b = ord_key(stop.value_or(0));
  auto r = f(start ? &a : nullptr, stop ? &b : nullptr);
  destroy_key(a);
  destroy_key(b);
  return r;
}

// --- the stamped harness -----------------------------------------------------------

template <bool M, bool Ser>
struct StampedHarness {
  static constexpr bool map = M;
  static constexpr bool ser = Ser;
  static constexpr bool monotonic = false;
  using P = LockedStampedTreeParticipant<M>;

  LockedStampedTreeStore<M> s;
  OperationGuard guard;
  P p;
  P other;

  StampedHarness() { init_stamped_tree(s.tree, ord_less); }
  ~StampedHarness() {
    close(p);
    close(other);
    destroy_stamped_tree(s.tree);
    drain_operation_guard(guard);
  }
  void close(P& q) {
    RetiredVersions<M> retired;
    {
      WriteGuard hold(s.lock);
      destroy_sorted_participant(q.state, retired);
    }
    free_retired_versions(retired);
  }

  void commit_key(std::int64_t k, bool erase = false) {
    WriteGuard hold(s.lock);
    Key lookup = ord_key(k);
    VersionEntry<M> r;
    r.key = ord_key(k);
    if constexpr (M) r.value = erase ? default_construct_value() : ord_value(k);
    r.erased = erase ? 1 : 0;
    RetiredVersions<M> retired;
    ASSERT_EQ((write_key_at_once<false, M>(s.tree, lookup, r, retired)), success_k);
    destroy_key(r.key);
    if constexpr (M) destroy_value(r.value);
    destroy_key(lookup);
    free_retired_versions(retired);
  }
  void commit_erase(std::int64_t k) { commit_key(k, true); }

  void open() { ASSERT_EQ(open_locked_sorted_participant(s, p), success_k); }
  void close_participant() { close(p); }

  void put_into(P& q, std::int64_t k, Value value) {
    Key key = ord_key(k);
    if constexpr (M) {
      KeyValuePair pair{key, value};
      ASSERT_EQ(stage_map_write(q.state, pair), success_k);
      destroy_pair(pair);
    } else {
      (void)value;
      ASSERT_EQ(stage_set_write(q.state, key), success_k);
      destroy_key(key);
    }
  }
  void put(std::int64_t k) { put_into(p, k, M ? ord_value(k) : default_construct_value()); }
  void put_value(std::int64_t k, Value v) { put_into(p, k, v); }

  void erase(std::int64_t k) {
    Key key = ord_key(k);
    ReadGuard hold(s.lock);
    EXPECT_EQ((sorted_txn_erase<M, Ser>(p.state, key)), success_k);
    destroy_key(key);
  }

  static Status slot(OperationGuard* g, void* ph, const Key* a, const Key* b) {
    if constexpr (M && Ser) return sorted_map_stamped_locked_txn_erase_range_ser_sser(g, ph, a, b);
    if constexpr (M && !Ser) return sorted_map_stamped_locked_txn_erase_range_si(g, ph, a, b);
    if constexpr (!M && Ser) return sorted_set_stamped_locked_txn_erase_range_ser_sser(g, ph, a, b);
    if constexpr (!M && !Ser) return sorted_set_stamped_locked_txn_erase_range_si(g, ph, a, b);
  }
  Status erase_range(Bound start, Bound stop) {
    return with_bounds(start, stop, [&](const Key* a, const Key* b) { return slot(&guard, &p, a, b); });
  }

  Writes writes() const { return writes_of<M>(p.state.pending, p.state.staged_keys); }
  bool contains(std::int64_t k) {
    Key key = ord_key(k);
    ReadGuard hold(s.lock);
    const bool r = sorted_participant_lookup(p.state, key) != nullptr;
    destroy_key(key);
    return r;
  }
  bool store_has(std::int64_t k) {
    Key key = ord_key(k);
    ReadGuard hold(s.lock);
    const bool r = find_visible_version(s.tree.versions, key, latest_committed_stamp) != nullptr;
    destroy_key(key);
    return r;
  }
  std::uint64_t store_versions() {
    ReadGuard hold(s.lock);
    return s.tree.versions.count;
  }

  Status stage() {
    WriteGuard hold(s.lock);
    return stage_sorted_participant(p.state);
  }
  Status commit() {
    RetiredVersions<M> retired;
    Status st;
    {
      WriteGuard hold(s.lock);
      st = validate_staged_sorted(p.state);
      if (st == success_k) st = commit_batch_locked_sorted(p.state, retired);
    }
    free_retired_versions(retired);
    return st;
  }

  // Another participant's versions of the keys, staged (pending in the store).
  void stage_other(std::initializer_list<std::int64_t> keys) {
    ASSERT_EQ(open_locked_sorted_participant(s, other), success_k);
    for (std::int64_t k : keys) put_into(other, k, M ? ord_value(k) : default_construct_value());
    WriteGuard hold(s.lock);
    ASSERT_EQ(stage_sorted_participant(other.state), success_k);
  }

  std::vector<std::pair<std::int64_t, int>> read_set() const {
    std::vector<std::pair<std::int64_t, int>> out;
    for (std::uint64_t i = 0; i < p.state.read_set.size; ++i) {
      out.emplace_back(ord_key_number(p.state.read_set.data[i].key), p.state.read_set.data[i].flags);
    }
    return out;
  }
  int read_set_state() const { return p.state.read_set_state; }
  LockWord& lock() { return s.lock; }
};

// --- the monotonic harness ---------------------------------------------------------

template <bool M>
struct MonotonicHarness {
  static constexpr bool map = M;
  static constexpr bool ser = false;
  static constexpr bool monotonic = true;
  using P = MavParticipant<M>;

  LockedMonotonicTreeStore<M> s;
  OperationGuard guard;
  P p;
  P other;

  MonotonicHarness() { init_locked_monotonic_tree_store(s, ord_less); }
  ~MonotonicHarness() {
    destroy_mav_sorted_participant<M>(p);
    destroy_mav_sorted_participant<M>(other);
    destroy_locked_monotonic_tree_store(s);
    drain_operation_guard(guard);
  }

  void commit_key(std::int64_t k) {
    WriteGuard hold(s.lock);
    Key key = ord_key(k);
    Value value = M ? ord_value(k) : default_construct_value();
    ASSERT_EQ(write_chain_version<M>(s.tree, key, M ? &value : nullptr), success_k);
    destroy_key(key);
    destroy_value(value);
  }
  // A committed erase marker: only a participant's published erase leaves one.
  void commit_erase(std::int64_t k) {
    P q = open_mav_sorted_participant<M>(s);
    Key key = ord_key(k);
    {
      WriteGuard hold(s.lock);
      ASSERT_EQ(sorted_txn_erase_monotonic<M>(q.state, key), success_k);
      ASSERT_EQ(stage_monotonic_sorted_participant<M>(q.state), success_k);
      publish_monotonic_sorted_participant<M>(q.state);
    }
    destroy_key(key);
    destroy_mav_sorted_participant<M>(q);
  }

  void open() { p = open_mav_sorted_participant<M>(s); }
  void close_participant() { destroy_mav_sorted_participant<M>(p); }

  void put_into(P& q, std::int64_t k, Value value) {
    Key key = ord_key(k);
    ASSERT_EQ(stage_write_monotonic<M>(q.state, key, M ? &value : nullptr), success_k);
    destroy_key(key);
    destroy_value(value);
  }
  void put(std::int64_t k) { put_into(p, k, M ? ord_value(k) : default_construct_value()); }
  void put_value(std::int64_t k, Value v) { put_into(p, k, v); }

  void erase(std::int64_t k) {
    Key key = ord_key(k);
    {
      ReadGuard hold(s.lock);
      EXPECT_EQ(sorted_txn_erase_monotonic<M>(p.state, key), success_k);
    }
    release_retired_values_monotonic(p.state);
    destroy_key(key);
  }

  static Status slot(OperationGuard* g, void* ph, const Key* a, const Key* b) {
    if constexpr (M) return sorted_map_monotonic_locked_txn_erase_range(g, ph, a, b);
    if constexpr (!M) return sorted_set_monotonic_locked_txn_erase_range(g, ph, a, b);
  }
  Status erase_range(Bound start, Bound stop) {
    return with_bounds(start, stop, [&](const Key* a, const Key* b) { return slot(&guard, &p, a, b); });
  }

  Writes writes() const { return writes_of<M>(p.state.pending, p.state.staged_keys); }
  bool contains(std::int64_t k) {
    Key key = ord_key(k);
    const bool r = sorted_txn_contains_mav<M>(p, key).flag != 0;
    destroy_key(key);
    return r;
  }
  bool store_has(std::int64_t k) {
    Key key = ord_key(k);
    ReadGuard hold(s.lock);
    const ChainHead<M>* h = find_chain_head(s.tree, key);
    destroy_key(key);
    return h != nullptr && newest_committed_version(*h) != nullptr;
  }
  std::uint64_t store_versions() {
    ReadGuard hold(s.lock);
    std::uint64_t n = 0;
    for (ChainHead<M>* h = avl_leftmost(s.tree.chains.root); h != nullptr; h = avl_next(h)) {
      for (const LinkedChainEntry<M>* v = h; v != nullptr; v = v->next) ++n;
    }
    return n;
  }

  Status stage() {
    WriteGuard hold(s.lock);
    return stage_monotonic_sorted_participant<M>(p.state);
  }
  Status commit() {
    Status st;
    {
      WriteGuard hold(s.lock);
      st = validate_watch_records_mav<M>(p.state);
      if (st == success_k) publish_monotonic_sorted_participant<M>(p.state);
    }
    release_retired_values_monotonic(p.state);
    return st;
  }

  void stage_other(std::initializer_list<std::int64_t> keys) {
    other = open_mav_sorted_participant<M>(s);
    for (std::int64_t k : keys) put_into(other, k, M ? ord_value(k) : default_construct_value());
    WriteGuard hold(s.lock);
    ASSERT_EQ(stage_monotonic_sorted_participant<M>(other.state), success_k);
  }

  std::vector<std::pair<std::int64_t, int>> read_set() const { return {}; }
  int read_set_state() const { return 0; }
  LockWord& lock() { return s.lock; }
};

template <class H>
class LockedTxnRangeErase : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset_fake_host(); }
  void TearDown() override { fail_allocation_after(0); }
};

using Harnesses = ::testing::Types<StampedHarness<false, false>, StampedHarness<true, false>,
                                   StampedHarness<false, true>, StampedHarness<true, true>,
                                   MonotonicHarness<false>, MonotonicHarness<true>>;
TYPED_TEST_SUITE(LockedTxnRangeErase, Harnesses);

// Committed 10, 20, 30, 40, 50 and 45 (erased again); the participant then
// writes 25 (its own only), 30 (over the committed key) and 45 (over the
// committed erase marker) and erases 40. Its view: 10 20 25 30 45 50.
template <class H>
void build_view(H& h) {
  for (std::int64_t k : {10, 20, 30, 40, 45, 50}) h.commit_key(k);
  h.commit_erase(45);
  h.open();
  for (std::int64_t k : {25, 30, 45}) h.put(k);
  h.erase(40);
}

const std::vector<std::int64_t> view_keys = {10, 20, 25, 30, 40, 45, 50};

struct WindowCase {
  const char* what;
  Bound start, stop;
  std::vector<std::int64_t> erased;
  // What a serializable participant adds before its point reads.
  std::vector<std::pair<std::int64_t, int>> window;
};

const WindowCase window_cases[] = {
    {"both bounds", 20, 46, {20, 25, 30, 45}, {{20, 2}, {46, 4}}},
    {"start only", 30, std::nullopt, {30, 45, 50}, {{30, 2}, {30, 0x14}}},
    {"stop only", std::nullopt, 30, {10, 20, 25}, {{30, 0xA}, {30, 4}}},
    {"neither", std::nullopt, std::nullopt, {10, 20, 25, 30, 45, 50}, {}},
    {"only a pending erase inside", 40, 41, {}, {{40, 2}, {41, 4}}},
    {"no key inside", 41, 45, {}, {{41, 2}, {45, 4}}},
    {"start equal to stop", 30, 30, {}, {{30, 2}, {30, 4}}},
    {"start above stop", 50, 20, {}, {{50, 2}, {20, 4}}},
};

// The writes expected after erasing `erased` from the view of build_view:
// the own nodes become tombstones in place (a map value the integer 0), the
// other keys get new tombstones and join the staged keys in key order.
template <class H>
Writes expected_writes(const Writes& before, const std::vector<std::int64_t>& erased) {
  Writes w = before;
  const std::int64_t tomb = H::map ? -1000 : -1;
  for (std::int64_t k : erased) {
    bool own = false;
    for (NodeView& n : w.nodes) {
      if (n.key != k) continue;
      n.erased = 1;
      n.value = tomb;
      own = true;
    }
    if (own) continue;
    w.nodes.push_back({k, 1, tomb});
    w.staged.push_back(k);
  }
  std::sort(w.nodes.begin(), w.nodes.end(), [](const NodeView& a, const NodeView& b) { return a.key < b.key; });
  return w;
}

TYPED_TEST(LockedTxnRangeErase, BoundFormsEraseTheLiveKeysOfTheWindowAndACommitPublishesThem) {
  for (const WindowCase& c : window_cases) {
    SCOPED_TRACE(c.what);
    TypeParam h;
    build_view(h);
    const Writes before = h.writes();
    const std::uint64_t reads_before = h.read_set().size();
    const std::uint64_t versions_before = h.store_versions();
    ASSERT_EQ(h.erase_range(c.start, c.stop), success_k);
    EXPECT_EQ(h.writes(), expected_writes<TypeParam>(before, c.erased));
    for (std::int64_t k : view_keys) {
      const bool erased = std::find(c.erased.begin(), c.erased.end(), k) != c.erased.end();
      EXPECT_EQ(h.contains(k), k != 40 && !erased) << k;
    }
    EXPECT_EQ(h.store_versions(), versions_before);  // nothing written to the store
    if constexpr (TypeParam::ser) {
      const std::vector<std::pair<std::int64_t, int>> reads = h.read_set();
      const std::vector<std::pair<std::int64_t, int>> added(reads.begin() + static_cast<long>(reads_before),
                                                            reads.end());
      std::vector<std::pair<std::int64_t, int>> want = c.window;
      for (std::int64_t k : c.erased) want.emplace_back(k, 1);
      EXPECT_EQ(added, want);
      EXPECT_EQ(h.read_set_state(), c.start || c.stop ? 0 : 1);
    } else {
      EXPECT_TRUE(h.read_set().empty());
    }
    // The commit publishes every write: the erased keys leave the store.
    ASSERT_EQ(h.stage(), success_k);
    ASSERT_EQ(h.commit(), success_k);
    for (std::int64_t k : view_keys) {
      const bool erased = std::find(c.erased.begin(), c.erased.end(), k) != c.erased.end();
      EXPECT_EQ(h.store_has(k), k != 40 && !erased) << k;
    }
  }
}

TYPED_TEST(LockedTxnRangeErase, AStagedParticipantIsRefusedOnlyWhenTheWindowHoldsALiveKey) {
  for (const bool live_inside : {true, false}) {
    SCOPED_TRACE(live_inside ? "a live key inside" : "no live key inside");
    TypeParam h;
    for (std::int64_t k : {10, 20}) h.commit_key(k);
    h.open();
    h.put(30);
    ASSERT_EQ(h.stage(), success_k);
    const Writes before = h.writes();
    const std::uint64_t versions = h.store_versions();
    const Bound start = live_inside ? 15 : 21;
    EXPECT_EQ(h.erase_range(start, 40), live_inside ? operation_not_permitted_k : success_k);
    EXPECT_EQ(h.writes(), before);
    EXPECT_EQ(h.store_versions(), versions);
    if constexpr (TypeParam::ser) {
      // The window, and the point read of the key whose staging was refused.
      std::vector<std::pair<std::int64_t, int>> want = {{*start, 2}, {40, 4}};
      if (live_inside) want.emplace_back(20, 1);
      EXPECT_EQ(h.read_set(), want);
    }
  }
}

// Stamped: versions newer than the snapshot and other participants' staged
// versions are not in the view. Monotonic: the newest committed version
// counts wherever it stands in the chain, a chain of staged versions only
// does not.
TYPED_TEST(LockedTxnRangeErase, OtherWritersVersionsAreCollectedOnlyWhenCommittedForTheView) {
  TypeParam h;
  h.commit_key(10);
  h.stage_other({15, 16});  // no chains yet: the staged versions head them
  h.open();
  h.commit_key(15);   // committed behind the other participant's head
  h.commit_key(20);   // after the stamped snapshot
  ASSERT_EQ(h.erase_range(std::nullopt, std::nullopt), success_k);
  std::vector<std::int64_t> erased;
  for (const NodeView& n : h.writes().nodes) erased.push_back(n.key);
  if constexpr (TypeParam::monotonic) {
    EXPECT_EQ(erased, (std::vector<std::int64_t>{10, 15, 20}));
  } else {
    EXPECT_EQ(erased, (std::vector<std::int64_t>{10}));
  }
  if constexpr (TypeParam::ser) {
    // The whole store was read, and 15 and 20 committed since the snapshot.
    EXPECT_EQ(h.stage(), phantom_conflict_k);
    return;
  }
  ASSERT_EQ(h.stage(), success_k);
  ASSERT_EQ(h.commit(), success_k);
  EXPECT_FALSE(h.store_has(10));
  EXPECT_EQ(h.store_has(15), !TypeParam::monotonic);
  EXPECT_EQ(h.store_has(20), !TypeParam::monotonic);
  EXPECT_FALSE(h.store_has(16));  // still only the other participant's
}

// Every allocation the call makes, failed one at a time: a call that fails
// leaves the writes exactly as they were; one that succeeds (a window that
// could not be recorded is no failure) has done the whole erase.
TYPED_TEST(LockedTxnRangeErase, AnAllocationFailureAnywhereLeavesTheWritesAsTheyWere) {
  const Bound start = 10;
  const Bound stop = 51;
  const std::vector<std::int64_t> all = {10, 20, 25, 30, 45, 50};
  // The bounds are built before the hook is armed; 0 arms nothing. `made`
  // counts the call's own allocations.
  std::uint64_t made = 0;
  auto run = [&](TypeParam& h, std::uint64_t fail_at) {
    return with_bounds(start, stop, [&](const Key* a, const Key* b) {
      const std::uint64_t first = allocation_attempts();
      fail_allocation_after(fail_at);
      const Status r = TypeParam::slot(&h.guard, &h.p, a, b);
      fail_allocation_after(0);
      made = allocation_attempts() - first;
      return r;
    });
  };
  std::uint64_t attempts;
  {
    TypeParam h;
    build_view(h);
    ASSERT_EQ(run(h, 0), success_k);
    attempts = made;
  }
  ASSERT_GT(attempts, 2u);
  std::uint64_t failed = 0;
  for (std::uint64_t n = 1; n <= attempts; ++n) {
    SCOPED_TRACE(n);
    TypeParam h;
    build_view(h);
    const Writes before = h.writes();
    const std::uint64_t reads = h.read_set().size();
    const Status st = run(h, n);
    if (st == out_of_memory_heap_k) {
      ++failed;
      EXPECT_EQ(h.writes(), before);
      for (std::int64_t k : all) EXPECT_TRUE(h.contains(k)) << k;
    } else {
      ASSERT_EQ(st, success_k);
      EXPECT_EQ(h.writes(), expected_writes<TypeParam>(before, all));
      // Only the window's recording may have failed, degrading the read set.
      ASSERT_TRUE(TypeParam::ser);
      EXPECT_EQ(h.read_set_state(), sorted_read_set_degraded);
      EXPECT_EQ(h.read_set().size(), reads + all.size());
    }
    // The participant goes on: a retry without the failure completes.
    ASSERT_EQ(h.erase_range(start, stop), success_k);
    EXPECT_EQ(h.writes(), expected_writes<TypeParam>(before, all));
  }
  EXPECT_GT(failed, 0u);
}

// A held value the erase replaces is dropped only once the slot has left
// the store's lock and the guard's pin.
TYPED_TEST(LockedTxnRangeErase, HeldValuesOfErasedPendingNodesAreReleasedAfterTheLockAndThePin) {
  if constexpr (TypeParam::map) {
    struct Seen {
      LockWord* lock;
      OperationGuard* guard;
      std::uint32_t lock_word = 1;
      std::uint64_t pins = 1;
    };
    TypeParam h;
    h.open();
    fake::FakeObject held;
    Seen seen{&h.lock(), &h.guard};
    held.arg = &seen;
    held.on_delete = [](fake::FakeObject*, void* arg) {
      Seen& s = *static_cast<Seen*>(arg);
      s.lock_word = s.lock->word.load();
      s.pins = s.guard->pins.load();
    };
    h.put_value(7, make_held_object(&held, nullptr));
    EXPECT_EQ(held.refs, 1);
    ASSERT_EQ(h.erase_range(std::nullopt, std::nullopt), success_k);
    EXPECT_EQ(held.deleted, 1);
    EXPECT_EQ(seen.lock_word, 0u);
    EXPECT_EQ(seen.pins, 0u);
    EXPECT_EQ(h.writes(), (Writes{{{7, 1, -1000}}, {7}}));
  }
}

// A validation hold the participant still keeps is taken over, not waited
// for, and ends with the call.
TYPED_TEST(LockedTxnRangeErase, AKeptValidationHoldIsTakenOver) {
  TypeParam h;
  h.commit_key(1);
  h.open();
  test::run_with_watchdog([&] {
    write_lock(h.lock());
    h.p.validation_hold = 1;
    EXPECT_EQ(h.erase_range(std::nullopt, std::nullopt), success_k);
    EXPECT_EQ(h.p.validation_hold, 0);
    EXPECT_EQ(h.lock().word.load(), 0u);
  });
  EXPECT_FALSE(h.contains(1));
}

// Participants erase a window and commit while another thread keeps writing
// keys into it: every call returns, and conflicts are the only failures.
TYPED_TEST(LockedTxnRangeErase, ErasesRaceStoreWriters) {
  TypeParam h;
  std::atomic<bool> done{false};
  test::run_threads_with_watchdog(std::chrono::seconds(60), 2, [&](int id) {
    if (id == 1) {
      for (std::int64_t r = 0; !done.load(); ++r) h.commit_key(r % 8);
      return;
    }
    for (int round = 0; round < 60; ++round) {
      h.open();
      EXPECT_EQ(h.erase_range(0, 8), success_k);
      Status st = h.stage();
      if (st == success_k) st = h.commit();
      EXPECT_TRUE(st == success_k || st == phantom_conflict_k || st == read_conflict_k ||
                  st == write_conflict_k)
          << st;
      // Back to no participant (a staged one is taken out of the store).
      h.close_participant();
    }
    done.store(true);
  });
}

}  // namespace
}  // namespace vk
