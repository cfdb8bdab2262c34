// Tests of partitions: routing (spread, stability, and that a partition's
// keys keep their low hash bits spread for the tables), the partition lock
// guards and their write counters, the all-partition and mask guards under
// real threads (parallel partitions, exclusion by an all-partition writer,
// no deadlock among overlapping multi-partition holders), the snapshot
// refresh, and the hash engine's partitioned stores and participants:
// routed writes and reads, opens, reset and teardown of staged slots, and
// the store moves.
//
// Every test that starts threads or may block runs under a watchdog, so a
// deadlock or a lost wake-up fails the run instead of hanging it.
#include "engine/common/partitions.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "engine/common/memory.h"
#include "engine/hash/partitioned_participant.h"
#include "tests/engine/watchdog.h"

namespace vk {
namespace {

using test::run_threads_with_watchdog;
using test::run_with_watchdog;
using test::spin_until;

// Loads partition p's lock word. In these tests it is 0 when free, counts readers in its low bits
// (1 for one reader), and has lock_writer_bit set while a writer holds it.
std::uint32_t word_of(PartitionLocks& l, unsigned p) { return partition_lock_word(l, p).word.load(); }

// Closes most tests: any guard that leaked a hold, whether reader or writer, leaves a nonzero word
// and fails here with the partition named.
void expect_all_free(PartitionLocks& l) {
  for (unsigned p = 0; p < partition_count; ++p) EXPECT_EQ(word_of(l, p), 0u) << "partition " << p;
}

// Takes one snapshot of every partition's write counter. It is paired with raised() to see which
// releases were counted between two points.
std::array<std::uint64_t, partition_count> counters(const PartitionLocks& l) {
  std::array<std::uint64_t, partition_count> c{};
  for (unsigned p = 0; p < partition_count; ++p) c[p] = read_write_counter(l, p);
  return c;
}

// Which counters rose, and by how much, since `before`.
std::array<std::uint64_t, partition_count> raised(const PartitionLocks& l,
                                                  const std::array<std::uint64_t, partition_count>& before) {
  // Subtracts the earlier snapshot element by element. A partition whose counter did not move
  // shows 0, so the result can be compared directly with ones_at(mask).
  std::array<std::uint64_t, partition_count> c = counters(l);
  for (unsigned p = 0; p < partition_count; ++p) c[p] -= before[p];
  return c;
}

// Turns a bit mask into a 0/1 per partition. For example, 1u << 5 gives 1 at index 5 and 0
// elsewhere, and 0xffff gives 1 in all sixteen. Bits at partition_count and above are never read.
std::array<std::uint64_t, partition_count> ones_at(std::uint64_t mask) {
  std::array<std::uint64_t, partition_count> c{};
  for (unsigned p = 0; p < partition_count; ++p) c[p] = (mask >> p) & 1;
  return c;
}

// Gives a thread that should be blocked the chance to get in wrongly; only
// ever followed by a check that it did not.
void let_blocked_thread_run() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

// Ids are zero-padded to eight digits, so every key has the same length and prefix and differs
// only in its last characters. EXPECT is used rather than ASSERT because a gtest ASSERT cannot
// return from a function that returns a value.
Key string_key(std::uint64_t id) {
  char buf[48];
  const int n = std::snprintf(buf, sizeof buf, "partitioned-key-%08llu", static_cast<unsigned long long>(id));
  Key k;
  EXPECT_EQ(make_string_key(key_kind_str, buf, static_cast<std::size_t>(n), &k), success_k);
  return k;
}

// The first integer key at or after `from` that routes to partition p.
std::int64_t int_key_in(unsigned p, std::int64_t from = 0) {
  // A linear search from `from` upward that stops at the first integer key whose routed partition
  // equals p. Since about one key in sixteen matches, it ends quickly. Callers pass a larger
  // `from` to get a different key in the same partition.
  for (std::int64_t i = from;; ++i) {
    if (partition_of_key(make_int_key(i)) == p) return i;
  }
}

// --- routing -------------------------------------------------------------------------

TEST(PartitionRouting, TopFourBitsOfTheHashPickThePartition) {
  struct Case {
    std::uint64_t hash;
    unsigned partition;
  };
  // The partition is the hash's top four bits, i.e. hash >> 60. So 1 << 60 gives 1, 0x7000...
  // gives 7, and all ones gives 15, while 0x0fff... has nothing above bit 59 and gives 0.
  const Case cases[] = {
      {0, 0},
      {15, 0},  // low bits say nothing
      {0x0fffffffffffffffull, 0},
      {std::uint64_t{1} << 60, 1},
      {0x7000000000000000ull, 7},
      {0xf000000000000000ull, 15},
      {~std::uint64_t{0}, 15},
  };
  // std::hex makes a failing case print its hash in hexadecimal, where the top nibble is easy to
  // read.
  for (const Case& c : cases) EXPECT_EQ(partition_of_hash(c.hash), c.partition) << std::hex << c.hash;
}

// A partition's keys must not share their low hash bits: the tables take
// home slots from them, and keys that agree there all pile onto every
// sixteenth slot.
TEST(PartitionRouting, SpreadsKeysOverAllPartitionsAndKeepsLowBitsSpreadWithinOne) {
  // Sixteen partitions times 512 keys, so each partition expects 512.
  constexpr int n = 16 * 512;
  // The same checks run twice, once over integer keys and once over string keys, since the two
  // kinds hash different bytes.
  for (const bool strings : {false, true}) {
    SCOPED_TRACE(strings ? "str keys" : "int keys");
    std::array<int, partition_count> per_partition{};
    std::array<std::set<std::uint64_t>, partition_count> low_bits;
    for (int i = 0; i < n; ++i) {
      Key k = strings ? string_key(static_cast<std::uint64_t>(i)) : make_int_key(i);
      const std::uint64_t h = hash_key(k);
      const unsigned p = partition_of_key(k);
      ASSERT_LT(p, partition_count);
      // Routing by key must agree with routing by the key's hash, so the two entry points cannot
      // drift apart.
      EXPECT_EQ(p, partition_of_hash(h));
      ++per_partition[p];
      // Records the bottom four hash bits, the bits a table's home slot would use, for each
      // partition separately.
      low_bits[p].insert(h & 15);
      // Each key is destroyed once it has been counted; string keys may own storage.
      destroy_key(k);
    }
    for (unsigned p = 0; p < partition_count; ++p) {
      // Expected 512 each; a fair hash stays far inside these bounds.
      EXPECT_GT(per_partition[p], n / 16 / 2) << "partition " << p;
      // The bounds are n/16/2 = 256 and n/16*2 = 1024, a factor of two either side of 512.
      EXPECT_LT(per_partition[p], n / 16 * 2) << "partition " << p;
      // All sixteen low-nibble values must show up inside every partition, so a partition's keys
      // do not bunch onto a subset of slots.
      EXPECT_EQ(low_bits[p].size(), 16u) << "partition " << p;
    }
  }
}

TEST(PartitionRouting, EqualKeysRouteAlikeWhateverTheirStorage) {
  for (std::uint64_t id = 0; id < 200; ++id) {
    Key a = string_key(id);
    Key b;
    ASSERT_EQ(copy_construct_key(&b, a), success_k);
    key_set_tag(b, hash_key(b));  // a key a table placed carries a tag
    // a was never placed and has no tag; b has one. Both must route alike, so routing does not
    // depend on the tag.
    EXPECT_EQ(partition_of_key(a), partition_of_key(b));
    // Routing the same key twice must give the same answer.
    EXPECT_EQ(partition_of_key(a), partition_of_key(a));
    destroy_key(a);
    destroy_key(b);
  }
  // The hash is not mixed with the kind: an int and a uint of the same bits
  // share a partition, as they share a hash.
  EXPECT_EQ(partition_of_key(make_int_key(-5)), partition_of_key(make_uint_key(static_cast<std::uint64_t>(-5))));
}

TEST(PartitionMask, LowestSetBit) {
  struct Case {
    std::uint64_t mask;
    std::uint8_t found;
    std::uint64_t index;
  };
  // lowest_set_bit reports found 0 and index 0 for an empty mask. Otherwise it reports the lowest
  // set bit's index: 6 = 0b110 gives 1, 0x8000 gives 15, and bit 63 gives 63.
  const Case cases[] = {{0, 0, 0}, {1, 1, 0}, {6, 1, 1}, {0x8000, 1, 15}, {std::uint64_t{1} << 63, 1, 63}};
  for (const Case& c : cases) {
    const LowestSetBit r = lowest_set_bit(c.mask);
    EXPECT_EQ(r.found, c.found) << c.mask;
    EXPECT_EQ(r.index, c.index) << c.mask;
  }
}

// --- guards on one thread ---------------------------------------------------------------

TEST(PartitionLocks, LanesKeepEachPartitionsWordOnItsOwnCacheLine) {
  PartitionLocks l;
  for (unsigned p = 1; p < partition_count; ++p) {
    const auto a = reinterpret_cast<std::uintptr_t>(&partition_lock_word(l, p - 1));
    const auto b = reinterpret_cast<std::uintptr_t>(&partition_lock_word(l, p));
    // Consecutive partitions' words must be at least 64 bytes apart, a common cache-line size, so
    // writers of neighbouring partitions do not share a line. The test assumes words lie in
    // ascending address order.
    EXPECT_GE(b - a, 64u);
  }
}

TEST(PartitionLocks, WriterReleaseRaisesItsCounterOnceAndOnlyWhenTaken) {
  PartitionLocks l;
  auto before = counters(l);
  {
    // A blocking writer guard on partition 5. It is released by hand below, and its destructor
    // then runs on an already released guard.
    PartitionWriteGuard g(l, 5);
    EXPECT_NE(word_of(l, 5) & lock_writer_bit, 0u);
    unlock_partition(g);
    EXPECT_EQ(word_of(l, 5), 0u);
    unlock_partition(g);  // a second release does nothing
  }
  // Exactly one increment at partition 5, covering the explicit release, the repeated release and
  // the destructor together.
  EXPECT_EQ(raised(l, before), ones_at(1u << 5));

  before = counters(l);
  {
    // The try form does not wait. The second try on the same partition fails at once, so this
    // single thread never blocks.
    TryPartitionWriteGuard first(l, 9);
    ASSERT_TRUE(first.held());
    TryPartitionWriteGuard second(l, 9);
    EXPECT_FALSE(second.held());
    // Releasing a guard that never held must leave the first guard's writer bit in place.
    second.release();
    EXPECT_NE(word_of(l, 9) & lock_writer_bit, 0u) << "a failed try released the holder's word";
    // With true, the reader acquisition reports failure through held() instead of waiting for the
    // writer, so this thread is not left blocked.
    auto r = hold_partition_reader<true>(l, 9);
    EXPECT_FALSE(r.held());
  }
  EXPECT_EQ(raised(l, before), ones_at(1u << 9)) << "only the guard that held raises the counter";

  before = counters(l);
  {
    // A reader hold sets the word to exactly 1: one reader and no writer bit.
    auto r = hold_partition_reader<false>(l, 3);
    EXPECT_EQ(word_of(l, 3), 1u);
  }
  EXPECT_EQ(raised(l, before), ones_at(0)) << "readers raise no counter";
  expect_all_free(l);
}

TEST(PartitionLocks, MaskGuardHoldsExactlyItsPartitionsAndReleasesOnce) {
  struct Case {
    std::uint64_t mask;
    std::uint64_t held;  // what is taken: bits 16 and up name no partition
  };
  // The last case sets bits 16 to 31 as well. Only 0x0102 is taken, since those high bits name no
  // partition.
  const Case cases[] = {{0, 0}, {1, 1}, {0x8001, 0x8001}, {0xa5a5, 0xa5a5}, {0xffff, 0xffff},
                        {0xffff0000ull | 0x0102, 0x0102}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    PartitionLocks l;
    const auto before = counters(l);
    // The mask lives in a variable the test clears at the next step. This shows the release
    // follows g.mask() and not the caller's variable.
    std::uint64_t touched = c.mask;
    PartitionMaskGuard g;
    write_lock_partition_mask(g, l, touched);
    EXPECT_EQ(g.mask(), c.held);
    for (unsigned p = 0; p < partition_count; ++p) {
      // Checks, partition by partition, that the writer bit is set exactly where c.held has a bit,
      // and nowhere else.
      EXPECT_EQ((word_of(l, p) & lock_writer_bit) != 0, ((c.held >> p) & 1) != 0) << "partition " << p;
    }
    // The owner clearing its mask while held changes nothing released.
    touched = 0;
    unlock_partition_mask(g);
    // A mask release counts once per held partition; the mask 0 case raises nothing.
    EXPECT_EQ(raised(l, before), ones_at(c.held));
    unlock_partition_mask(g);
    EXPECT_EQ(raised(l, before), ones_at(c.held)) << "a second release released again";
    expect_all_free(l);
  }
}

TEST(PartitionLocks, AllPartitionGuardsAndTheirCounters) {
  PartitionLocks l;
  auto before = counters(l);
  {
    // Takes a reader hold on every partition, so each word reads 1.
    AllPartitionsReadGuard r(l);
    for (unsigned p = 0; p < partition_count; ++p) EXPECT_EQ(word_of(l, p), 1u);
    // A try for all sixteen writer locks must fail against the readers and give back whatever it
    // took before meeting one.
    TryAllPartitionsWriteGuard w(l);
    EXPECT_FALSE(w.held());
    for (unsigned p = 0; p < partition_count; ++p) EXPECT_EQ(word_of(l, p), 1u) << "try left a hold";
  }
  {
    AllPartitionsWriteGuard w(l);
    // Every word is exactly the writer bit with no reader count, so the all-partition writer holds
    // all sixteen exclusively.
    for (unsigned p = 0; p < partition_count; ++p) EXPECT_EQ(word_of(l, p), lock_writer_bit);
  }
  EXPECT_EQ(raised(l, before), ones_at(0)) << "the plain all-partition release raises no counter";
  {
    AllPartitionsWriteGuard w(l);
    // count_release marks this release as counted, so leaving the scope raises all sixteen
    // counters, unlike the plain release above.
    w.count_release();
  }
  EXPECT_EQ(raised(l, before), ones_at(0xffff));

  // A try that meets one held partition gives back every word it took.
  for (const unsigned blocked : {0u, 7u, 15u}) {
    SCOPED_TRACE(blocked);
    // A writer hold on one partition, tried at the first, a middle and the last partition in turn,
    // so a try that fails early, midway or late is covered.
    PartitionWriteGuard hold(l, blocked);
    {
      TryAllPartitionsReadGuard r(l);
      EXPECT_FALSE(r.held());
      TryAllPartitionsWriteGuard w(l);
      EXPECT_FALSE(w.held());
    }
    for (unsigned p = 0; p < partition_count; ++p) {
      // After both tries fail, only the blocked partition is still held; every other word is back
      // to 0.
      EXPECT_EQ(word_of(l, p), p == blocked ? lock_writer_bit : 0u) << "partition " << p;
    }
  }
  expect_all_free(l);
}

// --- guards under threads -------------------------------------------------------------

// Writers of two partitions hold them at once; an all-partition writer waits
// for both and, while inside, keeps a one-partition writer out.
TEST(PartitionLocksThreads, PartitionsRunInParallelAndAnAllPartitionWriterExcludesThem) {
  PartitionLocks l;
  std::atomic<int> inside{0};
  std::atomic<bool> both_in{false};
  std::atomic<bool> all_in{false};
  std::atomic<bool> all_done{false};
  std::atomic<bool> late_in{false};
  std::atomic<bool> release{false};
  // Four threads with roles by id. Ids 0 and 1 are the partition writers, id 2 is the
  // all-partition writer, and id 3 coordinates the steps and runs the late writer.
  run_threads_with_watchdog(4, [&](int id) {
    if (id < 2) {
      // Partitions 3 and 12: each waits inside until the other is in too,
      // which hangs if one excluded the other.
      PartitionWriteGuard g(l, id == 0 ? 3 : 12);
      ++inside;
      spin_until([&] { return inside.load() == 2; });
      both_in = true;
      // Both writers stay inside until the coordinator sets release, keeping partitions 3 and 12
      // held while it checks that id 2 waits.
      spin_until([&] { return release.load(); });
    } else if (id == 2) {
      // The all-partition writer starts only once both partitions are held, so it has to wait for
      // them.
      spin_until([&] { return both_in.load(); });
      AllPartitionsWriteGuard all(l);
      all_in = true;
      // It stays inside until either the late writer got in beside it (a failure, checked next) or
      // the coordinator says it has seen enough.
      spin_until([&] { return late_in.load() || all_done.load(); });
      EXPECT_FALSE(late_in.load()) << "a partition writer got in beside the all-partition writer";
    } else {
      spin_until([&] { return both_in.load(); });
      // Gives the all-partition writer time to slip in wrongly before the check.
      let_blocked_thread_run();
      EXPECT_FALSE(all_in.load()) << "all-partition writer got in while two partitions were held";
      release = true;
      spin_until([&] { return all_in.load(); });
      // A writer of partition 7, a partition nobody else asked for. It must still block while the
      // all-partition writer holds everything.
      std::thread late([&] {
        PartitionWriteGuard g(l, 7);
        late_in = true;
      });
      let_blocked_thread_run();
      EXPECT_FALSE(late_in.load());
      // Lets thread 2 leave and drop all sixteen locks, so the late writer gets in and the join
      // can return.
      all_done = true;
      late.join();
      EXPECT_TRUE(late_in.load());
    }
  });
  expect_all_free(l);
}

// Threads take overlapping sets of partitions (all sixteen, masks, single
// partitions, reader and writer sides) many times; ascending order keeps
// them from deadlocking. Each partition has a plain tally changed only under
// its writer lock, so the totals (and TSan) check the exclusion too.
TEST(PartitionLocksThreads, OverlappingMultiPartitionHoldersNeverDeadlock) {
  PartitionLocks l;
  // A plain, non-atomic array. Only writer holds touch it, so a broken exclusion shows up as a
  // lost increment or a TSan race.
  std::array<std::uint64_t, partition_count> tally{};
  constexpr int threads = 8;
  constexpr int rounds = 1500;
  // Each thread records its own increments in its own row, so the rows need no locking and their
  // sum is the expected tally.
  std::array<std::array<std::uint64_t, partition_count>, threads> mine{};
  run_threads_with_watchdog(std::chrono::seconds{60}, threads, [&](int id) {
    // A different seed per thread gives each thread its own masks and partitions.
    std::mt19937_64 rng(static_cast<std::uint64_t>(id) * 7919 + 1);
    for (int i = 0; i < rounds; ++i) {
      // Roles rotate with (id + i) % 4, so in any round the threads mix all-partition writers,
      // mask writers, single writers and all-partition readers.
      switch ((static_cast<unsigned>(id) + static_cast<unsigned>(i)) % 4) {
        case 0: {
          AllPartitionsWriteGuard all(l);
          // A counted release, so the final write-counter check can include these holds.
          all.count_release();
          for (unsigned p = 0; p < partition_count; ++p) {
            ++tally[p];
            ++mine[id][p];
          }
          break;
        }
        case 1: {
          // The mask may come out 0. The guard then holds nothing and the loop below counts
          // nothing, which keeps the totals consistent.
          const std::uint64_t mask = rng() & all_partitions_mask;
          PartitionMaskGuard g(l, mask);
          for (unsigned p = 0; p < partition_count; ++p) {
            if ((mask >> p) & 1) {
              ++tally[p];
              ++mine[id][p];
            }
          }
          break;
        }
        case 2: {
          const unsigned p = static_cast<unsigned>(rng() % partition_count);
          PartitionWriteGuard g(l, p);
          ++tally[p];
          ++mine[id][p];
          break;
        }
        default: {
          AllPartitionsReadGuard all(l);
          // Reads every tally under the all-partition reader hold. A writer running beside it
          // would be a race TSan reports.
          std::uint64_t sum = 0;
          for (unsigned p = 0; p < partition_count; ++p) sum += tally[p];
          (void)sum;
          break;
        }
      }
    }
  });
  for (unsigned p = 0; p < partition_count; ++p) {
    std::uint64_t expected = 0;
    for (int t = 0; t < threads; ++t) expected += mine[t][p];
    EXPECT_EQ(tally[p], expected) << "partition " << p;
    // Every writer release here is a counted one.
    EXPECT_EQ(read_write_counter(l, p), expected) << "partition " << p;
  }
  expect_all_free(l);
}

// --- snapshot refresh -------------------------------------------------------------------

struct PlainSlot {
  // An odd starting value that no refresh would install. It shows whether the refresh wrote a slot
  // at all.
  Stamp snapshot = -7;
};

TEST(PartitionSnapshotRefresh, NothingAwaitedLeavesTheRegistrationAlone) {
  CommitClock clock;
  ReaderRegistration r;
  PlainSlot slots[partition_count];
  InFlightCommit c;
  // A commit begins and ends, so the clock moves. The refresh still does nothing, because awaited
  // is 0.
  begin_commit(clock, c);
  end_commit(clock, c);
  Stamp awaited = 0;
  refresh_partitioned_snapshot(clock, r, awaited, slots);
  // The registration's clock stays null, meaning the refresh did not register a reader.
  EXPECT_EQ(r.clock, nullptr);
  for (const PlainSlot& slot : slots) EXPECT_EQ(slot.snapshot, -7);
}

// The participant's own commit (stamp 2) is done, but stamp 1 of another
// partition is still publishing: the refresh waits for it, then installs a
// snapshot that includes both, in every slot.
TEST(PartitionSnapshotRefresh, WaitsForEarlierCommitsThenInstallsOneSnapshotEverywhere) {
  run_with_watchdog([&] {
    CommitClock clock;
    ReaderRegistration r;
    PlainSlot slots[partition_count];
    InFlightCommit earlier, own;
    ASSERT_EQ(begin_commit(clock, earlier), 1);
    // Returns stamp 2 and is ended at once, while stamp 1 stays open.
    Stamp awaited = begin_commit(clock, own);
    end_commit(clock, own);
    // The watermark stays 0. Ending stamp 2 does not move it past the still-open stamp 1.
    ASSERT_EQ(read_watermark(clock), 0);
    std::atomic<bool> returned{false};
    std::thread t([&] {
      refresh_partitioned_snapshot(clock, r, awaited, slots);
      returned = true;
    });
    let_blocked_thread_run();
    EXPECT_FALSE(returned.load()) << "refresh returned before its commit was visible";
    end_commit(clock, earlier);
    t.join();
    // The refresh clears awaited once the stamp is visible, so the next refresh does nothing.
    EXPECT_EQ(awaited, 0);
    EXPECT_EQ(r.snapshot, 2);
    for (const PlainSlot& slot : slots) EXPECT_EQ(slot.snapshot, 2);
    // The refresh registered r with the clock. Unregistering afterwards leaves the clock with no
    // readers when it goes out of scope.
    EXPECT_EQ(count_readers(clock), 1u);
    unregister_reader(r);
  });
}

// --- hash engine: stores -------------------------------------------------------------

template <class Store>
std::unique_ptr<Store> new_store() {
  return std::make_unique<Store>();
}

TEST(PartitionedHashStore, RoutedSetWritesLandInTheKeysPartitionOnly) {
  using WriteFn = Status (*)(PartitionedStampedHashSetStore&, Key&) noexcept;
  struct Form {
    const char* name;
    WriteFn write;
  };
  // Both routed writers share one signature, so one loop runs the same checks over each.
  const Form forms[] = {{"ser", &write_partition_routed_ser_hash_set},
                        {"sser", &write_partition_routed_sser_hash_set}};
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    auto s = new_store<PartitionedStampedHashSetStore>();
    // Each partition's table points at the store's single clock, so commits in any partition draw
    // from one stamp sequence.
    for (unsigned p = 0; p < partition_count; ++p) EXPECT_EQ(s->partitions[p].clock, &s->clock);
    for (std::uint64_t id = 0; id < 64; ++id) {
      Key k = string_key(id);
      const unsigned p = partition_of_key(k);
      const auto before = counters(s->locks);
      std::array<std::int64_t, partition_count> live{};
      // Records every partition's live key count before the write, so the check can show that no
      // other partition grew.
      for (unsigned q = 0; q < partition_count; ++q) live[q] = s->partitions[q].live_keys;
      ASSERT_EQ(f.write(*s, k), success_k);
      for (unsigned q = 0; q < partition_count; ++q) {
        EXPECT_EQ(s->partitions[q].live_keys, live[q] + (q == p ? 1 : 0)) << "partition " << q;
      }
      EXPECT_EQ(raised(s->locks, before), ones_at(1u << p));
      // The written key is destroyed, and an equal key is rebuilt from the same id for the
      // lookups. This shows the lookups go by content.
      destroy_key(k);
      Key again = string_key(id);
      EXPECT_EQ(contains_partitioned_hash_set(*s, again).flag, 1);
      EXPECT_EQ(try_contains_partitioned_hash_set(*s, again).flag, 1);
      destroy_key(again);
    }
    Key absent = string_key(1000);
    EXPECT_EQ(contains_partitioned_hash_set(*s, absent).flag, 0);
    // A reader held back by a writer of the key's partition: the try form
    // answers 140; a writer of another partition does not matter.
    const unsigned p = partition_of_key(absent);
    {
      // A writer on the next partition round-robin, which can never be the key's own partition.
      PartitionWriteGuard other(s->locks, (p + 1) % partition_count);
      EXPECT_EQ(try_contains_partitioned_hash_set(*s, absent).status, success_k);
      PartitionWriteGuard same(s->locks, p);
      // Once the key's own partition is write-held, the try lookup reports would_block_k instead
      // of waiting.
      EXPECT_EQ(try_contains_partitioned_hash_set(*s, absent).status, would_block_k);
    }
    destroy_key(absent);
    // Both guards have left scope, so every word must be free again.
    expect_all_free(s->locks);
    // Each partition table is destroyed explicitly before the unique_ptr frees the store.
    for (auto& t : s->partitions) destroy_stamped_table(t);
  }
}

TEST(PartitionedHashStore, RoutedReadCommittedWritesLandInTheKeysPartitionOnly) {
  auto s = new_store<PartitionedMonotonicHashSetStore>();
  for (std::int64_t i = 0; i < 64; ++i) {
    // Multiplying by 1000003 makes the 64 keys distinct and spreads them over partitions. All are
    // nonnegative.
    Key k = make_int_key(i * 1000003);
    const unsigned p = partition_of_key(k);
    const auto before = counters(s->locks);
    const std::uint64_t committed = s->partitions[p].committed_keys;
    ASSERT_EQ(write_partition_routed_rc_hash_set(*s, k), success_k);
    // Only the routed partition's committed count grows, by exactly one.
    EXPECT_EQ(s->partitions[p].committed_keys, committed + 1);
    EXPECT_EQ(raised(s->locks, before), ones_at(1u << p));
    EXPECT_EQ(contains_rc_hash_set(*s, make_int_key(i * 1000003)).flag, 1);
    EXPECT_EQ(try_contains_rc_hash_set(*s, make_int_key(i * 1000003)).flag, 1);
  }
  std::uint64_t total = 0;
  for (auto& t : s->partitions) total += t.committed_keys;
  EXPECT_EQ(total, 64u);
  // -1 is never written, since every written key i * 1000003 is nonnegative.
  EXPECT_EQ(contains_rc_hash_set(*s, make_int_key(-1)).flag, 0);
  expect_all_free(s->locks);
  for (auto& t : s->partitions) destroy_monotonic_table(t);
}

// A move takes the tables and the clock's counters, starts the locks and
// counters afresh, and points every partition at the target's own clock.
TEST(PartitionedHashStore, MovesRepointPartitionsAndStartLocksAfresh) {
  auto src = new_store<PartitionedStampedHashSetStore>();
  for (std::int64_t i = 0; i < 40; ++i) {
    Key k = make_int_key(i);
    ASSERT_EQ(write_partition_routed_ser_hash_set(*src, k), success_k);
  }
  // The last stamp after forty routed ser writes, kept to compare the moved clock with.
  const Stamp last = read_last_stamp(src->clock);
  auto dst = new_store<PartitionedStampedHashSetStore>();
  move_partitioned_stamped_store_hash_set(*dst, *src);
  for (unsigned p = 0; p < partition_count; ++p) {
    EXPECT_EQ(dst->partitions[p].clock, &dst->clock);
    EXPECT_EQ(read_write_counter(dst->locks, p), 0u);
    // The source's tables are emptied by the move.
    EXPECT_EQ(src->partitions[p].live_keys, 0);
  }
  expect_all_free(dst->locks);
  EXPECT_EQ(read_last_stamp(dst->clock), last);
  EXPECT_EQ(read_watermark(dst->clock), last);
  // The moved sequence continues where the source stopped: after forty routed writes the next draw
  // is 41.
  EXPECT_EQ(draw_sequence(dst->clock), 41);
  for (std::int64_t i = 0; i < 40; ++i) EXPECT_EQ(contains_partitioned_hash_set(*dst, make_int_key(i)).flag, 1);
  // The moved store commits on its own clock.
  Key k = make_int_key(99);
  ASSERT_EQ(write_partition_routed_sser_hash_set(*dst, k), success_k);
  // A commit on the moved store advances its own clock by one and leaves the source's clock at
  // last.
  EXPECT_EQ(read_last_stamp(dst->clock), last + 1);
  EXPECT_EQ(read_last_stamp(src->clock), last);
  for (auto& t : dst->partitions) destroy_stamped_table(t);
  // The emptied source tables are still destroyed, each once.
  for (auto& t : src->partitions) destroy_stamped_table(t);

  auto msrc = new_store<PartitionedMonotonicHashSetStore>();
  for (std::int64_t i = 0; i < 40; ++i) {
    Key key = make_int_key(i);
    ASSERT_EQ(write_partition_routed_rc_hash_set(*msrc, key), success_k);
  }
  auto mdst = new_store<PartitionedMonotonicHashSetStore>();
  move_partitioned_monotonic_store_hash_set(*mdst, *msrc);
  for (unsigned p = 0; p < partition_count; ++p) {
    EXPECT_EQ(read_write_counter(mdst->locks, p), 0u);
    // Each partition's sequence counter is carried over, and the source's value is left equal to
    // it.
    EXPECT_EQ(mdst->partitions[p].seq_counter.load(), msrc->partitions[p].seq_counter.load());
    EXPECT_EQ(msrc->partitions[p].chains.live_count, 0u);
  }
  for (std::int64_t i = 0; i < 40; ++i) EXPECT_EQ(contains_rc_hash_set(*mdst, make_int_key(i)).flag, 1);
  for (auto& t : mdst->partitions) destroy_monotonic_table(t);
  for (auto& t : msrc->partitions) destroy_monotonic_table(t);

  LockedMonotonicHashSetStore lsrc, ldst;
  Key key = make_int_key(5);
  // Writes one version straight into the source table, bypassing any store lock.
  ASSERT_EQ(write_monotonic_version<false>(lsrc.table, hash_key(key), key, nullptr), success_k);
  // Leaves ldst's writer bit set. The move must replace the lock word, not keep it.
  write_lock(ldst.lock);  // garbage the move must overwrite
  move_locked_monotonic_store(ldst, lsrc);
  EXPECT_EQ(ldst.lock.word.load(), 0u);
  EXPECT_EQ(ldst.table.committed_keys, 1u);
  EXPECT_EQ(lsrc.table.chains.live_count, 0u);
  destroy_monotonic_table(ldst.table);
  destroy_monotonic_table(lsrc.table);
}

// --- hash engine: stamped participants ----------------------------------------------------

struct StampedFixture {
  // Each fixture owns a fresh stamped store and participant on the heap. Tests must destroy the
  // participant before the fixture goes away, since the destructor only tears down the tables.
  std::unique_ptr<PartitionedStampedHashSetStore> store = new_store<PartitionedStampedHashSetStore>();
  std::unique_ptr<PartitionedSetParticipantState> p = std::make_unique<PartitionedSetParticipantState>();
  ~StampedFixture() {
    for (auto& t : store->partitions) destroy_stamped_table(t);
  }
  // Stages slot q by hand with the single-slot stage, under its lock.
  void stage_slot(unsigned q) {
    // Staging runs under the partition's writer lock, as the participant's own paths would take
    // it.
    PartitionWriteGuard g(store->locks, q);
    ASSERT_EQ(stage_participant_hash_set(p->slots[q]), success_k);
  }
};

TEST(PartitionedParticipant, OpenRegistersOnceAndBuildsSixteenSlotsUnderTheirLocks) {
  StampedFixture f;
  Key k = make_int_key(1);
  // One routed write commits stamp 1 before the open, so the open's snapshot is 1 rather than 0.
  ASSERT_EQ(write_partition_routed_ser_hash_set(*f.store, k), success_k);
  const auto before = counters(f.store->locks);
  ASSERT_EQ(open_partitioned_participant_hash_set(*f.store, *f.p), success_k);
  // Opening takes every partition's writer lock once, with a counted release each, to build its
  // slot.
  EXPECT_EQ(raised(f.store->locks, before), ones_at(0xffff));
  EXPECT_EQ(count_readers(f.store->clock), 1u);
  EXPECT_EQ(f.p->registration.snapshot, 1);
  for (unsigned q = 0; q < partition_count; ++q) {
    const SetParticipantState& slot = f.p->slots[q];
    EXPECT_EQ(slot.table, &f.store->partitions[q]);
    // Only the outer registration is counted as a reader; the slots carry none of their own.
    EXPECT_EQ(slot.registration.clock, nullptr) << "a slot registered on its own";
    EXPECT_EQ(slot.snapshot, 1);
    // On open, all sixteen slots share one sequence number.
    EXPECT_EQ(slot.seq, f.p->slots[0].seq);
  }
  EXPECT_EQ(f.p->touched_mask, 0u);
  EXPECT_EQ(f.p->awaited_stamp, 0);
  destroy_partitioned_participant_hash_set(nullptr, *f.p);
  // Teardown unregisters the one reader the open added.
  EXPECT_EQ(count_readers(f.store->clock), 0u);
  expect_all_free(f.store->locks);
}

TEST(PartitionedParticipant, AddSetsTheTouchedBitUnlessStagedEvenWhenItFails) {
  StampedFixture f;
  ASSERT_EQ(open_partitioned_participant_hash_set(*f.store, *f.p), success_k);
  struct Case {
    const char* name;
    bool staged;
    bool fail_memory;
    Status status;
    bool touched;
  };
  const Case cases[] = {
      {"written", false, false, success_k, true},
      {"staged participant", true, false, operation_not_permitted_k, false},
      {"out of memory", false, true, out_of_memory_heap_k, true},
  };
  std::uint64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The touched mask and state are set by hand before each case, so cases do not see each
    // other's bits.
    f.p->touched_mask = 0;
    f.p->state = c.staged ? partitioned_participant_staged : partitioned_participant_open;
    Key k = string_key(id++);
    const unsigned q = partition_of_key(k);
    // Arms the allocation failure only for this add. The call after it passes 0 right away, so
    // later cases allocate normally.
    if (c.fail_memory) fail_allocation_after(1);
    const Status st = add_partitioned_participant_member_hash_set(*f.p, k);
    fail_allocation_after(0);
    EXPECT_EQ(st, c.status);
    // The key's partition bit is set both on success and on an allocation failure, but not when a
    // staged participant refuses the add.
    EXPECT_EQ(f.p->touched_mask, c.touched ? std::uint64_t{1} << q : 0u);
    destroy_key(k);
  }
  // Puts the participant back to open, so teardown sees a state it built itself.
  f.p->state = partitioned_participant_open;
  destroy_partitioned_participant_hash_set(nullptr, *f.p);
}

