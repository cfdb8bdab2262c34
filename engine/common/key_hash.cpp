#include "engine/common/key_hash.h"

#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>

#if defined(__unix__) || defined(__APPLE__)
#include <fcntl.h>
#include <unistd.h>
#endif
#if defined(__linux__) && __has_include(<sys/random.h>)
#include <sys/random.h>
#define VELLUMKEEP_HAVE_GETRANDOM 1
#endif

namespace vk {

namespace {

inline std::uint64_t rotl(std::uint64_t x, int b) noexcept { return std::rotl(x, b); }

// Message words are little-endian whatever the machine.
inline std::uint64_t load_le64(const unsigned char* p) noexcept {
  std::uint64_t w;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&w, p, sizeof w);
  } else {
    w = 0;
    for (int i = 7; i >= 0; --i) w = (w << 8) | p[i];
  }
  return w;
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() noexcept {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
};

template <int CompressionRounds, int FinalizationRounds>
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, const void* bytes,
                      std::size_t len) noexcept {
  SipState s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull,
             k0 ^ 0x6c7967656e657261ull, k1 ^ 0x7465646279746573ull};
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  auto compress = [&s](std::uint64_t m) noexcept {
    s.v3 ^= m;
    for (int i = 0; i < CompressionRounds; ++i) s.round();
    s.v0 ^= m;
  };

  const std::size_t whole = len & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) compress(load_le64(p + i));

  // The last block: the remaining bytes, and the length's low byte on top.
  std::uint64_t last = static_cast<std::uint64_t>(len & 0xff) << 56;
  for (std::size_t i = len - whole; i > 0; --i) {
    last |= static_cast<std::uint64_t>(p[whole + i - 1]) << (8 * (i - 1));
  }
  compress(last);

  s.v2 ^= 0xff;
  for (int i = 0; i < FinalizationRounds; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// SplitMix64's finaliser: a bijection whose every output bit depends on
// every input bit, to fold the environment's values into a secret.
inline std::uint64_t mix64(std::uint64_t x) noexcept {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

#if defined(__unix__) || defined(__APPLE__)
bool read_fully(int fd, unsigned char* out, std::size_t len) noexcept {
  while (len > 0) {
    const ssize_t n = ::read(fd, out, len);
    if (n > 0) {
      out += n;
      len -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}
#endif

}  // namespace

std::uint64_t siphash_1_3(std::uint64_t k0, std::uint64_t k1, const void* bytes,
                          std::size_t len) noexcept {
  return siphash<1, 3>(k0, k1, bytes, len);
}

std::uint64_t siphash_2_4(std::uint64_t k0, std::uint64_t k1, const void* bytes,
                          std::size_t len) noexcept {
  return siphash<2, 4>(k0, k1, bytes, len);
}

HashSecret make_hash_secret(std::uint64_t k0, std::uint64_t k1) noexcept {
  HashSecret s;
  s.k0 = k0;
  s.k1 = k1;
  // Each integer constant is the SipHash-2-4 of its own one-byte label.
  for (unsigned char i = 0; i < 2; ++i) {
    const unsigned char xor_label = i;
    const unsigned char multiplier_label = static_cast<unsigned char>(0x80 | i);
    s.word_xor[i] = siphash_2_4(k0, k1, &xor_label, 1);
    s.word_multiplier[i] = siphash_2_4(k0, k1, &multiplier_label, 1) | 1u;
  }
  return s;
}

bool os_random_bytes(void* out, std::size_t len) noexcept {
  unsigned char* p = static_cast<unsigned char*>(out);
#if defined(VELLUMKEEP_HAVE_GETRANDOM)
  {
    std::size_t got = 0;
    while (got < len) {
      const ssize_t n = ::getrandom(p + got, len - got, 0);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // no getrandom (old kernel, seccomp): try the device
      }
    }
    if (got == len) return true;
  }
#endif
#if defined(__unix__) || defined(__APPLE__)
  int fd;
  do {
    fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  const bool ok = read_fully(fd, p, len);
  ::close(fd);
  return ok;
#else
  (void)p;
  (void)len;
  return false;
#endif
}

HashSecret environment_hash_secret() noexcept {
  static std::atomic<std::uint64_t> calls{0};
  const std::uint64_t count = calls.fetch_add(1, std::memory_order_relaxed);
  const int local = 0;
  std::uint64_t values[] = {
      static_cast<std::uint64_t>(
          std::chrono::system_clock::now().time_since_epoch().count()),
      static_cast<std::uint64_t>(
          std::chrono::steady_clock::now().time_since_epoch().count()),
#if defined(__unix__) || defined(__APPLE__)
      static_cast<std::uint64_t>(::getpid()),
#endif
      // Stack and code addresses differ between runs under ASLR.
      static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&local)),
      static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&environment_hash_secret)),
      count,
  };
  std::uint64_t k0 = 0x243f6a8885a308d3ull;
  std::uint64_t k1 = 0x13198a2e03707344ull;
  for (std::uint64_t v : values) {
    k0 = mix64(k0 ^ v);
    k1 = mix64(k1 + k0);
  }
  return make_hash_secret(k0, k1);
}

HashSecret draw_hash_secret() noexcept {
  unsigned char key[16];
  if (!os_random_bytes(key, sizeof key)) return environment_hash_secret();
  return make_hash_secret(load_le64(key), load_le64(key + 8));
}

}  // namespace vk
