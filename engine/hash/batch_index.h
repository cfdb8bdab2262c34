// BatchIndex: the distinct keys of one batch update, each naming the last
// element that writes it, built before any store lock is taken.
//
// The index does not own its keys: each slot holds a bitwise view of an
// element's key, valid while the caller's elements are neither moved nor
// destroyed. Building it touches the elements not at all, so a batch that
// fails leaves them with the caller as they were. Its room grows with the
// distinct keys met, not with the element count: a batch repeating one key
// needs one slot.
//
// Thread-safety: owned by one call; no lock.
#ifndef VELLUMKEEP_ENGINE_HASH_BATCH_INDEX_H
#define VELLUMKEEP_ENGINE_HASH_BATCH_INDEX_H

#include <cstdint>
#include <cstring>

#include "engine/common/key.h"
#include "engine/common/status.h"
#include "engine/hash/hash_table.h"

namespace vk {

struct BatchSlot {
  Key key;  // a view of element `item`'s key
  std::uint64_t hash;
  std::uint64_t item;
};

using BatchIndex = HashTable<BatchSlot>;

inline void table_entry_place(BatchSlot* slot, BatchSlot& src) noexcept {
  std::memcpy(static_cast<void*>(slot), &src, sizeof(BatchSlot));
}
// A later element of the same key wins.
inline void table_entry_overwrite(BatchSlot& slot, BatchSlot& src) noexcept { slot.item = src.item; }
inline void table_entry_destroy(BatchSlot&) noexcept {}

// Room asked for before the first element: enough for small batches to
// never grow, small enough that a batch of one repeated key stays cheap.
inline constexpr std::uint64_t batch_index_initial_room = 1024;

// Indexes elements 0..n-1; key_of(i) is element i's key. 0, or 12 with the
// index left empty.
template <class KeyOf>
Status build_batch_index(BatchIndex& index, std::uint64_t n, KeyOf&& key_of) noexcept {
  if (table_reserve(index, n < batch_index_initial_room ? n : batch_index_initial_room) != success_k) {
    return out_of_memory_heap_k;
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    const Key& k = key_of(i);
    BatchSlot slot{k, hash_key(k), i};
    const Status s =
        table_insert(index, slot, slot.hash, [&k](const BatchSlot& e) { return key_equal(e.key, k); });
    if (s != success_k) {
      table_destroy(index);
      return out_of_memory_heap_k;
    }
  }
  return success_k;
}

}  // namespace vk

#endif
