// The non-blocking forms of the lock word and of the point slots: they never
// wait, they give up (140) with nothing changed while a writer holds or
// awaits the word, a write would have to grow the table or (stamped
// partitioned stores) cannot commit at once through the shared clock, and a
// caller that falls back to the blocking form on 140 loses nothing under
// contention.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/common/commit_clock.h"
#include "engine/common/lock_word.h"
#include "engine/common/memory.h"
#include "engine/common/partitions.h"
#include "engine/hash/hash_records.h"
#include "engine/hash/monotonic_locked_store.h"
#include "engine/ordered/monotonic_tree_store.h"
#include "engine/ordered/stamped_ordered_store.h"
#include "engine/ordered/ordered_records.h"
#include "tests/engine/fake_host.h"
#include "tests/engine/watchdog.h"

namespace vk {
namespace {

const OpsRecord& set_ops = hash_set_monotonic_locked_ops;
const OpsRecord& map_ops = hash_map_monotonic_locked_ops;

Key long_key(int i) {
  const std::string s = "try-key-" + std::to_string(i) + std::string(16, '.');
  Key k;
  EXPECT_EQ(make_string_key(key_kind_str, s.data(), s.size(), &k), success_k);
  return k;
}

TEST(TryLockWord, GivesUpOnlyWhereABlockingFormWouldWait) {
  LockWord w;
  ASSERT_TRUE(try_read_lock(w));
  ASSERT_TRUE(try_read_lock(w)) << "readers share the word";
  EXPECT_FALSE(try_write_lock(w)) << "readers that stay inside outlast the attempts";
  read_unlock(w);
  read_unlock(w);
  ASSERT_TRUE(try_write_lock(w));
  EXPECT_FALSE(try_read_lock(w));
  EXPECT_FALSE(try_write_lock(w));
  EXPECT_EQ(w.word.load(), lock_writer_bit) << "a failed attempt leaves the word as it was";
  write_unlock(w);

  // An announced writer holds new readers back, tried ones included.
  w.word.store(lock_waiter_unit);
  EXPECT_FALSE(try_read_lock(w));
  EXPECT_FALSE(try_write_lock(w));
  EXPECT_EQ(w.word.load(), lock_waiter_unit);
  w.word.store(0);
}

class TrySlots : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset_fake_host(); }
  void TearDown() override { fake::reset_fake_host(); }
};

// Every try form answers 140 while another thread holds the word as writer,
// and changes nothing; once the word is free they do what the blocking forms
// do.
TEST_F(TrySlots, EveryFormGivesUpWhileAWriterHoldsTheWord) {
  OperationGuard guard;
  void* h = map_ops.create(&key_layouts[0]).handle;
  auto& store = *static_cast<LockedMonotonicHashMapStore*>(h);
  Key k1 = long_key(1);
  Key k2 = long_key(2);
  {
    Key k = long_key(1);
    Value v = make_int64_variant(10);
    ASSERT_EQ(map_ops.put(nullptr, h, k, &v), success_k);
    destroy_key(k);
  }
  const std::uint64_t stamps = store.table.stamp_counter.load();
  for (bool held_by_writer : {true, false}) {
    SCOPED_TRACE(held_by_writer);
    if (held_by_writer) write_lock(store.lock);
    const Status expected = held_by_writer ? would_block_k : success_k;
    std::uint64_t n = 0;
    EXPECT_EQ(map_ops.try_size(h, &n), expected);
    EXPECT_EQ(map_ops.try_contains(h, k1).status, expected);
    ValueResult got = map_ops.try_get(nullptr, h, k1);
    EXPECT_EQ(got.status, expected);
    destroy_value_result(got);
    if (held_by_writer) {
      Key k = long_key(2);
      Value v = make_int64_variant(20);
      EXPECT_EQ(map_ops.try_put(nullptr, h, k, &v), would_block_k);
      EXPECT_EQ(key_length(k), key_length(k2)) << "the caller keeps its key";
      destroy_key(k);
      ValueResult erased = map_ops.try_erase(nullptr, h, k1);
      EXPECT_EQ(erased.status, would_block_k);
      Value d = make_int64_variant(30);
      ValueResult sd = map_ops.try_setdefault(nullptr, h, k2, d);
      EXPECT_EQ(sd.status, would_block_k);
      write_unlock(store.lock);
      EXPECT_EQ(store.table.stamp_counter.load(), stamps) << "no counter was drawn";
      EXPECT_EQ(map_ops.size(h), 1u);
    } else {
      EXPECT_EQ(n, 1u);
      Value d = make_int64_variant(30);
      ValueResult sd = map_ops.try_setdefault(nullptr, h, k2, d);
      ASSERT_EQ(sd.status, success_k);
      EXPECT_EQ(sd.value.payload.i, 30);
      ValueResult erased = map_ops.try_erase(nullptr, h, k1);
      ASSERT_EQ(erased.status, success_k);
      EXPECT_EQ(erased.value.payload.i, 10);
      EXPECT_EQ(map_ops.size(h), 1u);
    }
  }
  destroy_key(k1);
  destroy_key(k2);
  map_ops.destroy(&guard, h);
}

