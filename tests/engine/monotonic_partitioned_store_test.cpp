// Tests of the 'read_committed' partitioned hash stores through their
// operations tables and workers: per-partition counters of one-key writes,
// clear (refused whole while a participant is staged, never because of a
// batch), batches, the participant slots with their touched partitions and
// staged refusals, stage (undone partition by partition when it fails),
// commit (held whole against readers) and unstage, the non-blocking forms,
// held objects released only with every partition lock free, allocation
// failures, and threads.
//
// Participants are driven through the workers by hand (the adapter slots
// are tested in participant_adapters_test.cpp). Keys are picked by the partition they route to; every test
// with threads or locks runs under a watchdog.
#include "engine/hash/monotonic_partitioned_store.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "engine/common/host.h"
#include "engine/common/memory.h"
#include "engine/common/partitions.h"
#include "engine/hash/hash_records.h"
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

// The tests reach the two 'read_committed' partitioned stores only through these operation
// records.
const OpsRecord& set_ops = hash_set_read_committed_partitioned_ops;
const OpsRecord& map_ops = hash_map_read_committed_partitioned_ops;

using Counters = std::array<std::uint64_t, partition_count>;

// The ids i whose long_key(i) routes to each partition, in ascending order.
const std::vector<std::vector<int>>& ids_by_partition() {
  // Built once, on first use, by routing 40000 keys. Ids are tried in increasing order, so each
  // partition's list comes out ascending.
  static const std::vector<std::vector<int>> ids = [] {
    std::vector<std::vector<int>> out(partition_count);
    for (int i = 0; i < 40000; ++i) {
      Key k = long_key(i);
      out[partition_of_key(k)].push_back(i);
      destroy_key(k);
    }
    return out;
  }();
  return ids;
}
// The id of the n-th key of partition p, and that key.
int id_in(unsigned p, std::size_t n) { return ids_by_partition()[p].at(n); }
Key key_in(unsigned p, std::size_t n) { return long_key(id_in(p, n)); }

// Bit p of a partition mask, as used by touched_mask and staged_slots.
std::uint64_t bit(unsigned p) { return std::uint64_t{1} << p; }

template <bool IsMap>
struct TestStore {
  // Chosen from IsMap. The constructor creates the store through this record, and the destructor
  // destroys it through the same record.
  const OpsRecord& ops = IsMap ? map_ops : set_ops;
  OperationGuard guard;
  void* h = nullptr;

  TestStore() {
    const HandleResult r = ops.create(&key_layouts[0]);
    EXPECT_EQ(r.status, success_k);
    h = r.handle;
  }
  ~TestStore() {
    ops.destroy(&guard, h);
    // Draining the guard after destroy runs whatever it still holds, so leaks and late releases
    // show up within the test.
    drain_operation_guard(guard);
  }
  PartitionedMonotonicHashStore<IsMap>& store() {
    return *static_cast<PartitionedMonotonicHashStore<IsMap>*>(h);
  }
  MonotonicTable<ChainEntry<IsMap>>& table(unsigned p) { return store().partitions[p]; }
  Counters counters() {
    Counters c{};
    // One write counter per partition. Tests subtract two snapshots of these to see which
    // partitions an operation took as a writer, and how many times.
    for (unsigned p = 0; p < partition_count; ++p) c[p] = read_write_counter(store().locks, p);
    return c;
  }
  bool all_locks_free() {
    for (unsigned p = 0; p < partition_count; ++p) {
      // A lock word of zero is treated as free, with no reader or writer inside.
      if (partition_lock_word(store().locks, p).word.load() != 0) return false;
    }
    return true;
  }

  // The caller destroys what a write leaves in its records.
  Status put(Key k) {
    // Takes the key by value so that a temporary can be passed. Whatever the store left in the key
    // is destroyed here.
    const Status s = ops.put(&guard, h, k, nullptr);
    destroy_key(k);
    return s;
  }
  Status put(Key k, Value v) {
    const Status s = ops.put(&guard, h, k, &v);
    destroy_key(k);
    destroy_value(v);
    return s;
  }
  bool contains(Key&& k) {
    // Taking an rvalue lets tests pass key_in(...) directly; the key is destroyed after the
    // lookup.
    const BoolResult r = ops.contains(h, k);
    EXPECT_EQ(r.status, success_k);
    destroy_key(k);
    return r.flag != 0;
  }
  std::uint64_t size() { return ops.size(h); }
  // The value's text, or "<status>" when absent or failed.
  std::string get(Key&& k) {
    ValueResult r = ops.get(&guard, h, k);
    destroy_key(k);
    // A refused or absent lookup comes back as its status in angle brackets, which is why tests
    // compare against "<2>".
    const std::string out = r.status == success_k ? value_text(r.value) : "<" + std::to_string(r.status) + ">";
    destroy_value_result(r);
    return out;
  }
  Status erase(Key&& k) {
    ValueResult r = ops.erase(&guard, h, k);
    destroy_key(k);
    destroy_value_result(r);
    return r.status;
  }

  // Every partition's committed state and counts, staged versions counted;
  // single-threaded use only.
  struct Partition {
    // present maps each non-marker key's text to its value text, or to "" in sets. The four counts
    // are the table's committed and erased keys and the live entries of its chains and staged
    // tables.
    std::map<std::string, std::string> present;
    std::uint64_t committed, erased, chains, staged;
    bool operator==(const Partition&) const = default;
  };
  using Snapshot = std::array<Partition, partition_count>;
  Snapshot snapshot() {
    Snapshot s;
    for (unsigned p = 0; p < partition_count; ++p) {
      auto& t = table(p);
      s[p] = Partition{{}, t.committed_keys, t.erased_keys, t.chains.live_count, t.staged.live_count};
      table_for_each(t.chains, [&](ChainEntry<IsMap>& e, std::uint64_t) {
        // Erase markers are counted in committed and chains but left out of present.
        if (e.erased != 0) return;
        if constexpr (IsMap) {
          s[p].present[key_text(e.key)] = value_text(e.value);
        } else {
          s[p].present[key_text(e.key)] = "";
        }
      });
    }
    return s;
  }
};

using SetStore = TestStore<false>;
using MapStore = TestStore<true>;

