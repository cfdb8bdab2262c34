// Tests of the scans of the locked ordered stores, store-level and through a
// participant, for both families and both layouts: windows, bounds and
// limits over a view with pending writes and erases (key order with or
// without bounds), a monotonic chain read through its committed entry, a
// stamped snapshot that newer commits do not change, the windows a
// serializable scan records and the phantoms they catch, allocation
// failures while copying and while recording, held objects copied with a
// reference, and scans that run while a writer commits pairs of keys.
#include "engine/ordered/locked_ordered_scans.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "engine/common/host.h"
#include "engine/common/memory.h"
#include "engine/ordered/monotonic_locked_ordered_store.h"
#include "engine/ordered/monotonic_ordered_participant.h"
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

using Entries = std::vector<std::pair<std::int64_t, std::int64_t>>;
using Bound = std::optional<std::int64_t>;

// Six harness instantiations (monotonic set and map, stamped set and map, each stamped one in
// snapshot or serializable mode) share one interface, so each check is written once as a template
// and run over them. That interface is commit, commit_erase, open, pending_put, pending_erase,
// txn_scan, store_scan and fresh_txn_scan. A harness must be opened before pending writes or
// txn_scan, and its destructor closes the participant before destroying the store and draining the
// guard. Helpers turn optional bounds into keys and a scan's output into (key, value) numbers, so
// results compare as plain vectors. The fixture clears failure injection and checks the live
// handle count against its start.
const KeyLayout& str_layout() {
  const KeyLayout* l = key_layout_for_kind(key_kind_str);
  // The store must order keys by the same comparator the tests use, or the expected key orders
  // below would not hold.
  EXPECT_EQ(l->less, ord_less);
  return *l;
}

// The entries of a scan's output as (key, value) numbers; a set entry's
// value must be the integer 0 and reads as 0.
template <bool M>
Entries read_out(const PairList& out) {
  Entries e;
  for (std::uint64_t i = 0; i < out.size; ++i) {
    const KeyValuePair& p = out.data[i];
    // M is fixed at compile time, so set instantiations never read values as numbers.
    if constexpr (M) {
      e.emplace_back(ord_key_number(p.key), ord_value_number(p.value));
    } else {
      EXPECT_EQ(value_kind(p.value), value_kind_int);
      EXPECT_EQ(p.value.payload.i, 0);
      e.emplace_back(ord_key_number(p.key), 0);
    }
  }
  return e;
}

// Scans with optional bounds made into keys for the call.
template <class Fn>
Status with_bounds(Bound start, Bound stop, Fn&& fn) {
  // Both keys are always built so the two destroys below need no checks; for an absent bound the
  // key is never passed, because the scan gets nullptr.
  Key a = ord_key(start.value_or(0));
  Key b = ord_key(stop.value_or(0));
  // A null pointer leaves that side of the window open.
  const Status s = fn(start ? &a : nullptr, stop ? &b : nullptr);
  destroy_key(a);
  destroy_key(b);
  return s;
}

// --- harnesses: one store and one participant of a family ----------------------------

template <bool M>
struct MonoHarness {
  // map tells read_out and expect how to read values; records is false, so
  // check_allocation_failures makes no read-set checks for monotonic harnesses.
  static constexpr bool map = M;
  static constexpr bool records = false;
  OperationGuard guard;
  // h is the store handle; ph is the open participant or nullptr.
  void* h = nullptr;
  void* ph = nullptr;

