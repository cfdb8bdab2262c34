// One-key writes of stamped hash stores and the publish and reclaim steps
// they run: what a write leaves in the table (stamp, seq, live_keys, the
// key's surviving versions) with and without registered readers, pending
// versions of participants left alone, memory failures that change nothing,
// held values dropped through the store's guard, and writers of two
// partition-like tables sharing one clock (run under TSan).
#include "engine/hash/stamped_write.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "engine/common/commit_clock.h"
#include "engine/common/lock_word.h"
#include "engine/common/memory.h"
#include "engine/common/operation_guard.h"
#include "engine/hash/stamped_table.h"
#include "engine/hash/version_publish.h"
#include "tests/engine/fake_host.h"
#include "tests/engine/watchdog.h"

namespace vk {
namespace {

using fake::FakeObject;

// Longer than the inline capacity, so every key owns a heap block and a
// leak or double free shows under ASan.
Key long_key(std::uint64_t i) {
  char buf[40];
  const int n = std::snprintf(buf, sizeof buf, "stamped-key-%08llu", static_cast<unsigned long long>(i));
  Key k;
  EXPECT_EQ(make_string_key(key_kind_str, buf, static_cast<std::size_t>(n), &k), success_k);
  return k;
}

template <class E>
struct OwnedTable {
  StampedTable<E> t;
  ~OwnedTable() { destroy_stamped_table(t); }
};

// The key's versions in probe order.
template <class E>
std::vector<const E*> versions_of(const StampedTable<E>& t, std::uint64_t k) {
  Key key = long_key(k);
  std::vector<const E*> out;
  table_probe_visit(t.versions, key, hash_key(key), [&out](const E& e, std::uint64_t) {
    out.push_back(&e);
    return false;
  });
  destroy_key(key);
  return out;
}

template <class E>
const E* visible_at(const StampedTable<E>& t, std::uint64_t k, Stamp r) {
  Key key = long_key(k);
  const E* e = find_visible_version(t.versions, key, hash_key(key), r);
  destroy_key(key);
  return e;
}

// The visible value, or -1 when the key is absent at r.
std::int64_t value_at(const MapStampedTable& t, std::uint64_t k, Stamp r) {
  const MapVersionEntry* e = visible_at(t, k, r);
  return e != nullptr ? e->value.payload.i : -1;
}
Stamp stamp_at(const MapStampedTable& t, std::uint64_t k, Stamp r) {
  const MapVersionEntry* e = visible_at(t, k, r);
  return e != nullptr ? e->stamp : -1;
}

template <class E>
std::uint64_t slot_of(const StampedTable<E>& t, std::uint64_t k, SequenceNumber seq) {
  Key key = long_key(k);
  const std::uint64_t s = version_slot_by_seq(t.versions, key, hash_key(key), seq);
  destroy_key(key);
  return s;
}

// Map write of key k with value v (moved in); an erase marker when erased.
Status write_map(MapStampedTable& t, std::uint64_t k, Value v, bool waiting, bool erased = false) {
  Key key = long_key(k);
  Key lookup = long_key(k);
  MapVersionEntry e = init_pending_version_map(key, v);
  e.erased = erased ? 1 : 0;
  const Status s = waiting ? write_key_at_once_waiting_hash_map(t, lookup, e)
                           : write_key_at_once_hash_map(t, lookup, e);
  table_entry_destroy(e);
  destroy_key(lookup);
  return s;
}
Status put_map(MapStampedTable& t, std::uint64_t k, std::int64_t v, bool waiting) {
  return write_map(t, k, make_int64_variant(v), waiting);
}
Status erase_map(MapStampedTable& t, std::uint64_t k, bool waiting) {
  return write_map(t, k, make_int64_variant(0), waiting, true);
}

Status put_set(SetStampedTable& t, std::uint64_t k, bool waiting) {
  Key key = long_key(k);
  return waiting ? write_hash_set_member_waiting(t, key) : write_hash_set_member(t, key);
}
Status erase_set(SetStampedTable& t, std::uint64_t k, bool waiting) {
  Key key = long_key(k);
  Key lookup = long_key(k);
  SetVersionEntry e = init_pending_version_set(key);
  e.erased = 1;
  const Status s = waiting ? write_key_at_once_waiting_hash_set(t, lookup, e)
                           : write_key_at_once_hash_set(t, lookup, e);
  table_entry_destroy(e);
  destroy_key(lookup);
  return s;
}

// Commits that touch no table, to move the clock off its initial state.
void advance_clock(CommitClock& c, int commits, int draws) {
  for (int i = 0; i < commits; ++i) {
    InFlightCommit f;
    begin_commit(c, f);
    end_commit(c, f);
  }
  for (int i = 0; i < draws; ++i) draw_sequence(c);
}

class StampedWriteTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset_fake_host(); }
  void TearDown() override { fake::reset_fake_host(); }
};

