// Tests of the locked monotonic hash stores through their operations tables:
// counters and counts of one-key writes, erase and clear beside staged
// participants, batches, allocation failures at every step (the store stays
// as it was and nothing is lost), held objects released only after the
// store lock is free, the participant slots and workers, and threads.
// Participants are staged by hand (the adapter slots are tested in
// participant_adapters_test.cpp).
#include "engine/hash/monotonic_locked_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "engine/common/host.h"
#include "engine/common/memory.h"
#include "engine/hash/hash_records.h"
#include "tests/engine/fake_host.h"
#include "tests/engine/store_test_text.h"
#include "tests/engine/watchdog.h"

namespace vk {
namespace {

using fake::FakeObject;

const OpsRecord& set_ops = hash_set_monotonic_locked_ops;
const OpsRecord& map_ops = hash_map_monotonic_locked_ops;

using test::key_text;
using test::long_key;
using test::long_text;
using test::long_value;
using test::str_key;
using test::str_value;
using test::value_text;

// One store with its guard; destroyed (and the guard drained) at scope end.
template <bool IsMap>
struct TestStore {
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
    drain_operation_guard(guard);
  }
  LockedMonotonicHashStore<IsMap>& store() { return *static_cast<LockedMonotonicHashStore<IsMap>*>(h); }
  MonotonicTable<ChainEntry<IsMap>>& table() { return store().table; }

