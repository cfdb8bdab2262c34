// Tests of pop_min and erase_range of the locked ordered stores, run over
// the six store forms (monotonic set and map; stamped set and map, plain
// and strict): pops in key order skipping erased and staged-only keys,
// windows of every shape, the bound-less erase as the store's clear, staged
// versions surviving both, allocation failures leaving the store as it was
// (a pop that cannot copy its answer removes nothing), held objects
// released after the lock, concurrent pops answering disjoint keys and
// range erases that readers see whole or not at all. Then what belongs to
// one family: monotonic chains whose head is staged or whose committed
// version is an erase marker; stamped snapshots that still see removed keys
// and conflict on them, one stamp per window, and the strict forms waiting
// for the watermark.
#include "engine/ordered/locked_ordered_removals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/commit_clock.h"
#include "engine/common/memory.h"
#include "engine/ordered/monotonic_locked_ordered_store.h"
#include "engine/ordered/monotonic_tree_store.h"
#include "engine/ordered/stamped_ordered_participant.h"
#include "engine/ordered/stamped_ordered_store.h"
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

using Contents = std::vector<std::pair<std::int64_t, std::int64_t>>;

// What must not change when an operation fails.
struct Shape {
  Contents contents;
  std::uint64_t size;
  std::uint64_t nodes;
  std::int64_t stamp;
  bool operator==(const Shape&) const = default;
};

// The (key, value) a pop answered; value 0 for sets. Destroys the result.
std::pair<std::int64_t, std::int64_t> take_pair(PairResult& r, bool map) {
  EXPECT_EQ(r.status, success_k);
  const std::int64_t k = ord_key_number(r.key);
  std::int64_t v;
  if (map) {
    v = ord_value_number(r.value);
  } else {
    EXPECT_EQ(value_kind(r.value), value_kind_int);
    v = r.value.payload.i;
  }
  destroy_pair_result(r);
  return {k, v};
}

// --- monotonic stores through their slots --------------------------------------------

template <bool M>
struct MonoStore {
  static constexpr bool is_map = M;
  static constexpr bool stamped = false;
  static constexpr bool strict = false;
  OperationGuard guard;
  LockedMonotonicTreeStore<M>* s;

  MonoStore() {
    const HandleResult r = M ? sorted_map_monotonic_locked_create(&key_layouts[0])
                             : sorted_set_monotonic_locked_create(&key_layouts[0]);
    EXPECT_EQ(r.status, success_k);
    s = static_cast<LockedMonotonicTreeStore<M>*>(r.handle);
  }
  ~MonoStore() {
    if constexpr (M) {
      sorted_map_monotonic_locked_destroy(&guard, s);
    } else {
      sorted_set_monotonic_locked_destroy(&guard, s);
    }
    drain_operation_guard(guard);
  }
  LockWord& lock() { return s->lock; }
  // Takes v.
  void put_value(std::int64_t k, Value v) {
    Key key = ord_key(k);
    const Status st = M ? sorted_map_monotonic_locked_put(&guard, s, key, &v)
                        : sorted_set_monotonic_locked_put(&guard, s, key, nullptr);
    ASSERT_EQ(st, success_k);
    destroy_key(key);
    destroy_value(v);
  }
  void put(std::int64_t k, std::int64_t v = 0) { put_value(k, M ? ord_value(v) : default_construct_value()); }
  void erase(std::int64_t k) {
    Key key = ord_key(k);
    ValueResult r = M ? sorted_map_monotonic_locked_erase(&guard, s, key)
                      : sorted_set_monotonic_locked_erase(&guard, s, key);
    ASSERT_EQ(r.status, success_k);
    destroy_value_result(r);
    destroy_key(key);
  }
  PairResult pop() {
    return M ? sorted_map_monotonic_locked_pop_min(&guard, s) : sorted_set_monotonic_locked_pop_min(&guard, s);
  }
  Status erase_range(const Key* start, const Key* stop) {
    return M ? sorted_map_monotonic_locked_erase_range(&guard, s, start, stop)
             : sorted_set_monotonic_locked_erase_range(&guard, s, start, stop);
  }
  Contents contents() {
    ReadGuard hold(s->lock);
    Contents out;
    for (ChainHead<M>* h = avl_leftmost(s->tree.chains.root); h != nullptr; h = avl_next(h)) {
      const LinkedChainEntry<M>* v = newest_committed_version(*h);
      if (v == nullptr) continue;
      std::int64_t value = 0;
      if constexpr (M) value = ord_value_number(v->value);
      out.emplace_back(ord_key_number(v->key), value);
    }
    return out;
  }
  std::uint64_t size() { return sorted_monotonic_locked_size(s); }
  // Sequence numbers and stamps drawn so far.
  std::pair<std::int64_t, std::int64_t> counters() {
    return {static_cast<std::int64_t>(s->tree.seq_counter.load()),
            static_cast<std::int64_t>(s->tree.stamp_counter.load())};
  }
  Shape shape() {
    Shape r{contents(), size(), 0, 0};
    ReadGuard hold(s->lock);
    r.nodes = s->tree.chains.count * 1000000 + s->tree.entries * 1000 + s->tree.tombstones;
    r.stamp = counters().second;
    EXPECT_TRUE(avl_check_tree(s->tree.chains).ok);
    return r;
  }
};

