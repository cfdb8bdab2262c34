// Tests of the partitioned stamped SortedSet and SortedMap through their
// operations tables at the three levels: point operations, write counters,
// clear refused (changing nothing) beside open participants and never
// beside batches or the collector's walk, setdefault and erase deciding by
// the newest commit while an earlier commit of another partition still
// publishes, the lazy and strict commits, conflicts and where the levels
// differ, a stage failing part-way, allocation failures that change
// nothing, held objects dropped only after every partition lock is free,
// and threads committing over many partitions under one stamp while
// readers must see all of a commit or none.
#include "engine/ordered/stamped_partitioned_ordered_store.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/common/commit_clock.h"
#include "engine/common/memory.h"
#include "engine/common/ops_record.h"
#include "engine/common/partitions.h"
#include "engine/ordered/stamped_ordered_participant.h"
#include "engine/ordered/stamped_ordered_store.h"
#include "tests/engine/fake_host.h"
#include "tests/engine/ordered_test_keys.h"
#include "tests/engine/watchdog.h"

namespace vk {
namespace {

using fake::FakeObject;
using test::ord_key;
using test::ord_key_number;
using test::ord_value;
using test::ord_value_number;

constexpr int snapshot_level = 1;
constexpr int serializable_level = 2;
constexpr int strict_level = 3;
constexpr int all_levels[] = {snapshot_level, serializable_level, strict_level};

const OpsRecord& ops_of(bool map, int level) {
  return *choose_ops_record(map ? kind_sorted_map : kind_sorted_set, level, true);
}

std::string form(bool map, int level) {
  static const char* names[] = {"", "snapshot", "serializable", "strict"};
  return std::string(map ? "map " : "set ") + names[level];
}

// The first i >= from whose key lives in partition p.
std::int64_t index_in(unsigned p, std::int64_t from = 0) {
  for (std::int64_t i = from;; ++i) {
    Key k = ord_key(i);
    const unsigned q = partition_of_key(k);
    destroy_key(k);
    if (q == p) return i;
  }
}

// One key per partition, partition order.
std::array<std::int64_t, partition_count> one_key_per_partition(std::int64_t from = 0) {
  std::array<std::int64_t, partition_count> out{};
  for (unsigned p = 0; p < partition_count; ++p) out[p] = index_in(p, from);
  return out;
}

using Counters = std::array<std::uint64_t, partition_count>;
using Content = std::map<std::int64_t, std::int64_t>;

// Gives a thread that should be blocked the chance to get on wrongly; only
// ever followed by a check that it did not.
void let_blocked_thread_run() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

template <bool M>
Content content_of(PartitionedStampedTreeStore<M>& s) {
  Content out;
  for (unsigned p = 0; p < partition_count; ++p) {
    const VersionTree<M>& t = s.partitions[p].versions;
    for (VersionNode<M>* n = avl_leftmost(t.root); n != nullptr; n = avl_next(n)) {
      EXPECT_EQ(partition_of_key(n->key), p) << "a version outside its key's partition";
    }
    std::uint64_t present = 0;
    VisibleCursor<M> c;
    for (visible_cursor_seek(c, t, avl_first(t), latest_committed_stamp); !visible_cursor_at_end(c);
         visible_cursor_next(c)) {
      std::int64_t v = 0;
      if constexpr (M) v = ord_value_number(c.visible->value);
      out[ord_key_number(c.visible->key)] = v;
      ++present;
    }
    EXPECT_EQ(present, s.partitions[p].live_count) << "partition " << p;
  }
  return out;
}

// One store with its guard; keys and values are heap strings numbered i.
struct Store {
  bool map;
  int level;
  const OpsRecord& ops;
  OperationGuard guard;
  void* h = nullptr;

  Store(bool is_map, int lvl) : map(is_map), level(lvl), ops(ops_of(is_map, lvl)) {
    const HandleResult r = ops.create(key_layout_for_kind(key_kind_str));
    EXPECT_EQ(r.status, success_k);
    h = r.handle;
  }
  ~Store() {
    ops.destroy(&guard, h);
    drain_operation_guard(guard);
  }
  template <class F>
  decltype(auto) with(F f) {
    return map ? f(*static_cast<PartitionedStampedTreeMapStore*>(h))
               : f(*static_cast<PartitionedStampedTreeSetStore*>(h));
  }
  CommitClock& clock() {
    return with([](auto& s) -> CommitClock& { return s.shared_clock; });
  }
  PartitionLocks& locks() {
    return with([](auto& s) -> PartitionLocks& { return s.locks; });
  }
  Stamp last_stamp() { return read_last_stamp(clock()); }
  Counters counters() {
    Counters c{};
    for (unsigned p = 0; p < partition_count; ++p) c[p] = read_write_counter(locks(), p);
    return c;
  }

  // What a reader at the newest committed state sees (sets: value 0),
  // checking that every version sits in its key's partition and that each
  // partition's live count agrees.
  Content content() {
    return with([](auto& s) { return content_of(s); });
  }
  std::uint64_t versions() {
    return with([](auto& s) {
      std::uint64_t n = 0;
      for (const auto& t : s.partitions) n += t.versions.count;
      return n;
    });
  }
  std::uint64_t staged_versions() {
    return with([](auto& s) {
      std::uint64_t n = 0;
      for (const auto& t : s.partitions) {
        for (auto* v = avl_leftmost(t.versions.root); v != nullptr; v = avl_next(v)) n += v->stamp == pending_stamp;
      }
      return n;
    });
  }

  // Allocation failures for the slot calls below: the fail_at-th allocation
  // of each call, or every one.
  std::uint64_t fail_at = 0;
  bool fail_all = false;
  void arm() const {
    if (fail_all) fail_all_allocations(true);
    if (fail_at != 0) fail_allocation_after(fail_at);
  }
  static void disarm() {
    fail_all_allocations(false);
    fail_allocation_after(0);
  }

