// Tests of the commit clock: stamp and sequence issue, the watermark with
// commits ending out of order, the visibility wait under many committing
// threads, the reader list and the horizon it holds, moving registrations
// and handing the counters to a new clock.
//
// Every test that starts threads or may block runs under a watchdog that
// aborts the binary after a deadline, so a lost wake-up or a deadlock fails
// the run instead of hanging it.
#include "engine/common/commit_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/engine/watchdog.h"

namespace vk {
namespace {

Stamp commit_once(CommitClock& clock) {
  InFlightCommit c;
  const Stamp s = begin_commit(clock, c);
  end_commit(clock, c);
  return s;
}

// The reader list front to back, after checking that the back links and the
// list ends agree with the forward links and that no hold was left behind.
std::vector<ReaderRegistration*> reader_list(CommitClock& clock) {
  EXPECT_EQ(clock.lock.word.load(), 0u) << "clock lock left held";
  std::vector<ReaderRegistration*> forward;
  ReaderRegistration* previous = nullptr;
  for (ReaderRegistration* r = clock.readers_first; r != nullptr; r = r->next) {
    EXPECT_EQ(r->previous, previous);
    EXPECT_EQ(r->clock, &clock);
    forward.push_back(r);
    previous = r;
  }
  EXPECT_EQ(clock.readers_last, previous);
  EXPECT_EQ(count_readers(clock), forward.size());
  return forward;
}

std::vector<Stamp> in_flight_stamps(const CommitClock& clock) {
  std::vector<Stamp> forward;
  const InFlightCommit* previous = nullptr;
  for (const InFlightCommit* c = clock.in_flight_first; c != nullptr;
       c = c->next) {
    EXPECT_EQ(c->previous, previous);
    forward.push_back(c->stamp);
    previous = c;
  }
  EXPECT_EQ(clock.in_flight_last, previous);
  return forward;
}

void expect_unregistered(const ReaderRegistration& r) {
  EXPECT_EQ(r.clock, nullptr);
  EXPECT_EQ(r.previous, nullptr);
  EXPECT_EQ(r.next, nullptr);
}

TEST(CommitClockTest, NewClockDrawsOneFirstAndIssuesStampOne) {
  test::run_with_watchdog(std::chrono::seconds{30}, [&] {
    CommitClock clock;
    EXPECT_EQ(read_watermark(clock), 0);
    EXPECT_EQ(read_horizon(clock), 0);
    EXPECT_EQ(read_last_stamp(clock), 0);
    EXPECT_EQ(count_readers(clock), 0u);
    wait_visible(clock, 0);  // nothing to wait for

    EXPECT_EQ(draw_sequence(clock), 1);
    EXPECT_EQ(draw_sequence(clock), 2);

    ReaderRegistration first_reader;
    EXPECT_EQ(register_reader(clock, first_reader), 0);

    InFlightCommit c;
    EXPECT_EQ(begin_commit(clock, c), 1);
    EXPECT_EQ(c.stamp, 1);
    EXPECT_EQ(read_last_stamp(clock), 1);
    EXPECT_EQ(read_watermark(clock), 0) << "visible before its end";
    end_commit(clock, c);
    wait_visible(clock, 1);
    EXPECT_EQ(read_watermark(clock), 1);
    EXPECT_EQ(read_horizon(clock), 0) << "the reader at 0 holds the horizon";
    EXPECT_EQ(clock.in_flight_first, nullptr);
    EXPECT_EQ(clock.in_flight_last, nullptr);

    // Sequence numbers and stamps are separate counters.
    EXPECT_EQ(draw_sequence(clock), 3);
    EXPECT_EQ(commit_once(clock), 2);
    unregister_reader(first_reader);
    EXPECT_EQ(read_horizon(clock), 2);
  }, "new clock");
}

TEST(CommitClockTest, ConcurrentSequenceDrawsAreUniqueAndDense) {
  test::run_with_watchdog(std::chrono::seconds{60}, [&] {
    constexpr int threads = 8;
    constexpr int draws = 5000;
    CommitClock clock;
    std::vector<std::vector<SequenceNumber>> drawn(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&clock, &mine = drawn[t]] {
        for (int i = 0; i < draws; ++i) mine.push_back(draw_sequence(clock));
      });
    }
    for (std::thread& w : workers) w.join();
    std::vector<SequenceNumber> all;
    for (const auto& d : drawn) all.insert(all.end(), d.begin(), d.end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), std::size_t{threads * draws});
    for (std::size_t i = 0; i < all.size(); ++i) {
      ASSERT_EQ(all[i], static_cast<SequenceNumber>(i + 1)) << "at " << i;
    }
  }, "concurrent sequence draws");
}

