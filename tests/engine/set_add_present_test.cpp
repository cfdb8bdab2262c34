// A store's own add of a member that is already present and visible, through
// the put, try_put and add_batch slots of every HashSet and SortedSet record,
// changes nothing that a participant or a cursor can see: no commit stamp is
// drawn, no partition write counter moves, and a participant that watched
// and read the member commits. A batch mixing such a member with an absent
// one writes the absent one alone; a member erased since, or whose newest
// version is still hidden behind another partition's commit in flight, is
// written as before. Adds racing transactions on other threads refuse none.
//
// A participant's add of a member already present, committed alone or as
// a group (txn_validate, txn_publish), is the same no-op where the member is
// present in the committed state at publication: no stamp, no counter, no
// version, so participants that watched, read or scanned the member commit;
// the add still meets a discard of the member committed since it began.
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

// --- a participant's add of a member already present ---------------------------

// Every version the store keeps, committed or staged, of every member.
template <class Tree>
std::uint64_t chain_versions(const Tree& t) {
  std::uint64_t n = 0;
  for (auto* h = avl_leftmost(t.chains.root); h != nullptr; h = avl_next(h)) {
    for (const SetLinkedChainEntry* v = h; v != nullptr; v = v->next) ++n;
  }
  return n;
}

std::uint64_t stored_versions(const Family& f, void* h) {
  const bool ordered = f.kind == kind_sorted_set;
  std::uint64_t n = 0;
  if (f.level == 0) {
    if (!f.partitioned && !ordered) {
      const auto& t = static_cast<LockedMonotonicHashSetStore*>(h)->table;
      return t.chains.live_count + t.staged.live_count;
    }
    if (!f.partitioned && ordered) return chain_versions(static_cast<LockedMonotonicTreeSetStore*>(h)->tree);
    if (!ordered) {
      for (const auto& t : static_cast<PartitionedMonotonicHashSetStore*>(h)->partitions) {
        n += t.chains.live_count + t.staged.live_count;
      }
      return n;
    }
    for (const auto& t : static_cast<PartitionedMonotonicTreeSetStore*>(h)->partitions) n += chain_versions(t);
    return n;
  }
  if (!f.partitioned && !ordered) return static_cast<LockedStampedHashSetStore*>(h)->table.versions.live_count;
  if (!f.partitioned && ordered) return static_cast<LockedStampedTreeSetStore*>(h)->tree.versions.count;
  if (!ordered) {
    for (const auto& t : static_cast<PartitionedStampedHashSetStore*>(h)->partitions) n += t.versions.live_count;
    return n;
  }
  for (const auto& t : static_cast<PartitionedStampedTreeSetStore*>(h)->partitions) n += t.versions.count;
  return n;
}

// The commit stamps drawn so far: the clock's last stamp, or the sum of the
// monotonic tables' stamp counters.
std::uint64_t stamps_drawn(const Family& f, void* h) {
  const Marks m = marks_of(f, h);
  if (f.level != 0 || !f.partitioned) return m[0];
  std::uint64_t n = 0;
  for (unsigned p = 0; p < partition_count; ++p) n += m[p];
  return n;
}

// The write counter of the member's partition (partitioned stores).
std::uint64_t member_counter(const Family& f, void* h, std::int64_t member) {
  Key k = ord_key(member);
  const unsigned p = partition_of_key(k);
  destroy_key(k);
  const bool ordered = f.kind == kind_sorted_set;
  if (f.level == 0) {
    return ordered ? read_write_counter(static_cast<PartitionedMonotonicTreeSetStore*>(h)->locks, p)
                   : read_write_counter(static_cast<PartitionedMonotonicHashSetStore*>(h)->locks, p);
  }
  return ordered ? read_write_counter(static_cast<PartitionedStampedTreeSetStore*>(h)->locks, p)
                 : read_write_counter(static_cast<PartitionedStampedHashSetStore*>(h)->locks, p);
}