template <bool M>
struct MonoTxn {
  MonoStore<M>& st;
  void* ph;
  explicit MonoTxn(MonoStore<M>& store) : st(store) {
    const HandleResult r = M ? sorted_map_monotonic_locked_txn_open(st.s) : sorted_set_monotonic_locked_txn_open(st.s);
    EXPECT_EQ(r.status, success_k);
    ph = r.handle;
  }
  ~MonoTxn() {
    if constexpr (M) {
      sorted_map_monotonic_locked_txn_close(&st.guard, ph);
    } else {
      sorted_set_monotonic_locked_txn_close(&st.guard, ph);
    }
  }
  Status put(std::int64_t k, std::int64_t v = 0) {
    Key key = ord_key(k);
    Value val = M ? ord_value(v) : default_construct_value();
    const Status r = M ? sorted_map_monotonic_locked_txn_put(&st.guard, ph, key, &val)
                       : sorted_set_monotonic_locked_txn_put(&st.guard, ph, key, nullptr);
    destroy_key(key);
    destroy_value(val);
    return r;
  }
  Status erase(std::int64_t k) {
    Key key = ord_key(k);
    const Status r = M ? sorted_map_monotonic_locked_txn_erase(&st.guard, ph, key)
                       : sorted_set_monotonic_locked_txn_erase(&st.guard, ph, key);
    destroy_key(key);
    return r;
  }
  Status stage() {
    return M ? sorted_map_monotonic_locked_txn_stage(&st.guard, ph) : sorted_set_monotonic_locked_txn_stage(&st.guard, ph);
  }
  Status commit() {
    return M ? sorted_map_monotonic_locked_txn_commit(&st.guard, ph)
             : sorted_set_monotonic_locked_txn_commit(&st.guard, ph);
  }
};

// --- stamped stores built directly -----------------------------------------------------

template <bool M, bool Wait>
struct StampStore {
  static constexpr bool is_map = M;
  static constexpr bool stamped = true;
  static constexpr bool strict = Wait;
  OperationGuard guard;
  LockedStampedTreeStore<M> s;