  MonoHarness() {
    const HandleResult r = M ? sorted_map_monotonic_locked_create(&str_layout())
                             : sorted_set_monotonic_locked_create(&str_layout());
    EXPECT_EQ(r.status, success_k);
    h = r.handle;
  }
  ~MonoHarness() {
    // The participant is released before the store it belongs to is destroyed.
    close();
    if constexpr (M) {
      sorted_map_monotonic_locked_destroy(&guard, h);
    } else {
      sorted_set_monotonic_locked_destroy(&guard, h);
    }
    drain_operation_guard(guard);
  }
  // Writes straight to the store, outside any participant; a set passes no value.
  void commit(std::int64_t k, std::int64_t v) {
    Key key = ord_key(k);
    Value val = ord_value(v);
    const Status s = M ? sorted_map_monotonic_locked_put(&guard, h, key, &val)
                       : sorted_set_monotonic_locked_put(&guard, h, key, nullptr);
    EXPECT_EQ(s, success_k);
    destroy_key(key);
    destroy_value(val);
  }
  void commit_erase(std::int64_t k) {
    Key key = ord_key(k);
    ValueResult r = M ? sorted_map_monotonic_locked_erase(&guard, h, key)
                      : sorted_set_monotonic_locked_erase(&guard, h, key);
    EXPECT_EQ(r.status, success_k);
    // Destroyed whatever the result carries, so a map's erased value is not leaked.
    destroy_value_result(r);
    destroy_key(key);
  }
  void open() {
    const HandleResult r = M ? sorted_map_monotonic_locked_txn_open(h) : sorted_set_monotonic_locked_txn_open(h);
    // On failure ASSERT returns from open early and ph keeps its old value.
    ASSERT_EQ(r.status, success_k);
    ph = r.handle;
  }
  void close() {
    // Makes close idempotent; the destructor calls it whether or not a test opened a participant.
    if (ph == nullptr) return;
    if constexpr (M) {
      sorted_map_monotonic_locked_txn_close(&guard, ph);
    } else {
      sorted_set_monotonic_locked_txn_close(&guard, ph);
    }
    ph = nullptr;
  }
  // Staged in the open participant only, so store_scan never sees it.
  void pending_put(std::int64_t k, std::int64_t v) {
    Key key = ord_key(k);
    Value val = ord_value(v);
    const Status s = M ? sorted_map_monotonic_locked_txn_put(&guard, ph, key, &val)
                       : sorted_set_monotonic_locked_txn_put(&guard, ph, key, nullptr);
    EXPECT_EQ(s, success_k);
    destroy_key(key);
    destroy_value(val);
  }
  void pending_erase(std::int64_t k) {
    Key key = ord_key(k);
    const Status s = M ? sorted_map_monotonic_locked_txn_erase(&guard, ph, key)
                       : sorted_set_monotonic_locked_txn_erase(&guard, ph, key);
    EXPECT_EQ(s, success_k);
    destroy_key(key);
  }
  // Always uses the map put, so only map harnesses call it; the caller still destroys v
  // afterwards.
  void commit_value(std::int64_t k, Value& v) {
    Key key = ord_key(k);
    EXPECT_EQ(sorted_map_monotonic_locked_put(&guard, h, key, &v), success_k);
    destroy_key(key);
  }
  Status txn_scan_on(void* q, const Key* a, const Key* b, std::int64_t limit, PairList& out) {
    return M ? sorted_map_monotonic_locked_txn_scan(&guard, q, a, b, limit, &out)
             : sorted_set_monotonic_locked_txn_scan(&guard, q, a, b, limit, &out);
  }
  Status txn_scan(const Key* a, const Key* b, std::int64_t limit, PairList& out) {
    return txn_scan_on(ph, a, b, limit, out);
  }
  // Through a participant of its own, opened and closed around the scan.
  Status fresh_txn_scan(const Key* a, const Key* b, std::int64_t limit, PairList& out) {
    const HandleResult r = M ? sorted_map_monotonic_locked_txn_open(h) : sorted_set_monotonic_locked_txn_open(h);
    // A failed open is returned without scanning; once open, the participant is closed even when
    // the scan fails.
    if (r.status != success_k) return r.status;
    const Status st = txn_scan_on(r.handle, a, b, limit, out);
    if constexpr (M) {
      sorted_map_monotonic_locked_txn_close(&guard, r.handle);
    } else {
      sorted_set_monotonic_locked_txn_close(&guard, r.handle);
    }
    return st;
  }
  // Reads the committed state without any participant.
  Status store_scan(const Key* a, const Key* b, std::int64_t limit, PairList& out) {
    return M ? sorted_map_monotonic_locked_scan(&guard, h, a, b, limit, &out)
             : sorted_set_monotonic_locked_scan(&guard, h, a, b, limit, &out);
  }
};

template <bool M, bool Ser>
struct StampedHarness {
  static constexpr bool map = M;
  // Only serializable participants record read windows, so read-set checks run only when Ser is
  // true.
  static constexpr bool records = Ser;
  OperationGuard guard;
  LockedStampedTreeStore<M>* s = nullptr;
  LockedStampedTreeParticipant<M>* p = nullptr;

