// Participants of monotonic hash stores: two writers of one key in every
// publish order (last publisher wins, the survivor moves into the head slot),
// the watch rule, a transaction never conflicting with its own publish, a
// stage that runs out of memory at any allocation leaving store and
// participant as they were, the key counts under erase markers, and the way
// back out (unstage, reset, teardown). Keys and values are heap strings, so
// ASan reports any version, node or key that leaks or is freed twice.
#include "engine/hash/monotonic_participant.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/lock_word.h"
#include "engine/common/memory.h"
#include "tests/engine/fake_host.h"
#include "tests/engine/watchdog.h"

namespace vk {
namespace {

// Builds a string key whose text is "participant-key-" followed by i zero-padded to five digits,
// 21 bytes in all; key 100 reads "participant-key-00100". It uses EXPECT_EQ rather than ASSERT_EQ
// because the function returns a value. Every caller here destroys the key when done with it.
Key key_of(int i) {
  char buf[48];
  const int n = std::snprintf(buf, sizeof buf, "participant-key-%05d", i);
  Key k;
  EXPECT_EQ(make_string_key(key_kind_str, buf, static_cast<std::size_t>(n), &k), success_k);
  return k;
}

// The value counterpart: "participant-value-" followed by six digits, 24 bytes in all. That is the
// length the allocation-failure loop expects a refused write to leave in value 100.
Value value_of(int i) {
  char buf[48];
  const int n = std::snprintf(buf, sizeof buf, "participant-value-%06d", i);
  Value v;
  EXPECT_EQ(make_string_value(value_kind_str, buf, static_cast<std::size_t>(n), &v), success_k);
  return v;
}

std::string text(const Key& k) { return std::string(key_bytes(k), key_length(k)); }
std::string text(const Value& v) {
  // Integer values, such as the zero a map erase marker carries, print as "int:N". String values
  // print as their bytes.
  if (value_kind(v) == value_kind_int) return "int:" + std::to_string(v.payload.i);
  return std::string(value_bytes(v), value_length(v));
}
std::string key_text(int i) {
  // Makes key i, copies its text and frees the key at once, so expected strings can be built
  // without leaving a record for the caller to destroy.
  Key k = key_of(i);
  std::string s = text(k);
  destroy_key(k);
  return s;
}
std::string value_text(int i) {
  Value v = value_of(i);
  std::string s = text(v);
  destroy_value(v);
  return s;
}

// Owns one monotonic table for a test and destroys it when the test's scope ends. Copying is
// deleted because two copies would destroy the same table.
template <bool M>
struct TestStore {
  MonotonicTable<ChainEntry<M>> t;
  TestStore() = default;
  TestStore(const TestStore&) = delete;
  ~TestStore() { destroy_monotonic_table(t); }
  // committed_keys counts every committed chain, erase markers included, and erased_keys counts
  // the markers, so the difference is the number of present keys. Ten committed chains with one
  // marker give 9.
  std::uint64_t size() const { return t.committed_keys - t.erased_keys; }
};

template <bool M>
using State = MonotonicParticipantState<M>;

// One version as the tests compare it.
struct View {
  SequenceNumber seq;
  bool pending;
  // Kept as an int so that gtest prints the flag as a number when a comparison fails.
  int erased;
  std::string value;
  bool operator==(const View&) const = default;
};

template <class R>
View view_of(const R& r, bool pending) {
  std::string value;
  if constexpr (requires { r.value; }) value = text(r.value);
  return View{r.seq, pending, static_cast<std::uint8_t>(r.erased), value};
}
template <bool M>
View view_of(const VersionEntry<M>& r) {
  // A version entry counts as pending exactly when its stamp still holds pending_stamp.
  return view_of(r, r.stamp == pending_stamp);
}

// k's versions: the committed one first (when there is one), then the staged
// ones in order of sequence number.
template <bool M>
std::vector<View> versions_of(const TestStore<M>& s, const Key& key) {
  // The staged table is scanned in full and filtered by key. Sorting by sequence number gives a
  // fixed order to compare against, even when several participants have staged the same key.
  std::vector<View> out;
  const auto it = table_find(s.t.chains, key);
  if (!table_iterator_is_end(it)) out.push_back(view_of(table_iterator_entry(it), false));
  std::vector<View> staged;
  table_for_each(s.t.staged, [&](const VersionEntry<M>& v, std::uint64_t) {
    if (key_equal(v.key, key)) staged.push_back(view_of(v, true));
  });
  std::sort(staged.begin(), staged.end(), [](const View& a, const View& b) { return a.seq < b.seq; });
  out.insert(out.end(), staged.begin(), staged.end());
  return out;
}

template <bool M>
std::vector<View> chain_of(const TestStore<M>& s, int k) {
  Key key = key_of(k);
  std::vector<View> out = versions_of(s, key);
  destroy_key(key);
  return out;
}

template <bool M>
std::map<std::string, std::vector<View>> store_snapshot(const TestStore<M>& s) {
  // Keyed by key text, and covering every key with either a committed or a staged version. A key
  // in both tables is written twice with the same chain. Tests compare two snapshots to prove that
  // an operation changed nothing in the store.
  std::map<std::string, std::vector<View>> out;
  table_for_each(s.t.chains, [&](const ChainEntry<M>& e, std::uint64_t) {
    out[text(e.key)] = versions_of(s, e.key);
  });
  table_for_each(s.t.staged, [&](const VersionEntry<M>& v, std::uint64_t) {
    out[text(v.key)] = versions_of(s, v.key);
  });
  return out;
}

// Takes key k's staged version with sequence number q out of the store.
template <bool M>
void remove_staged_version(TestStore<M>& s, int k, SequenceNumber q) {
  // Makes a staged version vanish without its participant's knowledge. The probe matches both the
  // sequence number and the key, so another participant's version of the same key stays. A result
  // equal to capacity means no match. The key is freed before the assertion so that a failing run
  // does not leak it.
  Key key = key_of(k);
  const std::uint64_t slot = table_probe_find(s.t.staged, hash_key(key), [&](const VersionEntry<M>& v) {
    return v.seq == q && key_equal(v.key, key);
  });
  destroy_key(key);
  ASSERT_NE(slot, s.t.staged.capacity);
  table_remove_at(s.t.staged, slot);
}

template <bool M>
bool any_pending_in_store(const TestStore<M>& s) {
  return s.t.staged.live_count != 0;
}

template <bool M>
std::map<std::string, View> pending_of(const State<M>& p) {
  std::map<std::string, View> out;
  table_for_each(p.pending, [&](const VersionEntry<M>& v, std::uint64_t) { out[text(v.key)] = view_of(v); });
  return out;
}

template <bool M>
std::vector<std::string> staged_of(const State<M>& p) {
  std::vector<std::string> out;
  // Keeps the participant's own order of staged keys, which is first-write order: rewriting or
  // erasing a key already listed neither adds it again nor moves it.
  for (std::uint64_t i = 0; i < p.staged_keys.size; ++i) out.push_back(text(p.staged_keys.data[i]));
  return out;
}

// What a reader sees: the committed value (sets: "" when present), or none.
template <bool M>
std::optional<std::string> committed_value(const TestStore<M>& s, int k) {
  // versions_of puts the committed version first, so the first non-pending entry is the committed
  // one. A committed erase marker reads as absent, just as a key with no committed version does.
  for (const View& v : chain_of(s, k)) {
    if (!v.pending) return v.erased != 0 ? std::nullopt : std::optional<std::string>(v.value);
  }
  return std::nullopt;
}

template <bool M>
Status write(State<M>& p, int k, int v = 0) {
  // Maps pass a value and sets pass nullptr. The key and value are destroyed afterwards whatever
  // happened. A write that takes their contents must therefore leave them empty, and one that
  // fails must leave them whole; ASan reports either a double free or a leak.
  Key key = key_of(k);
  Status s;
  if constexpr (M) {
    Value value = value_of(v);
    s = add_monotonic_participant_write(p, key, &value);
    destroy_value(value);
  } else {
    (void)v;
    s = add_monotonic_participant_write(p, key, nullptr);
  }
  destroy_key(key);
  return s;
}

// A pending erase marker, prepared as the participant erase does.
template <bool M>
Status write_erase(State<M>& p, int k) {
  // Two copies of the key are made: one names the participant's list entry, the other goes into
  // the version itself. A map marker carries the integer 0 as its value, and setting erased to 1
  // turns the prepared pending version into a marker. The entry and both keys are destroyed after
  // the call.
  Key list_key = key_of(k);
  Key version_key = key_of(k);
  VersionEntry<M> e;
  if constexpr (M) {
    Value zero = make_int64_variant(0);
    e = init_pending_version_map(version_key, zero);
  } else {
    e = init_pending_version_set(version_key);
  }
  e.erased = 1;
  const Status s = add_monotonic_participant_version(p, list_key, e);
  table_entry_destroy(e);
  destroy_key(list_key);
  destroy_key(version_key);
  return s;
}

void watch(State<true>& p, int k) {
  // Records the sequence number and erase flag that key k has in the committed table right now.
  // Validation later compares them with the key's state at that time, which is how a publish by
  // another participant is detected.
  WatchRecord w;
  w.key = key_of(k);
  const ObservedKeyState o = observe_key_monotonic(*p.table, w.key);
  w.observed_seq = o.seq;
  w.observed_erased = o.erased;
  ASSERT_EQ(watch_list_push(p.watches, w), success_k);
}

// Opens, writes k = v, stages and publishes.
template <bool M>
void commit_one(TestStore<M>& s, int k, int v, bool erase = false) {
  // One whole round with a throwaway participant. With erase set, v is ignored and a marker is
  // committed instead of a value.
  State<M> p = open_monotonic_participant<M>(s.t);
  ASSERT_EQ(erase ? write_erase(p, k) : write(p, k, v), success_k);
  ASSERT_EQ(stage_monotonic_participant(p), success_k);
  publish_monotonic_participant(p);
  destroy_monotonic_participant(p);
}

class MonotonicParticipantTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset_fake_host(); }
  void TearDown() override {
    // Turning failure injection off here keeps an assertion that fired mid-injection from failing
    // allocations in later tests. A value of 0 disables it, as the loops below use after each run.
    fail_allocation_after(0);
    fake::reset_fake_host();
  }
};

