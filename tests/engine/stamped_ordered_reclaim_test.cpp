// Tests of how the stamped SortedSet and SortedMap stores, locked and
// partitioned, give back versions no reader can see any more, through their
// operations tables. The fixture is a queue: a rising key added and the
// oldest removed (pop, erase, its non-blocking form, a window erase, a
// committed transaction's erase), so a removed key is never written again.
// Readers open meanwhile keep seeing their snapshots; once they end, a
// bounded number of further writes leaves only the live keys' versions.
// Readers that come and go on other threads while the queue runs each see
// one state throughout; and a write whose key cannot be queued for later
// (allocation failure) still succeeds, its versions then waiting for the
// key's next write.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/common/memory.h"
#include "engine/common/operation_guard.h"
#include "engine/common/ops_record.h"
#include "engine/common/partitions.h"
#include "engine/common/deferred_reclaims.h"
#include "engine/ordered/stamped_locked_ordered_store.h"
#include "engine/ordered/stamped_ordered_store.h"
#include "engine/ordered/stamped_partitioned_ordered_store.h"
#include "tests/engine/fake_host.h"
#include "tests/engine/ordered_test_keys.h"
#include "tests/engine/watchdog.h"

namespace vk {
namespace {

using test::ord_key;
using test::ord_key_number;
using test::ord_value;
using test::ord_value_number;

struct Family {
  bool map;
  bool partitioned;
  int level;  // 1 snapshot, 2 serializable, 3 strict
};

const Family all_families[] = {
    {false, false, 1}, {false, false, 2}, {false, false, 3}, {true, false, 1}, {true, false, 2}, {true, false, 3},
    {false, true, 1},  {false, true, 2},  {false, true, 3},  {true, true, 1},  {true, true, 2},  {true, true, 3},
};

std::string name_of(const Family& f) {
  static const char* levels[] = {"", "snapshot", "serializable", "strict"};
  return std::string(f.map ? "map " : "set ") + (f.partitioned ? "partitioned " : "locked ") + levels[f.level];
}

enum class Removal { pop, erase, try_erase, window, transaction };

const struct {
  const char* name;
  Removal how;
} all_removals[] = {
    {"pop", Removal::pop},       {"erase", Removal::erase},
    {"try erase", Removal::try_erase}, {"window", Removal::window},
    {"transaction", Removal::transaction},
};

using Entries = std::vector<std::pair<std::int64_t, std::int64_t>>;

// The value the queue gives key k (sets: 0).
std::int64_t value_of(bool map, std::int64_t k) { return map ? 1000 + k : 0; }

// Keys lo .. hi - 1 with their queue values.
Entries run_of(bool map, std::int64_t lo, std::int64_t hi) {
  Entries e;
  for (std::int64_t k = lo; k < hi; ++k) e.emplace_back(k, value_of(map, k));
  return e;
}

unsigned partition_of_number(std::int64_t i) {
  Key k = ord_key(i);
  const unsigned p = partition_of_key(k);
  destroy_key(k);
  return p;
}

// The first i >= from in the partition of key k.
std::int64_t beside(std::int64_t k, std::int64_t from) {
  for (std::int64_t i = from;; ++i) {
    if (partition_of_number(i) == partition_of_number(k)) return i;
  }
}

Entries entries_of(PairList& out, bool map) {
  Entries e;
  for (std::uint64_t i = 0; i < out.size; ++i) {
    e.emplace_back(ord_key_number(out.data[i].key), map ? ord_value_number(out.data[i].value) : 0);
  }
  return e;
}

struct Store {
  Family f;
  const OpsRecord& ops;
  OperationGuard guard;
  void* h = nullptr;

  explicit Store(Family family)
      : f(family), ops(*choose_ops_record(f.map ? kind_sorted_map : kind_sorted_set, f.level, f.partitioned)) {
    const HandleResult r = ops.create(key_layout_for_kind(key_kind_str));
    EXPECT_EQ(r.status, success_k);
    h = r.handle;
  }
  ~Store() {
    ops.destroy(&guard, h);
    drain_operation_guard(guard);
  }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The fail_at-th allocation of the next write slot call fails (0: none);
  // the call's allocation attempts are kept, to tell when none failed.
  std::uint64_t fail_at = 0;
  std::uint64_t attempts = 0;
  template <class Call>
  auto armed(Call call) {
    const std::uint64_t before = allocation_attempts();
    if (fail_at != 0) fail_allocation_after(fail_at);
    auto r = call();
    fail_allocation_after(0);
    attempts = allocation_attempts() - before;
    return r;
  }