  StampedHarness() {
    s = new_handle_object<LockedStampedTreeStore<M>>();
    init_stamped_tree(s->tree, ord_less);
  }
  ~StampedHarness() {
    close();
    // Every scan and participant must have given up its reader registration on the tree's clock by
    // now.
    EXPECT_EQ(count_readers(s->tree.own_clock), 0u);
    destroy_stamped_tree(s->tree);
    delete_handle_object(s);
    drain_operation_guard(guard);
  }
  // The value (maps) is taken.
  void write(std::int64_t k, bool erase, Value* v) {
    // The lookup key and the entry's own key are built separately; both are destroyed after the
    // write.
    Key lookup = ord_key(k);
    VersionEntry<M> r;
    r.key = ord_key(k);
    if constexpr (M) {
      r.value = default_construct_value();
      // A null v leaves the entry's value default-constructed, as commit_erase does.
      if (v != nullptr) move_construct_value(&r.value, *v);
    }
    // Nonzero marks the written version as an erase of the key.
    r.erased = erase ? 1 : 0;
    RetiredVersions<M> retired;
    {
      WriteGuard hold(s->lock);
      EXPECT_EQ((write_key_at_once<false, M>(s->tree, lookup, r, retired)), success_k);
    }
    // Versions retired under the write lock are freed only after it is released.
    free_retired_versions(retired);
    destroy_key(r.key);
    if constexpr (M) destroy_value(r.value);
    destroy_key(lookup);
  }
  void commit(std::int64_t k, std::int64_t v) {
    Value val = ord_value(v);
    write(k, false, &val);
    destroy_value(val);
  }
  void commit_value(std::int64_t k, Value& v) { write(k, false, &v); }
  void commit_erase(std::int64_t k) { write(k, true, nullptr); }
  void open() {
    p = new_handle_object<LockedStampedTreeParticipant<M>>();
    // ASSERT returns early on failure, leaving p allocated for close to tear down.
    ASSERT_EQ(open_locked_sorted_participant<M>(*s, *p), success_k);
  }
  void close() {
    if (p == nullptr) return;
    RetiredVersions<M> retired;
    {
      WriteGuard hold(s->lock);
      // Torn down under the write lock; the retired versions are freed after it and the handle
      // object last.
      destroy_sorted_participant<M>(p->state, retired);
    }
    free_retired_versions(retired);
    delete_handle_object(p);
    // Reset so the destructor's close does nothing more.
    p = nullptr;
  }
  SortedParticipantState<M>& state() { return p->state; }
  void pending_put(std::int64_t k, std::int64_t v) {
    Status st;
    if constexpr (M) {
      KeyValuePair pair{ord_key(k), ord_value(v)};
      // Only the participant's state is changed, with no lock taken; the pair is destroyed after
      // the call.
      st = stage_map_write(p->state, pair);
      destroy_pair(pair);
    } else {
      Key key = ord_key(k);
      st = stage_set_write(p->state, key);
      destroy_key(key);
    }
    EXPECT_EQ(st, success_k);
  }
  void pending_erase(std::int64_t k) {
    Key key = ord_key(k);
    {
      ReadGuard hold(s->lock);
      // The pending erase runs under the store's read lock.
      EXPECT_EQ((sorted_txn_erase<M, false>(p->state, key)), success_k);
    }
    destroy_key(key);
  }
  // Checks the participant's recorded windows against commits made since it opened; the phantom
  // test expects phantom_conflict_k when one of them changed.
  Status validate() {
    ReadGuard hold(s->lock);
    return validate_sorted_participant<M>(p->state);
  }
  Status txn_scan_on(LockedStampedTreeParticipant<M>* q, const Key* a, const Key* b, std::int64_t limit,
                     PairList& out) {
    if constexpr (M) {
      // Ser selects the serializable entry points, otherwise the snapshot ones.
      return Ser ? sorted_map_stamped_locked_txn_scan_ser_sser(&guard, q, a, b, limit, &out)
                 : sorted_map_stamped_locked_txn_scan_si(&guard, q, a, b, limit, &out);
    } else {
      return Ser ? sorted_set_stamped_locked_txn_scan_ser_sser(&guard, q, a, b, limit, &out)
                 : sorted_set_stamped_locked_txn_scan_si(&guard, q, a, b, limit, &out);
    }
  }
  Status txn_scan(const Key* a, const Key* b, std::int64_t limit, PairList& out) {
    return txn_scan_on(p, a, b, limit, out);
  }
  // Through a participant of its own; an open one is torn down unlocked.
  Status fresh_txn_scan(const Key* a, const Key* b, std::int64_t limit, PairList& out) {
    // A stack participant, not a handle object, so it is torn down directly rather than through
    // close.
    LockedStampedTreeParticipant<M> q;
    const Status opened = open_locked_sorted_participant<M>(*s, q);
    if (opened != success_k) return opened;
    const Status st = txn_scan_on(&q, a, b, limit, out);
    RetiredVersions<M> retired;
    destroy_sorted_participant<M>(q.state, retired);
    free_retired_versions(retired);
    return st;
  }
  Status store_scan(const Key* a, const Key* b, std::int64_t limit, PairList& out) {
    if constexpr (M) {
      return Ser ? sorted_map_stamped_locked_scan_ser_sser(&guard, s, a, b, limit, &out)
                 : sorted_map_stamped_locked_scan_si(&guard, s, a, b, limit, &out);
    } else {
      return Ser ? sorted_set_stamped_locked_scan_ser_sser(&guard, s, a, b, limit, &out)
                 : sorted_set_stamped_locked_scan_si(&guard, s, a, b, limit, &out);
    }
  }
};