// --- what one write leaves ---------------------------------------------------

template <class E>
void check_first_write(const std::function<Status(StampedTable<E>&)>& write) {
  OwnedTable<E> o;
  advance_clock(o.t.own_clock, 3, 5);
  ASSERT_EQ(write(o.t), success_k);
  EXPECT_EQ(o.t.versions.capacity, 32u);
  EXPECT_EQ(o.t.live_keys, 1);
  const std::vector<const E*> v = versions_of(o.t, 7);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0]->stamp, 4);
  EXPECT_EQ(v[0]->seq, 6);
  EXPECT_EQ(v[0]->erased, 0);
  EXPECT_EQ(read_last_stamp(o.t.own_clock), 4);
  EXPECT_EQ(read_watermark(o.t.own_clock), 4);
  EXPECT_EQ(read_horizon(o.t.own_clock), 4);
  // A store-level read at the watermark sees it.
  EXPECT_EQ(visible_at(o.t, 7, read_watermark(o.t.own_clock)), v[0]);
}

TEST_F(StampedWriteTest, FirstWriteIntoEmptyStorePublishesNextStamp) {
  for (bool waiting : {false, true}) {
    SCOPED_TRACE(waiting ? "waiting" : "not waiting");
    check_first_write<SetVersionEntry>([waiting](SetStampedTable& t) { return put_set(t, 7, waiting); });
    check_first_write<MapVersionEntry>([waiting](MapStampedTable& t) { return put_map(t, 7, 70, waiting); });
  }
}

// An erase marker, for a key present or absent, with no reader registered:
// live_keys follows, and the marker goes together with every older version.
TEST_F(StampedWriteTest, EraseMarkerWithoutReaderLeavesNoVersion) {
  struct Case {
    bool present;
    bool waiting;
  };
  for (const Case c : {Case{true, false}, Case{true, true}, Case{false, false}, Case{false, true}}) {
    SCOPED_TRACE(::testing::Message() << "present " << c.present << " waiting " << c.waiting);
    {
      OwnedTable<MapVersionEntry> m;
      ASSERT_EQ(put_map(m.t, 2, 20, c.waiting), success_k);  // a neighbour that must stay
      if (c.present) { ASSERT_EQ(put_map(m.t, 1, 10, c.waiting), success_k); }
      const std::int64_t before = m.t.live_keys;
      ASSERT_EQ(erase_map(m.t, 1, c.waiting), success_k);
      EXPECT_EQ(m.t.live_keys, before - (c.present ? 1 : 0));
      EXPECT_TRUE(versions_of(m.t, 1).empty());
      EXPECT_EQ(m.t.versions.live_count, 1u);
      ASSERT_NE(visible_at(m.t, 2, latest_committed_stamp), nullptr);
      EXPECT_EQ(read_watermark(m.t.own_clock), read_last_stamp(m.t.own_clock));
    }
    {
      OwnedTable<SetVersionEntry> s;
      ASSERT_EQ(put_set(s.t, 2, c.waiting), success_k);
      if (c.present) { ASSERT_EQ(put_set(s.t, 1, c.waiting), success_k); }
      const std::int64_t before = s.t.live_keys;
      ASSERT_EQ(erase_set(s.t, 1, c.waiting), success_k);
      EXPECT_EQ(s.t.live_keys, before - (c.present ? 1 : 0));
      EXPECT_TRUE(versions_of(s.t, 1).empty());
      EXPECT_EQ(s.t.versions.live_count, 1u);
    }
  }
}