// Stamps 5 and 6 in flight: 6 ending first must not show either, and a
// waiter for 6 must sleep until 5 ends too.
TEST(CommitClockTest, LaterCommitEndingFirstKeepsWatermarkBelowEarlier) {
  test::run_with_watchdog(std::chrono::seconds{30}, [&] {
    CommitClock clock;
    for (int i = 0; i < 4; ++i) commit_once(clock);

    InFlightCommit five;
    InFlightCommit six;
    ASSERT_EQ(begin_commit(clock, five), 5);
    ASSERT_EQ(begin_commit(clock, six), 6);

    std::atomic<bool> woke{false};
    std::thread waiter([&] {
      wait_visible(clock, 6);
      woke.store(true);
    });

    end_commit(clock, six);
    EXPECT_EQ(read_watermark(clock), 4);
    EXPECT_EQ(read_horizon(clock), 4);
    EXPECT_EQ(read_last_stamp(clock), 6);
    EXPECT_EQ(in_flight_stamps(clock), std::vector<Stamp>{5});
    // Only a premature wake can make this fail; it cannot fail spuriously.
    std::this_thread::yield();
    EXPECT_FALSE(woke.load()) << "waiter for 6 woke while 5 was in flight";
    // A reader registered now must not see the finished 6 either.
    ReaderRegistration reader;
    EXPECT_EQ(register_reader(clock, reader), 4);

    end_commit(clock, five);
    waiter.join();
    EXPECT_TRUE(woke.load());
    EXPECT_EQ(read_watermark(clock), 6);
    EXPECT_EQ(read_horizon(clock), 4) << "the reader at 4 holds the horizon";
    EXPECT_TRUE(in_flight_stamps(clock).empty());
    unregister_reader(reader);
    EXPECT_EQ(read_horizon(clock), 6);
  }, "out-of-order ends");
}

// Every order of ending four overlapping commits: after each end the
// watermark is just below the earliest commit still in flight, or the last
// stamp once none is, and the in-flight list stays linked in stamp order.
TEST(CommitClockTest, WatermarkTracksEarliestInFlightForEveryEndOrder) {
  std::array<int, 4> order{0, 1, 2, 3};
  do {
    CommitClock clock;
    for (int i = 0; i < 4; ++i) commit_once(clock);
    std::array<InFlightCommit, 4> commits;
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(begin_commit(clock, commits[i]), 5 + i);
    }
    std::vector<Stamp> remaining{5, 6, 7, 8};
    for (int index : order) {
      end_commit(clock, commits[index]);
      remaining.erase(
          std::find(remaining.begin(), remaining.end(), commits[index].stamp));
      const Stamp expected = remaining.empty() ? 8 : remaining.front() - 1;
      SCOPED_TRACE(testing::Message()
                   << "order " << order[0] << order[1] << order[2] << order[3]
                   << ", ended stamp " << commits[index].stamp);
      EXPECT_EQ(read_watermark(clock), expected);
      EXPECT_EQ(read_horizon(clock), expected);
      EXPECT_EQ(in_flight_stamps(clock), remaining);
      EXPECT_EQ(clock.lock.word.load(), 0u);
    }
  } while (std::next_permutation(order.begin(), order.end()));
}

