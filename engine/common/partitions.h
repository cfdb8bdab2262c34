// Partitions: what both engines share about a 'partitioned' store, whose keys
// are split over sixteen partitions, each with its own lock word, so that
// point operations on different partitions run in parallel.
//
//   partition_of_hash / partition_of_key   a key's one partition
//   PartitionLocks                          the lock block heading every
//                                           partitioned store
//   PartitionWriteGuard (+ Try form)        one partition's writer side
//   PartitionMaskGuard                      the writer sides of a set of
//                                           partitions (a participant's
//                                           touched partitions)
//   AllPartitions{Read,Write}Guard          all sixteen, reader or writer
//   for_each_partition_written              sixteen writer holds, one at a
//                                           time
//   lowest_set_bit                          walking a partition mask
//   refresh_partitioned_snapshot            a partitioned participant's
//                                           snapshot brought past its own
//                                           last commit
//
// Routing takes the TOP four bits of the key's 64-bit keyed hash. A hash
// table picks a key's home slot from the low bits of the same hash; routing
// by the low bits would give every key of a partition the same low four
// bits, so in each partition's table only every sixteenth home slot would be
// used and probe runs would bunch up around them. The hash is keyed per
// process (key_hash.h), so every store of a process routes a key alike.
//
// Invariants:
// - every key lives in exactly one partition, partition_of_key(key), of its
//   store;
// - a partition's write counter never decreases; it is raised (release
//   order) by a writer of that partition while it still holds the writer
//   side, on every writer release made through the guards here, whether or
//   not anything was written, unless the holder declares that it changed
//   nothing there (release_unchanged, mark_unchanged). The all-sixteen
//   writer release raises no counter unless its counted form is used; the
//   callers of the plain form raise the counters themselves where they
//   changed something.
//
// Thread-safety and lock order: several partition words are always taken in
// ascending partition order (so two threads taking overlapping sets cannot
// deadlock) and before the store's commit clock word, never while holding
// it. A thread never takes a partition word it already holds. The write
// counters are atomics: readers (the ordered engine's partition cursors)
// load them with acquire order and no lock; a changed counter tells them the
// partition changed. The guards are scope records of one thread.
//
// Layout: each partition's lock word and write counter share a 64-byte lane
// of their own. Packed together, the sixteen lock words would sit in one
// cache line that writers of different partitions would keep taking from
// each other, which is the contention the partitions exist to avoid. A lane
// is 8-aligned and 64 bytes long, so with the 16-byte alignment of handle
// blocks each lane's word and counter still lie within one cache line.
#ifndef VELLUMKEEP_ENGINE_COMMON_PARTITIONS_H
#define VELLUMKEEP_ENGINE_COMMON_PARTITIONS_H

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "engine/common/commit_clock.h"
#include "engine/common/key.h"
#include "engine/common/lock_word.h"
#include "engine/common/stamps.h"

namespace vk {

inline constexpr unsigned partition_count = 16;
inline constexpr unsigned partition_shift = 64 - 4;
inline constexpr std::uint64_t all_partitions_mask = (std::uint64_t{1} << partition_count) - 1;

// The partition of a key whose hash_key is `hash`: its top four bits (see
// the routing note above).
inline constexpr unsigned partition_of_hash(std::uint64_t hash) noexcept {
  return static_cast<unsigned>(hash >> partition_shift);
}
inline unsigned partition_of_key(const Key& key) noexcept { return partition_of_hash(hash_key(key)); }

struct PartitionLane {
  LockWord lock;
  std::atomic<std::uint64_t> write_counter{0};
  unsigned char padding[64 - sizeof(LockWord) - 4 - sizeof(std::atomic<std::uint64_t>)];
};
static_assert(sizeof(PartitionLane) == 64);
static_assert(alignof(PartitionLane) <= 16, "handle blocks are 16-aligned");

struct PartitionLocks {
  PartitionLane lanes[partition_count];