  StampStore() { init_stamped_tree(s.tree, ord_less); }
  ~StampStore() {
    destroy_stamped_tree(s.tree);
    drain_operation_guard(guard);
  }
  LockWord& lock() { return s.lock; }
  void write(std::int64_t k, bool erase, Value v) {
    Key lookup = ord_key(k);
    VersionEntry<M> r;
    r.key = ord_key(k);
    if constexpr (M) r.value = v;
    r.erased = erase ? 1 : 0;
    RetiredVersions<M> retired;
    Status st;
    {
      WriteGuard hold(s.lock);
      st = write_key_at_once<false, M>(s.tree, lookup, r, retired);
    }
    ASSERT_EQ(st, success_k);
    destroy_key(r.key);
    if constexpr (M) destroy_value(r.value);
    destroy_key(lookup);
    free_retired_versions(retired);
  }
  void put_value(std::int64_t k, Value v) { write(k, false, v); }
  void put(std::int64_t k, std::int64_t v = 0) { write(k, false, M ? ord_value(v) : default_construct_value()); }
  void erase(std::int64_t k) { write(k, true, default_construct_value()); }
  PairResult pop() {
    if constexpr (M) {
      return Wait ? sorted_map_stamped_locked_pop_min_sser(&guard, &s)
                  : sorted_map_stamped_locked_pop_min_si_ser(&guard, &s);
    } else {
      return Wait ? sorted_set_stamped_locked_pop_min_sser(&guard, &s)
                  : sorted_set_stamped_locked_pop_min_si_ser(&guard, &s);
    }
  }
  Status erase_range(const Key* start, const Key* stop) {
    if constexpr (M) {
      return Wait ? sorted_map_stamped_locked_erase_range_sser(&guard, &s, start, stop)
                  : sorted_map_stamped_locked_erase_range_si_ser(&guard, &s, start, stop);
    } else {
      return Wait ? sorted_set_stamped_locked_erase_range_sser(&guard, &s, start, stop)
                  : sorted_set_stamped_locked_erase_range_si_ser(&guard, &s, start, stop);
    }
  }
  Contents contents() {
    ReadGuard hold(s.lock);
    Contents out;
    VisibleCursor<M> c;
    for (visible_cursor_seek(c, s.tree.versions, avl_first(s.tree.versions), read_watermark(*s.tree.clock));
         !visible_cursor_at_end(c); visible_cursor_next(c)) {
      std::int64_t value = 0;
      if constexpr (M) value = ord_value_number(c.visible->value);
      out.emplace_back(ord_key_number(c.visible->key), value);
    }
    return out;
  }
  std::uint64_t size() {
    ReadGuard hold(s.lock);
    return s.tree.live_count;
  }
  std::pair<std::int64_t, std::int64_t> counters() {
    return {static_cast<std::int64_t>(s.tree.clock->sequence_counter.load()), read_last_stamp(*s.tree.clock)};
  }
  Shape shape() {
    Shape r{contents(), size(), 0, read_last_stamp(*s.tree.clock)};
    ReadGuard hold(s.lock);
    r.nodes = s.tree.versions.count;
    EXPECT_TRUE(avl_check_tree(s.tree.versions).ok);
    return r;
  }
};

template <bool M, bool Wait>
struct StampTxn {
  LockedStampedTreeStore<M>& s;
  LockedStampedTreeParticipant<M> p;
  explicit StampTxn(StampStore<M, Wait>& store) : s(store.s) {
    EXPECT_EQ(open_locked_sorted_participant(s, p), success_k);
  }
  ~StampTxn() {
    RetiredVersions<M> retired;
    {
      WriteGuard hold(s.lock);
      destroy_sorted_participant(p.state, retired);
    }
    free_retired_versions(retired);
  }
  Status put(std::int64_t k, std::int64_t v = 0) {
    if constexpr (M) {
      KeyValuePair pair{ord_key(k), ord_value(v)};
      const Status st = stage_map_write(p.state, pair);
      destroy_pair(pair);
      return st;
    } else {
      Key key = ord_key(k);
      const Status st = stage_set_write(p.state, key);
      destroy_key(key);
      return st;
    }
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
  bool sees(std::int64_t k) {
    ReadGuard hold(s.lock);
    Key key = ord_key(k);
    const bool present = sorted_participant_lookup(p.state, key) != nullptr;
    destroy_key(key);
    return present;
  }
  Status validate() {
    ReadGuard hold(s.lock);
    return validate_sorted_participant(p.state);
  }
};

template <class S>
struct TxnOf;
template <bool M>
struct TxnOf<MonoStore<M>> {
  using type = MonoTxn<M>;
};
template <bool M, bool W>
struct TxnOf<StampStore<M, W>> {
  using type = StampTxn<M, W>;
};
template <class S>
using Txn = typename TxnOf<S>::type;

// Keys 0..9 with values k * 10, key 4 erased.
template <class S>
void fill_ten(S& s) {
  for (std::int64_t k = 0; k < 10; ++k) s.put(k, k * 10);
  s.erase(4);
}

Contents keys_with_tens(std::initializer_list<std::int64_t> keys, bool map) {
  Contents out;
  for (std::int64_t k : keys) out.emplace_back(k, map ? k * 10 : 0);
  return out;
}

// Runs erase_range with optional numeric bounds.
template <class S>
Status erase_window(S& s, std::optional<std::int64_t> start, std::optional<std::int64_t> stop) {
  Key a = ord_key(start.value_or(0));
  Key b = ord_key(stop.value_or(0));
  const Status st = s.erase_range(start ? &a : nullptr, stop ? &b : nullptr);
  destroy_key(a);
  destroy_key(b);
  return st;
}

template <class S>
class LockedRemovals : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset_fake_host(); }
  void TearDown() override { fail_allocation_after(0); }
};