// Committers end out of order (uneven work), each waits for its own stamp;
// further threads wait from the start for stamps not yet issued; readers
// come and go. A sampler checks that the watermark and the horizon never go
// back, that horizon <= watermark <= last stamp, and that every stamp at or
// below the watermark was published before its commit ended.
TEST(CommitClockTest, ManyCommittersWaitersAndReadersOnOneClock) {
  test::run_with_watchdog(std::chrono::seconds{120}, [&] {
    constexpr int committers = 8;
    constexpr int commits_each = 1000;
    constexpr Stamp total = committers * commits_each;
    CommitClock clock;
    std::vector<std::atomic<bool>> published(total + 1);
    std::atomic<bool> committing_done{false};

    std::vector<std::thread> early_waiters;
    for (Stamp s : {Stamp{1}, total / 4, total / 2, total - 1, total}) {
      early_waiters.emplace_back([&clock, s] {
        wait_visible(clock, s);
        EXPECT_GE(read_watermark(clock), s);
      });
    }

    std::thread sampler([&] {
      Stamp last_mark = 0;
      Stamp last_horizon = 0;
      Stamp checked = 0;
      bool final_pass = false;
      while (!final_pass) {
        final_pass = committing_done.load();
        const Stamp h = read_horizon(clock);
        const Stamp w = read_watermark(clock);
        const Stamp l = read_last_stamp(clock);
        if (w < last_mark || h < last_horizon || h > w || w > l) {
          ADD_FAILURE() << "watermark " << last_mark << " -> " << w
                        << ", horizon " << last_horizon << " -> " << h
                        << ", last stamp " << l;
          return;
        }
        for (; checked < w; ++checked) {
          if (!published[checked + 1].load(std::memory_order_relaxed)) {
            ADD_FAILURE() << "stamp " << checked + 1
                          << " is below the watermark " << w
                          << " but has not been published";
            return;
          }
        }
        last_mark = w;
        last_horizon = h;
      }
    });

    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
      readers.emplace_back([&clock, &committing_done] {
        ReaderRegistration r;
        while (!committing_done.load()) {
          const Stamp s = register_reader(clock, r);
          if (s > read_watermark(clock) || read_horizon(clock) > s) {
            ADD_FAILURE() << "reader at " << s << " but horizon "
                          << read_horizon(clock);
            break;
          }
          std::this_thread::yield();
          // Re-registering moves the reader to a snapshot no older.
          if (register_reader(clock, r) < s) {
            ADD_FAILURE() << "re-registration went back from " << s;
            break;
          }
          unregister_reader(r);
        }
        unregister_reader(r);
      });
    }

    std::vector<std::thread> workers;
    for (int t = 0; t < committers; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < commits_each; ++i) {
          InFlightCommit c;
          const Stamp s = begin_commit(clock, c);
          // Uneven publishing time so that later stamps often end first.
          const int pause = (s * 7 + t) % 5;
          for (int p = 0; p < pause; ++p) std::this_thread::yield();
          published[s].store(true, std::memory_order_relaxed);
          end_commit(clock, c);
          wait_visible(clock, s);
          if (read_watermark(clock) < s) {
            ADD_FAILURE() << "woke below its stamp " << s;
            return;
          }
        }
      });
    }

    for (std::thread& w : workers) w.join();
    committing_done.store(true);
    for (std::thread& w : early_waiters) w.join();
    for (std::thread& r : readers) r.join();
    sampler.join();

    EXPECT_EQ(read_last_stamp(clock), total);
    EXPECT_EQ(read_watermark(clock), total);
    EXPECT_EQ(read_horizon(clock), total);
    EXPECT_TRUE(in_flight_stamps(clock).empty());
    EXPECT_TRUE(reader_list(clock).empty());
    for (Stamp s = 1; s <= total; ++s) {
      ASSERT_TRUE(published[s].load()) << "stamp " << s << " never issued";
    }
  }, "many committers on one clock");
}

