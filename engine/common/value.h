// Values of map stores and the key-value pair that batch updates and pair
// results carry.
//
// A Value is plain data owned by one holder at a time and, like a Key,
// trivially relocatable. Layout: one payload word and one meta word whose
// bits 0-2 hold the kind. Strings keep their length in bits 3-63 of the meta
// word and live inline up to 8 bytes (unused bytes zero) or in a heap block.
// A held object (kind 6) keeps the object pointer in the payload word and the
// address of its store's OperationGuard in the meta word (guards are 8-byte
// aligned, so the kind bits stay free).
//
// The one Python reference a held object carries is owned by the Value;
// destroying it goes through release_held_object (operation_guard.h), which
// defers the decrement while an operation on the store is inside.
#ifndef VELLUMKEEP_ENGINE_COMMON_VALUE_H
#define VELLUMKEEP_ENGINE_COMMON_VALUE_H

#include <cstddef>
#include <cstdint>

#include "engine/common/key.h"
#include "engine/common/status.h"

namespace vk {

struct OperationGuard;

enum ValueKind : std::uint64_t {
  value_kind_int = 0,
  value_kind_uint = 1,
  value_kind_double = 2,
  value_kind_bool = 3,
  value_kind_str = 4,
  value_kind_bytes = 5,
  value_kind_held = 6,
};

struct Value {
  union {
    std::int64_t i;
    std::uint64_t u;
    double d;
    bool b;
    char* heap;
    char inline_bytes[inline_string_capacity];
    void* object;
  } payload;
  std::uint64_t meta;
};

inline std::uint64_t value_kind(const Value& v) noexcept { return v.meta & 7u; }
inline bool value_is_string(const Value& v) noexcept {
  const std::uint64_t k = value_kind(v);
  return k == value_kind_str || k == value_kind_bytes;
}
inline std::size_t value_length(const Value& v) noexcept {
  return value_is_string(v) ? static_cast<std::size_t>(v.meta >> 3) : 0;
}
inline const char* value_bytes(const Value& v) noexcept {
  return value_length(v) > inline_string_capacity ? v.payload.heap
                                                   : v.payload.inline_bytes;
}
inline void* held_object(const Value& v) noexcept {
  return value_kind(v) == value_kind_held ? v.payload.object : nullptr;
}
inline OperationGuard* held_guard(const Value& v) noexcept {
  return value_kind(v) == value_kind_held
             ? reinterpret_cast<OperationGuard*>(v.meta & ~std::uint64_t{7})
             : nullptr;
}

// The signed integer 0.
inline Value default_construct_value() noexcept { return Value{{0}, 0}; }
inline Value make_int64_variant(std::int64_t v) noexcept {
  Value r;
  r.payload.i = v;
  r.meta = value_kind_int;
  return r;
}
inline Value make_uint64_variant(std::uint64_t v) noexcept {
  Value r;
  r.payload.u = v;
  r.meta = value_kind_uint;
  return r;
}
inline Value make_double_variant(double v) noexcept {
  Value r;
  r.payload.u = 0;
  r.payload.d = v;
  r.meta = value_kind_double;
  return r;
}
inline Value make_bool_variant(bool v) noexcept {
  Value r;
  r.payload.u = 0;
  r.payload.b = v;
  r.meta = value_kind_bool;
  return r;
}
// Takes over one strong reference to object; guard may be null.
inline Value make_held_object(void* object, OperationGuard* guard) noexcept {
  Value r;
  r.payload.object = object;
  r.meta = reinterpret_cast<std::uint64_t>(guard) | value_kind_held;
  return r;
}
// Copies len bytes into a new string value of kind 4 or 5; 12 leaves *out
// untouched.
Status make_string_value(std::uint64_t kind, const char* bytes, std::size_t len,
                         Value* out) noexcept;

// Deep copy into raw storage: strings copied, a held object gains one
// reference and keeps its guard. 12 when string storage cannot be had.
Status copy_value_slow(Value* dst, const Value& src) noexcept;
inline Status copy_construct_value(Value* dst, const Value& src) noexcept {
  if (value_kind(src) < value_kind_str) {  // scalars: a bytewise copy
    *dst = src;
    return success_k;
  }
  return copy_value_slow(dst, src);
}
// Takes src over: strings leave the empty string of their kind behind, a held
// object leaves no object and no guard (so the reference count is unchanged).
inline void move_construct_value(Value* dst, Value& src) noexcept {
  *dst = src;
  if (value_is_string(src)) {
    src.payload.u = 0;
    src.meta = value_kind(src);
  } else if (value_kind(src) == value_kind_held) {
    src.payload.object = nullptr;
    src.meta = value_kind_held;
  }
}
// Strings freed (leaving the empty string), held objects released through
// their guard; scalars need nothing.
void destroy_value_slow(Value& v) noexcept;
inline void destroy_value(Value& v) noexcept {
  if (value_kind(v) >= value_kind_str) destroy_value_slow(v);
}
inline void move_assign_value(Value& dst, Value& src) noexcept {
  if (&dst == &src) return;
  destroy_value(dst);
  move_construct_value(&dst, src);
}

struct KeyValuePair {
  Key key;
  Value value;
};

inline void destroy_pair(KeyValuePair& p) noexcept {
  destroy_value(p.value);
  destroy_key(p.key);
}
// A pair built from a key alone (the set form of pair results) carries the
// signed integer 0.
inline KeyValuePair make_pair_from_key(Key& key) noexcept {
  KeyValuePair p;
  move_construct_key(&p.key, key);
  p.value = default_construct_value();
  return p;
}

}  // namespace vk

#endif
