// Tests of stamped hash participants on a locked store: conflicts found by
// validation (written, read and watched keys, in the order the checks run),
// a second commit of the same key by one participant, what a participant
// sees, allocation failures at every step of a pending write, a stage and an
// unstage (nothing lost, nothing placed, nothing published that was not
// written), reset, move and teardown, held-object references, and
// concurrent read-modify-write transactions (run under TSan).
#include "engine/hash/stamped_participant.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <type_traits>
#include <vector>

#include "engine/common/host.h"
#include "engine/common/lock_word.h"
#include "engine/common/memory.h"
#include "engine/common/operation_guard.h"
#include "tests/engine/fake_host.h"
#include "tests/engine/watchdog.h"

namespace vk {
namespace {

constexpr std::int64_t absent = -1;

// Heap-held keys, so a lost move, a double destroy or a leak shows under ASan.
Key long_key(std::uint64_t id) {
  char buf[40];
  const int n = std::snprintf(buf, sizeof buf, "participant-key-%08llu",
                              static_cast<unsigned long long>(id));
  Key k;
  EXPECT_EQ(make_string_key(key_kind_str, buf, static_cast<std::size_t>(n), &k), success_k);
  return k;
}

// --- the two entry kinds --------------------------------------------------------

struct MapForm {
  using Entry = MapVersionEntry;
  using State = MapParticipantState;
  static Status open(StampedTable<Entry>& t, State& p) { return open_participant_hash_map(t, p); }
  static Status write(State& p, std::uint64_t id, std::int64_t v) {
    Key k = long_key(id);
    Value value = make_int64_variant(v);
    const Status st = put_participant_value_hash_map(p, k, value);
    destroy_key(k);
    return st;
  }
  static Status erase(State& p, std::uint64_t id) {
    Key list_key = long_key(id);
    Key k = long_key(id);
    Value zero = default_construct_value();
    Entry marker = init_pending_version_map(k, zero);
    marker.erased = 1;
    const Status st = add_participant_version_hash_map(p, list_key, marker);
    destroy_key(list_key);
    table_entry_destroy(marker);
    return st;
  }
  // What a found version shows: its value.
  static std::int64_t shown(const Entry* e) { return e == nullptr ? absent : e->value.payload.i; }
  static std::int64_t expect(std::int64_t v) { return v; }
  static const Entry* lookup(const State& p, const Key& k) { return participant_lookup_hash_map(p, k); }
  static const Entry* visible(const StampedTable<Entry>& t, const Key& k, Stamp r) {
    return find_visible_version_hash_map(t.versions, k, r);
  }
  static Status note_read(State& p, const Key& k) { return note_read_key_hash(p, k); }
  static Status validate(const State& p) { return validate_hash_map_participant(p); }
  static Status validate_slot(const State& p) { return validate_participant_slot_hash_map(p); }
  static Status validate_if_staged(const State& p) { return validate_if_staged_hash_map(p); }
  static Status stage(State& p) { return stage_participant_hash_map(p); }
  static Status commit(State& p) { return commit_locked_hash_map(p); }
  static Status unstage(State& p) { return unstage_participant_hash_map(p); }
  static Status reset(State& p) { return reset_participant_hash_map(p); }
  static void destroy(State& p) { destroy_participant_hash_map(p); }
};

struct SetForm {
  using Entry = SetVersionEntry;
  using State = SetParticipantState;
  static Status open(StampedTable<Entry>& t, State& p) { return open_participant_hash_set(t, p); }
  static Status write(State& p, std::uint64_t id, std::int64_t) {
    Key k = long_key(id);
    const Status st = add_participant_member_hash_set(p, k);
    destroy_key(k);
    return st;
  }
  static Status erase(State& p, std::uint64_t id) {
    Key list_key = long_key(id);
    Key k = long_key(id);
    Entry marker = init_pending_version_set(k);
    marker.erased = 1;
    const Status st = add_participant_version_hash_set(p, list_key, marker);
    destroy_key(list_key);
    table_entry_destroy(marker);
    return st;
  }
  // Members show 1 when present.
  static std::int64_t shown(const Entry* e) { return e == nullptr ? absent : 1; }
  static std::int64_t expect(std::int64_t) { return 1; }
  static const Entry* lookup(const State& p, const Key& k) { return participant_lookup_hash_set(p, k); }
  static const Entry* visible(const StampedTable<Entry>& t, const Key& k, Stamp r) {
    return find_visible_version_hash_set(t.versions, k, r);
  }
  static Status note_read(State& p, const Key& k) { return note_read_key_hash(p, k); }
  static Status validate(const State& p) { return validate_hash_set_participant(p); }
  static Status validate_slot(const State& p) { return validate_participant_slot_hash_set(p); }
  static Status validate_if_staged(const State& p) { return validate_if_staged_hash_set(p); }
  static Status stage(State& p) { return stage_participant_hash_set(p); }
  static Status commit(State& p) { return commit_locked_hash_set(p); }
  static Status unstage(State& p) { return unstage_participant_hash_set(p); }
  static Status reset(State& p) { return reset_participant_hash_set(p); }
  static void destroy(State& p) { destroy_participant_hash_set(p); }
};

// --- a locked store and participants opened on it ---------------------------------

template <class Form>
struct Store {
  using Entry = typename Form::Entry;
  StampedTable<Entry> table;
  LockWord lock;