// Without a reader every overwrite leaves one committed version. A reader
// registered at an older snapshot keeps its version visible through later
// writes and their reclaims (an erase among them); once it unregisters, the
// next write of the key drops everything older.
TEST_F(StampedWriteTest, ReclaimKeepsWhatRegisteredReadersSee) {
  for (bool waiting : {false, true}) {
    SCOPED_TRACE(waiting ? "waiting" : "not waiting");
    OwnedTable<MapVersionEntry> o;
    CommitClock& clock = o.t.own_clock;
    for (std::int64_t v = 1; v <= 3; ++v) {
      ASSERT_EQ(put_map(o.t, 1, v, waiting), success_k);
      ASSERT_EQ(versions_of(o.t, 1).size(), 1u);
    }

    ReaderRegistration reader;
    const Stamp snapshot = register_reader(clock, reader);
    ASSERT_EQ(snapshot, 3);
    ASSERT_EQ(put_map(o.t, 1, 4, waiting), success_k);
    ASSERT_EQ(erase_map(o.t, 1, waiting), success_k);
    ASSERT_EQ(put_map(o.t, 2, 20, waiting), success_k);  // another key's reclaim
    ASSERT_EQ(put_map(o.t, 1, 6, waiting), success_k);
    ASSERT_EQ(erase_map(o.t, 1, waiting), success_k);
    EXPECT_EQ(read_horizon(clock), snapshot);
    EXPECT_EQ(value_at(o.t, 1, snapshot), 3);
    EXPECT_EQ(visible_at(o.t, 1, read_watermark(clock)), nullptr);
    EXPECT_EQ(versions_of(o.t, 1).size(), 5u);  // 3, 4, marker, 6, marker
    EXPECT_EQ(o.t.live_keys, 1);

    unregister_reader(reader);
    ASSERT_EQ(put_map(o.t, 1, 8, waiting), success_k);
    const std::vector<const MapVersionEntry*> left = versions_of(o.t, 1);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]->value.payload.i, 8);
    EXPECT_EQ(left[0]->stamp, read_last_stamp(clock));
    EXPECT_EQ(o.t.live_keys, 2);
  }
}

