// The participant protocol slots of the sixteen hash records (txn_stage,
// txn_commit, txn_validate, txn_publish, txn_unstage, txn_reset,
// txn_release), driven through the records alone: one table over all sixteen
// where the behaviour is common (stage, commit, unstage, reset, refusals),
// the watch check of the monotonic locked validation, the group commit of
// two 'locked' stores (validation holds that keep writers out until publish
// or release), commits that wrote nothing, and a stress run of group commits
// beside one-key writers. Every test with threads runs under a watchdog.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/memory.h"
#include "engine/common/operation_guard.h"
#include "engine/common/ops_record.h"
#include "engine/common/partitions.h"
#include "engine/hash/monotonic_locked_store.h"
#include "engine/hash/partitioned_participant.h"
#include "engine/hash/stamped_locked_store.h"
#include "tests/engine/fake_host.h"
#include "tests/engine/store_test_text.h"
#include "tests/engine/watchdog.h"

namespace vk {
namespace {

using test::long_key;
using test::long_text;
using test::long_value;
using test::value_text;

enum class Family { stamped_locked, stamped_partitioned, monotonic_locked, monotonic_partitioned };

struct Variant {
  const OpsRecord* ops;
  bool map;
  Family family;
  std::string name;

  bool partitioned() const {
    return family == Family::stamped_partitioned || family == Family::monotonic_partitioned;
  }
  bool stamped() const { return family == Family::stamped_locked || family == Family::stamped_partitioned; }
};

// The sixteen hash records, in stored order.
std::vector<Variant> hash_variants() {
  std::vector<Variant> out;
  for (const OpsRecord* r : ops_records) {
    if ((r->kind_word & kind_ordered_bit) != 0) continue;
    const bool partitioned = std::strcmp(r->sharing, "partitioned") == 0;
    const bool monotonic = std::strcmp(r->isolation, "monotonic_atomic_view") == 0 ||
                           std::strcmp(r->isolation, "read_committed") == 0;
    const Family f = monotonic ? (partitioned ? Family::monotonic_partitioned : Family::monotonic_locked)
                               : (partitioned ? Family::stamped_partitioned : Family::stamped_locked);
    const bool map = (r->kind_word & kind_map_bit) != 0;
    out.push_back({r, map, f, std::string(map ? "map_" : "set_") + r->isolation + "_" + r->sharing});
  }
  return out;
}

template <class Pred>
std::vector<Variant> variants_where(Pred pred) {
  std::vector<Variant> out;
  for (const Variant& v : hash_variants()) {
    if (pred(v)) out.push_back(v);
  }
  return out;
}

void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

std::string variant_name(const ::testing::TestParamInfo<Variant>& info) { return info.param.name; }

// One store made through its record; destroyed (guard drained) at scope end.
struct Store {
  const Variant& v;
  const OpsRecord& ops;
  OperationGuard guard;
  void* h = nullptr;

  explicit Store(const Variant& variant) : v(variant), ops(*variant.ops) {
    const HandleResult r = ops.create(&key_layouts[0]);
    EXPECT_EQ(r.status, success_k);
    h = r.handle;
  }
  ~Store() {
    ops.destroy(&guard, h);
    drain_operation_guard(guard);
  }

