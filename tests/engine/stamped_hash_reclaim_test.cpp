// Tests of how the stamped HashSet and HashMap stores, locked and
// partitioned, give back versions no reader can see any more, through their
// operations tables. The fixture is a queue: a rising key added (a put, or
// every other step a one-element batch) and the oldest removed (an erase,
// its non-blocking form, a committed or a group-published transaction's
// erase), so a removed key is never written again. Readers open meanwhile
// keep seeing their snapshots; once they end, a bounded number of further
// writes leaves only the live keys' versions in the tables (counted as the
// tables' live entries), and the tables' capacity comes back down. Readers
// that come and go on other threads each see one state throughout. A write
// whose key cannot be queued for later, or whose table cannot have the
// block to shrink into, still succeeds; map values that are held objects
// are released after the locks, each exactly once, and a drain releases no
// more of them than its operation reserved.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/common/lock_word.h"
#include "engine/common/memory.h"
#include "engine/common/operation_guard.h"
#include "engine/common/ops_record.h"
#include "engine/common/partitions.h"
#include "engine/hash/partitioned_participant.h"
#include "engine/hash/stamped_locked_store.h"
#include "engine/hash/stamped_partitioned_store.h"
#include "engine/hash/version_publish.h"
#include "tests/engine/fake_host.h"
#include "tests/engine/store_test_text.h"
#include "tests/engine/watchdog.h"

namespace vk {
namespace {

using fake::FakeObject;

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

enum class Removal { erase, try_erase, commit, publish };

const struct {
  const char* name;
  Removal how;
} all_removals[] = {
    {"erase", Removal::erase},
    {"try erase", Removal::try_erase},
    {"committed transaction", Removal::commit},
    {"published transaction", Removal::publish},
};

// Queue keys are long strings (heap blocks, so ASan sees every copy the
// deferred keys make); `int_keys` stores use integers, which no write needs
// to allocate for.
Key key_of(std::int64_t k, bool int_keys) {
  return int_keys ? make_int_key(k) : test::str_key(test::long_text("queue-" + std::to_string(k)));
}

// The value the queue gives key k.
std::int64_t value_of(std::int64_t k) { return 1000 + k; }

struct Store {
  Family f;
  const OpsRecord& ops;
  OperationGuard guard;
  bool int_keys;
  // Map values are held objects, one per key, released through the guard.
  bool held;
  std::deque<FakeObject> objects;
  void* h = nullptr;

  explicit Store(Family family, bool integers = false, bool held_values = false)
      : f(family),
        ops(*choose_ops_record(f.map ? kind_hash_map : kind_hash_set, f.level, f.partitioned)),
        int_keys(integers),
        held(held_values) {
    const HandleResult r = ops.create(&key_layouts[int_keys ? 2 : 0]);
    EXPECT_EQ(r.status, success_k);
    h = r.handle;
  }
  ~Store() {
    ops.destroy(g(), h);
    drain_operation_guard(guard);
  }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Stores of plain values pass no guard, as the module does; their
  // non-blocking writes refuse a guard.
  OperationGuard* g() { return held ? &guard : nullptr; }
  Key key(std::int64_t k) const { return key_of(k, int_keys); }

  // Key k's object, made (with no reference of its own yet) on first use.
  FakeObject& object(std::int64_t k) {
    while (objects.size() <= static_cast<std::size_t>(k)) {
      objects.emplace_back();
      objects.back().refs = 0;
    }
    return objects[static_cast<std::size_t>(k)];
  }
  // Key k's value: its object (a reference for the store) or its number.
  Value value(std::int64_t k, std::int64_t v) {
    if (!held) return make_int64_variant(v);
    FakeObject& o = object(k);
    o.refs += 1;
    return make_held_object(&o, &guard);
  }