template <class H>
Entries txn_scan_ok(H& h, Bound start, Bound stop, std::int64_t limit = -1) {
  PairList out;
  EXPECT_EQ(with_bounds(start, stop, [&](const Key* a, const Key* b) { return h.txn_scan(a, b, limit, out); }),
            success_k);
  Entries e = read_out<H::map>(out);
  pair_list_destroy(out);
  return e;
}

template <class H>
Entries store_scan_ok(H& h, Bound start, Bound stop, std::int64_t limit = -1) {
  PairList out;
  EXPECT_EQ(with_bounds(start, stop, [&](const Key* a, const Key* b) { return h.store_scan(a, b, limit, out); }),
            success_k);
  Entries e = read_out<H::map>(out);
  pair_list_destroy(out);
  return e;
}

// Keys with the values a map scan must show: a key the participant wrote
// shows its pending value (k * 100), any other its committed one (k * 10).
template <bool M>
Entries expect(std::initializer_list<std::int64_t> keys, const std::set<std::int64_t>& written = {}) {
  Entries e;
  // For example, expect<true>({3, 4, 7}, {3, 4}) gives (3, 300), (4, 400), (7, 70); a set gives
  // value 0 for every key.
  for (std::int64_t k : keys) e.emplace_back(k, M ? (written.count(k) != 0 ? k * 100 : k * 10) : 0);
  return e;
}

class LockedOrderedScans : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset_fake_host();
    handles_ = fake::live_handles();
  }
  void TearDown() override {
    // Turns off injection even when a test failed mid-loop, so the next test starts with working
    // allocation.
    fail_allocation_after(0);
    EXPECT_EQ(fake::live_handles(), handles_);
  }
  std::int64_t handles_ = 0;
};

// --- windows, bounds and limits ---------------------------------------------------------

// Committed 1, 3, 5, 7, 9; the participant writes 3 and 4 and erases 5.
template <class H>
void check_windows() {
  struct Case {
    const char* what;
    Bound start, stop;
    // -1 means no limit.
    std::int64_t limit;
    std::uint64_t held_before;  // entries the list holds before the call
    // The keys expected from txn_scan and from store_scan.
    std::initializer_list<std::int64_t> txn, store;
  };
  // Take "stop only" with stop 5: txn_scan gives 1, 3, 4 since 5 is erased in the participant and
  // stop is excluded; store_scan gives 1, 3. In the last case the list already holds 2 entries and
  // the limit is 3, so only key 1 is appended: the limit counts the whole list.
  const Case cases[] = {
      {"neither bound: one key order", {}, {}, -1, 0, {1, 3, 4, 7, 9}, {1, 3, 5, 7, 9}},
      {"neither bound, limit fills in key order", {}, {}, 3, 0, {1, 3, 4}, {1, 3, 5}},
      {"present bounds", 3, 7, -1, 0, {3, 4}, {3, 5}},
      {"bounds that are not keys", 2, 8, -1, 0, {3, 4, 7}, {3, 5, 7}},
      {"start only", 4, {}, -1, 0, {4, 7, 9}, {5, 7, 9}},
      {"stop only", {}, 5, -1, 0, {1, 3, 4}, {1, 3}},
      {"stop only, below every key", {}, 1, -1, 0, {}, {}},
      {"start equal to stop", 3, 3, -1, 0, {}, {}},
      {"start after stop", 8, 2, -1, 0, {}, {}},
      {"start past the last key", 10, {}, -1, 0, {}, {}},
      {"limit 0", {}, {}, 0, 0, {}, {}},
      {"limit cuts a window", 2, {}, 2, 0, {3, 4}, {3, 5}},
      {"limit above the count", 2, 8, 10, 0, {3, 4, 7}, {3, 5, 7}},
      {"entries already in the list count", {}, {}, 3, 2, {1}, {1}},
  };
  H h;
  // Committed values are k * 10 and pending ones k * 100, matching expect.
  for (std::int64_t k : {1, 3, 5, 7, 9}) h.commit(k, k * 10);
  h.open();
  h.pending_put(3, 300);
  h.pending_put(4, 400);
  h.pending_erase(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case runs both ways over the same participant; store scans see only committed 1, 3, 5,
    // 7, 9.
    for (bool txn : {true, false}) {
      SCOPED_TRACE(txn ? "txn_scan" : "scan");
      PairList out;
      for (std::uint64_t i = 0; i < c.held_before; ++i) {
        KeyValuePair filler{ord_key(-1), default_construct_value()};
        // Sets keep the default value; maps get a number read_out can read.
        if constexpr (H::map) filler.value = ord_value(-1);
        ASSERT_EQ(pair_list_push(out, filler), success_k);
      }
      const Status st = with_bounds(c.start, c.stop, [&](const Key* a, const Key* b) {
        return txn ? h.txn_scan(a, b, c.limit, out) : h.store_scan(a, b, c.limit, out);
      });
      EXPECT_EQ(st, success_k);
      Entries got = read_out<H::map>(out);
      // The filler entries come first, ahead of what the scan appended.
      got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(c.held_before));
      // Keys 3 and 4 are the participant's writes and show their pending values.
      EXPECT_EQ(got, txn ? expect<H::map>(c.txn, {3, 4}) : expect<H::map>(c.store));
      pair_list_destroy(out);
    }
  }
}