  Status put(int k, const std::string& value = "store") {
    Key key = long_key(k);
    Value val = long_value(value);
    const Status st = ops.put(&guard, h, key, v.map ? &val : nullptr);
    destroy_key(key);
    destroy_value(val);
    return st;
  }
  Status put_int(int k, std::int64_t n) {
    Key key = long_key(k);
    Value val = make_int64_variant(n);
    const Status st = ops.put(&guard, h, key, &val);
    destroy_key(key);
    destroy_value(val);
    return st;
  }
  Status erase(int k) {
    Key key = long_key(k);
    ValueResult r = ops.erase(&guard, h, key);
    destroy_key(key);
    const Status st = r.status;
    destroy_value_result(r);
    return st;
  }
  bool has(int k) {
    Key key = long_key(k);
    const BoolResult r = ops.contains(h, key);
    destroy_key(key);
    EXPECT_EQ(r.status, success_k);
    return r.flag != 0;
  }
  // A map's value text, or "<status>".
  std::string get(int k) {
    Key key = long_key(k);
    ValueResult r = ops.get(&guard, h, key);
    destroy_key(key);
    const std::string out = r.status == success_k ? value_text(r.value) : "<" + std::to_string(r.status) + ">";
    destroy_value_result(r);
    return out;
  }
  std::int64_t get_int(int k) {
    Key key = long_key(k);
    ValueResult r = ops.get(&guard, h, key);
    destroy_key(key);
    const std::int64_t n = r.status == success_k ? r.value.payload.i : -1;
    destroy_value_result(r);
    return n;
  }

  // Versions participants placed in the store and did not publish.
  std::uint64_t staged_versions() {
    return v.map ? staged_versions_of<true>() : staged_versions_of<false>();
  }
  template <bool M>
  std::uint64_t staged_versions_of() {
    auto pending_in = [](const StampedTable<VersionEntry<M>>& t) {
      std::uint64_t n = 0;
      table_for_each(t.versions, [&](const VersionEntry<M>& e, std::uint64_t) { n += e.stamp == pending_stamp; });
      return n;
    };
    std::uint64_t n = 0;
    switch (v.family) {
      case Family::stamped_locked: return pending_in(static_cast<LockedStampedHashStore<M>*>(h)->table);
      case Family::stamped_partitioned:
        for (auto& t : static_cast<PartitionedStampedHashStore<M>*>(h)->partitions) n += pending_in(t);
        return n;
      case Family::monotonic_locked: return static_cast<LockedMonotonicHashStore<M>*>(h)->table.staged.live_count;
      case Family::monotonic_partitioned:
        for (auto& t : static_cast<PartitionedMonotonicHashStore<M>*>(h)->partitions) n += t.staged.live_count;
        return n;
    }
    return n;
  }

  // The store's one lock word ('locked' families; both store layouts start
  // with it).
  LockWord& lock() {
    if (v.family == Family::stamped_locked) return static_cast<LockedStampedHashStore<false>*>(h)->lock;
    return static_cast<LockedMonotonicHashStore<false>*>(h)->lock;
  }
  PartitionLocks& partition_locks() {
    if (v.family == Family::stamped_partitioned) return static_cast<PartitionedStampedHashStore<false>*>(h)->locks;
    return static_cast<PartitionedMonotonicHashStore<false>*>(h)->locks;
  }
};

// One participant opened through txn_open, closed at scope end.
struct Txn {
  Store& s;
  void* ph = nullptr;

  explicit Txn(Store& store) : s(store) {
    const HandleResult r = s.ops.txn_open(s.h);
    EXPECT_EQ(r.status, success_k);
    ph = r.handle;
  }
  ~Txn() { s.ops.txn_close(&s.guard, ph); }

