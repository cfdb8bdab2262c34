// Tests of stamped ordered participants: first committer wins on one key
// (at stage, or at commit when both were staged), point and window
// validation at the window's edges, 'snapshot' recording nothing, a read
// that cannot be recorded degrading the read set, staging that fails for
// memory leaving nothing behind, teardown of staged participants (locked and
// partitioned) leaving no version and no reader, the partitioned range-erase
// wrappers, and a long-lived participant reading its snapshot while other
// threads overwrite and reclaim.
#include "engine/ordered/stamped_ordered_participant.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "engine/common/memory.h"
#include "engine/ordered/stamped_ordered_range_erase.h"
#include "engine/ordered/stamped_ordered_write.h"
#include "tests/engine/ordered_test_keys.h"
#include "tests/engine/watchdog.h"

namespace vk {
namespace {

using test::ord_key;
using test::ord_less;
using test::ord_value;
using test::ord_value_number;

template <bool M>
struct LockedStore {
  LockedStampedTreeStore<M> s;
  LockedStore() { init_stamped_tree(s.tree, ord_less); }
  ~LockedStore() { destroy_stamped_tree(s.tree); }
};

template <bool M>
struct PartStore {
  PartitionedStampedTreeStore<M> s;
  PartStore() { init_partitioned_stamped_store(s, ord_less); }
  ~PartStore() { destroy_partitioned_stamped_trees(s.partitions); }
};

// A committed put (or erase) of one key through the store-level write.
template <bool M>
void write_now(StampedTree<M>& t, std::int64_t k, bool erase = false, std::int64_t v = 0) {
  // Two separate key copies are made because the store write takes the lookup key and the entry
  // independently; all of them are destroyed once the write returns. For a map (M true) an erase
  // carries a default value and a put carries ord_value(v); a set entry has no value. The function
  // takes no lock itself, so every caller must already hold the tree's write lock or the
  // partition's write lock.
  Key lookup = ord_key(k);
  VersionEntry<M> r;
  r.key = ord_key(k);
  if constexpr (M) r.value = erase ? default_construct_value() : ord_value(v);
  r.erased = erase ? 1 : 0;
  RetiredVersions<M> retired;
  // ASSERT_EQ in a void helper only returns from this helper, so the calling test goes on unless
  // it checks for a fatal failure.
  ASSERT_EQ((write_key_at_once<false, M>(t, lookup, r, retired)), success_k);
  destroy_key(r.key);
  if constexpr (M) destroy_value(r.value);
  destroy_key(lookup);
  // Versions retired by the write are freed only after the key and entry copies are gone.
  free_retired_versions(retired);
}

template <bool M>
void write_locked(LockedStampedTreeStore<M>& s, std::int64_t k, bool erase = false, std::int64_t v = 0) {
  // The write guard is held for the whole store write, so a concurrent reader under ReadGuard
  // never sees a half-applied write.
  WriteGuard hold(s.lock);
  write_now<M>(s.tree, k, erase, v);
}

// Stages a set insert into the participant's pending writes only; nothing reaches the tree until
// stage() runs, and the caller's key copy is destroyed straight after.
void put(SortedSetParticipantState& p, std::int64_t k) {
  Key key = ord_key(k);
  ASSERT_EQ(stage_set_write(p, key), success_k);
  destroy_key(key);
}

// Staging needs the store's write lock because it places the participant's pending writes into the
// shared tree as uncommitted versions, as the two-version count in the first test shows.
Status stage(LockedStampedTreeParticipant<false>& p) {
  WriteGuard hold(p.store->lock);
  return stage_sorted_set_participant(p.state);
}

// Validation and commit under one writer hold, as a transaction commit does.
Status commit(LockedStampedTreeParticipant<false>& p) {
  RetiredVersions<false> retired;
  Status st;
  {
    WriteGuard hold(p.store->lock);
    st = validate_staged_sorted_set(p.state);
    // Doing both steps under one hold means no other commit can land between the check and the
    // commit.
    if (st == success_k) st = commit_batch_locked_sorted_set(p.state, retired);
  }
  // Retired versions are freed after the lock is dropped, which keeps the work done under the
  // writer hold short.
  free_retired_versions(retired);
  return st;
}

// Teardown changes the shared tree, since it can remove staged versions and the participant's
// reader entry, so it takes the write lock; retired memory is again freed outside it.
void close(LockedStampedTreeParticipant<false>& p) {
  RetiredVersions<false> retired;
  {
    WriteGuard hold(p.store->lock);
    destroy_set_participant(p.state, retired);
  }
  free_retired_versions(retired);
}

// Validation only reads the tree, so a read lock is enough here.
Status validate(LockedStampedTreeParticipant<false>& p) {
  ReadGuard hold(p.store->lock);
  return validate_set_participant(p.state);
}

// EXPECT rather than ASSERT is used because this helper returns a value; a failed status still
// counts as a test failure and the flag is then reported as false.
bool contains_ser(LockedStampedTreeParticipant<false>& p, std::int64_t k) {
  Key key = ord_key(k);
  const BoolResult r = sorted_txn_contains_set_ser_locked(p, key);
  destroy_key(key);
  EXPECT_EQ(r.status, success_k);
  return r.flag == 1;
}

// Counts every version node stored under key k, committed or pending, by walking forward from the
// lower bound while the node still compares equal to k.
std::uint64_t versions_of(const SetStampedTree& t, std::int64_t k) {
  Key key = ord_key(k);
  std::uint64_t n = 0;
  for (SetVersionNode* x = avl_subtree_lower_bound(t.versions.root, key, t.versions.less);
       x != nullptr && avl_same_key(t.versions.less, key, *x); x = avl_next(x)) {
    ++n;
  }
  destroy_key(key);
  return n;
}

TEST(StampedOrderedParticipant, FirstCommitterWinsAtStageOrAtCommit) {
  for (bool both_staged : {false, true}) {
    SCOPED_TRACE(both_staged ? "both staged" : "second stages after the first commit");
    LockedStore<false> st;
    LockedStampedTreeParticipant<false> a, b;
    ASSERT_EQ(open_locked_sorted_set_participant(st.s, a), success_k);
    ASSERT_EQ(open_locked_sorted_set_participant(st.s, b), success_k);
    // Both were opened with no commit between them, so they share one snapshot stamp and neither
    // can see the other's write.
    ASSERT_EQ(a.state.snapshot, b.state.snapshot);
    put(a.state, 7);
    put(b.state, 7);
    ASSERT_EQ(stage(a), success_k);
    if (both_staged) {
      // Pending versions are no conflict until one of them commits.
      ASSERT_EQ(stage(b), success_k);
      EXPECT_EQ(versions_of(st.s.tree, 7), 2u);
    }
    ASSERT_EQ(commit(a), success_k);
    if (both_staged) {
      // b loses at validation because a committed key 7 after their shared snapshot.
      EXPECT_EQ(commit(b), write_conflict_k);
      RetiredVersions<false> retired;
      {
        WriteGuard hold(st.s.lock);
        // A failed commit leaves b's pending versions in the tree; unstaging all of b's staged
        // keys under the write lock removes them.
        unstage_set_participant(b.state, b.state.staged_keys.size, retired);
      }
      free_retired_versions(retired);
    } else {
      EXPECT_EQ(stage(b), write_conflict_k);
      // A refused stage leaves b in the open state, so it can still be torn down the normal way.
      EXPECT_EQ(b.state.state, sorted_participant_open);
    }
    // Only the winner's version stands.
    EXPECT_EQ(versions_of(st.s.tree, 7), 1u);
    EXPECT_EQ(st.s.tree.live_count, 1u);
    close(a);
    close(b);
    // Once both participants are closed, no reader entry stays on the tree's clock.
    EXPECT_EQ(count_readers(st.s.tree.own_clock), 0u);
    EXPECT_EQ(clear_locked_stamped_store_set(st.s), success_k);
  }
}

// Keys 10, 20, 30, 40 committed; the window is recorded, then one commit.
TEST(StampedOrderedParticipant, WindowsConflictInsideAndNotOutside) {
  // One window scenario. has_start and has_stop choose whether that bound is given or left open,
  // key is committed after the window is recorded, and erase turns that commit into an erase.
  struct Case {
    const char* what;
    bool has_start;
    bool has_stop;
    std::int64_t key;
    bool erase;
    Status expected;
  };
  // These cases show a half-open window [20, 30): 20 and 29 conflict, 30 and 19 do not, and a
  // missing bound stretches the window to that end of the key space.
  const Case cases[] = {
      {"overwrite at the start key", true, true, 20, false, phantom_conflict_k},
      {"insert just inside", true, true, 29, false, phantom_conflict_k},
      {"erase inside", true, true, 20, true, phantom_conflict_k},
      {"overwrite at the stop key", true, true, 30, false, success_k},
      {"insert just before the start", true, true, 19, false, success_k},
      {"open start: far below", false, true, 1, false, phantom_conflict_k},
      {"open start: at the stop key", false, true, 30, false, success_k},
      {"open end: far above", true, false, 1000, false, phantom_conflict_k},
      {"open end: below the start", true, false, 19, false, success_k},
      {"both open", false, false, 5, false, phantom_conflict_k},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LockedStore<false> st;
    // The four keys are committed before the participant opens, so they are inside its snapshot
    // and are no conflict on their own.
    for (std::int64_t k : {10, 20, 30, 40}) write_locked<false>(st.s, k);
    LockedStampedTreeParticipant<false> p;
    ASSERT_EQ(open_locked_sorted_set_participant(st.s, p), success_k);
    Key start = ord_key(20);
    Key stop = ord_key(30);
    // A null pointer leaves that side of the window open; the bound keys are destroyed right after
    // recording.
    ASSERT_EQ(note_read_window(p.state, c.has_start ? &start : nullptr, c.has_stop ? &stop : nullptr), success_k);
    destroy_key(start);
    destroy_key(stop);
    // This commit lands after the snapshot, so validation must judge it against the recorded
    // window.
    write_locked<false>(st.s, c.key, c.erase);
    EXPECT_EQ(validate(p), c.expected);
    close(p);
  }
}

TEST(StampedOrderedParticipant, PointReadsConflictAndSnapshotRangeEraseRecordsNothing) {
  LockedStore<false> st;
  for (std::int64_t k : {10, 20, 30}) write_locked<false>(st.s, k);
  LockedStampedTreeParticipant<false> ser, si;
  ASSERT_EQ(open_locked_sorted_set_participant(st.s, ser), success_k);
  ASSERT_EQ(open_locked_sorted_set_participant(st.s, si), success_k);
  // A serializable read of an absent key is still a read.
  EXPECT_FALSE(contains_ser(ser, 15));
  EXPECT_TRUE(contains_ser(ser, 20));
  {
    Key k = ord_key(15);
    // The snapshot read finds 15 absent but records nothing.
    const BoolResult r = sorted_txn_contains_set_si_locked(si, k);
    EXPECT_EQ(r.flag, 0);
    Key stop = ord_key(30);
    ReadGuard hold(st.s.lock);
    // Erasing everything below 30 under the read lock stages tombstones for 10 and 20; 30 itself
    // is not erased.
    EXPECT_EQ(stage_range_erase_until_set_si(si.state, stop), success_k);
    destroy_key(stop);
    destroy_key(k);
  }
  EXPECT_EQ(si.state.read_set.size, 0u);
  EXPECT_EQ(si.state.staged_keys.size, 2u);  // tombstones of 10 and 20
  // A key appears inside the erased range, then the read key 15 appears.
  write_locked<false>(st.s, 12);
  // 12 lands inside si's erased range, but si recorded no reads; for ser, 12 is not a key it read.
  EXPECT_EQ(validate(si), success_k);
  EXPECT_EQ(validate(ser), success_k);
  write_locked<false>(st.s, 15);
  // Committing 15 after ser's snapshot invalidates its earlier read of the absent key 15.
  EXPECT_EQ(validate(ser), read_conflict_k);
  EXPECT_EQ(stage(si), success_k);
  EXPECT_EQ(commit(si), success_k);
  // si's commit erased only the 10 and 20 it saw; 12 and 15, committed by others, survive beside
  // 30.
  EXPECT_EQ(st.s.tree.live_count, 3u);  // 12, 15, 30
  close(ser);
  close(si);
}

TEST(StampedOrderedParticipant, SerializableRangeEraseWindowCatchesInsertsAtItsEdges) {
  // The inserted value picks the key committed later: 20 commits 15, just below the window's
  // start; 25 and 30 commit 26 and 31, inside the open-ended window.
  for (std::int64_t inserted : {20, 25, 30}) {
    SCOPED_TRACE(inserted);
    LockedStore<false> st;
    for (std::int64_t k : {10, 20, 30}) write_locked<false>(st.s, k);
    LockedStampedTreeParticipant<false> p;
    ASSERT_EQ(open_locked_sorted_set_participant(st.s, p), success_k);
    {
      Key start = ord_key(20);
      ReadGuard hold(st.s.lock);
      // From 20 on: the start is inclusive, the end open.
      ASSERT_EQ(stage_range_erase_from_set_ser(p.state, start), success_k);
      destroy_key(start);
    }
    // Tombstones are staged for 20 and 30, the keys at or above the start.
    EXPECT_EQ(p.state.staged_keys.size, 2u);
    write_locked<false>(st.s, inserted == 20 ? 15 : inserted + 1);
    EXPECT_EQ(validate(p), inserted == 20 ? success_k : phantom_conflict_k);
    close(p);
  }
}

TEST(StampedOrderedParticipant, AReadThatCannotBeRecordedDegradesTheReadSet) {
  // 1: the key copy fails; 2: the read set's first block fails.
  for (std::uint64_t failing : {1u, 2u}) {
    SCOPED_TRACE(failing);
    LockedStore<false> st;
    // Per the loop's own comment, the first or second allocation is made to fail, and the failure
    // is switched off again straight after the call.
    write_locked<false>(st.s, 10);
    LockedStampedTreeParticipant<false> p;
    ASSERT_EQ(open_locked_sorted_set_participant(st.s, p), success_k);
    Key k = ord_key(10);
    fail_allocation_after(failing);
    const BoolResult r = sorted_txn_contains_set_ser_locked(p, k);
    fail_allocation_after(0);
    EXPECT_EQ(r.status, out_of_memory_heap_k);
    // The read cannot be recorded, so the read set is marked degraded rather than kept partial,
    // and it stays empty.
    EXPECT_EQ(p.state.read_set_state, sorted_read_set_degraded);
    EXPECT_EQ(p.state.read_set.size, 0u);
    // Nothing committed since the snapshot: nothing can have been missed.
    EXPECT_EQ(validate(p), success_k);
    write_locked<false>(st.s, 99);
    // Once degraded, any commit after the snapshot conflicts, even one on key 99, which was never
    // read.
    EXPECT_EQ(validate(p), read_conflict_k);
    destroy_key(k);
    close(p);
  }
}

TEST(StampedOrderedParticipant, AWindowIsRecordedWholeOrNotAtAll) {
  // Whichever of the first three allocations fails, the window leaves no partial entry behind.
  for (std::uint64_t failing : {1u, 2u, 3u}) {
    SCOPED_TRACE(failing);
    LockedStore<false> st;
    write_locked<false>(st.s, 1);
    LockedStampedTreeParticipant<false> p;
    ASSERT_EQ(open_locked_sorted_set_participant(st.s, p), success_k);
    Key start = ord_key(1);
    Key stop = ord_key(2);
    fail_allocation_after(failing);
    const Status s = note_read_window(p.state, &start, &stop);
    fail_allocation_after(0);
    EXPECT_EQ(s, out_of_memory_heap_k);
    EXPECT_EQ(p.state.read_set.size, 0u);
    EXPECT_EQ(p.state.read_set_state, sorted_read_set_degraded);
    // A range erase whose window cannot be recorded goes on, its read set
    // degraded: only the point read of the erased key is in it.
    p.state.read_set_state = sorted_read_set_complete;
    fail_allocation_after(1);
    // With the first allocation failing, key 1 is still erased and its point read kept, but the
    // window is not recorded.
    const Status e = stage_range_erase_from_set_ser(p.state, start);
    fail_allocation_after(0);
    EXPECT_EQ(e, success_k);
    EXPECT_EQ(p.state.staged_keys.size, 1u);
    EXPECT_EQ(p.state.read_set.size, 1u);
    EXPECT_EQ(p.state.read_set_state, sorted_read_set_degraded);
    destroy_key(start);
    destroy_key(stop);
    close(p);
  }
}

TEST(StampedOrderedParticipant, PendingWritesReadYourWritesAndEraseEdges) {
  LockedStore<false> st;
  write_locked<false>(st.s, 5);
  LockedStampedTreeParticipant<false> p;
  ASSERT_EQ(open_locked_sorted_set_participant(st.s, p), success_k);
  // Key 3 is only pending: it is staged as a write, not committed.
  put(p.state, 3);
  Key three = ord_key(3);
  Key five = ord_key(5);
  ReadGuard hold(st.s.lock);
  // Erasing the pending key 3 replaces its pending write, so there is still one pending entry and
  // one staged key.
  EXPECT_EQ(sorted_txn_erase_set_si(p.state, three), success_k);
  EXPECT_EQ(p.state.pending.count, 1u);
  EXPECT_EQ(p.state.staged_keys.size, 1u);
  // The second erase finds 3 already erased in the pending writes.
  EXPECT_EQ(sorted_txn_erase_set_si(p.state, three), key_not_found_k);
  EXPECT_EQ(sorted_txn_erase_set_ser(p.state, five), success_k);
  EXPECT_EQ(sorted_txn_erase_set_ser(p.state, five), key_not_found_k);
  // Each serializable erase of 5 recorded a read, the failed second one included; the snapshot
  // erases recorded none.
  EXPECT_EQ(p.state.read_set.size, 2u);
  // A failed write leaves the pending tree and the staged keys as they were.
  Key seven = ord_key(7);
  // Raising the failing allocation step by step until the write succeeds covers each allocation
  // stage_set_write makes.
  for (std::uint64_t failing : {1u, 2u, 3u}) {
    fail_allocation_after(failing);
    const Status s = stage_set_write(p.state, seven);
    fail_allocation_after(0);
    if (s == success_k) break;
    EXPECT_EQ(s, out_of_memory_heap_k);
    EXPECT_EQ(p.state.pending.count, 2u);
    EXPECT_EQ(p.state.staged_keys.size, 2u);
    EXPECT_EQ(key_length(seven), key_length(three));  // still the caller's
  }
  // The read guard must be dropped before close, which takes the write lock on the same store.
  hold.release();
  destroy_key(three);
  destroy_key(five);
  destroy_key(seven);
  close(p);
}

TEST(StampedOrderedParticipant, StagingThatFailsForMemoryLeavesNothingBehind) {
  LockedStore<false> st;
  write_locked<false>(st.s, 1);
  // Only key 1 is committed, so the tree starts with one version.
  const std::uint64_t before = st.s.tree.versions.count;
  LockedStampedTreeParticipant<false> p;
  ASSERT_EQ(open_locked_sorted_set_participant(st.s, p), success_k);
  for (std::int64_t k : {2, 3, 4}) put(p.state, k);
  Status s = out_of_memory_heap_k;
  // The failing allocation moves one step later on each try until staging succeeds; ASSERT_LT caps
  // this at 19 tries.
  for (std::uint64_t failing = 1; s != success_k; ++failing) {
    ASSERT_LT(failing, 20u);
    fail_allocation_after(failing);
    s = stage(p);
    fail_allocation_after(0);
    if (s == success_k) break;
    EXPECT_EQ(s, out_of_memory_heap_k);
    // Each failed stage must leave the tree exactly as before, keep the participant open with its
    // three pending writes, and keep the AVL tree valid.
    EXPECT_EQ(st.s.tree.versions.count, before);
    EXPECT_EQ(p.state.state, sorted_participant_open);
    EXPECT_EQ(p.state.pending.count, 3u);
    EXPECT_TRUE(avl_check_tree(st.s.tree.versions).ok);
  }
  EXPECT_EQ(commit(p), success_k);
  // After commit, keys 1 to 4 are live with one version each.
  EXPECT_EQ(st.s.tree.live_count, 4u);
  EXPECT_EQ(st.s.tree.versions.count, 4u);
  close(p);
}

TEST(StampedOrderedParticipant, StagedTeardownLeavesNoVersionAndNoReader) {
  LockedStore<false> st;
  write_locked<false>(st.s, 1);
  LockedStampedTreeParticipant<false> p;
  ASSERT_EQ(open_locked_sorted_set_participant(st.s, p), success_k);
  for (std::int64_t k : {1, 2, 3}) put(p.state, k);
  ASSERT_EQ(stage(p), success_k);
  // One committed version of key 1 plus three pending versions for keys 1, 2 and 3.
  EXPECT_EQ(st.s.tree.versions.count, 4u);
  // Clearing is refused while a participant has staged versions in the tree.
  EXPECT_EQ(clear_locked_stamped_store_set(st.s), operation_not_permitted_k);
  close(p);
  EXPECT_EQ(st.s.tree.versions.count, 1u);
  EXPECT_EQ(count_readers(st.s.tree.own_clock), 0u);
  // The clock's last stamp is saved to show that clearing does not rewind it.
  const Stamp last = st.s.tree.own_clock.last_stamp;
  EXPECT_EQ(clear_locked_stamped_store_set(st.s), success_k);
  EXPECT_EQ(st.s.tree.versions.count, 0u);
  EXPECT_EQ(st.s.tree.live_count, 0u);
  write_locked<false>(st.s, 9);
  // The first write after the clear takes the stamp right after the saved one.
  EXPECT_EQ(st.s.tree.own_clock.last_stamp, last + 1);
}

TEST(StampedOrderedParticipant, PartitionedStagedTeardownLeavesNoVersionAndNoReader) {
  PartStore<false> st;
  PartitionedSortedSetParticipantState p;
  std::uint64_t counters[partition_count];
  // The counters are saved to show that opening changes each partition's counter by exactly one.
  for (unsigned i = 0; i < partition_count; ++i) counters[i] = read_write_counter(st.s.locks, i);
  ASSERT_EQ(open_partitioned_sorted_set_participant(st.s, p), success_k);
  for (unsigned i = 0; i < partition_count; ++i) EXPECT_EQ(read_write_counter(st.s.locks, i), counters[i] + 1);
  for (std::int64_t k = 0; k < 40; ++k) {
    Key key = ord_key(k);
    ASSERT_EQ(sorted_txn_put_set_partitioned(p, key), success_k);
    destroy_key(key);
  }
  for (unsigned i = 0; i < partition_count; ++i) {
    // Only partitions that received a put are staged, each under its own partition write lock.
    if ((p.touched_mask >> i & 1) == 0) continue;
    PartitionWriteGuard hold(st.s.locks, i);
    ASSERT_EQ(stage_sorted_set_participant(p.slots[i]), success_k);
  }
  // Each slot was staged directly, so the overall participant state is set to staged by hand.
  p.state = sorted_participant_staged;
  std::uint64_t placed = 0;
  for (const SetStampedTree& t : st.s.partitions) placed += t.versions.count;
  // The 40 pending versions are spread across the partitions, with no committed version among
  // them.
  EXPECT_EQ(placed, 40u);
  // A staged participant's range erase answers 1 and touches nothing.
  const std::uint64_t mask = p.touched_mask;
  for (unsigned i = 0; i < partition_count; ++i) counters[i] = read_write_counter(st.s.locks, i);
  EXPECT_EQ(sorted_txn_erase_all_set_ser(p), operation_not_permitted_k);
  // Neither the touched mask nor any partition counter moves, so no partition lock was taken.
  EXPECT_EQ(p.touched_mask, mask);
  for (unsigned i = 0; i < partition_count; ++i) EXPECT_EQ(read_write_counter(st.s.locks, i), counters[i]);
  EXPECT_EQ(clear_partitioned_stamped_store_set(st.s), operation_not_permitted_k);

  RetiredVersions<false> retired;
  destroy_partitioned_sorted_set_participant(p, retired);
  free_retired_versions(retired);
  placed = 0;
  for (const SetStampedTree& t : st.s.partitions) placed += t.versions.count;
  EXPECT_EQ(placed, 0u);
  // Teardown removed every pending version and left no reader on the shared clock, so clearing now
  // succeeds.
  EXPECT_EQ(count_readers(st.s.shared_clock), 0u);
  EXPECT_EQ(clear_partitioned_stamped_store_set(st.s), success_k);
}

TEST(StampedOrderedParticipant, PartitionedRangeEraseTouchesEveryPartition) {
  PartStore<true> st;
  for (std::int64_t k = 0; k < 40; ++k) {
    Key key = ord_key(k);
    // Each key is written straight into the partition chosen by partition_of_key, under that
    // partition's write lock, with its own number as its value.
    const unsigned i = partition_of_key(key);
    destroy_key(key);
    PartitionWriteGuard hold(st.s.locks, i);
    write_now<true>(st.s.partitions[i], k, false, k);
  }
  PartitionedSortedMapParticipantState p;
  ASSERT_EQ(open_partitioned_sorted_map_participant(st.s, p), success_k);
  std::uint64_t counters[partition_count];
  for (unsigned i = 0; i < partition_count; ++i) counters[i] = read_write_counter(st.s.locks, i);
  Key stop = ord_key(25);
  // Erasing every key below 25 has to visit every partition, because the keys are spread across
  // them.
  EXPECT_EQ(sorted_txn_erase_until_map_ser(p, stop), success_k);
  destroy_key(stop);
  EXPECT_EQ(p.touched_mask, all_partitions_mask);
  std::uint64_t tombstones = 0;
  for (unsigned i = 0; i < partition_count; ++i) {
    EXPECT_EQ(read_write_counter(st.s.locks, i), counters[i] + 1);
    tombstones += p.slots[i].staged_keys.size;
    // Every slot recorded its window (two entries) and a point read per key.
    EXPECT_EQ(p.slots[i].read_set.size, 2u + p.slots[i].staged_keys.size);
  }
  // Keys 0 to 24 each got one tombstone in some partition, 25 in all.
  EXPECT_EQ(tombstones, 25u);
  RetiredVersions<true> retired;
  destroy_partitioned_sorted_map_participant(p, retired);
  free_retired_versions(retired);
}

// One participant keeps its snapshot while writer threads overwrite, erase
// and reclaim every key around it.
TEST(StampedOrderedParticipant, LongLivedParticipantReadsItsSnapshotUnderWriters) {
  // Two writer threads (t 0 and 1) and one reader thread (t 2) run under a 60-second watchdog.
  constexpr std::int64_t keys = 24;
  LockedStore<true> st;
  for (std::int64_t k = 0; k < keys; ++k) write_locked<true>(st.s, k, false, k);
  LockedStampedTreeParticipant<true> reader;
  ASSERT_EQ(open_locked_sorted_map_participant(st.s, reader), success_k);
  std::atomic<int> writers_done{0};
  std::atomic<int> bad{0};
  test::run_threads_with_watchdog(std::chrono::seconds(60), 3, [&](int t) {
    if (t < 2) {
      for (int round = 0; round < 300; ++round) {
        // The writers step through keys by sevens; on every fifth round the write is an erase. For
        // example, t 1 in round 5 erases key (35 + 1) % 24 = 12.
        const std::int64_t k = (round * 7 + t) % keys;
        write_locked<true>(st.s, k, round % 5 == 0, 1000 + round);
      }
      writers_done.fetch_add(1);
      return;
    }
    // The do-while makes the reader check every key at least once, and it keeps checking until
    // both writers finish.
    do {
      ReadGuard hold(st.s.lock);
      for (std::int64_t k = 0; k < keys; ++k) {
        Key key = ord_key(k);
        const MapVersionNode* n = sorted_participant_lookup(reader.state, key);
        // The snapshot was taken when every key held its own number, so any missing key or other
        // value counts as bad.
        if (n == nullptr || ord_value_number(n->value) != k) bad.fetch_add(1);
        destroy_key(key);
      }
    } while (writers_done.load() < 2);
  });
  EXPECT_EQ(bad.load(), 0);
  RetiredVersions<true> retired;
  {
    // The reader is destroyed under the write lock, which drops its reader entry so that older
    // versions can be reclaimed.
    WriteGuard hold(st.s.lock);
    destroy_map_participant(reader.state, retired);
  }
  free_retired_versions(retired);
  // With no reader left, one more put of every key leaves one version each.
  for (std::int64_t k = 0; k < keys; ++k) write_locked<true>(st.s, k, false, k);
  EXPECT_EQ(st.s.tree.versions.count, static_cast<std::uint64_t>(keys));
  EXPECT_EQ(st.s.tree.live_count, static_cast<std::uint64_t>(keys));
}

}  // namespace
}  // namespace vk