  // The caller destroys what a write leaves in its records, as the Python
  // layer does.
  Status put(Key k) {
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
  bool contains(const Key& k) {
    const BoolResult r = ops.contains(h, k);
    EXPECT_EQ(r.status, success_k);
    return r.flag != 0;
  }
  std::uint64_t size() { return ops.size(h); }
  // The value's text, or "" with the status when absent or failed.
  std::string get(const Key& k, Status* status = nullptr) {
    ValueResult r = ops.get(&guard, h, k);
    if (status != nullptr) *status = r.status;
    const std::string out = r.status == success_k ? value_text(r.value) : "";
    destroy_value_result(r);
    return out;
  }
  ValueResult erase(const Key& k) { return ops.erase(&guard, h, k); }
  // Reads take their key by reference; these forms free a temporary one.
  bool contains(Key&& k) {
    const bool r = contains(static_cast<const Key&>(k));
    destroy_key(k);
    return r;
  }
  std::string get(Key&& k, Status* status = nullptr) {
    const std::string r = get(static_cast<const Key&>(k), status);
    destroy_key(k);
    return r;
  }
  ValueResult erase(Key&& k) {
    const ValueResult r = erase(static_cast<const Key&>(k));
    destroy_key(k);
    return r;
  }

  // Committed state read straight from the chains: key -> value text, and
  // the two counts; single-threaded use only.
  struct Snapshot {
    std::map<std::string, std::string> present;
    std::uint64_t committed;
    std::uint64_t erased;
    std::uint64_t chains;
    bool operator==(const Snapshot&) const = default;
  };
  Snapshot snapshot() {
    Snapshot s{{}, table().committed_keys, table().erased_keys, table().chains.live_count};
    table_for_each(table().chains, [&](ChainEntry<IsMap>& e, std::uint64_t) {
      const ChainEntry<IsMap>* v = &e;
      if (v->erased != 0) return;
      if constexpr (IsMap) {
        s.present[key_text(v->key)] = value_text(v->value);
      } else {
        s.present[key_text(v->key)] = "";
      }
    });
    return s;
  }
};

using SetStore = TestStore<false>;
using MapStore = TestStore<true>;

// A participant opened through txn_open and closed at scope end.
template <bool IsMap>
struct TestParticipant {
  TestStore<IsMap>& s;
  void* ph = nullptr;
  explicit TestParticipant(TestStore<IsMap>& store) : s(store) {
    const HandleResult r = s.ops.txn_open(s.h);
    EXPECT_EQ(r.status, success_k);
    ph = r.handle;
  }
  ~TestParticipant() { s.ops.txn_close(&s.guard, ph); }
  MonotonicParticipantState<IsMap>& state() {
    return static_cast<LockedMonotonicHashParticipant<IsMap>*>(ph)->state;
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
  // Staging by hand, as the stage adapter will: under the writer lock.
  Status stage() {
    WriteGuard lock(s.store().lock);
    return stage_monotonic_participant(state());
  }
  Status commit() {
    GuardPin pin(&s.guard);
    return IsMap ? commit_mav_hash_map(&pin, ph) : commit_mav_hash_set(&pin, ph);
  }
  Status unstage() {
    GuardPin pin(&s.guard);
    return IsMap ? unstage_mav_hash_map(&pin, ph) : unstage_mav_hash_set(&pin, ph);
  }
  // As the reset adapter will: the unstage under the lock, the clearing
  // (which drops the participant's values) after it.
  Status reset() {
    if (state().state == monotonic_participant_staged) {
      WriteGuard lock(s.store().lock);
      (void)unstage_monotonic_participant(state());
    }
    return reset_monotonic_participant(state());
  }
};

class MonotonicLockedStore : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset_fake_host(); handles_before_ = fake::live_handles(); }
  void TearDown() override {
    fake::reset_fake_host();
    EXPECT_EQ(fake::live_handles(), handles_before_);
  }
  std::int64_t handles_before_ = 0;
};

// --- one-key writes, counts and the records -------------------------------------

TEST_F(MonotonicLockedStore, FirstPutDrawsOneAndCallersKeyIsTaken) {
  SetStore s;
  EXPECT_EQ(s.size(), 0u);
  Key k = long_key(1);
  ASSERT_EQ(s.ops.put(&s.guard, s.h, k, nullptr), success_k);
  EXPECT_EQ(key_length(k), 0u) << "put takes the caller's key over";
  EXPECT_EQ(s.size(), 1u);
  Key probe = long_key(1);
  const TableIterator<SetChainEntry> it = table_find(s.table().chains, probe);
  ASSERT_FALSE(table_iterator_is_end(it));
  EXPECT_EQ(table_iterator_entry(it).seq, 1);
  EXPECT_EQ(table_iterator_entry(it).erased, 0u);
  EXPECT_EQ(s.table().stamp_counter.load(), 1u);
  EXPECT_TRUE(s.contains(probe));

  // A second put of the member overwrites in place: one version, size 1.
  ASSERT_EQ(s.put(long_key(1)), success_k);
  EXPECT_EQ(s.size(), 1u);
  EXPECT_EQ(s.table().chains.live_count, 1u);

  // Erase reads the key only, answers the integer 0 and leaves no version.
  ValueResult r = s.erase(probe);
  EXPECT_EQ(r.status, success_k);
  EXPECT_EQ(value_kind(r.value), value_kind_int);
  EXPECT_EQ(r.value.payload.i, 0);
  EXPECT_EQ(key_text(probe), long_text("key-1"));
  EXPECT_EQ(s.size(), 0u);
  EXPECT_EQ(s.table().chains.live_count, 0u);
  EXPECT_EQ(s.erase(probe).status, key_not_found_k);
  EXPECT_FALSE(s.contains(probe));
  destroy_key(probe);
}

TEST_F(MonotonicLockedStore, MapPutGetEraseSetdefault) {
  MapStore s;
  ASSERT_EQ(s.put(long_key(1), long_value("one")), success_k);
  ASSERT_EQ(s.put(make_int_key(2), make_int64_variant(2)), success_k);
  ASSERT_EQ(s.put(long_key(1), long_value("uno")), success_k);
  EXPECT_EQ(s.size(), 2u);
  Key k1 = long_key(1);
  EXPECT_EQ(s.get(k1), long_text("uno"));
  Status st;
  EXPECT_EQ(s.get(long_key(3), &st), "");
  EXPECT_EQ(st, key_not_found_k);

  // setdefault: present -> stored value, default left with the caller;
  // absent -> stored.
  Value d = long_value("ignored");
  ValueResult r = s.ops.setdefault(&s.guard, s.h, k1, d);
  EXPECT_EQ(value_text(d), long_text("ignored"));
  destroy_value(d);
  ASSERT_EQ(r.status, success_k);
  EXPECT_EQ(value_text(r.value), long_text("uno"));
  destroy_value_result(r);
  Key k4 = long_key(4);
  Value d4 = long_value("four");
  r = s.ops.setdefault(&s.guard, s.h, k4, d4);
  ASSERT_EQ(r.status, success_k);
  EXPECT_EQ(value_text(r.value), long_text("four"));
  EXPECT_EQ(key_text(k4), long_text("key-4")) << "setdefault only reads the key";
  destroy_value_result(r);
  EXPECT_EQ(s.get(k4), long_text("four"));
  EXPECT_EQ(s.size(), 3u);

  r = s.erase(k1);
  ASSERT_EQ(r.status, success_k);
  EXPECT_EQ(value_text(r.value), long_text("uno"));
  destroy_value_result(r);
  EXPECT_EQ(s.size(), 2u);
  EXPECT_FALSE(s.contains(k1));
  destroy_key(k1);
  destroy_key(k4);
}

TEST_F(MonotonicLockedStore, RecordsAreTheDefaultHashStores) {
  EXPECT_EQ(choose_ops_record(kind_hash_set, 0, false), &set_ops);
  EXPECT_EQ(choose_ops_record(kind_hash_map, 0, false), &map_ops);
  EXPECT_TRUE(slot_filled(set_ops, slot_add_batch));
  EXPECT_TRUE(slot_filled(map_ops, slot_put_batch));
  EXPECT_TRUE(slot_filled(map_ops, slot_traverse));
}

// A one-key write over a committed erase marker makes the key present again,
// and one into a key with only a staged version only adds the committed one.
TEST_F(MonotonicLockedStore, WriteBesideMarkersAndPendingVersions) {
  MapStore s;
  ASSERT_EQ(s.put(long_key(1), long_value("v")), success_k);
  {
    TestParticipant<true> p(s);
    Key k = long_key(1);
    ASSERT_EQ(s.ops.txn_erase(&s.guard, p.ph, k), success_k);
    ASSERT_EQ(p.stage(), success_k);
    ASSERT_EQ(p.commit(), success_k);
    destroy_key(k);
  }
  EXPECT_EQ(s.size(), 0u);
  EXPECT_EQ(s.table().erased_keys, 1u);
  ValueResult r = s.erase(long_key(1));  // a marker is absent
  EXPECT_EQ(r.status, key_not_found_k);
  ASSERT_EQ(s.put(long_key(1), long_value("back")), success_k);
  EXPECT_EQ(s.table().erased_keys, 0u);
  EXPECT_EQ(s.table().committed_keys, 1u);
  EXPECT_EQ(s.size(), 1u);

  TestParticipant<true> p(s);
  ASSERT_EQ(p.put(long_key(2), long_value("pending")), success_k);
  ASSERT_EQ(p.stage(), success_k);
  EXPECT_FALSE(s.contains(long_key(2)));
  ASSERT_EQ(s.put(long_key(2), long_value("direct")), success_k);
  EXPECT_EQ(s.get(long_key(2)), long_text("direct"));
  EXPECT_EQ(s.size(), 2u);
  // The participant publishes last and wins; the key counts once.
  ASSERT_EQ(p.commit(), success_k);
  EXPECT_EQ(s.get(long_key(2)), long_text("pending"));
  EXPECT_EQ(s.size(), 2u);
}

// --- clear and erase beside a staged participant ---------------------------------

TEST_F(MonotonicLockedStore, ClearIsRefusedWhileStagedThenCountersContinue) {
  for (int ending = 0; ending < 3; ++ending) {
    SCOPED_TRACE(ending);
    SetStore s;
    ASSERT_EQ(s.put(long_key(1)), success_k);
    TestParticipant<false> p(s);
    ASSERT_EQ(p.put(long_key(2)), success_k);
    ASSERT_EQ(p.stage(), success_k);
    const auto before = s.snapshot();
    EXPECT_EQ(s.ops.clear(&s.guard, s.h), operation_not_permitted_k);
    EXPECT_EQ(s.snapshot(), before);
    if (ending == 0) {
      ASSERT_EQ(p.commit(), success_k);
    }
    if (ending == 1) {
      ASSERT_EQ(p.unstage(), success_k);
    }
    if (ending == 2) {
      ASSERT_EQ(p.reset(), success_k);
    }
    ASSERT_EQ(s.ops.clear(&s.guard, s.h), success_k);
    EXPECT_EQ(s.size(), 0u);
    EXPECT_EQ(s.table().chains.live_count, 0u);
    const std::uint64_t seq = s.table().seq_counter.load();
    const std::uint64_t stamp = s.table().stamp_counter.load();
    ASSERT_EQ(s.put(long_key(3)), success_k);
    Key k = long_key(3);
    const SetChainEntry& head = table_iterator_entry(table_find(s.table().chains, k));
    EXPECT_EQ(head.seq, static_cast<SequenceNumber>(seq + 1));
    EXPECT_EQ(s.table().stamp_counter.load(), static_cast<std::uint64_t>(stamp + 1));
    destroy_key(k);
  }
}

TEST_F(MonotonicLockedStore, EraseKeepsAStagedVersion) {
  MapStore s;
  ASSERT_EQ(s.put(long_key(1), long_value("old")), success_k);
  TestParticipant<true> p(s);
  ASSERT_EQ(p.put(long_key(1), long_value("new")), success_k);
  ASSERT_EQ(p.stage(), success_k);
  Key k = long_key(1);
  ValueResult r = s.erase(k);
  ASSERT_EQ(r.status, success_k);
  EXPECT_EQ(value_text(r.value), long_text("old"));
  destroy_value_result(r);
  EXPECT_EQ(s.size(), 0u);
  EXPECT_FALSE(s.contains(k));
  EXPECT_TRUE(table_iterator_is_end(table_find(s.table().chains, k)));
  EXPECT_EQ(s.table().staged.live_count, 1u) << "the staged version stays";
  EXPECT_EQ(s.erase(k).status, key_not_found_k);
  ASSERT_EQ(p.commit(), success_k);
  EXPECT_EQ(s.get(k), long_text("new"));
  EXPECT_EQ(s.size(), 1u);
  destroy_key(k);
}

// --- batches -----------------------------------------------------------------------

TEST_F(MonotonicLockedStore, Batches) {
  SetStore set;
  EXPECT_EQ(set.ops.add_batch(&set.guard, set.h, nullptr, 0), success_k);
  EXPECT_EQ(set.table().seq_counter.load(), 0u) << "an empty batch opens no participant";

  Key keys[] = {long_key(1), long_key(2), long_key(1)};
  ASSERT_EQ(set.ops.add_batch(&set.guard, set.h, keys, 3), success_k);
  // The last element of each key is written in; the earlier duplicate stays
  // with the caller.
  EXPECT_EQ(key_text(keys[0]), long_text("key-1"));
  EXPECT_EQ(key_length(keys[1]), 0u);
  EXPECT_EQ(key_length(keys[2]), 0u);
  for (Key& k : keys) destroy_key(k);
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(set.table().stamp_counter.load(), 1u) << "one stamp for the whole batch";

  MapStore map;
  ASSERT_EQ(map.put(long_key(2), long_value("kept?")), success_k);
  KeyValuePair pairs[] = {{long_key(1), long_value("first")},
                          {long_key(2), long_value("second")},
                          {long_key(1), long_value("later")}};
  ASSERT_EQ(map.ops.put_batch(&map.guard, map.h, pairs, 3), success_k);
  // What is left for the caller: the earlier duplicate whole, the value the
  // batch overwrote (key 2's entry keeps its own key), nothing of key 1's
  // new entry.
  EXPECT_EQ(value_text(pairs[0].value), long_text("first"));
  EXPECT_EQ(key_text(pairs[1].key), long_text("key-2"));
  EXPECT_EQ(value_text(pairs[1].value), long_text("kept?"));
  EXPECT_EQ(key_length(pairs[2].key), 0u);
  EXPECT_EQ(value_length(pairs[2].value), 0u);
  for (KeyValuePair& p : pairs) destroy_pair(p);
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.get(long_key(1)), long_text("later"));
  EXPECT_EQ(map.get(long_key(2)), long_text("second"));
  // A map that never held an object needs no room to defer releases: a
  // large batch must not leave a queue of its size behind on the guard.
  EXPECT_EQ(map.guard.deferred_capacity, 0u);
  EXPECT_EQ(map.table().chains.live_count, 2u);
}