// A participant's pending version of the key, wherever it lies on the probe
// run, keeps its slot and content through writes and their reclaims; the
// committed versions newer than the participant's snapshot are what its
// validation will meet.
TEST_F(StampedWriteTest, PendingVersionOfParticipantStaysInPlace) {
  for (bool pending_first : {true, false}) {
    SCOPED_TRACE(pending_first ? "pending first on the run" : "pending after a committed one");
    OwnedTable<MapVersionEntry> o;
    if (!pending_first) { ASSERT_EQ(put_map(o.t, 1, 1, false), success_k); }
    const Stamp participant_snapshot = read_watermark(o.t.own_clock);
    const SequenceNumber pseq = draw_sequence(o.t.own_clock);
    {
      Key k = long_key(1);
      Value v = make_int64_variant(-1);
      MapVersionEntry e = init_pending_version_map(k, v);
      e.seq = pseq;
      ASSERT_EQ(map_table_insert_version(o.t.versions, e), success_k);
    }
    const std::uint64_t slot = slot_of(o.t, 1, pseq);
    ASSERT_NE(slot, o.t.versions.capacity);

    ASSERT_EQ(put_map(o.t, 1, 2, false), success_k);
    ASSERT_EQ(put_map(o.t, 1, 3, true), success_k);
    EXPECT_EQ(o.t.live_keys, 1);
    ASSERT_EQ(versions_of(o.t, 1).size(), 2u);
    ASSERT_EQ(erase_map(o.t, 1, false), success_k);
    EXPECT_EQ(o.t.live_keys, 0);

    EXPECT_EQ(slot_of(o.t, 1, pseq), slot);
    const MapVersionEntry& p = o.t.versions.entries[slot];
    EXPECT_EQ(p.stamp, pending_stamp);
    EXPECT_EQ(p.erased, 0);
    EXPECT_EQ(p.value.payload.i, -1);
    const std::vector<const MapVersionEntry*> left = versions_of(o.t, 1);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0], &p);
    Key k = long_key(1);
    EXPECT_FALSE(has_newer_committed_version(o.t.versions, k, hash_key(k), participant_snapshot));
    destroy_key(k);
    // Now a committed version newer than the participant's snapshot.
    ASSERT_EQ(put_map(o.t, 1, 4, false), success_k);
    k = long_key(1);
    EXPECT_TRUE(has_newer_committed_version(o.t.versions, k, hash_key(k), participant_snapshot));
    destroy_key(k);
    EXPECT_EQ(o.t.versions.entries[slot].stamp, pending_stamp);
  }
}

// The multi-key steps as a participant commit runs them: each staged key's
// pending version of the committer's seq is stamped (a staged key without
// one is skipped, another participant's is left alone), live_keys follows
// every key, and reclaim drops per key what the horizon allows.
TEST_F(StampedWriteTest, CommitOfSeveralKeysPublishesAndReclaimsEach) {
  for (bool reader_registered : {false, true}) {
    SCOPED_TRACE(reader_registered ? "reader registered" : "no reader");
    OwnedTable<MapVersionEntry> o;
    CommitClock& clock = o.t.own_clock;
    ASSERT_EQ(put_map(o.t, 1, 10, false), success_k);
    ASSERT_EQ(put_map(o.t, 2, 20, false), success_k);
    ReaderRegistration reader;
    if (reader_registered) register_reader(clock, reader);

    const SequenceNumber mine = draw_sequence(clock);
    const SequenceNumber other = draw_sequence(clock);
    auto place = [&o](std::uint64_t k, SequenceNumber seq, bool erased, std::int64_t v) {
      Key key = long_key(k);
      Value value = make_int64_variant(v);
      MapVersionEntry e = init_pending_version_map(key, value);
      e.seq = seq;
      e.erased = erased ? 1 : 0;
      ASSERT_EQ(map_table_insert_version(o.t.versions, e), success_k);
    };
    place(1, other, false, -1);
    place(1, mine, false, 11);  // overwrite
    place(2, mine, true, 0);    // erase of a present key
    place(3, mine, false, 31);  // new key
    place(4, mine, true, 0);    // erase of an absent key
    Key staged[5];
    for (std::uint64_t i = 0; i < 5; ++i) staged[i] = long_key(i + 1);  // key 5 has no pending version

    InFlightCommit commit;
    const Stamp stamp = begin_commit(clock, commit);
    apply_pending_versions_hash_map(o.t, staged, 5, mine, stamp);
    end_commit(clock, commit);
    reclaim_versions_hash_map(o.t, staged, 5);
    for (Key& k : staged) destroy_key(k);

    EXPECT_EQ(o.t.live_keys, 2);  // keys 1 and 3
    EXPECT_EQ(value_at(o.t, 1, latest_committed_stamp), 11);
    EXPECT_EQ(visible_at(o.t, 2, latest_committed_stamp), nullptr);
    EXPECT_EQ(stamp_at(o.t, 3, latest_committed_stamp), stamp);
    EXPECT_EQ(o.t.versions.entries[slot_of(o.t, 1, other)].stamp, pending_stamp);
    EXPECT_TRUE(versions_of(o.t, 5).empty());
    EXPECT_EQ(versions_of(o.t, 3).size(), 1u);
    if (reader_registered) {
      // Everything the reader's snapshot reads, and everything above it.
      EXPECT_EQ(value_at(o.t, 1, reader.snapshot), 10);
      EXPECT_EQ(value_at(o.t, 2, reader.snapshot), 20);
      EXPECT_EQ(versions_of(o.t, 1).size(), 3u);
      EXPECT_EQ(versions_of(o.t, 2).size(), 2u);
      EXPECT_EQ(versions_of(o.t, 4).size(), 1u);
      unregister_reader(reader);
    } else {
      EXPECT_EQ(versions_of(o.t, 1).size(), 2u);  // the new one and the other's pending
      EXPECT_TRUE(versions_of(o.t, 2).empty());
      EXPECT_TRUE(versions_of(o.t, 4).empty());
    }
  }
}