  Status put(std::int64_t i, std::int64_t v = 0) {
    Key k = ord_key(i);
    Value val = ord_value(v);
    arm();
    const Status s = ops.put(&guard, h, k, map ? &val : nullptr);
    disarm();
    destroy_key(k);
    destroy_value(val);
    return s;
  }
  // The erased value's number (0 for sets), or -status.
  std::int64_t erase(std::int64_t i) {
    Key k = ord_key(i);
    arm();
    ValueResult r = ops.erase(&guard, h, k);
    disarm();
    destroy_key(k);
    if (r.status != success_k) return -r.status;
    const std::int64_t v = map ? ord_value_number(r.value) : 0;
    destroy_value(r.value);
    return v;
  }
  // The status alone, for values that are not numbered strings.
  Status erase_status(std::int64_t i) {
    Key k = ord_key(i);
    arm();
    ValueResult r = ops.erase(&guard, h, k);
    disarm();
    destroy_key(k);
    destroy_value_result(r);
    return r.status;
  }
  bool contains(std::int64_t i) {
    Key k = ord_key(i);
    const BoolResult r = ops.contains(h, k);
    destroy_key(k);
    EXPECT_EQ(r.status, success_k);
    return r.flag != 0;
  }
  // A store-level commit that changes key i, present, whatever the kind: a
  // map put, a set erase (adding a member already present changes nothing).
  Status change(std::int64_t i, std::int64_t v) { return map ? put(i, v) : erase_status(i); }
  std::int64_t get(std::int64_t i) {
    Key k = ord_key(i);
    ValueResult r = ops.get(&guard, h, k);
    destroy_key(k);
    if (r.status != success_k) return -r.status;
    const std::int64_t v = ord_value_number(r.value);
    destroy_value(r.value);
    return v;
  }
  std::int64_t setdefault(std::int64_t i, std::int64_t d) {
    Key k = ord_key(i);
    Value dv = ord_value(d);
    arm();
    ValueResult r = ops.setdefault(&guard, h, k, dv);
    disarm();
    destroy_key(k);
    destroy_value(dv);
    if (r.status != success_k) return -r.status;
    const std::int64_t v = ord_value_number(r.value);
    destroy_value(r.value);
    return v;
  }
  Status batch(const std::vector<std::pair<std::int64_t, std::int64_t>>& items) {
    std::vector<KeyValuePair> pairs;
    std::vector<Key> keys;
    for (auto [i, v] : items) {
      pairs.push_back({ord_key(i), ord_value(v)});
      keys.push_back(ord_key(i));
    }
    arm();
    const Status st = map ? ops.put_batch(&guard, h, pairs.data(), pairs.size())
                          : ops.add_batch(&guard, h, keys.data(), keys.size());
    disarm();
    for (KeyValuePair& p : pairs) destroy_pair(p);
    for (Key& k : keys) destroy_key(k);
    return st;
  }
  Status clear() {
    arm();
    const Status st = ops.clear(&guard, h);
    disarm();
    return st;
  }
};


struct Txn {
  Store& s;
  void* ph = nullptr;
  explicit Txn(Store& store) : s(store) {
    s.arm();
    const HandleResult r = s.ops.txn_open(s.h);
    s.disarm();
    EXPECT_EQ(r.status, success_k);
    ph = r.handle;
  }
  ~Txn() { close(); }
  void close() {
    if (ph != nullptr) s.ops.txn_close(&s.guard, ph);
    ph = nullptr;
  }
  template <class F>
  decltype(auto) with(F f) {
    return s.map ? f(*static_cast<PartitionedSortedMapParticipantState*>(ph))
                 : f(*static_cast<PartitionedSortedSetParticipantState*>(ph));
  }
  std::uint8_t state() {
    return with([](auto& p) { return p.state; });
  }
  std::uint64_t touched() {
    return with([](auto& p) { return p.touched_mask; });
  }
  SequenceNumber seq(unsigned q) {
    return with([q](auto& p) { return p.slots[q].seq; });
  }
  std::uint64_t pending(unsigned q) {
    return with([q](auto& p) { return p.slots[q].pending.count; });
  }

  template <class Call>
  auto armed(Call call) {
    s.arm();
    auto r = call();
    s.disarm();
    return r;
  }
  Status put(std::int64_t i, std::int64_t v = 0) {
    Key k = ord_key(i);
    Value val = ord_value(v);
    const Status st = armed([&] { return s.ops.txn_put(&s.guard, ph, k, s.map ? &val : nullptr); });
    destroy_key(k);
    destroy_value(val);
    return st;
  }
  Status erase(std::int64_t i) {
    Key k = ord_key(i);
    const Status st = armed([&] { return s.ops.txn_erase(&s.guard, ph, k); });
    destroy_key(k);
    return st;
  }
  // A write that changes a committed key: a map's new value; a set's
  // member erased (adding a present member would change nothing).
  Status change(std::int64_t i, std::int64_t v) { return s.map ? put(i, v) : erase(i); }
  Status watch(std::int64_t i) {
    Key k = ord_key(i);
    const Status st = armed([&] { return s.ops.txn_watch(ph, k); });
    destroy_key(k);
    return st;
  }
  // 1 present, 0 absent, -status.
  int contains(std::int64_t i) {
    Key k = ord_key(i);
    const BoolResult r = armed([&] { return s.ops.txn_contains(ph, k); });
    destroy_key(k);
    return r.status != success_k ? -r.status : r.flag;
  }
  // Maps: the value's number or -status; sets: contains.
  std::int64_t get(std::int64_t i) {
    if (!s.map) return contains(i);
    Key k = ord_key(i);
    ValueResult r = armed([&] { return s.ops.txn_get(&s.guard, ph, k); });
    destroy_key(k);
    if (r.status != success_k) return -r.status;
    const std::int64_t v = ord_value_number(r.value);
    destroy_value(r.value);
    return v;
  }
  Status stage() { return armed([&] { return s.ops.txn_stage(&s.guard, ph); }); }
  Status commit() { return armed([&] { return s.ops.txn_commit(&s.guard, ph); }); }
  Status unstage() { return armed([&] { return s.ops.txn_unstage(&s.guard, ph); }); }
  Status reset() { return armed([&] { return s.ops.txn_reset(&s.guard, ph); }); }
  Status stage_and_commit() {
    const Status st = stage();
    return st == success_k ? commit() : st;
  }
};

class StampedPartitionedOrdered : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset_fake_host();
    handles_ = fake::live_handles();
  }
  void TearDown() override {
    Store::disarm();
    EXPECT_EQ(fake::live_handles(), handles_);
  }
  std::int64_t handles_ = 0;
};

// --- records and store-level operations ------------------------------------------------

TEST_F(StampedPartitionedOrdered, RecordsCommitInTurnAndOfferTheirLayoutsSlots) {
  const char* names[] = {"", "snapshot", "serializable", "strict_serializable"};
  for (bool map : {false, true}) {
    for (int level : all_levels) {
      SCOPED_TRACE(form(map, level));
      const OpsRecord& r = ops_of(map, level);
      EXPECT_STREQ(r.isolation, names[level]);
      EXPECT_STREQ(r.sharing, "partitioned");
      EXPECT_EQ(r.txn_validate, nullptr);
      EXPECT_EQ(r.txn_publish, nullptr);
      EXPECT_EQ(r.txn_release, nullptr);
      for (Slot slot : {slot_get, slot_put_batch, slot_setdefault, slot_traverse, slot_txn_get}) {
        EXPECT_EQ(slot_filled(r, slot), map) << slot;
      }
      EXPECT_EQ(slot_filled(r, slot_add_batch), !map);
      for (Slot slot : {slot_create, slot_destroy, slot_size, slot_clear, slot_contains, slot_put, slot_erase,
                        slot_txn_open, slot_txn_close, slot_txn_contains, slot_txn_put, slot_txn_erase,
                        slot_txn_watch, slot_txn_stage, slot_txn_commit, slot_txn_unstage, slot_txn_reset}) {
        EXPECT_TRUE(slot_filled(r, slot)) << slot;
      }
    }
  }
}