template <bool IsMap>
struct TestParticipant {
  TestStore<IsMap>& s;
  void* ph = nullptr;
  explicit TestParticipant(TestStore<IsMap>& store) : s(store) {
    // The participant handle comes from txn_open and is closed in the destructor, whether the
    // participant is staged or not.
    const HandleResult r = s.ops.txn_open(s.h);
    EXPECT_EQ(r.status, success_k);
    ph = r.handle;
  }
  ~TestParticipant() { s.ops.txn_close(&s.guard, ph); }
  PartitionedMonotonicParticipantState<IsMap>& state() {
    return *static_cast<PartitionedMonotonicParticipantState<IsMap>*>(ph);
  }
  Status put(Key k) {
    const Status st = s.ops.txn_put(&s.guard, ph, k, nullptr);
    destroy_key(k);
    return st;
  }
  Status put(Key k, Value v) {
    const Status st = s.ops.txn_put(&s.guard, ph, k, &v);
    destroy_key(k);
    destroy_value(v);
    return st;
  }
  Status erase(Key&& k) {
    const Status st = s.ops.txn_erase(&s.guard, ph, k);
    destroy_key(k);
    return st;
  }
  Status watch(Key&& k) {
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
    ValueResult r = s.ops.txn_get(&s.guard, ph, k);
    destroy_key(k);
    const std::string out = r.status == success_k ? value_text(r.value) : "<" + std::to_string(r.status) + ">";
    destroy_value_result(r);
    return out;
  }
  // As the adapters will: the workers under a pin, retired values released
  // after it.
  Status stage() {
    GuardPin pin(&s.guard);
    return IsMap ? stage_partitioned_rc_hash_map(&pin, ph) : stage_partitioned_rc_hash_set(&pin, ph);
  }
  Status commit() {
    Status st;
    {
      GuardPin pin(&s.guard);
      st = IsMap ? commit_partitioned_rc_hash_map(&pin, ph) : commit_partitioned_rc_hash_set(&pin, ph);
    }
    // Release runs whatever the commit returned, including a refused commit.
    if constexpr (IsMap) {
      release_retired_partitioned_rc_hash_map(ph);
    } else {
      release_retired_partitioned_rc_hash_set(ph);
    }
    return st;
  }
  Status unstage() {
    GuardPin pin(&s.guard);
    return IsMap ? unstage_partitioned_rc_hash_map(&pin, ph) : unstage_partitioned_rc_hash_set(&pin, ph);
  }
  Status reset() {
    if constexpr (IsMap) {
      // Reset is called on the participant state itself, with no pin.
      return reset_partitioned_monotonic_participant_hash_map(state());
    } else {
      return reset_partitioned_monotonic_participant_hash_set(state());
    }
  }
  std::uint64_t staged_slots() {
    std::uint64_t m = 0;
    for (unsigned p = 0; p < partition_count; ++p) {
      // Sets bit p for each partition slot that is in the staged state.
      if (state().slots[p].state == monotonic_participant_staged) m |= bit(p);
    }
    return m;
  }
};

class MonotonicPartitionedStore : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)ids_by_partition();
    fake::reset_fake_host();
    handles_before_ = fake::live_handles();
  }
  void TearDown() override {
    fake::reset_fake_host();
    // Every handle created during the test must be gone by teardown.
    EXPECT_EQ(fake::live_handles(), handles_before_);
  }
  std::int64_t handles_before_ = 0;
};

Value held(FakeObject& o, MapStore& s) {
  o.refs += 1;  // the reference the store will own
  // The guard is passed along with the object so the store can defer its release.
  return make_held_object(&o, &s.guard);
}

// --- store slots ---------------------------------------------------------------------

TEST_F(MonotonicPartitionedStore, RecordsOfferTheStoreAndParticipantSlots) {
  // For both kinds, choose_ops_record picks the partitioned 'read_committed' records when given
  // these arguments.
  EXPECT_EQ(choose_ops_record(kind_hash_set, 0, true), &set_ops);
  EXPECT_EQ(choose_ops_record(kind_hash_map, 0, true), &map_ops);
  for (const OpsRecord* r : {&set_ops, &map_ops}) {
    for (Slot slot : {slot_create, slot_destroy, slot_size, slot_clear, slot_contains, slot_put, slot_erase,
                      slot_txn_open, slot_txn_close, slot_txn_contains, slot_txn_put, slot_txn_erase,
                      slot_txn_watch}) {
      EXPECT_TRUE(slot_filled(*r, slot)) << slot;
    }
    EXPECT_NE(r->try_size, nullptr);
    EXPECT_NE(r->try_contains, nullptr);
    EXPECT_NE(r->try_put, nullptr);
    EXPECT_NE(r->try_erase, nullptr);
  }
  // Beyond the common slots, sets fill add_batch, and maps fill get, put_batch, setdefault,
  // traverse and txn_get, along with their try forms.
  EXPECT_TRUE(slot_filled(set_ops, slot_add_batch));
  for (Slot slot : {slot_get, slot_put_batch, slot_setdefault, slot_traverse, slot_txn_get}) {
    EXPECT_TRUE(slot_filled(map_ops, slot)) << slot;
  }
  EXPECT_NE(map_ops.try_get, nullptr);
  EXPECT_NE(map_ops.try_setdefault, nullptr);
}

template <bool IsMap>
void check_point_operations() {
  TestStore<IsMap> s;
  auto put = [&](unsigned p, std::size_t n, const std::string& v) {
    if constexpr (IsMap) {
      return s.put(key_in(p, n), long_value(v));
    } else {
      (void)v;
      return s.put(key_in(p, n));
    }
  };
  EXPECT_EQ(s.size(), 0u);
  // Each partition draws its own numbers: the first write of every one is
  // sequence number 1 with stamp 1.
  for (unsigned p = 0; p < partition_count; ++p) ASSERT_EQ(put(p, 0, "v" + std::to_string(p)), success_k);
  for (unsigned p = 0; p < partition_count; ++p) {
    SCOPED_TRACE(p);
    EXPECT_EQ(s.table(p).seq_counter.load(), 1u);
    EXPECT_EQ(s.table(p).stamp_counter.load(), 1u);
    Key k = key_in(p, 0);
    const auto it = table_find(s.table(p).chains, k);
    ASSERT_FALSE(table_iterator_is_end(it));
    // Each partition's first write draws sequence number 1 in that partition.
    EXPECT_EQ(table_iterator_entry(it).seq, 1);
    EXPECT_TRUE(s.contains(std::move(k)));
  }
  // One key in each partition, sixteen in all.
  EXPECT_EQ(s.size(), 16u);
  EXPECT_FALSE(s.contains(key_in(4, 1)));

  // A map overwrite keeps one version and only its partition's counters
  // move; adding a set member already present changes nothing at all.
  Counters before = s.counters();
  ASSERT_EQ(put(3, 0, "again"), success_k);
  EXPECT_EQ(s.size(), 16u);
  // A map overwrite draws a new sequence number in partition 3 only. A set put of a member already
  // present draws none.
  EXPECT_EQ(s.table(3).seq_counter.load(), IsMap ? 2u : 1u);
  EXPECT_EQ(s.table(4).seq_counter.load(), 1u);
  Counters after = s.counters();
  for (unsigned p = 0; p < partition_count; ++p) EXPECT_EQ(after[p] - before[p], IsMap && p == 3 ? 1u : 0u) << p;

  // Erase of an absent key answers 2 and still raises its partition's
  // counter; of a present key it hands out the value (sets: the integer 0).
  before = s.counters();
  EXPECT_EQ(s.erase(key_in(5, 1)), key_not_found_k);
  after = s.counters();
  for (unsigned p = 0; p < partition_count; ++p) EXPECT_EQ(after[p] - before[p], p == 5 ? 1u : 0u) << p;
  Key k3 = key_in(3, 0);
  ValueResult r = s.ops.erase(&s.guard, s.h, k3);
  ASSERT_EQ(r.status, success_k);
  if constexpr (IsMap) {
    EXPECT_EQ(value_text(r.value), long_text("again"));
  } else {
    EXPECT_EQ(value_kind(r.value), value_kind_int);
    EXPECT_EQ(r.value.payload.i, 0);
  }
  EXPECT_EQ(key_text(k3), long_text("key-" + std::to_string(id_in(3, 0)))) << "erase only reads the key";
  destroy_value_result(r);
  destroy_key(k3);
  EXPECT_EQ(s.size(), 15u);
  // The erase removes the chain outright, so a point erase leaves nothing for committed_keys or
  // erased_keys to track.
  EXPECT_EQ(s.table(3).chains.live_count, 0u) << "no erase marker is left behind";
}

