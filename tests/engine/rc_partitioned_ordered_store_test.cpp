// Tests of the 'read_committed' partitioned ordered stores through their
// operations tables: point operations and the committed-state read rule,
// write counters, clear (refused whole, never part-way, never because of a
// batch or an open participant), batches, the participant protocol with its
// all-or-nothing stage and unstage under allocation failures, watches that
// stay checked after a commit, erase and setdefault that change nothing when
// they fail, held objects released only with every partition lock free, and
// threads.
//
// Keys are picked by the partition they route to; every test with threads
// runs under a watchdog.
#include "engine/ordered/rc_partitioned_ordered_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/memory.h"
#include "engine/common/partitions.h"
#include "engine/ordered/monotonic_ordered_partitioned.h"
#include "engine/ordered/ordered_records.h"
#include "tests/engine/fake_host.h"
#include "tests/engine/store_test_text.h"
#include "tests/engine/watchdog.h"

namespace vk {
namespace {

using fake::FakeObject;
using test::key_text;
using test::long_key;
using test::long_text;
using test::long_value;
using test::value_text;

// Every helper below reaches the stores only through these two operations tables, so the tests
// exercise the same slots a host would call.
const OpsRecord& set_ops = sorted_set_read_committed_partitioned_ops;
const OpsRecord& map_ops = sorted_map_read_committed_partitioned_ops;

using Counters = std::array<std::uint64_t, partition_count>;

// Routes ids 0 to 3999 through long_key and partition_of_key once and keeps, for each partition,
// its ids in ascending order. Each key is destroyed right after routing. The static local is built
// once, on first use, and C++ makes that initialisation safe when threads race to it.
const std::vector<std::vector<int>>& ids_by_partition() {
  static const std::vector<std::vector<int>> ids = [] {
    std::vector<std::vector<int>> out(partition_count);
    for (int i = 0; i < 4000; ++i) {
      Key k = long_key(i);
      out[partition_of_key(k)].push_back(i);
      destroy_key(k);
    }
    return out;
  }();
  return ids;
}
// The n-th key that routes to partition p.
Key key_in(unsigned p, std::size_t n) { return long_key(ids_by_partition()[p].at(n)); }
// Gives the text of key_in(p, n) and destroys the key, so a test can compare against a key the
// caller still holds without taking ownership of a second one.
std::string key_name(unsigned p, std::size_t n) {
  Key k = key_in(p, n);
  std::string s = key_text(k);
  destroy_key(k);
  return s;
}

// The mask bit for partition p, in the layout that counters, staged_slots and the case tables use;
// p must stay below 64.
std::uint64_t bit(unsigned p) { return std::uint64_t{1} << p; }

// A success renders as the value text and any other status as its number in angle brackets, so a
// failed read and a value never compare equal. The result is destroyed on both paths, so callers
// never have to free it.
std::string text_of(ValueResult& r) {
  const std::string out = r.status == success_k ? value_text(r.value) : "<" + std::to_string(r.status) + ">";
  destroy_value_result(r);
  return out;
}

template <bool IsMap>
struct TestStore {
  // The operations table is picked at compile time from IsMap, so one template drives both the
  // sorted set and the sorted map.
  const OpsRecord& ops = IsMap ? map_ops : set_ops;
  OperationGuard guard;
  void* h = nullptr;

  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
  // returning void and a constructor cannot return early that way.
  TestStore() {
    const HandleResult r = ops.create(key_layout_for_kind(key_kind_str));
    EXPECT_EQ(r.status, success_k);
    h = r.handle;
  }
  // The store is destroyed through the guard and the guard is drained afterwards, so the work
  // destroy leaves on it is finished before TearDown compares live handles.
  ~TestStore() {
    ops.destroy(&guard, h);
    drain_operation_guard(guard);
  }
  // Casts the opaque handle to the concrete store so the tests can read its lock words, write
  // counters and partition trees; this ties these helpers to the store's layout.
  PartitionedMonotonicTreeStore<IsMap>& store() { return *static_cast<PartitionedMonotonicTreeStore<IsMap>*>(h); }
  // Reads every partition's write counter. Tests take one reading before and one after an
  // operation and compare the difference per partition.
  Counters counters() {
    Counters c{};
    for (unsigned p = 0; p < partition_count; ++p) c[p] = read_write_counter(store().locks, p);
    return c;
  }
  // A partition lock counts as held while its word is non-zero; any one held lock makes the whole
  // answer false.
  bool all_locks_free() {
    for (unsigned p = 0; p < partition_count; ++p) {
      if (partition_lock_word(store().locks, p).word.load() != 0) return false;
    }
    return true;
  }

  // The caller destroys what a write leaves in its records.
  Status put(Key k, Value v = default_construct_value()) {
    // For sets the value pointer is null, so the default-constructed value is never handed over.
    // The key and the value are destroyed here whatever the status, as the comment above requires.
    const Status s = ops.put(&guard, h, k, IsMap ? &v : nullptr);
    destroy_key(k);
    destroy_value(v);
    return s;
  }
  // Wraps the text with long_value; the value then follows the same ownership rule as the overload
  // above.
  Status put(Key k, const std::string& v) { return put(k, long_value(v)); }
  // Taking the key as an rvalue lets callers pass key_in(...) directly; the wrapper destroys it
  // after the lookup.
  bool contains(Key&& k) {
    const BoolResult r = ops.contains(h, k);
    EXPECT_EQ(r.status, success_k);
    destroy_key(k);
    return r.flag != 0;
  }
  std::uint64_t size() { return ops.size(h); }
  // Only valid for maps: the set table leaves the get slot empty, as the records test checks.
  std::string get(Key&& k) {
    ValueResult r = ops.get(&guard, h, k);
    destroy_key(k);
    return text_of(r);
  }
  // Returns the removed value's text or the status text, so callers can check a missing key
  // without unpacking a result.
  std::string erase(Key&& k) {
    ValueResult r = ops.erase(&guard, h, k);
    destroy_key(k);
    return text_of(r);
  }
  // The default stays the caller's: it is destroyed here after the call whatever setdefault did
  // with it.
  std::string setdefault(Key&& k, const std::string& d) {
    Value v = long_value(d);
    ValueResult r = ops.setdefault(&guard, h, k, v);
    destroy_key(k);
    destroy_value(v);
    return text_of(r);
  }
  // Returned raw, because clear can be refused with operation_not_permitted_k and the tests check
  // that status.
  Status clear() { return ops.clear(&guard, h); }