// A 'snapshot' partitioned commit leaves its stamp with the participant; the
// next operation waits for commits with smaller stamps, then sees its own.
TEST(PartitionedParticipant, NextOperationAfterOwnCommitWaitsThenSeesIt) {
  run_with_watchdog([&] {
    StampedFixture f;
    ASSERT_EQ(open_partitioned_participant_hash_set(*f.store, *f.p), success_k);
    InFlightCommit other, own;
    // Stamp 1 stays open on this thread while the participant's own stamp 2 is begun and ended,
    // leaving stamp 2 not yet visible.
    ASSERT_EQ(begin_commit(f.store->clock, other), 1);
    f.p->awaited_stamp = begin_commit(f.store->clock, own);
    end_commit(f.store->clock, own);
    std::atomic<bool> returned{false};
    std::thread t([&] {
      Key k = make_int_key(3);
      EXPECT_EQ(add_partitioned_participant_member_hash_set(*f.p, k), success_k);
      returned = true;
    });
    let_blocked_thread_run();
    // The add is still waiting for stamp 1, so returned is false.
    EXPECT_FALSE(returned.load());
    end_commit(f.store->clock, other);
    t.join();
    // After stamp 1 ends, every slot moves to snapshot 2, which includes the participant's own
    // commit.
    for (const SetParticipantState& slot : f.p->slots) EXPECT_EQ(slot.snapshot, 2);
    EXPECT_EQ(f.p->awaited_stamp, 0);
    destroy_partitioned_participant_hash_set(nullptr, *f.p);
  });
}

