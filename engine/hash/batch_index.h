// BatchIndex: the distinct keys of one batch update, each naming the last
// element that writes it, built before any store lock is taken.
//
// A slot is one word: the element's number plus one (0 marks an empty slot)
// in the low half and the low 32 bits of its key's hash in the high half.
// The keys themselves stay in the caller's elements, which must be neither
// moved nor destroyed while the index is used; building it does not touch
// them, so a batch that fails leaves them with the caller as they were. A
// word per key keeps the index a quarter of the size a copy of the keys
// would need, so building it misses the cache less. Its room grows with the
// distinct keys met, not with the element count: a batch repeating one key
// needs one slot.
//
// Limits: a batch has fewer than 2^32 - 1 elements and an index fewer than
// 2^32 slots (the stored hash bits give every home slot below that); a
// larger batch is refused with 12.
//
// Thread-safety: owned by one call; no lock.
#ifndef VELLUMKEEP_ENGINE_HASH_BATCH_INDEX_H
#define VELLUMKEEP_ENGINE_HASH_BATCH_INDEX_H

#include <bit>
#include <cstdint>

#include "engine/common/key.h"
#include "engine/common/memory.h"
#include "engine/common/status.h"

namespace vk {

struct BatchIndex {
  std::uint64_t* slots = nullptr;
  std::uint64_t capacity = 0;  // 0 or a power of two
  std::uint64_t count = 0;     // distinct keys
};

inline constexpr std::uint64_t batch_index_min_capacity = 64;
inline constexpr std::uint64_t batch_index_max_elements = (std::uint64_t{1} << 32) - 2;

inline void destroy_batch_index(BatchIndex& index) noexcept {
  engine_free(index.slots);
  index = BatchIndex{};
}

namespace batch_detail {

inline std::uint64_t slot_item(std::uint64_t slot) noexcept { return (slot & 0xffffffffu) - 1; }
inline std::uint64_t slot_hash(std::uint64_t slot) noexcept { return slot >> 32; }
inline std::uint64_t make_slot(std::uint64_t item, std::uint64_t hash) noexcept {
  return (hash << 32) | (item + 1);
}

// A block of `capacity` empty slots; false when it cannot be had.
inline bool allocate(BatchIndex& index, std::uint64_t capacity) noexcept {
  auto* slots = static_cast<std::uint64_t*>(engine_calloc(capacity, sizeof(std::uint64_t)));
  if (slots == nullptr) return false;
  index.slots = slots;
  index.capacity = capacity;
  return true;
}

// Doubles the capacity, placing every slot by its stored hash bits.
inline bool grow(BatchIndex& index) noexcept {
  if (index.capacity >= (std::uint64_t{1} << 31)) return false;
  BatchIndex grown;
  if (!allocate(grown, index.capacity * 2)) return false;
  const std::uint64_t mask = grown.capacity - 1;
  for (std::uint64_t i = 0; i < index.capacity; ++i) {
    const std::uint64_t slot = index.slots[i];
    if (slot == 0) continue;
    std::uint64_t s = slot_hash(slot) & mask;
    while (grown.slots[s] != 0) s = (s + 1) & mask;
    grown.slots[s] = slot;
  }
  grown.count = index.count;
  engine_free(index.slots);
  index = grown;
  return true;
}

}  // namespace batch_detail

// Indexes elements 0..n-1; key_of(i) is element i's key. 0, or 12 with the
// index left empty.
template <class KeyOf>
Status build_batch_index(BatchIndex& index, std::uint64_t n, KeyOf&& key_of) noexcept {
  using namespace batch_detail;
  if (n > batch_index_max_elements) return out_of_memory_heap_k;
  // Room for small batches at once; larger ones grow with their distinct
  // keys, from a size that a batch of one repeated key can afford.
  std::uint64_t start = batch_index_min_capacity;
  while (start < 1024 && start * 3 / 4 < n) start *= 2;
  if (!allocate(index, start)) return out_of_memory_heap_k;
  for (std::uint64_t i = 0; i < n; ++i) {
    const Key& k = key_of(i);
    const std::uint64_t hash = hash_key(k) & 0xffffffffu;
    std::uint64_t mask = index.capacity - 1;
    std::uint64_t s = hash & mask;
    bool placed = false;
    while (index.slots[s] != 0) {
      const std::uint64_t slot = index.slots[s];
      if (slot_hash(slot) == hash && key_equal(key_of(slot_item(slot)), k)) {
        index.slots[s] = make_slot(i, hash);  // a later element of the key wins
        placed = true;
        break;
      }
      s = (s + 1) & mask;
    }
    if (placed) continue;
    if ((index.count + 1) * 4 > index.capacity * 3) {
      if (!grow(index)) {
        destroy_batch_index(index);
        return out_of_memory_heap_k;
      }
      mask = index.capacity - 1;
      s = hash & mask;
      while (index.slots[s] != 0) s = (s + 1) & mask;
    }
    index.slots[s] = make_slot(i, hash);
    ++index.count;
  }
  return success_k;
}

// Calls visit(item, hash32) for the last element of every distinct key, with
// the low 32 bits of its key's hash, in slot order (which follows the keys'
// hashes, so a table probed in turn is walked mostly forwards).
template <class Visit>
inline void batch_index_for_each(const BatchIndex& index, Visit&& visit) noexcept {
  for (std::uint64_t i = 0; i < index.capacity; ++i) {
    const std::uint64_t slot = index.slots[i];
    if (slot != 0) visit(batch_detail::slot_item(slot), batch_detail::slot_hash(slot));
  }
}

// The hash to probe a table of `capacity` slots with for a key whose low 32
// hash bits are hash32: those bits alone for every table that small enough.
inline std::uint64_t batch_probe_hash(std::uint64_t capacity, const Key& k,
                                      std::uint64_t hash32) noexcept {
  return capacity <= (std::uint64_t{1} << 32) ? hash32 : hash_key(k);
}

}  // namespace vk

#endif