  // Every present key with its value text, and the pending versions of all
  // chains; single-threaded use only.
  struct Snapshot {
    // Maps each key text to the text of its newest committed value. Sets store the empty string,
    // and a key whose chain has no committed version is left out.
    std::map<std::string, std::string> present;
    // Counts every chain entry stamped pending, across all partitions. It is non-zero only while
    // some participant has versions staged.
    std::uint64_t pending = 0;
    // The defaulted equality compares both fields, so equal snapshots mean the same keys, the same
    // values and the same number of pending versions.
    bool operator==(const Snapshot&) const = default;
  };
  // Walks each partition's AVL tree of chain heads in key order. For every head it follows the
  // chain, the head being its first entry, and adds one for each pending stamp. It then records
  // the key only if newest_committed_version finds a version. No lock is taken, so concurrent
  // writers must be quiet.
  Snapshot snapshot() {
    Snapshot out;
    for (MonotonicTree<IsMap>& t : store().partitions) {
      for (ChainHead<IsMap>* h = avl_leftmost(t.chains.root); h != nullptr; h = avl_next(h)) {
        // The comparison yields a bool that adds 0 or 1 to the pending count.
        for (const LinkedChainEntry<IsMap>* v = h; v != nullptr; v = v->next) out.pending += v->stamp == pending_stamp;
        const LinkedChainEntry<IsMap>* c = newest_committed_version(*h);
        if (c == nullptr) continue;
        if constexpr (IsMap) {
          out.present[key_text(h->key)] = value_text(c->value);
        } else {
          out.present[key_text(h->key)] = "";
        }
      }
    }
    return out;
  }
};

using SetStore = TestStore<false>;
using MapStore = TestStore<true>;

// Opens a participant on the given store when constructed and closes it through the store's guard
// when destroyed. It holds a reference, so it must be destroyed before its TestStore; the tests
// declare it after the store to get that order.
template <bool IsMap>
struct TestParticipant {
  TestStore<IsMap>& s;
  void* ph = nullptr;
  explicit TestParticipant(TestStore<IsMap>& store) : s(store) {
    const HandleResult r = s.ops.txn_open(s.h);
    EXPECT_EQ(r.status, success_k);
    ph = r.handle;
  }
  // Closing needs the store and its guard alive; closing a staged participant also takes back its
  // staged versions, as the counter and held-object cases show.
  ~TestParticipant() { s.ops.txn_close(&s.guard, ph); }
  PartitionedMonotonicTreeParticipantState<IsMap>& state() {
    return *static_cast<PartitionedMonotonicTreeParticipantState<IsMap>*>(ph);
  }
  Status put(Key k, Value v = default_construct_value()) {
    // Same ownership rule as the store's put: the key and the value are destroyed after the call
    // whatever the status.
    const Status st = s.ops.txn_put(&s.guard, ph, k, IsMap ? &v : nullptr);
    destroy_key(k);
    destroy_value(v);
    return st;
  }
  Status put(Key k, const std::string& v) { return put(k, long_value(v)); }
  Status erase(Key&& k) {
    const Status st = s.ops.txn_erase(&s.guard, ph, k);
    destroy_key(k);
    return st;
  }
  Status watch(Key&& k) {
    // The watched key is checked later, at stage or commit, against writes made by others; the key
    // itself is freed here.
    const Status st = s.ops.txn_watch(ph, k);
    destroy_key(k);
    return st;
  }
  bool contains(Key&& k) {
    const BoolResult r = s.ops.txn_contains(ph, k);
    EXPECT_EQ(r.status, success_k);
    destroy_key(k);
    return r.flag != 0;
  }
  std::string get(Key&& k) {
    // Before stage this reads the participant's own pending writes over the committed state. After
    // stage it reads only the committed state, as the lifecycle test shows.
    ValueResult r = s.ops.txn_get(&s.guard, ph, k);
    destroy_key(k);
    return text_of(r);
  }
  // Each protocol step returns its raw status so tests can check refusals such as
  // operation_not_permitted_k and read_conflict_k.
  Status stage() { return s.ops.txn_stage(&s.guard, ph); }
  Status commit() { return s.ops.txn_commit(&s.guard, ph); }
  Status unstage() { return s.ops.txn_unstage(&s.guard, ph); }
  Status reset() { return s.ops.txn_reset(&s.guard, ph); }
  // Builds a mask with the bit of every partition whose slot is in the staged state, for
  // comparison with bit() combinations.
  std::uint64_t staged_slots() {
    std::uint64_t m = 0;
    for (unsigned p = 0; p < partition_count; ++p) {
      if (state().slots[p].state == monotonic_tree_participant_staged) m |= bit(p);
    }
    return m;
  }
};

// Each test starts from a fresh fake host and must end with the same number of live handles it
// started with.
class RcPartitionedOrderedStore : public ::testing::Test {
 protected:
  // Forces the per-partition id table to be built here, before the handle count is taken and
  // outside any test body, threaded ones included.
  void SetUp() override {
    (void)ids_by_partition();
    fake::reset_fake_host();
    handles_before_ = fake::live_handles();
  }
  // Disarms both kinds of allocation failure first, so a test that stopped early through an ASSERT
  // inside an injection loop cannot leave failures armed for the next test.
  void TearDown() override {
    fail_allocation_after(0);
    fail_all_allocations(false);
    fake::reset_fake_host();
    EXPECT_EQ(fake::live_handles(), handles_before_);
  }
  std::int64_t handles_before_ = 0;
};

// --- records and point operations ----------------------------------------------------

TEST_F(RcPartitionedOrderedStore, RecordsFillTheirSlotsAndLeaveTheRestEmpty) {
  // Both records are what the chooser returns for these kinds with the arguments 0 and true.
  EXPECT_EQ(choose_ops_record(kind_sorted_set, 0, true), &set_ops);
  EXPECT_EQ(choose_ops_record(kind_sorted_map, 0, true), &map_ops);
  // The slots that both the set record and the map record must fill.
  const std::vector<Slot> both = {slot_create,     slot_destroy,      slot_size,        slot_clear,
                                  slot_contains,   slot_put,          slot_erase,       slot_txn_open,
                                  slot_txn_close,  slot_txn_contains, slot_txn_put,     slot_txn_erase,
                                  slot_txn_watch,  slot_txn_stage,    slot_txn_commit,  slot_txn_unstage,
                                  slot_txn_reset};
  for (const OpsRecord* r : {&set_ops, &map_ops}) {
    EXPECT_STREQ(r->isolation, "read_committed");
    EXPECT_STREQ(r->sharing, "partitioned");
    for (Slot slot : both) EXPECT_TRUE(slot_filled(*r, slot)) << slot;
    // The validate, publish and release slots stay empty in both records; this protocol runs on
    // stage, commit, unstage and reset instead.
    for (Slot slot : {slot_txn_validate, slot_txn_publish, slot_txn_release}) EXPECT_FALSE(slot_filled(*r, slot));
  }
  EXPECT_TRUE(slot_filled(set_ops, slot_add_batch));
  // get, put_batch, setdefault, traverse and txn_get exist only for maps, while add_batch exists
  // only for sets.
  for (Slot slot : {slot_get, slot_put_batch, slot_setdefault, slot_traverse, slot_txn_get}) {
    EXPECT_FALSE(slot_filled(set_ops, slot)) << slot;
    EXPECT_TRUE(slot_filled(map_ops, slot)) << slot;
  }
  EXPECT_FALSE(slot_filled(map_ops, slot_add_batch));
}

// Store reads see only committed versions; a staged key is invisible to
// them and uncounted, a direct put of it is visible at once and the later
// commit replaces it.
template <bool IsMap>
void check_point_operations() {
  TestStore<IsMap> s;
  // One key per partition, index 0 in each, with the value "v" followed by its partition number.
  for (unsigned p = 0; p < partition_count; ++p) ASSERT_EQ(s.put(key_in(p, 0), "v" + std::to_string(p)), success_k);
  EXPECT_EQ(s.size(), partition_count);
  EXPECT_TRUE(s.contains(key_in(7, 0)));
  EXPECT_FALSE(s.contains(key_in(7, 1)));
  // value_text renders the integer a set's erase returns as "#0".
  const std::string removed = IsMap ? long_text("v7") : "#0";
  EXPECT_EQ(s.erase(key_in(7, 0)), removed) << "maps hand out the removed value, sets the integer 0";
  // A second erase of the same key finds nothing and yields a status instead of a value.
  EXPECT_EQ(s.erase(key_in(7, 0)), "<2>");
  EXPECT_EQ(s.size(), partition_count - 1);

  TestParticipant<IsMap> t(s);
  // A staged version of a new key in partition 9: it must stay invisible to store reads and to
  // size.
  ASSERT_EQ(t.put(key_in(9, 1), "staged"), success_k);
  ASSERT_EQ(t.stage(), success_k);
  EXPECT_FALSE(s.contains(key_in(9, 1)));
  EXPECT_FALSE(t.contains(key_in(9, 1))) << "after stage the participant reads committed state";
  EXPECT_EQ(s.size(), partition_count - 1);
  // A direct put is accepted while another writer's version of the same key is staged, and it
  // becomes visible at once.
  ASSERT_EQ(s.put(key_in(9, 1), "direct"), success_k);
  EXPECT_TRUE(s.contains(key_in(9, 1)));
  if constexpr (IsMap) {
    EXPECT_EQ(s.get(key_in(9, 1)), long_text("direct"));
  }
  // The commit turns the staged version into the newest committed one, so "staged" replaces
  // "direct". The size goes from partition_count - 1 back to partition_count, because the key in
  // partition 9 counts once.
  ASSERT_EQ(t.commit(), success_k);
  if constexpr (IsMap) {
    EXPECT_EQ(s.get(key_in(9, 1)), long_text("staged"));
  }
  EXPECT_EQ(s.size(), partition_count);
}

TEST_F(RcPartitionedOrderedStore, PointOperationsReadTheCommittedState) {
  check_point_operations<false>();
  check_point_operations<true>();
}

TEST_F(RcPartitionedOrderedStore, SetdefaultAndTraverse) {
  // Declared before the store so the objects outlive it; the store still holds references to some
  // of them when it is destroyed.
  FakeObject a, b, erased, staged;  // outlive the store that holds them
  MapStore s;
  ASSERT_EQ(s.put(key_in(2, 0), "kept"), success_k);
  // setdefault on a present key returns the stored value and leaves it in place.
  EXPECT_EQ(s.setdefault(key_in(2, 0), "other"), long_text("kept"));
  EXPECT_EQ(s.get(key_in(2, 0)), long_text("kept"));
  // A committed erase marker: the key is absent and setdefault stores.
  ASSERT_EQ(s.put(key_in(2, 1), "gone"), success_k);
  {
    TestParticipant<true> t(s);
    ASSERT_EQ(t.erase(key_in(2, 1)), success_k);
    ASSERT_EQ(t.stage(), success_k);
    ASSERT_EQ(t.commit(), success_k);
  }
  EXPECT_FALSE(s.contains(key_in(2, 1)));
  // After the committed erase the key reads as absent, so setdefault stores "fresh". The size is
  // 2: the keys 2/0 and 2/1.
  EXPECT_EQ(s.setdefault(key_in(2, 1), "fresh"), long_text("fresh"));
  EXPECT_EQ(s.size(), 2u);

  // Only object values of present keys are visited; the first non-zero
  // answer stops the walk and is returned.
  auto held = [&](FakeObject& o) {
    // Takes an extra reference before wrapping, so the FakeObject is not deleted when the store
    // lets its value go.
    ++o.refs;
    return make_held_object(&o, &s.guard);
  };
  ASSERT_EQ(s.put(key_in(5, 0), held(a)), success_k);
  ASSERT_EQ(s.put(key_in(11, 0), held(b)), success_k);
  ASSERT_EQ(s.put(key_in(12, 0), held(erased)), success_k);
  // Erasing an object value returns text starting with "obj:"; after that, this object is no
  // longer a present value and traverse must skip it.
  EXPECT_EQ(s.erase(key_in(12, 0)).substr(0, 4), "obj:");
  TestParticipant<true> t(s);
  // This object sits only in a staged, uncommitted version, so traverse must not visit it either.
  ASSERT_EQ(t.put(key_in(13, 0), held(staged)), success_k);
  ASSERT_EQ(t.stage(), success_k);
  std::vector<void*> seen;
  auto visit = [](void* o, void* arg) {
    static_cast<std::vector<void*>*>(arg)->push_back(o);
    return 0;
  };
  // Only a and b are visited. Their order is not checked, only that both appear and nothing else
  // does.
  EXPECT_EQ(s.ops.traverse(s.h, visit, &seen), 0);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_NE(std::find(seen.begin(), seen.end(), &a), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), &b), seen.end());
  int calls = 0;
  auto stop = [](void*, void* arg) {
    ++*static_cast<int*>(arg);
    return 7;
  };
  // The callback returns 7 on its first call; traverse stops there and passes the 7 back, so
  // exactly one call is made.
  EXPECT_EQ(s.ops.traverse(s.h, stop, &calls), 7);
  EXPECT_EQ(calls, 1);
}