// --- failures ------------------------------------------------------------------

struct StoreState {
  std::uint64_t capacity;
  std::uint64_t live_count;
  std::uint64_t deleted_count;
  std::int64_t live_keys;
  Stamp last_stamp;
  Stamp watermark;
  std::uint64_t sequence;
};
template <class E>
StoreState state_of(StampedTable<E>& t) {
  return {t.versions.capacity, t.versions.live_count, t.versions.deleted_count, t.live_keys,
          read_last_stamp(*t.clock), read_watermark(*t.clock),
          t.clock->sequence_counter.load()};
}
void expect_unchanged_but_one_sequence(const StoreState& was, const StoreState& now, std::uint64_t drawn) {
  EXPECT_EQ(now.capacity, was.capacity);
  EXPECT_EQ(now.live_count, was.live_count);
  EXPECT_EQ(now.deleted_count, was.deleted_count);
  EXPECT_EQ(now.live_keys, was.live_keys);
  EXPECT_EQ(now.last_stamp, was.last_stamp);
  EXPECT_EQ(now.watermark, was.watermark);
  EXPECT_EQ(now.sequence, was.sequence + drawn);
}

// Room refused at the first growth and at a later one (the table full to
// its load limit): 12, the store and the caller's version as they were, one
// sequence number consumed. The held value stays the caller's.
TEST_F(StampedWriteTest, MemoryFailureMakingRoomChangesNothing) {
  OperationGuard guard;
  for (std::uint64_t existing : {0u, 24u}) {
    SCOPED_TRACE(::testing::Message() << existing << " keys before");
    OwnedTable<MapVersionEntry> o;
    for (std::uint64_t k = 0; k < existing; ++k) ASSERT_EQ(put_map(o.t, 100 + k, 1, false), success_k);
    ASSERT_EQ(o.t.versions.live_count + o.t.versions.deleted_count, o.t.versions.max_load);
    const StoreState was = state_of(o.t);

    FakeObject obj;
    Key key = long_key(1);
    Key lookup = long_key(1);
    Value v = make_held_object(&obj, &guard);
    MapVersionEntry e = init_pending_version_map(key, v);
    for (bool all : {false, true}) {
      if (all) {
        fail_all_allocations(true);
      } else {
        fail_allocation_after(1);
      }
      EXPECT_EQ(write_key_at_once_waiting_hash_map(o.t, lookup, e), out_of_memory_heap_k);
      fake::reset_fake_host();
    }
    expect_unchanged_but_one_sequence(was, state_of(o.t), 2);
    for (std::uint64_t k = 0; k < existing; ++k) EXPECT_NE(visible_at(o.t, 100 + k, latest_committed_stamp), nullptr);
    EXPECT_TRUE(key_equal(e.key, lookup));
    EXPECT_EQ(held_object(e.value), &obj);
    EXPECT_EQ(obj.refs, 1);
    EXPECT_TRUE(fake::decref_log().empty());

    // The same version written once memory is back: the next stamp.
    ASSERT_EQ(write_key_at_once_waiting_hash_map(o.t, lookup, e), success_k);
    const MapVersionEntry* written = visible_at(o.t, 1, latest_committed_stamp);
    ASSERT_NE(written, nullptr);
    EXPECT_EQ(written->stamp, was.last_stamp + 1);
    EXPECT_EQ(obj.refs, 1);
    table_entry_destroy(e);
    destroy_key(lookup);
    destroy_stamped_table(o.t);
    EXPECT_EQ(obj.deleted, 1);
  }
  drain_operation_guard(guard);
}