TEST_F(MonotonicPartitionedStore, PointOperationsWorkPerPartition) {
  check_point_operations<false>();
  check_point_operations<true>();
}

TEST_F(MonotonicPartitionedStore, MapGetAndSetdefault) {
  MapStore s;
  ASSERT_EQ(s.put(key_in(7, 0), long_value("seven")), success_k);
  EXPECT_EQ(s.get(key_in(7, 0)), long_text("seven"));
  EXPECT_EQ(s.get(key_in(7, 1)), "<2>");

  // Present: the stored value, the default left with the caller.
  Key k = key_in(7, 0);
  Value d = long_value("ignored");
  // The key is present, so setdefault returns the stored value and must not touch d.
  ValueResult r = s.ops.setdefault(&s.guard, s.h, k, d);
  ASSERT_EQ(r.status, success_k);
  EXPECT_EQ(value_text(r.value), long_text("seven"));
  EXPECT_EQ(value_text(d), long_text("ignored"));
  destroy_value_result(r);
  destroy_value(d);
  destroy_key(k);
  // Absent: stored, handed out, the key only read.
  k = key_in(9, 0);
  d = long_value("nine");
  const Counters before = s.counters();
  r = s.ops.setdefault(&s.guard, s.h, k, d);
  ASSERT_EQ(r.status, success_k);
  EXPECT_EQ(value_text(r.value), long_text("nine"));
  // The absent key's default is taken, leaving the caller's value empty, while the key is only
  // read and keeps its text.
  EXPECT_EQ(value_length(d), 0u);
  EXPECT_EQ(key_text(k), long_text("key-" + std::to_string(id_in(9, 0))));
  destroy_value_result(r);
  destroy_value(d);
  destroy_key(k);
  // The insert takes partition 9 as a writer once.
  EXPECT_EQ(s.counters()[9] - before[9], 1u);
  EXPECT_EQ(s.get(key_in(9, 0)), long_text("nine"));
  EXPECT_EQ(s.size(), 2u);
}

int record_visit(void* object, void* arg) {
  // Collects each visited object and returns 0, so the traversal goes on.
  static_cast<std::vector<void*>*>(arg)->push_back(object);
  return 0;
}
int stop_visit(void*, void* arg) {
  // Counts its calls and returns 7, which traverse must hand back at once.
  ++*static_cast<int*>(arg);
  return 7;
}

TEST_F(MonotonicPartitionedStore, TraverseVisitsCommittedObjectsAndStopsAtTheFirstAnswer) {
  FakeObject a, b, staged;
  MapStore s;
  ASSERT_EQ(s.put(key_in(3, 0), held(a, s)), success_k);
  ASSERT_EQ(s.put(key_in(11, 0), held(b, s)), success_k);
  ASSERT_EQ(s.put(key_in(5, 0), long_value("scalar")), success_k);
  TestParticipant<true> p(s);
  // The object staged in partition 8 is not committed, so traverse must skip it. The scalar in
  // partition 5 is not an object and is skipped as well.
  ASSERT_EQ(p.put(key_in(8, 0), held(staged, s)), success_k);
  ASSERT_EQ(p.stage(), success_k);

  std::vector<void*> seen;
  EXPECT_EQ(s.ops.traverse(s.h, record_visit, &seen), 0);
  EXPECT_EQ(seen, (std::vector<void*>{&a, &b})) << "committed objects only, partitions in order";
  int calls = 0;
  EXPECT_EQ(s.ops.traverse(s.h, stop_visit, &calls), 7);
  EXPECT_EQ(calls, 1) << "nothing is visited after a non-zero answer";
}

// --- clear -----------------------------------------------------------------------------

TEST_F(MonotonicPartitionedStore, ClearIsRefusedWholeWhileAParticipantIsStaged) {
  // Tries four ways out of the staged state: unstage, reset, commit, and closing while staged.
  for (int ending = 0; ending < 4; ++ending) {
    SCOPED_TRACE(ending);
    SetStore s;
    for (unsigned p = 0; p < partition_count; ++p) ASSERT_EQ(s.put(key_in(p, 0)), success_k);
    // Allocated on the heap so that the delete below closes it at a chosen point, after the ending
    // has run.
    auto* p = new TestParticipant<false>(s);
    ASSERT_EQ(p->put(key_in(5, 1)), success_k);
    ASSERT_EQ(p->stage(), success_k);

    const auto before = s.snapshot();
    const Counters counters_before = s.counters();
    EXPECT_EQ(s.ops.clear(&s.guard, s.h), operation_not_permitted_k);
    EXPECT_EQ(s.snapshot(), before) << "no partition is cleared, below the staged one or above";
    const Counters counters_after = s.counters();
    // The refused clear still takes every partition as a writer once, raising each counter by one,
    // yet it changes nothing.
    for (unsigned q = 0; q < partition_count; ++q) EXPECT_EQ(counters_after[q] - counters_before[q], 1u) << q;

    if (ending == 0) {
      ASSERT_EQ(p->unstage(), success_k);
    }
    if (ending == 1) {
      ASSERT_EQ(p->reset(), success_k);
    }
    if (ending == 2) {
      ASSERT_EQ(p->commit(), success_k);
    }
    delete p;  // ending 3: closing a staged participant
    // Clearing does not reset sequence numbers: the next write in partition 5 draws the number
    // after the last one.
    const std::uint64_t seq = s.table(5).seq_counter.load();
    ASSERT_EQ(s.ops.clear(&s.guard, s.h), success_k);
    EXPECT_EQ(s.size(), 0u);
    for (unsigned q = 0; q < partition_count; ++q) EXPECT_EQ(s.table(q).chains.live_count, 0u) << q;
    // The counters carry on after a clear.
    ASSERT_EQ(s.put(key_in(5, 2)), success_k);
    EXPECT_EQ(s.table(5).seq_counter.load(), seq + 1);
  }
}