TEST_F(StampedPartitionedOrdered, PointOperationsAndBatchesAtEveryLevel) {
  for (bool map : {false, true}) {
    for (int level : all_levels) {
      SCOPED_TRACE(form(map, level));
      Store s(map, level);
      Content model;
      for (std::int64_t i = 0; i < 64; ++i) {
        ASSERT_EQ(s.put(i, i), success_k);
        model[i] = map ? i : 0;
      }
      ASSERT_EQ(s.put(5, 500), success_k);
      if (map) model[5] = 500;
      EXPECT_EQ(s.erase(7), map ? 7 : 0);
      EXPECT_EQ(s.erase(7), -key_not_found_k);
      EXPECT_EQ(s.erase(1000), -key_not_found_k);
      model.erase(7);
      if (map) {
        EXPECT_EQ(s.get(5), 500);
        EXPECT_EQ(s.get(7), -key_not_found_k);
        EXPECT_EQ(s.setdefault(5, 9), 500);
        EXPECT_EQ(s.setdefault(7, 70), 70);
        model[7] = 70;
      }
      // A key given twice keeps the later element; an empty batch is 0.
      EXPECT_EQ(s.batch({{100, 1}, {101, 1}, {100, 2}}), success_k);
      EXPECT_EQ(s.batch({}), success_k);
      model[100] = map ? 2 : 0;
      model[101] = map ? 1 : 0;
      EXPECT_TRUE(s.contains(100));
      EXPECT_EQ(s.contains(7), map);
      EXPECT_EQ(s.content(), model);
      EXPECT_EQ(s.ops.size(s.h), model.size());
      EXPECT_EQ(s.clear(), success_k);
      EXPECT_EQ(s.ops.size(s.h), 0u);
      EXPECT_EQ(s.versions(), 0u);
      // The clock's counters outlive a clear.
      const Stamp last = s.last_stamp();
      ASSERT_EQ(s.put(3, 3), success_k);
      EXPECT_EQ(s.last_stamp(), last + 1);
    }
  }
}