  template <bool M>
  static std::uint64_t versions_of(void* h, bool partitioned) {
    if (!partitioned) return static_cast<LockedStampedTreeStore<M>*>(h)->tree.versions.count;
    std::uint64_t n = 0;
    for (const StampedTree<M>& t : static_cast<PartitionedStampedTreeStore<M>*>(h)->partitions) n += t.versions.count;
    return n;
  }
  // Every version in the store's trees, of every key.
  std::uint64_t versions() {
    return f.map ? versions_of<true>(h, f.partitioned) : versions_of<false>(h, f.partitioned);
  }
  std::uint64_t size() { return ops.size(h); }

  Status put(std::int64_t k, std::int64_t v) {
    Key key = ord_key(k);
    Value val = ord_value(v);
    const Status st = armed([&] { return ops.put(&guard, h, key, f.map ? &val : nullptr); });
    destroy_key(key);
    destroy_value(val);
    return st;
  }
  Status batch_put(std::int64_t k, std::int64_t v) {
    KeyValuePair pair{ord_key(k), ord_value(v)};
    Key key = ord_key(k);
    const Status st =
        armed([&] { return f.map ? ops.put_batch(&guard, h, &pair, 1) : ops.add_batch(&guard, h, &key, 1); });
    destroy_pair(pair);
    destroy_key(key);
    return st;
  }
  Status erase(std::int64_t k) {
    Key key = ord_key(k);
    ValueResult r = armed([&] { return ops.erase(&guard, h, key); });
    destroy_key(key);
    if (r.status == success_k) destroy_value(r.value);
    return r.status;
  }
  // The popped key's number, or -status.
  std::int64_t pop() {
    PairResult r = armed([&] { return ops.pop_min(&guard, h); });
    if (r.status != success_k) return -r.status;
    const std::int64_t k = ord_key_number(r.key);
    destroy_pair_result(r);
    return k;
  }
  Status erase_window(std::int64_t start, std::int64_t stop) {
    Key a = ord_key(start);
    Key b = ord_key(stop);
    const Status st = armed([&] { return ops.erase_range(&guard, h, start < 0 ? nullptr : &a, &b); });
    destroy_key(a);
    destroy_key(b);
    return st;
  }
  Entries content() {
    PairList out;
    EXPECT_EQ(ops.scan(&guard, h, nullptr, nullptr, -1, &out), success_k);
    Entries e = entries_of(out, f.map);
    pair_list_destroy(out);
    return e;
  }

  // The queue's removal of its oldest key, which is never written again.
  void remove_oldest(Removal how, std::int64_t oldest) {
    Key key = ord_key(oldest);
    switch (how) {
      case Removal::pop:
        ASSERT_EQ(pop(), oldest);
        break;
      case Removal::erase:
        ASSERT_EQ(erase(oldest), success_k);
        break;
      case Removal::try_erase: {
        // Refused while a reader holds the store (or the key's partition).
        ValueResult r;
        while ((r = ops.try_erase(&guard, h, key)).status == would_block_k) std::this_thread::yield();
        ASSERT_EQ(r.status, success_k);
        destroy_value(r.value);
        break;
      }
      case Removal::window:
        ASSERT_EQ(erase_window(-1, oldest + 1), success_k);
        break;
      case Removal::transaction: {
        const HandleResult t = ops.txn_open(h);
        ASSERT_EQ(t.status, success_k);
        EXPECT_EQ(ops.txn_erase(&guard, t.handle, key), success_k);
        EXPECT_EQ(ops.txn_stage(&guard, t.handle), success_k);
        EXPECT_EQ(ops.txn_commit(&guard, t.handle), success_k);
        ops.txn_close(&guard, t.handle);
        break;
      }
    }
    destroy_key(key);
  }
};

// A transaction that only reads: registered at its opening, it sees that
// state until it is closed.
struct Reader {
  Store& s;
  void* ph = nullptr;
  explicit Reader(Store& store) : s(store) {
    const HandleResult r = s.ops.txn_open(s.h);
    EXPECT_EQ(r.status, success_k);
    ph = r.handle;
  }
  ~Reader() { close(); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  void close() {
    if (ph != nullptr) s.ops.txn_close(&s.guard, ph);
    ph = nullptr;
  }
  Entries scan() {
    PairList out;
    EXPECT_EQ(s.ops.txn_scan(&s.guard, ph, nullptr, nullptr, -1, &out), success_k);
    Entries e = entries_of(out, s.f.map);
    pair_list_destroy(out);
    return e;
  }
  // Whether the reader sees k with its queue value, key by key.
  bool sees(std::int64_t k) {
    Key key = ord_key(k);
    bool seen;
    if (s.f.map) {
      ValueResult r = s.ops.txn_get(&s.guard, ph, key);
      seen = r.status == success_k && ord_value_number(r.value) == value_of(true, k);
      if (r.status == success_k) destroy_value(r.value);
    } else {
      seen = s.ops.txn_contains(ph, key).flag != 0;
    }
    destroy_key(key);
    return seen;
  }
};

// The queue: `depth` live keys, each step adding the next key (by a put,
// or every other step by a one-element batch) and removing the oldest.
struct Queue {
  Store& s;
  Removal how;
  std::int64_t depth;
  std::int64_t oldest = 0;
  std::int64_t next = 0;