// --- two writers of one new key ----------------------------------------------

TEST_F(MonotonicParticipantTest, TwoWritersOfOneNewKeyLastPublisherWins) {
  // s stage, p publish, u unstage; A writes 100, B writes 200 to key 7.
  const char* const scripts[] = {
      "sA sB pA pB", "sA sB pB pA", "sA sB uA pB sA pA", "sA sB uB pA sB pB", "sA sB uA uB",
  };
  // Each script step is two letters: s, u or p, then the writer. Steps are separated by one space,
  // so the cursor moves three characters, or two at the last step, where c[2] is the terminator.
  // "sA sB pA pB" is read as sA, sB, pA, pB.
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    TestStore<true> s;
    State<true> p[2] = {open_monotonic_participant<true>(s.t), open_monotonic_participant<true>(s.t)};
    ASSERT_EQ(write(p[0], 7, 100), success_k);
    ASSERT_EQ(write(p[1], 7, 200), success_k);
    std::optional<int> last;
    for (const char* c = script; *c != '\0'; c += (c[2] == '\0' ? 2 : 3)) {
      State<true>& who = p[c[1] - 'A'];
      const int value = c[1] == 'A' ? 100 : 200;
      if (c[0] == 's') {
        ASSERT_EQ(stage_monotonic_participant(who), success_k);
      }
      if (c[0] == 'u') {
        ASSERT_EQ(unstage_monotonic_participant(who), success_k);
      }
      if (c[0] == 'p') {
        // Neither writer watches anything, so validation must pass. It is still called, as a real
        // commit calls it, before each publish.
        ASSERT_EQ(validate_watches_if_staged(who), success_k);
        publish_monotonic_participant(who);
        last = value;
      }
      // The key has one staged version per staged writer and at most one
      // committed version.
      const std::vector<View> chain = chain_of(s, 7);
      std::size_t pending = 0;
      for (const View& v : chain) pending += v.pending;
      // Counting a staged state as 1 and an open one as 0, the key must hold one pending version
      // for each writer currently staged.
      EXPECT_EQ(pending, std::size_t{p[0].state} + p[1].state);
      EXPECT_EQ(chain.size() - pending, last ? 1u : 0u);
      EXPECT_EQ(s.t.committed_keys, last ? 1u : 0u);
      EXPECT_EQ(s.t.erased_keys, 0u);
      // After each publish, a reader must see exactly the last publisher's value. In "sA sB pB
      // pA", A's 100 replaces B's 200 even though both were staged before either published.
      EXPECT_EQ(committed_value(s, 7), last ? std::optional(value_text(*last)) : std::nullopt);
    }
    if (last) {
      // Only the winner is left.
      ASSERT_EQ(chain_of(s, 7).size(), 1u);
      EXPECT_EQ(chain_of(s, 7)[0].value, value_text(*last));
    } else {
      // In "sA sB uA uB" nobody publishes. No chain exists, and A still holds its write pending
      // after the unstage.
      EXPECT_EQ(s.t.chains.live_count, 0u);
      EXPECT_EQ(pending_of(p[0]).size(), 1u);
    }
    destroy_monotonic_participant(p[0]);
    destroy_monotonic_participant(p[1]);
  }
}