// --- write counters ----------------------------------------------------------------------

struct CounterScene {
  // The store comes before the participant pointer, so the participant is destroyed first when the
  // scene goes away.
  MapStore s;
  std::unique_ptr<TestParticipant<true>> t;
  void open() { t = std::make_unique<TestParticipant<true>>(s); }
  // The setup several cases share: one participant with writes in partitions 2 and 7, staged.
  void staged_in_2_and_7() {
    open();
    ASSERT_EQ(t->put(key_in(2, 1), "a"), success_k);
    ASSERT_EQ(t->put(key_in(7, 1), "b"), success_k);
    ASSERT_EQ(t->stage(), success_k);
  }
};

// Each case runs its setup, reads the counters, runs its operation and reads them again. The
// expected rise on partition p is every plus bit p of mask. For "stage", partitions 2 and 7 rise
// by 1 and the rest by 0. For "clear", every partition rises by 1, refused or not. Plain reads
// raise none.
TEST_F(RcPartitionedOrderedStore, WriteCountersAdvanceOnEveryWriterRelease) {
  using Step = std::function<void(CounterScene&)>;
  struct Case {
    const char* name;
    Step setup;
    Step op;
    std::uint64_t every;  // raised on all sixteen partitions
    std::uint64_t mask;   // raised once more on these
  };
  // The empty setup for cases that need only the one key per partition put by the loop.
  const Step none = [](CounterScene&) {};
  const Case cases[] = {
      {"put", none, [](CounterScene& c) { ASSERT_EQ(c.s.put(key_in(3, 1), "x"), success_k); }, 0, bit(3)},
      {"erase of an absent key", none, [](CounterScene& c) { EXPECT_EQ(c.s.erase(key_in(5, 1)), "<2>"); }, 0,
       bit(5)},
      {"erase", none, [](CounterScene& c) { EXPECT_EQ(c.s.erase(key_in(5, 0)), long_text("v")); }, 0, bit(5)},
      {"setdefault that writes nothing",
       none, [](CounterScene& c) { EXPECT_EQ(c.s.setdefault(key_in(6, 0), "d"), long_text("v")); }, 0, bit(6)},
      {"setdefault", none, [](CounterScene& c) { EXPECT_EQ(c.s.setdefault(key_in(6, 1), "d"), long_text("d")); },
       0, bit(6)},
      {"reads",
       none,
       [](CounterScene& c) {
         // Store reads of every kind, traverse included, must leave every counter where it was.
         EXPECT_TRUE(c.s.contains(key_in(4, 0)));
         EXPECT_EQ(c.s.get(key_in(4, 0)), long_text("v"));
         EXPECT_EQ(c.s.size(), partition_count);
         EXPECT_EQ(c.s.ops.traverse(c.s.h, [](void*, void*) { return 0; }, nullptr), 0);
       },
       0, 0},
      {"clear", none, [](CounterScene& c) { EXPECT_EQ(c.s.clear(), success_k); }, 1, 0},
      {"refused clear", [](CounterScene& c) { c.staged_in_2_and_7(); },
       [](CounterScene& c) { EXPECT_EQ(c.s.clear(), operation_not_permitted_k); }, 1, 0},
      {"txn_open", none, [](CounterScene& c) { c.open(); }, 1, 0},
      {"participant reads, writes and watches", [](CounterScene& c) { c.open(); },
       [](CounterScene& c) {
         // Participant writes, watches and reads before stage touch no partition's counter.
         ASSERT_EQ(c.t->put(key_in(2, 1), "a"), success_k);
         ASSERT_EQ(c.t->watch(key_in(3, 0)), success_k);
         ASSERT_EQ(c.t->erase(key_in(4, 0)), success_k);
         EXPECT_TRUE(c.t->contains(key_in(2, 1)));
         EXPECT_EQ(c.t->get(key_in(3, 0)), long_text("v"));
       },
       0, 0},
      {"stage", [](CounterScene& c) {
         // The writes are made in the setup, so the operation measured is the stage alone; it
         // raises only partitions 2 and 7.
         c.open();
         ASSERT_EQ(c.t->put(key_in(2, 1), "a"), success_k);
         ASSERT_EQ(c.t->put(key_in(7, 1), "b"), success_k);
       },
       [](CounterScene& c) { ASSERT_EQ(c.t->stage(), success_k); }, 0, bit(2) | bit(7)},
      {"commit", [](CounterScene& c) { c.staged_in_2_and_7(); },
       [](CounterScene& c) { ASSERT_EQ(c.t->commit(), success_k); }, 0, bit(2) | bit(7)},
      {"refused commit",
       [](CounterScene& c) {
         // The watched partition is 7 and the written one is 2. The outsider's put of 7/0 happens
         // in the setup, before the first reading, so the refused commit's own effect is still one
         // rise on each of 2 and 7.
         c.open();
         ASSERT_EQ(c.t->watch(key_in(7, 0)), success_k);
         ASSERT_EQ(c.t->put(key_in(2, 1), "a"), success_k);
         ASSERT_EQ(c.t->stage(), success_k);
         ASSERT_EQ(c.s.put(key_in(7, 0), "changed"), success_k);
       },
       [](CounterScene& c) { ASSERT_EQ(c.t->commit(), read_conflict_k); }, 0, bit(2) | bit(7)},
      {"commit that writes nothing",
       [](CounterScene& c) {
         // A participant that only watches and writes nothing commits without raising any counter.
         c.open();
         ASSERT_EQ(c.t->watch(key_in(7, 0)), success_k);
         ASSERT_EQ(c.t->stage(), success_k);
       },
       [](CounterScene& c) { ASSERT_EQ(c.t->commit(), success_k); }, 0, 0},
      {"unstage", [](CounterScene& c) { c.staged_in_2_and_7(); },
       [](CounterScene& c) { ASSERT_EQ(c.t->unstage(), success_k); }, 0, bit(2) | bit(7)},
      {"reset of a participant that touched nothing", [](CounterScene& c) { c.open(); },
       [](CounterScene& c) { ASSERT_EQ(c.t->reset(), success_k); }, 1, 0},
      {"close of a staged participant", [](CounterScene& c) { c.staged_in_2_and_7(); },
       [](CounterScene& c) { c.t.reset(); }, 0, bit(2) | bit(7)},
      {"batch",
       none,
       [](CounterScene& c) {
         // A batch over partitions 1 and 4 raises exactly those two once each; an empty batch, two
         // cases down, raises nothing.
         KeyValuePair pairs[] = {{key_in(1, 1), long_value("a")}, {key_in(4, 1), long_value("b")}};
         ASSERT_EQ(c.s.ops.put_batch(&c.s.guard, c.s.h, pairs, 2), success_k);
         for (KeyValuePair& p : pairs) destroy_pair(p);
       },
       0, bit(1) | bit(4)},
      {"empty batch", none,
       [](CounterScene& c) { ASSERT_EQ(c.s.ops.put_batch(&c.s.guard, c.s.h, nullptr, 0), success_k); },
       0, 0},
  };
  // Each case gets a fresh scene with key n = 0 of every partition holding "v"; that is why the
  // erase and setdefault cases expect "v" back.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CounterScene scene;
    // These seeding puts happen before the first reading, so they do not count toward the case.
    for (unsigned p = 0; p < partition_count; ++p) ASSERT_EQ(scene.s.put(key_in(p, 0), "v"), success_k);
    c.setup(scene);
    const Counters before = scene.s.counters();
    // In the close case, c.t.reset() is unique_ptr::reset: it destroys the participant, so
    // txn_close runs, not txn_reset.
    c.op(scene);
    const Counters after = scene.s.counters();
    for (unsigned p = 0; p < partition_count; ++p) {
      EXPECT_EQ(after[p] - before[p], c.every + ((c.mask >> p) & 1)) << "partition " << p;
    }
    // After any case, refused ones included, no partition lock may be left held.
    EXPECT_TRUE(scene.s.all_locks_free());
  }
}