TEST(PartitionedParticipant, TeardownNeverWaitsAndTakesStagedVersionsOutFirst) {
  run_with_watchdog([&] {
    StampedFixture f;
    ASSERT_EQ(open_partitioned_participant_hash_set(*f.store, *f.p), success_k);
    // Two integer keys, one routed to partition 2 and one to partition 11.
    const std::int64_t a = int_key_in(2), b = int_key_in(11);
    for (const std::int64_t i : {a, b}) {
      Key k = make_int_key(i);
      ASSERT_EQ(add_partitioned_participant_member_hash_set(*f.p, k), success_k);
    }
    // Only slot 2 is staged, putting one version into partition 2's table; slot 11 stays open with
    // its write pending.
    f.stage_slot(2);
    ASSERT_EQ(f.store->partitions[2].versions.live_count, 1u);
    // A commit of its own not yet visible: teardown must not wait for it.
    InFlightCommit other, own;
    begin_commit(f.store->clock, other);
    f.p->awaited_stamp = begin_commit(f.store->clock, own);
    end_commit(f.store->clock, own);

    const auto before = counters(f.store->locks);
    // Runs on the thread that still holds stamp 1 open. If teardown waited for the awaited stamp,
    // it would never return and the watchdog would fail the test.
    destroy_partitioned_participant_hash_set(nullptr, *f.p);
    EXPECT_EQ(raised(f.store->locks, before), ones_at(1u << 2)) << "only the staged slot's partition";
    EXPECT_EQ(f.store->partitions[2].versions.live_count, 0u);
    EXPECT_EQ(f.store->partitions[11].versions.live_count, 0u) << "an open slot placed nothing";
    EXPECT_EQ(count_readers(f.store->clock), 0u);
    // Stamp 1 is ended only after teardown, so teardown really ran while it was outstanding.
    end_commit(f.store->clock, other);
    expect_all_free(f.store->locks);
  });
}

