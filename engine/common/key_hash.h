// The keyed hashes behind hash_key: SipHash for string bytes and a keyed
// multiply-fold for integer words, both under one secret drawn per process.
//
// Tables and partition routing take their slots from the low bits of the
// hash. An unkeyed hash lets whoever chooses the keys send all of them to
// one slot; with a secret unknown to them they cannot tell which keys share
// low bits. Every store of the process uses the same secret, so every store
// routes a key the same way.
#ifndef VELLUMKEEP_ENGINE_COMMON_KEY_HASH_H
#define VELLUMKEEP_ENGINE_COMMON_KEY_HASH_H

#include <cstddef>
#include <cstdint>

namespace vk {

struct HashSecret {
  // The 128-bit SipHash key as two little-endian words.
  std::uint64_t k0;
  std::uint64_t k1;
  // Integer words are hashed under constants derived from the SipHash key,
  // not under the key itself: whatever the cheaper integer mix may give away
  // about its constants says nothing about the key that guards strings.
  std::uint64_t word_xor[2];
  std::uint64_t word_multiplier[2];  // odd
};

// A secret for the given SipHash key, with its integer constants derived.
HashSecret make_hash_secret(std::uint64_t k0, std::uint64_t k1) noexcept;

// Fills out with len bytes from the operating system's random source;
// false if none answered.
bool os_random_bytes(void* out, std::size_t len) noexcept;
// A secret mixed from the time, the process id, addresses and a call count:
// guessable with effort, but not fixed, and distinct on every call.
HashSecret environment_hash_secret() noexcept;
// A fresh secret from the operating system, or from the environment if the
// operating system has none to give.
HashSecret draw_hash_secret() noexcept;

// The secret of this process, drawn on first use. Later calls cost a check
// of the initialisation guard; concurrent first calls agree on one draw.
inline const HashSecret& process_hash_secret() noexcept {
  static const HashSecret secret = draw_hash_secret();
  return secret;
}

// SipHash with 1 compression and 3 finalization rounds (the key hash) and
// with 2 and 4 (the published reference parameters, and the derivation of
// the integer constants). 128-bit key k0, k1; 64-bit result.
std::uint64_t siphash_1_3(std::uint64_t k0, std::uint64_t k1, const void* bytes,
                          std::size_t len) noexcept;
std::uint64_t siphash_2_4(std::uint64_t k0, std::uint64_t k1, const void* bytes,
                          std::size_t len) noexcept;

// a * b as 128 bits, halves xored: every bit of both operands reaches the
// low bits of the result, which a plain 64-bit product would not give its
// low bits.
inline std::uint64_t fold_multiply(std::uint64_t a, std::uint64_t b) noexcept {
#if defined(__SIZEOF_INT128__)
  __extension__ using u128 = unsigned __int128;
  const u128 p = static_cast<u128>(a) * b;
  return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
#else
  const std::uint64_t a_lo = a & 0xffffffffu, a_hi = a >> 32;
  const std::uint64_t b_lo = b & 0xffffffffu, b_hi = b >> 32;
  const std::uint64_t ll = a_lo * b_lo, lh = a_lo * b_hi;
  const std::uint64_t hl = a_hi * b_lo, hh = a_hi * b_hi;
  const std::uint64_t mid = (ll >> 32) + (lh & 0xffffffffu) + (hl & 0xffffffffu);
  const std::uint64_t lo = (mid << 32) | (ll & 0xffffffffu);
  const std::uint64_t hi = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
  return lo ^ hi;
#endif
}

// The hash of an integer key's payload word: two keyed folds. One alone
// leaves structured inputs (multiples of a power of two, values differing
// only in their high bits) clustered in the low bits for some multipliers;
// the second fold takes an input the caller can no longer steer.
inline std::uint64_t keyed_word_hash(const HashSecret& s, std::uint64_t word) noexcept {
  const std::uint64_t h = fold_multiply(word ^ s.word_xor[0], s.word_multiplier[0]);
  return fold_multiply(h ^ s.word_xor[1], s.word_multiplier[1]);
}

// The hash of a string key's bytes.
inline std::uint64_t keyed_bytes_hash(const HashSecret& s, const void* bytes,
                                      std::size_t len) noexcept {
  return siphash_1_3(s.k0, s.k1, bytes, len);
}

}  // namespace vk

#endif