using AllStores = ::testing::Types<MonoStore<false>, MonoStore<true>, StampStore<false, false>,
                                   StampStore<true, false>, StampStore<false, true>, StampStore<true, true>>;
TYPED_TEST_SUITE(LockedRemovals, AllStores);

// --- pop_min ---------------------------------------------------------------------------

TYPED_TEST(LockedRemovals, PopsAnswerTheLeastPresentKeyUntilTheStoreIsEmpty) {
  constexpr bool map = TypeParam::is_map;
  TypeParam s;
  PairResult r = s.pop();
  EXPECT_EQ(r.status, key_not_found_k);
  for (std::int64_t k : {5, 3, 8, 1}) s.put(k, k * 10);
  s.put(8, 81);  // the newest committed value is the one answered
  s.erase(3);
  const auto before = s.counters();
  const Contents expected = {{1, map ? 10 : 0}, {5, map ? 50 : 0}, {8, map ? 81 : 0}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    r = s.pop();
    EXPECT_EQ(take_pair(r, map), expected[i]);
    EXPECT_EQ(s.size(), expected.size() - i - 1);
    EXPECT_EQ(s.contents(), Contents(expected.begin() + static_cast<std::ptrdiff_t>(i) + 1, expected.end()));
  }
  r = s.pop();
  EXPECT_EQ(r.status, key_not_found_k);
  // A stamped pop commits under a stamp of its own; a monotonic one draws
  // neither a sequence number nor a stamp.
  const auto after = s.counters();
  if (TypeParam::stamped) {
    EXPECT_EQ(after.second, before.second + 3);
  } else {
    EXPECT_EQ(after, before);
  }
}

// --- erase_range -------------------------------------------------------------------------

