// A store's own add of a member that is already present and visible, through
// the put, try_put and add_batch slots of every HashSet and SortedSet record,
// changes nothing that a participant or a cursor can see: no commit stamp is
// drawn, no partition write counter moves, and a participant that watched
// and read the member commits. A batch mixing such a member with an absent
// one writes the absent one alone; a member erased since, or whose newest
// version is still hidden behind another partition's commit in flight, is
// written as before. Adds racing transactions on other threads refuse none.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/common/commit_clock.h"
#include "engine/common/ops_record.h"
#include "engine/common/partitions.h"
#include "engine/hash/monotonic_locked_store.h"
#include "engine/hash/partitioned_participant.h"
#include "engine/hash/stamped_locked_store.h"
#include "engine/ordered/monotonic_tree_store.h"
#include "engine/ordered/stamped_ordered_store.h"
#include "tests/engine/fake_host.h"
#include "tests/engine/ordered_test_keys.h"
#include "tests/engine/watchdog.h"

namespace vk {
namespace {

using test::ord_key;

struct Family {
  std::uint64_t kind;
  int level;  // 0 monotonic_atomic_view (read_committed when partitioned) to 3
  bool partitioned;

  const OpsRecord& ops() const { return *choose_ops_record(kind, level, partitioned); }
  std::string name() const {
    static const char* levels[] = {"monotonic", "snapshot", "serializable", "strict"};
    return std::string(kind == kind_sorted_set ? "SortedSet " : "HashSet ") + levels[level] +
           (partitioned ? " partitioned" : " locked");
  }
};

std::vector<Family> set_families() {
  std::vector<Family> out;
  for (std::uint64_t kind : {kind_hash_set, kind_sorted_set}) {
    for (int level = 0; level < 4; ++level) {
      for (bool partitioned : {false, true}) out.push_back({kind, level, partitioned});
    }
  }
  return out;
}

// What a write shows outside its keys: the commit stamps drawn (the clock's
// last stamp, or a monotonic table's stamp counter) and, partitioned, the
// sixteen write counters.
using Marks = std::vector<std::uint64_t>;

void mark_counters(Marks& m, const PartitionLocks& locks) {
  for (unsigned p = 0; p < partition_count; ++p) m.push_back(read_write_counter(locks, p));
}

Marks marks_of(const Family& f, void* h) {
  Marks m;
  const bool ordered = f.kind == kind_sorted_set;
  if (f.level == 0) {
    if (!f.partitioned && !ordered) m.push_back(static_cast<LockedMonotonicHashSetStore*>(h)->table.stamp_counter);
    if (!f.partitioned && ordered) m.push_back(static_cast<LockedMonotonicTreeSetStore*>(h)->tree.stamp_counter);
    if (f.partitioned && !ordered) {
      auto& s = *static_cast<PartitionedMonotonicHashSetStore*>(h);
      for (const auto& t : s.partitions) m.push_back(t.stamp_counter);
      mark_counters(m, s.locks);
    }
    if (f.partitioned && ordered) {
      auto& s = *static_cast<PartitionedMonotonicTreeSetStore*>(h);
      for (const auto& t : s.partitions) m.push_back(t.stamp_counter);
      mark_counters(m, s.locks);
    }
    return m;
  }
  if (!f.partitioned && !ordered) m.push_back(read_last_stamp(*static_cast<LockedStampedHashSetStore*>(h)->table.clock));
  if (!f.partitioned && ordered) m.push_back(read_last_stamp(*static_cast<LockedStampedTreeSetStore*>(h)->tree.clock));
  if (f.partitioned && !ordered) {
    auto& s = *static_cast<PartitionedStampedHashSetStore*>(h);
    m.push_back(read_last_stamp(s.clock));
    mark_counters(m, s.locks);
  }
  if (f.partitioned && ordered) {
    auto& s = *static_cast<PartitionedStampedTreeSetStore*>(h);
    m.push_back(read_last_stamp(s.shared_clock));
    mark_counters(m, s.locks);
  }
  return m;
}

// The slots take over what they keep; the caller destroys its records after
// every call.
Status put(const OpsRecord& ops, void* h, std::int64_t i) {
  Key k = ord_key(i);
  const Status st = ops.put(nullptr, h, k, nullptr);
  destroy_key(k);
  return st;
}
Status try_put(const OpsRecord& ops, void* h, std::int64_t i) {
  Key k = ord_key(i);
  const Status st = ops.try_put(nullptr, h, k, nullptr);
  destroy_key(k);
  return st;
}
Status add_batch(const OpsRecord& ops, void* h, std::vector<std::int64_t> members) {
  std::vector<Key> keys;
  for (std::int64_t i : members) keys.push_back(ord_key(i));
  const Status st = ops.add_batch(nullptr, h, keys.data(), keys.size());
  for (Key& k : keys) destroy_key(k);
  return st;
}
bool contains(const OpsRecord& ops, void* h, std::int64_t i) {
  Key k = ord_key(i);
  const BoolResult r = ops.contains(h, k);
  destroy_key(k);
  return r.status == success_k && r.flag != 0;
}

// A participant that watched and read `touched` and writes `own`.
void* touching_participant(const OpsRecord& ops, void* h, std::int64_t touched, std::int64_t own) {
  void* p = ops.txn_open(h).handle;
  Key k = ord_key(touched);
  EXPECT_EQ(ops.txn_watch(p, k), success_k);
  EXPECT_EQ(ops.txn_contains(p, k).status, success_k);
  destroy_key(k);
  Key w = ord_key(own);
  EXPECT_EQ(ops.txn_put(nullptr, p, w, nullptr), success_k);
  destroy_key(w);
  return p;
}

// Stage and commit: 0, or the first refusal.
Status commit(const OpsRecord& ops, void* p) {
  const Status staged = ops.txn_stage(nullptr, p);
  return staged != success_k ? staged : ops.txn_commit(nullptr, p);
}

class SetAddPresent : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset_fake_host(); }
  void TearDown() override { fake::reset_fake_host(); }
};