TEST(PartitionedParticipant, ResetTakesStagedVersionsBackAndStartsEverySlotAfresh) {
  StampedFixture f;
  ASSERT_EQ(open_partitioned_participant_hash_set(*f.store, *f.p), success_k);
  for (const unsigned q : {0u, 9u, 15u}) {
    Key k = make_int_key(int_key_in(q));
    ASSERT_EQ(add_partitioned_participant_member_hash_set(*f.p, k), success_k);
  }
  // Slot 4 gets only a noted read, so the reset must also clear a read set in a slot that wrote
  // nothing.
  ASSERT_EQ(note_read_key_hash(f.p->slots[4], make_int_key(77)), success_k);
  f.stage_slot(9);
  // A routed write to partition 5 with a key from 1000 up, made outside the participant. It
  // advances the clock, so the reset must pick up a newer snapshot.
  Key outside = make_int_key(int_key_in(5, 1000));
  ASSERT_EQ(write_partition_routed_ser_hash_set(*f.store, outside), success_k);  // snapshot moves

  const auto before = counters(f.store->locks);
  ASSERT_EQ(reset_partitioned_participant_hash_set(nullptr, *f.p), success_k);
  // Reset takes every partition's writer lock once, with a counted release each.
  EXPECT_EQ(raised(f.store->locks, before), ones_at(0xffff));
  EXPECT_EQ(f.p->touched_mask, 0u);
  EXPECT_EQ(f.p->state, partitioned_participant_open);
  EXPECT_EQ(f.store->partitions[9].versions.live_count, 0u) << "staged version left in the store";
  std::set<SequenceNumber> seqs;
  for (const SetParticipantState& slot : f.p->slots) {
    EXPECT_EQ(slot.state, hash_participant_open);
    EXPECT_EQ(slot.pending.live_count, 0u);
    EXPECT_EQ(slot.staged_keys.size, 0u);
    EXPECT_EQ(slot.read_set.size, 0u);
    EXPECT_EQ(slot.snapshot, f.p->registration.snapshot);
    EXPECT_EQ(slot.registration.clock, nullptr);
    seqs.insert(slot.seq);
  }
  EXPECT_EQ(f.p->registration.snapshot, read_last_stamp(f.store->clock));
  // Unlike open, where all slots share one number, after reset the sixteen sequence numbers are
  // all distinct.
  EXPECT_EQ(seqs.size(), partition_count) << "each slot draws its own sequence number";
  // Reset keeps the one registration rather than adding a second reader.
  EXPECT_EQ(count_readers(f.store->clock), 1u);
  destroy_partitioned_participant_hash_set(nullptr, *f.p);
  expect_all_free(f.store->locks);
}