// Batches never stage, so a clear running beside them is never refused.
TEST_F(MonotonicPartitionedStore, ClearIsNeverRefusedBecauseOfBatches) {
  MapStore s;
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::atomic<int> refused{0};
  test::run_threads_with_watchdog(5, [&](int t) {
    // Thread 0 clears. Threads 1 to 4 write batches and erase.
    if (t == 0) {
      // Clears keep running while the batches do.
      test::spin_until([&] { return rounds.load() > 0; });
      // At least 300 clears, and more until the writers have run 2000 rounds between them, so
      // clearing and batches overlap.
      for (int i = 0; i < 300 || rounds.load() < 2000; ++i) {
        if (s.ops.clear(&s.guard, s.h) != success_k) refused.fetch_add(1);
      }
      stop.store(true);
      return;
    }
    for (int round = 0; !stop.load(); ++round, rounds.fetch_add(1)) {
      KeyValuePair pairs[8];
      for (unsigned i = 0; i < 8; ++i) {
        // Pair i goes to partition (2i+t) mod 16, so each writer covers the eight partitions of
        // one parity, with two writers per parity. The key index, round mod 50, recycles keys.
        pairs[i] = {key_in((2 * i + static_cast<unsigned>(t)) % partition_count, static_cast<std::size_t>(round % 50)),
                    long_value("b")};
      }
      ASSERT_EQ(s.ops.put_batch(&s.guard, s.h, pairs, 8), success_k);
      for (KeyValuePair& p : pairs) destroy_pair(p);
      // A clear may have removed the key in between, so the erase may find nothing; the check
      // rules out only -1.
      ASSERT_NE(s.erase(key_in(static_cast<unsigned>(t), static_cast<std::size_t>(round % 50))), -1);
    }
  });
  EXPECT_EQ(refused.load(), 0);
  std::uint64_t present = 0;
  for (const auto& part : s.snapshot()) present += part.present.size();
  // Once all threads have ended, the size must equal the number of present keys found in the
  // tables.
  EXPECT_EQ(s.size(), present);
}

// --- batches -------------------------------------------------------------------------------

TEST_F(MonotonicPartitionedStore, BatchesLandPerPartitionWithTheLaterElementWinning) {
  SetStore set;
  Counters before = set.counters();
  // A zero count with a null array is accepted as an empty batch.
  EXPECT_EQ(set.ops.add_batch(&set.guard, set.h, nullptr, 0), success_k);
  EXPECT_EQ(set.counters(), before) << "an empty batch takes no partition";

  // keys[3] repeats keys[0], so the batch holds three distinct keys, two in partition 1 and one in
  // partition 6.
  Key keys[] = {key_in(1, 0), key_in(6, 0), key_in(1, 1), key_in(1, 0)};
  ASSERT_EQ(set.ops.add_batch(&set.guard, set.h, keys, 4), success_k);
  // The last element of each key is written in; the earlier duplicate stays
  // with the caller.
  EXPECT_EQ(key_text(keys[0]), long_text("key-" + std::to_string(id_in(1, 0))));
  EXPECT_EQ(key_length(keys[3]), 0u);
  for (Key& k : keys) destroy_key(k);
  EXPECT_EQ(set.size(), 3u);
  const Counters after = set.counters();
  for (unsigned p = 0; p < partition_count; ++p) {
    SCOPED_TRACE(p);
    const bool touched = p == 1 || p == 6;
    // Partition 1 receives three elements but is taken only once, and draws one sequence number
    // and one stamp for the whole batch.
    EXPECT_EQ(after[p] - before[p], touched ? 1u : 0u);
    EXPECT_EQ(set.table(p).seq_counter.load(), touched ? 1u : 0u) << "one number per touched partition";
    EXPECT_EQ(set.table(p).stamp_counter.load(), touched ? 1u : 0u);
  }

  MapStore map;
  ASSERT_EQ(map.put(key_in(2, 0), long_value("old")), success_k);
  KeyValuePair pairs[] = {{key_in(2, 0), long_value("first")},
                          {key_in(9, 0), long_value("nine")},
                          {key_in(2, 0), long_value("later")}};
  ASSERT_EQ(map.ops.put_batch(&map.guard, map.h, pairs, 3), success_k);
  // The earlier "first" element for key 2 is skipped and stays with the caller. The later element
  // is written in, and the value it replaced, "old", is swapped into its place.
  EXPECT_EQ(value_text(pairs[0].value), long_text("first"));
  EXPECT_EQ(value_text(pairs[2].value), long_text("old")) << "the overwritten value is the caller's";
  for (KeyValuePair& p : pairs) destroy_pair(p);
  EXPECT_EQ(map.get(key_in(2, 0)), long_text("later"));
  EXPECT_EQ(map.get(key_in(9, 0)), long_text("nine"));
  EXPECT_EQ(map.size(), 2u);
}

// A map partition filled to its load limit: its next new key needs growth.
void fill_partition(MapStore& s, unsigned p) {
  // Twenty-four keys leave partition p at capacity 32. The comment above calls this the load
  // limit, so one more new key must grow the table.
  for (std::size_t n = 0; n < 24; ++n) ASSERT_EQ(s.put(key_in(p, n), long_value("v")), success_k);
  ASSERT_EQ(s.table(p).chains.capacity, 32u);
}

TEST_F(MonotonicPartitionedStore, RefusedBatchWritesNothingAndLeavesTheElements) {
  // Each run builds a fresh store and fails the n-th allocation of the batch, counting up until
  // the batch succeeds.
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    ASSERT_LT(n, 200u) << "the batch never succeeded";
    MapStore s;
    fill_partition(s, 4);
    ASSERT_EQ(s.put(key_in(12, 0), long_value("old")), success_k);
    const auto before = s.snapshot();
    KeyValuePair pairs[] = {{key_in(12, 0), long_value("over")},
                            {key_in(1, 0), long_value("new")},
                            {key_in(4, 30), long_value("grows")}};
    fail_allocation_after(n);
    const Status st = s.ops.put_batch(&s.guard, s.h, pairs, 3);
    fail_allocation_after(0);
    if (st == success_k) {
      // A successful run needed at least one allocation, so n equal to 1 can never succeed.
      EXPECT_GT(n, 1u);
      EXPECT_EQ(s.get(key_in(4, 30)), long_text("grows"));
      // The 24 filled keys, the old key in partition 12, and the new keys in partitions 1 and 4
      // make 27.
      EXPECT_EQ(s.size(), 27u);
      for (KeyValuePair& p : pairs) destroy_pair(p);
      break;
    }
    EXPECT_EQ(st, out_of_memory_heap_k);
    EXPECT_EQ(s.snapshot(), before);
    // A refused batch leaves every element with the caller exactly as given.
    EXPECT_EQ(value_text(pairs[0].value), long_text("over"));
    EXPECT_EQ(key_text(pairs[1].key), long_text("key-" + std::to_string(id_in(1, 0))));
    EXPECT_EQ(value_text(pairs[2].value), long_text("grows"));
    for (KeyValuePair& p : pairs) destroy_pair(p);
  }
}

