// CommitClock operations. Every list change and every write of last_stamp,
// watermark and horizon happens under the clock's writer lock; the holds are
// constant work except the reader-side walk of count_readers. Nothing here
// waits while holding the lock: wait_visible sleeps on the watermark word
// with no lock held.
#include "engine/common/commit_clock.h"

namespace vk {

namespace {

// Caller holds clock.lock as writer. Readers are appended with the watermark
// of the moment, so the first one holds the smallest snapshot.
inline void recompute_horizon(CommitClock& clock) noexcept {
  const Stamp h = clock.readers_first != nullptr
                      ? clock.readers_first->snapshot
                      : clock.watermark.load(std::memory_order_relaxed);
  clock.horizon.store(h, std::memory_order_release);
}

// Caller holds clock.lock as writer; r is linked into clock's reader list.
inline void unlink_reader(CommitClock& clock, ReaderRegistration& r) noexcept {
  if (r.previous != nullptr) {
    r.previous->next = r.next;
  } else {
    clock.readers_first = r.next;
  }
  if (r.next != nullptr) {
    r.next->previous = r.previous;
  } else {
    clock.readers_last = r.previous;
  }
  r.previous = nullptr;
  r.next = nullptr;
}

}  // namespace

SequenceNumber draw_sequence(CommitClock& clock) noexcept {
  return static_cast<SequenceNumber>(
      clock.sequence_counter.fetch_add(1, std::memory_order_relaxed) + 1);
}

Stamp register_reader(CommitClock& clock, ReaderRegistration& r) noexcept {
  // A registration held by another clock sits in that clock's list; take it
  // out there first (its own lock, never nested with this one) so neither
  // list is left pointing at it.
  if (r.clock != nullptr && r.clock != &clock) unregister_reader(r);

  WriteGuard guard(clock.lock);
  if (r.clock == &clock) unlink_reader(clock, r);
  const Stamp snapshot = clock.watermark.load(std::memory_order_relaxed);
  r.snapshot = snapshot;
  r.clock = &clock;
  r.previous = clock.readers_last;
  r.next = nullptr;
  if (clock.readers_last != nullptr) {
    clock.readers_last->next = &r;
  } else {
    clock.readers_first = &r;
  }
  clock.readers_last = &r;
  recompute_horizon(clock);
  return snapshot;
}

void unregister_reader(ReaderRegistration& r) noexcept {
  CommitClock* const clock = r.clock;
  if (clock == nullptr) return;
  {
    WriteGuard guard(clock->lock);
    unlink_reader(*clock, r);
    recompute_horizon(*clock);
  }
  r.clock = nullptr;
}

void move_reader_registration(ReaderRegistration& target,
                              ReaderRegistration& source) noexcept {
  if (&target == &source) return;
  CommitClock* const clock = source.clock;
  target.snapshot = source.snapshot;
  if (clock == nullptr) {
    target.clock = nullptr;
    target.previous = nullptr;
    target.next = nullptr;
    return;
  }
  // The neighbours' links change under the lock, so source's are read there.
  WriteGuard guard(clock->lock);
  target.clock = clock;
  target.previous = source.previous;
  target.next = source.next;
  if (target.previous != nullptr) {
    target.previous->next = &target;
  } else {
    clock->readers_first = &target;
  }
  if (target.next != nullptr) {
    target.next->previous = &target;
  } else {
    clock->readers_last = &target;
  }
  source.clock = nullptr;
  source.previous = nullptr;
  source.next = nullptr;
}

std::uint64_t count_readers(CommitClock& clock) noexcept {
  ReadGuard guard(clock.lock);
  std::uint64_t n = 0;
  for (const ReaderRegistration* r = clock.readers_first; r != nullptr;
       r = r->next) {
    ++n;
  }
  return n;
}

Stamp read_last_stamp(CommitClock& clock) noexcept {
  ReadGuard guard(clock.lock);
  return clock.last_stamp;
}

namespace {

// Under the clock's word, once a commit has ended: everything below the
// earliest commit still publishing has finished.
void advance_watermark(CommitClock& clock) noexcept {
  Stamp mark = clock.in_flight_first != nullptr
                   ? clock.in_flight_first->stamp - 1
                   : clock.last_stamp;
  const Stamp old_mark = clock.watermark.load(std::memory_order_relaxed);
  if (mark < old_mark) mark = old_mark;
  clock.watermark.store(mark, std::memory_order_release);
  // The horizon first: a woken waiter goes on to reclaim at it.
  recompute_horizon(clock);
  // Waiters sleep on the word itself; every end wakes them all, and each
  // checks its own stamp again.
  clock.watermark.notify_all();
}

}  // namespace

Stamp begin_commit(CommitClock& clock, InFlightCommit& commit) noexcept {
  WriteGuard guard(clock.lock);
  const Stamp stamp = clock.last_stamp + 1;
  clock.last_stamp = stamp;
  // Issued and linked in one hold, so the list stays in stamp order.
  commit.stamp = stamp;
  commit.previous = clock.in_flight_last;
  commit.next = nullptr;
  if (clock.in_flight_last != nullptr) {
    clock.in_flight_last->next = &commit;
  } else {
    clock.in_flight_first = &commit;
  }
  clock.in_flight_last = &commit;
  return stamp;
}

void end_commit(CommitClock& clock, InFlightCommit& commit) noexcept {
  WriteGuard guard(clock.lock);
  if (commit.previous != nullptr) {
    commit.previous->next = commit.next;
  } else {
    clock.in_flight_first = commit.next;
  }
  if (commit.next != nullptr) {
    commit.next->previous = commit.previous;
  } else {
    clock.in_flight_last = commit.previous;
  }
  commit.previous = nullptr;
  commit.next = nullptr;
  advance_watermark(clock);
}

ImmediateCommit::ImmediateCommit(CommitClock& clock, bool only_alone) noexcept : clock_(&clock) {
  if (!try_write_lock(clock.lock)) {
    clock_ = nullptr;
    return;
  }
  if (only_alone && clock.in_flight_first != nullptr) {
    write_unlock(clock.lock);
    clock_ = nullptr;
    return;
  }
  // Never linked: no one can look at the in-flight list before it ends.
  stamp_ = ++clock.last_stamp;
}

ImmediateCommit::~ImmediateCommit() {
  if (clock_ == nullptr) return;
  advance_watermark(*clock_);
  write_unlock(clock_->lock);
}

void wait_visible(CommitClock& clock, Stamp stamp) noexcept {
  Stamp seen = clock.watermark.load(std::memory_order_acquire);
  while (seen < stamp) {
    clock.watermark.wait(seen, std::memory_order_acquire);
    seen = clock.watermark.load(std::memory_order_acquire);
  }
}

void adopt_clock_counters(CommitClock& target,
                          const CommitClock& source) noexcept {
  target.sequence_counter.store(
      source.sequence_counter.load(std::memory_order_relaxed),
      std::memory_order_relaxed);
  target.last_stamp = source.last_stamp;
  target.watermark.store(source.watermark.load(std::memory_order_relaxed),
                         std::memory_order_release);
  target.horizon.store(source.horizon.load(std::memory_order_relaxed),
                       std::memory_order_release);
  target.in_flight_first = nullptr;
  target.in_flight_last = nullptr;
  target.readers_first = nullptr;
  target.readers_last = nullptr;
}

}  // namespace vk