// --- clear -------------------------------------------------------------------------------

TEST_F(RcPartitionedOrderedStore, ClearIsRefusedWholeOnlyByStagedVersions) {
  // One key in each partition; the snapshot taken next is what a refused clear must leave
  // untouched.
  SetStore s;
  for (unsigned p = 0; p < partition_count; ++p) ASSERT_EQ(s.put(key_in(p, 0)), success_k);
  const SetStore::Snapshot before = s.snapshot();
  {
    TestParticipant<false> staged(s);
    ASSERT_EQ(staged.put(key_in(9, 1)), success_k);
    ASSERT_EQ(staged.stage(), success_k);
    // A single staged version in partition 9 refuses the whole clear; the check after it covers
    // the partitions on both sides of 9.
    EXPECT_EQ(s.clear(), operation_not_permitted_k);
    SetStore::Snapshot now = s.snapshot();
    EXPECT_EQ(now.present, before.present) << "no partition, below 9 or above, was cleared";
    EXPECT_EQ(s.size(), partition_count);
  }
  // Open participants, with writes or only watches staged, hold no version.
  TestParticipant<false> open(s);
  // A pending write that was never staged is no staged version, so it does not block the clear.
  ASSERT_EQ(open.put(key_in(3, 1)), success_k);
  TestParticipant<false> watching(s);
  ASSERT_EQ(watching.watch(key_in(4, 0)), success_k);
  // A stage that carries only a watch puts no version in the store, so it does not block the clear
  // either.
  ASSERT_EQ(watching.stage(), success_k);
  EXPECT_EQ(s.clear(), success_k);
  EXPECT_EQ(s.size(), 0u);
  EXPECT_EQ(s.snapshot(), SetStore::Snapshot{});
  // The open participant still sees its own pending write, even though the committed state under
  // it was emptied.
  EXPECT_TRUE(open.contains(key_in(3, 1)));
  // The clear changed the watched key, so the staged watcher's commit fails with read_conflict_k.
  EXPECT_EQ(watching.commit(), read_conflict_k) << "the watched key was cleared";
}