// --- participants ----------------------------------------------------------------------------

TEST_F(MonotonicPartitionedStore, ParticipantReadsItsOwnWritesAndIsRefusedWhileStaged) {
  MapStore s;
  ASSERT_EQ(s.put(key_in(1, 0), long_value("one")), success_k);
  ASSERT_EQ(s.put(key_in(2, 0), long_value("two")), success_k);
  TestParticipant<true> p(s);
  // Before any write, the participant reads through to the committed value.
  EXPECT_EQ(p.get(key_in(1, 0)), long_text("one"));
  ASSERT_EQ(p.put(key_in(1, 0), long_value("mine")), success_k);
  EXPECT_EQ(p.get(key_in(1, 0)), long_text("mine"));
  EXPECT_EQ(s.get(key_in(1, 0)), long_text("one")) << "pending writes stay private";
  ASSERT_EQ(p.erase(key_in(2, 0)), success_k);
  EXPECT_FALSE(p.contains(key_in(2, 0)));
  EXPECT_EQ(p.get(key_in(2, 0)), "<2>");
  EXPECT_EQ(p.erase(key_in(2, 0)), key_not_found_k) << "its own erase marker";
  EXPECT_EQ(p.state().touched_mask, bit(1) | bit(2)) << "reads touch nothing";
  // An absent key: 2, with its partition touched all the same.
  EXPECT_EQ(p.erase(key_in(3, 0)), key_not_found_k);
  EXPECT_EQ(p.state().touched_mask, bit(1) | bit(2) | bit(3));
  EXPECT_EQ(p.commit(), operation_not_permitted_k) << "not staged";
  EXPECT_EQ(p.unstage(), operation_not_permitted_k);

  ASSERT_EQ(p.stage(), success_k);
  // Stage places a slot in every touched partition. That includes partition 3, which only a
  // refused erase touched.
  EXPECT_EQ(p.staged_slots(), bit(1) | bit(2) | bit(3));
  // Staged: writes, erases and watches are refused, absent keys included,
  // and mark nothing; reads still answer.
  EXPECT_EQ(p.put(key_in(9, 0), long_value("late")), operation_not_permitted_k);
  EXPECT_EQ(p.erase(key_in(1, 0)), operation_not_permitted_k);
  EXPECT_EQ(p.erase(key_in(10, 0)), operation_not_permitted_k);
  EXPECT_EQ(p.watch(key_in(1, 0)), operation_not_permitted_k);
  EXPECT_EQ(p.watch(key_in(11, 0)), operation_not_permitted_k);
  EXPECT_EQ(p.state().touched_mask, bit(1) | bit(2) | bit(3));
  // The refused calls added no watch or pending entry in partitions 9, 10 and 11.
  for (unsigned q : {9u, 10u, 11u}) EXPECT_EQ(p.state().slots[q].watches.size + p.state().slots[q].pending.live_count, 0u);
  EXPECT_TRUE(p.contains(key_in(1, 0)));
  // While staged, the participant still reads its own write of key 1.
  EXPECT_NE(p.get(key_in(1, 0)), "<2>");
  EXPECT_FALSE(p.contains(key_in(3, 0)));

  // Stamp counters before the commit, to see which partitions draw a stamp.
  const Counters stamps_before = [&] {
    Counters c{};
    for (unsigned q = 0; q < partition_count; ++q) c[q] = s.table(q).stamp_counter.load();
    return c;
  }();
  ASSERT_EQ(p.commit(), success_k);
  EXPECT_EQ(s.get(key_in(1, 0)), long_text("mine"));
  EXPECT_FALSE(s.contains(key_in(2, 0)));
  EXPECT_EQ(s.size(), 1u);
  // A successful commit returns the participant to open, with nothing touched and no slot staged.
  EXPECT_EQ(p.state().touched_mask, 0u);
  EXPECT_EQ(p.state().state, partitioned_participant_open);
  EXPECT_EQ(p.staged_slots(), 0u);
  // A stamp in each partition a key was written in; partition 3 saw only a
  // refused erase.
  for (unsigned q = 0; q < partition_count; ++q) {
    const bool written = q == 1 || q == 2;
    EXPECT_EQ(s.table(q).stamp_counter.load() - stamps_before[q], written ? 1u : 0u) << q;
  }
}

TEST_F(MonotonicPartitionedStore, WatchOnlyPartitionsAreStagedAndCommittedWithoutAStamp) {
  SetStore s;
  ASSERT_EQ(s.put(key_in(2, 0)), success_k);
  {
    TestParticipant<false> p(s);
    // Nothing touched: stage marks the participant staged, commit takes no
    // partition and draws no stamp.
    const Counters before = s.counters();
    ASSERT_EQ(p.stage(), success_k);
    EXPECT_EQ(p.state().state, partitioned_participant_staged);
    ASSERT_EQ(p.commit(), success_k);
    EXPECT_EQ(p.state().state, partitioned_participant_open);
    EXPECT_EQ(s.counters(), before);
  }
  TestParticipant<false> p(s);
  ASSERT_EQ(p.watch(key_in(2, 0)), success_k);
  ASSERT_EQ(p.watch(key_in(9, 0)), success_k);  // absent
  EXPECT_EQ(p.state().touched_mask, bit(2) | bit(9));
  ASSERT_EQ(p.stage(), success_k);
  EXPECT_EQ(p.staged_slots(), bit(2) | bit(9));
  // Stamps are recorded so the commit can be shown to draw none in the watched partitions.
  const std::uint64_t stamp2 = s.table(2).stamp_counter.load();
  const std::uint64_t stamp9 = s.table(9).stamp_counter.load();
  const Counters before = s.counters();
  // Nothing was written: the watches are checked under reader holds, and
  // neither a stamp nor a write counter moves.
  ASSERT_EQ(p.commit(), success_k);
  EXPECT_EQ(p.state().state, partitioned_participant_open);
  EXPECT_EQ(p.state().touched_mask, 0u);
  EXPECT_EQ(p.staged_slots(), 0u);
  EXPECT_EQ(s.table(2).stamp_counter.load(), stamp2);
  EXPECT_EQ(s.table(9).stamp_counter.load(), stamp9);
  EXPECT_EQ(s.counters(), before);
}