  Status put(int k, const std::string& value = "txn") {
    Key key = long_key(k);
    Value val = long_value(value);
    const Status st = s.ops.txn_put(&s.guard, ph, key, s.v.map ? &val : nullptr);
    destroy_key(key);
    destroy_value(val);
    return st;
  }
  Status put_int(int k, std::int64_t n) {
    Key key = long_key(k);
    Value val = make_int64_variant(n);
    const Status st = s.ops.txn_put(&s.guard, ph, key, &val);
    destroy_key(key);
    destroy_value(val);
    return st;
  }
  Status erase(int k) {
    Key key = long_key(k);
    const Status st = s.ops.txn_erase(&s.guard, ph, key);
    destroy_key(key);
    return st;
  }
  Status watch(int k) {
    Key key = long_key(k);
    const Status st = s.ops.txn_watch(ph, key);
    destroy_key(key);
    return st;
  }
  // A watch whose recording is refused for memory (12), the key made first.
  Status watch_unrecorded(int k) {
    Key key = long_key(k);
    fail_allocation_after(1);
    const Status st = s.ops.txn_watch(ph, key);
    fail_allocation_after(0);
    destroy_key(key);
    return st;
  }
  bool sees(int k) {
    Key key = long_key(k);
    const BoolResult r = s.ops.txn_contains(ph, key);
    destroy_key(key);
    EXPECT_EQ(r.status, success_k);
    return r.flag != 0;
  }
  // -1 when absent or unreadable.
  std::int64_t get_int(int k) {
    Key key = long_key(k);
    ValueResult r = s.ops.txn_get(&s.guard, ph, key);
    destroy_key(key);
    const std::int64_t n = r.status == success_k ? r.value.payload.i : -1;
    destroy_value_result(r);
    return n;
  }
  Status stage() { return s.ops.txn_stage(&s.guard, ph); }
  Status commit() { return s.ops.txn_commit(&s.guard, ph); }
  Status validate() { return s.ops.txn_validate(&s.guard, ph); }
  void publish() { s.ops.txn_publish(&s.guard, ph); }
  void release() { s.ops.txn_release(&s.guard, ph); }
  Status unstage() { return s.ops.txn_unstage(&s.guard, ph); }
  Status reset() { return s.ops.txn_reset(&s.guard, ph); }
};

class AdapterTest : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    fake::reset_fake_host();
    handles_before_ = fake::live_handles();
  }
  void TearDown() override {
    fake::reset_fake_host();
    EXPECT_EQ(fake::live_handles(), handles_before_);
  }
  std::int64_t handles_before_ = 0;
};

// --- every hash record ------------------------------------------------------------

TEST_P(AdapterTest, SlotsFollowTheSharing) {
  const Variant& v = GetParam();
  for (Slot slot : {slot_txn_stage, slot_txn_commit, slot_txn_unstage, slot_txn_reset}) {
    EXPECT_TRUE(slot_filled(*v.ops, slot)) << slot;
  }
  for (Slot slot : {slot_txn_validate, slot_txn_publish, slot_txn_release}) {
    EXPECT_EQ(slot_filled(*v.ops, slot), !v.partitioned()) << slot;
  }
}

// Stage reserves without publishing, and the participant then reads the
// committed state at its snapshot, not its own staged writes; commit
// publishes all of it.
TEST_P(AdapterTest, StageThenCommitPublishes) {
  const Variant& v = GetParam();
  Store s(v);
  ASSERT_EQ(s.put(1), success_k);
  Txn p(s);
  EXPECT_EQ(p.commit(), operation_not_permitted_k) << "open";
  EXPECT_EQ(p.unstage(), operation_not_permitted_k) << "open";
  if (!v.partitioned()) {
    EXPECT_EQ(p.validate(), operation_not_permitted_k) << "open";
  }
  ASSERT_EQ(p.erase(1), success_k);
  ASSERT_EQ(p.put(2, "two"), success_k);
  ASSERT_EQ(p.put(3), success_k);
  EXPECT_FALSE(p.sees(1));
  EXPECT_TRUE(p.sees(2));

  ASSERT_EQ(p.stage(), success_k);
  EXPECT_EQ(p.stage(), operation_not_permitted_k) << "staged already";
  EXPECT_EQ(p.put(4), operation_not_permitted_k) << "writes are refused while staged";
  EXPECT_EQ(s.staged_versions(), 3u);
  EXPECT_TRUE(p.sees(1)) << "staged: the committed state, not its own writes";
  EXPECT_FALSE(p.sees(2));
  EXPECT_TRUE(s.has(1));
  EXPECT_FALSE(s.has(2));

  ASSERT_EQ(p.commit(), success_k);
  EXPECT_EQ(s.staged_versions(), 0u);
  EXPECT_FALSE(s.has(1));
  EXPECT_TRUE(s.has(2));
  EXPECT_TRUE(s.has(3));
  if (v.map) {
    EXPECT_EQ(s.get(2), long_text("two"));
  }
  EXPECT_TRUE(p.sees(2)) << "after its commit it sees what it published";
  EXPECT_EQ(p.commit(), operation_not_permitted_k) << "open again";
}