TEST_F(RcPartitionedOrderedStore, ARefusedClearOnAnotherThreadChangesNothing) {
  MapStore s;
  for (unsigned p = 0; p < partition_count; ++p) {
    for (std::size_t n = 0; n < 3; ++n) ASSERT_EQ(s.put(key_in(p, n), "v"), success_k);
  }
  const MapStore::Snapshot before = s.snapshot();
  // phase runs 0 to 3. At 1, thread 0 holds a staged participant. At 2, thread 1 has checked the
  // refused clear. At 3, thread 0 has closed its participant and the next clear must succeed.
  std::atomic<int> phase{0};
  test::run_threads_with_watchdog(2, [&](int thread) {
    if (thread == 0) {
      {
        TestParticipant<true> t(s);
        ASSERT_EQ(t.put(key_in(9, 5), "w"), success_k);
        ASSERT_EQ(t.stage(), success_k);
        phase = 1;
        // The participant stays staged while thread 1 clears; leaving this block closes it and
        // takes its version back.
        test::spin_until([&] { return phase.load() == 2; });
      }
      phase = 3;
    } else {
      test::spin_until([&] { return phase.load() == 1; });
      EXPECT_EQ(s.clear(), operation_not_permitted_k);
      MapStore::Snapshot now = s.snapshot();
      EXPECT_EQ(now.present, before.present);
      // Exactly one pending version exists: the staged write of 9/5.
      EXPECT_EQ(now.pending, 1u);
      phase = 2;
      test::spin_until([&] { return phase.load() == 3; });
      EXPECT_EQ(s.clear(), success_k);
      EXPECT_EQ(s.size(), 0u);
    }
  });
}

// A reader that goes through the partitions in order never finds a key
// gone and a later one still there: the clear empties all sixteen at once.
TEST_F(RcPartitionedOrderedStore, ReadersNeverSeeAStoreClearedInPart) {
  // Twenty rounds, each with a fresh store, give the clear several chances to land in the middle
  // of a reader's pass.
  for (int round = 0; round < 20; ++round) {
    SetStore s;
    for (unsigned p = 0; p < partition_count; ++p) ASSERT_EQ(s.put(key_in(p, 0)), success_k);
    std::atomic<bool> reading{false};
    test::run_threads_with_watchdog(2, [&](int thread) {
      if (thread == 0) {
        // The clear starts only once the reader has opened its first participant, so at least one
        // pass can overlap it.
        test::spin_until([&] { return reading.load(); });
        EXPECT_EQ(s.clear(), success_k);
        return;
      }
      // Each pass opens a fresh participant and reads partitions 0 upward in order. Once a key is
      // found gone, any later key still present means the reader saw a clear applied to only some
      // partitions. The loop ends after a pass in which every key was gone.
      for (bool all_gone = false; !all_gone;) {
        TestParticipant<false> t(s);
        reading = true;
        bool gone = false;
        all_gone = true;
        for (unsigned p = 0; p < partition_count; ++p) {
          const bool present = t.contains(key_in(p, 0));
          EXPECT_FALSE(gone && present) << "partition " << p << " still full after an emptied one";
          gone = gone || !present;
          all_gone = all_gone && !present;
        }
      }
    });
  }
}

TEST_F(RcPartitionedOrderedStore, BatchesLandWholeAndNeverMakeAClearRefuse) {
  SetStore s;
  // Batch key k goes to partition k % partition_count with index k / partition_count. All 32 keys
  // are distinct and each partition gets the same number of them.
  constexpr unsigned keys = 32;
  std::atomic<bool> done{false};
  test::run_threads_with_watchdog(3, [&](int thread) {
    if (thread == 0) {
      // The same 32 keys are added 200 times. A batch landing on a full store leaves the size at
      // 32, because the keys are already there.
      for (int i = 0; i < 200; ++i) {
        std::vector<Key> batch;
        for (unsigned k = 0; k < keys; ++k) batch.push_back(key_in(k % partition_count, k / partition_count));
        EXPECT_EQ(s.ops.add_batch(&s.guard, s.h, batch.data(), batch.size()), success_k);
        for (Key& k : batch) destroy_key(k);
      }
      done = true;
    } else if (thread == 1) {
      while (!done.load()) EXPECT_EQ(s.clear(), success_k);
    } else {
      // A third thread sees either the empty store or the whole batch, never a batch in part or a
      // clear in part.
      while (!done.load()) {
        const std::uint64_t n = s.size();
        EXPECT_TRUE(n == 0 || n == keys) << n;
      }
    }
  });
  const std::uint64_t n = s.size();
  EXPECT_TRUE(n == 0 || n == keys) << n;
  // Once all threads are done, no batch may have left a pending version behind.
  EXPECT_EQ(s.snapshot().pending, 0u);
}

// --- batches -----------------------------------------------------------------------------

TEST_F(RcPartitionedOrderedStore, ABatchKeepsTheLastValueOfAKeyAndFailsWhole) {
  MapStore s;
  ASSERT_EQ(s.put(key_in(3, 0), "old"), success_k);
  // Key 3/0 appears twice, at index 0 with "first" and at index 2 with "last". The later element
  // must win and the earlier one must never be taken from the caller.
  auto make_pairs = [] {
    return std::vector<KeyValuePair>{{key_in(3, 0), long_value("first")},
                                     {key_in(8, 0), long_value("a")},
                                     {key_in(3, 0), long_value("last")},
                                     {key_in(12, 0), long_value("b")}};
  };
  const MapStore::Snapshot before = s.snapshot();
  // The k-th allocation is made to fail, with k rising until the batch succeeds. The bound of 200
  // stops the loop if it never does.
  Status st = out_of_memory_heap_k;
  for (std::uint64_t k = 1; st != success_k; ++k) {
    ASSERT_LT(k, 200u);
    std::vector<KeyValuePair> pairs = make_pairs();
    fail_allocation_after(k);
    st = s.ops.put_batch(&s.guard, s.h, pairs.data(), pairs.size());
    fail_allocation_after(0);
    // A refused batch leaves the caller every element; one that lands
    // takes what it keeps, never the earlier element of a key given twice.
    EXPECT_EQ(value_text(pairs[0].value), long_text("first"));
    if (st != success_k) {
      EXPECT_EQ(key_text(pairs[2].key) == key_name(3, 0) && value_text(pairs[2].value) == long_text("last"), true)
          << "the caller keeps its elements";
    }
    for (KeyValuePair& p : pairs) destroy_pair(p);
    if (st != success_k) {
      EXPECT_EQ(st, out_of_memory_heap_k);
      // A failed batch must leave the store exactly as before: only 3/0 holding "old", with
      // nothing pending.
      EXPECT_EQ(s.snapshot(), before) << "a failed batch leaves no key of it, after " << k;
    }
  }
  // The batch that landed keeps the last value of 3/0, "last", and adds 8/0 and 12/0, giving three
  // keys.
  EXPECT_EQ(s.get(key_in(3, 0)), long_text("last"));
  EXPECT_EQ(s.get(key_in(8, 0)), long_text("a"));
  EXPECT_EQ(s.get(key_in(12, 0)), long_text("b"));
  EXPECT_EQ(s.size(), 3u);
  EXPECT_EQ(s.snapshot().pending, 0u);
}

// --- participants ------------------------------------------------------------------------