// --- hash engine: 'read_committed' participants --------------------------------------------

TEST(PartitionedMonotonicParticipant, OpenResetAndTeardownWorkPartitionByPartition) {
  auto s = new_store<PartitionedMonotonicHashSetStore>();
  Key seed = make_int_key(int_key_in(6));
  ASSERT_EQ(write_partition_routed_rc_hash_set(*s, seed), success_k);  // partition 6 drew seq 1
  auto p = std::make_unique<PartitionedMonotonicSetParticipantState>();

  auto before = counters(s->locks);
  ASSERT_EQ(open_partitioned_monotonic_participant_hash_set(*s, *p), success_k);
  EXPECT_EQ(raised(s->locks, before), ones_at(0xffff));
  for (unsigned q = 0; q < partition_count; ++q) {
    EXPECT_EQ(p->slots[q].table, &s->partitions[q]);
    // Slot 6 gets 2 because partition 6 already drew 1; every other partition has drawn nothing
    // yet.
    EXPECT_EQ(p->slots[q].seq, q == 6 ? 2 : 1) << "each slot numbers from its own partition";
  }

  // Adds one key routed to q (the first at or after `from`), sets q's touched bit by hand, and
  // stages the slot under q's writer lock, putting one entry into that partition's staged chain.
  auto stage_one = [&](unsigned q, std::int64_t from) {
    Key k = make_int_key(int_key_in(q, from));
    ASSERT_EQ(add_monotonic_participant_write<false>(p->slots[q], k, nullptr), success_k);
    destroy_key(k);
    p->touched_mask |= std::uint64_t{1} << q;
    PartitionWriteGuard g(s->locks, q);
    ASSERT_EQ(stage_monotonic_participant(p->slots[q]), success_k);
  };
  stage_one(3, 0);
  ASSERT_EQ(s->partitions[3].staged.live_count, 1u);

  before = counters(s->locks);
  // Reset takes all sixteen locks and removes the staged entry from partition 3.
  ASSERT_EQ(reset_partitioned_monotonic_participant_hash_set(*p), success_k);
  EXPECT_EQ(raised(s->locks, before), ones_at(0xffff));
  EXPECT_EQ(s->partitions[3].staged.live_count, 0u);
  EXPECT_EQ(p->touched_mask, 0u);
  for (const auto& slot : p->slots) {
    EXPECT_EQ(slot.state, monotonic_participant_open);
    EXPECT_EQ(slot.pending.live_count, 0u);
  }

  // From 5000 on, so a different key than any used before; it is staged in partition 12.
  stage_one(12, 5000);
  before = counters(s->locks);
  destroy_partitioned_monotonic_participant_hash_set(*p);
  // Teardown takes only the lock of the partition that holds a staged entry.
  EXPECT_EQ(raised(s->locks, before), ones_at(1u << 12));
  EXPECT_EQ(s->partitions[12].staged.live_count, 0u);
  expect_all_free(s->locks);
  for (auto& t : s->partitions) destroy_monotonic_table(t);
}