  template <bool M>
  std::vector<const VersionTable<VersionEntry<M>>*> tables_of() {
    std::vector<const VersionTable<VersionEntry<M>>*> out;
    if (!f.partitioned) {
      out.push_back(&static_cast<LockedStampedHashStore<M>*>(h)->table.versions);
    } else {
      for (const auto& t : static_cast<PartitionedStampedHashStore<M>*>(h)->partitions) out.push_back(&t.versions);
    }
    return out;
  }
  template <class Field>
  std::vector<std::uint64_t> per_table(Field field) {
    std::vector<std::uint64_t> out;
    if (f.map) {
      for (const auto* t : tables_of<true>()) out.push_back(field(*t));
    } else {
      for (const auto* t : tables_of<false>()) out.push_back(field(*t));
    }
    return out;
  }
  // Every version of every key in the store's tables.
  std::uint64_t versions() {
    std::uint64_t n = 0;
    for (std::uint64_t v : per_table([](const auto& t) { return t.live_count; })) n += v;
    return n;
  }
  // The largest of the tables' capacities, and their sum.
  std::uint64_t capacity() {
    const auto c = per_table([](const auto& t) { return t.capacity; });
    return *std::max_element(c.begin(), c.end());
  }
  std::uint64_t total_capacity() {
    std::uint64_t n = 0;
    for (std::uint64_t c : per_table([](const auto& t) { return t.capacity; })) n += c;
    return n;
  }
  // The table key k lives in.
  struct TableState {
    std::uint64_t live, deleted, max_load, capacity, queued;
    bool shrink_due;
  };
  template <bool M>
  TableState state_of(std::int64_t k) {
    Key kk = key(k);
    const unsigned p = partition_of_key(kk);
    destroy_key(kk);
    const StampedTable<VersionEntry<M>>& t = f.partitioned ? static_cast<PartitionedStampedHashStore<M>*>(h)->partitions[p]
                                                            : static_cast<LockedStampedHashStore<M>*>(h)->table;
    const auto& v = t.versions;
    return {v.live_count, v.deleted_count, v.max_load, v.capacity, t.deferred.size, table_shrink_due(v)};
  }
  TableState table_state(std::int64_t k) { return f.map ? state_of<true>(k) : state_of<false>(k); }
  bool any_lock_held() {
    if (!f.partitioned) {
      return (f.map ? static_cast<LockedStampedHashStore<true>*>(h)->lock.word.load()
                    : static_cast<LockedStampedHashStore<false>*>(h)->lock.word.load()) != 0;
    }
    PartitionLocks& locks = f.map ? static_cast<PartitionedStampedHashStore<true>*>(h)->locks
                                  : static_cast<PartitionedStampedHashStore<false>*>(h)->locks;
    for (unsigned p = 0; p < partition_count; ++p) {
      if (partition_lock_word(locks, p).word.load() != 0) return true;
    }
    return false;
  }
  std::uint64_t size() { return ops.size(h); }

  // The fail_at-th allocation of the next write (0: none) fails; the
  // write's allocation attempts are kept, to tell when none failed.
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