TEST_P(AdapterTest, UnstageReturnsToOpenWithTheWritesKept) {
  Store s(GetParam());
  Txn p(s);
  ASSERT_EQ(p.put(1), success_k);
  ASSERT_EQ(p.put(2), success_k);
  ASSERT_EQ(p.stage(), success_k);
  ASSERT_EQ(p.unstage(), success_k);
  EXPECT_EQ(p.unstage(), operation_not_permitted_k);
  EXPECT_EQ(s.staged_versions(), 0u);
  EXPECT_TRUE(p.sees(1)) << "its own writes again";
  ASSERT_EQ(p.put(3), success_k) << "open: writes are taken again";
  EXPECT_FALSE(s.has(1));
  ASSERT_EQ(p.stage(), success_k);
  ASSERT_EQ(p.commit(), success_k);
  for (int k : {1, 2, 3}) EXPECT_TRUE(s.has(k)) << k;
}

// Reset of a staged participant: its versions leave the store, it is empty
// and open, and its next read sees what was committed before the reset.
TEST_P(AdapterTest, ResetDiscardsEverythingAndStartsAfresh) {
  const Variant& v = GetParam();
  Store s(v);
  Txn p(s);
  EXPECT_FALSE(p.sees(9));
  ASSERT_EQ(p.put(1), success_k);
  ASSERT_EQ(p.put(2), success_k);
  ASSERT_EQ(p.stage(), success_k);
  ASSERT_EQ(s.put(9), success_k);
  if (v.stamped()) {
    EXPECT_FALSE(p.sees(9)) << "its snapshot predates the write";
  }

  std::uint64_t counters[partition_count] = {};
  if (v.partitioned()) {
    for (unsigned q = 0; q < partition_count; ++q) counters[q] = read_write_counter(s.partition_locks(), q);
  }
  EXPECT_EQ(p.reset(), success_k);
  if (v.partitioned()) {
    for (unsigned q = 0; q < partition_count; ++q) {
      EXPECT_GT(read_write_counter(s.partition_locks(), q), counters[q]) << "partition " << q;
    }
  }
  EXPECT_EQ(s.staged_versions(), 0u);
  EXPECT_TRUE(p.sees(9)) << "the commit before the reset";
  EXPECT_FALSE(p.sees(1)) << "its writes are gone";
  EXPECT_EQ(p.unstage(), operation_not_permitted_k) << "open";
  EXPECT_EQ(p.reset(), success_k) << "reset of an open participant";

  // It works as a fresh participant: only what it writes now is published.
  ASSERT_EQ(p.put(3), success_k);
  ASSERT_EQ(p.stage(), success_k);
  ASSERT_EQ(p.commit(), success_k);
  EXPECT_FALSE(s.has(1));
  EXPECT_FALSE(s.has(2));
  EXPECT_TRUE(s.has(3));
}

INSTANTIATE_TEST_SUITE_P(HashRecords, AdapterTest, ::testing::ValuesIn(hash_variants()), variant_name);

// --- the monotonic locked validation -----------------------------------------------