  PartitionLocks() = default;
  PartitionLocks(const PartitionLocks&) = delete;
  PartitionLocks& operator=(const PartitionLocks&) = delete;
};

inline LockWord& partition_lock_word(PartitionLocks& locks, unsigned p) noexcept {
  return locks.lanes[p].lock;
}

// Every word free and every counter 0: a store moved into its final storage
// starts its locks afresh.
inline void init_partition_locks(PartitionLocks& locks) noexcept {
  for (PartitionLane& lane : locks.lanes) {
    init_lock_word(lane.lock);
    lane.write_counter.store(0, std::memory_order_relaxed);
  }
}

// Raised by a writer of a partition while it holds the partition's writer
// side. Only that holder writes the counter, so a plain load and store do
// (no read-modify-write on every point write).
inline void raise_write_counter(std::atomic<std::uint64_t>& counter) noexcept {
  counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}
inline void bump_write_counter(PartitionLocks& locks, unsigned p) noexcept {
  raise_write_counter(locks.lanes[p].write_counter);
}
inline std::uint64_t read_write_counter(const PartitionLocks& locks, unsigned p) noexcept {
  return locks.lanes[p].write_counter.load(std::memory_order_acquire);
}

// --- one partition ---------------------------------------------------------------

// The writer side of one partition. Its release (unlock_partition, or the
// end of the scope) raises the partition's counter and then releases the
// word; a second release does nothing. The Try form never waits: held()
// says whether the word was taken, and a guard that took nothing raises no
// counter.
template <bool Try>
class PartitionWriterHold {
 public:
  PartitionWriterHold(PartitionLocks& locks, unsigned p) noexcept
      : word_(&partition_lock_word(locks, p)), counter_(&locks.lanes[p].write_counter) {
    if constexpr (Try) {
      if (!try_write_lock(*word_)) word_ = nullptr;
    } else {
      write_lock(*word_);
    }
  }
  ~PartitionWriterHold() { release(); }
  PartitionWriterHold(const PartitionWriterHold&) = delete;
  PartitionWriterHold& operator=(const PartitionWriterHold&) = delete;

  bool held() const noexcept { return word_ != nullptr; }
  void release() noexcept {
    if (word_ == nullptr) return;
    raise_write_counter(*counter_);
    write_unlock(*word_);
    word_ = nullptr;
  }
  // For a holder that changed nothing: the word released with the counter
  // as it was, so no cursor re-reads the partition for it.
  void release_unchanged() noexcept {
    if (word_ == nullptr) return;
    write_unlock(*word_);
    word_ = nullptr;
  }

 private:
  LockWord* word_;
  std::atomic<std::uint64_t>* counter_;
};

using PartitionWriteGuard = PartitionWriterHold<false>;
using TryPartitionWriteGuard = PartitionWriterHold<true>;

template <bool Try>
inline void unlock_partition(PartitionWriterHold<Try>& g) noexcept {
  g.release();
}

// Readers of one partition hold its word through the plain lock-word
// guards (a reader release touches no counter):
//   auto hold = hold_partition_reader<Try>(locks, p);
template <bool Try>
inline ReaderHold<Try> hold_partition_reader(PartitionLocks& locks, unsigned p) noexcept {
  return ReaderHold<Try>(partition_lock_word(locks, p));
}

// Runs f(p) for p = 0 to 15, each under partition p's writer side alone
// (one partition held at a time), raising p's counter before the release.
template <class F>
void for_each_partition_written(PartitionLocks& locks, F&& f) noexcept {
  for (unsigned p = 0; p < partition_count; ++p) {
    PartitionWriteGuard hold(locks, p);
    f(p);
  }
}

// f() under partition p's writer side, the counter raised before release.
template <class F>
void with_partition_written(PartitionLocks& locks, unsigned p, F&& f) noexcept {
  PartitionWriteGuard hold(locks, p);
  f();
}

// --- a set of partitions ----------------------------------------------------------

struct LowestSetBit {
  std::uint8_t found;
  std::uint64_t index;
};

// The lowest set bit of mask; {0, 0} for an empty mask.
inline constexpr LowestSetBit lowest_set_bit(std::uint64_t mask) noexcept {
  if (mask == 0) return {0, 0};
  return {1, static_cast<std::uint64_t>(std::countr_zero(mask))};
}

// The writer sides of the partitions in a mask. The guard keeps its own copy
// of the mask it took, so the owner may change its touched mask while the
// locks are held and the release still frees exactly what was taken.
class PartitionMaskGuard {
 public:
  PartitionMaskGuard() noexcept = default;
  // Takes the writer side of every partition in mask (bits 16 and above are
  // ignored), ascending.
  PartitionMaskGuard(PartitionLocks& locks, std::uint64_t mask) noexcept { lock(locks, mask); }
  ~PartitionMaskGuard() { release(); }
  PartitionMaskGuard(const PartitionMaskGuard&) = delete;
  PartitionMaskGuard& operator=(const PartitionMaskGuard&) = delete;

  // On a guard that holds nothing.
  void lock(PartitionLocks& locks, std::uint64_t mask) noexcept;
  // For every held partition from the lowest up: counter + 1 (unless marked
  // unchanged), then its writer side released. A second call does nothing.
  void release() noexcept;
  // The held partitions of mask are released with their counters as they
  // were: the holder changed nothing in them.
  void mark_unchanged(std::uint64_t mask) noexcept { unchanged_ |= mask & mask_; }

  bool held() const noexcept { return locks_ != nullptr; }
  std::uint64_t mask() const noexcept { return mask_; }

 private:
  PartitionLocks* locks_ = nullptr;
  std::uint64_t mask_ = 0;
  std::uint64_t unchanged_ = 0;
};

// The reader sides of the partitions in a mask, taken ascending and
// released descending; a reader release touches no counter.
class PartitionMaskReadGuard {
 public:
  // Bits 16 and above are ignored.
  PartitionMaskReadGuard(PartitionLocks& locks, std::uint64_t mask) noexcept;
  ~PartitionMaskReadGuard() { release(); }
  PartitionMaskReadGuard(const PartitionMaskReadGuard&) = delete;
  PartitionMaskReadGuard& operator=(const PartitionMaskReadGuard&) = delete;