TEST(CommitClockTest, ReadersHoldTheHorizonAtTheFirstSnapshot) {
  CommitClock clock;
  commit_once(clock);
  EXPECT_EQ(read_horizon(clock), 1) << "no reader: horizon is the watermark";

  ReaderRegistration a;
  ReaderRegistration b;
  commit_once(clock);
  EXPECT_EQ(register_reader(clock, a), 2);
  EXPECT_EQ(a.snapshot, 2);
  for (int i = 0; i < 3; ++i) commit_once(clock);
  EXPECT_EQ(read_watermark(clock), 5);
  EXPECT_EQ(read_horizon(clock), 2) << "a at 2 holds the horizon";

  EXPECT_EQ(register_reader(clock, b), 5);
  EXPECT_EQ(reader_list(clock), (std::vector<ReaderRegistration*>{&a, &b}));
  EXPECT_EQ(read_horizon(clock), 2);

  // Re-registering a moves it behind b with the current watermark.
  commit_once(clock);
  EXPECT_EQ(register_reader(clock, a), 6);
  EXPECT_EQ(reader_list(clock), (std::vector<ReaderRegistration*>{&b, &a}));
  EXPECT_EQ(read_horizon(clock), 5);

  // Re-registering the last reader keeps it last.
  EXPECT_EQ(register_reader(clock, a), 6);
  EXPECT_EQ(reader_list(clock), (std::vector<ReaderRegistration*>{&b, &a}));

  // From the middle: re-registering moves it to the tail, unregistering
  // closes the gap.
  ReaderRegistration c;
  EXPECT_EQ(register_reader(clock, c), 6);
  EXPECT_EQ(register_reader(clock, a), 6);
  EXPECT_EQ(reader_list(clock),
            (std::vector<ReaderRegistration*>{&b, &c, &a}));
  unregister_reader(c);
  expect_unregistered(c);
  EXPECT_EQ(reader_list(clock), (std::vector<ReaderRegistration*>{&b, &a}));
  EXPECT_EQ(read_horizon(clock), 5);

  // An unregistered registration: unregistering it changes nothing.
  ReaderRegistration stranger;
  unregister_reader(stranger);
  expect_unregistered(stranger);
  EXPECT_EQ(reader_list(clock), (std::vector<ReaderRegistration*>{&b, &a}));
  EXPECT_EQ(read_horizon(clock), 5);

  unregister_reader(b);
  expect_unregistered(b);
  EXPECT_EQ(reader_list(clock), std::vector<ReaderRegistration*>{&a});
  EXPECT_EQ(read_horizon(clock), 6);
  unregister_reader(b);  // twice: still nothing
  EXPECT_EQ(reader_list(clock), std::vector<ReaderRegistration*>{&a});

  commit_once(clock);
  EXPECT_EQ(read_horizon(clock), 6);
  unregister_reader(a);
  expect_unregistered(a);
  EXPECT_TRUE(reader_list(clock).empty());
  EXPECT_EQ(read_horizon(clock), 7) << "back to following the watermark";
}

// A registration held by one clock and registered at another leaves the
// first clock's list, which must not keep pointing at it.
TEST(CommitClockTest, RegisteringAtAnotherClockLeavesTheFirst) {
  CommitClock first;
  CommitClock second;
  commit_once(first);
  commit_once(first);
  commit_once(second);
  ReaderRegistration kept;
  ReaderRegistration r;
  register_reader(first, r);
  commit_once(first);
  register_reader(first, kept);
  EXPECT_EQ(read_horizon(first), 2);

  EXPECT_EQ(register_reader(second, r), 1);
  EXPECT_EQ(r.clock, &second);
  EXPECT_EQ(reader_list(first), std::vector<ReaderRegistration*>{&kept});
  EXPECT_EQ(read_horizon(first), 3);
  EXPECT_EQ(reader_list(second), std::vector<ReaderRegistration*>{&r});
  unregister_reader(r);
  unregister_reader(kept);
  EXPECT_TRUE(reader_list(first).empty());
  EXPECT_TRUE(reader_list(second).empty());
}