TEST_F(LockedOrderedScans, WindowsBoundsAndLimitsOverPendingWrites) {
  check_windows<MonoHarness<false>>();
  check_windows<MonoHarness<true>>();
  check_windows<StampedHarness<false, false>>();
  check_windows<StampedHarness<true, false>>();
  check_windows<StampedHarness<false, true>>();
  check_windows<StampedHarness<true, true>>();
}

// A participant that wrote 0 and 9 around committed 1 and 5 reads them in
// key order with or without bounds; a limit keeps the least keys, not the
// participant's own writes first.
TEST_F(LockedOrderedScans, MonotonicOwnWritesComeInKeyOrderWithNeitherBound) {
  MonoHarness<true> h;
  h.commit(1, 10);
  h.commit(5, 50);
  h.open();
  h.pending_put(9, 900);
  h.pending_put(0, 0);
  // Pending 0 and 9 sit before and after the committed keys, not grouped at either end.
  EXPECT_EQ(txn_scan_ok(h, {}, {}), (Entries{{0, 0}, {1, 10}, {5, 50}, {9, 900}}));
  // Limit 2 keeps keys 0 and 1, skipping the pending 9.
  EXPECT_EQ(txn_scan_ok(h, {}, {}, 2), (Entries{{0, 0}, {1, 10}}));
  // Bounds 0 and 10 cover every key, so the bounded scan matches the unbounded one.
  EXPECT_EQ(txn_scan_ok(h, 0, 10), txn_scan_ok(h, {}, {}));
}

// A chain whose head is another participant's staged version is read
// through the committed entry behind it; a chain of staged versions alone
// is not live. A staged participant scans the committed view.
TEST_F(LockedOrderedScans, MonotonicChainsHeadedByStagedVersionsReadTheirCommittedEntry) {
  MonoHarness<true> h;
  h.open();
  h.pending_put(5, 500);
  h.pending_put(6, 600);
  // Keys 5 and 6 exist now only as staged versions of this participant.
  ASSERT_EQ(sorted_map_monotonic_locked_txn_stage(&h.guard, h.ph), success_k);
  h.commit(5, 50);
  // 6 has only a staged version and is absent; 5 reads the committed 50 behind its staged head,
  // even for the staging participant itself.
  EXPECT_EQ(txn_scan_ok(h, {}, {}), (Entries{{5, 50}}));
  EXPECT_EQ(store_scan_ok(h, {}, {}), (Entries{{5, 50}}));
  // The staged participant is kept aside so a second one can be opened in ph.
  void* staged = h.ph;
  h.open();
  EXPECT_EQ(txn_scan_ok(h, 4, 7), (Entries{{5, 50}}));
  EXPECT_EQ(txn_scan_ok(h, {}, 6), (Entries{{5, 50}}));
  h.close();
  // Restored so the destructor closes the staged participant.
  h.ph = staged;
}

// Commits after the snapshot (an insert, an overwrite, an erase) are not
// seen by the participant; a store-level scan sees the newest state.
TEST_F(LockedOrderedScans, StampedScansReadTheSnapshot) {
  StampedHarness<true, false> h;
  for (std::int64_t k : {1, 3, 5}) h.commit(k, k * 10);
  h.open();
  h.commit(2, 20);
  h.commit(3, 33);
  h.commit_erase(5);
  // 2 was inserted after the snapshot and is absent, 3 keeps 30, and the erased 5 is still listed.
  EXPECT_EQ(txn_scan_ok(h, {}, {}), (Entries{{1, 10}, {3, 30}, {5, 50}}));
  EXPECT_EQ(txn_scan_ok(h, 2, {}), (Entries{{3, 30}, {5, 50}}));
  // The newest state: 2 added, 3 overwritten to 33, 5 gone.
  EXPECT_EQ(store_scan_ok(h, {}, {}), (Entries{{1, 10}, {2, 20}, {3, 33}}));
}

// --- what serializable scans record -------------------------------------------------------

