// Tests of the idle drain of the stamped stores (the drain_reclaims slot),
// hash and ordered, sets and maps, locked and partitioned, at the three
// stamped levels. A store is written in phases, a reader opening after
// each; then the readers end and nothing is written again. Each end lets
// the horizon past what only the ended reader could see, and the drain
// gives exactly that back: a reader still registered keeps seeing, for
// each key, the version with the greatest stamp at or below its snapshot,
// whether the drain runs after its neighbour's end or on other threads
// beside it and beside writers. Once no reader is left one version per
// live key remains and the hash tables have shrunk. A drain whose
// allocations fail (ring and table shrinks, room for held objects) changes
// nothing any reader sees, drops no held object early and keeps none.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/common/memory.h"
#include "engine/common/operation_guard.h"
#include "engine/common/ops_record.h"
#include "engine/hash/partitioned_participant.h"
#include "engine/hash/stamped_locked_store.h"
#include "engine/ordered/stamped_ordered_store.h"
#include "tests/engine/fake_host.h"
#include "tests/engine/ordered_test_keys.h"
#include "tests/engine/watchdog.h"

namespace vk {
namespace {

using fake::FakeObject;
using test::ord_key;

struct Family {
  bool ordered;
  bool map;
  bool partitioned;
  int level;  // 1 snapshot, 2 serializable, 3 strict
};

std::vector<Family> all_families() {
  std::vector<Family> out;
  for (bool ordered : {false, true}) {
    for (bool map : {false, true}) {
      for (bool partitioned : {false, true}) {
        for (int level = 1; level <= 3; ++level) out.push_back({ordered, map, partitioned, level});
      }
    }
  }
  return out;
}

std::string name_of(const Family& f) {
  static const char* levels[] = {"", "snapshot", "serializable", "strict"};
  return std::string(f.ordered ? "sorted " : "hash ") + (f.map ? "map " : "set ") +
         (f.partitioned ? "partitioned " : "locked ") + levels[f.level];
}

// Keys 0 .. watched - 1 change in every phase; each phase also adds and
// removes `churned` fresh keys, the backlog a long reader leaves.
constexpr std::int64_t watched = 30;
constexpr std::int64_t fresh_base = 1'000'000;

// Phase p's value of watched key k (maps), and whether p leaves k present.
std::int64_t phase_value(int p, std::int64_t k) { return p * 1000 + k; }
bool present_after(int p, std::int64_t k) { return (k + p) % 3 != 0; }

struct Store {
  Family f;
  const OpsRecord& ops;
  OperationGuard guard;
  // Map values are held objects, one per phase, released through the guard.
  bool held;
  std::deque<FakeObject> objects;
  void* h = nullptr;
  std::int64_t next_fresh = fresh_base;

  explicit Store(Family family, bool held_values = false)
      : f(family),
        ops(*choose_ops_record((f.ordered ? kind_ordered_bit : 0) | (f.map ? kind_map_bit : 0), f.level,
                               f.partitioned)),
        held(held_values && family.map) {
    const HandleResult r = ops.create(key_layout_for_kind(key_kind_str));
    EXPECT_EQ(r.status, success_k);
    h = r.handle;
  }
  ~Store() {
    ops.destroy(g(), h);
    drain_operation_guard(guard);
  }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Stores of plain values pass no guard, as the module does.
  OperationGuard* g() { return held ? &guard : nullptr; }

  FakeObject& object(int p) {
    while (objects.size() <= static_cast<std::size_t>(p)) {
      objects.emplace_back();
      objects.back().refs = 0;
    }
    return objects[static_cast<std::size_t>(p)];
  }
  Value value(int p, std::int64_t k) {
    if (!held) return make_int64_variant(phase_value(p, k));
    FakeObject& o = object(p);
    o.refs += 1;
    return make_held_object(&o, &guard);
  }