// --- allocation failures -------------------------------------------------------------

// Runs op against a fresh store built by setup, failing the n-th allocation
// after op calls arm() (once its inputs are built) for n = 1, 2, ... until op
// succeeds. Every failure must answer 12 and leave the committed state as it
// was. teardown runs before each store is destroyed.
struct Arm {
  std::uint64_t n;
  void operator()() const { fail_allocation_after(n); }
};

template <bool IsMap, class Setup, class Op, class Teardown>
void sweep_allocation_failures(Setup&& setup, Op&& op, Teardown&& teardown) {
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    ASSERT_LT(n, 200u) << "the operation never succeeded";
    TestStore<IsMap> s;
    setup(s);
    const auto before = s.snapshot();
    const Status st = op(s, Arm{n});
    fail_allocation_after(0);
    const auto after = s.snapshot();
    teardown(s);
    if (st == success_k) {
      EXPECT_GT(n, 1u) << "the operation never allocated";
      EXPECT_NE(after, before);
      return;
    }
    EXPECT_EQ(st, out_of_memory_heap_k);
    EXPECT_EQ(after, before);
  }
}
template <bool IsMap, class Setup, class Op>
void sweep_allocation_failures(Setup&& setup, Op&& op) {
  sweep_allocation_failures<IsMap>(setup, op, [](TestStore<IsMap>&) {});
}