// A watch of a key absent at the time holds while the key is absent or was
// added and erased again (gone altogether), and fails once it was added.
TEST(MonotonicLockedValidate, AWatchedAbsentKey) {
  fake::reset_fake_host();
  for (const Variant& v : variants_where([](const Variant& x) { return x.family == Family::monotonic_locked; })) {
    SCOPED_TRACE(v.name);
    const struct {
      const char* name;
      void (*meanwhile)(Store&);
      Status expected;
    } cases[] = {
        {"still absent", [](Store&) {}, success_k},
        {"added and erased",
         [](Store& s) {
           ASSERT_EQ(s.put(5), success_k);
           ASSERT_EQ(s.erase(5), success_k);
         },
         success_k},
        {"added", [](Store& s) { ASSERT_EQ(s.put(5), success_k); }, read_conflict_k},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Store s(v);
      Txn p(s);
      ASSERT_EQ(p.watch(5), success_k);
      ASSERT_EQ(p.put(1), success_k);
      ASSERT_EQ(p.stage(), success_k);
      c.meanwhile(s);
      GuardPin pin(&s.guard);
      ASSERT_EQ(p.validate(), c.expected);
      if (c.expected == success_k) {
        p.publish();
        EXPECT_TRUE(s.has(1));
      } else {
        EXPECT_EQ(p.stage(), operation_not_permitted_k) << "a refused validation leaves it staged";
        EXPECT_FALSE(s.has(1));
      }
    }
  }
}

// --- group commits of 'locked' stores ----------------------------------------------

// The group commit slots of the eight 'locked' records.
class GroupCommitTest : public AdapterTest {};

// Without a validation hold, publish takes the lock itself and release does
// nothing; an open participant publishes nothing.
TEST_P(GroupCommitTest, PublishAndReleaseWithoutAHold) {
  Store s(GetParam());
  Txn p(s);
  ASSERT_EQ(p.put(1), success_k);
  p.release();
  p.publish();
  EXPECT_FALSE(s.has(1));
  EXPECT_TRUE(p.sees(1)) << "its pending write is untouched";
  ASSERT_EQ(p.stage(), success_k);
  p.release();
  EXPECT_EQ(p.stage(), operation_not_permitted_k) << "still staged";
  p.publish();
  EXPECT_TRUE(s.has(1));
  EXPECT_EQ(p.unstage(), operation_not_permitted_k) << "published: open";
}

// Closing a participant whose validation hold is still kept frees the lock
// and takes its versions out of the store.
TEST_P(GroupCommitTest, CloseEndsAKeptHold) {
  Store s(GetParam());
  test::run_with_watchdog([&] {
    {
      GuardPin pin(&s.guard);
      Txn p(s);
      ASSERT_EQ(p.put(1), success_k);
      ASSERT_EQ(p.stage(), success_k);
      ASSERT_EQ(p.validate(), success_k);
    }
    EXPECT_EQ(s.staged_versions(), 0u);
    EXPECT_EQ(s.put(2), success_k) << "the lock is free";
    EXPECT_FALSE(s.has(1));
  });
}

// While the group keeps its validation holds, a one-key write to a key the
// first participant read waits; it lands only after the publication.
TEST_P(GroupCommitTest, AWriterWaitsForTheGroupsPublication) {
  const Variant& v = GetParam();
  Store a(v), b(v);
  ASSERT_EQ(a.put(1, "before"), success_k);
  Txn pa(a), pb(b);
  EXPECT_TRUE(pa.sees(1));
  ASSERT_EQ(pa.watch(1), success_k);
  ASSERT_EQ(pa.put(2), success_k);
  ASSERT_EQ(pb.put(2), success_k);
  ASSERT_EQ(pa.stage(), success_k);
  ASSERT_EQ(pb.stage(), success_k);

  std::atomic<bool> put_done{false};
  test::run_with_watchdog([&] {
    GuardPinGroup pins;
    OperationGuard* guards[] = {&a.guard, &b.guard};
    ASSERT_EQ(pins.pin(guards, 2), success_k);
    ASSERT_EQ(pa.validate(), success_k);
    ASSERT_EQ(pb.validate(), success_k);
    std::thread writer([&] {
      EXPECT_EQ(a.put(1, "after"), success_k);
      put_done.store(true);
    });
    // The writer announces its wait on the word the hold keeps.
    test::spin_until([&] { return (a.lock().word.load() & lock_waiter_mask) != 0; });
    EXPECT_FALSE(put_done.load()) << "a write landed inside the group's window";
    pa.publish();
    pb.publish();
    writer.join();
  });
  EXPECT_TRUE(put_done.load());
  EXPECT_TRUE(a.has(2));
  EXPECT_TRUE(b.has(2));
  if (v.map) {
    EXPECT_EQ(a.get(1), long_text("after")) << "the write came after the publication";
  }
  EXPECT_EQ(a.staged_versions() + b.staged_versions(), 0u);
}

