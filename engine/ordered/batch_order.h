// The order in which an ordered store applies a batch: ascending by key, and
// for a key given more than once only its last element (the one a caller
// applying the elements one by one would leave). Writing in key order lets
// the store link the whole run in one ordered pass (sorted_batch.h), or keeps
// successive descents on one path that is already in cache.
//
// The sort compares a word of each key first: the integer itself for the
// integer layouts, the first eight bytes (big-endian, zero-padded) for
// strings. Distinct words order like their keys, so most comparisons of a
// string batch are one integer compare and never reach the key's heap
// bytes; only equal words fall back to the layout's order.
//
// Thread-safety: touches only the caller's arrays and its own block.
#ifndef VELLUMKEEP_ENGINE_ORDERED_BATCH_ORDER_H
#define VELLUMKEEP_ENGINE_ORDERED_BATCH_ORDER_H

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/common/key.h"
#include "engine/common/memory.h"
#include "engine/common/status.h"

namespace vk {

// One element to apply: a bitwise view of its key (owned by the caller's
// element, never destroyed through this copy), the element's position and
// the key's leading word.
struct BatchEntry {
  Key key;
  std::uint64_t at;
  std::uint64_t word;
};

struct BatchOrder {
  BatchEntry* entries = nullptr;  // in application order
  std::uint64_t count = 0;

  BatchOrder() = default;
  BatchOrder(const BatchOrder&) = delete;
  BatchOrder& operator=(const BatchOrder&) = delete;
  ~BatchOrder() { engine_free(entries); }
};

namespace batch_order_detail {

// Whether equal leading words mean equal keys (the integer layouts), and
// whether the words order the keys at all (a layout this file does not know
// gets words of 0 and is ordered by `less` alone).
enum class Words : std::uint8_t { exact, prefix, none };

inline Words words_of(KeyLess less) noexcept {
  if (less == &int_key_less || less == &uint_key_less) return Words::exact;
  if (less == &str_key_less || less == &bytes_key_less) return Words::prefix;
  return Words::none;
}

inline std::uint64_t leading_word(const Key& k, Words w) noexcept {
  if (w == Words::none) return 0;
  if (!key_is_string(k)) {
    // Signed integers: the sign bit flipped orders them as unsigned words.
    return key_kind(k) == key_kind_int ? key_payload_word(k) ^ (std::uint64_t{1} << 63) : key_payload_word(k);
  }
  const std::size_t len = key_length(k);
  unsigned char bytes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::memcpy(bytes, key_bytes(k), len < 8 ? len : 8);
  std::uint64_t word = 0;
  for (unsigned char b : bytes) word = (word << 8) | b;
  return word;
}

}  // namespace batch_order_detail

// Fills `out` for the n elements whose keys key_of(i) gives: 0, or 12 with
// nothing allocated.
//
// The order holds key views beside the positions, so the sort and the loop
// that applies the batch read one array in sequence instead of reaching into
// the caller's elements in key order, which costs a cache miss per element
// on a large batch.
template <class KeyOf>
Status make_batch_order(std::uint64_t n, KeyLess less, KeyOf&& key_of, BatchOrder& out) noexcept {
  using namespace batch_order_detail;
  if (n == 0) return success_k;
  auto* entries = static_cast<BatchEntry*>(engine_calloc(n, sizeof(BatchEntry)));
  if (entries == nullptr) return out_of_memory_heap_k;
  const Words words = words_of(less);
  for (std::uint64_t i = 0; i < n; ++i) {
    std::memcpy(&entries[i].key, &key_of(i), sizeof(Key));
    entries[i].at = i;
    entries[i].word = leading_word(entries[i].key, words);
  }
  // <0, 0 or >0 by key: the words first, the layout's order on a tie.
  auto order = [less, words](const BatchEntry& a, const BatchEntry& b) noexcept -> int {
    if (a.word != b.word) return a.word < b.word ? -1 : 1;
    if (words == Words::exact) return 0;
    return key_order(less, a.key, b.key);
  };
  // Equal keys: the later element first, so it is the one kept below.
  std::sort(entries, entries + n, [&order](const BatchEntry& a, const BatchEntry& b) noexcept {
    const int c = order(a, b);
    return c != 0 ? c < 0 : a.at > b.at;
  });
  std::uint64_t kept = 1;
  for (std::uint64_t i = 1; i < n; ++i) {
    if (order(entries[kept - 1], entries[i]) != 0) entries[kept++] = entries[i];
  }
  out.entries = entries;
  out.count = kept;
  return success_k;
}

}  // namespace vk

#endif