// Participants open, write and reset on one store from several threads while
// others write routed keys; every open and reset walks all sixteen
// partitions one at a time, so nothing deadlocks and every key arrives.
TEST(PartitionedParticipantThreads, OpensResetsAndRoutedWritesRunTogether) {
  auto s = new_store<PartitionedStampedHashSetStore>();
  constexpr int threads = 6;
  constexpr int rounds = 200;
  run_threads_with_watchdog(std::chrono::seconds{60}, threads, [&](int id) {
    // Even ids write routed keys id*100000 + i, which are distinct across the three writers.
    if (id % 2 == 0) {
      for (int i = 0; i < rounds; ++i) {
        Key k = make_int_key(id * 100000 + i);
        EXPECT_EQ(write_partition_routed_ser_hash_set(*s, k), success_k);
      }
    } else {
      // Odd ids do twenty open, add, reset and teardown cycles. Their keys 0 to 7 are never
      // committed, so they add nothing to the live counts.
      for (int i = 0; i < rounds / 10; ++i) {
        auto p = std::make_unique<PartitionedSetParticipantState>();
        EXPECT_EQ(open_partitioned_participant_hash_set(*s, *p), success_k);
        for (int j = 0; j < 8; ++j) {
          Key k = make_int_key(j);
          EXPECT_EQ(add_partitioned_participant_member_hash_set(*p, k), success_k);
        }
        EXPECT_EQ(reset_partitioned_participant_hash_set(nullptr, *p), success_k);
        destroy_partitioned_participant_hash_set(nullptr, *p);
      }
    }
  });
  std::int64_t live = 0;
  for (const auto& t : s->partitions) live += t.live_keys;
  // Only the three writers' keys are live: 3 * 200 = 600 across all partitions.
  EXPECT_EQ(live, (threads / 2) * rounds);
  // Every participant was torn down, so no reader registration is left on the clock.
  EXPECT_EQ(count_readers(s->clock), 0u);
  expect_all_free(s->locks);
  for (auto& t : s->partitions) destroy_stamped_table(t);
}

}  // namespace
}  // namespace vk