  Status put(std::int64_t k, std::int64_t v) {
    Key kk = key(k);
    Value val = f.map ? value(k, v) : make_int64_variant(0);
    const Status st = armed([&] { return ops.put(g(), h, kk, f.map ? &val : nullptr); });
    destroy_key(kk);
    destroy_value(val);
    return st;
  }
  Status batch_put(std::int64_t k, std::int64_t v) {
    KeyValuePair pair{key(k), f.map ? value(k, v) : make_int64_variant(0)};
    Key kk = key(k);
    const Status st = armed([&] { return f.map ? ops.put_batch(g(), h, &pair, 1) : ops.add_batch(g(), h, &kk, 1); });
    destroy_pair(pair);
    destroy_key(kk);
    return st;
  }
  Status erase(std::int64_t k) {
    Key kk = key(k);
    ValueResult r = armed([&] { return ops.erase(g(), h, kk); });
    destroy_key(kk);
    destroy_value_result(r);
    return r.status;
  }
  // The non-blocking form, refused while the key's lock word is held or
  // the table would have to grow; the caller then makes the blocking one,
  // as the module does.
  Status try_erase(std::int64_t k) {
    Key kk = key(k);
    ValueResult r = ops.try_erase(g(), h, kk);
    destroy_key(kk);
    destroy_value_result(r);
    return r.status == would_block_k ? erase(k) : r.status;
  }
  // A transaction erasing k, committed at once or validated and published
  // as a group commit does (the group's pin held across both).
  Status erase_in_transaction(std::int64_t k, bool publish) {
    const HandleResult t = ops.txn_open(h);
    if (t.status != success_k) return t.status;
    Key kk = key(k);
    Status st = ops.txn_erase(g(), t.handle, kk);
    if (st == success_k) st = ops.txn_stage(g(), t.handle);
    if (st == success_k) {
      st = armed([&] {
        if (!publish) return ops.txn_commit(g(), t.handle);
        GuardPin group(g());
        const Status validated = ops.txn_validate(g(), t.handle);
        if (validated == success_k) ops.txn_publish(g(), t.handle);
        return validated;
      });
    }
    ops.txn_close(g(), t.handle);
    destroy_key(kk);
    return st;
  }
  Status remove(Removal how, std::int64_t k) {
    switch (how) {
      case Removal::erase: return erase(k);
      case Removal::try_erase: return try_erase(k);
      case Removal::commit: return erase_in_transaction(k, false);
      case Removal::publish: return erase_in_transaction(k, true);
    }
    return invalid_argument_k;
  }
  // Whether a store-level read finds k (maps: with the value v).
  bool holds(std::int64_t k, std::int64_t v) {
    Key kk = key(k);
    bool found;
    if (f.map) {
      ValueResult r = ops.get(g(), h, kk);
      found = r.status == success_k && same_value(r.value, k, v);
      destroy_value_result(r);
    } else {
      const BoolResult r = ops.contains(h, kk);
      found = r.flag != 0;
    }
    destroy_key(kk);
    return found;
  }
  bool same_value(const Value& got, std::int64_t k, std::int64_t v) {
    return held ? got.payload.object == &object(k) : got.payload.i == v;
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
    if (ph != nullptr) s.ops.txn_close(s.g(), ph);
    ph = nullptr;
  }
  // Whether the reader sees k with its queue value.
  bool sees(std::int64_t k) {
    Key key = s.key(k);
    bool seen;
    if (s.f.map) {
      ValueResult r = s.ops.txn_get(s.g(), ph, key);
      seen = r.status == success_k && s.same_value(r.value, k, value_of(k));
      destroy_value_result(r);
    } else {
      seen = s.ops.txn_contains(ph, key).flag != 0;
    }
    destroy_key(key);
    return seen;
  }
  // Which of the keys lo .. hi - 1 the reader sees.
  std::vector<bool> seen_in(std::int64_t lo, std::int64_t hi) {
    std::vector<bool> out;
    for (std::int64_t k = lo; k < hi; ++k) out.push_back(sees(k));
    return out;
  }
  // Whether the reader sees exactly the keys lo .. hi - 1 of those around.
  bool sees_run(std::int64_t lo, std::int64_t hi) {
    bool ok = true;
    for (std::int64_t k = std::max<std::int64_t>(0, lo - 2); k < hi + 2; ++k) ok = ok && sees(k) == (k >= lo && k < hi);
    return ok;
  }
};

// The queue: `depth` live keys, each step adding the next key (by a put,
// or while `batches` every other step by a one-element batch) and removing
// the oldest.
struct Queue {
  Store& s;
  Removal how;
  std::int64_t depth;
  std::int64_t oldest = 0;
  std::int64_t next = 0;
  bool batches = true;