  Store() = default;
  Store(const Store&) = delete;
  ~Store() { destroy_stamped_table(table); }

  CommitClock& clock() { return *table.clock; }

  // What a store-level read at the newest committed stamp sees.
  std::int64_t committed(std::uint64_t id) {
    Key k = long_key(id);
    std::int64_t r;
    {
      ReadGuard g(lock);
      r = Form::shown(Form::visible(table, k, latest_committed_stamp));
    }
    destroy_key(k);
    return r;
  }

  // Versions in the store table for which pred holds.
  template <class Pred>
  int count(Pred pred) {
    int n = 0;
    table_for_each(table.versions, [&](const Entry& e, std::uint64_t) { n += pred(e) ? 1 : 0; });
    return n;
  }
  int pending_versions() {
    return count([](const Entry& e) { return e.stamp == pending_stamp; });
  }
  int versions_of(std::uint64_t id) {
    Key k = long_key(id);
    const int n = count([&k](const Entry& e) { return key_equal(e.key, k); });
    destroy_key(k);
    return n;
  }
};

// A participant opened under the store's writer lock and torn down under it.
template <class Form>
struct Participant {
  Store<Form>& store;
  typename Form::State p;

  explicit Participant(Store<Form>& s) : store(s) {
    WriteGuard g(store.lock);
    EXPECT_EQ(Form::open(store.table, p), success_k);
  }
  Participant(const Participant&) = delete;
  ~Participant() {
    WriteGuard g(store.lock);
    Form::destroy(p);
  }