TEST_F(LockedOrderedScans, SerializableScansRecordTheRequestedWindow) {
  struct Case {
    const char* what;
    Bound start, stop;
    // Flags of the two read-set entries, first for the start and second for the stop.
    std::uint8_t first_flags, second_flags;  // 0, 0: no entry
    std::uint8_t read_set_state;
  };
  const Case cases[] = {
      {"both bounds", 3, 7, read_window_start, read_window_stop, sorted_read_set_complete},
      {"start only", 3, {}, read_window_start, read_window_stop | read_window_no_stop, sorted_read_set_complete},
      {"stop only", {}, 7, read_window_start | read_window_no_start, read_window_stop, sorted_read_set_complete},
      {"neither bound", {}, {}, 0, 0, sorted_read_set_whole_store},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Recording must not depend on the limit; even limit 0 records the full window.
    for (std::int64_t limit : {-1, 0, 1}) {
      SCOPED_TRACE(limit);
      StampedHarness<false, true> h;
      for (std::int64_t k : {1, 3, 5, 7, 9}) h.commit(k, 0);
      h.open();
      // The entries are not checked here; only what the scan recorded is.
      txn_scan_ok(h, c.start, c.stop, limit);
      const SortedSetParticipantState& s = h.state();
      EXPECT_EQ(s.read_set_state, c.read_set_state);
      if (c.first_flags == 0) {
        EXPECT_EQ(s.read_set.size, 0u);
        continue;
      }
      // A missing bound still gets its entry, flagged no_start or no_stop; its key is not checked.
      ASSERT_EQ(s.read_set.size, 2u);
      EXPECT_EQ(s.read_set.data[0].flags, c.first_flags);
      EXPECT_EQ(s.read_set.data[1].flags, c.second_flags);
      if (c.start) {
        EXPECT_EQ(ord_key_number(s.read_set.data[0].key), *c.start);
      }
      if (c.stop) {
        EXPECT_EQ(ord_key_number(s.read_set.data[1].key), *c.stop);
      }
    }
  }
  // Snapshot participants and store-level scans leave nothing behind.
  StampedHarness<false, false> si;
  si.commit(1, 0);
  si.open();
  txn_scan_ok(si, 0, 5);
  txn_scan_ok(si, {}, {});
  EXPECT_EQ(si.state().read_set.size, 0u);
  EXPECT_EQ(si.state().read_set_state, sorted_read_set_complete);
  StampedHarness<false, true> ser;
  store_scan_ok(ser, 0, 5);
  // A store-level serializable scan leaves no reader registered on the clock.
  EXPECT_EQ(count_readers(ser.s->tree.own_clock), 0u);
}

// [2, 8) over 1, 3, 5, 7, 9 cut to one key: a later commit anywhere in the
// window (beyond the last key returned too) is a phantom; outside it is not.
TEST_F(LockedOrderedScans, ACutWindowStillCatchesPhantomsBeyondTheLastKeyReturned) {
  struct Case {
    const char* what;
    std::int64_t limit;
    std::int64_t committed;
    bool erase;
    Status expected;
  };
  const Case cases[] = {
      {"insert beyond the last key returned", 1, 6, false, phantom_conflict_k},
      {"erase beyond the last key returned", 1, 7, true, phantom_conflict_k},
      {"insert, nothing returned", 0, 2, false, phantom_conflict_k},
      {"insert at the stop key", 1, 8, false, success_k},
      {"insert below the start", 1, 0, false, success_k},
  };
  for (bool map : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // A generic lambda, so one body runs on both the map and the set harness types.
      auto run = [&](auto& h) {
        for (std::int64_t k : {1, 3, 5, 7, 9}) h.commit(k, k * 10);
        h.open();
        // Limit 1 gives key 3 only; limit 0 gives nothing.
        EXPECT_EQ(txn_scan_ok(h, 2, 8, c.limit).size(), static_cast<std::size_t>(c.limit));
        if (c.erase) {
          h.commit_erase(c.committed);
        } else {
          h.commit(c.committed, 1);
        }
        EXPECT_EQ(h.validate(), c.expected);
      };
      if (map) {
        StampedHarness<true, true> h;
        run(h);
      } else {
        StampedHarness<false, true> h;
        run(h);
      }
    }
  }
}

// --- allocation failures ---------------------------------------------------------------