// The sorted records' forms give up the same way while another thread holds
// the key's word as a writer (the store's word, or the key's partition word),
// and once it is free do what the blocking forms do.
struct SortedTryCase {
  const OpsRecord* ops;
  void (*hold)(void* h, unsigned partition);
  void (*release)(void* h, unsigned partition);
};

template <class Store>
void hold_store(void* h, unsigned) {
  write_lock(static_cast<Store*>(h)->lock);
}
template <class Store>
void release_store(void* h, unsigned) {
  write_unlock(static_cast<Store*>(h)->lock);
}
template <class Store>
void hold_partition(void* h, unsigned p) {
  write_lock(partition_lock_word(static_cast<Store*>(h)->locks, p));
}
template <class Store>
void release_partition(void* h, unsigned p) {
  write_unlock(partition_lock_word(static_cast<Store*>(h)->locks, p));
}

template <class Store>
constexpr SortedTryCase partition_case(const OpsRecord& ops) {
  return {&ops, hold_partition<Store>, release_partition<Store>};
}

const SortedTryCase sorted_try_cases[] = {
    {&sorted_map_monotonic_locked_ops, hold_store<LockedMonotonicTreeMapStore>,
     release_store<LockedMonotonicTreeMapStore>},
    {&sorted_map_snapshot_locked_ops, hold_store<LockedStampedTreeMapStore>, release_store<LockedStampedTreeMapStore>},
    {&sorted_map_strict_serializable_locked_ops, hold_store<LockedStampedTreeMapStore>,
     release_store<LockedStampedTreeMapStore>},
    partition_case<PartitionedMonotonicTreeMapStore>(sorted_map_read_committed_partitioned_ops),
    partition_case<PartitionedStampedTreeSetStore>(sorted_set_snapshot_partitioned_ops),
    partition_case<PartitionedStampedTreeSetStore>(sorted_set_serializable_partitioned_ops),
    partition_case<PartitionedStampedTreeSetStore>(sorted_set_strict_serializable_partitioned_ops),
    partition_case<PartitionedStampedTreeMapStore>(sorted_map_snapshot_partitioned_ops),
    partition_case<PartitionedStampedTreeMapStore>(sorted_map_serializable_partitioned_ops),
    partition_case<PartitionedStampedTreeMapStore>(sorted_map_strict_serializable_partitioned_ops),
};

std::string record_name(const OpsRecord& ops) {
  return std::string(ops.isolation) + " " + ops.sharing + ((ops.kind_word & kind_map_bit) ? " map" : " set");
}

// A writer hold of the case's word, taken and kept by a thread of its own
// until the scope ends.
class HeldByAnotherThread {
 public:
  HeldByAnotherThread(const SortedTryCase& c, void* h, unsigned p)
      : thread_([this, &c, h, p] {
          c.hold(h, p);
          held_.store(true);
          test::spin_until([this] { return done_.load(); });
          c.release(h, p);
        }) {
    test::spin_until([this] { return held_.load(); });
  }
  ~HeldByAnotherThread() {
    done_.store(true);
    thread_.join();
  }
  HeldByAnotherThread(const HeldByAnotherThread&) = delete;
  HeldByAnotherThread& operator=(const HeldByAnotherThread&) = delete;