  Status write(std::uint64_t id, std::int64_t v) { return Form::write(p, id, v); }
  Status erase(std::uint64_t id) { return Form::erase(p, id); }
  // A point read: recorded first ('serializable'), then looked up.
  std::int64_t read(std::uint64_t id, bool record) {
    Key k = long_key(id);
    ReadGuard g(store.lock);
    if (record) {
      EXPECT_EQ(Form::note_read(p, k), success_k);
    }
    const std::int64_t r = Form::shown(Form::lookup(p, k));
    destroy_key(k);
    return r;
  }
  // What txn_watch appends.
  void watch(std::uint64_t id) { append_read_entry(id, read_point); }
  void append_read_entry(std::uint64_t id, std::uint8_t flags) {
    ReadSetEntry e{long_key(id), flags};
    ASSERT_EQ(read_set_push(p.read_set, e), success_k);
  }
  Status stage() {
    WriteGuard g(store.lock);
    return Form::stage(p);
  }
  Status validate() {
    ReadGuard g(store.lock);
    return Form::validate_if_staged(p);
  }
  // Validation and publication in one writer hold.
  Status commit() {
    WriteGuard g(store.lock);
    const Status s = Form::validate_if_staged(p);
    if (s == success_k) {
      EXPECT_EQ(Form::commit(p), success_k);
    }
    return s;
  }
  Status stage_and_commit() {
    const Status s = stage();
    return s == success_k ? commit() : s;
  }
  Status unstage() {
    WriteGuard g(store.lock);
    return Form::unstage(p);
  }
  Status reset() {
    WriteGuard g(store.lock);
    return Form::reset(p);
  }
};

// Another writer commits id := v.
template <class Form>
void commit_by_other(Store<Form>& s, std::uint64_t id, std::int64_t v) {
  Participant<Form> other(s);
  ASSERT_EQ(other.write(id, v), success_k);
  ASSERT_EQ(other.stage_and_commit(), success_k);
}

// Another writer changes id, which is committed already: a map's value
// becomes v; a set member is discarded and added again, since an add of a
// member already present would change nothing.
template <class Form>
void change_by_other(Store<Form>& s, std::uint64_t id, std::int64_t v) {
  if constexpr (std::is_same_v<Form, SetForm>) {
    Participant<Form> eraser(s);
    ASSERT_EQ(eraser.erase(id), success_k);
    ASSERT_EQ(eraser.stage_and_commit(), success_k);
  }
  commit_by_other(s, id, v);
}

template <class Form>
class StampedParticipantForms : public testing::Test {
 protected:
  void SetUp() override { fake::reset_fake_host(); }
  void TearDown() override { fake::reset_fake_host(); }
  Store<Form> store;
};
using Forms = testing::Types<MapForm, SetForm>;
TYPED_TEST_SUITE(StampedParticipantForms, Forms);

constexpr std::uint64_t k_key = 7;
constexpr std::uint64_t other_key = 8;

// What the participant did with key k before another writer committed k.
struct ConflictCase {
  const char* name;
  bool write_k;
  bool read_k;      // point read, recorded ('serializable')
  bool unrecorded;  // point read, not recorded ('snapshot')
  bool watch_k;
  bool window_k;    // read-window entries only: not a hash point read
  Status expected;
};

TYPED_TEST(StampedParticipantForms, ConflictsFoundByValidation) {
  using Form = TypeParam;
  const ConflictCase cases[] = {
      {"written", true, false, false, false, false, write_conflict_k},
      {"serializable read", false, true, false, false, false, read_conflict_k},
      {"read and written: staged keys first", true, true, false, false, false, write_conflict_k},
      {"snapshot read is not recorded", false, false, true, false, false, success_k},
      {"snapshot watch", false, false, true, true, false, read_conflict_k},
      {"window entries are not point reads", false, false, false, false, true, success_k},
      {"other keys only", false, false, false, false, false, success_k},
  };
  for (const ConflictCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Case 1: another writer stages and commits k first; this one stages after.
    // Case 2: both are staged; the other commits; this one's commit fails.
    for (bool staged_first : {false, true}) {
      SCOPED_TRACE(staged_first ? "staged before the other commit" : "staged after it");
      Store<Form> s;
      commit_by_other(s, k_key, 1);
      Participant<Form> p(s);
      if (c.read_k) {
        EXPECT_EQ(p.read(k_key, true), Form::expect(1));
      }
      if (c.unrecorded) {
        EXPECT_EQ(p.read(k_key, false), Form::expect(1));
      }
      if (c.watch_k) p.watch(k_key);
      if (c.window_k) {
        p.append_read_entry(k_key, read_window_start);
        p.append_read_entry(k_key, read_window_stop);
      }
      ASSERT_EQ(p.write(other_key, 5), success_k);
      if (c.write_k) {
        ASSERT_EQ(p.write(k_key, 2), success_k);
      }
      if (staged_first) {
        ASSERT_EQ(p.stage(), success_k);
      }
      change_by_other(s, k_key, 3);
      if (!staged_first) {
        EXPECT_EQ(p.stage(), c.expected);
        if (c.expected != success_k) {
          EXPECT_EQ(p.p.state, hash_participant_open);
          EXPECT_EQ(s.pending_versions(), 0);  // stage placed nothing
          continue;
        }
      }
      {
        ReadGuard g(s.lock);
        EXPECT_EQ(Form::validate_slot(p.p), c.expected);
      }
      EXPECT_EQ(p.commit(), c.expected);
      if (c.expected != success_k) {
        // Refused at commit: still staged, and the writes come back intact.
        EXPECT_EQ(p.p.state, hash_participant_staged);
        EXPECT_EQ(p.unstage(), success_k);
        EXPECT_EQ(p.read(other_key, false), Form::expect(5));
      } else {
        EXPECT_EQ(s.committed(other_key), Form::expect(5));
      }
      EXPECT_EQ(s.committed(k_key), Form::expect(3));
    }
  }
}

TYPED_TEST(StampedParticipantForms, ValidationStatusesAndTheirOrder) {
  using Form = TypeParam;
  Participant<Form> p(this->store);
  // Nothing committed since the snapshot: 0 whatever the read set says.
  p.p.read_set_state = hash_read_set_degraded;
  ASSERT_EQ(p.write(k_key, 1), success_k);
  EXPECT_EQ(p.stage(), success_k);
  EXPECT_EQ(p.validate(), success_k);
  ASSERT_EQ(p.unstage(), success_k);
  commit_by_other(this->store, other_key, 1);
  struct Row {
    std::uint8_t read_set_state;
    Status expected;
  };
  for (const Row& r : {Row{hash_read_set_complete, success_k},
                       Row{hash_read_set_whole_store, phantom_conflict_k},
                       Row{hash_read_set_degraded, read_conflict_k}}) {
    p.p.read_set_state = r.read_set_state;
    ReadGuard g(this->store.lock);
    EXPECT_EQ(Form::validate(p.p), r.expected);
  }
  // Read-set state is looked at before the staged keys.
  commit_by_other(this->store, k_key, 2);
  p.p.read_set_state = hash_read_set_whole_store;
  EXPECT_EQ(p.stage(), phantom_conflict_k);
  EXPECT_EQ(p.validate(), operation_not_permitted_k);  // not staged
}

TYPED_TEST(StampedParticipantForms, DegradedRecordingFailsOnlyOnceSomethingWasCommitted) {
  using Form = TypeParam;
  Participant<Form> p(this->store);
  Key k = long_key(k_key);
  fail_allocation_after(1);  // the key copy
  const Status s = Form::note_read(p.p, k);
  fail_allocation_after(0);
  destroy_key(k);
  EXPECT_EQ(s, out_of_memory_heap_k);
  EXPECT_EQ(p.p.read_set_state, hash_read_set_degraded);
  ASSERT_EQ(p.write(other_key, 1), success_k);
  ASSERT_EQ(p.stage(), success_k);
  EXPECT_EQ(read_last_stamp(this->store.clock()), p.p.snapshot);
  EXPECT_EQ(p.validate(), success_k);
  commit_by_other(this->store, 99, 1);
  EXPECT_EQ(p.validate(), read_conflict_k);
}

// Commit, write the same key again, stage and commit again in one
// participant: its refreshed snapshot includes its own commit, and the
// committed version is never matched by the next stage.
TYPED_TEST(StampedParticipantForms, SecondCommitOfTheSameKey) {
  using Form = TypeParam;
  Store<Form>& s = this->store;
  Participant<Form> p(s);
  ASSERT_EQ(p.write(k_key, 1), success_k);
  ASSERT_EQ(p.stage_and_commit(), success_k);
  EXPECT_EQ(p.read(k_key, false), Form::expect(1));
  EXPECT_EQ(s.table.live_keys, 1);
  // Another commit after ours, so validation has to look at the keys.
  commit_by_other(s, other_key, 9);
  ASSERT_NE(read_last_stamp(s.clock()), p.p.snapshot);

  const SequenceNumber first_seq = p.p.seq;
  ASSERT_EQ(p.write(k_key, 2), success_k);
  EXPECT_EQ(p.read(k_key, true), Form::expect(2));
  ASSERT_EQ(p.stage(), success_k);
  EXPECT_EQ(p.p.seq, first_seq);
  // Staged, not yet published: the first commit's version is still what
  // every reader sees.
  EXPECT_EQ(s.committed(k_key), Form::expect(1));
  EXPECT_EQ(p.commit(), success_k);  // no self-conflict
  EXPECT_EQ(s.committed(k_key), Form::expect(2));
  EXPECT_EQ(s.table.live_keys, 2);
  EXPECT_EQ(s.versions_of(k_key), 1);  // the old one reclaimed
  EXPECT_NE(p.p.seq, first_seq);

  // And once more: an erase in the same participant takes the key away.
  ASSERT_EQ(p.erase(k_key), success_k);
  ASSERT_EQ(p.stage_and_commit(), success_k);
  EXPECT_EQ(s.committed(k_key), absent);
  EXPECT_EQ(s.table.live_keys, 1);
  EXPECT_EQ(s.versions_of(k_key), 0);
}

// A failed stage leaves the participant open, its pending writes intact and
// none of its versions in the store, whichever allocation failed (the store
// table's growth or a placeholder's key copy, the first or a later one).
TYPED_TEST(StampedParticipantForms, StageFailureAtEveryAllocation) {
  using Form = TypeParam;
  Store<Form>& s = this->store;
  constexpr std::uint64_t committed_keys = 20;
  constexpr std::uint64_t written = 30;  // enough to make the store table grow
  for (std::uint64_t i = 0; i < committed_keys; ++i) commit_by_other(s, 1000 + i, 1);
  Participant<Form> p(s);
  for (std::uint64_t i = 0; i < written; ++i) ASSERT_EQ(p.write(i, 100 + i), success_k);
  ASSERT_EQ(p.erase(1000), success_k);

  int failures = 0;
  Status st = out_of_memory_heap_k;
  for (std::uint64_t n = 1; n < 200 && st != success_k; ++n) {
    SCOPED_TRACE(testing::Message() << "allocation " << n << " fails");
    fail_allocation_after(n);
    st = p.stage();
    fail_allocation_after(0);
    if (st == success_k) break;
    ++failures;
    ASSERT_EQ(st, out_of_memory_heap_k);
    EXPECT_EQ(p.p.state, hash_participant_open);
    EXPECT_EQ(p.p.staged_keys.size, written + 1);
    EXPECT_EQ(p.p.pending.live_count, written + 1);
    EXPECT_EQ(s.pending_versions(), 0);
    EXPECT_EQ(s.table.live_keys, static_cast<std::int64_t>(committed_keys));
    for (std::uint64_t i = 0; i < written; i += 7) EXPECT_EQ(p.read(i, false), Form::expect(100 + i));
    EXPECT_EQ(p.read(1000, false), absent);
  }
  ASSERT_EQ(st, success_k);
  EXPECT_GT(failures, static_cast<int>(written));  // growth and every key copy
  EXPECT_EQ(s.pending_versions(), static_cast<int>(written + 1));
  ASSERT_EQ(p.commit(), success_k);
  EXPECT_EQ(s.pending_versions(), 0);
  EXPECT_EQ(s.table.live_keys, static_cast<std::int64_t>(committed_keys - 1 + written));
  for (std::uint64_t i = 0; i < written; ++i) EXPECT_EQ(s.committed(i), Form::expect(100 + i));
  EXPECT_EQ(s.committed(1000), absent);
}

// Unstage that cannot give the pending table room changes nothing; once it
// can, every staged write comes back and a later commit publishes exactly
// those writes.
TYPED_TEST(StampedParticipantForms, UnstageUnderAllocationFailureLosesNothing) {
  using Form = TypeParam;
  Store<Form>& s = this->store;
  commit_by_other(s, 500, 1);
  Participant<Form> p(s);
  constexpr std::uint64_t written = 40;
  for (std::uint64_t i = 0; i < written; ++i) ASSERT_EQ(p.write(i, 10 + i), success_k);
  ASSERT_EQ(p.erase(500), success_k);
  ASSERT_EQ(p.stage(), success_k);
  // Stage kept the pending table's storage, so the normal unstage needs no
  // allocation; drop that storage to make the room have to be found.
  table_destroy(p.p.pending);
  const SequenceNumber staged_seq = p.p.seq;
  for (int attempt = 0; attempt < 2; ++attempt) {
    fail_allocation_after(1);
    const Status st = p.unstage();
    fail_allocation_after(0);
    EXPECT_EQ(st, out_of_memory_heap_k);
    EXPECT_EQ(p.p.state, hash_participant_staged);
    EXPECT_EQ(p.p.seq, staged_seq);
    EXPECT_EQ(p.p.staged_keys.size, written + 1);
    EXPECT_EQ(s.count([&](const auto& e) { return e.seq == staged_seq && e.stamp == pending_stamp; }),
              static_cast<int>(written + 1));
  }
  ASSERT_EQ(p.unstage(), success_k);
  EXPECT_NE(p.p.seq, staged_seq);
  EXPECT_EQ(s.pending_versions(), 0);
  for (std::uint64_t i = 0; i < written; ++i) EXPECT_EQ(p.read(i, false), Form::expect(10 + i));
  EXPECT_EQ(p.read(500, false), absent);
  // Unstage then stage places the versions again, under the new number.
  ASSERT_EQ(p.stage_and_commit(), success_k);
  EXPECT_EQ(s.table.live_keys, static_cast<std::int64_t>(written));
  for (std::uint64_t i = 0; i < written; ++i) EXPECT_EQ(s.committed(i), Form::expect(10 + i));
  EXPECT_EQ(s.committed(500), absent);
  EXPECT_EQ(s.pending_versions(), 0);
}

// A staged version that vanished from the store: unstage says -2 and the key
// leaves the staged keys, so no later commit publishes a bare placeholder.
TYPED_TEST(StampedParticipantForms, UnstageOfAMissingVersion) {
  using Form = TypeParam;
  Store<Form>& s = this->store;
  Participant<Form> p(s);
  for (std::uint64_t i = 0; i < 3; ++i) ASSERT_EQ(p.write(i, 10 + i), success_k);
  ASSERT_EQ(p.stage(), success_k);
  {
    Key k = long_key(1);
    WriteGuard g(s.lock);
    ASSERT_EQ(remove_version(s.table.versions, k, hash_key(k), p.p.seq), 1);
    destroy_key(k);
  }
  EXPECT_EQ(p.unstage(), consistency_k);
  EXPECT_EQ(p.p.state, hash_participant_open);
  EXPECT_EQ(p.p.staged_keys.size, 2u);
  EXPECT_EQ(p.p.pending.live_count, 2u);
  ASSERT_EQ(p.stage_and_commit(), success_k);
  EXPECT_EQ(s.committed(0), Form::expect(10));
  EXPECT_EQ(s.committed(1), absent);
  EXPECT_EQ(s.committed(2), Form::expect(12));
  EXPECT_EQ(s.table.live_keys, 2);
  EXPECT_EQ(s.versions_of(1), 0);
}

TYPED_TEST(StampedParticipantForms, TeardownOfAStagedParticipant) {
  using Form = TypeParam;
  Store<Form>& s = this->store;
  commit_by_other(s, 30, 1);
  {
    Participant<Form> staged(s);
    Participant<Form> open(s);
    for (std::uint64_t i = 0; i < 5; ++i) ASSERT_EQ(staged.write(i, i), success_k);
    ASSERT_EQ(staged.erase(30), success_k);
    ASSERT_EQ(open.write(9, 9), success_k);
    ASSERT_EQ(staged.stage(), success_k);
    EXPECT_EQ(s.pending_versions(), 6);
    EXPECT_EQ(count_readers(s.clock()), 2u);
  }
  EXPECT_EQ(count_readers(s.clock()), 0u);
  EXPECT_EQ(s.pending_versions(), 0);
  EXPECT_EQ(s.table.versions.live_count, 1u);
  EXPECT_EQ(s.committed(30), Form::expect(1));
}

TYPED_TEST(StampedParticipantForms, ResetOfAStagedParticipant) {
  using Form = TypeParam;
  Store<Form>& s = this->store;
  Participant<Form> p(s);
  ASSERT_EQ(p.write(1, 1), success_k);
  EXPECT_EQ(p.read(2, true), absent);
  p.p.read_set_state = hash_read_set_degraded;
  ASSERT_EQ(p.stage(), success_k);
  commit_by_other(s, 2, 5);
  const SequenceNumber seq = p.p.seq;
  EXPECT_EQ(p.reset(), success_k);
  EXPECT_EQ(p.p.state, hash_participant_open);
  EXPECT_NE(p.p.seq, seq);
  EXPECT_EQ(p.p.snapshot, read_watermark(s.clock()));
  EXPECT_EQ(s.pending_versions(), 0);
  EXPECT_EQ(p.p.staged_keys.size, 0u);
  EXPECT_EQ(p.p.read_set.size, 0u);
  EXPECT_EQ(p.p.read_set_state, hash_read_set_complete);
  // The fresh snapshot sees what was committed before the reset.
  EXPECT_EQ(p.read(2, true), Form::expect(5));
  EXPECT_EQ(p.read(1, false), absent);
  ASSERT_EQ(p.write(2, 6), success_k);
  EXPECT_EQ(p.stage_and_commit(), success_k);
  EXPECT_EQ(s.committed(2), Form::expect(6));
}

// --- map-only behaviour ------------------------------------------------------------

class StampedParticipantMap : public testing::Test {
 protected:
  void SetUp() override { fake::reset_fake_host(); }
  void TearDown() override { fake::reset_fake_host(); }
  Store<MapForm> store;
};

TEST_F(StampedParticipantMap, WhatAParticipantSees) {
  commit_by_other(store, 1, 10);
  commit_by_other(store, 3, 30);
  Participant<MapForm> p(store);
  commit_by_other(store, 2, 20);  // after p's snapshot
  EXPECT_EQ(p.read(2, false), absent);
  ASSERT_EQ(p.write(1, 11), success_k);
  ASSERT_EQ(p.write(1, 12), success_k);  // replaces the first write
  ASSERT_EQ(p.write(2, 21), success_k);
  ASSERT_EQ(p.erase(3), success_k);
  EXPECT_EQ(p.p.staged_keys.size, 3u);
  EXPECT_EQ(p.p.pending.live_count, 3u);
  EXPECT_EQ(p.read(1, false), 12);
  EXPECT_EQ(p.read(2, false), 21);
  EXPECT_EQ(p.read(3, false), absent);  // own erase hides the committed key
  EXPECT_EQ(store.committed(3), 30);
  // Staged: its own versions have left the pending table; it reads committed
  // state at its snapshot, and writes are refused.
  ASSERT_EQ(p.stage(), write_conflict_k);  // key 2 was committed after the snapshot
  ASSERT_EQ(p.reset(), success_k);
  ASSERT_EQ(p.write(1, 12), success_k);
  ASSERT_EQ(p.erase(3), success_k);
  ASSERT_EQ(p.stage(), success_k);
  EXPECT_EQ(p.read(1, false), 10);
  EXPECT_EQ(p.read(3, false), 30);
  EXPECT_EQ(p.write(4, 4), operation_not_permitted_k);
  EXPECT_EQ(p.erase(1), operation_not_permitted_k);
  EXPECT_EQ(p.stage(), operation_not_permitted_k);
  ASSERT_EQ(p.commit(), success_k);
  EXPECT_EQ(p.read(1, false), 12);
  EXPECT_EQ(p.read(3, false), absent);
  {
    WriteGuard g(store.lock);
    EXPECT_EQ(commit_locked_hash_map(p.p), operation_not_permitted_k);  // not staged
  }
  EXPECT_EQ(p.unstage(), operation_not_permitted_k);
}

// A failed pending write changes nothing, whichever allocation failed (the
// key copy, the staged list's growth, the pending table's growth).
TEST_F(StampedParticipantMap, PendingWriteFailureChangesNothing) {
  Participant<MapForm> p(store);
  // 24 keys fill a 32-slot pending table; the 25th needs it to grow.
  for (std::uint64_t i = 0; i < 24; ++i) ASSERT_EQ(p.write(i, i), success_k);
  int failures = 0;
  Status st = out_of_memory_heap_k;
  for (std::uint64_t n = 1; n < 20 && st != success_k; ++n) {
    Key k = long_key(24);
    Value v = make_int64_variant(24);
    fail_allocation_after(n);
    st = put_participant_value_hash_map(p.p, k, v);
    fail_allocation_after(0);
    destroy_key(k);
    if (st == success_k) break;
    ++failures;
    ASSERT_EQ(st, out_of_memory_heap_k);
    EXPECT_EQ(p.p.staged_keys.size, 24u);
    EXPECT_EQ(p.p.pending.live_count, 24u);
    EXPECT_EQ(p.read(24, false), absent);
  }
  ASSERT_EQ(st, success_k);
  EXPECT_GE(failures, 2);
  EXPECT_EQ(p.p.staged_keys.size, 25u);
  EXPECT_EQ(p.read(24, false), 24);
}

TEST_F(StampedParticipantMap, MovedParticipantKeepsItsPlace) {
  commit_by_other(store, 1, 1);
  auto target = std::make_unique<MapParticipantState>();
  {
    MapParticipantState temp;
    {
      WriteGuard g(store.lock);
      ASSERT_EQ(open_participant_hash_map(store.table, temp), success_k);
    }
    Key k = long_key(2);
    Value v = make_int64_variant(2);
    ASSERT_EQ(put_participant_value_hash_map(temp, k, v), success_k);
    destroy_key(k);
    Key read = long_key(1);
    ASSERT_EQ(note_read_key_hash(temp, read), success_k);
    destroy_key(read);
    {
      WriteGuard g(store.lock);
      ASSERT_EQ(stage_participant_hash_map(temp), success_k);
    }
    const SequenceNumber seq = temp.seq;
    move_participant_state_hash(*target, temp);
    EXPECT_EQ(target->seq, seq);
    EXPECT_EQ(target->state, hash_participant_staged);
    EXPECT_EQ(target->registration.clock, &store.clock());
    EXPECT_EQ(temp.table, nullptr);
    EXPECT_EQ(temp.registration.clock, nullptr);
    destroy_participant_hash_map(temp);  // touches no store: no lock taken
  }
  EXPECT_EQ(count_readers(store.clock()), 1u);
  EXPECT_EQ(store.pending_versions(), 1);
  {
    WriteGuard g(store.lock);
    ASSERT_EQ(validate_if_staged_hash_map(*target), success_k);
    ASSERT_EQ(commit_locked_hash_map(*target), success_k);
    // Re-registration found the moved registration in the list.
    EXPECT_EQ(store.clock().readers_last, &target->registration);
  }
  EXPECT_EQ(store.committed(2), 2);
  {
    WriteGuard g(store.lock);
    destroy_participant_hash_map(*target);
  }
  EXPECT_EQ(count_readers(store.clock()), 0u);
}

// Every reference a held value carries is dropped exactly once, whether the
// value is replaced while pending, staged and unstaged, published, reclaimed
// or discarded with its participant.
TEST_F(StampedParticipantMap, HeldObjectReferences) {
  OperationGuard guard;
  fake::FakeObject a, b, c, d;
  auto put_object = [&](Participant<MapForm>& p, std::uint64_t id, fake::FakeObject& o) {
    host_incref(&o);  // the reference the value owns
    Key k = long_key(id);
    Value v = make_held_object(&o, &guard);
    const Status st = put_participant_value_hash_map(p.p, k, v);
    destroy_key(k);
    destroy_value(v);  // the value a second write replaced
    return st;
  };
  auto seen_object = [&](Participant<MapForm>& p, std::uint64_t id) -> void* {
    Key k = long_key(id);
    ReadGuard g(store.lock);
    const MapVersionEntry* e = participant_lookup_hash_map(p.p, k);
    destroy_key(k);
    return e == nullptr ? nullptr : held_object(e->value);
  };
  {
    Participant<MapForm> p(store);
    ASSERT_EQ(put_object(p, 1, a), success_k);
    ASSERT_EQ(put_object(p, 1, b), success_k);  // replaces a
    EXPECT_EQ(a.refs, 1);
    ASSERT_EQ(p.stage(), success_k);
    ASSERT_EQ(p.unstage(), success_k);
    ASSERT_EQ(p.stage_and_commit(), success_k);
    EXPECT_EQ(b.refs, 2);
    {
      Participant<MapForm> q(store);
      ASSERT_EQ(put_object(q, 1, c), success_k);
      ASSERT_EQ(put_object(q, 2, d), success_k);
      ASSERT_EQ(q.stage_and_commit(), success_k);
      // p still reads at a snapshot that sees b, so b survives reclamation.
      EXPECT_EQ(b.refs, 2);
      EXPECT_EQ(seen_object(p, 1), &b);
      EXPECT_EQ(seen_object(q, 1), &c);
      ASSERT_EQ(put_object(q, 2, a), success_k);
      ASSERT_EQ(q.stage(), success_k);
      // q torn down staged: its version holding a is removed.
    }
    EXPECT_EQ(a.refs, 1);
    EXPECT_EQ(p.reset(), success_k);
    // Key 1 is reclaimed at its next commit: b goes once p no longer reads it.
    ASSERT_EQ(put_object(p, 1, a), success_k);
    ASSERT_EQ(p.stage_and_commit(), success_k);
    EXPECT_EQ(b.refs, 1);
    EXPECT_EQ(c.refs, 1);
    EXPECT_EQ(a.refs, 2);
  }
  destroy_stamped_table(store.table);
  for (const fake::FakeObject* o : {&a, &b, &c, &d}) {
    EXPECT_EQ(o->refs, 1);
    EXPECT_EQ(o->deleted, 0);
  }
  drain_operation_guard(guard);
}

// Concurrent read-modify-write transactions on one counter: each reads it
// (recorded), writes it + 1, stages and commits, and starts over after a
// conflict. Serializable participants lose no increment.
TEST_F(StampedParticipantMap, ConcurrentIncrementsAreSerialized) {
  constexpr int threads = 4;
  constexpr int increments = 200;
  commit_by_other(store, 1, 0);
  test::run_threads_with_watchdog(threads, [&](int) {
    Participant<MapForm> p(store);
    for (int done = 0; done < increments;) {
      const std::int64_t seen = p.read(1, true);
      EXPECT_EQ(p.write(1, seen + 1), success_k);
      Status st = p.stage();
      if (st == success_k) st = p.commit();
      if (st == success_k) {
        ++done;
      } else {
        EXPECT_EQ(st, write_conflict_k);
      }
      EXPECT_EQ(p.reset(), success_k);
    }
  });
  EXPECT_EQ(store.committed(1), threads * increments);
  EXPECT_EQ(count_readers(store.clock()), 0u);
  EXPECT_EQ(store.pending_versions(), 0);
}

}  // namespace
}  // namespace vk