// Every allocation of a scan fails in turn. A failed copy answers 12 with a
// prefix of the answer in the list; a failed recording answers 12 after a
// complete scan, with nothing recorded and the read set degraded.
template <class H>
void check_allocation_failures(bool txn) {
  H h;
  // Keys 1 to 6 are committed; pending 7 (value 700) appears only through the participant.
  for (std::int64_t k = 1; k <= 6; ++k) h.commit(k, k * 10);
  h.open();
  h.pending_put(7, 700);
  const Entries full = txn ? expect<H::map>({1, 2, 3, 4, 5, 6, 7}, {7}) : expect<H::map>({1, 2, 3, 4, 5, 6});
  bool copy_failed = false;
  bool record_failed = false;
  // n grows until the scan succeeds, so each allocation the scan makes fails once in turn; the
  // bound stops a scan that never succeeds.
  for (std::uint64_t n = 1;; ++n) {
    ASSERT_LT(n, 200u);
    PairList out;
    std::uint64_t recorded_before = 0;
    // The size before the scan shows whether this scan added its two window entries.
    if constexpr (H::records) recorded_before = h.state().read_set.size;
    const Status st = with_bounds(1, 100, [&](const Key* a, const Key* b) {
      fail_allocation_after(n);
      const Status s = txn ? h.txn_scan(a, b, -1, out) : h.store_scan(a, b, -1, out);
      // Turned off before with_bounds destroys its keys and before the output is read.
      fail_allocation_after(0);
      return s;
    });
    const Entries got = read_out<H::map>(out);
    pair_list_destroy(out);
    if (st == success_k) {
      EXPECT_EQ(got, full);
      break;
    }
    ASSERT_EQ(st, out_of_memory_heap_k);
    bool degraded = false;
    if constexpr (H::records) {
      if (txn) {
        // A degraded read set means the recording failed; otherwise the copy failed after both
        // window entries were recorded.
        degraded = h.state().read_set_state == sorted_read_set_degraded;
        EXPECT_EQ(h.state().read_set.size, recorded_before + (degraded ? 0 : 2));
        // Reset so the next round can tell a failed recording apart again.
        h.state().read_set_state = sorted_read_set_complete;
      } else {
        // The store-level scan's own window cannot be seen; only a complete
        // list tells a failed recording from a failed copy.
        degraded = got == full;
      }
    }
    if (degraded) {
      record_failed = true;
      EXPECT_EQ(got, full);
    } else {
      copy_failed = true;
      // A failed copy leaves a strict prefix of the full answer in the list.
      ASSERT_LT(got.size(), full.size());
      EXPECT_TRUE(std::equal(got.begin(), got.end(), full.begin()));
    }
  }
  // Some allocation is always a copy; recording failures can occur only in recording harnesses.
  EXPECT_TRUE(copy_failed);
  EXPECT_EQ(record_failed, H::records);
}

TEST_F(LockedOrderedScans, AllocationFailuresAnswer12AndKeepWhatWasAppended) {
  for (bool txn : {true, false}) {
    SCOPED_TRACE(txn ? "txn_scan" : "scan");
    check_allocation_failures<MonoHarness<false>>(txn);
    check_allocation_failures<MonoHarness<true>>(txn);
    check_allocation_failures<StampedHarness<false, false>>(txn);
    check_allocation_failures<StampedHarness<true, false>>(txn);
    check_allocation_failures<StampedHarness<false, true>>(txn);
    check_allocation_failures<StampedHarness<true, true>>(txn);
  }
}

// A map scan's output owns a new reference to every held object it lists.
TEST_F(LockedOrderedScans, HeldObjectsAreCopiedWithANewReference) {
  auto run = [](auto& h) {
    fake::FakeObject o;
    // The held object is tied to the harness guard; committing it gives the store a reference.
    Value v = make_held_object(&o, &h.guard);
    h.commit_value(1, v);
    destroy_value(v);
    // After the local value is destroyed, the store holds the only reference.
    EXPECT_EQ(o.refs, 1);
    for (bool txn : {false, true}) {
      PairList out;
      h.open();
      ASSERT_EQ(txn ? h.txn_scan(nullptr, nullptr, -1, out) : h.store_scan(nullptr, nullptr, -1, out), success_k);
      // Closed before counting, so the second reference can only be the one the list owns.
      h.close();
      ASSERT_EQ(out.size, 1u);
      EXPECT_EQ(held_object(out.data[0].value), &o);
      EXPECT_EQ(o.refs, 2);
      pair_list_destroy(out);
      EXPECT_EQ(o.refs, 1);
    }
    h.commit_erase(1);
    // Erasing the committed entry drops the last reference, which deletes the object.
    EXPECT_EQ(o.deleted, 1);
  };
  MonoHarness<true> mono;
  run(mono);
  StampedHarness<true, true> stamped;
  run(stamped);
}

// --- concurrency ---------------------------------------------------------------------------

// Every write commits k and k + 1000 together (adds, then erases of an older
// pair): each scan, store-level or through a fresh participant, bounded or
// not, must list both or neither.
void expect_pairs(const Entries& got) {
  std::set<std::int64_t> keys;
  for (const auto& [k, v] : got) keys.insert(k);
  for (std::int64_t k : keys) {
    // For example, 1003 must appear with 3, and 3 with 1003.
    const std::int64_t partner = k < 1000 ? k + 1000 : k - 1000;
    if (keys.count(partner) == 0) {
      ADD_FAILURE() << "key " << k << " without " << partner;
      // Stops at the first lone key instead of reporting every one.
      return;
    }
  }
}