// The member writers: a key that cannot be copied fails before anything is
// drawn; room refused after the copy consumes one sequence number. Either way
// both copies are gone (LeakSanitizer checks) and the store is unchanged.
TEST_F(StampedWriteTest, MemberWriteFailuresChangeNothing) {
  struct Case {
    std::uint64_t failing_allocation;
    std::uint64_t drawn;
  };
  for (bool waiting : {false, true}) {
    for (const Case c : {Case{1, 0}, Case{2, 1}}) {
      SCOPED_TRACE(::testing::Message() << "waiting " << waiting << " failing " << c.failing_allocation);
      OwnedTable<SetVersionEntry> o;
      const StoreState was = state_of(o.t);
      Key key = long_key(1);
      fail_allocation_after(c.failing_allocation);
      EXPECT_EQ(waiting ? write_hash_set_member_waiting(o.t, key) : write_hash_set_member(o.t, key),
                out_of_memory_heap_k);
      fake::reset_fake_host();
      expect_unchanged_but_one_sequence(was, state_of(o.t), c.drawn);
      ASSERT_EQ(put_set(o.t, 1, waiting), success_k);
      EXPECT_EQ(o.t.live_keys, 1);
    }
  }
}

// --- held values ---------------------------------------------------------------

// An overwrite drops the older value's reference through the store's guard:
// at once with no operation inside, at the pin's leave when the writer
// pinned and reserved. With a reader holding versions back, the bound covers
// every one that the next write drops.
TEST_F(StampedWriteTest, OverwriteReleasesOlderHeldValueThroughGuard) {
  OperationGuard guard;
  {
    OwnedTable<MapVersionEntry> o;
    FakeObject a, b, c;
    ASSERT_EQ(write_map(o.t, 1, make_held_object(&a, &guard), false), success_k);
    ASSERT_EQ(write_map(o.t, 1, make_held_object(&b, &guard), false), success_k);
    EXPECT_EQ(a.deleted, 1);
    EXPECT_EQ(b.refs, 1);
    {
      GuardPin pin(&guard);
      Key k = long_key(1);
      ASSERT_EQ(write_key_at_once_release_bound_hash_map(o.t, k), 2u);
      destroy_key(k);
      ASSERT_EQ(pin.reserve_releases(2), success_k);
      ASSERT_EQ(write_map(o.t, 1, make_held_object(&c, &guard), true), success_k);
      EXPECT_EQ(b.refs, 1);
      EXPECT_EQ(b.deleted, 0);
    }
    EXPECT_EQ(b.deleted, 1);
    EXPECT_EQ(fake::decref_log(), (std::vector<const FakeObject*>{&a, &b}));
    EXPECT_EQ(c.refs, 1);
    destroy_stamped_table(o.t);
    EXPECT_EQ(c.deleted, 1);
  }
  fake::clear_decref_log();
  {
    OwnedTable<MapVersionEntry> o;
    std::vector<FakeObject> objects(5);
    ASSERT_EQ(write_map(o.t, 1, make_held_object(&objects[0], &guard), false), success_k);
    ReaderRegistration reader;
    register_reader(o.t.own_clock, reader);
    for (int i = 1; i < 4; ++i) {
      ASSERT_EQ(write_map(o.t, 1, make_held_object(&objects[i], &guard), false), success_k);
    }
    EXPECT_TRUE(fake::decref_log().empty());
    unregister_reader(reader);
    {
      GuardPin pin(&guard);
      Key k = long_key(1);
      const std::uint64_t bound = write_key_at_once_release_bound_hash_map(o.t, k);
      destroy_key(k);
      EXPECT_EQ(bound, 5u);
      ASSERT_EQ(pin.reserve_releases(bound), success_k);
      ASSERT_EQ(write_map(o.t, 1, make_held_object(&objects[4], &guard), false), success_k);
      EXPECT_TRUE(fake::decref_log().empty());
    }
    for (int i = 0; i < 4; ++i) EXPECT_EQ(objects[i].deleted, 1) << i;
    EXPECT_EQ(objects[4].refs, 1);
    destroy_stamped_table(o.t);
    EXPECT_EQ(objects[4].deleted, 1);
  }
  drain_operation_guard(guard);
}

