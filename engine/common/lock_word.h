// LockWord: the one reader/writer lock of the system, a 32-bit atomic word
// that spins briefly and then sleeps on the word itself (atomic wait/notify).
//
//   bits 0-15   readers holding the word (at most 65535)
//   bits 16-30  writers waiting for the word (at most 32767)
//   bit 31      a writer holds the word
//
// A waiting writer holds new readers back (writer preference); readers already
// inside finish and the last of them wakes the writer. Writers are not queued:
// after a release every waiter is woken and the first successful swap wins.
// Both counters are bounded: a reader or writer that would overflow its field
// waits instead of carrying into the neighbouring one.
//
// Lock order across the system: a transaction's word before any store word; a
// store's word (or partition words, ascending) before its commit clock's word;
// an operation guard's word last, held only for a list update. A word is never
// taken twice by one thread and a read hold is never upgraded.
#ifndef VELLUMKEEP_ENGINE_COMMON_LOCK_WORD_H
#define VELLUMKEEP_ENGINE_COMMON_LOCK_WORD_H

#include <atomic>
#include <cstdint>
#include <type_traits>

namespace vk {

struct LockWord {
  std::atomic<std::uint32_t> word{0};
};

inline constexpr std::uint32_t lock_reader_mask = 0x0000ffffu;
inline constexpr std::uint32_t lock_waiter_unit = 0x00010000u;
inline constexpr std::uint32_t lock_waiter_mask = 0x7fff0000u;
inline constexpr std::uint32_t lock_writer_bit = 0x80000000u;

inline void init_lock_word(LockWord& w) noexcept {
  w.word.store(0, std::memory_order_relaxed);
}

void write_lock(LockWord& w) noexcept;
void write_unlock(LockWord& w) noexcept;
void read_lock(LockWord& w) noexcept;
void read_unlock(LockWord& w) noexcept;

// Non-blocking forms for callers that must never wait (a thread holding the
// interpreter lock): a bounded number of attempts, false at once while a
// writer holds or waits for the word. They never sleep and never announce a
// wait, so a failed attempt leaves the word exactly as it found it.
bool try_read_lock(LockWord& w) noexcept;
bool try_write_lock(LockWord& w) noexcept;

// Scope records. release() ends the hold early; the destructor ends it
// otherwise.
class ReadGuard {
 public:
  explicit ReadGuard(LockWord& w) noexcept : word_(&w) { read_lock(w); }
  ~ReadGuard() { release(); }
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;
  void release() noexcept {
    if (word_ != nullptr) {
      read_unlock(*word_);
      word_ = nullptr;
    }
  }
  bool held() const noexcept { return word_ != nullptr; }

 private:
  LockWord* word_;
};

// Marks a WriteGuard that takes over a writer hold its thread already has.
struct AdoptWriterHold {};
inline constexpr AdoptWriterHold adopt_writer_hold{};

class WriteGuard {
 public:
  explicit WriteGuard(LockWord& w) noexcept : word_(&w) { write_lock(w); }
  // Takes over the writer side of w, which the calling thread holds.
  WriteGuard(LockWord& w, AdoptWriterHold) noexcept : word_(&w) {}
  ~WriteGuard() { release(); }
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
  void release() noexcept {
    if (word_ != nullptr) {
      write_unlock(*word_);
      word_ = nullptr;
    }
  }
  // Ends the scope record without releasing: the thread keeps the writer
  // side, for a hold that outlives the call (a later WriteGuard adopts it).
  void keep_held() noexcept { word_ = nullptr; }
  bool held() const noexcept { return word_ != nullptr; }

 private:
  LockWord* word_;
};

// Scope records of the non-blocking forms; held() says whether the word was
// taken.
class TryReadGuard {
 public:
  explicit TryReadGuard(LockWord& w) noexcept : word_(try_read_lock(w) ? &w : nullptr) {}
  ~TryReadGuard() {
    if (word_ != nullptr) read_unlock(*word_);
  }
  TryReadGuard(const TryReadGuard&) = delete;
  TryReadGuard& operator=(const TryReadGuard&) = delete;
  bool held() const noexcept { return word_ != nullptr; }

 private:
  LockWord* word_;
};

class TryWriteGuard {
 public:
  explicit TryWriteGuard(LockWord& w) noexcept : word_(try_write_lock(w) ? &w : nullptr) {}
  ~TryWriteGuard() {
    if (word_ != nullptr) write_unlock(*word_);
  }
  TryWriteGuard(const TryWriteGuard&) = delete;
  TryWriteGuard& operator=(const TryWriteGuard&) = delete;
  bool held() const noexcept { return word_ != nullptr; }

 private:
  LockWord* word_;
};

// The hold of a slot that has a blocking and a non-blocking form.
template <bool Try>
using ReaderHold = std::conditional_t<Try, TryReadGuard, ReadGuard>;
template <bool Try>
using WriterHold = std::conditional_t<Try, TryWriteGuard, WriteGuard>;

inline void release_read_guard(ReadGuard& g) noexcept { g.release(); }
inline void release_write_guard(WriteGuard& g) noexcept { g.release(); }

}  // namespace vk

#endif