// Moving any member of the reader list (head, middle, tail, the only one)
// puts the target exactly in its place and changes no stamp.
TEST(CommitClockTest, MovedRegistrationTakesTheSourcePlace) {
  struct Case {
    int readers;
    int moved;
  };
  for (const Case& tc : {Case{3, 0}, Case{3, 1}, Case{3, 2}, Case{1, 0}}) {
    SCOPED_TRACE(testing::Message()
                 << tc.readers << " readers, moving " << tc.moved);
    CommitClock clock;
    std::array<ReaderRegistration, 3> regs;
    for (int i = 0; i < tc.readers; ++i) {
      commit_once(clock);
      register_reader(clock, regs[i]);
    }
    commit_once(clock);
    std::vector<ReaderRegistration*> expected;
    for (int i = 0; i < tc.readers; ++i) expected.push_back(&regs[i]);
    const Stamp horizon = read_horizon(clock);
    const Stamp snapshot = regs[tc.moved].snapshot;

    ReaderRegistration target;
    move_reader_registration(target, regs[tc.moved]);
    expected[tc.moved] = &target;
    expect_unregistered(regs[tc.moved]);
    EXPECT_EQ(target.clock, &clock);
    EXPECT_EQ(target.snapshot, snapshot);
    EXPECT_EQ(reader_list(clock), expected);
    EXPECT_EQ(read_horizon(clock), horizon);

    // The moved-from one is now unregistered; the list still works.
    unregister_reader(regs[tc.moved]);
    EXPECT_EQ(reader_list(clock), expected);
    for (ReaderRegistration* r : expected) unregister_reader(*r);
    EXPECT_TRUE(reader_list(clock).empty());
    EXPECT_EQ(read_horizon(clock), read_watermark(clock));
  }
}

TEST(CommitClockTest, MovingAnUnregisteredRegistrationTouchesNoClock) {
  CommitClock clock;
  commit_once(clock);
  ReaderRegistration member;
  register_reader(clock, member);
  ReaderRegistration source;
  source.snapshot = 9;
  ReaderRegistration target;
  move_reader_registration(target, source);
  expect_unregistered(target);
  EXPECT_EQ(target.snapshot, 9);
  EXPECT_EQ(reader_list(clock), std::vector<ReaderRegistration*>{&member});
  unregister_reader(target);
  EXPECT_EQ(reader_list(clock), std::vector<ReaderRegistration*>{&member});
  unregister_reader(member);
}

TEST(CommitClockTest, AdoptedCountersContinueWhereTheSourceStopped) {
  CommitClock source;
  for (int i = 0; i < 5; ++i) draw_sequence(source);
  commit_once(source);
  commit_once(source);
  ReaderRegistration r;
  register_reader(source, r);
  commit_once(source);
  ASSERT_EQ(read_horizon(source), 2);

  CommitClock target;
  adopt_clock_counters(target, source);
  EXPECT_EQ(read_last_stamp(target), 3);
  EXPECT_EQ(read_watermark(target), 3);
  EXPECT_EQ(read_horizon(target), 2);
  EXPECT_TRUE(reader_list(target).empty());
  EXPECT_TRUE(in_flight_stamps(target).empty());

  EXPECT_EQ(draw_sequence(target), 6);
  EXPECT_EQ(commit_once(target), 4);
  EXPECT_EQ(read_watermark(target), 4);
  EXPECT_EQ(read_horizon(target), 4) << "the target has no reader";
  unregister_reader(r);
}

}  // namespace
}  // namespace vk
