// CommitClock: orders the commits of one stamped store (hash or ordered). A
// 'locked' store embeds its own; a 'partitioned' store shares one among its
// sixteen partitions.
//
// It hands out sequence numbers (writer names, drawn without a lock) and
// commit stamps, keeps the commits that hold a stamp but are still
// publishing (so no reader sees half of a commit), the registered readers
// with their snapshot stamps, and the reclamation horizon below which old
// versions may be dropped.
//
// Invariants:
// - the in-flight list is in increasing stamp order;
// - the watermark never decreases and every stamp <= watermark belongs to a
//   finished commit;
// - snapshot stamps along the reader list never decrease, so the first reader
//   holds the smallest snapshot;
// - horizon <= watermark <= last stamp.
//
// Thread-safety: `lock` guards the two lists, last_stamp and the writes of
// watermark and horizon. It is always the innermost lock, held only for
// constant work (and by count_readers for a walk), never while waiting.
// The watermark and horizon are atomics read without the lock; every commit
// end wakes all waiters on the watermark.
#ifndef VELLUMKEEP_ENGINE_COMMON_COMMIT_CLOCK_H
#define VELLUMKEEP_ENGINE_COMMON_COMMIT_CLOCK_H

#include <atomic>
#include <cstdint>

#include "engine/common/lock_word.h"
#include "engine/common/stamps.h"

namespace vk {

struct CommitClock;

// Linked into the clock's in-flight list from begin_commit to end_commit;
// lives in the committing operation's frame.
struct InFlightCommit {
  InFlightCommit* previous = nullptr;
  InFlightCommit* next = nullptr;
  Stamp stamp = 0;
};

// One per participant. Not registered while clock is null.
struct ReaderRegistration {
  CommitClock* clock = nullptr;
  ReaderRegistration* previous = nullptr;
  ReaderRegistration* next = nullptr;
  Stamp snapshot = 0;
};

struct CommitClock {
  LockWord lock;
  std::atomic<std::uint64_t> sequence_counter{0};
  Stamp last_stamp = 0;
  std::atomic<Stamp> watermark{0};
  InFlightCommit* in_flight_first = nullptr;
  InFlightCommit* in_flight_last = nullptr;
  ReaderRegistration* readers_first = nullptr;
  ReaderRegistration* readers_last = nullptr;
  std::atomic<Stamp> horizon{0};
  // The greatest horizon an idle drain of the store began at
  // (engine/common/idle_drain.h); raised without the lock.
  std::atomic<Stamp> idle_drain_claim{0};
};

// Atomic fetch-add of 1 without the lock; the first number drawn is 1.
SequenceNumber draw_sequence(CommitClock& clock) noexcept;

// (Re-)registers at the tail with the current watermark as snapshot, which
// is returned. A registration already registered is first unlinked (from
// the clock that holds it, should that be another one).
Stamp register_reader(CommitClock& clock, ReaderRegistration& r) noexcept;
// Nothing when not registered.
void unregister_reader(ReaderRegistration& r) noexcept;
// Move construction: target (not registered) takes source's place (clock,
// snapshot, list position); source is left unregistered. The horizon does
// not change.
void move_reader_registration(ReaderRegistration& target,
                              ReaderRegistration& source) noexcept;
std::uint64_t count_readers(CommitClock& clock) noexcept;
Stamp read_last_stamp(CommitClock& clock) noexcept;

inline Stamp read_watermark(const CommitClock& clock) noexcept {
  return clock.watermark.load(std::memory_order_acquire);
}
inline Stamp read_horizon(const CommitClock& clock) noexcept {
  return clock.horizon.load(std::memory_order_acquire);
}

// Issues the next stamp and links the commit at the tail of the in-flight
// list.
Stamp begin_commit(CommitClock& clock, InFlightCommit& commit) noexcept;
// Unlinks the commit, advances the watermark to just below the earliest
// commit still in flight (or to the last stamp), wakes every waiter and
// recomputes the horizon.
void end_commit(CommitClock& clock, InFlightCommit& commit) noexcept;
// Returns once the watermark has reached the stamp.
void wait_visible(CommitClock& clock, Stamp stamp) noexcept;

// A whole commit within one hold of the clock's word, for writers that must
// never wait (the non-blocking one-key writes): the word is taken only if it
// is free and, with `only_alone`, only while no other commit is in flight,
// so that the commit is visible the moment it ends. While held() the holder
// publishes under stamp(); the destructor ends the commit as end_commit does
// and releases the word. Nothing else may take the clock's word meanwhile,
// so the holder does no more than place and stamp its versions.
class ImmediateCommit {
 public:
  ImmediateCommit(CommitClock& clock, bool only_alone) noexcept;
  ~ImmediateCommit();
  ImmediateCommit(const ImmediateCommit&) = delete;
  ImmediateCommit& operator=(const ImmediateCommit&) = delete;