TEST_F(RcPartitionedOrderedStore, ParticipantLifecycle) {
  MapStore s;
  ASSERT_EQ(s.put(key_in(1, 0), "one"), success_k);
  TestParticipant<true> t(s);
  // Before its own write the participant reads the committed "one"; after it, its own pending
  // "mine".
  EXPECT_EQ(t.get(key_in(1, 0)), long_text("one"));
  ASSERT_EQ(t.put(key_in(1, 0), "mine"), success_k);
  EXPECT_EQ(t.get(key_in(1, 0)), long_text("mine"));
  // txn_erase of an absent key returns key_not_found_k and is not recorded as a write.
  EXPECT_EQ(t.erase(key_in(2, 0)), key_not_found_k);
  ASSERT_EQ(t.watch(key_in(6, 0)), success_k) << "a watch of an absent key";
  ASSERT_EQ(t.stage(), success_k);
  // Once staged, the participant refuses another stage, puts, erases and watches.
  EXPECT_EQ(t.stage(), operation_not_permitted_k);
  EXPECT_EQ(t.put(key_in(3, 0), "x"), operation_not_permitted_k);
  EXPECT_EQ(t.erase(key_in(1, 0)), operation_not_permitted_k);
  // A refused watch must change neither the mask of touched partitions nor the watch lists; the
  // sum over slots 6 and 7 catches a watch added to either one.
  const std::uint64_t touched = t.state().touched_mask;
  const std::uint64_t watches = t.state().slots[6].watches.size;
  EXPECT_EQ(t.watch(key_in(7, 0)), operation_not_permitted_k);
  EXPECT_EQ(t.state().touched_mask, touched);
  EXPECT_EQ(t.state().slots[7].watches.size + t.state().slots[6].watches.size, watches);
  EXPECT_EQ(t.get(key_in(1, 0)), long_text("one")) << "after stage: the committed state";
  // The watched key 6/0 was never written by anyone, so the commit passes and "mine" becomes the
  // committed value.
  ASSERT_EQ(t.commit(), success_k) << "the watched key is still absent";
  EXPECT_EQ(s.get(key_in(1, 0)), long_text("mine"));
  // After a commit the participant is no longer staged, so commit and unstage are refused.
  EXPECT_EQ(t.commit(), operation_not_permitted_k);
  EXPECT_EQ(t.unstage(), operation_not_permitted_k);

  // A watch of the next round: once another writer commits the watched
  // key, commits refuse until reset.
  ASSERT_EQ(t.watch(key_in(6, 0)), success_k);
  ASSERT_EQ(t.put(key_in(4, 0), "four"), success_k);
  ASSERT_EQ(t.stage(), success_k);
  ASSERT_EQ(s.put(key_in(6, 0), "theirs"), success_k);
  // The conflict leaves the participant staged, so every further commit is refused and clear is
  // refused too.
  EXPECT_EQ(t.commit(), read_conflict_k);
  EXPECT_EQ(t.commit(), read_conflict_k) << "still staged, still refused";
  EXPECT_EQ(s.clear(), operation_not_permitted_k);
  // reset drops the pending write to 4/0, every staged slot and every touched bit; an empty stage
  // and commit afterwards succeed and write nothing.
  ASSERT_EQ(t.reset(), success_k);
  EXPECT_EQ(t.state().touched_mask, 0u);
  EXPECT_EQ(t.staged_slots(), 0u);
  EXPECT_EQ(t.get(key_in(4, 0)), "<2>");
  ASSERT_EQ(t.stage(), success_k);
  ASSERT_EQ(t.commit(), success_k);
  EXPECT_FALSE(s.contains(key_in(4, 0)));
  EXPECT_EQ(s.snapshot().pending, 0u);
}

// A successful commit ends its round: the watches it checked are dropped
// with their partitions' bits, so the next round is refused only for what it
// watches itself.
TEST_F(RcPartitionedOrderedStore, ACommitEndsTheRoundOfItsWatches) {
  // Runs four combinations: the first round writes the watched key or another key, and an outsider
  // does or does not change the watched key after that commit.
  for (const bool write_watched_key : {false, true}) {
    for (const bool outsider_writes : {false, true}) {
      SCOPED_TRACE(std::string(write_watched_key ? "watched key written" : "another key written") +
                   (outsider_writes ? ", then changed by another" : ""));
      MapStore s;
      ASSERT_EQ(s.put(key_in(5, 0), "watched"), success_k);
      TestParticipant<true> t(s);
      ASSERT_EQ(t.watch(key_in(5, 0)), success_k);
      ASSERT_EQ(t.put(write_watched_key ? key_in(5, 0) : key_in(10, 0), "first"), success_k);
      ASSERT_EQ(t.stage(), success_k);
      ASSERT_EQ(t.commit(), success_k);
      // A successful commit clears touched_mask, so the first round's watch is gone along with its
      // partition's bit.
      EXPECT_EQ(t.state().touched_mask, 0u);
      if (outsider_writes) {
        ASSERT_EQ(s.put(key_in(5, 0), "theirs"), success_k);
      }
      ASSERT_EQ(t.put(key_in(12, 0), "second"), success_k);
      ASSERT_EQ(t.stage(), success_k);
      // The second round watches nothing, so an outsider's change of 5/0 cannot refuse it.
      ASSERT_EQ(t.commit(), success_k);
      // Watched again in this round, the key is checked again.
      ASSERT_EQ(t.watch(key_in(5, 0)), success_k);
      ASSERT_EQ(s.put(key_in(5, 0), "later"), success_k);
      ASSERT_EQ(t.put(key_in(12, 0), "third"), success_k);
      // Read conflicts are found at stage already, not only at commit.
      EXPECT_EQ(t.stage(), read_conflict_k);
    }
  }
}

// The participant stays open with every write pending, whatever fails.
void expect_open_with(TestParticipant<true>& t, const std::map<std::pair<unsigned, int>, std::string>& writes) {
  // Failures must leave the participant open with no staged slot, and every write still readable
  // as its pending value through txn_get.
  EXPECT_EQ(t.state().state, rc_participant_open);
  EXPECT_EQ(t.staged_slots(), 0u);
  for (const auto& [where, value] : writes) {
    EXPECT_EQ(t.get(key_in(where.first, where.second)), long_text(value)) << where.first << "/" << where.second;
  }
}