 private:
  std::atomic<bool> held_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The first key after long_key(after) in the partition of long_key(of).
int long_key_beside(int of, int after) {
  Key a = long_key(of);
  const unsigned p = partition_of_key(a);
  destroy_key(a);
  for (int i = after + 1;; ++i) {
    Key k = long_key(i);
    const unsigned q = partition_of_key(k);
    destroy_key(k);
    if (q == p) return i;
  }
}

Value long_value(const char* text) {
  const std::string s = std::string("try-value-") + text + std::string(16, '.');
  Value v;
  EXPECT_EQ(make_string_value(value_kind_str, s.data(), s.size(), &v), success_k);
  return v;
}

std::string text_of(const Value& v) { return std::string(value_bytes(v), value_length(v)); }
// The text of long_value(v).
std::string text(const char* v) {
  Value value = long_value(v);
  std::string out = text_of(value);
  destroy_value(value);
  return out;
}
std::uint64_t long_key_length(int i) {
  Key k = long_key(i);
  const std::uint64_t n = key_length(k);
  destroy_key(k);
  return n;
}

TEST_F(TrySlots, SortedFormsGiveUpWhileAnotherThreadHoldsTheKeysWord) {
  test::ScopedWatchdog dog(60);  // a form that waited would wait on this thread forever
  for (const SortedTryCase& c : sorted_try_cases) {
    const OpsRecord& ops = *c.ops;
    SCOPED_TRACE(record_name(ops));
    const bool map = (ops.kind_word & kind_map_bit) != 0;
    ASSERT_NE(ops.try_size, nullptr);
    ASSERT_NE(ops.try_contains, nullptr);
    ASSERT_NE(ops.try_put, nullptr);
    ASSERT_NE(ops.try_erase, nullptr);
    ASSERT_EQ(ops.try_get != nullptr, map);
    ASSERT_EQ(ops.try_setdefault != nullptr, map);
    OperationGuard guard;
    void* h = ops.create(&key_layouts[0]).handle;
    // Both keys in one partition, so holding it shuts out every form.
    const int i2 = long_key_beside(1, 1);
    Key k1 = long_key(1);
    Key k2 = long_key(i2);
    const unsigned p = partition_of_key(k1);
    {
      Key k = long_key(1);
      Value v = make_int64_variant(10);
      ASSERT_EQ(ops.put(nullptr, h, k, map ? &v : nullptr), success_k);
      destroy_key(k);
    }
    {
      HeldByAnotherThread held(c, h, p);
      std::uint64_t n = 0;
      EXPECT_EQ(ops.try_size(h, &n), would_block_k);
      EXPECT_EQ(ops.try_contains(h, k1).status, would_block_k);
      if (map) {
        EXPECT_EQ(ops.try_get(nullptr, h, k1).status, would_block_k);
      }
      Key k = long_key(i2);
      Value v = long_value("refused");
      EXPECT_EQ(ops.try_put(nullptr, h, k, map ? &v : nullptr), would_block_k);
      EXPECT_EQ(key_length(k), key_length(k2)) << "the caller keeps its key";
      EXPECT_EQ(text_of(v), text("refused")) << "and its value";
      destroy_key(k);
      EXPECT_EQ(ops.try_erase(nullptr, h, k1).status, would_block_k);
      if (map) {
        EXPECT_EQ(ops.try_setdefault(nullptr, h, k2, v).status, would_block_k);
        EXPECT_EQ(text_of(v), text("refused"));
      }
      destroy_value(v);
    }
    EXPECT_EQ(ops.size(h), 1u);
    EXPECT_TRUE(ops.contains(h, k1).flag);
    EXPECT_FALSE(ops.contains(h, k2).flag);

    std::uint64_t n = 0;
    ASSERT_EQ(ops.try_size(h, &n), success_k);
    EXPECT_EQ(n, 1u);
    if (map) {
      Value d = make_int64_variant(30);
      ValueResult sd = ops.try_setdefault(nullptr, h, k2, d);
      ASSERT_EQ(sd.status, success_k);
      EXPECT_EQ(sd.value.payload.i, 30);
      Value other = make_int64_variant(31);
      sd = ops.try_setdefault(nullptr, h, k2, other);
      ASSERT_EQ(sd.status, success_k);
      EXPECT_EQ(sd.value.payload.i, 30) << "present: the stored value";
      Key k = long_key(i2);
      Value v = make_int64_variant(40);
      ASSERT_EQ(ops.try_put(nullptr, h, k, &v), success_k);
      destroy_key(k);
      ValueResult got = ops.try_get(nullptr, h, k2);
      ASSERT_EQ(got.status, success_k);
      EXPECT_EQ(got.value.payload.i, 40);
    } else {
      Key k = long_key(i2);
      ASSERT_EQ(ops.try_put(nullptr, h, k, nullptr), success_k);
      destroy_key(k);
    }
    EXPECT_EQ(ops.try_contains(h, k2).flag, 1);
    ValueResult erased = ops.try_erase(nullptr, h, k1);
    ASSERT_EQ(erased.status, success_k);
    EXPECT_EQ(erased.value.payload.i, map ? 10 : 0);
    EXPECT_EQ(ops.try_erase(nullptr, h, k1).status, key_not_found_k);
    EXPECT_EQ(ops.try_contains(h, k1).flag, 0);
    EXPECT_EQ(ops.size(h), 1u);
    destroy_key(k1);
    destroy_key(k2);
    ops.destroy(&guard, h);
  }
}

// --- the stamped partitioned records: the shared clock ---------------------------------

// Their partitions share one commit clock, whose word other partitions'
// commits and participants' registrations take, and behind whose commits
// in flight a strict write would have to wait for visibility.
const OpsRecord* const stamped_partitioned_records[] = {
    &sorted_set_snapshot_partitioned_ops, &sorted_set_serializable_partitioned_ops,
    &sorted_set_strict_serializable_partitioned_ops, &sorted_map_snapshot_partitioned_ops,
    &sorted_map_serializable_partitioned_ops, &sorted_map_strict_serializable_partitioned_ops,
};

bool is_map(const OpsRecord& ops) { return (ops.kind_word & kind_map_bit) != 0; }
bool is_strict(const OpsRecord& ops) { return std::string(ops.isolation) == "strict_serializable"; }

CommitClock& clock_of(const OpsRecord& ops, void* h) {
  return is_map(ops) ? static_cast<PartitionedStampedTreeMapStore*>(h)->shared_clock
                     : static_cast<PartitionedStampedTreeSetStore*>(h)->shared_clock;
}

// Versions in all partitions, and the sum of their live counts.
template <class Store>
std::pair<std::uint64_t, std::uint64_t> tree_counts(void* h) {
  std::uint64_t versions = 0, live = 0;
  for (const auto& t : static_cast<Store*>(h)->partitions) {
    versions += t.versions.count;
    live += t.live_count;
  }
  return {versions, live};
}
std::pair<std::uint64_t, std::uint64_t> tree_counts(const OpsRecord& ops, void* h) {
  return is_map(ops) ? tree_counts<PartitionedStampedTreeMapStore>(h) : tree_counts<PartitionedStampedTreeSetStore>(h);
}

// A stamped partitioned store driven through the try forms only, keys
// long_key(i) and values long_value(i) (a set ignores the values).
struct StampedTryStore {
  const OpsRecord& ops;
  OperationGuard guard;
  void* h;
  bool map;