  // A second call does nothing.
  void release() noexcept;

 private:
  PartitionLocks* locks_;
  std::uint64_t mask_;
};

inline void write_lock_partition_mask(PartitionMaskGuard& g, PartitionLocks& locks,
                                      std::uint64_t mask) noexcept {
  g.lock(locks, mask);
}
inline void unlock_partition_mask(PartitionMaskGuard& g) noexcept { g.release(); }

// --- all sixteen --------------------------------------------------------------------
//
// Taken 0 to 15 and released 15 to 0. The try forms take nothing when any
// word is held or awaited by a writer: what they took is given back (15 to 0)
// and they answer false.

void read_lock_all_partitions(PartitionLocks& locks) noexcept;
void read_unlock_all_partitions(PartitionLocks& locks) noexcept;
bool try_read_lock_all_partitions(PartitionLocks& locks) noexcept;
void write_lock_all_partitions(PartitionLocks& locks) noexcept;
// Raises no counter.
void write_unlock_all_partitions(PartitionLocks& locks) noexcept;
// Raises each partition's counter just before its word is released, for
// holders that changed partitions: a counter raised after the release could
// be read unchanged by a cursor that already sees the change.
void write_unlock_all_partitions_counted(PartitionLocks& locks) noexcept;
bool try_write_lock_all_partitions(PartitionLocks& locks) noexcept;

template <bool Try>
class AllPartitionsReaderHold {
 public:
  explicit AllPartitionsReaderHold(PartitionLocks& locks) noexcept : locks_(&locks) {
    if constexpr (Try) {
      if (!try_read_lock_all_partitions(locks)) locks_ = nullptr;
    } else {
      read_lock_all_partitions(locks);
    }
  }
  ~AllPartitionsReaderHold() { release(); }
  AllPartitionsReaderHold(const AllPartitionsReaderHold&) = delete;
  AllPartitionsReaderHold& operator=(const AllPartitionsReaderHold&) = delete;
  bool held() const noexcept { return locks_ != nullptr; }
  void release() noexcept {
    if (locks_ == nullptr) return;
    read_unlock_all_partitions(*locks_);
    locks_ = nullptr;
  }

 private:
  PartitionLocks* locks_;
};

// Released without raising counters unless count_release() was called, in
// which case every counter is raised before its word is released.
template <bool Try>
class AllPartitionsWriterHold {
 public:
  explicit AllPartitionsWriterHold(PartitionLocks& locks) noexcept : locks_(&locks) {
    if constexpr (Try) {
      if (!try_write_lock_all_partitions(locks)) locks_ = nullptr;
    } else {
      write_lock_all_partitions(locks);
    }
  }
  ~AllPartitionsWriterHold() { release(); }
  AllPartitionsWriterHold(const AllPartitionsWriterHold&) = delete;
  AllPartitionsWriterHold& operator=(const AllPartitionsWriterHold&) = delete;
  bool held() const noexcept { return locks_ != nullptr; }
  void count_release() noexcept { counted_ = true; }
  void release() noexcept {
    if (locks_ == nullptr) return;
    if (counted_) {
      write_unlock_all_partitions_counted(*locks_);
    } else {
      write_unlock_all_partitions(*locks_);
    }
    locks_ = nullptr;
  }

 private:
  PartitionLocks* locks_;
  bool counted_ = false;
};

using AllPartitionsReadGuard = AllPartitionsReaderHold<false>;
using TryAllPartitionsReadGuard = AllPartitionsReaderHold<true>;
using AllPartitionsWriteGuard = AllPartitionsWriterHold<false>;
using TryAllPartitionsWriteGuard = AllPartitionsWriterHold<true>;

// --- the snapshot of a partitioned participant ------------------------------------
//
// A partitioned participant registers one reader for all its slots. Its
// commits that do not wait for visibility leave their stamp in `awaited`;
// its next operation (every one but teardown) first calls this: wait until
// the clock's watermark reaches the stamp (no lock held), re-register, copy
// the new snapshot into every slot, and clear `awaited`. Nothing when
// `awaited` is 0. Slot is any participant state with a `snapshot` stamp.
template <class Slot, std::size_t N>
void refresh_partitioned_snapshot(CommitClock& clock, ReaderRegistration& registration,
                                  Stamp& awaited, Slot (&slots)[N]) noexcept {
  if (awaited == 0) return;
  wait_visible(clock, awaited);
  const Stamp snapshot = register_reader(clock, registration);
  for (Slot& slot : slots) slot.snapshot = snapshot;
  awaited = 0;
}

}  // namespace vk

#endif
