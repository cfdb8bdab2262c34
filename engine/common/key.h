// Keys of every store, the four key layouts that fix a store's key kind and
// order, and the hash and equality that the hash engine and partition
// routing use.
//
// A Key is plain data owned by one holder at a time; it carries no lock. It
// is trivially relocatable: moving its bytes to another address and
// forgetting the source is a valid move, which the tables and arrays rely on.
//
// Representation: one payload word and one meta word. The meta word holds the
// kind in bits 0-2, for the string kinds the byte length in bits 3-42, and,
// on a key a hash table has placed, a hash tag in bits 43-62 with bit 63 set
// (key_set_tag). The tag is a function of the key's bytes, so a copy keeps a
// correct one; equality ignores it.
// Strings of at most 8 bytes live inline in the payload word with the unused
// bytes zero, so equal short strings have equal words; longer strings own a
// heap block from engine_alloc that the payload word points at.
#ifndef VELLUMKEEP_ENGINE_COMMON_KEY_H
#define VELLUMKEEP_ENGINE_COMMON_KEY_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/common/key_hash.h"
#include "engine/common/status.h"

namespace vk {

enum KeyKind : std::uint64_t {
  key_kind_int = 0,
  key_kind_uint = 1,
  key_kind_str = 2,
  key_kind_bytes = 3,
};

inline constexpr std::size_t inline_string_capacity = 8;

struct Key {
  union {
    std::int64_t i;
    std::uint64_t u;
    char* heap;
    char inline_bytes[inline_string_capacity];
  } payload;
  std::uint64_t meta;
};

// The payload as one word, whichever member last wrote it. Reading another
// union member than the one written is undefined in C++; copying the bytes
// is not, and compiles to the same single load.
static_assert(sizeof(Key::payload) == sizeof(std::uint64_t));
inline std::uint64_t key_payload_word(const Key& k) noexcept {
  std::uint64_t word;
  std::memcpy(&word, &k.payload, sizeof word);
  return word;
}

// The signed integer 0.
inline Key default_construct_key() noexcept { return Key{{0}, 0}; }

// The longest string key: its length shares the meta word with the kind and
// the hash tag.
inline constexpr std::size_t max_key_length = (std::size_t{1} << 40) - 1;
inline constexpr std::uint64_t key_identity_mask = (std::uint64_t{1} << 43) - 1;
inline constexpr unsigned key_tag_shift = 43;
inline constexpr std::uint64_t key_tag_bits = (std::uint64_t{1} << 20) - 1;
inline constexpr std::uint64_t key_tagged_bit = std::uint64_t{1} << 63;

inline std::uint64_t key_kind(const Key& k) noexcept { return k.meta & 7u; }
inline bool key_is_string(const Key& k) noexcept { return key_kind(k) >= key_kind_str; }
// Byte length of a string key; 0 for integers.
inline std::size_t key_length(const Key& k) noexcept {
  return static_cast<std::size_t>((k.meta & key_identity_mask) >> 3);
}
inline const char* key_bytes(const Key& k) noexcept {
  return key_length(k) > inline_string_capacity ? k.payload.heap
                                                 : k.payload.inline_bytes;
}

inline Key make_int_key(std::int64_t v) noexcept {
  Key k;
  k.payload.i = v;
  k.meta = key_kind_int;
  return k;
}
inline Key make_uint_key(std::uint64_t v) noexcept {
  Key k;
  k.payload.u = v;
  k.meta = key_kind_uint;
  return k;
}
// The empty string of a string kind.
inline Key make_empty_string_key(std::uint64_t kind) noexcept {
  Key k;
  k.payload.u = 0;
  k.meta = kind;
  return k;
}
// Copies len bytes into a new string key of kind 2 or 3. On failure (12) *out
// is left untouched.
Status make_string_key(std::uint64_t kind, const char* bytes, std::size_t len,
                       Key* out) noexcept;

// Deep copy into raw storage; 12 when string storage cannot be had (then
// nothing is constructed).
Status copy_construct_key(Key* dst, const Key& src) noexcept;
// Same kind and inline: assigned in place; otherwise the old payload is
// destroyed after the copy succeeded. 12 leaves dst untouched.
Status copy_assign_key(Key& dst, const Key& src) noexcept;
// Takes src over; a string source is left as the empty string of its kind.
inline void move_construct_key(Key* dst, Key& src) noexcept {
  *dst = src;
  if (key_is_string(src)) src = make_empty_string_key(key_kind(src));
}
void destroy_key(Key& k) noexcept;
inline void move_assign_key(Key& dst, Key& src) noexcept {
  if (&dst == &src) return;
  destroy_key(dst);
  move_construct_key(&dst, src);
}

// Keyed under the process's secret (key_hash.h): SipHash-1-3 over the bytes
// of a string key, a keyed multiply-fold of an integer key's payload word.
// The kind is not mixed in, so an int and a uint key of the same bits hash
// alike; equality still tells them apart.
inline std::uint64_t hash_key(const Key& k) noexcept {
  const HashSecret& secret = process_hash_secret();
  if (!key_is_string(k)) return keyed_word_hash(secret, key_payload_word(k));
  return keyed_bytes_hash(secret, key_bytes(k), key_length(k));
}

// Equal kinds and equal integers, or equal length and bytes.
inline bool key_equal(const Key& a, const Key& b) noexcept {
  if (((a.meta ^ b.meta) & key_identity_mask) != 0) return false;
  if (key_length(a) <= inline_string_capacity) {
    return key_payload_word(a) == key_payload_word(b);
  }
  return std::memcmp(a.payload.heap, b.payload.heap, key_length(a)) == 0;
}

// Hash tags: a table stores the low bits of a placed key's hash in its meta
// word, so probes pass over most other keys without comparing their bytes
// and growth finds small tables' home slots without hashing again. A key
// without a tag is simply compared in full.
inline void key_set_tag(Key& k, std::uint64_t hash) noexcept {
  k.meta = (k.meta & key_identity_mask) | key_tagged_bit | ((hash & key_tag_bits) << key_tag_shift);
}
inline bool key_has_tag(const Key& k) noexcept { return (k.meta & key_tagged_bit) != 0; }
// The hash bits the tag holds (valid only when key_has_tag).
inline std::uint64_t key_tag(const Key& k) noexcept {
  return (k.meta >> key_tag_shift) & key_tag_bits;
}
// Whether the tag alone proves k differs from a key whose hash is `hash`.
inline bool key_tag_rejects(const Key& k, std::uint64_t hash) noexcept {
  return key_has_tag(k) && key_tag(k) != (hash & key_tag_bits);
}

bool int_key_less(const Key& a, const Key& b) noexcept;
bool uint_key_less(const Key& a, const Key& b) noexcept;
bool str_key_less(const Key& a, const Key& b) noexcept;
bool bytes_key_less(const Key& a, const Key& b) noexcept;

using KeyLess = bool (*)(const Key&, const Key&) noexcept;

// The order of a store's keys, for the hot loops of the trees: the integer
// layouts are compared inline, where a call through `less` for each step of
// a descent would cost more than the comparison itself; other layouts go
// through `less`.
inline bool key_less(KeyLess less, const Key& a, const Key& b) noexcept {
  if (less == &int_key_less) return a.payload.i < b.payload.i;
  if (less == &uint_key_less) return a.payload.u < b.payload.u;
  return less(a, b);
}

// <0, 0 or >0 as a orders before, like or after b.
inline int key_order(KeyLess less, const Key& a, const Key& b) noexcept {
  if (less == &int_key_less) return (a.payload.i > b.payload.i) - (a.payload.i < b.payload.i);
  if (less == &uint_key_less) return (a.payload.u > b.payload.u) - (a.payload.u < b.payload.u);
  if (less(a, b)) return -1;
  return less(b, a) ? 1 : 0;
}

struct KeyLayout {
  std::uint64_t kind;
  const char* name;
  KeyLess less;
};

// The four layouts, in the order 'str', 'bytes', 'int', 'uint'.
extern const KeyLayout key_layouts[4];
// The layout admitting keys of the given kind.
const KeyLayout* key_layout_for_kind(std::uint64_t kind) noexcept;

}  // namespace vk

#endif