// --- watches -----------------------------------------------------------------

TEST_F(MonotonicParticipantTest, WatchHoldsUntilTheKeysCommittedStateChanges) {
  enum class Before { absent, present, marker };
  enum class After { nothing, other_stages, other_publishes, other_publishes_marker, clear };
  struct Case {
    const char* name;
    Before before;
    After after;
    Status expected;
  };
  const Case cases[] = {
      {"absent, still absent", Before::absent, After::nothing, success_k},
      {"absent, only pending versions", Before::absent, After::other_stages, success_k},
      {"absent, value published", Before::absent, After::other_publishes, read_conflict_k},
      {"absent, marker published", Before::absent, After::other_publishes_marker, read_conflict_k},
      {"present, unchanged", Before::present, After::nothing, success_k},
      {"present, pending version", Before::present, After::other_stages, success_k},
      {"present, value published", Before::present, After::other_publishes, read_conflict_k},
      {"marker, key vanished", Before::marker, After::clear, success_k},
      {"marker, value published", Before::marker, After::other_publishes, read_conflict_k},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestStore<true> s;
    // The marker case commits an erase of a key that was never present. This leaves a committed
    // chain that holds only the marker.
    if (c.before != Before::absent) commit_one(s, 5, 1, c.before == Before::marker);
    State<true> watcher = open_monotonic_participant<true>(s.t);
    State<true> other = open_monotonic_participant<true>(s.t);
    watch(watcher, 5);
    // The watcher writes a different key. Its stage then has a version to place, and a refused
    // stage has a write that must stay pending.
    ASSERT_EQ(write(watcher, 6, 60), success_k);
    switch (c.after) {
      case After::nothing:
        break;
      case After::other_stages:
        ASSERT_EQ(write(other, 5, 2), success_k);
        ASSERT_EQ(stage_monotonic_participant(other), success_k);
        break;
      case After::other_publishes:
        commit_one(s, 5, 3);
        break;
      case After::other_publishes_marker:
        commit_one(s, 5, 0, true);
        break;
      case After::clear:
        // Clearing drops the marker's chain. A key that went from marker to absent was not present
        // before or after, so the watch still holds.
        ASSERT_EQ(clear_monotonic_table(s.t), success_k);
        break;
    }
    const auto before = store_snapshot(s);
    EXPECT_EQ(validate_watches(watcher), c.expected);
    // Staging runs the same watch check and must be refused with the same status that
    // validate_watches gave.
    EXPECT_EQ(stage_monotonic_participant(watcher), c.expected);
    if (c.expected != success_k) {
      // A refused stage changes nothing but, possibly, the table's capacity.
      EXPECT_EQ(watcher.state, monotonic_participant_open);
      EXPECT_EQ(pending_of(watcher).size(), 1u);
      EXPECT_EQ(store_snapshot(s), before);
    }
    destroy_monotonic_participant(watcher);
    destroy_monotonic_participant(other);
  }
}