// A map filled to its load limit: the next new key needs growth.
void fill_to_load_limit(MapStore& s, int keys = 24) {
  for (int i = 0; i < keys; ++i) ASSERT_EQ(s.put(long_key(i), long_value("v")), success_k);
  ASSERT_EQ(s.table().chains.capacity, 32u);
}

// Key 30 is new (the table must grow); key 100 has only a staged version,
// whose kept room its committed version must not take (the table grows).
TEST_F(MonotonicLockedStore, AllocationFailureInPutChangesNothing) {
  for (const int key : {30, 100}) {
    SCOPED_TRACE(key);
    void* ph = nullptr;
    sweep_allocation_failures<true>(
        [&](MapStore& s) {
          fill_to_load_limit(s, key == 100 ? 23 : 24);
          if (key != 100) return;
          ph = s.ops.txn_open(s.h).handle;
          Key k = long_key(100);
          Value v = long_value("pending");
          ASSERT_EQ(s.ops.txn_put(&s.guard, ph, k, &v), success_k);
          destroy_key(k);
          destroy_value(v);
          WriteGuard lock(s.store().lock);
          ASSERT_EQ(stage_monotonic_participant(
                        static_cast<LockedMonotonicHashMapParticipant*>(ph)->state),
                    success_k);
        },
        [&](MapStore& s, Arm arm) {
          Key k = long_key(key);
          Value v = long_value("new");
          arm();
          const Status st = s.ops.put(&s.guard, s.h, k, &v);
          fail_allocation_after(0);
          if (st == success_k) {
            EXPECT_EQ(value_length(v), 0u);
          } else {
            EXPECT_EQ(key_text(k), long_text("key-" + std::to_string(key)));
            EXPECT_EQ(value_text(v), long_text("new"));
          }
          destroy_key(k);
          destroy_value(v);
          return st;
        },
        [&](MapStore& s) {
          s.ops.txn_close(&s.guard, ph);
          ph = nullptr;
        });
  }
}

TEST_F(MonotonicLockedStore, AllocationFailureInSetdefaultChangesNothing) {
  sweep_allocation_failures<true>([](MapStore& s) { fill_to_load_limit(s); }, [](MapStore& s, Arm arm) {
    Key k = long_key(50);
    Value d = long_value("default");
    arm();
    ValueResult r = s.ops.setdefault(&s.guard, s.h, k, d);
    fail_allocation_after(0);
    const Status st = r.status;
    if (st == success_k) {
      EXPECT_EQ(value_text(r.value), long_text("default"));
      EXPECT_EQ(value_length(d), 0u);
    } else {
      EXPECT_EQ(value_text(d), long_text("default"));
    }
    destroy_value(d);
    destroy_value_result(r);
    destroy_key(k);
    return st;
  });
}

TEST_F(MonotonicLockedStore, AllocationFailureInBatchChangesNothing) {
  sweep_allocation_failures<true>([](MapStore& s) { fill_to_load_limit(s); }, [](MapStore& s, Arm arm) {
    KeyValuePair pairs[] = {{long_key(3), long_value("over")},
                            {long_key(40), long_value("new")},
                            {long_key(41), long_value("new")}};
    arm();
    const Status st = s.ops.put_batch(&s.guard, s.h, pairs, 3);
    fail_allocation_after(0);
    if (st != success_k) {
      EXPECT_EQ(value_text(pairs[0].value), long_text("over"));
      EXPECT_EQ(key_text(pairs[2].key), long_text("key-41"));
    }
    for (KeyValuePair& p : pairs) destroy_pair(p);
    return st;
  });
  sweep_allocation_failures<false>([](SetStore& s) { ASSERT_EQ(s.put(long_key(1)), success_k); },
                                   [](SetStore& s, Arm arm) {
                                     Key keys[] = {long_key(1), long_key(2), long_key(3)};
                                     arm();
                                     const Status st = s.ops.add_batch(&s.guard, s.h, keys, 3);
                                     fail_allocation_after(0);
                                     if (st != success_k) {
                                       EXPECT_EQ(key_text(keys[2]), long_text("key-3"));
                                     }
                                     for (Key& k : keys) destroy_key(k);
                                     return st;
                                   });
}