TEST_F(SetAddPresent, ChangesNothingAndRefusesNoParticipant) {
  constexpr std::int64_t present = 1, own = 2, absent = 3, other_own = 4;
  for (const Family& f : set_families()) {
    SCOPED_TRACE(f.name());
    const OpsRecord& ops = f.ops();
    void* h = ops.create(&key_layouts[0]).handle;
    ASSERT_EQ(put(ops, h, present), success_k);
    void* p = touching_participant(ops, h, present, own);

    const Marks before = marks_of(f, h);
    EXPECT_EQ(put(ops, h, present), success_k);
    EXPECT_EQ(try_put(ops, h, present), success_k);
    EXPECT_EQ(add_batch(ops, h, {present, present}), success_k);
    EXPECT_EQ(marks_of(f, h), before) << "an add that changes nothing draws no stamp and raises no counter";

    // The mixed batch writes the absent member, which refuses the
    // participant that touched it, and not the present one.
    void* q = touching_participant(ops, h, absent, other_own);
    EXPECT_EQ(add_batch(ops, h, {present, absent}), success_k);
    EXPECT_NE(marks_of(f, h), before);
    EXPECT_EQ(commit(ops, p), success_k);
    EXPECT_LT(commit(ops, q), 0) << "the absent member was written";

    // Erased, the member is absent again and its add writes.
    Key gone = ord_key(present);
    ValueResult erased = ops.erase(nullptr, h, gone);
    EXPECT_EQ(erased.status, success_k);
    destroy_value_result(erased);
    destroy_key(gone);
    void* r = touching_participant(ops, h, present, other_own);
    const Marks erased_marks = marks_of(f, h);
    EXPECT_EQ(put(ops, h, present), success_k);
    EXPECT_NE(marks_of(f, h), erased_marks);
    EXPECT_LT(commit(ops, r), 0);

    EXPECT_TRUE(contains(ops, h, present) && contains(ops, h, own) && contains(ops, h, absent));
    EXPECT_FALSE(contains(ops, h, other_own));
    for (void* t : {p, q, r}) ops.txn_close(nullptr, t);
    ops.destroy(nullptr, h);
  }
}