TEST_F(MonotonicParticipantTest, OwnPublishEndsTheRoundItsWatchesBelongTo) {
  TestStore<true> s;
  commit_one(s, 2, 20);
  State<true> p = open_monotonic_participant<true>(s.t);
  watch(p, 1);  // absent; p writes it
  watch(p, 2);  // present; p erases it
  watch(p, 3);  // absent; p leaves it alone
  ASSERT_EQ(write(p, 1, 10), success_k);
  ASSERT_EQ(write_erase(p, 2), success_k);
  ASSERT_EQ(stage_monotonic_participant(p), success_k);
  publish_monotonic_participant(p);
  // Key 1 became present and key 2 was erased, leaving one present key. The publish also emptied
  // the watch list, which the next round depends on.
  EXPECT_EQ(s.size(), 1u);
  EXPECT_EQ(p.watches.size, 0u);

  // The next round writes its keys again, and another writer has since
  // written a key the last round only watched: neither conflicts.
  commit_one(s, 3, 30);
  // The earlier publish moved the committed state of keys 1 and 2, but the watches on them ended
  // with that publish. Rewriting those keys therefore cannot conflict with the participant's own
  // publish.
  ASSERT_EQ(write(p, 1, 11), success_k);
  ASSERT_EQ(write(p, 2, 21), success_k);
  ASSERT_EQ(stage_monotonic_participant(p), success_k);
  publish_monotonic_participant(p);
  EXPECT_EQ(committed_value(s, 1), value_text(11));
  EXPECT_EQ(committed_value(s, 2), value_text(21));

  // A watch of the round being staged still catches a later write.
  watch(p, 1);
  commit_one(s, 1, 12);
  ASSERT_EQ(write(p, 4, 40), success_k);
  // The watch of key 1 was taken before the other writer committed 12, so its recorded sequence
  // number no longer matches.
  EXPECT_EQ(stage_monotonic_participant(p), read_conflict_k);
  destroy_monotonic_participant(p);
}

// --- stage under memory pressure ---------------------------------------------

