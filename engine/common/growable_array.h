// GrowableArray: the engines' own array {data, size, capacity}, whose growth
// reports failure as status 12 instead of throwing.
//
// Growth: to the larger of the request, 4 and twice the capacity, capped at
// the element limit (the largest count whose byte size fits 64 bits). A
// failed growth leaves the array, its elements and the element to append
// untouched. clear keeps the storage so reused lists do not reallocate.
//
// Elements are trivially relocatable (keys, values and the records built of
// them), so growth moves them bytewise. Each element type supplies
// `move_element` and `destroy_element` overloads.
//
// Thread-safety: none; an array belongs to one owner, who serialises access.
#ifndef VELLUMKEEP_ENGINE_COMMON_GROWABLE_ARRAY_H
#define VELLUMKEEP_ENGINE_COMMON_GROWABLE_ARRAY_H

#include <cstdint>
#include <cstring>

#include "engine/common/key.h"
#include "engine/common/memory.h"
#include "engine/common/status.h"
#include "engine/common/value.h"

namespace vk {

template <class T>
struct GrowableArray {
  T* data = nullptr;
  std::uint64_t size = 0;
  std::uint64_t capacity = 0;
};

inline void move_element(Key* dst, Key& src) noexcept { move_construct_key(dst, src); }
inline void destroy_element(Key& k) noexcept { destroy_key(k); }
inline void move_element(KeyValuePair* dst, KeyValuePair& src) noexcept {
  move_construct_key(&dst->key, src.key);
  move_construct_value(&dst->value, src.value);
}
inline void destroy_element(KeyValuePair& p) noexcept { destroy_pair(p); }
inline void move_element(Value* dst, Value& src) noexcept { move_construct_value(dst, src); }
inline void destroy_element(Value& v) noexcept { destroy_value(v); }

template <class T>
constexpr std::uint64_t array_element_limit() noexcept {
  return UINT64_MAX / sizeof(T);
}

template <class T>
Status array_reserve(GrowableArray<T>& a, std::uint64_t n) noexcept {
  if (n <= a.capacity) return success_k;
  constexpr std::uint64_t limit = array_element_limit<T>();
  if (n > limit) return out_of_memory_heap_k;
  std::uint64_t cap = a.capacity > limit / 2 ? limit : a.capacity * 2;
  if (cap < 4) cap = 4;
  if (cap < n) cap = n;
  if (cap > limit) cap = limit;
  if (cap > SIZE_MAX / sizeof(T)) return out_of_memory_heap_k;
  T* block = static_cast<T*>(engine_alloc(static_cast<std::size_t>(cap) * sizeof(T)));
  if (block == nullptr) return out_of_memory_heap_k;
  if (a.size != 0) std::memcpy(static_cast<void*>(block), a.data, a.size * sizeof(T));
  engine_free(a.data);
  a.data = block;
  a.capacity = cap;
  return success_k;
}

// Moves the element in at the end; on 12 it stays with the caller.
template <class T>
Status array_push(GrowableArray<T>& a, T& element) noexcept {
  if (a.size == a.capacity) {
    const Status s = array_reserve(a, a.size + 1);
    if (s != success_k) return s;
  }
  move_element(a.data + a.size, element);
  ++a.size;
  return success_k;
}

// The caller has reserved room.
template <class T>
void array_push_reserved(GrowableArray<T>& a, T& element) noexcept {
  move_element(a.data + a.size, element);
  ++a.size;
}

template <class T>
void array_clear(GrowableArray<T>& a) noexcept {
  for (std::uint64_t i = 0; i < a.size; ++i) destroy_element(a.data[i]);
  a.size = 0;
}

template <class T>
void array_destroy(GrowableArray<T>& a) noexcept {
  array_clear(a);
  engine_free(a.data);
  a.data = nullptr;
  a.capacity = 0;
}

// Takes the source's storage over, leaving the source empty.
template <class T>
void array_move(GrowableArray<T>& dst, GrowableArray<T>& src) noexcept {
  dst = src;
  src = GrowableArray<T>{};
}

using KeyList = GrowableArray<Key>;
using PairList = GrowableArray<KeyValuePair>;

inline Status key_list_reserve(KeyList& a, std::uint64_t n) noexcept { return array_reserve(a, n); }
inline Status key_list_push(KeyList& a, Key& k) noexcept { return array_push(a, k); }
inline void key_list_clear(KeyList& a) noexcept { array_clear(a); }
inline void key_list_destroy(KeyList& a) noexcept { array_destroy(a); }
inline void key_list_destroy_nothrow(KeyList& a) noexcept { array_destroy(a); }

inline Status pair_list_push(PairList& a, KeyValuePair& p) noexcept { return array_push(a, p); }
inline void pair_list_push_reserved(PairList& a, KeyValuePair& p) noexcept {
  array_push_reserved(a, p);
}
inline void pair_list_destroy(PairList& a) noexcept { array_destroy(a); }

struct PairListResult {
  PairList pairs;
  Status status;
};
inline void destroy_pair_list_result(PairListResult& r) noexcept {
  if (r.status == success_k) pair_list_destroy(r.pairs);
}

}  // namespace vk

#endif