// A participant that watched and read `member` and, in a sorted store,
// scanned the window [member - 1, member + 2); it writes `own`.
void* observing_participant(const Family& f, void* h, std::int64_t member, std::int64_t own) {
  const OpsRecord& ops = f.ops();
  void* p = touching_participant(ops, h, member, own);
  if (f.kind == kind_sorted_set) {
    Key lo = ord_key(member - 1), hi = ord_key(member + 2);
    PairList out;
    EXPECT_EQ(ops.txn_scan(nullptr, p, &lo, &hi, -1, &out), success_k);
    pair_list_destroy(out);
    destroy_key(lo);
    destroy_key(hi);
  }
  return p;
}

void* adding_participant(const OpsRecord& ops, void* h, const std::vector<std::int64_t>& members) {
  void* p = ops.txn_open(h).handle;
  for (std::int64_t m : members) {
    Key k = ord_key(m);
    EXPECT_EQ(ops.txn_put(nullptr, p, k, nullptr), success_k);
    destroy_key(k);
  }
  return p;
}

// How a staged participant is committed: txn_commit, or the group form
// (txn_validate, then txn_publish under its hold) where the record has it.
enum class Form { commit, group };

Status finish_as(const OpsRecord& ops, void* p, Form form) {
  if (form == Form::commit) return ops.txn_commit(nullptr, p);
  const Status valid = ops.txn_validate(nullptr, p);
  if (valid == success_k) ops.txn_publish(nullptr, p);
  return valid;
}

Status commit_as(const OpsRecord& ops, void* p, Form form) {
  const Status staged = ops.txn_stage(nullptr, p);
  return staged != success_k ? staged : finish_as(ops, p, form);
}

std::vector<Form> forms_of(const OpsRecord& ops) {
  if (ops.txn_validate == nullptr) return {Form::commit};
  return {Form::commit, Form::group};
}

// A member whose partition is not that of `member`.
std::int64_t elsewhere_than(std::int64_t member, std::int64_t from) {
  Key a = ord_key(member);
  const unsigned p = partition_of_key(a);
  destroy_key(a);
  for (std::int64_t i = from;; ++i) {
    Key b = ord_key(i);
    const unsigned q = partition_of_key(b);
    destroy_key(b);
    if (q != p) return i;
  }
}

class ParticipantAddPresent : public SetAddPresent {};