// A removed value that cannot be copied out is not lost: the key stays.
TEST_F(MonotonicLockedStore, EraseWhoseValueCopyFailsKeepsTheKey) {
  MapStore s;
  ASSERT_EQ(s.put(long_key(1), long_value("precious")), success_k);
  Key k = long_key(1);
  fail_all_allocations(true);
  ValueResult r = s.erase(k);
  Status got;
  const std::string during = s.get(k, &got);
  fail_all_allocations(false);
  EXPECT_EQ(r.status, out_of_memory_heap_k);
  EXPECT_EQ(got, out_of_memory_heap_k);
  EXPECT_EQ(during, "");
  EXPECT_EQ(s.size(), 1u);
  EXPECT_EQ(s.get(k), long_text("precious"));
  r = s.erase(k);
  ASSERT_EQ(r.status, success_k);
  EXPECT_EQ(value_text(r.value), long_text("precious"));
  destroy_value_result(r);
  destroy_key(k);
}

TEST_F(MonotonicLockedStore, CreateAndOpenFailCleanly) {
  fail_all_allocations(true);
  const HandleResult r = set_ops.create(&key_layouts[0]);
  fail_all_allocations(false);
  EXPECT_EQ(r.status, out_of_memory_heap_k);
  EXPECT_EQ(r.handle, nullptr);
  SetStore s;
  fail_all_allocations(true);
  const HandleResult p = s.ops.txn_open(s.h);
  fail_all_allocations(false);
  EXPECT_EQ(p.status, out_of_memory_heap_k);
  EXPECT_EQ(p.handle, nullptr);
}

// --- held objects ----------------------------------------------------------------------

struct HookContext {
  MapStore* store;
  int calls = 0;
};

// An object whose deallocation reads the store through its get slot, as a
// Python __del__ may: run under the store's writer lock, it would deadlock.
void read_store_on_delete(FakeObject*, void* arg) {
  auto* ctx = static_cast<HookContext*>(arg);
  ++ctx->calls;
  // An integer key: the hook may run while allocations are made to fail.
  const Key k = make_int_key(1);
  ValueResult r = map_ops.get(&ctx->store->guard, ctx->store->h, k);
  destroy_value_result(r);
  read_lock(ctx->store->store().lock);
  read_unlock(ctx->store->store().lock);
}

Value held(FakeObject& o, MapStore& s) {
  o.refs += 1;  // the reference the store will own
  return make_held_object(&o, &s.guard);
}

TEST_F(MonotonicLockedStore, HeldObjectsAreDroppedAfterTheLockIsReleased) {
  test::run_with_watchdog([] {
    MapStore s;
    HookContext ctx{&s};
    FakeObject a;
    FakeObject b;
    FakeObject c;
    a.refs = 0;  // only the store's reference will keep it
    a.on_delete = read_store_on_delete;
    a.arg = &ctx;
    ASSERT_EQ(s.put(long_key(1), held(a, s)), success_k);
    ASSERT_EQ(s.put(long_key(1), held(b, s)), success_k);  // overwrite drops a
    EXPECT_EQ(a.deleted, 1);
    EXPECT_EQ(ctx.calls, 1);
    EXPECT_EQ(b.refs, 2);

    // setdefault of a present key leaves the unused default with the caller.
    c.refs = 0;
    c.on_delete = read_store_on_delete;
    c.arg = &ctx;
    Key k = long_key(1);
    Value d = held(c, s);
    ValueResult r = s.ops.setdefault(&s.guard, s.h, k, d);
    ASSERT_EQ(r.status, success_k);
    EXPECT_EQ(r.value.payload.object, &b);
    destroy_value_result(r);
    EXPECT_EQ(c.deleted, 0);
    destroy_value(d);
    EXPECT_EQ(c.deleted, 1);
    EXPECT_EQ(ctx.calls, 2);

    // erase hands b's reference out; clear drops the rest after the lock.
    r = s.erase(k);
    ASSERT_EQ(r.status, success_k);
    EXPECT_EQ(r.value.payload.object, &b);
    EXPECT_EQ(b.refs, 2);
    destroy_value_result(r);
    EXPECT_EQ(b.refs, 1);
    FakeObject e;
    e.refs = 0;
    e.on_delete = read_store_on_delete;
    e.arg = &ctx;
    ASSERT_EQ(s.put(long_key(2), held(e, s)), success_k);
    ASSERT_EQ(s.ops.clear(&s.guard, s.h), success_k);
    EXPECT_EQ(e.deleted, 1);
    EXPECT_EQ(ctx.calls, 3);
    destroy_key(k);
  });
}

TEST_F(MonotonicLockedStore, ReferenceCountsReturnToBaseline) {
  FakeObject o[6];
  {
    MapStore s;
    ASSERT_EQ(s.put(long_key(0), held(o[0], s)), success_k);
    ASSERT_EQ(s.put(long_key(0), held(o[1], s)), success_k);     // overwrite
    ASSERT_EQ(s.put(long_key(1), held(o[2], s)), success_k);
    ValueResult r = s.erase(long_key(1));                        // erase
    destroy_value_result(r);
    KeyValuePair pairs[] = {{long_key(2), held(o[3], s)}, {long_key(2), held(o[4], s)}};
    ASSERT_EQ(s.ops.put_batch(&s.guard, s.h, pairs, 2), success_k);  // duplicate in a batch
    for (KeyValuePair& p : pairs) destroy_pair(p);
    {
      TestParticipant<true> p(s);  // staged, then closed: its version goes
      ASSERT_EQ(p.put(long_key(5), held(o[5], s)), success_k);
      ASSERT_EQ(p.stage(), success_k);
    }
    EXPECT_EQ(o[0].refs, 1);
    EXPECT_EQ(o[2].refs, 1);
    EXPECT_EQ(o[3].refs, 1);
    EXPECT_EQ(o[5].refs, 1);
    EXPECT_EQ(o[1].refs, 2);
    EXPECT_EQ(o[4].refs, 2);
  }  // destroy
  for (const FakeObject& x : o) {
    EXPECT_EQ(x.refs, 1);
    EXPECT_EQ(x.deleted, 0);
  }
}