  Queue(Store& store, Removal removal, std::int64_t d) : s(store), how(removal), depth(d) {
    while (next < depth) add();
  }
  void add() {
    const std::int64_t k = next++;
    ASSERT_EQ(k % 2 == 0 ? s.put(k, value_of(s.f.map, k)) : s.batch_put(k, value_of(s.f.map, k)), success_k);
  }
  void steps(int n) {
    for (int i = 0; i < n; ++i) {
      add();
      s.remove_oldest(how, oldest++);
    }
  }
  Entries live() const { return run_of(s.f.map, oldest, next); }

  // The steps from here on after which every partition has had writes
  // enough to drain the removed keys lo .. hi - 1 routed to it, each write
  // draining up to deferred_drain_budget(1) due keys of its own tree. A
  // locked store's one tree has every partition's writes, more than enough.
  int steps_to_drain(std::int64_t lo, std::int64_t hi) const {
    std::int64_t owed[partition_count] = {};
    for (std::int64_t k = lo; k < hi; ++k) ++owed[partition_of_number(k)];
    unsigned short_of = 0;
    for (const std::int64_t o : owed) short_of += o > 0;
    const auto budget = static_cast<std::int64_t>(deferred_drain_budget(1));
    auto write = [&](std::int64_t k) {
      std::int64_t& o = owed[partition_of_number(k)];
      if (o > 0 && (o -= budget) <= 0) --short_of;
    };
    int n = 0;
    for (; short_of != 0; ++n) {
      write(next + n);
      write(oldest + n);
    }
    return n;
  }
};

class StampedOrderedReclaim : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset_fake_host();
    handles_ = fake::live_handles();
  }
  void TearDown() override {
    fail_allocation_after(0);
    fail_all_allocations(false);
    EXPECT_EQ(fake::live_handles(), handles_);
  }
  std::int64_t handles_ = 0;
};

// The deferred keys come out oldest first across the ring's wrap, growth
// and shrinking; a key equal to the newest entry raises its stamp instead of
// queueing twice; an entry that cannot be had changes nothing.
TEST_F(StampedOrderedReclaim, DeferredKeysKeepTheirOrderThroughTheRing) {
  DeferredReclaims q;
  std::vector<std::pair<std::int64_t, Stamp>> want;
  auto push = [&](std::int64_t k, Stamp stamp) {
    Key key = ord_key(k);
    ASSERT_TRUE(defer_reclaim(q, key, stamp));
    destroy_key(key);
    if (!want.empty() && want.back().first == k) {
      want.back().second = stamp;
    } else {
      want.emplace_back(k, stamp);
    }
  };
  auto pop = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const DeferredReclaim* e = deferred_head(q);
      ASSERT_NE(e, nullptr);
      ASSERT_EQ(std::make_pair(ord_key_number(e->key), e->stamp), want.front());
      want.erase(want.begin());
      pop_deferred_head(q);
    }
    settle_deferred_ring(q);
  };
  Stamp stamp = 0;
  for (std::int64_t k = 0; k < 6; ++k) push(k, ++stamp);
  pop(4);
  // Wrapped round the end of the first ring, then grown several times over.
  for (std::int64_t k = 6; k < 300; ++k) push(k, ++stamp);
  push(299, ++stamp);
  EXPECT_EQ(q.size, want.size());
  // The growth of a full ring, then the key's copy in a ring with room.
  while (q.size != q.capacity) push(1000 + static_cast<std::int64_t>(q.size), ++stamp);
  for (bool full : {true, false}) {
    const std::uint64_t size = q.size, capacity = q.capacity;
    Key key = ord_key(5000);
    fail_allocation_after(1);
    EXPECT_FALSE(defer_reclaim(q, key, stamp + 1)) << (full ? "growth" : "copy");
    fail_allocation_after(0);
    destroy_key(key);
    EXPECT_EQ(q.size, size);
    EXPECT_EQ(q.capacity, capacity);
    if (full) pop(1);
  }
  // Draining halves the ring as it empties, keeping the order.
  while (want.size() > 3) pop(7);
  EXPECT_LT(q.capacity, 256u);
  pop(want.size());
  EXPECT_EQ(deferred_head(q), nullptr);
  push(7, ++stamp);
  destroy_deferred_reclaims(q);
  EXPECT_EQ(q.ring, nullptr);
}