TEST_F(MonotonicPartitionedStore, ABrokenWatchFailsTheCommitWithNothingPublished) {
  MapStore s;
  ASSERT_EQ(s.put(key_in(12, 0), long_value("watched")), success_k);
  TestParticipant<true> p(s);
  ASSERT_EQ(p.put(key_in(1, 0), long_value("a")), success_k);
  ASSERT_EQ(p.put(key_in(4, 0), long_value("b")), success_k);
  ASSERT_EQ(p.watch(key_in(12, 0)), success_k);
  ASSERT_EQ(p.stage(), success_k);
  ASSERT_EQ(s.put(key_in(12, 0), long_value("changed")), success_k);  // another writer
  const auto before = s.snapshot();
  const Counters stamps_before = [&] {
    Counters c{};
    for (unsigned q = 0; q < partition_count; ++q) c[q] = s.table(q).stamp_counter.load();
    return c;
  }();
  // The watch of key 12 no longer matches, so the commit fails before publishing anything.
  EXPECT_EQ(p.commit(), read_conflict_k);
  EXPECT_EQ(s.snapshot(), before) << "nothing published, the staged versions still in place";
  EXPECT_EQ(s.table(1).staged.live_count, 1u);
  EXPECT_EQ(s.table(4).staged.live_count, 1u);
  for (unsigned q = 0; q < partition_count; ++q) EXPECT_EQ(s.table(q).stamp_counter.load(), stamps_before[q]);
  EXPECT_EQ(p.state().state, partitioned_participant_staged);
  // The failed commit released every partition lock it took.
  EXPECT_TRUE(s.all_locks_free());

  // Unstage brings every version back, under fresh numbers, and the writes
  // can be staged again.
  const SequenceNumber seq1 = p.state().slots[1].seq;
  ASSERT_EQ(p.unstage(), success_k);
  EXPECT_EQ(p.state().state, partitioned_participant_open);
  EXPECT_EQ(p.staged_slots(), 0u);
  EXPECT_NE(p.state().slots[1].seq, seq1);
  EXPECT_EQ(s.table(1).staged.live_count + s.table(4).staged.live_count, 0u);
  EXPECT_EQ(p.get(key_in(4, 0)), long_text("b"));
  // The touched mask survives the unstage, so a new stage covers the same partitions, including
  // the watched partition 12.
  EXPECT_EQ(p.state().touched_mask, bit(1) | bit(4) | bit(12));
}

TEST_F(MonotonicPartitionedStore, AStageThatFailsUndoesThePartitionsItStaged) {
  // A watch broken in the last touched partition: -4, the first two undone.
  {
    SetStore s;
    ASSERT_EQ(s.put(key_in(14, 0)), success_k);
    TestParticipant<false> p(s);
    ASSERT_EQ(p.put(key_in(3, 0)), success_k);
    ASSERT_EQ(p.put(key_in(8, 0)), success_k);
    ASSERT_EQ(p.watch(key_in(14, 0)), success_k);
    // The store erases key 14 after the watch was taken, which breaks the watch.
    ASSERT_EQ(s.erase(key_in(14, 0)), success_k);
    const SequenceNumber seq3 = p.state().slots[3].seq;
    const SequenceNumber seq8 = p.state().slots[8].seq;
    // The failure at partition 14 comes after partitions 3 and 8 were staged, so both must be
    // undone.
    EXPECT_EQ(p.stage(), read_conflict_k);
    EXPECT_EQ(p.state().state, partitioned_participant_open);
    EXPECT_EQ(p.staged_slots(), 0u);
    EXPECT_EQ(p.state().touched_mask, bit(3) | bit(8) | bit(14));
    EXPECT_NE(p.state().slots[3].seq, seq3) << "undone under a fresh number";
    EXPECT_NE(p.state().slots[8].seq, seq8);
    EXPECT_EQ(s.table(3).staged.live_count + s.table(8).staged.live_count, 0u);
    EXPECT_TRUE(p.contains(key_in(3, 0)));
    EXPECT_TRUE(p.contains(key_in(8, 0)));
  }
  // Memory refused at every step in turn: 12 with nothing staged anywhere,
  // until the stage succeeds; some refusals come after earlier partitions
  // were staged and must undo them.
  bool undone_seen = false;
  // Each run uses a fresh store and participant and fails the n-th allocation of the stage,
  // counting up until the stage succeeds.
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    ASSERT_LT(n, 200u) << "the stage never succeeded";
    MapStore s;
    TestParticipant<true> p(s);
    for (unsigned q : {2u, 7u, 13u}) ASSERT_EQ(p.put(key_in(q, 0), long_value("w")), success_k);
    std::array<SequenceNumber, partition_count> seqs{};
    // Sequence numbers are recorded so that an undone slot can be recognised by its changed
    // number.
    for (unsigned q = 0; q < partition_count; ++q) seqs[q] = p.state().slots[q].seq;
    const auto before = s.snapshot();
    fail_allocation_after(n);
    const Status st = p.stage();
    fail_allocation_after(0);
    if (st == success_k) {
      EXPECT_EQ(p.staged_slots(), bit(2) | bit(7) | bit(13));
      ASSERT_EQ(p.commit(), success_k);
      EXPECT_EQ(s.size(), 3u);
      break;
    }
    EXPECT_EQ(st, out_of_memory_heap_k);
    EXPECT_EQ(s.snapshot(), before);
    EXPECT_EQ(p.state().state, partitioned_participant_open);
    EXPECT_EQ(p.staged_slots(), 0u);
    for (unsigned q : {2u, 7u, 13u}) {
      EXPECT_EQ(p.state().slots[q].pending.live_count, 1u) << q;
      // A slot whose number changed had been staged and was undone by this refusal.
      if (p.state().slots[q].seq != seqs[q]) undone_seen = true;
    }
  }
  EXPECT_TRUE(undone_seen) << "no refusal came after an earlier partition was staged";
}

TEST_F(MonotonicPartitionedStore, ClosingAStagedParticipantRemovesItsVersions) {
  MapStore s;
  ASSERT_EQ(s.put(key_in(6, 0), long_value("kept")), success_k);
  const auto before = s.snapshot();
  const Counters counters_before = s.counters();
  {
    // The participant is closed at the end of this scope while still staged.
    TestParticipant<true> p(s);
    ASSERT_EQ(p.put(key_in(6, 0), long_value("x")), success_k);
    ASSERT_EQ(p.put(key_in(10, 0), long_value("y")), success_k);
    ASSERT_EQ(p.stage(), success_k);
    EXPECT_EQ(s.table(6).staged.live_count + s.table(10).staged.live_count, 2u);
  }
  EXPECT_EQ(s.snapshot(), before);
  const Counters after = s.counters();
  // Open (all sixteen), stage (6, 10) and close (6, 10).
  for (unsigned q = 0; q < partition_count; ++q) {
    // Partitions 6 and 10 were taken by open, stage and close, so their counters rise by 3. Every
    // other partition was taken only by open, so its counter rises by 1.
    EXPECT_EQ(after[q] - counters_before[q], q == 6 || q == 10 ? 3u : 1u) << q;
  }
  // An open participant answers 1, whether it touched anything or not.
  TestParticipant<true> p(s);
  EXPECT_EQ(p.unstage(), operation_not_permitted_k);
  ASSERT_EQ(p.put(key_in(6, 1), long_value("z")), success_k);
  EXPECT_EQ(p.unstage(), operation_not_permitted_k);
}

