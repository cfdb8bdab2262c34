// Records that participants of both engines keep in growable arrays: the
// read set of stamped participants and the watches of monotonic ones.
#ifndef VELLUMKEEP_ENGINE_COMMON_PARTICIPANT_RECORDS_H
#define VELLUMKEEP_ENGINE_COMMON_PARTICIPANT_RECORDS_H

#include <cstdint>

#include "engine/common/growable_array.h"
#include "engine/common/key.h"

namespace vk {

// Flags of a read-set entry.
inline constexpr std::uint8_t read_point = 1;
inline constexpr std::uint8_t read_window_start = 2;
inline constexpr std::uint8_t read_window_stop = 4;
inline constexpr std::uint8_t read_window_no_start = 8;
inline constexpr std::uint8_t read_window_no_stop = 0x10;

struct ReadSetEntry {
  Key key;
  std::uint8_t flags;
};

// What a watch saw as the key's newest committed version: its sequence number
// and erased flag, or (0, 1) when the key had none.
struct WatchRecord {
  Key key;
  std::int64_t observed_seq;
  std::uint8_t observed_erased;
};

inline void move_element(ReadSetEntry* dst, ReadSetEntry& src) noexcept {
  move_construct_key(&dst->key, src.key);
  dst->flags = src.flags;
}
inline void destroy_element(ReadSetEntry& e) noexcept { destroy_key(e.key); }
inline void move_element(WatchRecord* dst, WatchRecord& src) noexcept {
  move_construct_key(&dst->key, src.key);
  dst->observed_seq = src.observed_seq;
  dst->observed_erased = src.observed_erased;
}
inline void destroy_element(WatchRecord& w) noexcept { destroy_key(w.key); }

using ReadSet = GrowableArray<ReadSetEntry>;
using WatchList = GrowableArray<WatchRecord>;

inline Status read_set_reserve(ReadSet& a, std::uint64_t n) noexcept { return array_reserve(a, n); }
inline Status read_set_push(ReadSet& a, ReadSetEntry& e) noexcept { return array_push(a, e); }
inline void read_set_clear(ReadSet& a) noexcept { array_clear(a); }
inline void read_set_destroy(ReadSet& a) noexcept { array_destroy(a); }

inline Status watch_list_push(WatchList& a, WatchRecord& w) noexcept { return array_push(a, w); }
inline void watch_list_clear(WatchList& a) noexcept { array_clear(a); }
inline void watch_list_destroy(WatchList& a) noexcept { array_destroy(a); }

}  // namespace vk

#endif