// A removed key's old version and erase marker stay for as long as a reader
// needs them, and go, without the key ever being written again, once the
// horizon has passed them: an older reader's end frees what only it saw
// while a younger one keeps its own, and after both a bounded number of
// writes leaves one version per live key.
//
// The bound is the drain's: a partition drains its own backlog only when
// it is written, and keys route by the process's secret, so each phase runs
// the queue for as many steps as the routing needs (steps_to_drain), not
// for a count that leaves some partition short for some secrets. A locked
// store's ring outgrows the size it keeps when it empties, so draining
// shrinks it too.
TEST_F(StampedOrderedReclaim, DeadKeysGoOnceNoReaderNeedsThem) {
  constexpr std::int64_t depth = 8;
  constexpr int round = 64;
  static_assert(2 * round > deferred_reclaims_detail::kept_capacity);
  for (const Family& f : all_families) {
    for (const auto& removal : all_removals) {
      SCOPED_TRACE(name_of(f) + ", " + removal.name);
      Store s(f);
      Queue q(s, removal.how, depth);
      Reader old(s);
      const Entries old_view = old.scan();
      ASSERT_EQ(old_view, run_of(f.map, 0, depth));
      q.steps(round);
      Reader young(s);
      const std::int64_t young_from = q.oldest;
      const Entries young_view = young.scan();
      ASSERT_EQ(young_view, q.live());
      q.steps(round);
      EXPECT_GE(s.versions(), s.size() + 2 * 2 * round) << "every removed key keeps its versions for the old reader";
      EXPECT_EQ(old.scan(), old_view);
      EXPECT_TRUE(old.sees(0));
      EXPECT_TRUE(old.sees(depth - 1));
      EXPECT_FALSE(old.sees(depth));

      old.close();
      q.steps(q.steps_to_drain(0, young_from));
      EXPECT_EQ(young.scan(), young_view);
      EXPECT_TRUE(young.sees(young_view.front().first));
      EXPECT_EQ(s.content(), q.live());
      // Only what the young reader may see is left: the keys removed after it
      // opened, an old version and a marker each, beside the live keys.
      EXPECT_LE(s.versions(), s.size() + 2 * static_cast<std::uint64_t>(q.oldest - young_from))
          << "what only the old reader saw is gone";

      young.close();
      q.steps(q.steps_to_drain(young_from, q.oldest));
      EXPECT_EQ(s.content(), q.live());
      EXPECT_EQ(s.size(), static_cast<std::uint64_t>(depth));
      EXPECT_EQ(s.versions(), s.size()) << "one version per live key once no reader is left";
    }
  }
}