// Partition 9 refuses the stage after partitions 1 and 4 were staged: its
// versions find no memory, or its watched key changed while the k-th
// allocation fails wherever it falls (the undo included). Every outcome
// leaves the participant open with all its writes pending and nothing in
// the store; the partitions taken back carry fresh sequence numbers.
TEST_F(RcPartitionedOrderedStore, AFailedStageLeavesEveryWritePending) {
  // Two writes in each of partitions 1, 4 and 9.
  const std::map<std::pair<unsigned, int>, std::string> writes = {
      {{1, 0}, "a"}, {{1, 1}, "b"}, {{4, 0}, "c"}, {{4, 1}, "d"}, {{9, 0}, "e"}, {{9, 1}, "f"}};
  for (const bool watch_fails : {false, true}) {
    SCOPED_TRACE(watch_fails ? "a watch fails in 9" : "memory runs out");
    bool failed_in_9_after_1_and_4 = false;
    // A fresh store and participant for each k, so every run starts from the same state. The k-th
    // allocation during the stage fails. Raising k moves the failure further into the stage, and
    // into its undo.
    for (std::uint64_t k = 1;; ++k) {
      ASSERT_LT(k, 200u);
      SCOPED_TRACE(k);
      MapStore s;
      ASSERT_EQ(s.put(key_in(4, 0), "committed"), success_k);
      ASSERT_EQ(s.put(key_in(9, 2), "watched"), success_k);
      TestParticipant<true> t(s);
      for (const auto& [where, value] : writes) ASSERT_EQ(t.put(key_in(where.first, where.second), value), success_k);
      if (watch_fails) {
        ASSERT_EQ(t.watch(key_in(9, 2)), success_k);
        // The outsider changes the watched key after the watch, so partition 9 must refuse with
        // read_conflict_k even when memory does not run out.
        ASSERT_EQ(s.put(key_in(9, 2), "changed"), success_k);
      }
      SequenceNumber seq[partition_count];
      for (unsigned p = 0; p < partition_count; ++p) seq[p] = t.state().slots[p].seq;
      const std::uint64_t attempts = allocation_attempts();
      fail_allocation_after(k);
      const Status st = t.stage();
      fail_allocation_after(0);
      // fired tells whether the stage made at least k allocations, that is, whether the injected
      // failure was reached.
      const bool fired = allocation_attempts() - attempts >= k;
      if (st == success_k) {
        ASSERT_FALSE(watch_fails);
        ASSERT_EQ(t.commit(), success_k);
        for (const auto& [where, value] : writes) EXPECT_EQ(s.get(key_in(where.first, where.second)), long_text(value));
        break;
      }
      EXPECT_TRUE(fired || watch_fails);
      EXPECT_TRUE(st == out_of_memory_heap_k || (watch_fails && st == read_conflict_k)) << st;
      expect_open_with(t, writes);
      EXPECT_EQ(s.snapshot().pending, 0u);
      // A slot whose sequence number changed was staged and then taken back. Partition 9 must keep
      // its number because it placed nothing.
      const bool back1 = t.state().slots[1].seq != seq[1];
      const bool back4 = t.state().slots[4].seq != seq[4];
      EXPECT_EQ(t.state().slots[9].seq, seq[9]) << "the failing partition placed nothing";
      // Partition 4 is never taken back without partition 1, so partitions stage in ascending
      // order.
      EXPECT_TRUE(back1 || !back4);
      failed_in_9_after_1_and_4 = failed_in_9_after_1_and_4 || (back1 && back4);
      // A watch conflict reached before the k-th allocation makes every larger k end the same way,
      // so the loop stops.
      if (!fired) break;
      if (!watch_fails) {
        // A retry with memory goes through.
        ASSERT_EQ(t.stage(), success_k);
        ASSERT_EQ(t.commit(), success_k);
        for (const auto& [where, value] : writes) EXPECT_EQ(s.get(key_in(where.first, where.second)), long_text(value));
      }
    }
    // At least one run must have failed in partition 9 with both 1 and 4 already staged, so that
    // the undo of two partitions was exercised.
    EXPECT_TRUE(failed_in_9_after_1_and_4);
  }
}

TEST_F(RcPartitionedOrderedStore, AFailedUnstageChangesNothing) {
  MapStore s;
  TestParticipant<true> t(s);
  const std::map<std::pair<unsigned, int>, std::string> writes = {{{0, 0}, "a"}, {{6, 0}, "b"}, {{15, 0}, "c"}};
  for (const auto& [where, value] : writes) ASSERT_EQ(t.put(key_in(where.first, where.second), value), success_k);
  ASSERT_EQ(t.stage(), success_k);
  const MapStore::Snapshot staged = s.snapshot();
  // Three staged writes, one each in partitions 0, 6 and 15, leave three pending versions in the
  // store.
  ASSERT_EQ(staged.pending, 3u);
  Status st = out_of_memory_heap_k;
  // The k-th allocation during unstage fails, with k rising until unstage succeeds. Every failure
  // must leave the participant staged in the same three slots and the store unchanged.
  for (std::uint64_t k = 1; st != success_k; ++k) {
    ASSERT_LT(k, 50u);
    fail_allocation_after(k);
    st = t.unstage();
    fail_allocation_after(0);
    if (st == success_k) break;
    ASSERT_EQ(st, out_of_memory_heap_k);
    EXPECT_EQ(t.state().state, rc_participant_staged);
    EXPECT_EQ(t.staged_slots(), bit(0) | bit(6) | bit(15));
    EXPECT_EQ(s.snapshot(), staged);
  }
  // A successful unstage leaves the writes pending in the participant and takes the versions out
  // of the store; a later stage and commit still land all three.
  expect_open_with(t, writes);
  EXPECT_EQ(s.snapshot().pending, 0u);
  ASSERT_EQ(t.stage(), success_k);
  ASSERT_EQ(t.commit(), success_k);
  EXPECT_EQ(s.size(), 3u);
}

// --- erase and setdefault under memory pressure -----------------------------------------

TEST_F(RcPartitionedOrderedStore, EraseAndSetdefaultChangeNothingWhenTheyFail) {
  MapStore s;
  ASSERT_EQ(s.put(key_in(3, 0), "stored"), success_k);
  // A present key's value is moved out: the erase needs no memory.
  Key k = key_in(3, 0);
  // With every allocation failing, erasing the present key must still succeed and hand back
  // "stored".
  fail_all_allocations(true);
  ValueResult removed = s.ops.erase(&s.guard, s.h, k);
  fail_all_allocations(false);
  destroy_key(k);
  EXPECT_EQ(text_of(removed), long_text("stored"));
  EXPECT_EQ(s.size(), 0u);

  ASSERT_EQ(s.put(key_in(3, 0), "stored"), success_k);
  // Each n fails the n-th allocation during setdefault. A failure must leave the store as it was
  // and the default with the caller. The first success ends the loop.
  for (const bool present : {true, false}) {
    SCOPED_TRACE(present ? "present" : "absent");
    Status st = out_of_memory_heap_k;
    for (std::uint64_t n = 1; st != success_k; ++n) {
      ASSERT_LT(n, 50u);
      const MapStore::Snapshot before = s.snapshot();
      Key key = key_in(3, present ? 0 : 1);
      Value d = long_value("default");
      fail_allocation_after(n);
      ValueResult r = s.ops.setdefault(&s.guard, s.h, key, d);
      fail_allocation_after(0);
      st = r.status;
      if (st != success_k) {
        EXPECT_EQ(st, out_of_memory_heap_k);
        EXPECT_EQ(s.snapshot(), before);
        EXPECT_EQ(value_text(d), long_text("default")) << "the caller keeps its default";
      } else {
        // A present key returns its stored value and an absent one returns the default now stored.
        EXPECT_EQ(value_text(r.value), long_text(present ? "stored" : "default"));
      }
      destroy_value_result(r);
      destroy_key(key);
      destroy_value(d);
    }
  }
  // Both rounds leave the store holding 3/0 and 3/1.
  EXPECT_EQ(s.size(), 2u);
}

// --- held objects ------------------------------------------------------------------------

struct LockSpy {
  // drops counts deletions of the object; drops_under_lock counts those that ran while some
  // partition lock was held.
  MapStore* store = nullptr;
  int drops = 0;
  int drops_under_lock = 0;
};

