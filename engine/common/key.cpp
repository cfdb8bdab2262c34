#include "engine/common/key.h"

#include "engine/common/memory.h"

namespace vk {

namespace {

inline std::uint64_t string_meta(std::uint64_t kind, std::size_t len) noexcept {
  return (static_cast<std::uint64_t>(len) << 3) | kind;
}

// Byte order of two string keys: unsigned bytes over the common prefix, then
// the shorter first.
bool string_less(const Key& a, const Key& b) noexcept {
  const std::size_t la = key_length(a);
  const std::size_t lb = key_length(b);
  const std::size_t n = la < lb ? la : lb;
  if (n != 0) {
    const int c = std::memcmp(key_bytes(a), key_bytes(b), n);
    if (c != 0) return c < 0;
  }
  return la < lb;
}

}  // namespace

Status make_string_key(std::uint64_t kind, const char* bytes, std::size_t len,
                       Key* out) noexcept {
  // The length shares the meta word with the kind.
  if (len > max_key_length) return out_of_memory_heap_k;
  Key k;
  k.payload.u = 0;
  k.meta = string_meta(kind, len);
  if (len <= inline_string_capacity) {
    if (len != 0) std::memcpy(k.payload.inline_bytes, bytes, len);
  } else {
    char* block = static_cast<char*>(engine_alloc(len));
    if (block == nullptr) return out_of_memory_heap_k;
    std::memcpy(block, bytes, len);
    k.payload.heap = block;
  }
  *out = k;
  return success_k;
}

Status copy_construct_key(Key* dst, const Key& src) noexcept {
  if (key_length(src) <= inline_string_capacity) {
    *dst = src;
    return success_k;
  }
  return make_string_key(key_kind(src), src.payload.heap, key_length(src), dst);
}

Status copy_assign_key(Key& dst, const Key& src) noexcept {
  if (&dst == &src) return success_k;
  Key copy;
  const Status s = copy_construct_key(&copy, src);
  if (s != success_k) return s;
  destroy_key(dst);
  dst = copy;
  return success_k;
}

void destroy_key(Key& k) noexcept {
  if (!key_is_string(k)) return;
  if (key_length(k) > inline_string_capacity) engine_free(k.payload.heap);
  k = make_empty_string_key(key_kind(k));
}

bool int_key_less(const Key& a, const Key& b) noexcept {
  return a.payload.i < b.payload.i;
}
bool uint_key_less(const Key& a, const Key& b) noexcept {
  return a.payload.u < b.payload.u;
}
bool str_key_less(const Key& a, const Key& b) noexcept { return string_less(a, b); }
bool bytes_key_less(const Key& a, const Key& b) noexcept { return string_less(a, b); }

const KeyLayout key_layouts[4] = {
    {key_kind_str, "str", &str_key_less},
    {key_kind_bytes, "bytes", &bytes_key_less},
    {key_kind_int, "int", &int_key_less},
    {key_kind_uint, "uint", &uint_key_less},
};

const KeyLayout* key_layout_for_kind(std::uint64_t kind) noexcept {
  for (const KeyLayout& layout : key_layouts) {
    if (layout.kind == kind) return &layout;
  }
  return nullptr;
}

}  // namespace vk
