// The order in which an ordered store applies a batch: ascending by key, and
// for a key given more than once only its last element (the one a caller
// applying the elements one by one would leave). Writing in key order keeps
// successive tree descents on one path that is already in cache, which is
// most of the cost of a large batch given in random order.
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
// element, never destroyed through this copy) and the element's position.
struct BatchEntry {
  Key key;
  std::uint64_t at;
};

struct BatchOrder {
  BatchEntry* entries = nullptr;  // in application order
  std::uint64_t count = 0;

  BatchOrder() = default;
  BatchOrder(const BatchOrder&) = delete;
  BatchOrder& operator=(const BatchOrder&) = delete;
  ~BatchOrder() { engine_free(entries); }
};

// Fills `out` for the n elements whose keys key_of(i) gives: 0, or 12 with
// nothing allocated.
//
// The order holds key views beside the positions, so the sort and the loop
// that applies the batch read one array in sequence instead of reaching into
// the caller's elements in key order, which costs a cache miss per element
// on a large batch.
template <class KeyOf>
Status make_batch_order(std::uint64_t n, KeyLess less, KeyOf&& key_of, BatchOrder& out) noexcept {
  if (n == 0) return success_k;
  auto* entries = static_cast<BatchEntry*>(engine_calloc(n, sizeof(BatchEntry)));
  if (entries == nullptr) return out_of_memory_heap_k;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::memcpy(&entries[i].key, &key_of(i), sizeof(Key));
    entries[i].at = i;
  }
  // Equal keys: the later element first, so it is the one kept below.
  std::sort(entries, entries + n, [less](const BatchEntry& a, const BatchEntry& b) {
    if (less(a.key, b.key)) return true;
    if (less(b.key, a.key)) return false;
    return a.at > b.at;
  });
  std::uint64_t kept = 1;
  for (std::uint64_t i = 1; i < n; ++i) {
    if (less(entries[kept - 1].key, entries[i].key)) entries[kept++] = entries[i];
  }
  out.entries = entries;
  out.count = kept;
  return success_k;
}

}  // namespace vk

#endif
