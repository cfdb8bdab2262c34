// One snapshot across several 'locked' stamped stores.
//
// Each 'locked' store has its own commit clock, so a transaction over
// several takes its snapshot store by store, and a group commit publishes
// store by store under its own stamps. A snapshot whose registrations
// straddle a group's publication would see the group in one store and not
// in another. A PublicationWord per store closes that gap without a lock
// for readers:
//
// - a group marks the word of every stamped store it holds before its
//   first publication and unmarks them all after its last
//   (begin_group_publication / end_group_publication);
// - a reader reads the words of its stores, registers in each, and reads
//   them again (read_cut before and after); when no pass was running at the
//   first reading and none began since, no group's publication overlapped
//   the registrations, so each group is in all of them or in none.
//   Otherwise settle_cut re-registers until a pair of readings brackets the
//   registrations.
//
// Why it is enough: a group marks all its words before its first watermark
// rises, and each watermark rises under its clock's lock, which a reader's
// registration takes too. So a reader whose registration saw any of the
// group's stamps reads its second words after the marks, and sees a new
// pass count or a running pass. A reader whose first reading saw a word
// unmarked after the pass saw every publication of it.
//
// Progress: a reader that fails `attempts_before_request` times asks for a
// hold (a request count in the word); a group does not begin while any of
// its words carries a request, and a group that meets one after marking
// some words unmarks them and waits. Passes already running end without
// waiting for anything, so the reader then finds its words quiet and
// unchanged. Readers never hold a request while waiting for a group, and a
// group waits with no word marked, so neither waits for the other in a
// cycle.
//
// Word layout: bits 0..15 the passes running; bits 16..31 the readers
// asking for a hold; bits 32..63 the passes begun. Passes on one word may
// overlap: a participant's publication ends its store's writer hold, so the
// next group can validate and mark before the last one has unmarked.
#ifndef VELLUMKEEP_ENGINE_COMMON_SNAPSHOT_CUT_H
#define VELLUMKEEP_ENGINE_COMMON_SNAPSHOT_CUT_H

#include <atomic>
#include <cstdint>
#include <thread>

namespace vk {

struct PublicationWord {
  std::atomic<std::uint64_t> bits{0};
};

inline constexpr std::uint64_t publication_running_unit = 1;
inline constexpr std::uint64_t publication_running_mask = 0xffff;
inline constexpr std::uint64_t publication_request_unit = std::uint64_t{1} << 16;
inline constexpr std::uint64_t publication_request_mask = std::uint64_t{0xffff} << 16;
inline constexpr unsigned publication_count_shift = 32;
inline constexpr std::uint64_t publication_count_unit = std::uint64_t{1} << publication_count_shift;
inline constexpr int attempts_before_request = 8;

namespace cut_detail {

inline void pause_briefly(int round) noexcept {
  if (round < 16) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  } else {
    std::this_thread::yield();
  }
}

// Marks the word unless a reader asks for a hold.
inline bool try_mark(PublicationWord& w) noexcept {
  std::uint64_t v = w.bits.load(std::memory_order_relaxed);
  while ((v & publication_request_mask) == 0) {
    if (w.bits.compare_exchange_weak(v, v + publication_count_unit + publication_running_unit,
                                     std::memory_order_acq_rel, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

inline void unmark(PublicationWord& w) noexcept {
  w.bits.fetch_sub(publication_running_unit, std::memory_order_release);
}

}  // namespace cut_detail

// The words of the stamped stores a group holds, in the group's canonical
// order; word_at(i) is null for a store that has none. Called by the
// holder of every one of those stores' writer locks, after validation.
template <class WordAt>
void begin_group_publication(std::uint64_t n, WordAt&& word_at) noexcept {
  for (int round = 0;; ++round) {
    std::uint64_t i = 0;
    for (; i < n; ++i) {
      PublicationWord* w = word_at(i);
      if (w != nullptr && !cut_detail::try_mark(*w)) break;
    }
    if (i == n) return;
    for (std::uint64_t j = 0; j < i; ++j) {
      if (PublicationWord* w = word_at(j)) cut_detail::unmark(*w);
    }
    PublicationWord& asked = *word_at(i);
    for (int r = 0; (asked.bits.load(std::memory_order_acquire) & publication_request_mask) != 0; ++r) {
      cut_detail::pause_briefly(r);
    }
  }
}

template <class WordAt>
void end_group_publication(std::uint64_t n, WordAt&& word_at) noexcept {
  for (std::uint64_t i = 0; i < n; ++i) {
    if (PublicationWord* w = word_at(i)) cut_detail::unmark(*w);
  }
}

// What a reader saw of its words: the sum of their pass counts (each only
// grows, so an equal sum means no pass began on any of them) and whether
// no pass was running on any.
struct CutReading {
  std::uint64_t passes = 0;
  bool quiet = true;
};

template <class WordAt>
CutReading read_cut(std::uint64_t n, WordAt&& word_at) noexcept {
  CutReading r;
  for (std::uint64_t i = 0; i < n; ++i) {
    const PublicationWord* w = word_at(i);
    if (w == nullptr) continue;
    const std::uint64_t v = w->bits.load(std::memory_order_acquire);
    r.passes += v >> publication_count_shift;
    if ((v & publication_running_mask) != 0) r.quiet = false;
  }
  return r;
}

// True when registrations made between the two readings form one cut.
inline bool brackets_cut(const CutReading& before, const CutReading& after) noexcept {
  return before.quiet && after.passes == before.passes;
}

// Re-registers (renew_all) until a pair of readings brackets the
// registrations; always registers at least once. May wait for running
// passes to end, so a caller holding the interpreter lock may release it
// around this call (no Python object is touched).
template <class WordAt, class RenewAll>
void settle_cut(std::uint64_t n, WordAt&& word_at, RenewAll&& renew_all) noexcept {
  bool requested = false;
  for (int attempt = 0;; ++attempt) {
    if (!requested && attempt == attempts_before_request) {
      for (std::uint64_t i = 0; i < n; ++i) {
        if (PublicationWord* w = word_at(i)) {
          w->bits.fetch_add(publication_request_unit, std::memory_order_acq_rel);
        }
      }
      requested = true;
    }
    CutReading before = read_cut(n, word_at);
    for (int r = 0; !before.quiet; ++r) {
      cut_detail::pause_briefly(r);
      before = read_cut(n, word_at);
    }
    renew_all();
    if (read_cut(n, word_at).passes == before.passes) break;
  }
  if (!requested) return;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (PublicationWord* w = word_at(i)) {
      w->bits.fetch_sub(publication_request_unit, std::memory_order_release);
    }
  }
}

}  // namespace vk

#endif