template <bool M>
void stage_survives_every_allocation_failure() {
  TestStore<M> s;
  // Keys 0 to 9 are committed, key 3 as an erase marker, so ten chains exist and nine keys are
  // present.
  for (int k = 0; k < 10; ++k) commit_one(s, k, k, k == 3);
  // Another participant has staged two versions, one of a key never
  // committed.
  State<M> other = open_monotonic_participant<M>(s.t);
  ASSERT_EQ(write(other, 1, 501), success_k);
  ASSERT_EQ(write(other, 50, 550), success_k);
  ASSERT_EQ(stage_monotonic_participant(other), success_k);

  // Four committed keys (one written as an erase marker) and 21 new ones: the
  // committed table must grow to keep room for them, and the staged table
  // too.
  State<M> p = open_monotonic_participant<M>(s.t);
  // Keys 0, 1 and 3 get values and key 2 gets a marker. Together with keys 20 to 40, that makes 25
  // staged keys, the number by which the staged table must grow.
  for (int k = 0; k < 4; ++k) ASSERT_EQ(k == 2 ? write_erase(p, k) : write(p, k, 100 + k), success_k);
  for (int k = 20; k <= 40; ++k) ASSERT_EQ(write(p, k, 100 + k), success_k);
  const auto store_before = store_snapshot(s);
  const auto pending_before = pending_of(p);
  const auto staged_before = staged_of(p);
  const std::uint64_t committed = s.t.committed_keys;
  const std::uint64_t erased = s.t.erased_keys;
  const std::uint64_t staged_versions = s.t.staged.live_count;
  // Proves that the setup forces growth: the participant's keys, the existing chains and the other
  // participant's staged versions together exceed the committed table's load limit.
  ASSERT_GT(staged_before.size() + s.t.chains.live_count + staged_versions, s.t.chains.max_load);

  // The first allocation is the growth; once had, the growth stays, so the
  // later runs fail each later reservation in turn.
  const std::uint64_t capacity = s.t.chains.capacity;
  int failures = 0;
  // Each run fails the n-th allocation of the stage, starting from the first, until a run needs
  // fewer than n allocations and succeeds. After every refusal, participant and store must match
  // the snapshots taken before. The bound of 1000 stops a stage that never succeeds.
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    fail_allocation_after(n);
    const Status st = stage_monotonic_participant(p);
    fail_allocation_after(0);
    if (st == success_k) break;
    ASSERT_EQ(st, out_of_memory_heap_k);
    if (n == 1) {
      EXPECT_EQ(s.t.chains.capacity, capacity);  // growth refused
    }
    ++failures;
    EXPECT_EQ(p.state, monotonic_participant_open);
    EXPECT_EQ(pending_of(p), pending_before);
    EXPECT_EQ(staged_of(p), staged_before);
    EXPECT_EQ(store_snapshot(s), store_before);
    EXPECT_EQ(s.t.committed_keys, committed);
    EXPECT_EQ(s.t.erased_keys, erased);
    EXPECT_EQ(s.t.staged.live_count, staged_versions);
    ASSERT_LT(n, 1000u);
  }
  // At least the growth and one later reservation must have been refused along the way.
  EXPECT_GE(failures, 2);
  EXPECT_EQ(p.state, monotonic_participant_staged);
  EXPECT_EQ(p.pending.live_count, 0u);
  EXPECT_EQ(s.t.staged.live_count, staged_versions + 25u);
  // Publishing needs no allocation: the committed table kept room.
  fail_all_allocations(true);
  publish_monotonic_participant(p);
  fail_all_allocations(false);

  EXPECT_EQ(committed_value(s, 0), M ? value_text(100) : "");
  EXPECT_EQ(committed_value(s, 2), std::nullopt);
  EXPECT_EQ(committed_value(s, 3), M ? value_text(103) : "");
  EXPECT_EQ(committed_value(s, 40), M ? value_text(140) : "");
  // Nine present before; key 2 erased, key 3 back, 21 new keys.
  EXPECT_EQ(s.size(), 9u - 1u + 1u + 21u);
  // Destroying the other participant, which is still staged, must remove both of its versions.
  // That includes key 50's, which had no committed chain to fall back on.
  destroy_monotonic_participant(other);
  EXPECT_FALSE(any_pending_in_store(s));
  EXPECT_EQ(chain_of(s, 50).size(), 0u);
  destroy_monotonic_participant(p);
}

TEST_F(MonotonicParticipantTest, SetStageSurvivesEveryAllocationFailure) {
  stage_survives_every_allocation_failure<false>();
}
TEST_F(MonotonicParticipantTest, MapStageSurvivesEveryAllocationFailure) {
  stage_survives_every_allocation_failure<true>();
}

// --- key counts ----------------------------------------------------------------

TEST_F(MonotonicParticipantTest, PublishKeepsSizeRightAcrossEraseMarkers) {
  enum class Was { absent, present, marker };
  struct Case {
    const char* name;
    Was was;
    bool write_marker;
    int size_change;
    int committed_change;
  };
  // "marker over absent" leaves the size alone but adds a committed chain that holds only the
  // marker, so committed_keys rises while the new marker offsets it in size. "value over marker"
  // reuses the existing chain, so the size rises but committed_keys does not.
  const Case cases[] = {
      {"marker over present", Was::present, true, -1, 0},
      {"value over marker", Was::marker, false, +1, 0},
      {"value over absent", Was::absent, false, +1, +1},
      {"marker over absent", Was::absent, true, 0, +1},
      {"value over present", Was::present, false, 0, 0},
      {"marker over marker", Was::marker, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestStore<true> s;
    commit_one(s, 1, 1);  // an unrelated key
    if (c.was != Was::absent) commit_one(s, 9, 9, c.was == Was::marker);
    const std::int64_t size = static_cast<std::int64_t>(s.size());
    const std::int64_t committed = static_cast<std::int64_t>(s.t.committed_keys);
    commit_one(s, 9, 10, c.write_marker);
    EXPECT_EQ(static_cast<std::int64_t>(s.size()), size + c.size_change);
    EXPECT_EQ(static_cast<std::int64_t>(s.t.committed_keys), committed + c.committed_change);
    // Whatever was there before, the publish leaves only the new version.
    ASSERT_EQ(chain_of(s, 9).size(), 1u);
    EXPECT_EQ(chain_of(s, 9)[0].erased, c.write_marker ? 1 : 0);
  }
}

// --- pending writes ------------------------------------------------------------

TEST_F(MonotonicParticipantTest, PendingWritesReplaceAndFailWithoutChange) {
  TestStore<true> s;
  State<true> p = open_monotonic_participant<true>(s.t);
  ASSERT_EQ(write(p, 1, 10), success_k);
  ASSERT_EQ(write(p, 2, 20), success_k);
  // A second write to key 1 replaces its pending version rather than adding one. The erase of key
  // 2 then replaces that key's value with a marker.
  ASSERT_EQ(write(p, 1, 11), success_k);
  ASSERT_EQ(write_erase(p, 2), success_k);
  EXPECT_EQ(staged_of(p), (std::vector<std::string>{key_text(1), key_text(2)}));
  auto pending = pending_of(p);
  ASSERT_EQ(pending.size(), 2u);
  // Pending versions carry the participant's own sequence number. Key 2's marker shows the integer
  // 0 it was built with.
  EXPECT_EQ(pending[key_text(1)], (View{p.seq, true, 0, value_text(11)}));
  EXPECT_EQ(pending[key_text(2)], (View{p.seq, true, 1, "int:0"}));

  // Every allocation of a write may fail: the participant does not change.
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    // A fresh key and value are made for each run, since a successful run takes their contents and
    // a failed one leaves them to be destroyed below.
    Key key = key_of(100);
    Value value = value_of(100);
    const auto before = pending_of(p);
    const auto staged = staged_of(p);
    fail_allocation_after(n);
    const Status st = add_monotonic_participant_write(p, key, &value);
    fail_allocation_after(0);
    // A new key's records are taken on success; a failure leaves them with
    // the caller exactly as they were.
    const std::size_t kept = st == success_k ? 0u : 21u;
    EXPECT_EQ(key_length(key), kept);
    EXPECT_EQ(value_length(value), st == success_k ? 0u : 24u);
    destroy_key(key);
    destroy_value(value);
    if (st == success_k) break;
    ASSERT_EQ(st, out_of_memory_heap_k);
    EXPECT_EQ(pending_of(p), before);
    EXPECT_EQ(staged_of(p), staged);
    ASSERT_LT(n, 100u);
  }
  // Keys 1 and 2 and the newly added key 100.
  EXPECT_EQ(p.staged_keys.size, 3u);

  ASSERT_EQ(stage_monotonic_participant(p), success_k);
  // Once staged, the participant refuses further writes, erases and a second stage. Those refusals
  // leave its key list and its emptied pending table as they were.
  EXPECT_EQ(write(p, 3, 30), operation_not_permitted_k);
  EXPECT_EQ(write_erase(p, 3), operation_not_permitted_k);
  EXPECT_EQ(stage_monotonic_participant(p), operation_not_permitted_k);
  EXPECT_EQ(p.staged_keys.size, 3u);
  EXPECT_EQ(p.pending.live_count, 0u);
  destroy_monotonic_participant(p);
  // The participant was destroyed while staged without ever publishing, so no chain appears.
  EXPECT_EQ(s.t.chains.live_count, 0u);
}