// A commit holds every touched partition from its first check to its last
// publication, and size() holds all sixteen: size sees every commit whole.
TEST_F(MonotonicPartitionedStore, ReadersNeverSeeHalfACommit) {
  SetStore s;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  test::run_threads_with_watchdog(3, [&](int t) {
    if (t > 0) {
      while (!done.load()) {
        // size holds all sixteen partitions together. If each commit is held whole, it can only
        // ever see 0 keys or 16.
        const std::uint64_t n = s.size();
        if (n != 0 && n != partition_count) torn.fetch_add(1);
      }
      return;
    }
    for (int round = 0; round < 200; ++round) {
      TestParticipant<false> p(s);
      for (unsigned q = 0; q < partition_count; ++q) {
        // Even rounds add all sixteen keys and odd rounds erase them, so the store alternates
        // between 0 keys and 16.
        ASSERT_EQ(round % 2 == 0 ? p.put(key_in(q, 0)) : p.erase(key_in(q, 0)), success_k);
      }
      ASSERT_EQ(p.stage(), success_k);
      ASSERT_EQ(p.commit(), success_k);
    }
    done.store(true);
  });
  EXPECT_EQ(torn.load(), 0);
  // The last round, 199, is odd and erases, so the store ends empty.
  EXPECT_EQ(s.size(), 0u);
}

// --- non-blocking forms ---------------------------------------------------------------------

TEST_F(MonotonicPartitionedStore, TryFormsGiveUpWhereTheBlockingFormWouldWaitOrGrow) {
  test::run_with_watchdog([] {
    MapStore s;
    ASSERT_EQ(s.put(key_in(5, 0), long_value("five")), success_k);
    ASSERT_EQ(s.put(key_in(6, 0), long_value("six")), success_k);
    const auto before = s.snapshot();
    LockWord& word = partition_lock_word(s.store().locks, 5);
    write_lock(word);  // another writer inside partition 5
    const Counters counters_before = s.counters();
    Key k = key_in(5, 0);
    Key fresh = key_in(5, 1);
    Value v = long_value("new");
    std::uint64_t n = 0;
    // try_size needs every partition, so the one held partition makes it give up.
    EXPECT_EQ(s.ops.try_size(s.h, &n), would_block_k);
    EXPECT_EQ(s.ops.try_contains(s.h, k).status, would_block_k);
    EXPECT_EQ(s.ops.try_get(&s.guard, s.h, k).status, would_block_k);
    EXPECT_EQ(s.ops.try_put(&s.guard, s.h, fresh, &v), would_block_k);
    EXPECT_EQ(s.ops.try_erase(&s.guard, s.h, k).status, would_block_k);
    EXPECT_EQ(s.ops.try_setdefault(&s.guard, s.h, fresh, v).status, would_block_k);
    // A try that gave up leaves the value with the caller.
    EXPECT_EQ(value_text(v), long_text("new"));
    EXPECT_EQ(s.counters(), counters_before) << "a try that took nothing raises no counter";
    // Other partitions go on (with room in the table: no growth).
    Key other = key_in(6, 1);
    Value ov = long_value("six");
    EXPECT_EQ(s.ops.try_put(&s.guard, s.h, other, &ov), success_k);
    destroy_key(other);
    destroy_value(ov);
    write_unlock(word);
    EXPECT_EQ(s.ops.try_size(s.h, &n), success_k);
    // Key 0 of partition 5 and keys 0 and 1 of partition 6.
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(s.snapshot()[5], before[5]);
    destroy_key(k);
    destroy_key(fresh);
    destroy_value(v);

    // A new key that needs growth: 140 with the key and value left as given.
    fill_partition(s, 9);
    const auto full = s.snapshot();
    Key grow = key_in(9, 40);
    Value gv = long_value("grow");
    // The new key would need partition 9 to grow, which the try form refuses instead of growing.
    EXPECT_EQ(s.ops.try_put(&s.guard, s.h, grow, &gv), would_block_k);
    ValueResult r = s.ops.try_setdefault(&s.guard, s.h, grow, gv);
    EXPECT_EQ(r.status, would_block_k);
    EXPECT_EQ(s.snapshot(), full);
    EXPECT_EQ(value_text(gv), long_text("grow"));
    EXPECT_EQ(s.ops.put(&s.guard, s.h, grow, &gv), success_k) << "the blocking form grows";
    destroy_key(grow);
    destroy_value(gv);
  });
}

// --- held objects and allocation failures ------------------------------------------------

struct LockSpy {
  // Records how often the held object's deletion ran, and how often a partition lock was held at
  // that moment.
  MapStore* store = nullptr;
  int drops = 0;
  int drops_under_lock = 0;
};

// A deallocation that re-enters the store, as a Python __del__ may: under a
// partition lock it would deadlock or see half-made state.
void spy_on_delete(FakeObject*, void* arg) {
  auto* spy = static_cast<LockSpy*>(arg);
  ++spy->drops;
  if (!spy->store->all_locks_free()) ++spy->drops_under_lock;
  // Calling size() re-enters the store. With a partition lock still held it would hang, and the
  // watchdog would fail the test.
  spy->store->size();
}