  Queue(Store& store, Removal removal, std::int64_t d) : s(store), how(removal), depth(d) {
    while (next < depth) add();
  }
  void add() {
    const std::int64_t k = next++;
    ASSERT_EQ(!batches || k % 2 == 0 ? s.put(k, value_of(k)) : s.batch_put(k, value_of(k)), success_k);
  }
  void steps(int n) {
    for (int i = 0; i < n; ++i) {
      add();
      ASSERT_EQ(s.remove(how, oldest++), success_k);
    }
  }
  // The store holds exactly the live keys, as far as store-level reads tell.
  bool live() {
    bool ok = s.size() == static_cast<std::uint64_t>(next - oldest);
    for (std::int64_t k = std::max<std::int64_t>(0, oldest - 2); k < next + 2; ++k) {
      ok = ok && s.holds(k, value_of(k)) == (k >= oldest && k < next);
    }
    return ok;
  }
};

// Removals the store offers: the non-blocking one needs a store of plain
// values, a group commit's publication a locked store.
bool fits(const Store& s, Removal how) {
  return (how != Removal::try_erase || !s.held) && (how != Removal::publish || !s.f.partitioned);
}

class StampedHashReclaim : public ::testing::Test {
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

// A removed key's old version and erase marker stay for as long as a reader
// needs them, and go, without the key ever being written again, once the
// horizon has passed them: an older reader's end frees what only it saw
// while a younger one keeps its own, and after both a bounded number of
// writes leaves one version per live key, in tables whose capacity has come
// back to what the live keys need.
TEST_F(StampedHashReclaim, DeadKeysGoOnceNoReaderNeedsThem) {
  constexpr std::int64_t depth = 8;
  constexpr int round = 400;
  for (const Family& f : all_families) {
    for (const auto& removal : all_removals) {
      SCOPED_TRACE(name_of(f) + ", " + removal.name);
      Store s(f);
      if (!fits(s, removal.how)) continue;
      Queue q(s, removal.how, depth);
      const std::uint64_t fresh_capacity = s.capacity();
      Reader old(s);
      ASSERT_TRUE(old.sees_run(0, depth));
      q.steps(round);
      Reader young(s);
      ASSERT_TRUE(young.sees_run(round, round + depth));
      q.steps(round);
      EXPECT_GE(s.versions(), s.size() + 2 * 2 * round) << "every removed key keeps its versions for the old reader";
      EXPECT_TRUE(old.sees_run(0, depth));
      const std::uint64_t grown = s.capacity();
      EXPECT_GE(grown, 4 * fresh_capacity);

      old.close();
      q.steps(round);
      EXPECT_TRUE(young.sees_run(round, round + depth));
      EXPECT_TRUE(q.live());
      // Only what the young reader may see is left: the keys removed after it
      // opened, an old version and a marker each, beside the live keys.
      EXPECT_LE(s.versions(), s.size() + 2 * 2 * round) << "what only the old reader saw is gone";

      // With no reader left one-key writes go in place: they alone must
      // drain the backlog too.
      young.close();
      q.batches = false;
      q.steps(2 * round);
      EXPECT_TRUE(q.live());
      EXPECT_EQ(s.size(), static_cast<std::uint64_t>(depth));
      EXPECT_EQ(s.versions(), s.size()) << "one version per live key once no reader is left";
      EXPECT_LE(s.capacity(), 2 * fresh_capacity) << "the tables grown for the backlog came back down";
    }
  }
}

// Readers on three threads open, read, wait for the queue to move on, read
// again and close, while a fourth thread runs the queue through every
// removal form: each reader sees one state throughout (a run of consecutive
// keys, before or after a step's removal), and once all have ended the store
// comes back to its live keys.
TEST_F(StampedHashReclaim, ReadersThatComeAndGoSeeOneStateEach) {
  constexpr std::int64_t depth = 6;
  constexpr int steps = 1200;
  constexpr int readers = 3;
  for (const Family& f : all_families) {
    if (f.level == 2) continue;
    SCOPED_TRACE(name_of(f));
    Store s(f);
    Queue q(s, Removal::erase, depth);
    std::atomic<int> done_steps{0};
    std::atomic<bool> finished{false};
    std::atomic<int> reads{0};
    test::run_threads_with_watchdog(std::chrono::seconds(120), readers + 1, [&](int id) {
      if (id == readers) {
        // On until every reader has read at least twice.
        for (int i = 0; i < steps || reads.load(std::memory_order_relaxed) < 2 * readers; ++i) {
          q.how = all_removals[i % std::size(all_removals)].how;
          if (!fits(s, q.how)) q.how = Removal::erase;
          q.steps(1);
          done_steps.store(i + 1, std::memory_order_release);
        }
        finished.store(true, std::memory_order_release);
        return;
      }
      while (!finished.load(std::memory_order_acquire)) {
        // The reader's state lies between the steps done before it opened
        // and the step after those done once it had: its oldest key is in
        // [lo, hi + 1], its newest below hi + 1 + depth.
        const std::int64_t lo = done_steps.load(std::memory_order_acquire);
        Reader r(s);
        const std::int64_t hi = done_steps.load(std::memory_order_acquire);
        const std::vector<bool> first = r.seen_in(lo, hi + depth + 2);
        const auto from = std::find(first.begin(), first.end(), true);
        const auto to = std::find(from, first.end(), false);
        const auto n = to - from;
        EXPECT_TRUE((n == depth || n == depth + 1) && std::find(to, first.end(), true) == first.end())
            << "a snapshot that is no state of the queue";
        const int at = done_steps.load(std::memory_order_acquire);
        test::spin_until([&] {
          return finished.load(std::memory_order_acquire) ||
                 done_steps.load(std::memory_order_acquire) >= at + 10 + 7 * id;
        });
        EXPECT_EQ(r.seen_in(lo, hi + depth + 2), first) << "the snapshot changed under its reader";
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
    EXPECT_GT(reads.load(), 0);
    EXPECT_TRUE(q.live());
    // As many steps as the readers saw: on a loaded machine they may have
    // kept the writer going well beyond `steps`, each step queueing fewer
    // keys than a later one drains.
    q.how = Removal::erase;
    q.steps(std::max(steps, done_steps.load()));
    EXPECT_EQ(s.versions(), s.size()) << "one version per live key once no reader is left, after "
                                      << done_steps.load() << " steps with readers";
  }
}

// The first i >= from that lives in the partition of key k (a locked
// store's one table: any).
std::int64_t beside(const Store& s, std::int64_t k, std::int64_t from) {
  auto partition = [&s](std::int64_t i) {
    Key key = s.key(i);
    const unsigned p = partition_of_key(key);
    destroy_key(key);
    return p;
  };
  for (std::int64_t i = from;; ++i) {
    if (!s.f.partitioned || partition(i) == partition(k)) return i;
  }
}

// What store-level reads tell of keys 0 .. 3: present, and maps' values.
std::vector<std::int64_t> content_of(Store& s) {
  std::vector<std::int64_t> out;
  for (std::int64_t k = 0; k < 4; ++k) {
    Key key = s.key(k);
    if (s.f.map) {
      ValueResult r = s.ops.get(s.g(), s.h, key);
      out.push_back(r.status == success_k ? r.value.payload.i : -1);
      destroy_value_result(r);
    } else {
      out.push_back(s.ops.contains(s.h, key).flag);
    }
    destroy_key(key);
  }
  return out;
}

// A write that leaves old versions behind for an open reader queues its key
// for a later reclaim. Failing each allocation of such a write in turn: a
// failed write changes nothing; a write that succeeded but could not queue
// its key keeps its result, the key's old versions then staying until the
// key is written again, where they go as before.
TEST_F(StampedHashReclaim, AWriteThatCannotQueueItsKeyStillSucceeds) {
  // A new value over a map key leaves the old one behind as well.
  const struct {
    const char* name;
    int form;  // 0 put over the key, 1 erase, 2 committed erase, 3 published erase, 4 batch over the key
    bool maps_only;
  } writes[] = {{"put", 0, true},
                {"erase", 1, false},
                {"committed erase", 2, false},
                {"published erase", 3, false},
                {"batch", 4, true}};
  for (const Family& f : all_families) {
    if (f.level == 2) continue;
    for (const auto& w : writes) {
      if ((w.maps_only && !f.map) || (w.form == 3 && f.partitioned)) continue;
      SCOPED_TRACE(name_of(f) + ", " + w.name);
      bool saw_unqueued = false;
      for (std::uint64_t n = 1;; ++n) {
        ASSERT_LT(n, 100u);
        SCOPED_TRACE("allocation " + std::to_string(n));
        Store s(f);
        for (std::int64_t k = 0; k < 4; ++k) ASSERT_EQ(s.put(k, value_of(k)), success_k);
        Reader r(s);
        const std::vector<std::int64_t> before = content_of(s);
        const std::uint64_t versions_before = s.versions();
        s.fail_at = n;
        Status st;
        switch (w.form) {
          case 0: st = s.put(0, 77); break;
          case 1: st = s.erase(0); break;
          case 2: st = s.erase_in_transaction(0, false); break;
          case 3: st = s.erase_in_transaction(0, true); break;
          default: st = s.batch_put(0, 77); break;
        }
        s.fail_at = 0;
        const bool last = s.attempts < n;
        EXPECT_TRUE(r.sees(0) && r.sees(3)) << "the reader's snapshot is untouched either way";
        if (st != success_k) {
          EXPECT_EQ(st, out_of_memory_heap_k);
          EXPECT_EQ(content_of(s), before);
          EXPECT_EQ(s.versions(), versions_before);
          continue;
        }
        std::vector<std::int64_t> after = before;
        after.front() = w.form == 0 || w.form == 4 ? 77 : f.map ? -1 : 0;
        EXPECT_EQ(content_of(s), after);
        r.close();
        // Writes beside the key (in its partition) drain what was queued.
        const std::int64_t other = beside(s, 0, 100);
        for (int i = 0; i < 4; ++i) {
          ASSERT_EQ(s.put(other, 1), success_k);
          ASSERT_EQ(s.erase(other), success_k);
        }
        EXPECT_EQ(content_of(s), after);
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

// Once the backlog drains, a blocking write that leaves its table mostly
// tombstones shrinks it. With every allocation failing, writes that need
// none (integer keys and values, no guard, a table with room) still succeed
// and drain, each table kept at the size it had, even where it is due to
// shrink; once memory can be had again, later writes give it back.
TEST_F(StampedHashReclaim, AWriteWhoseTableCannotShrinkStillSucceeds) {
  constexpr std::int64_t depth = 8;
  for (const Family& f : all_families) {
    if (f.level == 2) continue;
    SCOPED_TRACE(name_of(f));
    Store s(f, true);
    Queue q(s, Removal::erase, depth);
    {
      Reader r(s);
      q.steps(1000);
    }
    const std::uint64_t versions = s.versions();
    const std::uint64_t grown = s.total_capacity();
    // The queue's live keys erased and put back in turn, each while its
    // table has room for both writes, until their tables have drained.
    int refused_shrinks = 0;
    fail_all_allocations(true);
    for (int i = 0; i < 4000; ++i) {
      const std::int64_t k = q.oldest + i % depth;
      const Store::TableState before = s.table_state(k);
      if (before.queued == 0 || before.live + before.deleted + 2 > before.max_load) continue;
      for (bool erase : {true, false}) {
        const Status st = erase ? s.erase(k) : s.put(k, value_of(k));
        const Store::TableState after = s.table_state(k);
        ASSERT_EQ(st, success_k) << "write " << i;
        EXPECT_EQ(after.capacity, before.capacity) << "write " << i;
        // A blocking write shrinks a table that is due, where it can.
        if (after.shrink_due) ++refused_shrinks;
      }
    }
    fail_all_allocations(false);
    EXPECT_GT(refused_shrinks, 0) << "some write was refused the smaller block of its table";
    EXPECT_LT(s.versions(), versions) << "the drains went on";
    EXPECT_TRUE(q.live());
    for (int i = 0; i < 2000 && s.total_capacity() >= grown; ++i) q.steps(1);
    EXPECT_LT(s.total_capacity(), grown) << "with memory to be had, the tables shrink";
    EXPECT_TRUE(q.live());
  }
}

// --- held objects ----------------------------------------------------------------------

struct DropSpy {
  Store* store = nullptr;
  int drops = 0;
  int drops_under_lock = 0;
};

// Reads the store as a Python __del__ may: under one of its locks it would
// deadlock (and the watchdog would end the test).
void spy_on_delete(FakeObject*, void* arg) {
  auto* spy = static_cast<DropSpy*>(arg);
  ++spy->drops;
  if (spy->store->any_lock_held()) ++spy->drops_under_lock;
  (void)spy->store->holds(-1, 0);
}

// Map values that are held objects: the old values of removed keys, kept
// for the reader, are released once it has ended and the queue drains them,
// each exactly once and never under a lock; the live keys' values stay.
TEST_F(StampedHashReclaim, HeldValuesOfDeadKeysAreReleasedAfterTheLocks) {
  constexpr std::int64_t depth = 4;
  constexpr int round = 200;
  for (const Family& f : all_families) {
    if (!f.map) continue;
    for (const auto& removal : all_removals) {
      SCOPED_TRACE(name_of(f) + ", " + removal.name);
      DropSpy spy;
      {
        Store s(f, false, true);
        if (!fits(s, removal.how)) continue;
        spy.store = &s;
        for (std::int64_t k = 0; k < depth + 3 * round; ++k) {
          s.object(k).on_delete = spy_on_delete;
          s.object(k).arg = &spy;
        }
        test::run_with_watchdog([&] {
          Queue q(s, removal.how, depth);
          {
            Reader r(s);
            q.steps(round);
            EXPECT_TRUE(r.sees(0));
            EXPECT_EQ(spy.drops, 0) << "the reader keeps every old value";
          }
          q.steps(2 * round);
          EXPECT_EQ(s.versions(), s.size());
          EXPECT_EQ(spy.drops_under_lock, 0);
          for (std::int64_t k = 0; k < q.next; ++k) {
            EXPECT_EQ(s.object(k).deleted, k < q.oldest ? 1 : 0) << k;
          }
        });
        for (FakeObject& o : s.objects) o.on_delete = nullptr;
        spy.store = nullptr;
      }
    }
  }
}

// A drain releases no more held objects than its operation has left
// reserved on its pin: with none it leaves the queue as it was, with room
// for one it drains the one entry that room covers, and what it released
// is dropped only after the pin is left.
TEST_F(StampedHashReclaim, ADrainReleasesNoMoreThanItsRoom) {
  Store s({true, false, 1}, false, true);
  Queue q(s, Removal::erase, 2);
  {
    Reader r(s);
    q.steps(6);
  }
  MapStampedTable& t = static_cast<LockedStampedHashStore<true>*>(s.h)->table;
  LockWord& lock = static_cast<LockedStampedHashStore<true>*>(s.h)->lock;
  ASSERT_EQ(t.deferred.size, 6u);
  const std::uint64_t versions = s.versions();
  for (std::uint64_t room : {0u, 1u}) {
    SCOPED_TRACE(room);
    const std::uint64_t queued = t.deferred.size;
    {
      GuardPin pin(&s.guard);
      ASSERT_EQ(pin.reserve_releases(room), success_k);
      WriteGuard hold(lock);
      drain_deferred_reclaims(t, 3);
      EXPECT_EQ(reserved_releases(s.guard), 0u);
      EXPECT_EQ(s.objects[q.oldest - 6].deleted, 0) << "dropped only after the pin is left";
    }
    EXPECT_EQ(t.deferred.size, queued - room);
    EXPECT_EQ(s.object(0).deleted, static_cast<int>(room));
  }
  EXPECT_EQ(s.versions(), versions - 2) << "the old version and the marker of the one key drained";
}

}  // namespace
}  // namespace vk
