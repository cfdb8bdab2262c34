// One-key writes of the stamped stores published in place, through the
// operations tables of every stamped family (hash and ordered, locked and
// partitioned, sets and maps, the three levels): with no reader registered
// a put, erase, setdefault, pop or try_ form leaves each key at most one
// version and moves the stamps by exactly one; a registered reader sends
// the writes down the usual path and still reads its snapshot; a commit in
// flight does too; readers registering while writers run in place always
// read a state their stamp allows; memory failures change nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/commit_clock.h"
#include "engine/common/memory.h"
#include "engine/common/ops_record.h"
#include "engine/common/partitions.h"
#include "engine/hash/partitioned_participant.h"
#include "engine/hash/stamped_locked_store.h"
#include "engine/ordered/stamped_ordered_store.h"
#include "tests/engine/fake_host.h"
#include "tests/engine/ordered_test_keys.h"
#include "tests/engine/watchdog.h"

namespace vk {
namespace {

using test::ord_key;
using test::ord_key_number;
using test::ord_value;
using test::ord_value_number;

constexpr int strict_level = 3;

struct Form {
  bool ordered;
  bool partitioned;
  bool map;
  int level;  // 1 snapshot, 2 serializable, 3 strict_serializable
};

std::string form_name(const ::testing::TestParamInfo<Form>& info) {
  static const char* levels[] = {"", "snapshot", "serializable", "strict"};
  const Form& f = info.param;
  return std::string(f.ordered ? "ordered_" : "hash_") + (f.partitioned ? "partitioned_" : "locked_") +
         (f.map ? "map_" : "set_") + levels[f.level];
}

std::vector<Form> forms(std::initializer_list<bool> sharings) {
  std::vector<Form> out;
  for (bool ordered : {false, true}) {
    for (bool partitioned : sharings) {
      for (bool map : {false, true}) {
        for (int level = 1; level <= 3; ++level) out.push_back({ordered, partitioned, map, level});
      }
    }
  }
  return out;
}

// What the tests look at inside a store: the versions its tables hold and
// the clock. One instance per family and kind.
template <bool Ordered, bool Partitioned, bool M>
struct Inside {
  static std::uint64_t tree_run(const VersionTree<M>& t, const Key& k) {
    std::uint64_t n = 0;
    for (VersionNode<M>* v = avl_subtree_lower_bound(t.root, k, t.less); v != nullptr && avl_same_key(t.less, k, *v);
         v = avl_next(v)) {
      ++n;
    }
    return n;
  }
  static std::uint64_t table_run(const VersionTable<VersionEntry<M>>& t, const Key& k) {
    std::uint64_t n = 0;
    table_probe_visit(t, k, hash_key(k), [&n](const VersionEntry<M>&, std::uint64_t) {
      ++n;
      return false;
    });
    return n;
  }
  static std::uint64_t versions(void* h, const Key& k) {
    if constexpr (Ordered && Partitioned) {
      return tree_run(static_cast<PartitionedStampedTreeStore<M>*>(h)->partitions[partition_of_key(k)].versions, k);
    } else if constexpr (Ordered) {
      return tree_run(static_cast<LockedStampedTreeStore<M>*>(h)->tree.versions, k);
    } else if constexpr (Partitioned) {
      return table_run(static_cast<PartitionedStampedHashStore<M>*>(h)->partitions[partition_of_key(k)].versions, k);
    } else {
      return table_run(static_cast<LockedStampedHashStore<M>*>(h)->table.versions, k);
    }
  }
  static std::uint64_t all_versions(void* h) {
    std::uint64_t n = 0;
    if constexpr (Ordered && Partitioned) {
      for (const auto& t : static_cast<PartitionedStampedTreeStore<M>*>(h)->partitions) n += t.versions.count;
    } else if constexpr (Ordered) {
      n = static_cast<LockedStampedTreeStore<M>*>(h)->tree.versions.count;
    } else if constexpr (Partitioned) {
      for (const auto& t : static_cast<PartitionedStampedHashStore<M>*>(h)->partitions) n += t.versions.live_count;
    } else {
      n = static_cast<LockedStampedHashStore<M>*>(h)->table.versions.live_count;
    }
    return n;
  }
  static CommitClock& clock(void* h) {
    if constexpr (Ordered && Partitioned) {
      return static_cast<PartitionedStampedTreeStore<M>*>(h)->shared_clock;
    } else if constexpr (Ordered) {
      return *static_cast<LockedStampedTreeStore<M>*>(h)->tree.clock;
    } else if constexpr (Partitioned) {
      return static_cast<PartitionedStampedHashStore<M>*>(h)->clock;
    } else {
      return *static_cast<LockedStampedHashStore<M>*>(h)->table.clock;
    }
  }
};

struct InsideFns {
  std::uint64_t (*versions)(void*, const Key&);
  std::uint64_t (*all_versions)(void*);
  CommitClock& (*clock)(void*);
};

template <bool O, bool P, bool M>
constexpr InsideFns inside_of{&Inside<O, P, M>::versions, &Inside<O, P, M>::all_versions, &Inside<O, P, M>::clock};

InsideFns inside_for(const Form& f) {
  const InsideFns table[8] = {inside_of<false, false, false>, inside_of<false, false, true>,
                              inside_of<false, true, false>,  inside_of<false, true, true>,
                              inside_of<true, false, false>,  inside_of<true, false, true>,
                              inside_of<true, true, false>,   inside_of<true, true, true>};
  return table[(f.ordered ? 4 : 0) + (f.partitioned ? 2 : 0) + (f.map ? 1 : 0)];
}

// Reads answer the value's number, 1 for a present set member, or -status.
std::int64_t answer(ValueResult& r, bool map) {
  const std::int64_t out = r.status != success_k ? -static_cast<std::int64_t>(r.status)
                           : map                 ? ord_value_number(r.value)
                                                 : 1;
  destroy_value_result(r);
  return out;
}

// One store of a form, with its guard; keys and values are numbers. The
// blocking slots pass the guard, the try_ slots none (as for a store of
// plain values).
struct Store {
  Form form;
  const OpsRecord& ops;
  InsideFns inside;
  OperationGuard guard;
  void* h = nullptr;