TYPED_TEST(LockedRemovals, EraseRangeRemovesExactlyTheWindow) {
  constexpr bool map = TypeParam::is_map;
  const struct {
    const char* name;
    std::optional<std::int64_t> start, stop;
    Contents left;
  } cases[] = {
      {"start only", 6, std::nullopt, keys_with_tens({0, 1, 2, 3, 5}, map)},
      {"stop only", std::nullopt, 3, keys_with_tens({3, 5, 6, 7, 8, 9}, map)},
      {"both bounds", 2, 7, keys_with_tens({0, 1, 7, 8, 9}, map)},
      {"start equal to stop", 5, 5, keys_with_tens({0, 1, 2, 3, 5, 6, 7, 8, 9}, map)},
      {"start above stop", 7, 2, keys_with_tens({0, 1, 2, 3, 5, 6, 7, 8, 9}, map)},
      {"no key in the window", 20, 30, keys_with_tens({0, 1, 2, 3, 5, 6, 7, 8, 9}, map)},
      {"only an erased key", 4, 5, keys_with_tens({0, 1, 2, 3, 5, 6, 7, 8, 9}, map)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TypeParam s;
    fill_ten(s);
    const auto before = s.counters();
    ASSERT_EQ(erase_window(s, c.start, c.stop), success_k);
    EXPECT_EQ(s.contents(), c.left);
    EXPECT_EQ(s.size(), c.left.size());
    const auto after = s.counters();
    const bool erased_some = c.left.size() != 9;
    if (TypeParam::stamped && erased_some) {
      EXPECT_EQ(after.second, before.second + 1);  // one stamp for the whole window
    } else {
      EXPECT_EQ(after, before);  // nothing drawn
    }
  }
}

TYPED_TEST(LockedRemovals, EraseRangeWithoutBoundsIsTheClearAndIsRefusedWhileATransactionHoldsTheStore) {
  TypeParam s;
  fill_ten(s);
  {
    // A staged participant blocks both families' clear; a stamped store's
    // is refused for its registered reader alone.
    Txn<TypeParam> t(s);
    ASSERT_EQ(t.put(50), success_k);
    ASSERT_EQ(t.stage(), success_k);
    const Shape before = s.shape();
    EXPECT_EQ(s.erase_range(nullptr, nullptr), operation_not_permitted_k);
    EXPECT_EQ(s.shape(), before);
  }
  EXPECT_EQ(s.erase_range(nullptr, nullptr), success_k);
  EXPECT_EQ(s.size(), 0u);
  EXPECT_TRUE(s.contents().empty());
}

// Keys a participant only staged are neither popped nor erased, and its
// commit still publishes them afterwards.
TYPED_TEST(LockedRemovals, StagedOnlyKeysSurvivePopsAndRangeErases) {
  TypeParam s;
  s.put(2, 20);
  s.put(4, 40);
  Txn<TypeParam> t(s);
  ASSERT_EQ(t.put(1, 10), success_k);
  ASSERT_EQ(t.put(3, 30), success_k);
  ASSERT_EQ(t.stage(), success_k);
  PairResult r = s.pop();
  EXPECT_EQ(take_pair(r, TypeParam::is_map).first, 2);
  ASSERT_EQ(erase_window(s, 0, 100), success_k);
  r = s.pop();
  EXPECT_EQ(r.status, key_not_found_k);
  EXPECT_EQ(s.size(), 0u);
  ASSERT_EQ(t.commit(), success_k);
  EXPECT_EQ(s.contents(), keys_with_tens({1, 3}, TypeParam::is_map));
}

// Each operation fails at its n-th allocation for n = 1, 2, ... until it
// succeeds; every failure answers 12 with the store as it was. A pop copies
// its answer before it removes anything, so it too changes nothing.
TYPED_TEST(LockedRemovals, AllocationFailuresLeaveTheStoreAsItWas) {
  const struct {
    const char* name;
    bool pop;
    std::optional<std::int64_t> start, stop;
  } cases[] = {
      {"pop", true, std::nullopt, std::nullopt},
      {"window", false, 2, 8},
      {"start only", false, 3, std::nullopt},
      {"stop only", false, std::nullopt, 6},
  };
  for (const auto& c : cases) {
    std::uint64_t failures = 0;
    for (std::uint64_t n = 1;; ++n) {
      SCOPED_TRACE(std::string(c.name) + " n=" + std::to_string(n));
      ASSERT_LT(n, 200u);
      TypeParam s;
      fill_ten(s);
      const Shape before = s.shape();
      Key start = ord_key(c.start.value_or(0));
      Key stop = ord_key(c.stop.value_or(0));
      fail_allocation_after(n);
      Status st;
      if (c.pop) {
        PairResult r = s.pop();
        st = r.status;
        destroy_pair_result(r);
      } else {
        st = s.erase_range(c.start ? &start : nullptr, c.stop ? &stop : nullptr);
      }
      fail_allocation_after(0);
      destroy_key(start);
      destroy_key(stop);
      if (st == success_k) break;
      ++failures;
      EXPECT_EQ(st, out_of_memory_heap_k);
      EXPECT_EQ(s.shape(), before);
    }
    // Monotonic windows allocate nothing; everything else copies keys.
    EXPECT_EQ(failures != 0, TypeParam::stamped || c.pop) << c.name;
  }
}

// --- held objects ------------------------------------------------------------------------------

struct HookContext {
  LockWord* lock;
  int calls = 0;
};

// As a Python __del__ may, reads the store: run under its writer lock it
// would deadlock (and the watchdog would fail the test).
void read_store_on_delete(fake::FakeObject*, void* arg) {
  auto* ctx = static_cast<HookContext*>(arg);
  ++ctx->calls;
  read_lock(*ctx->lock);
  read_unlock(*ctx->lock);
}

TYPED_TEST(LockedRemovals, HeldValuesAreReleasedOnceAndAfterTheLock) {
  if constexpr (TypeParam::is_map) {
    test::run_with_watchdog([] {
      fake::FakeObject o[4];
      HookContext ctx{nullptr};
      {
        TypeParam s;
        ctx.lock = &s.lock();
        for (int i = 0; i < 4; ++i) {
          o[i].refs = 1;  // the store's reference only
          o[i].on_delete = read_store_on_delete;
          o[i].arg = &ctx;
          s.put_value(i, make_held_object(&o[i], &s.guard));
        }
        PairResult r = s.pop();
        ASSERT_EQ(r.status, success_k);
        EXPECT_EQ(r.value.payload.object, &o[0]);
        EXPECT_EQ(o[0].deleted, 0);
        destroy_pair_result(r);
        EXPECT_EQ(o[0].deleted, 1);
        ASSERT_EQ(erase_window(s, 1, 3), success_k);
        EXPECT_EQ(o[1].deleted, 1);
        EXPECT_EQ(o[2].deleted, 1);
        EXPECT_EQ(o[3].deleted, 0);
      }
      EXPECT_EQ(o[3].deleted, 1);
      EXPECT_EQ(ctx.calls, 4);
    });
  }
}

// --- threads ---------------------------------------------------------------------------------

TYPED_TEST(LockedRemovals, ConcurrentPopsAnswerDisjointKeysCoveringTheStore) {
  constexpr int n = 240;
  constexpr int threads = 4;
  TypeParam s;
  for (int k = 0; k < n; ++k) s.put(k, k * 10);
  std::vector<std::int64_t> got[threads];
  test::run_threads_with_watchdog(threads, [&](int t) {
    for (;;) {
      PairResult r = s.pop();
      if (r.status == key_not_found_k) return;
      const auto [k, v] = take_pair(r, TypeParam::is_map);
      if (TypeParam::is_map) {
        EXPECT_EQ(v, k * 10);
      }
      // Every pop takes the least key left, so one thread's keys ascend.
      if (!got[t].empty()) {
        EXPECT_LT(got[t].back(), k);
      }
      got[t].push_back(k);
    }
  });
  std::vector<std::int64_t> all;
  for (const auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) EXPECT_EQ(all[k], k);
  EXPECT_EQ(s.size(), 0u);
}

// A writer erases ten windows one after the other while readers look:
// every window is seen whole or empty, and the windows go in order.
TYPED_TEST(LockedRemovals, ReadersSeeARangeEraseWholeOrNotAtAll) {
  constexpr int windows = 10;
  constexpr int width = 10;
  TypeParam s;
  for (int k = 0; k < windows * width; ++k) s.put(k, k);
  std::atomic<bool> done{false};
  test::run_threads_with_watchdog(3, [&](int t) {
    if (t == 0) {
      for (int w = 0; w < windows; ++w) EXPECT_EQ(erase_window(s, w * width, (w + 1) * width), success_k);
      done = true;
      return;
    }
    while (!done.load()) {
      int count[windows] = {};
      for (const auto& kv : s.contents()) ++count[kv.first / width];
      bool kept_one = false;
      for (int w = 0; w < windows; ++w) {
        EXPECT_TRUE(count[w] == 0 || count[w] == width) << "window " << w << " holds " << count[w];
        if (count[w] == 0 && kept_one) ADD_FAILURE() << "window " << w << " erased before an earlier one";
        kept_one = kept_one || count[w] != 0;
      }
    }
  });
  EXPECT_EQ(s.size(), 0u);
}

// --- monotonic chains --------------------------------------------------------------------------

template <class S>
class MonotonicRemovals : public LockedRemovals<S> {};
using MonotonicStores = ::testing::Types<MonoStore<false>, MonoStore<true>>;
TYPED_TEST_SUITE(MonotonicRemovals, MonotonicStores);

// Key 7's head is a participant's staged version with the committed one
// behind it; key 8's head is committed with a staged version behind it.
// Both pops take the committed version only, and the participant's commit
// publishes its own values afterwards.
TYPED_TEST(MonotonicRemovals, PopsTakeTheCommittedVersionAndKeepStagedOnes) {
  constexpr bool map = TypeParam::is_map;
  TypeParam s;
  s.put(8, 80);
  MonoTxn<map> t(s);
  ASSERT_EQ(t.put(7, 700), success_k);
  ASSERT_EQ(t.put(8, 800), success_k);
  ASSERT_EQ(t.stage(), success_k);
  s.put(7, 70);
  const auto before = s.counters();
  PairResult r = s.pop();
  EXPECT_EQ(take_pair(r, map), std::make_pair(std::int64_t{7}, std::int64_t{map ? 70 : 0}));
  r = s.pop();
  EXPECT_EQ(take_pair(r, map), std::make_pair(std::int64_t{8}, std::int64_t{map ? 80 : 0}));
  r = s.pop();
  EXPECT_EQ(r.status, key_not_found_k);
  EXPECT_EQ(s.counters(), before);
  EXPECT_EQ(s.s->tree.chains.count, 2u);  // both heads stay for the staged versions
  EXPECT_EQ(s.s->tree.entries, 0u);
  ASSERT_EQ(t.commit(), success_k);
  EXPECT_EQ(s.contents(), (Contents{{7, map ? 700 : 0}, {8, map ? 800 : 0}}));
}

// A committed erase marker (a participant's published erase) in the window
// goes too, leaving the size as it was; pop skips it.
TYPED_TEST(MonotonicRemovals, CommittedEraseMarkersAreSkippedByPopAndDroppedByRangeErase) {
  TypeParam s;
  for (std::int64_t k = 1; k <= 3; ++k) s.put(k, k * 10);
  {
    MonoTxn<TypeParam::is_map> t(s);
    ASSERT_EQ(t.erase(1), success_k);
    ASSERT_EQ(t.stage(), success_k);
    ASSERT_EQ(t.commit(), success_k);
  }
  ASSERT_EQ(s.s->tree.tombstones, 1u);
  ASSERT_EQ(s.size(), 2u);
  PairResult r = s.pop();
  EXPECT_EQ(take_pair(r, TypeParam::is_map).first, 2);
  ASSERT_EQ(erase_window(s, 0, 3), success_k);
  EXPECT_EQ(s.s->tree.tombstones, 0u);
  EXPECT_EQ(s.s->tree.chains.count, 1u);
  EXPECT_EQ(s.size(), 1u);
  EXPECT_EQ(s.contents(), keys_with_tens({3}, TypeParam::is_map));
}

// --- stamped snapshots and the strict forms -------------------------------------------------------

template <class S>
class StampedRemovals : public LockedRemovals<S> {};
using StampedStores = ::testing::Types<StampStore<false, false>, StampStore<true, false>, StampStore<false, true>,
                                       StampStore<true, true>>;
TYPED_TEST_SUITE(StampedRemovals, StampedStores);

// A participant opened before a pop or a range erase still reads the
// removed keys at its snapshot, and its own write of a popped key conflicts;
// one opened after sees none of them.
TYPED_TEST(StampedRemovals, OlderSnapshotsStillSeeRemovedKeysAndConflictOnThem) {
  TypeParam s;
  for (std::int64_t k = 1; k <= 5; ++k) s.put(k, k * 10);
  Txn<TypeParam> before(s);
  PairResult r = s.pop();
  EXPECT_EQ(take_pair(r, TypeParam::is_map).first, 1);
  const std::int64_t stamp = s.counters().second;
  ASSERT_EQ(erase_window(s, 2, 5), success_k);
  EXPECT_EQ(s.counters().second, stamp + 1);
  Txn<TypeParam> after(s);
  for (std::int64_t k = 1; k <= 4; ++k) {
    EXPECT_TRUE(before.sees(k)) << k;
    EXPECT_FALSE(after.sees(k)) << k;
  }
  EXPECT_TRUE(after.sees(5));
  ASSERT_EQ(before.put(1, 11), success_k);
  EXPECT_EQ(before.validate(), write_conflict_k);
  EXPECT_EQ(before.stage(), write_conflict_k);
}

// The strict forms return only once the watermark has reached their stamp:
// with an earlier commit held in flight they wait until it ends; the other
// forms return at once.
TYPED_TEST(StampedRemovals, StrictFormsWaitForTheWatermark) {
  const struct {
    const char* name;
    Status (*op)(TypeParam&);
  } cases[] = {
      {"pop",
       [](TypeParam& s) {
         PairResult r = s.pop();
         const Status st = r.status;
         destroy_pair_result(r);
         return st;
       }},
      {"range erase", [](TypeParam& s) { return erase_window(s, 0, 3); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::run_with_watchdog([&] {
      TypeParam s;
      for (std::int64_t k = 0; k < 4; ++k) s.put(k, k);
      CommitClock& clock = *s.s.tree.clock;
      InFlightCommit held;
      const Stamp earlier = begin_commit(clock, held);
      std::atomic<bool> returned{false};
      std::thread op([&] {
        EXPECT_EQ(c.op(s), success_k);
        returned = true;
      });
      if (TypeParam::strict) {
        test::spin_until([&] { return read_last_stamp(clock) == earlier + 1; });
        EXPECT_FALSE(returned.load());
        end_commit(clock, held);
        op.join();
        EXPECT_GE(read_watermark(clock), earlier + 1);
      } else {
        op.join();
        EXPECT_LT(read_watermark(clock), earlier);
        end_commit(clock, held);
      }
      EXPECT_TRUE(returned.load());
    });
  }
}

}  // namespace
}  // namespace vk
