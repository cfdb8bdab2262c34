// The sequence and stamp counters of the monotonic stores of both engines
// (a hash MonotonicTable, an ordered MonotonicTree), which keep no commit
// clock: each table or partition numbers its own writers and publications.
//
// A store record T has two members `seq_counter` and `stamp_counter`
// (std::atomic<std::uint64_t>, the last number handed out). A draw is one
// relaxed fetch-add, so writers draw without any lock; the first number
// drawn is 1 and the counters never go back.
#ifndef VELLUMKEEP_ENGINE_COMMON_MONOTONIC_COUNTERS_H
#define VELLUMKEEP_ENGINE_COMMON_MONOTONIC_COUNTERS_H

#include <atomic>
#include <cstdint>

#include "engine/common/stamps.h"

namespace vk {

template <class T>
concept HasMonotonicCounters = requires(T& t) {
  t.seq_counter.fetch_add(1, std::memory_order_relaxed);
  t.stamp_counter.fetch_add(1, std::memory_order_relaxed);
};

template <HasMonotonicCounters T>
inline SequenceNumber draw_monotonic_sequence(T& t) noexcept {
  return static_cast<SequenceNumber>(t.seq_counter.fetch_add(1, std::memory_order_relaxed) + 1);
}

template <HasMonotonicCounters T>
inline Stamp draw_monotonic_stamp(T& t) noexcept {
  return static_cast<Stamp>(t.stamp_counter.fetch_add(1, std::memory_order_relaxed) + 1);
}

// Move construction of a store record: the counters carry over.
template <HasMonotonicCounters T>
inline void copy_monotonic_counters(T& d, const T& s) noexcept {
  d.seq_counter.store(s.seq_counter.load(std::memory_order_relaxed), std::memory_order_relaxed);
  d.stamp_counter.store(s.stamp_counter.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

}  // namespace vk

#endif