// --- unstage, reset, teardown ------------------------------------------------

class MonotonicParticipantReturnTest : public MonotonicParticipantTest {
 protected:
  void SetUp() override {
    // Keys 1 and 2 are committed. The participant then writes key 1, erases key 2 and writes the
    // new key 30. The snapshots are taken before staging, so each test can check that an undo
    // returns exactly to this point.
    MonotonicParticipantTest::SetUp();
    commit_one(s, 1, 1);
    commit_one(s, 2, 2);
    p = open_monotonic_participant<true>(s.t);
    ASSERT_EQ(write(p, 1, 10), success_k);
    ASSERT_EQ(write_erase(p, 2), success_k);
    ASSERT_EQ(write(p, 30, 300), success_k);  // a new key
    committed_before = store_snapshot(s);
    pending_before = pending_of(p);
    staged_before = staged_of(p);
    ASSERT_EQ(stage_monotonic_participant(p), success_k);
  }
  void TearDown() override {
    destroy_monotonic_participant(p);
    MonotonicParticipantTest::TearDown();
  }

  // The pending writes as they were, under sequence number q.
  std::map<std::string, View> pending_under(SequenceNumber q) const {
    // Copies the snapshot and puts in the sequence number that the returned versions must carry
    // after an unstage or reset.
    auto out = pending_before;
    for (auto& [k, v] : out) v.seq = q;
    return out;
  }

  TestStore<true> s;
  State<true> p;
  std::map<std::string, std::vector<View>> committed_before;
  std::map<std::string, View> pending_before;
  std::vector<std::string> staged_before;
};

TEST_F(MonotonicParticipantReturnTest, UnstageReturnsTheVersionsUnderAFreshSequenceNumber) {
  const SequenceNumber old_seq = p.seq;
  // Unstage draws a new sequence number, and the versions come back into the pending table under
  // it.
  EXPECT_EQ(unstage_monotonic_participant(p), success_k);
  EXPECT_EQ(p.state, monotonic_participant_open);
  EXPECT_GT(p.seq, old_seq);
  EXPECT_EQ(pending_of(p), pending_under(p.seq));
  EXPECT_EQ(staged_of(p), staged_before);
  EXPECT_EQ(store_snapshot(s), committed_before);  // key 30 left the table
  // A second unstage finds the participant open and is refused.
  EXPECT_EQ(unstage_monotonic_participant(p), operation_not_permitted_k);

  ASSERT_EQ(stage_monotonic_participant(p), success_k);
  publish_monotonic_participant(p);
  EXPECT_EQ(committed_value(s, 1), value_text(10));
  EXPECT_EQ(committed_value(s, 2), std::nullopt);
  EXPECT_EQ(committed_value(s, 30), value_text(300));
  // Keys 1 and 30 are present, while key 2 now holds an erase marker.
  EXPECT_EQ(s.size(), 2u);
}