  explicit Store(const Form& f)
      : form(f),
        ops(*choose_ops_record(f.ordered ? (f.map ? kind_sorted_map : kind_sorted_set)
                                         : (f.map ? kind_hash_map : kind_hash_set),
                               f.level, f.partitioned)),
        inside(inside_for(f)) {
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

  // When set, the slot calls of the writers below (their own keys and
  // values are made before) fail their fail_at-th allocation.
  std::uint64_t fail_at = 0;
  void arm() {
    if (fail_at != 0) fail_allocation_after(fail_at);
  }
  void disarm() {
    if (fail_at != 0) fail_allocation_after(0);
  }

  // A try_ form answering 140 is followed by the blocking form, unless
  // `fallback` is off.
  Status put(std::int64_t k, std::int64_t v, bool try_form = false, bool fallback = true) {
    Key key = ord_key(k);
    Value value = ord_value(v);
    Value* arg = form.map ? &value : nullptr;
    arm();
    Status st = try_form ? ops.try_put(nullptr, h, key, arg) : ops.put(&guard, h, key, arg);
    if (try_form && fallback && st == would_block_k) st = ops.put(&guard, h, key, arg);
    disarm();
    destroy_key(key);
    destroy_value(value);
    return st;
  }
  std::int64_t erase(std::int64_t k, bool try_form = false) {
    Key key = ord_key(k);
    arm();
    ValueResult r = try_form ? ops.try_erase(nullptr, h, key) : ops.erase(&guard, h, key);
    if (try_form && r.status == would_block_k) r = ops.erase(&guard, h, key);
    disarm();
    destroy_key(key);
    // A set's erase answers 0 for the member it removed.
    if (!form.map && r.status == success_k) {
      destroy_value_result(r);
      return 1;
    }
    return answer(r, form.map);
  }
  std::int64_t setdefault(std::int64_t k, std::int64_t d, bool try_form = false) {
    Key key = ord_key(k);
    Value value = ord_value(d);
    arm();
    ValueResult r = try_form ? ops.try_setdefault(nullptr, h, key, value) : ops.setdefault(&guard, h, key, value);
    if (try_form && r.status == would_block_k) r = ops.setdefault(&guard, h, key, value);
    disarm();
    destroy_key(key);
    destroy_value(value);
    return answer(r, true);
  }
  // The popped key's number, or -status.
  std::int64_t pop_min() {
    arm();
    PairResult r = ops.pop_min(&guard, h);
    disarm();
    const std::int64_t out = r.status == success_k ? ord_key_number(r.key) : -static_cast<std::int64_t>(r.status);
    destroy_pair_result(r);
    return out;
  }
  std::int64_t read(std::int64_t k) {
    Key key = ord_key(k);
    std::int64_t out;
    if (form.map) {
      ValueResult r = ops.get(&guard, h, key);
      out = answer(r, true);
    } else {
      const BoolResult r = ops.contains(h, key);
      out = r.status != success_k ? -static_cast<std::int64_t>(r.status) : r.flag != 0 ? 1 : -key_not_found_k;
    }
    destroy_key(key);
    return out;
  }
  std::uint64_t versions(std::int64_t k) {
    Key key = ord_key(k);
    const std::uint64_t n = inside.versions(h, key);
    destroy_key(key);
    return n;
  }
  std::uint64_t all_versions() { return inside.all_versions(h); }
  CommitClock& clock() { return inside.clock(h); }
  Stamp last_stamp() { return read_last_stamp(clock()); }

  // What store-level readers see of keys 0..n-1, the size and the stamps.
  struct State {
    std::map<std::int64_t, std::int64_t> present;
    std::uint64_t size;
    std::uint64_t versions;
    Stamp last;
    bool operator==(const State&) const = default;
  };
  State state(std::int64_t n = 16) {
    State s{{}, ops.size(h), all_versions(), last_stamp()};
    for (std::int64_t k = 0; k < n; ++k) {
      const std::int64_t v = read(k);
      if (v >= 0) s.present[k] = v;
    }
    return s;
  }
};

// A participant (a registered reader) for the scope.
struct Reader {
  Store& s;
  void* ph = nullptr;
  explicit Reader(Store& store) : s(store) {
    const HandleResult r = s.ops.txn_open(s.h);
    EXPECT_EQ(r.status, success_k);
    ph = r.handle;
  }
  ~Reader() { s.ops.txn_close(&s.guard, ph); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  std::int64_t read(std::int64_t k) {
    Key key = ord_key(k);
    std::int64_t out;
    if (s.form.map) {
      ValueResult r = s.ops.txn_get(&s.guard, ph, key);
      out = answer(r, true);
    } else {
      const BoolResult r = s.ops.txn_contains(ph, key);
      out = r.status != success_k ? -static_cast<std::int64_t>(r.status) : r.flag != 0 ? 1 : -key_not_found_k;
    }
    destroy_key(key);
    return out;
  }
};

// A write that must change the key: a map put, or a set member's erase and
// add again.
void rewrite(Store& s, std::int64_t k, std::int64_t v) {
  if (s.form.map) {
    ASSERT_EQ(s.put(k, v), success_k);
  } else {
    (void)s.erase(k);
    ASSERT_EQ(s.put(k, 0), success_k);
  }
}

class StampedInPlace : public ::testing::TestWithParam<Form> {
 protected:
  void SetUp() override { fake::reset_fake_host(); }
  void TearDown() override { fake::reset_fake_host(); }
};

// After a write with no reader registered: one more stamp, visible at once
// (watermark and horizon at it), and the key at most one version.
void expect_in_place(Store& s, Stamp before, std::int64_t k, bool present) {
  EXPECT_EQ(s.last_stamp(), before + 1);
  EXPECT_EQ(read_watermark(s.clock()), before + 1);
  EXPECT_EQ(read_horizon(s.clock()), before + 1);
  EXPECT_EQ(s.versions(k), present ? 1u : 0u);
}

TEST_P(StampedInPlace, WritesWithNoReaderLeaveOneVersionAndOneStampEach) {
  const Form f = GetParam();
  Store s(f);
  for (std::int64_t k = 0; k < 8; ++k) {
    SCOPED_TRACE(k);
    const Stamp before = s.last_stamp();
    ASSERT_EQ(s.put(k, 10 * k, k % 2 == 1), success_k);
    expect_in_place(s, before, k, true);
  }
  for (bool try_form : {false, true}) {
    SCOPED_TRACE(try_form ? "try forms" : "blocking forms");
    const std::int64_t base = try_form ? 200 : 100;
    if (f.map) {
      for (std::int64_t k = 0; k < 8; ++k) {
        const Stamp before = s.last_stamp();
        ASSERT_EQ(s.put(k, base + k, try_form), success_k);
        expect_in_place(s, before, k, true);
        EXPECT_EQ(s.read(k), base + k);
      }
    }
    // An erase hands out the value it removed; the key is gone, not marked.
    Stamp before = s.last_stamp();
    const std::int64_t erased = try_form ? 1 : 0;
    EXPECT_EQ(s.erase(erased, try_form), f.map ? base + erased : 1);
    expect_in_place(s, before, erased, false);
    EXPECT_EQ(s.read(erased), -key_not_found_k);
    EXPECT_EQ(s.erase(erased, try_form), -key_not_found_k);
    EXPECT_EQ(s.last_stamp(), before + 1) << "an absent key's erase writes nothing";
    if (f.map) {
      before = s.last_stamp();
      EXPECT_EQ(s.setdefault(erased, 7, try_form), 7);
      expect_in_place(s, before, erased, true);
      EXPECT_EQ(s.setdefault(erased, 8, try_form), 7);
      EXPECT_EQ(s.last_stamp(), before + 1) << "a present key's setdefault writes nothing";
    } else {
      before = s.last_stamp();
      ASSERT_EQ(s.put(erased, 0, try_form), success_k);
      expect_in_place(s, before, erased, true);
    }
  }
  if (f.ordered) {
    const Stamp before = s.last_stamp();
    EXPECT_EQ(s.pop_min(), 0);
    expect_in_place(s, before, 0, false);
  }
  EXPECT_EQ(s.all_versions(), s.ops.size(s.h));
}

// A registered reader keeps the writes on the usual path: it still reads
// its snapshot after overwrites, erases and inserts, and store-level reads
// see the writes. Once it is gone the next write of a key leaves one
// version again, and the one after goes in place.
TEST_P(StampedInPlace, ARegisteredReaderKeepsItsSnapshot) {
  const Form f = GetParam();
  Store s(f);
  for (std::int64_t k = 0; k < 4; ++k) ASSERT_EQ(s.put(k, k), success_k);
  const std::int64_t zero = f.map ? 0 : 1;  // what the reader reads of key 0
  {
    Reader r(s);
    EXPECT_EQ(r.read(0), zero);
    for (bool try_form : {false, true}) {
      if (f.map) {
        ASSERT_EQ(s.put(0, 50 + try_form, try_form), success_k);
      } else {
        ASSERT_EQ(s.erase(0, try_form), 1);
        ASSERT_EQ(s.put(0, 0, try_form), success_k);
      }
    }
    ASSERT_EQ(s.erase(1), 1);
    ASSERT_EQ(s.put(9, 9), success_k);
    if (f.ordered) { ASSERT_EQ(s.pop_min(), 0); }

    EXPECT_EQ(r.read(0), zero);
    EXPECT_EQ(r.read(1), 1);
    EXPECT_EQ(r.read(9), -key_not_found_k);
    EXPECT_GE(s.versions(0), 2u) << "the reader's version of key 0 stays";
    EXPECT_EQ(s.versions(1), 2u) << "the reader's version and the erase marker";
    EXPECT_EQ(s.read(0), f.ordered ? -key_not_found_k : (f.map ? 51 : 1));
    EXPECT_EQ(s.read(1), -key_not_found_k);
    EXPECT_EQ(s.read(9), f.map ? 9 : 1);
  }
  for (std::int64_t k : {1, 2}) {
    SCOPED_TRACE(k);
    rewrite(s, k, 60 + k);
    EXPECT_EQ(s.versions(k), 1u);
    Stamp before = s.last_stamp();
    if (!f.map) {
      ASSERT_EQ(s.erase(k), 1);
      expect_in_place(s, before, k, false);
      before = s.last_stamp();
    }
    ASSERT_EQ(s.put(k, 70 + k), success_k);
    expect_in_place(s, before, k, true);
  }
}

// Partitioned forms only: under a locked store's writer side no commit is
// ever in flight.
using StampedInPlacePartitioned = StampedInPlace;

// Behind a commit of another partition still in flight the write cannot be
// visible at once: a plain write takes the usual path (the version that
// reads at the watermark still see stays), a strict try_ write gives up
// with nothing changed.
TEST_P(StampedInPlacePartitioned, ACommitInFlightKeepsTheWritesOnTheUsualPath) {
  const Form f = GetParam();
  Store s(f);
  ASSERT_EQ(s.put(0, 1), success_k);
  InFlightCommit other;
  (void)begin_commit(s.clock(), other);
  Key key = ord_key(0);
  Value value = ord_value(2);
  const Status st = s.ops.try_put(nullptr, s.h, key, f.map ? &value : nullptr);
  destroy_key(key);
  destroy_value(value);
  if (f.level == strict_level || !f.map) {
    // A set's add of a present member changes nothing anyway.
    EXPECT_EQ(st, f.map ? would_block_k : success_k);
    EXPECT_EQ(s.versions(0), 1u);
  } else {
    EXPECT_EQ(st, success_k);
    EXPECT_EQ(s.versions(0), 2u);
    EXPECT_EQ(s.read(0), 1) << "not visible before the earlier commit ends";
  }
  end_commit(s.clock(), other);
  rewrite(s, 0, 3);
  EXPECT_EQ(s.versions(0), 1u);
  EXPECT_EQ(s.read(0), f.map ? 3 : 1);
}

// Writers overwrite (maps: a rising value; sets: membership toggled) their
// own keys, in place whenever they can, while readers register, read a key
// twice at their snapshot and leave: the two reads agree, a map key is never
// absent, and snapshots only move forward. A strict write is visible when
// it returns, and so is any write of a locked store; a reader registering
// after it returned reads it.
TEST_P(StampedInPlace, ReadersRegisteringBesideInPlaceWritersSeeOneState) {
  const Form f = GetParam();
  Store s(f);
  constexpr int writers = 2;
  constexpr int readers = 2;
  constexpr std::int64_t rounds = 400;
  for (int w = 0; w < writers; ++w) ASSERT_EQ(s.put(w, 0), success_k);
  const bool visible_on_return = f.level == strict_level || !f.partitioned;
  std::atomic<std::int64_t> returned[writers] = {};
  std::atomic<int> writers_done{0};
  std::atomic<int> failures{0};
  auto fail = [&failures](const char* what) {
    ADD_FAILURE() << what;
    failures.fetch_add(1);
  };
  test::run_threads_with_watchdog(std::chrono::seconds(60), writers + readers, [&](int id) {
    if (id < writers) {
      for (std::int64_t v = 1; v <= rounds && failures.load() == 0; ++v) {
        const bool try_form = (v + id) % 2 == 0;
        if (f.map) {
          if (s.put(id, v, try_form) != success_k) fail("put");
          if (visible_on_return && s.read(id) != v) fail("a returned write not visible");
        } else if (v % 2 == 1) {
          if (s.erase(id, try_form) != 1) fail("erase");
        } else if (s.put(id, 0, try_form) != success_k) {
          fail("add");
        }
        returned[id].store(v);
      }
      writers_done.fetch_add(1);
      return;
    }
    std::int64_t seen[writers] = {};
    while (writers_done.load() < writers && failures.load() == 0) {
      for (int w = 0; w < writers; ++w) {
        const std::int64_t before = returned[w].load();
        Reader r(s);
        const std::int64_t first = r.read(w);
        std::this_thread::yield();
        const std::int64_t second = r.read(w);
        if (first != second) fail("two reads at one snapshot differ");
        if (!f.map) continue;
        if (first < 0) fail("a map key absent");
        if (first < seen[w]) fail("a later snapshot saw an older value");
        if (visible_on_return && first < before) fail("a returned write missing from a later snapshot");
        seen[w] = first;
      }
    }
  });
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(count_readers(s.clock()), 0u);
  EXPECT_EQ(read_watermark(s.clock()), s.last_stamp());
  for (int w = 0; w < writers; ++w) {
    EXPECT_EQ(s.read(w), f.map ? rounds : 1);
    // The key's next write finds no reader and leaves one version.
    rewrite(s, w, rounds + 1);
    EXPECT_EQ(s.versions(w), 1u);
  }
}

// Each write that may allocate, failing at its n-th allocation for n = 1,
// 2, ... until it succeeds: every failure answers 12 with what readers see,
// the size, the versions and the stamps as they were; the success is a
// write in place.
TEST_P(StampedInPlace, AllocationFailuresChangeNothing) {
  const Form f = GetParam();
  struct Case {
    const char* name;
    std::int64_t key;
    bool present_after;
    std::int64_t (*op)(Store&);  // >= 0 on success, else -status
  };
  const Case cases[] = {
      {"overwrite", 2, true, [](Store& s) { return std::int64_t{-s.put(2, 20)}; }},
      {"insert", 9, true, [](Store& s) { return std::int64_t{-s.put(9, 90)}; }},
      {"erase", 2, false, [](Store& s) { return s.erase(2); }},
      {"try insert", 9, true, [](Store& s) { return std::int64_t{-s.put(9, 90, true, false)}; }},
      {"setdefault", 9, true, [](Store& s) { return s.form.map ? s.setdefault(9, 90) : std::int64_t{-s.put(9, 0)}; }},
      {"pop", 0, false, [](Store& s) { return s.form.ordered ? s.pop_min() : s.erase(0); }},
  };
  for (const Case& c : cases) {
    for (std::uint64_t n = 1;; ++n) {
      SCOPED_TRACE(::testing::Message() << c.name << " n=" << n);
      ASSERT_LT(n, 100u) << "the write never succeeded";
      Store s(f);
      for (std::int64_t k = 0; k < 4; ++k) ASSERT_EQ(s.put(k, k), success_k);
      // A set's add of a present member writes nothing: its "overwrite" is
      // an add after the member's erase.
      if (!f.map && c.key == 2 && c.present_after) { ASSERT_EQ(s.erase(2), 1); }
      const Store::State before = s.state();
      s.fail_at = n;
      const std::int64_t out = c.op(s);
      s.fail_at = 0;
      if (out == -would_block_k) break;  // a try_ form that would grow: nothing to sweep
      if (out >= 0) {
        expect_in_place(s, before.last, c.key, c.present_after);
        break;
      }
      EXPECT_EQ(out, -out_of_memory_heap_k);
      EXPECT_EQ(s.state(), before);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Families, StampedInPlace, ::testing::ValuesIn(forms({false, true})), form_name);
INSTANTIATE_TEST_SUITE_P(Families, StampedInPlacePartitioned, ::testing::ValuesIn(forms({true})), form_name);

}  // namespace
}  // namespace vk