// --- threads -------------------------------------------------------------------

std::uint64_t commits_in_flight(CommitClock& c) {
  ReadGuard hold(c.lock);
  std::uint64_t n = 0;
  for (const InFlightCommit* f = c.in_flight_first; f != nullptr; f = f->next) ++n;
  return n;
}

// A commit of another partition with a smaller stamp is still publishing.
// The plain write returns at once, below the watermark, and reclaims at the
// horizon it finds: the older version that store-level reads at the
// watermark still see stays. The waiting write does not return before that
// commit ends, and then reclaims at its own stamp.
TEST_F(StampedWriteTest, WriteOnSharedClockBehindCommitStillPublishing) {
  for (bool waiting : {false, true}) {
    SCOPED_TRACE(waiting ? "waiting" : "not waiting");
    OwnedTable<MapVersionEntry> a, b;
    b.t.clock = &a.t.own_clock;
    CommitClock& clock = a.t.own_clock;
    ASSERT_EQ(put_map(b.t, 1, 1, false), success_k);

    InFlightCommit other;
    ASSERT_EQ(begin_commit(clock, other), 2);
    std::atomic<bool> returned{false};
    std::atomic<Stamp> watermark_on_return{-1};
    test::run_with_watchdog([&] {
      std::thread writer([&] {
        EXPECT_EQ(put_map(b.t, 1, 2, waiting), success_k);
        watermark_on_return.store(read_watermark(clock));
        returned.store(true);
      });
      if (waiting) {
        // Its commit has ended once only the other one is in flight; the
        // watermark (1) keeps it waiting.
        test::spin_until([&] { return read_last_stamp(clock) == 3 && commits_in_flight(clock) == 1; });
        // A write that failed to wait gets the time to show it; a correct
        // one cannot return here however long this takes.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(returned.load());
        EXPECT_EQ(read_watermark(clock), 1);
        end_commit(clock, other);
        writer.join();
      } else {
        writer.join();
        EXPECT_EQ(read_watermark(clock), 1);
        EXPECT_EQ(value_at(b.t, 1, read_watermark(clock)), 1);
        EXPECT_EQ(versions_of(b.t, 1).size(), 2u);
        end_commit(clock, other);
      }
    });
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(watermark_on_return.load(), waiting ? 3 : 1);
    EXPECT_EQ(read_watermark(clock), 3);
    EXPECT_EQ(b.t.live_keys, 1);
    // The waiter may read the horizon before the other commit's end has
    // raised it (never a larger one), so the stamp-1 version may still be
    // there; the key's next write drops it.
    EXPECT_LE(versions_of(b.t, 1).size(), 2u);
    ASSERT_EQ(put_map(b.t, 1, 3, waiting), success_k);
    const std::vector<const MapVersionEntry*> left = versions_of(b.t, 1);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]->value.payload.i, 3);
  }
}