// Which partitions' write counters each operation raises: reads, watches
// and a participant's own writes none; a store write its key's partition
// (an erase of an absent key too); clear and txn_open all sixteen; a batch
// and a commit the partitions they wrote; a commit that only read none.
TEST_F(StampedPartitionedOrdered, WriteCountersRiseForExactlyThePartitionsWritten) {
  const std::int64_t a = index_in(3);
  const std::int64_t b = index_in(11);
  const std::uint64_t ab = (std::uint64_t{1} << 3) | (std::uint64_t{1} << 11);
  const std::uint64_t only_a = std::uint64_t{1} << 3;
  struct Case {
    const char* name;
    std::uint64_t raised;
    void (*op)(Store&, Txn&, std::int64_t a, std::int64_t b);
    // Run before the counters are read.
    void (*prep)(Txn&, std::int64_t a) = nullptr;
  };
  const Case cases[] = {
      {"store reads", 0,
       [](Store& s, Txn&, std::int64_t a, std::int64_t) {
         (void)s.contains(a);
         (void)s.get(a);
         (void)s.ops.size(s.h);
         int count = 0;
         (void)s.ops.traverse(s.h, [](void*, void* n) { return ++*static_cast<int*>(n), 0; }, &count);
       }},
      {"participant reads, watch and put", 0,
       [](Store&, Txn& t, std::int64_t a, std::int64_t b) {
         (void)t.get(a);
         (void)t.contains(b);
         (void)t.watch(a);
         (void)t.put(b, 1);
       }},
      {"put", only_a, [](Store& s, Txn&, std::int64_t a, std::int64_t) { (void)s.put(a, 2); }},
      {"erase of an absent key", only_a,
       [](Store& s, Txn&, std::int64_t a, std::int64_t) { (void)s.erase(index_in(3, a + 1)); }},
      {"setdefault of a present key", only_a,
       [](Store& s, Txn&, std::int64_t a, std::int64_t) { (void)s.setdefault(a, 9); }},
      {"batch", ab, [](Store& s, Txn&, std::int64_t a, std::int64_t b) { (void)s.batch({{a, 3}, {b, 3}}); }},
      {"clear", all_partitions_mask, [](Store& s, Txn& t, std::int64_t, std::int64_t) {
         t.close();
         (void)s.clear();
       }},
      {"txn_open", all_partitions_mask, [](Store& s, Txn&, std::int64_t, std::int64_t) { Txn other(s); }},
      {"stage and commit", ab,
       [](Store&, Txn& t, std::int64_t a, std::int64_t b) {
         (void)t.put(a, 4);
         (void)t.put(b, 4);
         (void)t.stage_and_commit();
       }},
      {"a commit that only read", 0, [](Store&, Txn& t, std::int64_t, std::int64_t) { (void)t.commit(); },
       [](Txn& t, std::int64_t a) {
         (void)t.get(a);
         (void)t.stage();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store s(true, serializable_level);
    ASSERT_EQ(s.put(a, 1), success_k);
    ASSERT_EQ(s.put(b, 1), success_k);
    Txn t(s);
    if (c.prep != nullptr) c.prep(t, a);
    const Counters before = s.counters();
    c.op(s, t, a, b);
    const Counters after = s.counters();
    for (unsigned p = 0; p < partition_count; ++p) {
      const bool raised = after[p] != before[p];
      EXPECT_EQ(raised, (c.raised >> p & 1) != 0) << "partition " << p;
    }
  }
}

int count_visit(void* object, void* arg) {
  static_cast<std::vector<void*>*>(arg)->push_back(object);
  return 0;
}

Value held(FakeObject& o, Store& s) {
  o.refs += 1;  // the reference the record will own
  return make_held_object(&o, &s.guard);
}

// Every committed version is visited, the ones kept for the reader too,
// and no staged one, the same ones whatever memory is left; the first
// non-zero visit result ends the walk.
TEST_F(StampedPartitionedOrdered, TraverseVisitsEveryCommittedVersionWithoutAllocating) {
  FakeObject old_one, current, staged, erased;
  Store s(true, snapshot_level);
  auto put_held = [&](std::int64_t i, FakeObject& o) {
    Key k = ord_key(i);
    Value v = held(o, s);
    ASSERT_EQ(s.ops.put(&s.guard, s.h, k, &v), success_k);
    destroy_key(k);
    destroy_value(v);
  };
  const std::int64_t a = index_in(2), b = index_in(7), c = index_in(13);
  put_held(a, old_one);
  put_held(c, erased);
  Txn reader(s);  // keeps the old versions alive
  put_held(a, current);
  ASSERT_EQ(s.erase_status(c), success_k);
  {
    Key k = ord_key(b);
    Value v = held(staged, s);
    ASSERT_EQ(s.ops.txn_put(&s.guard, reader.ph, k, &v), success_k);
    destroy_key(k);
    destroy_value(v);
  }
  ASSERT_EQ(reader.stage(), success_k);
  std::vector<void*> seen;
  EXPECT_EQ(s.ops.traverse(s.h, count_visit, &seen), 0);
  EXPECT_EQ(std::multiset<void*>(seen.begin(), seen.end()), (std::multiset<void*>{&old_one, &current, &erased}));
  std::vector<void*> again;
  fail_all_allocations(true);
  EXPECT_EQ(s.ops.traverse(s.h, count_visit, &again), 0);
  fail_all_allocations(false);
  EXPECT_EQ(again, seen);
  int calls = 0;
  EXPECT_EQ(s.ops.traverse(s.h, [](void*, void* n) { return ++*static_cast<int*>(n) + 40; }, &calls), 41);
  EXPECT_EQ(calls, 1);
}

// --- clear -------------------------------------------------------------------------

// A refusal is decided before any partition changes: with a participant
// open (staged or not) clear answers 1 and every partition keeps every
// version. Once the participant has closed, clear empties all sixteen.
TEST_F(StampedPartitionedOrdered, ClearIsRefusedWhileAParticipantIsOpenAndThenChangesNothing) {
  for (bool staged : {false, true}) {
    SCOPED_TRACE(staged ? "staged" : "open");
    Store s(true, snapshot_level);
    for (std::int64_t i = 0; i < 48; ++i) ASSERT_EQ(s.put(i, i), success_k);
    Txn t(s);
    ASSERT_EQ(t.put(1000, 1), success_k);
    if (staged) {
      ASSERT_EQ(t.stage(), success_k);
    }
    const Content before = s.content();
    const std::uint64_t versions = s.versions();
    EXPECT_EQ(s.clear(), operation_not_permitted_k);
    EXPECT_EQ(s.content(), before);
    EXPECT_EQ(s.versions(), versions);
    t.close();
    EXPECT_EQ(s.versions(), 48u) << "closing took the staged version out";
    EXPECT_EQ(s.clear(), success_k);
    EXPECT_EQ(s.versions(), 0u);
    EXPECT_EQ(s.ops.size(s.h), 0u);
  }
}

// A participant that registers while a clear is under way (here the clear
// has got past partitions 0 to 7 and waits for 8) makes it refuse, and then
// finds the store whole: the clear decides only once it holds every
// partition, so it never leaves some partitions cleared and others not.
TEST_F(StampedPartitionedOrdered, AParticipantOpeningDuringAClearNeverSeesItHalfDone) {
  test::run_with_watchdog([&] {
    Store s(true, snapshot_level);
    const auto keys = one_key_per_partition();
    for (std::int64_t k : keys) ASSERT_EQ(s.put(k, k), success_k);
    LockWord& eighth = partition_lock_word(s.locks(), 8);
    write_lock(eighth);
    Status cleared = -1;
    std::thread clearer([&] { cleared = s.clear(); });
    test::spin_until([&] { return (eighth.word.load() & lock_waiter_mask) != 0; });
    std::int64_t seen = -1;
    std::thread reader([&] {
      Txn t(s);
      seen = 0;
      for (std::int64_t k : keys) seen += t.get(k) == k ? 1 : 0;
    });
    test::spin_until([&] { return count_readers(s.clock()) == 1; });
    write_unlock(eighth);
    clearer.join();
    reader.join();
    EXPECT_EQ(cleared, operation_not_permitted_k);
    EXPECT_EQ(seen, static_cast<std::int64_t>(partition_count));
    EXPECT_EQ(s.content().size(), partition_count);
  });
}

// Batches and the collector's walk register no reader, so a clear beside
// them is never refused; each batch still lands whole or not at all.
TEST_F(StampedPartitionedOrdered, ClearIsNeverRefusedByBatchesOrTheCollectorsWalk) {
  Store s(true, snapshot_level);
  const auto keys = one_key_per_partition();
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  test::run_with_watchdog(std::chrono::seconds(60), [&] {
    std::thread batcher([&] {
      for (std::int64_t round = 1; !stop.load(); ++round) {
        std::vector<std::pair<std::int64_t, std::int64_t>> items;
        for (std::int64_t k : keys) items.emplace_back(k, round);
        EXPECT_EQ(s.batch(items), success_k);
      }
    });
    std::thread walker([&] {
      while (!stop.load()) {
        std::vector<void*> seen;
        EXPECT_EQ(s.ops.traverse(s.h, count_visit, &seen), 0);
      }
    });
    for (int i = 0; i < 2000; ++i) {
      if (s.clear() != success_k) refused.fetch_add(1);
    }
    stop.store(true);
    batcher.join();
    walker.join();
  });
  EXPECT_EQ(refused.load(), 0);
  const Content c = s.content();
  if (!c.empty()) {
    ASSERT_EQ(c.size(), partition_count);
    for (const auto& [k, v] : c) EXPECT_EQ(v, c.begin()->second) << "half of a batch";
  }
}

// --- commits of other partitions still publishing -------------------------------

// Threads setdefault one absent key while a commit with an earlier stamp
// (held open on the shared clock, as another partition's commit would be)
// keeps the watermark behind: exactly one inserts, and every thread gets
// the stored value. Erase decides presence the same way, while store-level
// reads still miss the key.
TEST_F(StampedPartitionedOrdered, SetdefaultRacersAllReceiveTheOneInsertBehindAnEarlierCommit) {
  for (int level : {snapshot_level, serializable_level}) {
    SCOPED_TRACE(form(true, level));
    Store s(true, level);
    const std::int64_t k = index_in(6);
    InFlightCommit earlier;
    (void)begin_commit(s.clock(), earlier);
    constexpr int racers = 6;
    std::int64_t got[racers];
    test::run_threads_with_watchdog(racers, [&](int i) { got[i] = s.setdefault(k, 100 + i); });
    for (int i = 1; i < racers; ++i) EXPECT_EQ(got[i], got[0]);
    EXPECT_EQ(s.versions(), 1u);
    EXPECT_FALSE(s.contains(k)) << "not yet visible at the watermark";
    EXPECT_EQ(s.erase(k), got[0]);
    EXPECT_EQ(s.erase(k), -key_not_found_k);
    end_commit(s.clock(), earlier);
    EXPECT_FALSE(s.contains(k));
  }
}

// A batch validates against the snapshot its temporary participant took: a
// key committed after that snapshot (here not yet visible, behind an
// earlier commit still in flight) makes it fail with -3 and land nothing.
// A write that returned while another commit is still in flight stays
// above the watermark; a batch over its key afterwards is no conflict and
// lands over it (the batch only writes, and it holds its partitions).
TEST_F(StampedPartitionedOrdered, ABatchOverAKeyWrittenBeforeItLandsWhileACommitIsInFlight) {
  for (int level : {snapshot_level, serializable_level}) {
    SCOPED_TRACE(form(true, level));
    Store s(true, level);
    const std::int64_t a = index_in(3), b = index_in(14);
    InFlightCommit earlier;
    (void)begin_commit(s.clock(), earlier);
    ASSERT_EQ(s.put(b, 1), success_k);
    EXPECT_EQ(s.batch({{a, 2}, {b, 2}}), success_k);
    EXPECT_EQ(s.batch({{b, 3}}), success_k);
    EXPECT_EQ(s.staged_versions(), 0u);
    end_commit(s.clock(), earlier);
    EXPECT_EQ(s.content(), (Content{{a, 2}, {b, 3}}));
  }
}

// A lazy commit returns while an earlier commit is in flight; the
// participant's next read waits for its own commit and then sees it. A
// strict commit waits itself.
TEST_F(StampedPartitionedOrdered, LazyCommitsWaitInTheNextOperationAndStrictOnesInTheCommit) {
  for (int level : all_levels) {
    SCOPED_TRACE(form(false, level));
    test::run_with_watchdog([&] {
      Store s(false, level);
      const std::int64_t k = index_in(9);
      Txn t(s);
      ASSERT_EQ(t.put(k), success_k);
      ASSERT_EQ(t.stage(), success_k);
      InFlightCommit earlier;
      (void)begin_commit(s.clock(), earlier);
      std::atomic<bool> returned{false};
      std::atomic<bool> done{false};
      int seen = -1;
      Status committed = -1;
      std::thread worker([&] {
        committed = t.commit();
        returned.store(true);
        seen = t.contains(k);
        done.store(true);
      });
      if (level != strict_level) {
        test::spin_until([&] { return returned.load(); });
        EXPECT_EQ(committed, success_k) << "the lazy commit returned at once";
      }
      let_blocked_thread_run();
      EXPECT_FALSE(done.load());
      EXPECT_EQ(returned.load(), level != strict_level);
      end_commit(s.clock(), earlier);
      worker.join();
      EXPECT_EQ(committed, success_k);
      EXPECT_EQ(seen, 1);
    });
  }
}

// --- participants ----------------------------------------------------------------------

// Snapshot participants record nothing on point reads; serializable and
// strict ones do, and fail with -4 once a key they read is committed over.
// A watch is recorded at every level. The first of two writers of one key
// wins, at stage or at commit, and a store-level write counts as one.
TEST_F(StampedPartitionedOrdered, ConflictsAndWhereTheLevelsDiffer) {
  const std::int64_t r = index_in(1), w = index_in(9);
  struct Case {
    const char* name;
    Status si, ser;  // the commit's answer at snapshot level, and above
    Status (*run)(Store&);
  };
  const Case cases[] = {
      {"read then changed", success_k, read_conflict_k,
       [](Store& s) {
         Txn t(s);
         const std::int64_t r = index_in(1), w = index_in(9);
         (void)t.get(r);
         EXPECT_EQ(s.change(r, 2), success_k);
         EXPECT_EQ(t.put(w, 1), success_k);
         return t.stage_and_commit();
       }},
      {"watched then changed", read_conflict_k, read_conflict_k,
       [](Store& s) {
         Txn t(s);
         const std::int64_t r = index_in(1), w = index_in(9);
         EXPECT_EQ(t.watch(r), success_k);
         EXPECT_EQ(s.change(r, 2), success_k);
         EXPECT_EQ(t.put(w, 1), success_k);
         return t.stage_and_commit();
       }},
      {"second writer stages after the first committed", write_conflict_k, write_conflict_k,
       [](Store& s) {
         Txn a(s), b(s);
         const std::int64_t w = index_in(9);
         EXPECT_EQ(a.change(w, 1), success_k);
         EXPECT_EQ(b.put(w, 2), success_k);
         EXPECT_EQ(a.stage_and_commit(), success_k);
         return b.stage();
       }},
      {"second writer staged before the first committed", write_conflict_k, write_conflict_k,
       [](Store& s) {
         Txn a(s), b(s);
         const std::int64_t w = index_in(9);
         EXPECT_EQ(a.change(w, 1), success_k);
         EXPECT_EQ(b.put(w, 2), success_k);
         EXPECT_EQ(b.stage(), success_k);
         EXPECT_EQ(a.stage_and_commit(), success_k);
         const Status st = b.commit();
         EXPECT_EQ(b.state(), sorted_participant_staged) << "a refused commit stays staged";
         return st;
       }},
      {"store-level change of a staged key", write_conflict_k, write_conflict_k,
       [](Store& s) {
         Txn t(s);
         const std::int64_t w = index_in(9);
         EXPECT_EQ(t.put(w, 1), success_k);
         EXPECT_EQ(t.stage(), success_k);
         EXPECT_EQ(s.change(w, 3), success_k);
         return t.commit();
       }},
      // Reads go on after stage; a recorded read in a partition the
      // participant had not touched takes part in the commit like the
      // partitions it staged, and unstage returns it too.
      {"read after stage, then changed", success_k, read_conflict_k,
       [](Store& s) {
         Txn t(s);
         const std::int64_t r = index_in(1), w = index_in(9);
         EXPECT_EQ(t.put(w, 1), success_k);
         EXPECT_EQ(t.stage(), success_k);
         (void)t.get(r);
         EXPECT_EQ(s.change(r, 2), success_k);
         return t.commit();
       }},
      {"read after stage, then unstaged and committed", success_k, success_k,
       [](Store& s) {
         Txn t(s);
         const std::int64_t r = index_in(1), w = index_in(9);
         EXPECT_EQ(t.put(w, 1), success_k);
         EXPECT_EQ(t.stage(), success_k);
         (void)t.get(r);
         EXPECT_EQ(t.unstage(), success_k);
         EXPECT_EQ(t.state(), sorted_participant_open);
         return t.stage_and_commit();
       }},
  };
  for (const Case& c : cases) {
    for (bool map : {false, true}) {
      for (int level : all_levels) {
        SCOPED_TRACE(std::string(c.name) + " " + form(map, level));
        Store s(map, level);
        ASSERT_EQ(s.put(r, 1), success_k);
        ASSERT_EQ(s.put(w, 1), success_k);
        EXPECT_EQ(c.run(s), level == snapshot_level ? c.si : c.ser);
        EXPECT_EQ(s.staged_versions(), 0u);
        EXPECT_EQ(s.clear(), success_k) << "every participant left the clock";
      }
    }
  }
}

// The protocol's edges: writes and watches refused while staged; a commit
// that wrote nothing draws no stamp; a refused commit followed by reset
// leaves nothing in the store and starts afresh; closing a staged
// participant takes its versions out and lets clear proceed.
TEST_F(StampedPartitionedOrdered, ProtocolEdges) {
  for (bool map : {false, true}) {
    SCOPED_TRACE(map ? "map" : "set");
    Store s(map, serializable_level);
    const std::int64_t a = index_in(4), b = index_in(12);
    ASSERT_EQ(s.put(a, 1), success_k);
    {
      Txn t(s);
      EXPECT_EQ(t.get(a), 1);
      EXPECT_EQ(t.put(b, 5), success_k);
      EXPECT_EQ(t.erase(a), success_k);
      EXPECT_EQ(t.erase(a), key_not_found_k);
      EXPECT_EQ(t.get(a), map ? -key_not_found_k : 0);
      EXPECT_EQ(t.get(b), map ? 5 : 1);
      EXPECT_EQ(t.stage(), success_k);
      EXPECT_EQ(t.stage(), operation_not_permitted_k);
      EXPECT_EQ(t.put(b, 6), operation_not_permitted_k);
      EXPECT_EQ(t.erase(b), operation_not_permitted_k);
      EXPECT_EQ(t.watch(a), operation_not_permitted_k);
      // After stage the participant reads its snapshot, not its writes.
      EXPECT_EQ(t.get(a), 1);
      EXPECT_EQ(s.staged_versions(), 2u);
      EXPECT_EQ(s.clear(), operation_not_permitted_k);
      t.close();
      EXPECT_EQ(s.staged_versions(), 0u);
      EXPECT_EQ(s.clear(), success_k);
    }
    ASSERT_EQ(s.put(a, 1), success_k);
    {
      Txn t(s);
      const Stamp last = s.last_stamp();
      EXPECT_EQ(t.stage_and_commit(), success_k) << "nothing touched";
      (void)t.get(a);
      EXPECT_EQ(t.stage_and_commit(), success_k) << "only read";
      EXPECT_EQ(s.last_stamp(), last) << "a commit that wrote nothing draws no stamp";
      EXPECT_EQ(t.commit(), operation_not_permitted_k);
      EXPECT_EQ(t.unstage(), operation_not_permitted_k);

      EXPECT_EQ(t.put(a, 7), success_k);
      EXPECT_EQ(t.stage(), success_k);
      ASSERT_EQ(s.change(a, 8), success_k);
      EXPECT_EQ(t.commit(), write_conflict_k);
      EXPECT_EQ(t.reset(), success_k);
      EXPECT_EQ(s.staged_versions(), 0u);
      EXPECT_EQ(t.state(), sorted_participant_open);
      EXPECT_EQ(t.touched(), 0u);
      for (unsigned q = 0; q < partition_count; ++q) EXPECT_EQ(t.pending(q), 0u);
      EXPECT_EQ(t.get(a), map ? 8 : 0) << "the new snapshot sees the store's write";
      EXPECT_EQ(t.put(a, 9), success_k);
      EXPECT_EQ(t.stage_and_commit(), success_k);
    }
    EXPECT_EQ(s.content().at(a), map ? 9 : 0);
  }
}

// A stage that fails in partition 9 after partitions 1 and 4 were staged
// (memory, at every allocation in turn; or a conflict) returns 1 and 4 to
// pending under fresh sequence numbers: nothing of the participant stays in
// the store, it is open, and every write it made is still its own, so a
// later stage and commit publish them all.
TEST_F(StampedPartitionedOrdered, AStageFailingInALaterPartitionReturnsTheEarlierOnesToPending) {
  const std::int64_t k1 = index_in(1), k4 = index_in(4), k9 = index_in(9);
  for (bool conflict : {false, true}) {
    for (bool map : {false, true}) {
      SCOPED_TRACE(std::string(conflict ? "conflict " : "memory ") + (map ? "map" : "set"));
      bool saw_late_failure = false;
      for (std::uint64_t n = 1;; ++n) {
        ASSERT_LT(n, 100u);
        Store s(map, snapshot_level);
        Txn t(s);
        ASSERT_EQ(t.put(k1, 1), success_k);
        ASSERT_EQ(t.put(k4, 4), success_k);
        ASSERT_EQ(t.put(k9, 9), success_k);
        if (conflict) {
          ASSERT_EQ(s.put(k9, 90), success_k);
        }
        const SequenceNumber seq1 = t.seq(1), seq4 = t.seq(4), seq9 = t.seq(9);
        s.fail_at = conflict ? 0 : n;
        const std::uint64_t attempts_before = allocation_attempts();
        const Status st = t.stage();
        const std::uint64_t attempts = allocation_attempts() - attempts_before;
        s.fail_at = 0;
        if (st == success_k) {
          ASSERT_FALSE(conflict);
          ASSERT_EQ(t.commit(), success_k);
          break;
        }
        if (conflict) {
          // The undo allocates nothing: the failing stage costs what staging
          // partitions 1 and 4 alone costs.
          Store alone(map, snapshot_level);
          Txn reference(alone);
          ASSERT_EQ(reference.put(k1, 1), success_k);
          ASSERT_EQ(reference.put(k4, 4), success_k);
          const std::uint64_t before = allocation_attempts();
          ASSERT_EQ(reference.stage(), success_k);
          EXPECT_EQ(attempts, allocation_attempts() - before);
        }
        EXPECT_EQ(st, conflict ? write_conflict_k : out_of_memory_heap_k);
        EXPECT_EQ(t.state(), sorted_participant_open);
        EXPECT_EQ(s.staged_versions(), 0u);
        EXPECT_EQ(t.seq(9), seq9) << "the failing partition placed nothing";
        if (t.seq(1) != seq1 && t.seq(4) != seq4) saw_late_failure = true;
        EXPECT_EQ(t.pending(1) + t.pending(4) + t.pending(9), 3u);
        EXPECT_EQ(t.get(k1), 1);
        EXPECT_EQ(t.get(k4), map ? 4 : 1);
        EXPECT_EQ(t.get(k9), map ? 9 : 1);
        if (conflict) {
          // Only a fresh snapshot gets past the conflict.
          EXPECT_EQ(t.reset(), success_k);
          ASSERT_EQ(t.put(k1, 1), success_k);
          ASSERT_EQ(t.put(k4, 4), success_k);
          ASSERT_EQ(t.put(k9, 9), success_k);
        }
        // Nothing was lost: the same participant now lands every write.
        ASSERT_EQ(t.stage_and_commit(), success_k);
        const Content c = s.content();
        EXPECT_EQ(c.at(k1), map ? 1 : 0);
        EXPECT_EQ(c.at(k4), map ? 4 : 0);
        EXPECT_EQ(c.at(k9), map ? 9 : 0);
        if (conflict) break;
      }
      EXPECT_TRUE(saw_late_failure) << "some failure came after partitions 1 and 4 had staged";
    }
  }
}

// Unstage relinks the staged versions and allocates nothing: with every
// allocation failing it still answers 0 and gives back every write.
TEST_F(StampedPartitionedOrdered, UnstageCannotFailForMemory) {
  const auto keys = one_key_per_partition();
  Store s(true, strict_level);
  Txn t(s);
  for (std::int64_t k : keys) ASSERT_EQ(t.put(k, k), success_k);
  ASSERT_EQ(t.stage(), success_k);
  s.fail_all = true;
  EXPECT_EQ(t.unstage(), success_k);
  s.fail_all = false;
  EXPECT_EQ(s.staged_versions(), 0u);
  for (std::int64_t k : keys) EXPECT_EQ(t.get(k), k);
  ASSERT_EQ(t.stage_and_commit(), success_k);
  EXPECT_EQ(s.content().size(), partition_count);
}

// Every operation that can run out of memory, failing at its n-th
// allocation for n = 1, 2, ... until it succeeds: each failure answers 12
// with the store exactly as it was, and a participant that fails to stage
// keeps its writes.
TEST_F(StampedPartitionedOrdered, AllocationFailuresChangeNothing) {
  const std::int64_t a = index_in(2), b = index_in(8), fresh = index_in(8, 1000);
  using Op = Status (*)(Store&, Txn&, std::int64_t a, std::int64_t b, std::int64_t fresh);
  const struct {
    const char* name;
    Op op;
    bool stages = false;  // the participant wrote `fresh`, b and erased a first
  } cases[] = {
      {"put", [](Store& s, Txn&, std::int64_t, std::int64_t, std::int64_t f) { return s.put(f, 3); }},
      {"erase", [](Store& s, Txn&, std::int64_t a, std::int64_t, std::int64_t) { return s.erase_status(a); }},
      {"setdefault of an absent key",
       [](Store& s, Txn&, std::int64_t, std::int64_t, std::int64_t f) {
         const std::int64_t r = s.setdefault(f, 4);
         return r < 0 ? static_cast<Status>(-r) : success_k;
       }},
      {"setdefault of a present key",
       [](Store& s, Txn&, std::int64_t a, std::int64_t, std::int64_t) {
         const std::int64_t r = s.setdefault(a, 4);
         return r < 0 ? static_cast<Status>(-r) : success_k;
       }},
      {"batch",
       [](Store& s, Txn&, std::int64_t a, std::int64_t b, std::int64_t f) {
         return s.batch({{a, 5}, {f, 5}, {b, 5}});
       }},
      {"participant put", [](Store&, Txn& t, std::int64_t, std::int64_t, std::int64_t f) { return t.put(f, 6); }},
      {"participant erase", [](Store&, Txn& t, std::int64_t a, std::int64_t, std::int64_t) { return t.erase(a); }},
      {"stage", [](Store&, Txn& t, std::int64_t, std::int64_t, std::int64_t) { return t.stage(); }, true},
  };
  for (const auto& c : cases) {
    for (int level : {snapshot_level, strict_level}) {
      SCOPED_TRACE(std::string(c.name) + " " + form(true, level));
      for (std::uint64_t n = 1;; ++n) {
        ASSERT_LT(n, 100u);
        Store s(true, level);
        ASSERT_EQ(s.put(a, 1), success_k);
        ASSERT_EQ(s.put(b, 2), success_k);
        Txn t(s);
        if (c.stages) {
          ASSERT_EQ(t.put(fresh, 7), success_k);
          ASSERT_EQ(t.put(b, 7), success_k);
          ASSERT_EQ(t.erase(a), success_k);
        }
        const Content before = s.content();
        const std::uint64_t versions = s.versions();
        const Stamp last = s.last_stamp();
        s.fail_at = n;
        const Status st = c.op(s, t, a, b, fresh);
        s.fail_at = 0;
        if (st == success_k) break;
        EXPECT_EQ(st, out_of_memory_heap_k);
        EXPECT_EQ(s.content(), before);
        EXPECT_EQ(s.versions(), versions);
        EXPECT_EQ(s.last_stamp(), last);
        if (c.stages) {
          EXPECT_EQ(t.state(), sorted_participant_open);
          EXPECT_EQ(t.get(fresh), 7);
          EXPECT_EQ(t.get(b), 7);
          EXPECT_EQ(t.get(a), -key_not_found_k);
        }
      }
    }
  }
}

// --- held objects ------------------------------------------------------------------------

struct LockSpy {
  Store* store = nullptr;
  // Made beforehand: the drop may come while allocations are set to fail.
  Key probe = ord_key(1);
  int drops = 0;
  int drops_under_lock = 0;
  ~LockSpy() { destroy_key(probe); }
};

// Reads the store as a Python __del__ may: under a partition lock it could
// deadlock.
void spy_on_delete(FakeObject*, void* arg) {
  auto* spy = static_cast<LockSpy*>(arg);
  ++spy->drops;
  for (unsigned p = 0; p < partition_count; ++p) {
    if (partition_lock_word(spy->store->locks(), p).word.load() != 0) ++spy->drops_under_lock;
  }
  (void)spy->store->ops.contains(spy->store->h, spy->probe);
}

// Each case removes or replaces an object whose last reference the store or
// a participant holds, with the n-th allocation failing for n = 1, 2, ...
// (the guard queue's growth included) until the case succeeds. The object
// must never be dropped under a partition lock, must be dropped exactly
// once on success and kept by the store on a refusal.
TEST_F(StampedPartitionedOrdered, NoHeldObjectIsDroppedUnderAPartitionLock) {
  using Op = Status (*)(Store&, std::uint64_t n, FakeObject& o, FakeObject& other);
  const std::int64_t k = index_in(5);
  const struct {
    const char* name;
    bool in_store;  // the object starts as k's committed value
    Op op;
  } cases[] = {
      {"put over it", true,
       [](Store& s, std::uint64_t n, FakeObject&, FakeObject& other) {
         Key key = ord_key(index_in(5));
         Value v = held(other, s);
         fail_allocation_after(n);
         const Status st = s.ops.put(&s.guard, s.h, key, &v);
         fail_allocation_after(0);
         destroy_key(key);
         destroy_value(v);
         return st;
       }},
      {"batch over it", true,
       [](Store& s, std::uint64_t n, FakeObject&, FakeObject& other) {
         KeyValuePair pairs[] = {{ord_key(index_in(5)), held(other, s)}, {ord_key(index_in(10)), ord_value(7)}};
         fail_allocation_after(n);
         const Status st = s.ops.put_batch(&s.guard, s.h, pairs, 2);
         fail_allocation_after(0);
         for (KeyValuePair& p : pairs) destroy_pair(p);
         return st;
       }},
      {"erase it", true,
       [](Store& s, std::uint64_t n, FakeObject&, FakeObject&) {
         s.fail_at = n;
         const Status st = s.erase_status(index_in(5));
         s.fail_at = 0;
         return st;
       }},
      {"clear", true,
       [](Store& s, std::uint64_t n, FakeObject&, FakeObject&) {
         s.fail_at = n;
         const Status st = s.clear();
         s.fail_at = 0;
         return st;
       }},
      {"participant commits over it", true,
       [](Store& s, std::uint64_t n, FakeObject&, FakeObject& other) {
         Txn t(s);
         Key key = ord_key(index_in(5));
         Value v = held(other, s);
         Status st = s.ops.txn_put(&s.guard, t.ph, key, &v);
         destroy_key(key);
         destroy_value(v);
         if (st == success_k) st = t.stage();
         s.fail_at = n;
         if (st == success_k) st = t.commit();
         s.fail_at = 0;
         return st;
       }},
      {"pending value erased by the participant", false,
       [](Store& s, std::uint64_t n, FakeObject& o, FakeObject&) {
         Txn t(s);
         Key key = ord_key(index_in(5));
         Value v = held(o, s);
         Status st = s.ops.txn_put(&s.guard, t.ph, key, &v);
         destroy_key(key);
         destroy_value(v);
         s.fail_at = n;
         if (st == success_k) st = t.erase(index_in(5));
         s.fail_at = 0;
         return st;
       }},
      {"staged value reset", false,
       [](Store& s, std::uint64_t n, FakeObject& o, FakeObject&) {
         Txn t(s);
         Key key = ord_key(index_in(5));
         Value v = held(o, s);
         Status st = s.ops.txn_put(&s.guard, t.ph, key, &v);
         destroy_key(key);
         destroy_value(v);
         if (st == success_k) st = t.stage();
         s.fail_at = n;
         if (st == success_k) st = t.reset();
         s.fail_at = 0;
         return st;
       }},
      {"staged value closed", false,
       [](Store& s, std::uint64_t n, FakeObject& o, FakeObject&) {
         Txn t(s);
         Key key = ord_key(index_in(5));
         Value v = held(o, s);
         Status st = s.ops.txn_put(&s.guard, t.ph, key, &v);
         destroy_key(key);
         destroy_value(v);
         if (st == success_k) st = t.stage();
         fail_allocation_after(n);
         if (st == success_k) t.close();
         fail_allocation_after(0);
         return st;
       }},
  };
  for (const auto& c : cases) {
    for (int level : all_levels) {
      SCOPED_TRACE(std::string(c.name) + " " + form(true, level));
      test::run_with_watchdog([&] {
        for (std::uint64_t n = 1;; ++n) {
          SCOPED_TRACE(n);
          ASSERT_LT(n, 200u);
          LockSpy spy;
          FakeObject o;
          FakeObject other;
          Store s(true, level);
          spy.store = &s;
          o.refs = 0;
          o.on_delete = spy_on_delete;
          o.arg = &spy;
          other.on_delete = spy_on_delete;
          other.arg = &spy;
          if (c.in_store) {
            Key key = ord_key(k);
            Value v = held(o, s);
            ASSERT_EQ(s.ops.put(&s.guard, s.h, key, &v), success_k);
            destroy_key(key);
            destroy_value(v);
          }
          const Status st = c.op(s, n, o, other);
          fail_allocation_after(0);
          EXPECT_EQ(spy.drops_under_lock, 0);
          const int deleted = o.deleted;
          o.on_delete = nullptr;
          other.on_delete = nullptr;
          if (st == success_k) {
            EXPECT_EQ(deleted, 1);
            break;
          }
          EXPECT_EQ(st, out_of_memory_heap_k);
          EXPECT_EQ(deleted, c.in_store ? 0 : 1) << "a refused operation keeps the object";
        }
      });
    }
  }
}

// --- threads -------------------------------------------------------------------------

// A writer lands rounds of sixteen keys, one per partition, each round
// under one stamp (a participant commit, a store batch, or batches with
// clears between them), while snapshot participants read all sixteen: a
// reader sees every key of one round or none of any, never a mix.
TEST_F(StampedPartitionedOrdered, ReadersSeeAllOfACommitAcrossPartitionsOrNone) {
  enum Writer { participant_commit, store_batch, batch_and_clear };
  const struct {
    const char* name;
    Writer writer;
    int level;
  } cases[] = {
      {"snapshot participant commits", participant_commit, snapshot_level},
      {"strict participant commits", participant_commit, strict_level},
      {"serializable batches", store_batch, serializable_level},
      {"strict batches and clears", batch_and_clear, strict_level},
  };
  const auto keys = one_key_per_partition();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store s(true, c.level);
    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0};
    std::atomic<int> failures{0};
    std::atomic<int> reads{0};
    test::run_with_watchdog(std::chrono::seconds(90), [&] {
      std::vector<std::thread> readers;
      for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
          while (!stop.load()) {
            Txn t(s);
            std::int64_t first = t.get(keys[0]);
            for (std::int64_t k : keys) {
              if (t.get(k) != first) mixed.fetch_add(1);
            }
            reads.fetch_add(1);
          }
        });
      }
      for (std::int64_t round = 1; round <= 150; ++round) {
        if (c.writer == participant_commit) {
          Txn t(s);
          for (std::int64_t k : keys) {
            if (t.put(k, round) != success_k) failures.fetch_add(1);
          }
          if (t.stage_and_commit() != success_k) failures.fetch_add(1);
        } else {
          std::vector<std::pair<std::int64_t, std::int64_t>> items;
          for (std::int64_t k : keys) items.emplace_back(k, round);
          if (s.batch(items) != success_k) failures.fetch_add(1);
          if (c.writer == batch_and_clear) (void)s.clear();
        }
      }
      test::spin_until([&] { return reads.load() > 10; });
      stop.store(true);
      for (std::thread& t : readers) t.join();
    });
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(mixed.load(), 0);
  }
}

}  // namespace
}  // namespace vk