  void put(int p, std::int64_t k) {
    Key key = ord_key(k);
    Value v = f.map ? value(p, k) : make_int64_variant(0);
    EXPECT_EQ(ops.put(g(), h, key, f.map ? &v : nullptr), success_k);
    destroy_key(key);
    destroy_value(v);
  }
  void erase(std::int64_t k) {
    Key key = ord_key(k);
    ValueResult r = ops.erase(g(), h, key);
    EXPECT_EQ(r.status, success_k);
    destroy_key(key);
    destroy_value_result(r);
  }

  // The idle drain as a thread whose reader ended runs it: the look, which
  // claims the horizon, then slices while they answer true. False when the
  // look found nothing due to claim. `slices` counts the slices run.
  bool look(IdleDrain& d) { return ops.drain_reclaims(g(), h, d); }
  bool drain(int* slices = nullptr) {
    IdleDrain d;
    if (!look(d)) return false;
    d.step = IdleDrainStep::slice;
    for (bool more = true; more;) {
      more = ops.drain_reclaims(g(), h, d);
      if (slices != nullptr) ++*slices;
    }
    return true;
  }

  // Internals, read with no operation in flight: f(table or tree) summed
  // over the store's one or sixteen.
  template <class F>
  std::uint64_t sum(F&& field) {
    auto over = [&](auto& parts) {
      std::uint64_t n = 0;
      for (auto& t : parts) n += field(t);
      return n;
    };
    if (f.ordered) {
      if (f.partitioned) {
        return f.map ? over(static_cast<PartitionedStampedTreeStore<true>*>(h)->partitions)
                     : over(static_cast<PartitionedStampedTreeStore<false>*>(h)->partitions);
      }
      return f.map ? field(static_cast<LockedStampedTreeStore<true>*>(h)->tree)
                   : field(static_cast<LockedStampedTreeStore<false>*>(h)->tree);
    }
    if (f.partitioned) {
      return f.map ? over(static_cast<PartitionedStampedHashStore<true>*>(h)->partitions)
                   : over(static_cast<PartitionedStampedHashStore<false>*>(h)->partitions);
    }
    return f.map ? field(static_cast<LockedStampedHashStore<true>*>(h)->table)
                 : field(static_cast<LockedStampedHashStore<false>*>(h)->table);
  }
  // Every version of every key.
  std::uint64_t versions() {
    return sum([](const auto& t) -> std::uint64_t {
      if constexpr (requires { t.live_keys; }) {
        return t.versions.live_count;
      } else {
        return t.versions.count;
      }
    });
  }
  std::uint64_t queued() {
    return sum([](const auto& t) -> std::uint64_t { return t.deferred.size; });
  }
  // The hash tables' slots (0 for trees).
  std::uint64_t slots() {
    return sum([](const auto& t) -> std::uint64_t {
      if constexpr (requires { t.live_keys; }) {
        return t.versions.capacity;
      } else {
        return 0;
      }
    });
  }
};

// What the phases wrote, key by key, as (phase, erases) in stamp order;
// enough to tell how many versions the reclamation rule leaves at the
// horizon of a reader opened after a phase.
struct Model {
  std::map<std::int64_t, std::vector<std::pair<int, bool>>> writes;