// Two partition-like tables share one clock (b's aimed at a's own, or both at
// a standalone one). Writers, each under its table's writer lock, overwrite
// their own keys; a reader registers and re-reads its keys at its snapshot
// between writes, and must see the same versions each time. Every write
// returns; a waiting write finds the watermark at its stamp or above; the
// watermark ends at the last stamp.
TEST_F(StampedWriteTest, WritersOfTablesSharingOneClock) {
  constexpr int writers = 4;
  constexpr int rounds = 300;
  constexpr std::uint64_t keys_per_writer = 4;
  struct Case {
    bool standalone;
    bool waiting;
  };
  for (const Case c : {Case{false, true}, Case{true, true}, Case{false, false}, Case{true, false}}) {
    SCOPED_TRACE(::testing::Message() << "standalone " << c.standalone << " waiting " << c.waiting);
    CommitClock standalone;
    OwnedTable<MapVersionEntry> tables[2];
    LockWord locks[2];
    if (c.standalone) {
      tables[0].t.clock = &standalone;
      tables[1].t.clock = &standalone;
    } else {
      tables[1].t.clock = &tables[0].t.own_clock;
    }
    CommitClock& clock = *tables[0].t.clock;
    std::atomic<int> writers_done{0};
    std::atomic<int> failures{0};

    test::run_threads_with_watchdog(writers + 1, [&](int id) {
      if (id == writers) {
        // The reader: each writer's first key.
        ReaderRegistration reg;
        while (writers_done.load() < writers) {
          const Stamp snapshot = register_reader(clock, reg);
          std::int64_t first[writers];
          for (int pass = 0; pass < 2; ++pass) {
            for (int w = 0; w < writers; ++w) {
              ReadGuard hold(locks[w % 2]);
              const std::int64_t v =
                  value_at(tables[w % 2].t, static_cast<std::uint64_t>(w) * keys_per_writer, snapshot);
              if (pass == 0) {
                first[w] = v;
              } else if (first[w] != v) {
                failures.fetch_add(1);
              }
            }
            std::this_thread::yield();
          }
        }
        unregister_reader(reg);
        return;
      }
      StampedTable<MapVersionEntry>& t = tables[id % 2].t;
      for (int r = 0; r < rounds; ++r) {
        const std::uint64_t k = static_cast<std::uint64_t>(id) * keys_per_writer + r % keys_per_writer;
        WriteGuard hold(locks[id % 2]);
        if (put_map(t, k, r, c.waiting) != success_k) failures.fetch_add(1);
        const MapVersionEntry* e = visible_at(t, k, latest_committed_stamp);
        if (e == nullptr || e->value.payload.i != r) failures.fetch_add(1);
        if (c.waiting && (e == nullptr || read_watermark(clock) < e->stamp)) failures.fetch_add(1);
      }
      writers_done.fetch_add(1);
    });

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(read_last_stamp(clock), writers * rounds);
    EXPECT_EQ(read_watermark(clock), writers * rounds);
    EXPECT_EQ(read_horizon(clock), writers * rounds);
    EXPECT_EQ(clock.sequence_counter.load(), static_cast<std::uint64_t>(writers * rounds));
    for (int w = 0; w < writers; ++w) {
      for (std::uint64_t i = 0; i < keys_per_writer; ++i) {
        const std::uint64_t k = static_cast<std::uint64_t>(w) * keys_per_writer + i;
        const MapVersionEntry* e = visible_at(tables[w % 2].t, k, latest_committed_stamp);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->value.payload.i, static_cast<std::int64_t>(rounds - keys_per_writer + i));
      }
    }
    EXPECT_EQ(tables[0].t.live_keys + tables[1].t.live_keys, static_cast<std::int64_t>(writers * keys_per_writer));
    // The idle clock of the partition that borrows another's.
    EXPECT_EQ(read_last_stamp(tables[1].t.own_clock), 0);
  }
}

}  // namespace
}  // namespace vk