// The second validation fails: the first member's hold is released, nothing
// is published, both stay staged, and the first store's lock is free.
TEST_P(GroupCommitTest, AFailedValidationReleasesTheEarlierHolds) {
  const Variant& v = GetParam();
  Store a(v), b(v);
  Txn pa(a), pb(b);
  ASSERT_EQ(pa.put(1), success_k);
  ASSERT_EQ(pb.watch(3), success_k);
  ASSERT_EQ(pb.put(3), success_k);
  ASSERT_EQ(pa.stage(), success_k);
  ASSERT_EQ(pb.stage(), success_k);
  ASSERT_EQ(b.put(3, "rival"), success_k);  // lands over pb's watch and write

  test::run_with_watchdog([&] {
    {
      GuardPinGroup pins;
      OperationGuard* guards[] = {&a.guard, &b.guard};
      ASSERT_EQ(pins.pin(guards, 2), success_k);
      ASSERT_EQ(pa.validate(), success_k);
      EXPECT_LT(pb.validate(), 0) << "a conflict";
      pa.release();
    }
    std::thread writer([&] { EXPECT_EQ(a.put(5), success_k); });
    writer.join();
  });
  EXPECT_TRUE(a.has(5));
  EXPECT_FALSE(a.has(1)) << "nothing published";
  if (v.map) {
    EXPECT_EQ(b.get(3), long_text("rival"));
  }
  EXPECT_EQ(a.staged_versions(), 1u);
  EXPECT_EQ(b.staged_versions(), 1u);
  EXPECT_EQ(pa.stage(), operation_not_permitted_k) << "still staged";
  EXPECT_EQ(pb.stage(), operation_not_permitted_k) << "still staged";
  ASSERT_EQ(pa.commit(), success_k);
  EXPECT_TRUE(a.has(1));
  ASSERT_EQ(pb.unstage(), success_k);
}

INSTANTIATE_TEST_SUITE_P(LockedHashRecords, GroupCommitTest,
                         ::testing::ValuesIn(variants_where([](const Variant& v) { return !v.partitioned(); })),
                         variant_name);

// --- commits that wrote nothing ------------------------------------------------------

class WriteNothingTest : public AdapterTest {};

// A participant whose read could not be recorded must fail once anything is
// committed after its snapshot. A commit that wrote nothing (it only read,
// or touched nothing) is not such a commit.
TEST_P(WriteNothingTest, DoesNotFailAConcurrentParticipant) {
  const Variant& v = GetParam();
  Store s(v);
  ASSERT_EQ(s.put(1), success_k);
  Txn reader(s);
  ASSERT_EQ(reader.watch_unrecorded(1), out_of_memory_heap_k);
  ASSERT_EQ(reader.put(2), success_k);
  ASSERT_EQ(reader.stage(), success_k);

  Txn idle(s);
  ASSERT_EQ(idle.stage(), success_k);
  ASSERT_EQ(idle.commit(), success_k);
  Txn looker(s);
  EXPECT_TRUE(looker.sees(1));
  ASSERT_EQ(looker.watch(1), success_k);
  ASSERT_EQ(looker.stage(), success_k);
  ASSERT_EQ(looker.commit(), success_k);
  if (!v.partitioned()) {
    Txn grouped(s);
    ASSERT_EQ(grouped.watch(1), success_k);
    ASSERT_EQ(grouped.stage(), success_k);
    GuardPin pin(&s.guard);
    ASSERT_EQ(grouped.validate(), success_k);
    grouped.publish();
  }

  EXPECT_EQ(reader.commit(), success_k);
  EXPECT_TRUE(s.has(2));

  // A commit that did write is one such commit.
  Txn late(s);
  ASSERT_EQ(late.watch_unrecorded(1), out_of_memory_heap_k);
  ASSERT_EQ(late.put(3), success_k);
  ASSERT_EQ(late.stage(), success_k);
  ASSERT_EQ(s.put(4), success_k);
  EXPECT_EQ(late.commit(), read_conflict_k);
}