// Readers on three threads open, read, wait for the queue to move on, read
// again and close, while a fourth thread runs the queue through every
// removal form: each reader sees one state throughout (a run of consecutive
// keys, before or after a step's removal), and once all have ended the store
// comes back to its live keys.
TEST_F(StampedOrderedReclaim, ReadersThatComeAndGoSeeOneStateEach) {
  constexpr std::int64_t depth = 6;
  constexpr int steps = 1200;
  constexpr int readers = 3;
  for (const Family& f : all_families) {
    if (f.level == 2) continue;
    SCOPED_TRACE(name_of(f));
    Store s(f);
    Queue q(s, Removal::pop, depth);
    std::atomic<int> done_steps{0};
    std::atomic<bool> finished{false};
    std::atomic<int> reads{0};
    test::run_threads_with_watchdog(std::chrono::seconds(120), readers + 1, [&](int id) {
      if (id == readers) {
        for (int i = 0; i < steps; ++i) {
          q.how = all_removals[i % std::size(all_removals)].how;
          q.steps(1);
          done_steps.store(i + 1, std::memory_order_release);
        }
        finished.store(true, std::memory_order_release);
        return;
      }
      // At least one read each: an in-place writer may finish before a
      // reader thread has started.
      for (bool last = false; !last;) {
        last = finished.load(std::memory_order_acquire);
        Reader r(s);
        const Entries first = r.scan();
        const auto n = static_cast<std::int64_t>(first.size());
        bool ok = n == depth || n == depth + 1;
        for (std::size_t i = 0; ok && i < first.size(); ++i) {
          ok = first[i] == std::make_pair(first[0].first + static_cast<std::int64_t>(i),
                                          value_of(f.map, first[0].first + static_cast<std::int64_t>(i)));
        }
        EXPECT_TRUE(ok) << "a snapshot that is no state of the queue";
        const int at = done_steps.load(std::memory_order_acquire);
        test::spin_until([&] {
          return finished.load(std::memory_order_acquire) ||
                 done_steps.load(std::memory_order_acquire) >= at + 10 + 7 * id;
        });
        EXPECT_EQ(r.scan(), first) << "the snapshot changed under its reader";
        if (!first.empty()) { EXPECT_TRUE(r.sees(first.front().first)); }
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(s.content(), q.live());
    q.how = Removal::erase;
    q.steps(steps);
    EXPECT_EQ(s.versions(), s.size()) << "one version per live key once no reader is left";
  }
}

// A write that leaves old versions behind for an open reader queues its key
// for a later reclaim. Failing each allocation of such a write in turn: a
// failed write changes nothing; a write that succeeded but could not queue
// its key keeps its result, the key's old versions then staying until the
// key is written again, where they go as before.
TEST_F(StampedOrderedReclaim, AWriteThatCannotQueueItsKeyStillSucceeds) {
  // A new value over a map key leaves the old one behind as well.
  const struct {
    const char* name;
    int form;  // 0 put over the key, 1 erase, 2 pop, 3 window, 4 batch over the key
    bool maps_only;
  } writes[] = {{"put", 0, true}, {"erase", 1, false}, {"pop", 2, false}, {"window", 3, false}, {"batch", 4, true}};
  for (const Family& f : all_families) {
    if (f.level == 2) continue;
    for (const auto& w : writes) {
      if (w.maps_only && !f.map) continue;
      SCOPED_TRACE(name_of(f) + ", " + w.name);
      bool saw_unqueued = false;
      for (std::uint64_t n = 1;; ++n) {
        ASSERT_LT(n, 100u);
        SCOPED_TRACE("allocation " + std::to_string(n));
        Store s(f);
        for (std::int64_t k = 0; k < 4; ++k) ASSERT_EQ(s.put(k, value_of(f.map, k)), success_k);
        Reader r(s);
        const Entries before = s.content();
        const std::uint64_t versions_before = s.versions();
        s.fail_at = n;
        Status st;
        switch (w.form) {
          case 0: st = s.put(0, 77); break;
          case 1: st = s.erase(0); break;
          case 2: {
            const std::int64_t k = s.pop();
            st = k < 0 ? static_cast<Status>(-k) : success_k;
            if (st == success_k) { EXPECT_EQ(k, 0); }
            break;
          }
          case 3: st = s.erase_window(0, 1); break;
          default: st = s.batch_put(0, 77); break;
        }
        s.fail_at = 0;
        const bool last = s.attempts < n;
        EXPECT_EQ(r.scan(), before) << "the reader's snapshot is untouched either way";
        if (st != success_k) {
          EXPECT_EQ(st, out_of_memory_heap_k);
          EXPECT_EQ(s.content(), before);
          EXPECT_EQ(s.versions(), versions_before);
          continue;
        }
        Entries after = before;
        if (w.form == 0 || w.form == 4) {
          after.front().second = 77;
        } else {
          after.erase(after.begin());
        }
        EXPECT_EQ(s.content(), after);
        r.close();
        // Writes beside the key (its partition's) drain what was queued.
        const std::int64_t other = beside(0, 100);
        for (int i = 0; i < 4; ++i) {
          ASSERT_EQ(s.put(other, 1), success_k);
          ASSERT_EQ(s.erase(other), success_k);
        }
        EXPECT_EQ(s.content(), after);
        if (s.versions() != s.size()) {
          saw_unqueued = true;
          EXPECT_FALSE(last) << "with every allocation had, the key was queued";
          // The key's next write takes its old versions along.
          ASSERT_EQ(s.put(0, 5), success_k);
          EXPECT_EQ(s.versions(), s.size());
        }
        if (last) break;
      }
      EXPECT_TRUE(saw_unqueued) << "some run failed only the queueing of the key";
    }
  }
}

}  // namespace
}  // namespace vk