int record_visit(void* object, void* arg) {
  static_cast<std::vector<void*>*>(arg)->push_back(object);
  return 0;
}
int stop_visit(void*, void* arg) { return ++*static_cast<int*>(arg) == 1 ? 7 : 9; }

TEST_F(MonotonicLockedStore, TraverseVisitsCommittedObjectsOnly) {
  FakeObject committed, staged, pending, second;
  MapStore s;
  std::vector<void*> seen;
  {
    TestParticipant<true> only_pending(s);
    ASSERT_EQ(only_pending.put(long_key(1), held(staged, s)), success_k);
    ASSERT_EQ(only_pending.stage(), success_k);
    EXPECT_EQ(s.ops.traverse(s.h, record_visit, &seen), 0);
    EXPECT_TRUE(seen.empty()) << "a map whose only versions are pending";

    ASSERT_EQ(s.put(long_key(2), held(committed, s)), success_k);
    ASSERT_EQ(s.put(make_int_key(3), long_value("scalar")), success_k);
    TestParticipant<true> open(s);
    ASSERT_EQ(open.put(long_key(4), held(pending, s)), success_k);
    EXPECT_EQ(s.ops.traverse(s.h, record_visit, &seen), 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], &committed);
  }
  ASSERT_EQ(s.put(long_key(5), held(second, s)), success_k);
  int calls = 0;
  EXPECT_EQ(s.ops.traverse(s.h, stop_visit, &calls), 7);
  EXPECT_EQ(calls, 1) << "no object is visited after a non-zero answer";
}

// --- participant slots and workers ------------------------------------------------------

TEST_F(MonotonicLockedStore, ParticipantReadsWritesAndErases) {
  MapStore s;
  ASSERT_EQ(s.put(long_key(1), long_value("one")), success_k);
  ASSERT_EQ(s.put(long_key(2), long_value("two")), success_k);
  TestParticipant<true> p(s);
  Key k1 = long_key(1), k2 = long_key(2), k3 = long_key(3);
  auto txn_get = [&](const Key& k) {
    ValueResult r = s.ops.txn_get(&s.guard, p.ph, k);
    const std::string out = r.status == success_k ? value_text(r.value) : "<" + std::to_string(r.status) + ">";
    destroy_value_result(r);
    return out;
  };
  auto txn_contains = [&](const Key& k) { return s.ops.txn_contains(p.ph, k).flag != 0; };

  EXPECT_EQ(txn_get(k1), long_text("one"));
  EXPECT_EQ(txn_get(k3), "<2>");
  ASSERT_EQ(p.put(long_key(1), long_value("mine")), success_k);
  EXPECT_EQ(txn_get(k1), long_text("mine"));
  EXPECT_EQ(s.get(k1), long_text("one")) << "pending writes stay private";
  ASSERT_EQ(s.ops.txn_erase(&s.guard, p.ph, k2), success_k);
  EXPECT_FALSE(txn_contains(k2));
  EXPECT_EQ(txn_get(k2), "<2>");
  EXPECT_EQ(s.ops.txn_erase(&s.guard, p.ph, k2), key_not_found_k) << "own erase marker";
  EXPECT_EQ(s.ops.txn_erase(&s.guard, p.ph, k3), key_not_found_k);
  EXPECT_EQ(key_text(k2), long_text("key-2")) << "txn_erase only reads the key";

  EXPECT_EQ(p.commit(), operation_not_permitted_k) << "not staged";
  EXPECT_EQ(p.unstage(), operation_not_permitted_k);
  ASSERT_EQ(p.stage(), success_k);
  EXPECT_EQ(p.put(long_key(9), long_value("late")), operation_not_permitted_k);
  EXPECT_EQ(s.ops.txn_erase(&s.guard, p.ph, k1), operation_not_permitted_k);
  EXPECT_EQ(s.ops.txn_erase(&s.guard, p.ph, k3), key_not_found_k);
  EXPECT_EQ(s.size(), 2u);

  // Unstage returns everything to the participant; staging again and
  // committing publishes it with one stamp.
  ASSERT_EQ(p.unstage(), success_k);
  EXPECT_EQ(txn_get(k1), long_text("mine"));
  EXPECT_EQ(s.snapshot().present.size(), 2u);
  ASSERT_EQ(p.stage(), success_k);
  const std::uint64_t stamp = s.table().stamp_counter.load();
  ASSERT_EQ(p.commit(), success_k);
  EXPECT_EQ(s.table().stamp_counter.load(), stamp + 1);
  EXPECT_EQ(s.get(k1), long_text("mine"));
  EXPECT_FALSE(s.contains(k2));
  EXPECT_EQ(s.size(), 1u);
  EXPECT_EQ(p.state().state, monotonic_participant_open);
  for (Key* k : {&k1, &k2, &k3}) destroy_key(*k);
}