// A deallocation that re-enters the store, as a Python __del__ may.
void spy_on_delete(FakeObject*, void* arg) {
  // Runs when the object is deleted. It records whether any partition lock was held at that
  // moment, then re-enters the store through size, as a deallocation callback may.
  auto* spy = static_cast<LockSpy*>(arg);
  ++spy->drops;
  if (!spy->store->all_locks_free()) ++spy->drops_under_lock;
  (void)spy->store->size();
}

TEST_F(RcPartitionedOrderedStore, NoHeldObjectIsDroppedUnderAPartitionLock) {
  using Op = std::function<void(MapStore&, Value)>;
  struct Case {
    const char* name;
    Op op;  // given the object's value, drops the object's only reference
  };
  const Case cases[] = {
      {"put over it",
       [](MapStore& s, Value v) {
         // Overwriting the key drops the store's only reference to the object.
         ASSERT_EQ(s.put(key_in(3, 0), v), success_k);
         ASSERT_EQ(s.put(key_in(3, 0), "x"), success_k);
       }},
      {"erase",
       [](MapStore& s, Value v) {
         ASSERT_EQ(s.put(key_in(3, 0), v), success_k);
         // Success here means the erase returned the removed value rather than status text; that
         // value is then released with the rest of the result.
         EXPECT_NE(s.erase(key_in(3, 0)), "<2>");
       }},
      {"clear",
       [](MapStore& s, Value v) {
         ASSERT_EQ(s.put(key_in(3, 0), v), success_k);
         ASSERT_EQ(s.clear(), success_k);
       }},
      {"commit over it",
       [](MapStore& s, Value v) {
         ASSERT_EQ(s.put(key_in(3, 0), v), success_k);
         TestParticipant<true> t(s);
         ASSERT_EQ(t.put(key_in(3, 0), "x"), success_k);
         ASSERT_EQ(t.stage(), success_k);
         ASSERT_EQ(t.commit(), success_k);
       }},
      {"batch over it",
       [](MapStore& s, Value v) {
         ASSERT_EQ(s.put(key_in(3, 0), v), success_k);
         KeyValuePair pairs[] = {{key_in(3, 0), long_value("x")}, {key_in(8, 0), long_value("y")}};
         ASSERT_EQ(s.ops.put_batch(&s.guard, s.h, pairs, 2), success_k);
         for (KeyValuePair& p : pairs) destroy_pair(p);
       }},
      {"txn_erase over a pending object",
       [](MapStore& s, Value v) {
         // The object lives only in the participant's pending write, and txn_erase on the same key
         // discards it.
         ASSERT_EQ(s.put(key_in(3, 0), "x"), success_k);
         TestParticipant<true> t(s);
         ASSERT_EQ(t.put(key_in(3, 0), v), success_k);
         ASSERT_EQ(t.erase(key_in(3, 0)), success_k);
       }},
      {"reset of a staged participant",
       [](MapStore& s, Value v) {
         // reset of a staged participant takes back its staged version, and the object with it.
         TestParticipant<true> t(s);
         ASSERT_EQ(t.put(key_in(3, 0), v), success_k);
         ASSERT_EQ(t.stage(), success_k);
         ASSERT_EQ(t.reset(), success_k);
       }},
      {"close of a staged participant with no memory",
       [](MapStore& s, Value v) {
         // Allocated on the heap so the delete, and the close it runs, can be placed between the
         // two calls that arm and disarm allocation failure. The close must still take back the
         // staged version without memory.
         auto* t = new TestParticipant<true>(s);
         ASSERT_EQ(t->put(key_in(3, 0), v), success_k);
         ASSERT_EQ(t->stage(), success_k);
         fail_all_allocations(true);
         delete t;
         fail_all_allocations(false);
         EXPECT_EQ(s.snapshot().pending, 0u);
       }},
  };
  // Each case gets its own spy, object and store. The value from make_held_object carries the
  // object's only reference, so the case's operation is what deletes it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::run_with_watchdog([&] {
      LockSpy spy;
      FakeObject o;
      MapStore s;
      spy.store = &s;
      o.on_delete = spy_on_delete;
      o.arg = &spy;
      c.op(s, make_held_object(&o, &s.guard));
      EXPECT_EQ(o.deleted, 1);
      EXPECT_EQ(spy.drops_under_lock, 0);
      // Cleared before the store is destroyed, so no later deletion can call into the spy.
      o.on_delete = nullptr;
    });
  }
}

// --- threads -----------------------------------------------------------------------------

TEST_F(RcPartitionedOrderedStore, ConcurrentSetdefaultHasOneWinner) {
  // Eight threads race setdefault on one key; exactly one default may be stored.
  MapStore s;
  std::vector<std::string> got(8);
  test::run_threads_with_watchdog(8, [&](int i) {
    got[static_cast<std::size_t>(i)] = s.setdefault(key_in(6, 0), "from-" + std::to_string(i));
  });
  const std::string stored = s.get(key_in(6, 0));
  EXPECT_EQ(stored.substr(0, 5), "from-");
  // Every thread, winner or loser, gets back the single stored value.
  for (const std::string& g : got) EXPECT_EQ(g, stored);
  EXPECT_EQ(s.size(), 1u);
}

TEST_F(RcPartitionedOrderedStore, ConcurrentParticipantsAndStoreWritesKeepTheCounts) {
  SetStore s;
  constexpr int threads = 4;
  constexpr int rounds = 50;
  test::run_threads_with_watchdog(threads + 1, [&](int thread) {
    // The extra thread does plain store writes: puts at index 40 in partition r % partition_count
    // and erases at index 40 three partitions further on, away from the participants' indexes.
    if (thread == threads) {
      for (int r = 0; r < rounds * 4; ++r) {
        ASSERT_EQ(s.put(key_in(static_cast<unsigned>(r % partition_count), 40)), success_k);
        (void)s.erase(key_in(static_cast<unsigned>((r + 3) % partition_count), 40));
      }
      return;
    }
    // Participant threads write index thread in partitions 0, 3, 6 and so on, six per thread with
    // sixteen partitions, hence threads * 6 below. Each watches a key in partition 1 that no
    // thread writes, so every commit must pass.
    for (int r = 0; r < rounds; ++r) {
      TestParticipant<false> t(s);
      for (unsigned p = 0; p < partition_count; p += 3) {
        ASSERT_EQ(t.put(key_in(p, static_cast<std::size_t>(thread))), success_k);
      }
      ASSERT_EQ(t.watch(key_in(1, static_cast<std::size_t>(thread))), success_k);
      ASSERT_EQ(t.stage(), success_k);
      // Every third round unstages and stages again before committing, to exercise taking versions
      // back while the other threads run.
      if (r % 3 == 0) {
        ASSERT_EQ(t.unstage(), success_k);
        ASSERT_EQ(t.stage(), success_k);
      }
      ASSERT_EQ(t.commit(), success_k);
    }
  });
  std::uint64_t keys = 0;
  const SetStore::Snapshot snap = s.snapshot();
  // Counts the present keys whose text starts with the checked prefix; each participant's six keys
  // stay committed, so at least threads * 6 are expected.
  for (const auto& [k, v] : snap.present) keys += k.find("key-") == 0 ? 1 : 0;
  EXPECT_EQ(snap.pending, 0u);
  // After all threads finish no version is pending, and size agrees with the committed keys the
  // snapshot found.
  EXPECT_EQ(s.size(), snap.present.size());
  EXPECT_GE(keys, static_cast<std::uint64_t>(threads * 6));
  EXPECT_EQ(s.clear(), success_k);
}

}  // namespace
}  // namespace vk