TEST_F(MonotonicParticipantReturnTest, UnstageWithoutRoomChangesNothing) {
  // A pending table without storage needs memory to take the versions back.
  table_destroy(p.pending);
  const auto staged_store = store_snapshot(s);
  const SequenceNumber seq = p.seq;
  fail_all_allocations(true);
  EXPECT_EQ(unstage_monotonic_participant(p), out_of_memory_heap_k);
  fail_all_allocations(false);
  EXPECT_EQ(p.state, monotonic_participant_staged);
  EXPECT_EQ(p.seq, seq);
  EXPECT_EQ(store_snapshot(s), staged_store);
  // Once memory is available again, the same unstage succeeds and completes the whole undo.
  EXPECT_EQ(unstage_monotonic_participant(p), success_k);
  EXPECT_EQ(pending_of(p), pending_under(p.seq));
  EXPECT_EQ(store_snapshot(s), committed_before);
}

TEST_F(MonotonicParticipantReturnTest, UnstageDropsAStagedKeyWhoseVersionIsGone) {
  // Key 30's version vanished behind the participant's back.
  remove_staged_version(s, 30, p.seq);
  // The missing version is reported as consistency_k, yet the unstage still completes. The
  // participant is open and keeps only keys 1 and 2.
  EXPECT_EQ(unstage_monotonic_participant(p), consistency_k);
  EXPECT_EQ(p.state, monotonic_participant_open);
  EXPECT_EQ(staged_of(p), (std::vector<std::string>{staged_before[0], staged_before[1]}));
  EXPECT_EQ(pending_of(p).size(), 2u);
  // Staging again must not publish a placeholder for it.
  ASSERT_EQ(stage_monotonic_participant(p), success_k);
  publish_monotonic_participant(p);
  EXPECT_EQ(chain_of(s, 30).size(), 0u);
  // Only key 1 is present: key 2 was erased, and key 30 never reached the committed table.
  EXPECT_EQ(s.size(), 1u);
}

TEST_F(MonotonicParticipantReturnTest, PublishSkipsAKeyWhoseOwnVersionIsGone) {
  // The participant's version of key 1 vanished: its committed version must
  // survive the publish.
  remove_staged_version(s, 1, p.seq);
  publish_monotonic_participant(p);
  EXPECT_EQ(committed_value(s, 1), value_text(1));
  EXPECT_EQ(committed_value(s, 2), std::nullopt);
  EXPECT_EQ(committed_value(s, 30), value_text(300));
  // Chains exist for keys 1, 2 and 30, one of them key 2's marker.
  EXPECT_EQ(s.t.committed_keys, 3u);
  EXPECT_EQ(s.t.erased_keys, 1u);
}

TEST_F(MonotonicParticipantReturnTest, ResetDiscardsEverythingAndDrawsAFreshSequenceNumber) {
  // A watch is added so that the reset must also clear the watch list.
  watch(p, 1);
  const SequenceNumber old_seq = p.seq;
  EXPECT_EQ(reset_monotonic_participant(p), success_k);
  EXPECT_EQ(p.state, monotonic_participant_open);
  EXPECT_GT(p.seq, old_seq);
  EXPECT_EQ(p.staged_keys.size, 0u);
  EXPECT_EQ(p.watches.size, 0u);
  EXPECT_EQ(p.pending.live_count, 0u);
  EXPECT_EQ(store_snapshot(s), committed_before);
  const SequenceNumber open_seq = p.seq;
  // Resetting an already open participant still draws a fresh sequence number.
  EXPECT_EQ(reset_monotonic_participant(p), success_k);
  EXPECT_GT(p.seq, open_seq);
}

TEST_F(MonotonicParticipantReturnTest, StagedTeardownAndMovedFromStatesLeaveNoVersionBehind) {
  State<true> moved;
  // Moves the staged participant into moved, leaving p in the moved-from state.
  move_monotonic_participant_state_hash(&moved, p);
  EXPECT_EQ(moved.state, monotonic_participant_staged);
  destroy_monotonic_participant(p);  // moved from: touches no store
  // The staged versions now belong to moved, so destroying p left them in the store.
  EXPECT_TRUE(any_pending_in_store(s));
  destroy_monotonic_participant(moved);
  // Destroying the moved-into state removes its staged versions and clears its table pointer.
  EXPECT_EQ(moved.table, nullptr);
  EXPECT_FALSE(any_pending_in_store(s));
  EXPECT_EQ(store_snapshot(s), committed_before);
}

// --- held objects ------------------------------------------------------------