TEST_F(MonotonicLockedStore, WatchesAreCheckedAtCommit) {
  struct Case {
    const char* name;
    bool present_at_watch;
    int between;  // 0 nothing, 1 put, 2 put then erase, 3 erase, 4 erase then put
    Status expected;
  };
  const Case cases[] = {
      {"absent, still absent", false, 0, success_k},
      {"absent, then added", false, 1, read_conflict_k},
      {"absent, added and erased again", false, 2, success_k},
      {"present, unchanged", true, 0, success_k},
      {"present, added again (which changes nothing)", true, 1, success_k},
      {"present, erased", true, 3, read_conflict_k},
      {"present, erased and added again", true, 4, read_conflict_k},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetStore s;
    if (c.present_at_watch) {
      ASSERT_EQ(s.put(long_key(1)), success_k);
    }
    TestParticipant<false> p(s);
    ASSERT_EQ(p.put(long_key(2)), success_k);
    ASSERT_EQ(p.stage(), success_k);
    Key k = long_key(1);
    ASSERT_EQ(s.ops.txn_watch(p.ph, k), success_k) << "a staged participant still watches";
    if (c.between == 1 || c.between == 2) {
      ASSERT_EQ(s.put(long_key(1)), success_k);
    }
    if (c.between == 2 || c.between == 3 || c.between == 4) {
      ASSERT_EQ(s.erase(k).status, success_k);
    }
    if (c.between == 4) {
      ASSERT_EQ(s.put(long_key(1)), success_k);
    }
    const auto before = s.snapshot();
    EXPECT_EQ(p.commit(), c.expected);
    if (c.expected != success_k) {
      EXPECT_EQ(s.snapshot(), before);
      EXPECT_EQ(p.state().state, monotonic_participant_staged);
    } else {
      EXPECT_TRUE(s.contains(long_key(2)));
    }
    destroy_key(k);
  }

  // A watch that saw an erase marker holds once the marker has gone.
  SetStore s;
  ASSERT_EQ(s.put(long_key(1)), success_k);
  {
    TestParticipant<false> eraser(s);
    Key k = long_key(1);
    ASSERT_EQ(s.ops.txn_erase(&s.guard, eraser.ph, k), success_k);
    ASSERT_EQ(eraser.stage(), success_k);
    ASSERT_EQ(eraser.commit(), success_k);
    destroy_key(k);
  }
  TestParticipant<false> p(s);
  Key k = long_key(1);
  ASSERT_EQ(s.ops.txn_watch(p.ph, k), success_k);
  EXPECT_EQ(p.state().watches.data[0].observed_erased, 1);
  EXPECT_NE(p.state().watches.data[0].observed_seq, 0);
  {
    TestParticipant<false> again(s);  // publishes the member, then it is erased
    ASSERT_EQ(again.put(long_key(1)), success_k);
    ASSERT_EQ(again.stage(), success_k);
    ASSERT_EQ(again.commit(), success_k);
  }
  ASSERT_EQ(s.erase(k).status, success_k);
  EXPECT_EQ(s.table().chains.live_count, 0u);
  ASSERT_EQ(p.stage(), success_k);
  EXPECT_EQ(p.commit(), success_k);
  destroy_key(k);
}

TEST_F(MonotonicLockedStore, ClosingAStagedParticipantUndoesItsStage) {
  MapStore s;
  ASSERT_EQ(s.put(long_key(1), long_value("one")), success_k);
  const auto before = s.snapshot();
  {
    TestParticipant<true> p(s);
    ASSERT_EQ(p.put(long_key(1), long_value("x")), success_k);
    ASSERT_EQ(p.put(long_key(2), long_value("y")), success_k);
    ASSERT_EQ(p.stage(), success_k);
    EXPECT_EQ(s.table().staged.live_count, 2u);
  }
  EXPECT_EQ(s.snapshot(), before);
  EXPECT_EQ(s.table().staged.live_count, 0u) << "closing takes every staged version back";
}

// No slot may drop a held object while its thread holds the store lock, not
// even when the guard's queue cannot grow: the object's deallocation may
// re-enter the store (here it reads it, which would deadlock) or find it
// half-changed. Each operation replaces or removes an object whose last
// reference the store holds, with the n-th allocation failing for n = 1, 2,
// ... (the queue's growth included) until the operation succeeds.
struct LockSpy {
  MapStore* store = nullptr;
  int drops = 0;
  int drops_under_lock = 0;
};

void spy_on_delete(FakeObject*, void* arg) {
  auto* spy = static_cast<LockSpy*>(arg);
  ++spy->drops;
  if (spy->store->store().lock.word.load() != 0) ++spy->drops_under_lock;
  const Key k = make_int_key(1);
  ValueResult r = map_ops.get(&spy->store->guard, spy->store->h, k);
  destroy_value_result(r);
}