// Threads adding members that are already present, through every form,
// race threads of transactions that watch and read those members: since
// each add changes nothing under the hold that checks it, every commit goes
// through and every transaction's own write lands.
TEST_F(SetAddPresent, RacingAddsOfPresentMembersRefuseNoTransaction) {
  constexpr int adders = 2, committers = 2, rounds = 150;
  const std::vector<std::int64_t> members = {1, 2, 3, 4};
  for (const Family& f : set_families()) {
    SCOPED_TRACE(f.name());
    const OpsRecord& ops = f.ops();
    void* h = ops.create(&key_layouts[0]).handle;
    for (std::int64_t m : members) ASSERT_EQ(put(ops, h, m), success_k);
    test::run_threads_with_watchdog(std::chrono::seconds(120), adders + committers, [&](int t) {
      for (int i = 0; i < rounds; ++i) {
        const std::int64_t m = members[static_cast<std::size_t>(i) % members.size()];
        if (t < adders) {
          EXPECT_EQ(put(ops, h, m), success_k);
          const Status tried = try_put(ops, h, m);
          EXPECT_TRUE(tried == success_k || tried == would_block_k) << tried;
          EXPECT_EQ(add_batch(ops, h, members), success_k);
        } else {
          void* p = touching_participant(ops, h, m, 1000 * t + i);
          EXPECT_EQ(commit(ops, p), success_k);
          ops.txn_close(nullptr, p);
        }
      }
    });
    for (std::int64_t m : members) EXPECT_TRUE(contains(ops, h, m));
    for (int t = adders; t < adders + committers; ++t) {
      for (int i = 0; i < rounds; ++i) EXPECT_TRUE(contains(ops, h, 1000 * t + i)) << t << " " << i;
    }
    ops.destroy(nullptr, h);
  }
}

// In a partitioned stamped store a commit of another partition still in
// flight holds the watermark back, so a member written meanwhile is present
// in its partition but not yet visible: its add writes as before (an add
// that answered at once would let a strict caller read the member absent
// after it returned). Once the watermark passes, the add changes nothing.
TEST_F(SetAddPresent, WritesWhileTheMembersNewestVersionIsNotVisible) {
  for (std::uint64_t kind : {kind_hash_set, kind_sorted_set}) {
    const Family f{kind, 1, true};
    SCOPED_TRACE(f.name());
    const OpsRecord& ops = f.ops();
    void* h = ops.create(&key_layouts[0]).handle;
    CommitClock& clock = kind == kind_hash_set ? static_cast<PartitionedStampedHashSetStore*>(h)->clock
                                               : static_cast<PartitionedStampedTreeSetStore*>(h)->shared_clock;
    InFlightCommit elsewhere;
    (void)begin_commit(clock, elsewhere);
    ASSERT_EQ(put(ops, h, 1), success_k);
    EXPECT_FALSE(contains(ops, h, 1)) << "hidden behind the commit in flight";
    Stamp last = read_last_stamp(clock);
    EXPECT_EQ(put(ops, h, 1), success_k);
    EXPECT_GT(read_last_stamp(clock), last) << "put";
    last = read_last_stamp(clock);
    EXPECT_EQ(add_batch(ops, h, {1}), success_k);
    EXPECT_GT(read_last_stamp(clock), last) << "add_batch";
    end_commit(clock, elsewhere);

    ASSERT_TRUE(contains(ops, h, 1));
    last = read_last_stamp(clock);
    EXPECT_EQ(put(ops, h, 1), success_k);
    EXPECT_EQ(add_batch(ops, h, {1}), success_k);
    EXPECT_EQ(read_last_stamp(clock), last);
    ops.destroy(nullptr, h);
  }
}

}  // namespace
}  // namespace vk