INSTANTIATE_TEST_SUITE_P(StampedHashRecords, WriteNothingTest,
                         ::testing::ValuesIn(variants_where([](const Variant& v) { return v.stamped(); })),
                         variant_name);

// --- group commits beside one-key writers ----------------------------------------------

class GroupStressTest : public AdapterTest {};

// Group threads add 1 to a counter in each of two stores (read, then write,
// the reads watched so that every level checks them), committing both
// through validate / publish or release; writer threads meanwhile write
// other keys of both stores one at a time. No run deadlocks, and no
// increment is lost: both counters equal the commits that succeeded.
TEST_P(GroupStressTest, GroupCommitsLoseNoUpdate) {
  const Variant& v = GetParam();
  Store a(v), b(v);
  constexpr int counter = 0;
  ASSERT_EQ(a.put_int(counter, 0), success_k);
  ASSERT_EQ(b.put_int(counter, 0), success_k);
  constexpr int groups = 3;
  constexpr int writers = 2;
  constexpr int commits_each = 60;
  std::atomic<int> writers_left{writers};
  std::atomic<int> done{0};

  test::run_threads_with_watchdog(std::chrono::seconds(120), groups + writers, [&](int t) {
    if (t >= groups) {
      for (int i = 0; done.load() < groups; ++i) {
        Store& s = (i % 2 == 0) ? a : b;
        EXPECT_EQ(s.put_int(1 + (t * 7 + i) % 50, i), success_k);
      }
      writers_left.fetch_sub(1);
      return;
    }
    Txn pa(a), pb(b);
    for (int committed = 0; committed < commits_each;) {
      pa.reset();
      pb.reset();
      ASSERT_EQ(pa.watch(counter), success_k);
      ASSERT_EQ(pb.watch(counter), success_k);
      const std::int64_t na = pa.get_int(counter);
      const std::int64_t nb = pb.get_int(counter);
      ASSERT_GE(na, 0);
      ASSERT_GE(nb, 0);
      ASSERT_EQ(pa.put_int(counter, na + 1), success_k);
      ASSERT_EQ(pb.put_int(counter, nb + 1), success_k);
      if (pa.stage() != success_k) continue;
      if (pb.stage() != success_k) continue;  // reset takes pa's versions back
      GuardPinGroup pins;
      OperationGuard* guards[] = {&a.guard, &b.guard};
      ASSERT_EQ(pins.pin(guards, 2), success_k);
      if (pa.validate() != success_k) continue;
      if (pb.validate() != success_k) {
        pa.release();
        continue;
      }
      pa.publish();
      pb.publish();
      ++committed;
    }
    done.fetch_add(1);
  });
  EXPECT_EQ(writers_left.load(), 0);
  EXPECT_EQ(a.get_int(counter), groups * commits_each);
  EXPECT_EQ(b.get_int(counter), groups * commits_each);
  EXPECT_EQ(a.staged_versions() + b.staged_versions(), 0u);
}

INSTANTIATE_TEST_SUITE_P(LockedHashMaps, GroupStressTest,
                         ::testing::ValuesIn(variants_where([](const Variant& v) {
                           return v.map && !v.partitioned();
                         })),
                         variant_name);

}  // namespace
}  // namespace vk