  explicit StampedTryStore(const OpsRecord& r) : ops(r), h(r.create(&key_layouts[0]).handle), map(is_map(r)) {}
  ~StampedTryStore() { ops.destroy(&guard, h); }
  CommitClock& clock() { return clock_of(ops, h); }

  // The fail_at-th allocation of the next slot call fails (0: none); the
  // test's own keys and values are made before.
  std::uint64_t fail_at = 0;
  void arm() const { fail_allocation_after(fail_at); }
  static void disarm() { fail_allocation_after(0); }

  // A refused write leaves the caller's key and value as they were.
  Status put(int i, const char* v) {
    Key k = long_key(i);
    Value value = long_value(v);
    arm();
    const Status st = ops.try_put(&guard, h, k, map ? &value : nullptr);
    disarm();
    if (st != success_k) {
      EXPECT_EQ(key_length(k), long_key_length(i));
      EXPECT_EQ(text_of(value), text(v));
    }
    destroy_key(k);
    destroy_value(value);
    return st;
  }
  // The removed value's text (sets: ""), or the status in brackets.
  std::string erase(int i) {
    Key k = long_key(i);
    arm();
    ValueResult r = ops.try_erase(&guard, h, k);
    disarm();
    destroy_key(k);
    return answer(r);
  }
  std::string setdefault(int i, const char* v) {
    Key k = long_key(i);
    Value d = long_value(v);
    arm();
    ValueResult r = ops.try_setdefault(&guard, h, k, d);
    disarm();
    if (r.status != success_k) {
      EXPECT_EQ(text_of(d), text(v)) << "the default stays";
    }
    destroy_key(k);
    destroy_value(d);
    return answer(r);
  }
  // Through the blocking reads, at the watermark.
  std::string get(int i) {
    Key k = long_key(i);
    std::string out;
    if (map) {
      out = answer(ops.get(&guard, h, k));
    } else {
      out = ops.contains(h, k).flag ? "" : "<2>";
    }
    destroy_key(k);
    return out;
  }
  std::string answer(ValueResult r) {
    std::string out = "<" + std::to_string(r.status) + ">";
    if (r.status == success_k) out = map ? text_of(r.value) : "";
    destroy_value_result(r);
    return out;
  }
};

// Refused writes change nothing: no stamp, no version, the same contents.
void expect_refused_writes_change_nothing(StampedTryStore& s, int present, int absent) {
  const Stamp last = read_last_stamp(s.clock());
  const auto counts = tree_counts(s.ops, s.h);
  EXPECT_EQ(s.put(absent, "refused"), would_block_k);
  if (s.map) {
    EXPECT_EQ(s.put(present, "refused"), would_block_k);
  } else {
    EXPECT_EQ(s.put(present, "refused"), success_k) << "a member already present needs no commit";
  }
  EXPECT_EQ(s.erase(present), "<140>");
  if (s.map) {
    EXPECT_EQ(s.setdefault(absent, "refused"), "<140>");
    EXPECT_EQ(s.setdefault(present, "refused"), s.get(present)) << "a present key needs no commit";
  }
  EXPECT_EQ(s.erase(absent), "<2>") << "an absent key needs no commit";
  EXPECT_EQ(read_last_stamp(s.clock()), last);
  EXPECT_EQ(tree_counts(s.ops, s.h), counts);
  EXPECT_EQ(s.get(absent), "<2>");
}

TEST_F(TrySlots, StampedPartitionedWritesGiveUpWhereTheyWouldWaitForTheClock) {
  test::ScopedWatchdog dog(60);
  for (const OpsRecord* r : stamped_partitioned_records) {
    SCOPED_TRACE(record_name(*r));
    StampedTryStore s(*r);
    const bool strict = is_strict(*r);
    const int a = 1, b = long_key_beside(1, 1), c = long_key_beside(1, b);
    ASSERT_EQ(s.put(a, "a"), success_k);
    const std::string a_text = s.map ? text("a") : "";

    // The clock's word held (as by another partition's commit): the writes
    // give up, the reads need no clock word.
    {
      WriterHold<false> word(s.clock().lock);
      const auto counts = tree_counts(s.ops, s.h);
      EXPECT_EQ(s.put(b, "refused"), would_block_k);
      EXPECT_EQ(s.erase(a), "<140>");
      if (s.map) {
        EXPECT_EQ(s.setdefault(b, "refused"), "<140>");
      }
      EXPECT_EQ(tree_counts(s.ops, s.h), counts);
      std::uint64_t n = 0;
      EXPECT_EQ(s.ops.try_size(s.h, &n), success_k);
      EXPECT_EQ(n, 1u);
      Key k = long_key(a);
      EXPECT_EQ(s.ops.try_contains(s.h, k).flag, 1);
      destroy_key(k);
    }
    EXPECT_EQ(s.get(a), a_text);
    EXPECT_EQ(s.get(b), "<2>");

    // Behind a commit still in flight a strict write would have to wait for
    // it to become visible; the others go ahead and show once it ends.
    InFlightCommit earlier;
    (void)begin_commit(s.clock(), earlier);
    if (strict) {
      expect_refused_writes_change_nothing(s, a, b);
    } else {
      EXPECT_EQ(s.put(b, "b"), success_k);
      EXPECT_EQ(s.get(b), "<2>") << "hidden behind the earlier commit";
      if (s.map) {
        EXPECT_EQ(s.setdefault(b, "late"), text("b")) << "presence by the newest committed version";
        EXPECT_EQ(s.setdefault(c, "c"), text("c"));
        EXPECT_EQ(s.setdefault(c, "late"), text("c")) << "the second racer finds the first's insert";
      }
      EXPECT_EQ(s.erase(a), a_text);
      EXPECT_EQ(s.erase(a), "<2>");
      EXPECT_EQ(s.get(a), a_text) << "the erase is hidden as well";
    }
    end_commit(s.clock(), earlier);
    if (strict) {
      EXPECT_EQ(s.put(b, "b"), success_k);
      EXPECT_EQ(s.get(b), s.map ? text("b") : "") << "a strict write is visible when it returns";
      EXPECT_EQ(s.erase(a), a_text);
      EXPECT_EQ(s.get(a), "<2>");
    } else {
      EXPECT_EQ(s.get(b), s.map ? text("b") : "");
      EXPECT_EQ(s.get(a), "<2>");
    }
    EXPECT_EQ(read_watermark(s.clock()), read_last_stamp(s.clock()));
    const auto counts = tree_counts(s.ops, s.h);
    EXPECT_EQ(counts.second, s.ops.size(s.h));
  }
}

// An allocation failing at any point of a try write is 12 with nothing
// changed, as in the blocking forms.
TEST_F(TrySlots, StampedPartitionedTryWritesFailForMemoryWithNothingChanged) {
  using Op = std::string (*)(StampedTryStore&, int present, int absent);
  const struct {
    const char* name;
    Op op;
    bool map_only;
  } cases[] = {
      {"put of an absent key", [](StampedTryStore& s, int, int b) { return "<" + std::to_string(s.put(b, "new")) + ">"; },
       false},
      {"put over a present key",
       [](StampedTryStore& s, int a, int) { return "<" + std::to_string(s.put(a, "new")) + ">"; }, false},
      {"erase", [](StampedTryStore& s, int a, int) { return s.erase(a); }, false},
      {"setdefault of an absent key", [](StampedTryStore& s, int, int b) { return s.setdefault(b, "new"); }, true},
      {"setdefault of a present key", [](StampedTryStore& s, int a, int) { return s.setdefault(a, "new"); }, true},
  };
  for (const OpsRecord* r : stamped_partitioned_records) {
    for (const auto& c : cases) {
      if (c.map_only && !is_map(*r)) continue;
      SCOPED_TRACE(record_name(*r) + ": " + c.name);
      for (std::uint64_t n = 1;; ++n) {
        ASSERT_LT(n, 50u);
        StampedTryStore s(*r);
        const int a = 1, b = 2;
        ASSERT_EQ(s.put(a, "a"), success_k);
        const Stamp last = read_last_stamp(s.clock());
        const auto counts = tree_counts(s.ops, s.h);
        s.fail_at = n;
        const std::string answer = c.op(s, a, b);
        s.fail_at = 0;
        if (answer != "<12>") {
          EXPECT_NE(answer, "<140>") << "nothing to wait for";
          break;
        }
        EXPECT_EQ(read_last_stamp(s.clock()), last);
        EXPECT_EQ(tree_counts(s.ops, s.h), counts);
        EXPECT_EQ(s.get(a), s.map ? text("a") : "");
        EXPECT_EQ(s.get(b), "<2>");
      }
    }
  }
}

// Try-first writers (falling back to the blocking form on 140) race
// blocking writers and a thread of batches, whose partition holds and
// commits in flight make the try forms give up now and then. Every thread
// keeps to its own keys but for a few that all of them setdefault (maps) or
// add (sets). At the end the contents are what the writes made, every
// racing setdefault received the one insert, the live counts add up to the
// size and the clock drew exactly one stamp per write that committed. (An
// add of a set member already present and visible commits nothing: of the
// racing adds of a shared member and of the repeated set batches only the
// first must draw a stamp, the others may.)
TEST_F(TrySlots, StampedPartitionedTryAndBlockingWritersRaceWithoutLoss) {
  constexpr int writers = 4;  // 0, 1 try first; 2, 3 blocking
  constexpr int own = 300;
  constexpr int shared = 24;
  constexpr int batch_keys = 32;
  constexpr int rounds = 30;
  for (const OpsRecord* r : stamped_partitioned_records) {
    SCOPED_TRACE(record_name(*r));
    const OpsRecord& ops = *r;
    const bool map = is_map(ops);
    OperationGuard guard;
    void* h = ops.create(&key_layouts[2]).handle;
    std::atomic<std::uint64_t> stamps{0};
    // Set writes that may find their members present and commit nothing.
    std::atomic<std::uint64_t> unsure{0};
    // Per shared key: the value each writer received from its setdefault.
    std::int64_t received[writers][shared] = {};
    auto own_key = [](int t, int i) { return 1000 * t + i; };
    test::run_threads_with_watchdog(std::chrono::seconds(120), writers + 1, [&](int t) {
      if (t == writers) {
        for (int round = 0; round < rounds;) {
          Status st;
          if (map) {
            KeyValuePair pairs[batch_keys];
            for (int j = 0; j < batch_keys; ++j) pairs[j] = {make_int_key(100000 + j), make_int64_variant(round)};
            st = ops.put_batch(&guard, h, pairs, batch_keys);
          } else {
            Key keys[batch_keys];
            for (int j = 0; j < batch_keys; ++j) keys[j] = make_int_key(100000 + j);
            st = ops.add_batch(&guard, h, keys, batch_keys);
          }
          // Never refused, though a one-key commit still in flight may hold
          // the watermark below the previous round's stamp.
          ASSERT_EQ(st, success_k);
          (map || round == 0 ? stamps : unsure).fetch_add(1);
          ++round;
        }
        return;
      }
      const bool try_first = t < 2;
      std::uint64_t mine = 0;
      auto put = [&](std::int64_t key, std::int64_t value, bool must_commit = true) {
        Key k = make_int_key(key);
        Value v = make_int64_variant(value);
        Status st = try_first ? ops.try_put(&guard, h, k, map ? &v : nullptr) : would_block_k;
        if (st == would_block_k) st = ops.put(&guard, h, k, map ? &v : nullptr);
        ASSERT_EQ(st, success_k);
        if (must_commit) {
          ++mine;
        } else {
          unsure.fetch_add(1);
        }
      };
      auto erase = [&](std::int64_t key) {
        const Key k = make_int_key(key);
        ValueResult res = try_first ? ops.try_erase(&guard, h, k) : ValueResult{make_int64_variant(0), would_block_k};
        if (res.status == would_block_k) res = ops.erase(&guard, h, k);
        if (res.status == success_k) ++mine;
        return res;
      };
      auto setdefault = [&](std::int64_t key, std::int64_t value) {
        const Key k = make_int_key(key);
        Value d = make_int64_variant(value);
        ValueResult res = try_first ? ops.try_setdefault(&guard, h, k, d) : ValueResult{make_int64_variant(0), would_block_k};
        if (res.status == would_block_k) res = ops.setdefault(&guard, h, k, d);
        EXPECT_EQ(res.status, success_k);
        if (res.value.payload.i == value) ++mine;  // this writer inserted
        return res.value.payload.i;
      };
      for (int i = 0; i < own; ++i) {
        put(own_key(t, i), i);
        if (i % 3 == 0) {
          ValueResult res = erase(own_key(t, i));
          ASSERT_EQ(res.status, success_k);
          if (map) {
            EXPECT_EQ(res.value.payload.i, i);
          }
          EXPECT_EQ(erase(own_key(t, i)).status, key_not_found_k);
        } else if (map && i % 5 == 0) {
          EXPECT_EQ(setdefault(own_key(t, i), -1), i) << "present: no write";
        }
        if (i % 10 == 0 && i / 10 < shared) {
          const int j = i / 10;
          if (map) {
            received[t][j] = setdefault(900000 + j, 10 * j + t);
          } else {
            put(900000 + j, 0, false);
          }
        }
      }
      stamps.fetch_add(mine);
    });
    // Own keys: present unless erased.
    for (int t = 0; t < writers; ++t) {
      for (int i = 0; i < own; ++i) {
        const Key k = make_int_key(own_key(t, i));
        ASSERT_EQ(ops.contains(h, k).flag, i % 3 != 0) << t << " " << i;
        if (map && i % 3 != 0) {
          ValueResult got = ops.get(&guard, h, k);
          EXPECT_EQ(got.value.payload.i, i);
        }
      }
    }
    // Shared keys: every racer received the value that stayed.
    for (int j = 0; j < shared; ++j) {
      const Key k = make_int_key(900000 + j);
      ASSERT_TRUE(ops.contains(h, k).flag) << j;
      if (!map) continue;
      ValueResult got = ops.get(&guard, h, k);
      ASSERT_EQ(got.status, success_k);
      EXPECT_EQ(got.value.payload.i / 10, j);
      for (int t = 0; t < writers; ++t) EXPECT_EQ(received[t][j], got.value.payload.i) << t << " " << j;
    }
    for (int j = 0; j < batch_keys; ++j) {
      const Key k = make_int_key(100000 + j);
      if (map) {
        ValueResult got = ops.get(&guard, h, k);
        EXPECT_EQ(got.value.payload.i, rounds - 1) << "the last batch stays";
      } else {
        EXPECT_TRUE(ops.contains(h, k).flag);
      }
    }
    const std::uint64_t expected_size = writers * (own - (own + 2) / 3) + shared + batch_keys;
    EXPECT_EQ(ops.size(h), expected_size);
    EXPECT_EQ(tree_counts(ops, h).second, expected_size);
    CommitClock& clock = clock_of(ops, h);
    if (map) {
      EXPECT_EQ(read_last_stamp(clock), stamps.load()) << "one stamp per committed write, none per refusal";
    } else {
      EXPECT_GE(read_last_stamp(clock), stamps.load() + shared) << "every shared member was added once";
      EXPECT_LE(read_last_stamp(clock), stamps.load() + unsure.load()) << "no stamp per refusal";
    }
    EXPECT_EQ(read_watermark(clock), read_last_stamp(clock));
    ops.destroy(&guard, h);
  }
}

// A put that would have to grow the table gives up before drawing anything;
// the blocking put then grows it.
TEST_F(TrySlots, PutThatWouldGrowTheTableGivesUp) {
  OperationGuard guard;
  void* h = set_ops.create(&key_layouts[0]).handle;
  auto& store = *static_cast<LockedMonotonicHashSetStore*>(h);
  int i = 0;
  for (;; ++i) {
    Key k = long_key(i);
    const Status st = set_ops.try_put(nullptr, h, k, nullptr);
    const bool taken = key_length(k) == 0;
    destroy_key(k);
    if (st == would_block_k) {
      EXPECT_FALSE(taken) << "a refused put leaves the key with the caller";
      break;
    }
    ASSERT_EQ(st, success_k);
    ASSERT_LT(i, 1000);
  }
  // The first put made the table (growth from nothing), so every put that
  // fit went through the try form.
  EXPECT_EQ(i, 0);
  Key k = long_key(0);
  ASSERT_EQ(set_ops.put(nullptr, h, k, nullptr), success_k);
  destroy_key(k);
  for (i = 1;; ++i) {
    Key next = long_key(i);
    const Status st = set_ops.try_put(nullptr, h, next, nullptr);
    destroy_key(next);
    if (st != success_k) {
      EXPECT_EQ(st, would_block_k);
      break;
    }
  }
  EXPECT_EQ(store.table.chains.capacity, 32u);
  EXPECT_EQ(i, 24) << "the 25th key needs the table to grow";
  EXPECT_EQ(set_ops.size(h), 24u);
  set_ops.destroy(&guard, h);
}

// Callers that try first and fall back to the blocking form on 140, beside a
// thread making long writer holds with batches: nothing is lost, every
// reader sees whole values.
TEST_F(TrySlots, TryThenBlockUnderContentionLosesNothing) {
  OperationGuard guard;
  void* h = map_ops.create(&key_layouts[2]).handle;
  constexpr int per_thread = 2000;
  std::atomic<int> fallbacks{0};
  test::run_threads_with_watchdog(5, [&](int t) {
    if (t == 4) {
      for (int round = 0; round < 50; ++round) {
        KeyValuePair pairs[64];
        for (int j = 0; j < 64; ++j) {
          pairs[j] = {make_int_key(1000000 + j), make_int64_variant(round)};
        }
        ASSERT_EQ(map_ops.put_batch(nullptr, h, pairs, 64), success_k);
      }
      return;
    }
    for (int i = 0; i < per_thread; ++i) {
      const int n = t * per_thread + i;
      Key k = make_int_key(n);
      Value v = make_int64_variant(n);
      Status st = map_ops.try_put(nullptr, h, k, &v);
      if (st == would_block_k) {
        fallbacks.fetch_add(1, std::memory_order_relaxed);
        st = map_ops.put(nullptr, h, k, &v);
      }
      ASSERT_EQ(st, success_k);
      const Key probe = make_int_key(n);
      ValueResult r = map_ops.try_get(nullptr, h, probe);
      if (r.status == would_block_k) r = map_ops.get(nullptr, h, probe);
      ASSERT_EQ(r.status, success_k);
      ASSERT_EQ(r.value.payload.i, n);
    }
  });
  EXPECT_EQ(map_ops.size(h), 4u * per_thread + 64u);
  EXPECT_GT(fallbacks.load(), 0) << "growth alone forces some fallbacks";
  map_ops.destroy(&guard, h);
}

}  // namespace
}  // namespace vk