TEST_F(ParticipantAddPresent, PublishesNothingAndRefusesNoObserver) {
  // The absent member lies below the present one's window: a partitioned
  // scan records, in each partition, the window up to the next key found
  // there, which may reach far above its stop.
  constexpr std::int64_t present = 50, neighbour = 51, own = 100;
  const std::int64_t absent = elsewhere_than(present, 1);
  ASSERT_LT(absent + 2, present - 1);
  for (const Family& f : set_families()) {
    const OpsRecord& ops = f.ops();
    for (Form form : forms_of(ops)) {
      SCOPED_TRACE(f.name() + (form == Form::group ? " group" : " commit"));
      void* h = ops.create(&key_layouts[0]).handle;
      ASSERT_EQ(add_batch(ops, h, {present, neighbour}), success_k);

      // Every write of the commit is such an add: from its stage on it
      // draws no stamp, moves no counter, leaves no version, and the
      // observer commits.
      void* p = observing_participant(f, h, present, own);
      void* q = adding_participant(ops, h, {present, present});
      const std::uint64_t versions = stored_versions(f, h);
      ASSERT_EQ(ops.txn_stage(nullptr, q), success_k);
      const Marks marks = marks_of(f, h);
      EXPECT_EQ(finish_as(ops, q, form), success_k);
      EXPECT_EQ(marks_of(f, h), marks) << "an add that changes nothing draws no stamp and raises no counter";
      EXPECT_EQ(stored_versions(f, h), versions) << "nor leaves a version behind";
      EXPECT_EQ(commit_as(ops, p, Form::commit), success_k) << "the observer of the member was refused";

      // Beside an absent member, only the absent one is published: its
      // observer is refused, the present member's partition keeps its
      // counter, and the present member's observer commits.
      void* r = observing_participant(f, h, absent, own + 1);
      void* s = observing_participant(f, h, present, own + 2);
      void* both = adding_participant(ops, h, {present, absent});
      ASSERT_EQ(ops.txn_stage(nullptr, both), success_k);
      const std::uint64_t counter = f.partitioned ? member_counter(f, h, present) : 0;
      EXPECT_EQ(finish_as(ops, both, form), success_k);
      if (f.partitioned) {
        EXPECT_EQ(member_counter(f, h, present), counter);
      }
      EXPECT_LT(commit_as(ops, r, Form::commit), 0) << "the absent member was published";
      EXPECT_EQ(commit_as(ops, s, Form::commit), success_k);

      // The add still meets a discard committed since it began: refused
      // where writes are checked; else it finds the member absent and
      // writes it.
      void* late = adding_participant(ops, h, {present});
      void* d = ops.txn_open(h).handle;
      Key k = ord_key(present);
      EXPECT_EQ(ops.txn_erase(nullptr, d, k), success_k);
      destroy_key(k);
      EXPECT_EQ(commit_as(ops, d, Form::commit), success_k);
      if (f.level == 0) {
        EXPECT_EQ(commit_as(ops, late, form), success_k);
        EXPECT_TRUE(contains(ops, h, present));
      } else {
        EXPECT_EQ(commit_as(ops, late, form), write_conflict_k);
        EXPECT_FALSE(contains(ops, h, present));
      }

      EXPECT_TRUE(contains(ops, h, absent) && contains(ops, h, own) && contains(ops, h, own + 2));
      EXPECT_FALSE(contains(ops, h, own + 1));
      for (void* t : {p, q, r, s, both, late, d}) ops.txn_close(nullptr, t);
      ops.destroy(nullptr, h);
    }
  }
}

// Threads committing participants that add members already present (alone
// and as groups) race threads of participants that watch and read those
// members: no commit publishes a member, so every commit goes through and
// no stamp is drawn but the observers' own.
TEST_F(ParticipantAddPresent, RacingAddsOfPresentMembersRefuseNoParticipant) {
  constexpr int adders = 2, observers = 2, rounds = 120;
  const std::vector<std::int64_t> members = {1, 2, 3, 4};
  for (const Family& f : set_families()) {
    SCOPED_TRACE(f.name());
    const OpsRecord& ops = f.ops();
    const std::vector<Form> forms = forms_of(ops);
    void* h = ops.create(&key_layouts[0]).handle;
    ASSERT_EQ(add_batch(ops, h, members), success_k);
    const std::uint64_t stamps = stamps_drawn(f, h);
    test::run_threads_with_watchdog(std::chrono::seconds(120), adders + observers, [&](int t) {
      for (int i = 0; i < rounds; ++i) {
        const std::int64_t m = members[static_cast<std::size_t>(i) % members.size()];
        void* p = t < adders ? adding_participant(ops, h, {m, members[0]})
                             : touching_participant(ops, h, m, 1000 * t + i);
        const Form form = t < adders ? forms[static_cast<std::size_t>(i) % forms.size()] : Form::commit;
        EXPECT_EQ(commit_as(ops, p, form), success_k);
        ops.txn_close(nullptr, p);
      }
    });
    for (std::int64_t m : members) EXPECT_TRUE(contains(ops, h, m));
    for (int t = adders; t < adders + observers; ++t) {
      for (int i = 0; i < rounds; ++i) EXPECT_TRUE(contains(ops, h, 1000 * t + i)) << t << " " << i;
    }
    EXPECT_EQ(stamps_drawn(f, h) - stamps, std::uint64_t{observers * rounds}) << "only the observers' commits drew";
    ops.destroy(nullptr, h);
  }
}

}  // namespace
}  // namespace vk