  // Versions left with the horizon after phase h; with `of` >= 0 only the
  // puts of phase `of` (the versions holding its value).
  std::uint64_t left(int h, int of = -1) const {
    std::uint64_t n = 0;
    for (const auto& [k, w] : writes) {
      std::size_t keep = w.size();
      for (std::size_t i = 0; i < w.size(); ++i) {
        if (w[i].first <= h) keep = i;
      }
      for (std::size_t i = 0; i < w.size(); ++i) {
        const bool stays = w[i].first > h || (i == keep && !w[i].second);
        n += stays && (of < 0 || (w[i].first == of && !w[i].second));
      }
    }
    return n;
  }
};

// Phase p: every watched key is written (put, or erased where the phase
// leaves it absent; a set's put of a present member writes nothing), and
// `churned` fresh keys are added and removed.
void run_phase(Store& s, Model& m, int p, std::int64_t churned) {
  for (std::int64_t k = 0; k < watched; ++k) {
    const bool was = p > 0 && present_after(p - 1, k);
    if (present_after(p, k)) {
      s.put(p, k);
      if (s.f.map || !was) m.writes[k].emplace_back(p, false);
    } else if (was) {
      s.erase(k);
      m.writes[k].emplace_back(p, true);
    }
  }
  for (std::int64_t i = 0; i < churned; ++i) {
    const std::int64_t k = s.next_fresh++;
    s.put(p, k);
    s.erase(k);
    m.writes[k] = {{p, false}, {p, true}};
  }
}

// A transaction that only reads, registered after phase `p`.
struct Reader {
  Store& s;
  int p;
  void* ph = nullptr;
  Reader(Store& store, int phase) : s(store), p(phase) {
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
  // Whether every watched key shows phase p's version and a fresh key
  // none; the first key that does not is reported.
  bool sees_its_phase(std::int64_t* wrong = nullptr) {
    for (std::int64_t k = 0; k < watched + 1; ++k) {
      const std::int64_t key_number = k < watched ? k : fresh_base;
      if (!sees(key_number, k < watched && present_after(p, k))) {
        if (wrong != nullptr) *wrong = key_number;
        return false;
      }
    }
    return true;
  }
  bool sees(std::int64_t k, bool present) {
    Key key = ord_key(k);
    bool ok;
    if (s.f.map) {
      ValueResult r = s.ops.txn_get(s.g(), ph, key);
      ok = present ? r.status == success_k && (s.held ? held_object(r.value) == &s.object(p)
                                                      : r.value.payload.i == phase_value(p, k))
                   : r.status == key_not_found_k;
      destroy_value_result(r);
    } else {
      const BoolResult r = s.ops.txn_contains(ph, key);
      ok = r.status == success_k && (r.flag != 0) == present;
    }
    destroy_key(key);
    return ok;
  }
};

class IdleReclaim : public ::testing::Test {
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

// Every stamped record offers the drain, and no monotonic one (no clock,
// so no horizon to wait for).
TEST_F(IdleReclaim, StampedRecordsFillTheSlot) {
  for (std::size_t i = 0; i < ops_record_count; ++i) {
    const OpsRecord& r = *ops_records[i];
    const std::string level = r.isolation;
    const bool stamped = level == "snapshot" || level == "serializable" || level == "strict_serializable";
    EXPECT_EQ(r.drain_reclaims != nullptr, stamped) << level << " " << r.sharing << " kind " << r.kind_word;
  }
}

// Nothing is written after the third phase: the first reader's end lets
// through exactly what only it could see, the second's the rest, and the
// tables give back their slots. Until a reader ends there is nothing due.
TEST_F(IdleReclaim, EachReadersEndGivesBackWhatOnlyItCouldSee) {
  constexpr std::int64_t churned = 700;
  for (const Family& f : all_families()) {
    SCOPED_TRACE(name_of(f));
    Store s(f);
    Model m;
    run_phase(s, m, 0, churned);
    Reader first(s, 0);
    run_phase(s, m, 1, churned);
    Reader second(s, 1);
    run_phase(s, m, 2, churned);
    EXPECT_FALSE(s.drain()) << "the first reader holds the horizon before every queued key";
    EXPECT_GE(s.versions(), m.left(0));
    const std::uint64_t slots = s.slots();

    first.close();
    EXPECT_TRUE(s.drain());
    EXPECT_FALSE(s.drain()) << "nothing left due, and the horizon already drained";
    EXPECT_EQ(s.versions(), m.left(1));
    EXPECT_TRUE(second.sees_its_phase());

    Reader third(s, 2);
    second.close();
    s.drain();
    EXPECT_EQ(s.versions(), m.left(2)) << "one version per live key";
    EXPECT_EQ(s.versions(), s.ops.size(s.h));
    EXPECT_EQ(s.queued(), 0u);
    EXPECT_TRUE(third.sees_its_phase());
    if (!f.ordered) {
      EXPECT_LT(s.slots(), slots / 4) << "the tables shrank";
    }
  }
}

// Four readers at four stamps, each on its own thread, check their phase
// over and over and then end, draining what their end let through, while a
// writer goes on writing the watched keys and fresh ones and another
// thread drains beside them all. Every check sees its phase throughout;
// once every reader has ended and the writer stopped, one version per live
// key is left.
TEST_F(IdleReclaim, DrainsBesideReadersAtOldStampsAndWritersKeepEveryView) {
  constexpr std::int64_t churned = 300;
  constexpr int readers = 4;
  for (const Family& f : all_families()) {
    SCOPED_TRACE(name_of(f));
    test::run_with_watchdog(test::default_watchdog_bound, [&] {
      Store s(f);
      Model m;
      std::deque<Reader> open;
      for (int p = 0; p < readers; ++p) {
        run_phase(s, m, p, churned);
        open.emplace_back(s, p);
      }
      std::atomic<int> ended{0};
      std::atomic<bool> failed{false};
      std::vector<std::thread> threads;
      for (int i = 0; i < readers; ++i) {
        threads.emplace_back([&, i] {
          Reader& r = open[static_cast<std::size_t>(i)];
          for (int round = 0; round < 4 * (i + 1); ++round) {
            std::int64_t wrong = -1;
            if (!r.sees_its_phase(&wrong)) {
              ADD_FAILURE() << "reader " << i << " lost key " << wrong;
              failed = true;
            }
          }
          r.close();
          s.drain();
          ++ended;
        });
      }
      threads.emplace_back([&] {
        // Phases beyond the readers', which none of them sees.
        std::int64_t fresh = 2 * fresh_base;
        for (int p = readers; ended.load() < readers; ++p) {
          for (std::int64_t k = 0; k < watched; ++k) {
            if (present_after(p, k)) {
              s.put(p, k);
            } else if (present_after(p - 1, k)) {
              s.erase(k);
            }
          }
          for (int i = 0; i < 20; ++i, ++fresh) {
            s.put(p, fresh);
            s.erase(fresh);
          }
        }
      });
      threads.emplace_back([&] {
        while (ended.load() < readers) s.drain();
      });
      for (std::thread& t : threads) t.join();
      EXPECT_FALSE(failed.load());
      s.drain();
      EXPECT_EQ(s.versions(), s.ops.size(s.h)) << "one version per live key";
      EXPECT_EQ(s.queued(), 0u);
    });
  }
}

// Each rise of the horizon is drained by one thread: a second look at the
// same horizon finds it claimed, a look while that drain runs finds it
// running even past a higher horizon, and the rise after the drain ended
// is claimed anew.
TEST_F(IdleReclaim, OneLookClaimsEachRiseOfTheHorizon) {
  for (const Family& f : all_families()) {
    SCOPED_TRACE(name_of(f));
    Store s(f);
    Model m;
    run_phase(s, m, 0, 300);
    Reader first(s, 0);
    run_phase(s, m, 1, 300);
    Reader second(s, 1);
    run_phase(s, m, 2, 300);
    Reader third(s, 2);
    run_phase(s, m, 3, 300);
    first.close();
    IdleDrain a, b;
    EXPECT_TRUE(s.look(a));
    EXPECT_FALSE(s.look(b)) << "claimed by the first look";
    second.close();
    EXPECT_FALSE(s.look(b)) << "the first look's drain is running";
    a.step = IdleDrainStep::slice;
    while (s.ops.drain_reclaims(s.g(), s.h, a)) {
    }
    EXPECT_EQ(s.versions(), m.left(2)) << "a drain takes what is due when it runs";
    third.close();
    EXPECT_TRUE(s.drain());
    EXPECT_EQ(s.versions(), s.ops.size(s.h));
  }
}

// The rule itself, on one thread: a slice after a write answers false
// before it takes anything, and the write's own budget drains a little.
TEST_F(IdleReclaim, ASliceAfterAWriteStopsTheDrain) {
  for (const Family& f : all_families()) {
    SCOPED_TRACE(name_of(f));
    Store s(f);
    Model m;
    run_phase(s, m, 0, 10);
    Reader reader(s, 0);
    run_phase(s, m, 1, 3000);
    reader.close();
    IdleDrain d;
    ASSERT_TRUE(s.look(d));
    d.step = IdleDrainStep::try_slice;
    ASSERT_TRUE(s.ops.drain_reclaims(s.g(), s.h, d)) << "more is due after one slice";
    d.step = IdleDrainStep::slice;
    ASSERT_TRUE(s.ops.drain_reclaims(s.g(), s.h, d));
    s.put(2, 5 * fresh_base);
    const std::uint64_t queued = s.queued();
    EXPECT_FALSE(s.ops.drain_reclaims(s.g(), s.h, d)) << "a write landed since the look";
    EXPECT_EQ(s.queued(), queued);
    s.erase(5 * fresh_base);
    // With no reader left each write raised the horizon, which the next
    // look claims: once the writes stop, a reader's end drains the rest.
    EXPECT_TRUE(s.drain());
    EXPECT_EQ(s.versions(), s.ops.size(s.h));
  }
}

// A drain that ends with work still due, stopped by a write or left by its
// caller, says so and gives its claim back: the next look, with no reader
// end before it, goes on where it stopped. One that ends with nothing due
// keeps its claim, and looks find nothing until the horizon rises.
TEST_F(IdleReclaim, ADrainThatEndsWithWorkDueGivesItsClaimBack) {
  for (const Family& f : all_families()) {
    SCOPED_TRACE(name_of(f));
    Store s(f);
    Model m;
    run_phase(s, m, 0, 10);
    Reader reader(s, 0);
    run_phase(s, m, 1, 3000);
    reader.close();

    IdleDrain left;
    left.room = 32;
    ASSERT_TRUE(s.look(left));
    left.step = IdleDrainStep::try_slice;
    ASSERT_TRUE(s.ops.drain_reclaims(s.g(), s.h, left));
    const std::uint64_t queued = s.queued();
    left.step = IdleDrainStep::leave;
    EXPECT_FALSE(s.ops.drain_reclaims(s.g(), s.h, left));
    EXPECT_TRUE(left.left);
    EXPECT_EQ(s.queued(), queued) << "a leave takes nothing";

    IdleDrain stopped;
    ASSERT_TRUE(s.look(stopped)) << "a left drain's claim was given back";
    stopped.step = IdleDrainStep::slice;
    ASSERT_TRUE(s.ops.drain_reclaims(s.g(), s.h, stopped));
    s.put(2, 5 * fresh_base);
    EXPECT_FALSE(s.ops.drain_reclaims(s.g(), s.h, stopped));
    EXPECT_TRUE(stopped.left);

    IdleDrain rest;
    ASSERT_TRUE(s.look(rest)) << "a stopped drain's claim was given back";
    rest.step = IdleDrainStep::slice;
    while (s.ops.drain_reclaims(s.g(), s.h, rest)) {
    }
    EXPECT_FALSE(rest.left);
    IdleDrain after;
    EXPECT_FALSE(s.look(after));
    EXPECT_FALSE(after.running);
    s.erase(5 * fresh_base);
    s.drain();
    EXPECT_EQ(s.versions(), s.ops.size(s.h));
  }
}

// A drain beside a writer that keeps writing: every slice begun after one
// of the writer's writes has returned stops before taking anything, so the
// drain ends at the writer's first write (however long the machine keeps
// the writer off its core before it), leaving the rest to the writer's
// budget. Once the writer stops, a drain leaves one version per live key.
TEST_F(IdleReclaim, ADrainBesideAWriterStopsAtItsFirstWrite) {
  constexpr std::int64_t churned = 6000;
  for (const Family& f : all_families()) {
    SCOPED_TRACE(name_of(f));
    test::run_with_watchdog(test::default_watchdog_bound, [&] {
      Store s(f);
      Model m;
      run_phase(s, m, 0, 10);
      Reader reader(s, 0);
      run_phase(s, m, 1, churned);
      reader.close();
      EXPECT_GT(s.queued(), 8 * idle_drain_slice) << "a backlog of many slices";
      std::atomic<std::uint64_t> written{0};
      std::atomic<bool> stop{false};
      IdleDrain d;
      ASSERT_TRUE(s.look(d));
      d.step = IdleDrainStep::slice;
      std::thread writer([&] {
        for (std::int64_t k = 3 * fresh_base; !stop.load(); ++k) {
          s.put(2, k);
          written.fetch_add(1);
          s.erase(k);
        }
      });
      for (bool more = true; more;) {
        const bool after_a_write = written.load() != 0;
        more = s.ops.drain_reclaims(s.g(), s.h, d);
        if (after_a_write) {
          EXPECT_FALSE(more) << "a slice begun after a write went on";
        }
      }
      stop = true;
      writer.join();
      s.drain();
      EXPECT_EQ(s.versions(), s.ops.size(s.h));
      EXPECT_EQ(s.queued(), 0u);
    });
  }
}

// Slices whose first allocation fails (a ring or table shrink, or the room
// for held objects' releases), then slices where every allocation fails:
// readers still see their phases, every version one of them may read still
// holds its value (a hash map's slice without room for the releases takes
// nothing), and once allocations succeed again the drain ends where it
// would have, every value dropped exactly once.
TEST_F(IdleReclaim, FailedAllocationsInADrainChangeNothingAnyoneSees) {
  constexpr std::int64_t churned = 400;
  for (const Family& f : all_families()) {
    SCOPED_TRACE(name_of(f));
    Store s(f, true);
    Model m;
    run_phase(s, m, 0, churned);
    Reader first(s, 0);
    run_phase(s, m, 1, churned);
    Reader second(s, 1);
    run_phase(s, m, 2, churned);
    Reader latest(s, 2);
    auto unchanged = [&](int h) {
      EXPECT_TRUE(second.ph == nullptr || second.sees_its_phase());
      EXPECT_TRUE(latest.sees_its_phase());
      EXPECT_GE(s.versions(), m.left(h));
      for (int p = 0; s.held && p <= 2; ++p) {
        EXPECT_GE(s.object(p).refs, static_cast<int>(m.left(h, p))) << "phase " << p;
      }
    };

    first.close();
    IdleDrain d;
    ASSERT_TRUE(s.look(d));
    d.step = IdleDrainStep::slice;
    for (bool more = true; more;) {
      fail_allocation_after(1);
      more = s.ops.drain_reclaims(s.g(), s.h, d);
      fail_allocation_after(0);
      unchanged(1);
    }
    // A slice that could take nothing gave the claim back.
    s.drain();
    EXPECT_EQ(s.versions(), m.left(1));

    second.close();
    fail_all_allocations(true);
    s.drain();
    fail_all_allocations(false);
    unchanged(2);
    s.drain();
    EXPECT_FALSE(s.drain());
    EXPECT_EQ(s.versions(), m.left(2));
    EXPECT_TRUE(latest.sees_its_phase());

    latest.close();
    s.drain();
    EXPECT_EQ(s.versions(), s.ops.size(s.h));
    // Phase 2's value is what the live keys hold; the older ones are gone.
    for (int p = 0; s.held && p <= 2; ++p) {
      EXPECT_EQ(s.object(p).refs, static_cast<int>(m.left(2, p))) << "phase " << p;
    }
  }
}

}  // namespace
}  // namespace vk