void mono_pair(MonoHarness<false>& h, std::int64_t k, bool erase) {
  const HandleResult r = sorted_set_monotonic_locked_txn_open(h.h);
  ASSERT_EQ(r.status, success_k);
  for (std::int64_t key_number : {k, k + 1000}) {
    Key key = ord_key(key_number);
    const Status s = erase ? sorted_set_monotonic_locked_txn_erase(&h.guard, r.handle, key)
                           : sorted_set_monotonic_locked_txn_put(&h.guard, r.handle, key, nullptr);
    EXPECT_EQ(s, success_k);
    destroy_key(key);
  }
  // Both keys are staged and then committed through one participant, so they become visible
  // together.
  EXPECT_EQ(sorted_set_monotonic_locked_txn_stage(&h.guard, r.handle), success_k);
  EXPECT_EQ(sorted_set_monotonic_locked_txn_commit(&h.guard, r.handle), success_k);
  sorted_set_monotonic_locked_txn_close(&h.guard, r.handle);
}

void stamped_pair(StampedHarness<false, true>& h, std::int64_t k, bool erase) {
  LockedStampedTreeParticipant<false> w;
  ASSERT_EQ(open_locked_sorted_set_participant(*h.s, w), success_k);
  for (std::int64_t key_number : {k, k + 1000}) {
    Key key = ord_key(key_number);
    if (erase) {
      // Erases run under the read lock, as pending_erase does.
      ReadGuard hold(h.s->lock);
      EXPECT_EQ(sorted_txn_erase_set_si(w.state, key), success_k);
    } else {
      EXPECT_EQ(stage_set_write(w.state, key), success_k);
    }
    destroy_key(key);
  }
  RetiredVersions<false> retired;
  {
    // Staging, committing and teardown share one write lock hold, so no scan can observe one key
    // of the pair without the other.
    WriteGuard hold(h.s->lock);
    EXPECT_EQ(stage_sorted_set_participant(w.state), success_k);
    EXPECT_EQ(commit_batch_locked_sorted_set(w.state, retired), success_k);
    destroy_set_participant(w.state, retired);
  }
  free_retired_versions(retired);
}

template <class H, class Pair>
void check_concurrent_scans(Pair write_pair) {
  constexpr std::int64_t batches = 150;
  H h;
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> scans{0};
  test::run_threads_with_watchdog(3, [&](int id) {
    if (id == 0) {
      for (std::int64_t i = 0; i < batches; ++i) {
        write_pair(h, i, false);
        // Pair i - 2 is erased after pair i is added, so at most three pairs are live at any time.
        if (i >= 2) write_pair(h, i - 2, true);
      }
      done.store(true);
      return;
    }
    // Scans go on until the writer is done, and at least a few of each kind
    // run whatever the scheduling.
    for (std::uint64_t round = 0; !done.load() || round < 8; ++round) {
      // Rounds alternate start absent or 0 and stop absent or 2000; over six rounds all four bound
      // combinations occur.
      const Bound start = round % 2 == 0 ? Bound{} : Bound{0};
      const Bound stop = round % 3 == 0 ? Bound{} : Bound{2000};
      PairList out;
      const Status st = with_bounds(start, stop, [&](const Key* a, const Key* b) {
        // Thread 1 scans the store; thread 2 scans through a new participant each round.
        return id == 1 ? h.store_scan(a, b, -1, out) : h.fresh_txn_scan(a, b, -1, out);
      });
      EXPECT_EQ(st, success_k);
      // Both harnesses are sets, so every value reads as 0.
      expect_pairs(read_out<false>(out));
      pair_list_destroy(out);
      scans.fetch_add(1);
    }
  });
  // Each of the two scanning threads runs at least 8 rounds.
  EXPECT_GE(scans.load(), 16u);
  // With 150 batches only pairs 148 and 149 survive: keys 148, 149, 1148, 1149.
  EXPECT_EQ(store_scan_ok(h, {}, {}), expect<false>({batches - 2, batches - 1, batches + 998, batches + 999}));
}

TEST_F(LockedOrderedScans, ScansSeeOneCommittedStateWhileWritersCommitPairs) {
  // The monotonic set and the serializable stamped set both run the same writer and scanners.
  check_concurrent_scans<MonoHarness<false>>(mono_pair);
  check_concurrent_scans<StampedHarness<false, true>>(stamped_pair);
}

}  // namespace
}  // namespace vk
