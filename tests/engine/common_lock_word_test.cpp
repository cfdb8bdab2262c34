// LockWord under real threads: mutual exclusion, writer preference, the wake
// of a waiting writer by the last reader, and the bounded counter fields.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "engine/common/lock_word.h"
#include "tests/engine/watchdog.h"

namespace vk {
namespace {

using test::run_threads_with_watchdog;
using test::run_with_watchdog;
using test::spin_until;

std::uint32_t word_of(const LockWord& w) { return w.word.load(); }
std::uint32_t waiting_writers(const LockWord& w) {
  return (word_of(w) & lock_waiter_mask) / lock_waiter_unit;
}
std::uint32_t readers(const LockWord& w) { return word_of(w) & lock_reader_mask; }

// Gives a thread that should be blocked the chance to get in wrongly. Only
// ever followed by a check that it did not, so a slow machine cannot fail it.
void let_blocked_thread_run() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

TEST(LockWord, WritersExcludeEveryoneReadersSeeConsistentPairs) {
  LockWord w;
  // Plain fields: only the lock orders them (TSan checks it does).
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  constexpr int writers = 4;
  constexpr int readers_n = 4;
  constexpr int rounds = 4000;
  std::atomic<int> faults{0};

  run_threads_with_watchdog(writers + readers_n, [&](int id) {
    if (id < writers) {
      for (int i = 0; i < rounds; ++i) {
        WriteGuard g(w);
        const std::uint32_t now = word_of(w);
        if ((now & lock_writer_bit) == 0 || (now & lock_reader_mask) != 0) ++faults;
        ++first;
        if (i % 64 == 0) std::this_thread::yield();
        ++second;
      }
    } else {
      std::uint64_t last = 0;
      for (int i = 0; i < rounds; ++i) {
        ReadGuard g(w);
        if ((word_of(w) & lock_writer_bit) != 0) ++faults;
        if (first != second || first < last) ++faults;
        last = first;
      }
    }
  });

  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(first, std::uint64_t{writers} * rounds);
  EXPECT_EQ(second, first);
  // Every announcement was withdrawn and every hold released.
  EXPECT_EQ(word_of(w), 0u);
}

TEST(LockWord, ReaderArrivingAfterAnnouncedWriterWaitsUntilWriterReleased) {
  LockWord w;
  std::atomic<bool> writer_took{false};
  std::atomic<bool> reader_trying{false};
  std::atomic<bool> reader_in{false};
  bool writer_saw_reader_in = true;
  bool reader_saw_writer_took = false;

  run_with_watchdog([&] {
    read_lock(w);
    std::thread writer([&] {
      write_lock(w);
      writer_saw_reader_in = reader_in.load();
      writer_took = true;
      write_unlock(w);
    });
    spin_until([&] { return waiting_writers(w) == 1; });

    std::thread reader([&] {
      reader_trying = true;
      read_lock(w);
      reader_in = true;
      reader_saw_writer_took = writer_took.load();
      read_unlock(w);
    });
    spin_until([&] { return reader_trying.load(); });
    let_blocked_thread_run();
    EXPECT_FALSE(reader_in.load());
    EXPECT_EQ(readers(w), 1u);
    EXPECT_EQ(waiting_writers(w), 1u);

    read_unlock(w);
    writer.join();
    reader.join();
  });

  EXPECT_FALSE(writer_saw_reader_in);
  EXPECT_TRUE(reader_saw_writer_took);
  EXPECT_EQ(word_of(w), 0u);
}

TEST(LockWord, LastReaderOutWakesWaitingWriter) {
  LockWord w;
  std::atomic<int> readers_in{0};
  std::atomic<int> release_up_to{0};
  std::atomic<bool> writer_in{false};

  run_with_watchdog([&] {
    std::thread r[2];
    for (int i = 0; i < 2; ++i) {
      r[i] = std::thread([&, i] {
        read_lock(w);
        ++readers_in;
        spin_until([&] { return release_up_to.load() > i; });
        read_unlock(w);
      });
    }
    spin_until([&] { return readers_in.load() == 2; });
    std::thread writer([&] {
      write_lock(w);
      writer_in = true;
      write_unlock(w);
    });
    spin_until([&] { return waiting_writers(w) == 1; });

    release_up_to = 1;  // one reader leaves, one stays inside
    r[0].join();
    let_blocked_thread_run();
    EXPECT_FALSE(writer_in.load());
    EXPECT_EQ(readers(w), 1u);

    release_up_to = 2;  // the last reader's release must wake the writer
    r[1].join();
    writer.join();
  });

  EXPECT_TRUE(writer_in.load());
  EXPECT_EQ(word_of(w), 0u);
}

// A counter field at its limit: a further reader (or writer) must wait rather
// than carry into the neighbouring field, and get in once room is made.
struct FullFieldCase {
  const char* name;
  std::uint32_t start;  // the word as other (simulated) holders left it
  bool contender_is_writer;
  void (*make_room)(LockWord&);
  std::uint32_t end;  // the word after the contender came and went
};

const FullFieldCase full_field_cases[] = {
    {"65535 readers hold", lock_reader_mask, false,
     [](LockWord& w) { read_unlock(w); }, lock_reader_mask - 1},
    {"a writer holds and 32767 wait", lock_waiter_mask | lock_writer_bit, true,
     [](LockWord& w) {
       // One announced writer gives its announcement up, then the holder leaves.
       w.word.fetch_sub(lock_waiter_unit);
       write_unlock(w);
     },
     lock_waiter_mask - lock_waiter_unit},
};

TEST(LockWord, FullCounterFieldMakesContenderWaitWithoutCorruptingWord) {
  for (const FullFieldCase& c : full_field_cases) {
    SCOPED_TRACE(c.name);
    LockWord w;
    w.word.store(c.start);
    std::atomic<bool> trying{false};
    std::atomic<bool> in{false};
    run_with_watchdog([&] {
      std::thread contender([&] {
        trying = true;
        if (c.contender_is_writer) {
          write_lock(w);
          in = true;
          write_unlock(w);
        } else {
          read_lock(w);
          in = true;
          read_unlock(w);
        }
      });
      spin_until([&] { return trying.load(); });
      let_blocked_thread_run();
      EXPECT_FALSE(in.load());
      EXPECT_EQ(word_of(w), c.start);
      c.make_room(w);
      contender.join();
    });
    EXPECT_TRUE(in.load());
    EXPECT_EQ(word_of(w), c.end);
  }
}

}  // namespace
}  // namespace vk