  bool held() const noexcept { return clock_ != nullptr; }
  Stamp stamp() const noexcept { return stamp_; }

 private:
  CommitClock* clock_;
  Stamp stamp_ = 0;
};

// A one-key commit published in place, for a writer that holds the writer
// side of the key's table (its store's, or its partition's) and found the
// key with no version or with exactly one, committed. The word is taken
// (with wait_for_word waiting for it, which is short: every holder does
// constant work; else only if it is free) and kept only while no reader is
// registered and no commit is in flight. Then every stamp drawn has
// finished, the watermark is the last stamp and no snapshot lies below it,
// so nobody can read the key's version again except at the new stamp or a
// later one. While held() the holder turns that version into its own in
// place (stamp(), its seq, erase flag and value): the effect of a normal
// commit followed at once by reclamation at the horizon of its stamp. The
// destructor advances the watermark and the horizon to the stamp and
// releases the word: the write is visible as it ends, so a strict writer
// has nothing left to wait for. A reader registers under the word, so
// either before (held() is then false, and the writer takes the usual path)
// or after (its snapshot includes the write). The whole condition, and why
// it is safe: engine/hash/stamped_in_place_write.h.
class InPlaceCommit {
 public:
  InPlaceCommit(CommitClock& clock, bool wait_for_word) noexcept;
  ~InPlaceCommit();
  InPlaceCommit(const InPlaceCommit&) = delete;
  InPlaceCommit& operator=(const InPlaceCommit&) = delete;

  bool held() const noexcept { return clock_ != nullptr; }
  Stamp stamp() const noexcept { return stamp_; }

 private:
  CommitClock* clock_;
  Stamp stamp_ = 0;
};

// Inline: this is the whole clock-side cost of most one-key writes.
inline InPlaceCommit::InPlaceCommit(CommitClock& clock, bool wait_for_word) noexcept
    : clock_(&clock) {
  if (wait_for_word) {
    write_lock(clock.lock);
  } else if (!try_write_lock(clock.lock)) {
    clock_ = nullptr;
    return;
  }
  if (clock.readers_first != nullptr || clock.in_flight_first != nullptr) {
    write_unlock(clock.lock);
    clock_ = nullptr;
    return;
  }
  // Never linked, as for ImmediateCommit: nothing can look at the in-flight
  // list before it ends.
  stamp_ = ++clock.last_stamp;
}

inline InPlaceCommit::~InPlaceCommit() {
  if (clock_ == nullptr) return;
  // Nothing was in flight, so the watermark already stood at the stamp
  // before this one, and every waiter waits for a stamp it was issued: the
  // ends that raised the watermark there have woken them all, and nobody
  // but the holder knows this stamp. So no wake (on this word a
  // read-modify-write shared by every waiter of the process). With no
  // reader registered the horizon is the watermark.
  clock_->watermark.store(stamp_, std::memory_order_release);
  clock_->horizon.store(stamp_, std::memory_order_release);
  write_unlock(clock_->lock);
}

// A hint read without the word, to spare it when a commit in place cannot
// be had: some registered reader's snapshot lies below the watermark. True
// decides nothing; InPlaceCommit looks again under the word.
inline bool may_commit_in_place(const CommitClock& clock) noexcept {
  return read_horizon(clock) == read_watermark(clock);
}

// A clock that takes over another's counters when its store is moved into
// its final storage; its lists start empty.
void adopt_clock_counters(CommitClock& target, const CommitClock& source) noexcept;

}  // namespace vk

#endif
