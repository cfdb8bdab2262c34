#include "engine/common/lock_word.h"

namespace vk {

namespace {

constexpr int spin_attempts = 64;

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

void write_lock(LockWord& lw) noexcept {
  std::atomic<std::uint32_t>& word = lw.word;
  for (int i = 0; i < spin_attempts; ++i) {
    std::uint32_t expected = 0;
    if (word.compare_exchange_weak(expected, lock_writer_bit,
                                   std::memory_order_acquire,
                                   std::memory_order_relaxed)) {
      return;
    }
    cpu_relax();
  }

  // Announce the wait so that new readers hold back. The announcement is a
  // swap rather than an add so that a full waiter field is never carried into
  // the writer bit.
  std::uint32_t w = word.load(std::memory_order_relaxed);
  for (;;) {
    if ((w & lock_waiter_mask) == lock_waiter_mask) {
      word.wait(w, std::memory_order_relaxed);
      w = word.load(std::memory_order_relaxed);
      continue;
    }
    if (word.compare_exchange_weak(w, w + lock_waiter_unit,
                                   std::memory_order_relaxed,
                                   std::memory_order_relaxed)) {
      w += lock_waiter_unit;
      break;
    }
  }

  for (;;) {
    if ((w & (lock_reader_mask | lock_writer_bit)) != 0) {
      word.wait(w, std::memory_order_relaxed);
      w = word.load(std::memory_order_relaxed);
      continue;
    }
    // Take the word and withdraw the announcement in one step.
    if (word.compare_exchange_weak(w, (w - lock_waiter_unit) | lock_writer_bit,
                                   std::memory_order_acquire,
                                   std::memory_order_relaxed)) {
      return;
    }
  }
}

void write_unlock(LockWord& lw) noexcept {
  lw.word.fetch_and(~lock_writer_bit, std::memory_order_release);
  lw.word.notify_all();
}

namespace {

// Readers may enter only when no writer holds or waits and the reader field
// has room.
inline bool reader_may_enter(std::uint32_t w) noexcept {
  return (w & (lock_waiter_mask | lock_writer_bit)) == 0 &&
         (w & lock_reader_mask) != lock_reader_mask;
}

}  // namespace

void read_lock(LockWord& lw) noexcept {
  std::atomic<std::uint32_t>& word = lw.word;
  for (int i = 0; i < spin_attempts; ++i) {
    std::uint32_t w = word.load(std::memory_order_relaxed);
    if (reader_may_enter(w) &&
        word.compare_exchange_weak(w, w + 1, std::memory_order_acquire,
                                   std::memory_order_relaxed)) {
      return;
    }
    cpu_relax();
  }
  std::uint32_t w = word.load(std::memory_order_relaxed);
  for (;;) {
    if (!reader_may_enter(w)) {
      word.wait(w, std::memory_order_relaxed);
      w = word.load(std::memory_order_relaxed);
      continue;
    }
    if (word.compare_exchange_weak(w, w + 1, std::memory_order_acquire,
                                   std::memory_order_relaxed)) {
      return;
    }
  }
}

namespace {

// Readers release quickly, so a try-writer waits out a few of them; a writer
// that holds or waits means a long wait, so no attempt is worth making.
constexpr int try_attempts = 64;

}  // namespace

bool try_read_lock(LockWord& lw) noexcept {
  std::atomic<std::uint32_t>& word = lw.word;
  std::uint32_t w = word.load(std::memory_order_relaxed);
  for (int i = 0; i < try_attempts; ++i) {
    if (!reader_may_enter(w)) return false;
    if (word.compare_exchange_weak(w, w + 1, std::memory_order_acquire,
                                   std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

bool try_write_lock(LockWord& lw) noexcept {
  std::atomic<std::uint32_t>& word = lw.word;
  for (int i = 0; i < try_attempts; ++i) {
    std::uint32_t w = word.load(std::memory_order_relaxed);
    if ((w & (lock_waiter_mask | lock_writer_bit)) != 0) return false;
    if (w == 0 && word.compare_exchange_weak(w, lock_writer_bit, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
      return true;
    }
    cpu_relax();
  }
  return false;
}

void read_unlock(LockWord& lw) noexcept {
  const std::uint32_t before = lw.word.fetch_sub(1, std::memory_order_release);
  const std::uint32_t readers = before & lock_reader_mask;
  // The last reader wakes a waiting writer (every sleeping writer has
  // announced itself first, so with none announced nobody needs waking);
  // leaving a full reader field wakes a reader that waited for room.
  if ((readers == 1 && (before & lock_waiter_mask) != 0) || readers == lock_reader_mask) {
    lw.word.notify_all();
  }
}

}  // namespace vk