TEST_F(MonotonicPartitionedStore, NoHeldObjectIsDroppedUnderAPartitionLock) {
  using Op = void (*)(MapStore&);
  struct Case {
    const char* name;
    Op op;
  };
  const Case cases[] = {
      {"put over it", [](MapStore& s) { ASSERT_EQ(s.put(key_in(3, 0), long_value("x")), success_k); }},
      {"batch over it",
       [](MapStore& s) {
         // The batch replaces the object at key 3 and writes a second key in partition 8 in the
         // same call.
         KeyValuePair pairs[] = {{key_in(3, 0), long_value("x")}, {key_in(8, 0), long_value("y")}};
         ASSERT_EQ(s.ops.put_batch(&s.guard, s.h, pairs, 2), success_k);
         for (KeyValuePair& p : pairs) destroy_pair(p);
       }},
      {"erase", [](MapStore& s) { ASSERT_EQ(s.erase(key_in(3, 0)), success_k); }},
      {"clear", [](MapStore& s) { ASSERT_EQ(s.ops.clear(&s.guard, s.h), success_k); }},
      {"commit over it",
       [](MapStore& s) {
         TestParticipant<true> p(s);
         ASSERT_EQ(p.put(key_in(3, 0), long_value("x")), success_k);
         ASSERT_EQ(p.stage(), success_k);
         ASSERT_EQ(p.commit(), success_k);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::run_with_watchdog([&] {
      LockSpy spy;
      FakeObject o;
      MapStore s;
      spy.store = &s;
      o.refs = 0;  // the store's reference is the only one
      o.on_delete = spy_on_delete;
      o.arg = &spy;
      ASSERT_EQ(s.put(key_in(3, 0), held(o, s)), success_k);
      // Each operation removes or replaces the object at key 3. The object must be deleted exactly
      // once, with every lock free.
      c.op(s);
      EXPECT_EQ(o.deleted, 1);
      EXPECT_EQ(spy.drops_under_lock, 0);
      o.on_delete = nullptr;
    });
  }

  // A staged participant's object is dropped when it is closed, after the
  // locks, even with no memory to defer anything.
  test::run_with_watchdog([] {
    LockSpy spy;
    FakeObject o;
    MapStore s;
    spy.store = &s;
    o.refs = 0;
    o.on_delete = spy_on_delete;
    o.arg = &spy;
    auto* p = new TestParticipant<true>(s);
    ASSERT_EQ(p->put(key_in(4, 0), held(o, s)), success_k);
    ASSERT_EQ(p->stage(), success_k);
    // With every allocation failing, nothing can be deferred, so closing must release the object
    // directly, still after the locks are free.
    fail_all_allocations(true);
    delete p;
    fail_all_allocations(false);
    EXPECT_EQ(o.deleted, 1);
    EXPECT_EQ(spy.drops_under_lock, 0);
    EXPECT_EQ(s.table(4).staged.live_count, 0u);
  });
}

TEST_F(MonotonicPartitionedStore, CreateAndOpenFailCleanly) {
  fail_all_allocations(true);
  const HandleResult r = map_ops.create(&key_layouts[0]);
  fail_all_allocations(false);
  EXPECT_EQ(r.status, out_of_memory_heap_k);
  // A failed create hands back no handle, so the fixture's handle count stays unchanged.
  EXPECT_EQ(r.handle, nullptr);
  SetStore s;
  const Counters before = s.counters();
  fail_all_allocations(true);
  const HandleResult p = s.ops.txn_open(s.h);
  fail_all_allocations(false);
  EXPECT_EQ(p.status, out_of_memory_heap_k);
  EXPECT_EQ(p.handle, nullptr);
  EXPECT_EQ(s.counters(), before) << "a refused open takes no partition";
  EXPECT_TRUE(s.all_locks_free());
  // An open takes every partition once, one at a time.
  TestParticipant<false> ok(s);
  const Counters after = s.counters();
  for (unsigned q = 0; q < partition_count; ++q) {
    EXPECT_EQ(after[q] - before[q], 1u) << q;
    // The store is fresh, so each partition's first drawn number is 1.
    EXPECT_EQ(ok.state().slots[q].seq, 1) << "each slot's number comes from its partition";
  }
}

// --- threads -----------------------------------------------------------------------------------

TEST_F(MonotonicPartitionedStore, ConcurrentSetdefaultHasOneWinnerAndOneInsert) {
  MapStore s;
  std::vector<std::string> got(8);
  test::run_threads_with_watchdog(8, [&](int i) {
    // Eight threads call setdefault on the same absent key of partition 6, each with its own
    // default.
    Key k = key_in(6, 0);
    Value d = long_value("from-" + std::to_string(i));
    ValueResult r = s.ops.setdefault(&s.guard, s.h, k, d);
    ASSERT_EQ(r.status, success_k);
    got[static_cast<std::size_t>(i)] = value_text(r.value);
    destroy_value_result(r);
    destroy_value(d);
    destroy_key(k);
  });
  // Every thread must have been handed the one value that was inserted.
  for (const std::string& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(s.get(key_in(6, 0)), got[0]);
  EXPECT_EQ(s.size(), 1u);
  EXPECT_EQ(s.table(6).seq_counter.load(), 1u) << "one write";
}

// Writers of disjoint partitions, batches over all of them and a size()
// reader run together: nothing deadlocks, nothing is lost, and the reader
// never sees the count go down (every write adds a key).
TEST_F(MonotonicPartitionedStore, DisjointWritersBatchesAndASizeReaderRunTogether) {
  // Each of the eight writers owns partitions 2t and 2t+1. The batch thread writes one new key to
  // every partition in each batch, and the last thread reads the size.
  constexpr int writers = 8;
  constexpr std::size_t per_partition = 150;
  constexpr std::size_t batch_base = 1000;
  constexpr std::size_t batches = 60;
  MapStore s;
  // Counts the writers plus the batch thread; the reader stops once all of them have finished.
  std::atomic<int> running{writers + 1};
  std::atomic<int> went_down{0};
  test::run_threads_with_watchdog(writers + 2, [&](int t) {
    if (t == writers + 1) {
      std::uint64_t last = 0;
      while (running.load() > 0) {
        const std::uint64_t n = s.size();
        if (n < last) went_down.fetch_add(1);
        last = n;
      }
      return;
    }
    if (t == writers) {
      for (std::size_t b = 0; b < batches; ++b) {
        KeyValuePair pairs[partition_count];
        // Ids from 1000 upward never collide with the writers' first 150 ids.
        for (unsigned q = 0; q < partition_count; ++q) pairs[q] = {key_in(q, batch_base + b), long_value("b")};
        ASSERT_EQ(s.ops.put_batch(&s.guard, s.h, pairs, partition_count), success_k);
        for (KeyValuePair& p : pairs) destroy_pair(p);
      }
      running.fetch_sub(1);
      return;
    }
    for (std::size_t n = 0; n < per_partition; ++n) {
      for (unsigned q : {2u * static_cast<unsigned>(t), 2u * static_cast<unsigned>(t) + 1}) {
        ASSERT_EQ(s.put(key_in(q, n), long_value(std::to_string(q) + ":" + std::to_string(n))), success_k);
      }
    }
    running.fetch_sub(1);
  });
  EXPECT_EQ(went_down.load(), 0);
  // Sixteen partitions each receive 150 writer keys and 60 batch keys: 16 × 210 = 3360.
  EXPECT_EQ(s.size(), partition_count * (per_partition + batches));
  for (unsigned q = 0; q < partition_count; ++q) {
    // Every 37th key is spot-checked for its writer's value.
    for (std::size_t n = 0; n < per_partition; n += 37) {
      EXPECT_EQ(s.get(key_in(q, n)), long_text(std::to_string(q) + ":" + std::to_string(n)));
    }
  }
}

}  // namespace
}  // namespace vk
