/*
 * Builds, deep-copies and destroys the string and held-object forms of Value; the inline helpers
 * in value.h come here only for kinds at or above value_kind_str, while scalars stay a bytewise
 * copy.
 */
#include "engine/common/value.h"

#include <cstring>

#include "engine/common/host.h"
#include "engine/common/memory.h"
#include "engine/common/operation_guard.h"

namespace vk {

Status make_string_value(std::uint64_t kind, const char* bytes, std::size_t len,
                         Value* out) noexcept {
  // The length must fit bits 3-63 of the meta word; a longer one is refused with 12 and *out is
  // left as it was.
  if (len > (UINT64_MAX >> 3)) return out_of_memory_heap_k;
  Value v;
  v.payload.u = 0;
  v.meta = (static_cast<std::uint64_t>(len) << 3) | kind;
  // A 5-byte string stays inline; the payload was zeroed first, so its 3 unused bytes are zero.
  if (len <= inline_string_capacity) {
    if (len != 0) std::memcpy(v.payload.inline_bytes, bytes, len);
  } else {
    char* block = static_cast<char*>(engine_alloc(len));
    if (block == nullptr) return out_of_memory_heap_k;
    std::memcpy(block, bytes, len);
    v.payload.heap = block;
  }
  *out = v;
  return success_k;
}

Status copy_value_slow(Value* dst, const Value& src) noexcept {
  // Only a heap string needs a fresh block; an inline string is copied bytewise below.
  if (value_is_string(src) && value_length(src) > inline_string_capacity) {
    return make_string_value(value_kind(src), src.payload.heap,
                             value_length(src), dst);
  }
  // The copy shares the object, so it takes one more reference; the guard address in the meta word
  // is copied unchanged.
  if (value_kind(src) == value_kind_held && src.payload.object != nullptr) {
    host_incref(src.payload.object);
  }
  *dst = src;
  return success_k;
}

void destroy_value_slow(Value& v) noexcept {
  const std::uint64_t kind = value_kind(v);
  if (kind == value_kind_held) {
    release_held_object(v);
    return;
  }
  if (kind == value_kind_str || kind == value_kind_bytes) {
    if (value_length(v) > inline_string_capacity) engine_free(v.payload.heap);
    // Leaves the empty string of its kind, so a second destroy frees nothing.
    v.payload.u = 0;
    v.meta = kind;
  }
}

}  // namespace vk
