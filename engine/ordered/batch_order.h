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

#include "engine/common/key.h"
#include "engine/common/memory.h"
#include "engine/common/status.h"

namespace vk {

struct BatchOrder {
  std::uint64_t* index = nullptr;  // element positions, in application order
  std::uint64_t count = 0;

  BatchOrder() = default;
  BatchOrder(const BatchOrder&) = delete;
  BatchOrder& operator=(const BatchOrder&) = delete;
  ~BatchOrder() { engine_free(index); }
};

// Fills `out` for the n elements whose keys key_of(i) gives: 0, or 12 with
// nothing allocated.
template <class KeyOf>
Status make_batch_order(std::uint64_t n, KeyLess less, KeyOf&& key_of, BatchOrder& out) noexcept {
  if (n == 0) return success_k;
  auto* index = static_cast<std::uint64_t*>(engine_calloc(n, sizeof(std::uint64_t)));
  if (index == nullptr) return out_of_memory_heap_k;
  for (std::uint64_t i = 0; i < n; ++i) index[i] = i;
  // Equal keys: the later element first, so it is the one kept below.
  std::sort(index, index + n, [&](std::uint64_t a, std::uint64_t b) {
    const Key& ka = key_of(a);
    const Key& kb = key_of(b);
    if (less(ka, kb)) return true;
    if (less(kb, ka)) return false;
    return a > b;
  });
  std::uint64_t kept = 1;
  for (std::uint64_t i = 1; i < n; ++i) {
    if (less(key_of(index[kept - 1]), key_of(index[i]))) index[kept++] = index[i];
  }
  out.index = index;
  out.count = kept;
  return success_k;
}

}  // namespace vk

#endif