TEST_F(MonotonicLockedStore, NoHeldObjectIsDroppedUnderTheStoreLock) {
  // Each op builds its inputs, then arms the failure.
  using Op = Status (*)(MapStore&, Arm, Value fresh);
  struct Case {
    const char* name;
    Op op;
  };
  const Case cases[] = {
      {"put over it",
       [](MapStore& s, Arm arm, Value fresh) {
         Key k = long_key(1);
         Value v = fresh;
         arm();
         const Status st = s.ops.put(&s.guard, s.h, k, &v);
         destroy_key(k);
         destroy_value(v);
         return st;
       }},
      {"batch over it",
       [](MapStore& s, Arm arm, Value fresh) {
         KeyValuePair pairs[] = {{long_key(1), fresh}, {long_key(7), long_value("seven")}};
         arm();
         const Status st = s.ops.put_batch(&s.guard, s.h, pairs, 2);
         for (KeyValuePair& p : pairs) destroy_pair(p);
         return st;
       }},
      {"clear",
       [](MapStore& s, Arm arm, Value fresh) {
         destroy_value(fresh);
         arm();
         return s.ops.clear(&s.guard, s.h);
       }},
      {"erase",
       [](MapStore& s, Arm arm, Value fresh) {
         destroy_value(fresh);
         Key k = long_key(1);
         arm();
         ValueResult r = s.erase(k);
         destroy_key(k);
         destroy_value_result(r);
         return r.status;
       }},
      {"participant published over it",
       [](MapStore& s, Arm arm, Value fresh) {
         TestParticipant<true> p(s);
         Key k = long_key(1);
         Value v = fresh;
         arm();
         Status st = s.ops.txn_put(&s.guard, p.ph, k, &v);
         destroy_key(k);
         destroy_value(v);
         if (st == success_k) st = p.stage();
         if (st == success_k) st = p.commit();
         release_retired_values(p.state());
         return st;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::run_with_watchdog([&] {
      for (std::uint64_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        ASSERT_LT(n, 200u);
        // The objects outlive the store, whose teardown drops them silently.
        LockSpy spy;
        FakeObject o;
        FakeObject replacement;
        MapStore s;
        spy.store = &s;
        o.refs = 0;  // the store's reference is the only one
        o.on_delete = spy_on_delete;
        o.arg = &spy;
        ASSERT_EQ(s.put(long_key(1), held(o, s)), success_k);
        // The replacement is an object too: a refused operation must not
        // drop it under the lock either.
        replacement.on_delete = spy_on_delete;
        replacement.arg = &spy;
        const Status st = c.op(s, Arm{n}, make_held_object(&replacement, &s.guard));
        fail_allocation_after(0);
        EXPECT_EQ(spy.drops_under_lock, 0);
        const int deleted = o.deleted;
        o.on_delete = nullptr;
        replacement.on_delete = nullptr;
        if (st == success_k) {
          EXPECT_EQ(deleted, 1);
          break;
        }
        EXPECT_EQ(st, out_of_memory_heap_k);
        EXPECT_EQ(deleted, 0) << "a refused operation keeps the object";
      }
    });
  }
}

// Closing a staged participant takes its versions back under the lock and
// drops them after it, even with no memory to defer anything.
TEST_F(MonotonicLockedStore, ClosingWithoutRoomToDeferDropsNothingUnderTheLock) {
  test::run_with_watchdog([] {
    FakeObject o;
    MapStore s;
    HookContext ctx{&s};
    o.refs = 0;
    o.on_delete = read_store_on_delete;
    o.arg = &ctx;
    TestParticipant<true> p(s);
    ASSERT_EQ(p.put(long_key(3), held(o, s)), success_k);
    ASSERT_EQ(p.stage(), success_k);
    fail_all_allocations(true);
    s.ops.txn_close(&s.guard, p.ph);
    fail_all_allocations(false);
    p.ph = nullptr;
    EXPECT_EQ(o.deleted, 1);
    EXPECT_EQ(ctx.calls, 1);
    EXPECT_EQ(s.table().chains.live_count, 0u);
  });
}

// --- threads -----------------------------------------------------------------------------

TEST_F(MonotonicLockedStore, ConcurrentSetdefaultHasOneWinner) {
  MapStore s;
  std::vector<std::string> got(8);
  test::run_threads_with_watchdog(8, [&](int i) {
    Key k = long_key(1);
    Value d = long_value("from-" + std::to_string(i));
    ValueResult r = s.ops.setdefault(&s.guard, s.h, k, d);
    ASSERT_EQ(r.status, success_k);
    got[static_cast<std::size_t>(i)] = value_text(r.value);
    destroy_value_result(r);
    destroy_value(d);
    destroy_key(k);
  });
  for (const std::string& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(s.get(long_key(1)), got[0]);
  EXPECT_EQ(s.size(), 1u);
}

TEST_F(MonotonicLockedStore, ConcurrentDisjointWritersLoseNothing) {
  constexpr int per_thread = 500;
  MapStore s;
  test::run_threads_with_watchdog(8, [&](int t) {
    for (int i = 0; i < per_thread; ++i) {
      const int n = t * per_thread + i;
      if (i % 50 == 0) {
        KeyValuePair pairs[] = {{long_key(100000 + n), long_value("b")}};
        ASSERT_EQ(s.ops.put_batch(&s.guard, s.h, pairs, 1), success_k);
        destroy_pair(pairs[0]);
      }
      ASSERT_EQ(s.put(long_key(n), long_value(std::to_string(n))), success_k);
    }
  });
  EXPECT_EQ(s.size(), 8u * per_thread + 8u * (per_thread / 50));
  for (int n = 0; n < 8 * per_thread; ++n) {
    EXPECT_EQ(s.get(long_key(n)), long_text(std::to_string(n)));
  }
}

TEST_F(MonotonicLockedStore, ReadersAndWritersMixed) {
  MapStore s;
  std::atomic<int> writers_done{0};
  test::run_threads_with_watchdog(6, [&](int t) {
    if (t < 3) {
      for (int i = 0; i < 400; ++i) {
        const int n = i % 40;
        ASSERT_EQ(s.put(long_key(n), long_value(std::to_string(t))), success_k);
        ValueResult r = s.erase(long_key((n + 7) % 40));
        destroy_value_result(r);
        if (i % 100 == 99) {
          Key k = long_key(n);
          Value d = long_value("d");
          ValueResult sd = s.ops.setdefault(&s.guard, s.h, k, d);
          destroy_value_result(sd);
          destroy_value(d);
          destroy_key(k);
        }
      }
      writers_done.fetch_add(1);
    } else {
      std::uint64_t seen = 0;
      while (writers_done.load() < 3) {
        for (int n = 0; n < 40; ++n) {
          Key k = long_key(n);
          Status st;
          const std::string v = s.get(k, &st);
          EXPECT_TRUE(st == success_k || st == key_not_found_k);
          seen += s.contains(k) ? 1 : 0;
          EXPECT_LE(s.size(), 40u);
          destroy_key(k);
        }
      }
      (void)seen;
    }
  });
  EXPECT_LE(s.size(), 40u);
  EXPECT_EQ(s.size(), s.snapshot().present.size());
}

}  // namespace
}  // namespace vk