TEST_F(MonotonicParticipantTest, HeldValuesAreReleasedExactlyOnce) {
  // Fake host objects whose refs and deleted counters record every reference taken and every
  // release.
  fake::FakeObject a, b, c;
  TestStore<true> s;
  auto put_held = [](State<true>& p, int k, fake::FakeObject& o) {
    Key key = key_of(k);
    Value v = make_held_object(&o, nullptr);
    EXPECT_EQ(add_monotonic_participant_write(p, key, &v), success_k);
    destroy_key(key);
    destroy_value(v);
  };
  State<true> pa = open_monotonic_participant<true>(s.t);
  State<true> pb = open_monotonic_participant<true>(s.t);
  State<true> pc = open_monotonic_participant<true>(s.t);
  put_held(pa, 1, a);
  put_held(pb, 1, b);
  put_held(pc, 1, c);
  ASSERT_EQ(stage_monotonic_participant(pa), success_k);
  ASSERT_EQ(stage_monotonic_participant(pb), success_k);
  ASSERT_EQ(stage_monotonic_participant(pc), success_k);
  ASSERT_EQ(unstage_monotonic_participant(pc), success_k);
  ASSERT_EQ(stage_monotonic_participant(pc), success_k);
  // Each staged version holds one reference to its object. The unstage and restage of c neither
  // added a reference nor dropped one.
  EXPECT_EQ(a.refs + b.refs + c.refs, 3);
  publish_monotonic_participant(pa);
  publish_monotonic_participant(pb);  // replaces a, which is retired, not dropped
  EXPECT_EQ(a.deleted, 0);
  EXPECT_EQ(pb.retired.size, 1u);
  // Releasing the retired list drops a's last reference.
  release_retired_values(pb);
  EXPECT_EQ(a.deleted, 1);
  EXPECT_EQ(b.refs, 1);
  destroy_monotonic_participant(pc);  // staged: c leaves the chain
  EXPECT_EQ(c.deleted, 1);
  destroy_monotonic_participant(pa);
  destroy_monotonic_participant(pb);
  // b is still the committed value, so closing the participants leaves it alive until the table
  // itself is destroyed.
  EXPECT_EQ(b.deleted, 0);
  destroy_monotonic_table(s.t);
  EXPECT_EQ(a.deleted + b.deleted + c.deleted, 3);
}

// --- concurrent participants under the store lock ----------------------------

TEST_F(MonotonicParticipantTest, ConcurrentParticipantsUnderTheStoreLock) {
  // Four writers and one reader share the store. Opening and staging, publishing or unstaging run
  // under the writer hold, and watching runs under a reader hold. The writes themselves are made
  // with no lock held.
  TestStore<true> s;
  LockWord lock;
  constexpr int writers = 4;
  constexpr int rounds = 150;
  constexpr int keys = 8;
  std::atomic<int> published{0};
  std::atomic<int> finished{0};
  test::run_threads_with_watchdog(std::chrono::seconds(60), writers + 1, [&](int id) {
    if (id == writers) {
      // A reader sees whole publications: every committed value is one a
      // writer wrote, and the count matches the chains that hold one.
      while (finished.load() < writers) {
        ReadGuard g(lock);
        std::uint64_t committed = 0;
        table_for_each(s.t.chains, [&](const MapChainEntry& e, std::uint64_t) {
          const MapChainEntry* v = &e;
          ++committed;
          // Erase markers carry no writer's string, so only present values are checked.
          if (v->erased == 0) {
            EXPECT_EQ(text(v->value).rfind("participant-value-", 0), 0u);
          }
        });
        // committed_keys must equal a count taken under the same read hold; a half-done publish
        // would make them differ.
        EXPECT_EQ(committed, s.t.committed_keys);
      }
      return;
    }
    // Counts the thread as finished even when an ASSERT returns early, so the reader's loop always
    // ends.
    struct Finish {
      std::atomic<int>& n;
      ~Finish() { n.fetch_add(1); }
    } finish{finished};
    for (int r = 0; r < rounds; ++r) {
      State<true> p;
      {
        WriteGuard g(lock);
        p = open_monotonic_participant<true>(s.t);
      }
      {
        ReadGuard g(lock);
        watch(p, (id + r) % keys);
      }
      for (int j = 0; j < 3; ++j) {
        // j*5 mod 8 gives offsets 0, 5 and 2, so each round writes three distinct keys. For writer
        // 1 in round 0, those are keys 3, 0 and 5.
        const int k = (id * 3 + r + j * 5) % keys;
        // Every seventh round, starting at round 3, erases its first key instead of writing it.
        ASSERT_EQ(r % 7 == 3 && j == 0 ? write_erase(p, k) : write(p, k, id * 1000 + r), success_k);
      }
      // The guard lives to the end of the iteration, so stage, publish or unstage, and destroy all
      // happen within one writer hold.
      WriteGuard g(lock);
      const Status st = stage_monotonic_participant(p);
      EXPECT_TRUE(st == success_k || st == read_conflict_k);
      // Every fifth round undoes a successful stage instead of publishing it, so destroy then
      // meets an open participant.
      if (st == success_k && r % 5 == 0) {
        EXPECT_EQ(unstage_monotonic_participant(p), success_k);
      } else if (st == success_k) {
        publish_monotonic_participant(p);
        published.fetch_add(1);
      }
      destroy_monotonic_participant(p);
    }
  });
  EXPECT_GT(published.load(), 0);
  EXPECT_FALSE(any_pending_in_store(s));
  // Each committed chain, markers included, must be counted exactly once.
  EXPECT_EQ(s.t.committed_keys, s.t.chains.live_count);
  // Once no one is staged, each key holds at most its one committed version.
  for (int k = 0; k < keys; ++k) EXPECT_LE(chain_of(s, k).size(), 1u);
}

}  // namespace
}  // namespace vk
