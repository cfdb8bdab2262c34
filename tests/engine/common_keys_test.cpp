// Keys: the four layouts' orders, the keyed hash (SipHash for strings, a
// keyed fold for integers, one secret per process), equality across kinds,
// and copy/move/destroy of inline (<= 8 bytes) and heap strings.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/key.h"
#include "engine/common/key_hash.h"
#include "tests/engine/watchdog.h"

namespace vk {
namespace {

using namespace std::string_literals;

Key string_key(std::uint64_t kind, std::string_view s) {
  Key k = default_construct_key();
  EXPECT_EQ(make_string_key(kind, s.data(), s.size(), &k), success_k);
  return k;
}

std::string_view bytes_of(const Key& k) { return {key_bytes(k), key_length(k)}; }

const char* kind_name(std::uint64_t kind) { return key_layout_for_kind(kind)->name; }

TEST(Keys, LayoutTableHoldsTheFourLayoutsInOrder) {
  const struct {
    std::uint64_t kind;
    const char* name;
  } expected[] = {{key_kind_str, "str"}, {key_kind_bytes, "bytes"},
                  {key_kind_int, "int"}, {key_kind_uint, "uint"}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(key_layouts[i].kind, expected[i].kind);
    EXPECT_STREQ(key_layouts[i].name, expected[i].name);
    EXPECT_EQ(key_layout_for_kind(expected[i].kind), &key_layouts[i]);
  }
  EXPECT_EQ(key_layout_for_kind(4), nullptr);
}

// Each pair is strictly ordered first < second under both string layouts.
const std::string string_order[][2] = {
    {"", "a"},
    {"a", "ab"},
    {"ab", "b"},
    {"\x7f", "\x80"},          // bytes compare unsigned
    {"a\x7f", "a\xff"},
    {"a\0b"s, "a\0c"s},        // an embedded zero byte does not end the key
    {"a", "a\0"s},             // a proper prefix first, even before a zero byte
    {"abcdefgh", "abcdefgh\0"s},  // inline against heap at the boundary
    {"abcdefghij", "abcdefghik"},
    {"abcdefghij", "abcdefghijk"},
    {"abcdefghijkl", "b"},     // the first difference decides, not the length
};

TEST(Keys, StringLayoutsOrderUnsignedBytesThenShorterFirst) {
  for (std::uint64_t kind : {key_kind_str, key_kind_bytes}) {
    const KeyLess less = key_layout_for_kind(kind)->less;
    for (const auto& c : string_order) {
      SCOPED_TRACE(std::string(kind_name(kind)) + ": " + ::testing::PrintToString(c[0]) +
                   " < " + ::testing::PrintToString(c[1]));
      Key a = string_key(kind, c[0]);
      Key b = string_key(kind, c[1]);
      EXPECT_TRUE(less(a, b));
      EXPECT_FALSE(less(b, a));
      EXPECT_FALSE(less(a, a));
      EXPECT_FALSE(key_equal(a, b));
      destroy_key(a);
      destroy_key(b);
    }
  }
}

TEST(Keys, IntegerLayoutsOrderSignedAndUnsigned) {
  const struct {
    const char* name;
    Key a, b;
  } cases[] = {
      {"int -1 < 0", make_int_key(-1), make_int_key(0)},
      {"int min < -1", make_int_key(INT64_MIN), make_int_key(-1)},
      {"int 0 < max", make_int_key(0), make_int_key(INT64_MAX)},
      {"uint 0 < 2^63", make_uint_key(0), make_uint_key(std::uint64_t{1} << 63)},
      {"uint 2^63-1 < 2^63", make_uint_key(INT64_MAX), make_uint_key(std::uint64_t{1} << 63)},
      {"uint 2^63 < 2^64-1", make_uint_key(std::uint64_t{1} << 63), make_uint_key(UINT64_MAX)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const KeyLess less = key_layout_for_kind(key_kind(c.a))->less;
    EXPECT_TRUE(less(c.a, c.b));
    EXPECT_FALSE(less(c.b, c.a));
    EXPECT_FALSE(less(c.a, c.a));
  }
}

// --- hashing -------------------------------------------------------------------

// The published SipHash key 00 01 .. 0f as little-endian words; the published
// messages are 00 01 .. (n - 1).
constexpr std::uint64_t reference_k0 = 0x0706050403020100ull;
constexpr std::uint64_t reference_k1 = 0x0f0e0d0c0b0a0908ull;

std::array<unsigned char, 64> reference_message() {
  std::array<unsigned char, 64> m{};
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<unsigned char>(i);
  return m;
}

// SipHash-2-4 of the reference messages of length 0 .. 63 under the
// reference key, as the algorithm's authors publish them.
const std::uint64_t siphash_2_4_vectors[64] = {
    0x726fdb47dd0e0e31ull, 0x74f839c593dc67fdull, 0x0d6c8009d9a94f5aull, 0x85676696d7fb7e2dull,
    0xcf2794e0277187b7ull, 0x18765564cd99a68dull, 0xcbc9466e58fee3ceull, 0xab0200f58b01d137ull,
    0x93f5f5799a932462ull, 0x9e0082df0ba9e4b0ull, 0x7a5dbbc594ddb9f3ull, 0xf4b32f46226bada7ull,
    0x751e8fbc860ee5fbull, 0x14ea5627c0843d90ull, 0xf723ca908e7af2eeull, 0xa129ca6149be45e5ull,
    0x3f2acc7f57c29bdbull, 0x699ae9f52cbe4794ull, 0x4bc1b3f0968dd39cull, 0xbb6dc91da77961bdull,
    0xbed65cf21aa2ee98ull, 0xd0f2cbb02e3b67c7ull, 0x93536795e3a33e88ull, 0xa80c038ccd5ccec8ull,
    0xb8ad50c6f649af94ull, 0xbce192de8a85b8eaull, 0x17d835b85bbb15f3ull, 0x2f2e6163076bcfadull,
    0xde4daaaca71dc9a5ull, 0xa6a2506687956571ull, 0xad87a3535c49ef28ull, 0x32d892fad841c342ull,
    0x7127512f72f27cceull, 0xa7f32346f95978e3ull, 0x12e0b01abb051238ull, 0x15e034d40fa197aeull,
    0x314dffbe0815a3b4ull, 0x027990f029623981ull, 0xcadcd4e59ef40c4dull, 0x9abfd8766a33735cull,
    0x0e3ea96b5304a7d0ull, 0xad0c42d6fc585992ull, 0x187306c89bc215a9ull, 0xd4a60abcf3792b95ull,
    0xf935451de4f21df2ull, 0xa9538f0419755787ull, 0xdb9acddff56ca510ull, 0xd06c98cd5c0975ebull,
    0xe612a3cb9ecba951ull, 0xc766e62cfcadaf96ull, 0xee64435a9752fe72ull, 0xa192d576b245165aull,
    0x0a8787bf8ecb74b2ull, 0x81b3e73d20b49b6full, 0x7fa8220ba3b2eceaull, 0x245731c13ca42499ull,
    0xb78dbfaf3a8d83bdull, 0xea1ad565322a1a0bull, 0x60e61c23a3795013ull, 0x6606d7e446282b93ull,
    0x6ca4ecb15c5f91e1ull, 0x9f626da15c9625f3ull, 0xe51b38608ef25f57ull, 0x958a324ceb064572ull,
};

// Every length up to 63 crosses each tail size 0..7 and up to 7 whole words.
TEST(Keys, SipHash24GivesThePublishedOutputs) {
  const auto m = reference_message();
  for (std::size_t n = 0; n < 64; ++n) {
    SCOPED_TRACE("length " + std::to_string(n));
    EXPECT_EQ(siphash_2_4(reference_k0, reference_k1, m.data(), n), siphash_2_4_vectors[n]);
  }
}

// No 1-3 outputs are published. These come from a second, independently
// written implementation of the definition that also reproduces the 2-4
// outputs above; they pin one compression and three finalization rounds.
TEST(Keys, SipHash13RunsOneCompressionAndThreeFinalizationRounds) {
  const struct {
    std::size_t length;
    std::uint64_t hash;
  } pinned[] = {
      {0, 0xabac0158050fc4dcull},  {1, 0xc9f49bf37d57ca93ull},  {7, 0xd3927d989bb11140ull},
      {8, 0x369095118d299a8eull},  {9, 0x25a48eb36c063de4ull},  {15, 0xd320d86d2a519956ull},
      {16, 0xcc4fdd1a7d908b66ull}, {63, 0x9d199062b7bbb3a8ull},
  };
  const auto m = reference_message();
  for (const auto& c : pinned) {
    SCOPED_TRACE("length " + std::to_string(c.length));
    EXPECT_EQ(siphash_1_3(reference_k0, reference_k1, m.data(), c.length), c.hash);
  }
  // The rounds are honoured: at no length do the two variants agree.
  for (std::size_t n = 0; n < 64; ++n) {
    SCOPED_TRACE("length " + std::to_string(n));
    EXPECT_NE(siphash_1_3(reference_k0, reference_k1, m.data(), n), siphash_2_4_vectors[n]);
  }
}

// The result is a function of the message bytes alone: not of their
// alignment, nor of the bytes that follow them in memory.
TEST(Keys, SipHashReadsOnlyTheMessageWhereverItSits) {
  const auto m = reference_message();
  for (std::size_t n = 0; n <= 40; ++n) {
    const std::uint64_t want_13 = siphash_1_3(reference_k0, reference_k1, m.data(), n);
    const std::uint64_t want_24 = siphash_2_4_vectors[n];
    for (std::size_t offset = 1; offset < 8; ++offset) {
      SCOPED_TRACE("length " + std::to_string(n) + " at offset " + std::to_string(offset));
      unsigned char buffer[64 + 16];
      std::memset(buffer, 0xa5, sizeof buffer);
      std::memcpy(buffer + offset, m.data(), n);
      EXPECT_EQ(siphash_1_3(reference_k0, reference_k1, buffer + offset, n), want_13);
      EXPECT_EQ(siphash_2_4(reference_k0, reference_k1, buffer + offset, n), want_24);
    }
  }
}

// Equal keys hash equally whatever buffer they were made from or copied into,
// on both sides of the inline limit and with zero bytes; the hash is
// SipHash-1-3 of the bytes under the process's secret, the kind left out.
TEST(Keys, EqualStringKeysHashAlikeAsSipHash13OfTheirBytes) {
  const HashSecret& secret = process_hash_secret();
  std::string bytes;
  for (std::size_t len = 0; len <= 40; ++len) {
    SCOPED_TRACE("length " + std::to_string(len));
    const std::string same_bytes_elsewhere = bytes;
    Key a = string_key(key_kind_str, bytes);
    Key b = string_key(key_kind_str, same_bytes_elsewhere);
    Key copy;
    ASSERT_EQ(copy_construct_key(&copy, a), success_k);
    Key as_bytes = string_key(key_kind_bytes, bytes);

    const std::uint64_t h = hash_key(a);
    EXPECT_EQ(h, siphash_1_3(secret.k0, secret.k1, bytes.data(), bytes.size()));
    EXPECT_TRUE(key_equal(a, b));
    EXPECT_EQ(hash_key(b), h);
    EXPECT_TRUE(key_equal(a, copy));
    EXPECT_EQ(hash_key(copy), h);
    EXPECT_FALSE(key_equal(a, as_bytes));
    EXPECT_EQ(hash_key(as_bytes), h);

    destroy_key(a);
    destroy_key(b);
    destroy_key(copy);
    destroy_key(as_bytes);
    bytes.push_back(len % 5 == 3 ? '\0' : static_cast<char>('a' + len));
  }
}

TEST(Keys, IntegerHashIsTheKeyedWordHashWithoutTheKind) {
  const HashSecret& secret = process_hash_secret();
  for (std::uint64_t w : {std::uint64_t{0}, std::uint64_t{5}, std::uint64_t{0x0102030405060708},
                          std::uint64_t{1} << 63, UINT64_MAX}) {
    SCOPED_TRACE(w);
    EXPECT_EQ(hash_key(make_uint_key(w)), keyed_word_hash(secret, w));
    // Same bits, different kinds: the same hash, never equal.
    EXPECT_EQ(hash_key(make_int_key(static_cast<std::int64_t>(w))), hash_key(make_uint_key(w)));
    EXPECT_FALSE(key_equal(make_int_key(static_cast<std::int64_t>(w)), make_uint_key(w)));
  }
}

// Fixed secrets, so that the spread tests do not rest on this process's
// draw: the reference key, no bits and all bits set, and two arbitrary keys.
std::vector<HashSecret> fixed_secrets() {
  return {make_hash_secret(reference_k0, reference_k1), make_hash_secret(0, 0),
          make_hash_secret(UINT64_MAX, UINT64_MAX),
          make_hash_secret(0x243f6a8885a308d3ull, 0x13198a2e03707344ull),
          make_hash_secret(0xa4093822299f31d0ull, 0x082efa98ec4e6c89ull)};
}

// 65,536 hashes spread as random ones would be over the 4096 homes of a
// table (h & 4095) and the 16 partitions of a store (h & 15): random hashes
// leave almost no home empty (expected 0.005), put at most about 35 in any
// home (mean 16) and 4096 +- 62 in each partition.
void expect_spread_like_random(const std::vector<std::uint64_t>& hashes) {
  ASSERT_EQ(hashes.size(), 65536u);
  std::vector<int> homes(4096);
  int partitions[16] = {};
  for (std::uint64_t h : hashes) {
    ++homes[h & 4095];
    ++partitions[h & 15];
  }
  const auto empty = std::count(homes.begin(), homes.end(), 0);
  EXPECT_LE(empty, 32);
  EXPECT_LE(*std::max_element(homes.begin(), homes.end()), 64);
  EXPECT_GE(*std::min_element(std::begin(partitions), std::end(partitions)), 3700);
  EXPECT_LE(*std::max_element(std::begin(partitions), std::end(partitions)), 4500);
}

// Integers of the shapes a weak mix sends to few low bits: consecutive ones,
// ones sharing their low 16 bits, ones differing only in their top 16 bits,
// and multiples of a table size.
TEST(Keys, IntegerHashSpreadsStructuredIntegersOverTheLowBits) {
  const struct {
    const char* name;
    std::uint64_t (*make)(std::uint64_t k);
  } shapes[] = {
      {"k", [](std::uint64_t k) { return k; }},
      {"-1 - k", [](std::uint64_t k) { return ~k; }},
      {"k << 16", [](std::uint64_t k) { return k << 16; }},
      {"k << 48", [](std::uint64_t k) { return k << 48; }},
      {"k * 4096 + 7", [](std::uint64_t k) { return k * 4096 + 7; }},
  };
  int s = 0;
  for (const HashSecret& secret : fixed_secrets()) {
    for (const auto& shape : shapes) {
      SCOPED_TRACE("secret " + std::to_string(s) + ", integers " + shape.name);
      std::vector<std::uint64_t> hashes;
      for (std::uint64_t k = 0; k < 65536; ++k) hashes.push_back(keyed_word_hash(secret, shape.make(k)));
      expect_spread_like_random(hashes);
    }
    ++s;
  }
}

// Flipping any one of the 64 bits changes the low 16 bits of the hash; if a
// bit did not reach them, every flip of it would leave them alone (random:
// 1 in 65,536 flips).
TEST(Keys, EveryBitOfAnIntegerReachesTheLowBitsOfItsHash) {
  int s = 0;
  for (const HashSecret& secret : fixed_secrets()) {
    for (int bit = 0; bit < 64; ++bit) {
      SCOPED_TRACE("secret " + std::to_string(s) + ", bit " + std::to_string(bit));
      int unchanged = 0;
      for (std::uint64_t i = 0; i < 256; ++i) {
        for (std::uint64_t x : {i, std::uint64_t{i * 0x9e3779b97f4a7c15ull}}) {
          const std::uint64_t d = keyed_word_hash(secret, x) ^
                                  keyed_word_hash(secret, x ^ (std::uint64_t{1} << bit));
          if ((d & 0xffff) == 0) ++unchanged;
        }
      }
      EXPECT_LE(unchanged, 2);
    }
    ++s;
  }
}

// FNV-1a-64, the unkeyed hash this one replaced: anyone can compute it, and
// so choose keys against it.
std::uint64_t fnv1a_64(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// Distinct keys whose FNV-1a-64 hashes all end in 16 zero bits. Those bits
// of FNV's state depend only on the same bits before each byte, so after any
// prefix a first byte that leaves them below 256 lets a second byte equal
// to them clear them.
std::vector<std::string> fnv_low_bit_colliders(std::size_t n) {
  std::vector<std::string> out;
  for (std::uint64_t i = 0; out.size() < n; ++i) {
    std::string s = "key" + std::to_string(i);
    const std::uint64_t h = fnv1a_64(s);
    for (unsigned b1 = 0; b1 < 256; ++b1) {
      const std::uint64_t low = ((h ^ b1) * 0x100000001b3ull) & 0xffff;
      if (low < 256) {
        s.push_back(static_cast<char>(b1));
        s.push_back(static_cast<char>(low));
        out.push_back(std::move(s));
        break;
      }
    }
  }
  return out;
}

TEST(Keys, StringsCraftedToShareFnvLowBitsSpreadUnderTheKeyedHash) {
  const std::vector<std::string> crafted = fnv_low_bit_colliders(65536);
  for (const std::string& s : crafted) ASSERT_EQ(fnv1a_64(s) & 0xffff, 0u) << s;
  int s = 0;
  for (const HashSecret& secret : fixed_secrets()) {
    SCOPED_TRACE("secret " + std::to_string(s++));
    std::vector<std::uint64_t> hashes;
    for (const std::string& c : crafted) hashes.push_back(keyed_bytes_hash(secret, c.data(), c.size()));
    expect_spread_like_random(hashes);
  }
  // hash_key is the same function under the process's secret.
  for (std::size_t i = 0; i < crafted.size(); i += 4099) {
    Key k = string_key(key_kind_str, crafted[i]);
    EXPECT_EQ(hash_key(k),
              keyed_bytes_hash(process_hash_secret(), crafted[i].data(), crafted[i].size()));
    destroy_key(k);
  }
}

// Two draws agreeing would have chance 2^-128, so agreement means a fixed
// source; the environment's mix must differ per call too.
TEST(Keys, SecretsAreFreshPerDrawAndDeriveTheirIntegerConstants) {
  unsigned char r1[16] = {}, r2[16] = {};
  EXPECT_TRUE(os_random_bytes(r1, sizeof r1));
  EXPECT_TRUE(os_random_bytes(r2, sizeof r2));
  EXPECT_NE(std::memcmp(r1, r2, sizeof r1), 0);
  const HashSecret drawn[] = {draw_hash_secret(), draw_hash_secret()};
  EXPECT_FALSE(drawn[0].k0 == drawn[1].k0 && drawn[0].k1 == drawn[1].k1);
  const HashSecret mixed[] = {environment_hash_secret(), environment_hash_secret()};
  EXPECT_FALSE(mixed[0].k0 == mixed[1].k0 && mixed[0].k1 == mixed[1].k1);

  // The integer constants are a function of the key; the multipliers odd
  // (an even one would drop input bits off the top); and one key bit
  // changes every constant.
  const HashSecret ref = make_hash_secret(reference_k0, reference_k1);
  const HashSecret again = make_hash_secret(reference_k0, reference_k1);
  const HashSecret flipped = make_hash_secret(reference_k0 ^ 1, reference_k1);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ref.word_xor[i], again.word_xor[i]);
    EXPECT_EQ(ref.word_multiplier[i], again.word_multiplier[i]);
    EXPECT_NE(ref.word_xor[i], flipped.word_xor[i]);
    EXPECT_NE(ref.word_multiplier[i], flipped.word_multiplier[i]);
    for (const HashSecret& s : {ref, drawn[0], mixed[0], make_hash_secret(0, 0)}) {
      EXPECT_EQ(s.word_multiplier[i] & 1u, 1u);
    }
  }
  EXPECT_NE(ref.word_xor[0], ref.word_xor[1]);
  EXPECT_NE(ref.word_multiplier[0], ref.word_multiplier[1]);

  // One secret for the whole process.
  EXPECT_EQ(&process_hash_secret(), &process_hash_secret());
}

// Many threads race to the first hash of the process; all must see one
// secret. Returns whether they did.
bool first_hashes_agree() {
  constexpr int threads = 8;
  Key str = string_key(key_kind_str, "a heap string key");
  std::atomic<int> arrived{0};
  const HashSecret* seen[threads] = {};
  std::uint64_t int_hash[threads] = {}, str_hash[threads] = {};
  test::run_threads_with_watchdog(threads, [&](int i) {
    arrived.fetch_add(1);
    test::spin_until([&] { return arrived.load() == threads; });
    int_hash[i] = hash_key(make_int_key(12345));
    str_hash[i] = hash_key(str);
    seen[i] = &process_hash_secret();
  });
  bool agree = true;
  for (int i = 0; i < threads; ++i) {
    agree = agree && seen[i] == seen[0] && int_hash[i] == int_hash[0] && str_hash[i] == str_hash[0];
  }
  agree = agree && int_hash[0] == hash_key(make_int_key(12345)) && str_hash[0] == hash_key(str);
  destroy_key(str);
  return agree;
}

// In a freshly started process, so that the race is for the first use.
TEST(KeysDeathTest, ConcurrentFirstHashesAgreeOnOneSecret) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(first_hashes_agree() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(Keys, EqualityNeedsSameKindLengthAndBytes) {
  const struct {
    const char* name;
    std::uint64_t kind_a;
    std::string a;
    std::uint64_t kind_b;
    std::string b;
    bool equal;
  } cases[] = {
      {"same short", key_kind_str, "abc", key_kind_str, "abc", true},
      {"same long", key_kind_bytes, "abcdefghijkl", key_kind_bytes, "abcdefghijkl", true},
      // "a" and "a\0" share their inline payload word; only the length differs.
      {"trailing zero byte", key_kind_bytes, "a", key_kind_bytes, "a\0"s, false},
      {"after a zero byte", key_kind_str, "a\0b"s, key_kind_str, "a\0c"s, false},
      {"long, last byte", key_kind_str, "abcdefghij", key_kind_str, "abcdefghik", false},
      {"empty str and empty bytes", key_kind_str, "", key_kind_bytes, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Key a = string_key(c.kind_a, c.a);
    Key b = string_key(c.kind_b, c.b);
    EXPECT_EQ(key_equal(a, b), c.equal);
    EXPECT_EQ(key_equal(b, a), c.equal);
    destroy_key(a);
    destroy_key(b);
  }
  EXPECT_FALSE(key_equal(make_int_key(0), make_empty_string_key(key_kind_str)));
  EXPECT_TRUE(key_equal(default_construct_key(), make_int_key(0)));
}

// Equality and hashing of integers and inline strings read the payload as one
// word: a byte anywhere in it must decide, and a string's hash must still be
// over its own bytes alone.
TEST(Keys, EveryByteOfThePayloadWordDecidesEquality) {
  for (int byte = 0; byte < 8; ++byte) {
    SCOPED_TRACE("byte " + std::to_string(byte));
    const std::uint64_t bit = std::uint64_t{1} << (8 * byte);
    EXPECT_FALSE(key_equal(make_int_key(0), make_int_key(static_cast<std::int64_t>(bit))));
    EXPECT_FALSE(key_equal(make_uint_key(bit), make_uint_key(bit << 1)));
  }
  const std::string full = "abcdefgh";
  for (std::size_t len = 1; len <= inline_string_capacity; ++len) {
    const std::string s = full.substr(0, len);
    for (std::size_t pos = 0; pos < len; ++pos) {
      SCOPED_TRACE(::testing::PrintToString(s) + " differing at " + std::to_string(pos));
      std::string other = s;
      other[pos] = '\xff';
      Key a = string_key(key_kind_bytes, s);
      Key same = string_key(key_kind_bytes, s);
      Key b = string_key(key_kind_bytes, other);
      EXPECT_TRUE(key_equal(a, same));
      EXPECT_FALSE(key_equal(a, b));
      EXPECT_EQ(hash_key(b), keyed_bytes_hash(process_hash_secret(), other.data(), other.size()));
    }
  }
}

// Strings on both sides of the inline limit, with and without zero bytes.
const std::string copy_move_strings[] = {
    "", "abc", "abcdefgh", "abcdefghi", "a somewhat longer key\0with a zero"s,
};

TEST(Keys, CopiesAreDeepAndMovesLeaveTheEmptyStringOfTheKind) {
  for (std::uint64_t kind : {key_kind_str, key_kind_bytes}) {
    for (const std::string& s : copy_move_strings) {
      SCOPED_TRACE(std::string(kind_name(kind)) + " " + ::testing::PrintToString(s));
      Key original = string_key(kind, s);

      Key copy;
      ASSERT_EQ(copy_construct_key(&copy, original), success_k);
      EXPECT_TRUE(key_equal(copy, original));
      if (s.size() > inline_string_capacity) {
        EXPECT_NE(key_bytes(copy), key_bytes(original));
      }

      Key moved;
      move_construct_key(&moved, original);
      EXPECT_EQ(bytes_of(moved), s);
      EXPECT_EQ(key_kind(original), kind);
      EXPECT_EQ(key_length(original), 0u);
      EXPECT_TRUE(key_equal(original, make_empty_string_key(kind)));
      destroy_key(original);  // harmless on a moved-from key
      destroy_key(original);

      // The copy outlives the original's storage.
      destroy_key(moved);
      EXPECT_EQ(bytes_of(copy), s);

      // Move-assigning over a heap string frees it (ASan) and empties the source.
      Key target = string_key(kind, "a heap string being replaced");
      move_assign_key(target, copy);
      EXPECT_EQ(bytes_of(target), s);
      EXPECT_EQ(key_length(copy), 0u);
      move_assign_key(target, target);
      EXPECT_EQ(bytes_of(target), s);
      destroy_key(target);
      EXPECT_EQ(key_length(target), 0u);
    }
  }
}

TEST(Keys, CopyAssignAcrossKindsReplacesThePayload) {
  Key k = string_key(key_kind_str, "a heap string of the str kind");
  ASSERT_EQ(copy_assign_key(k, make_int_key(-7)), success_k);
  EXPECT_TRUE(key_equal(k, make_int_key(-7)));

  Key src = string_key(key_kind_bytes, "a heap string of the bytes kind");
  ASSERT_EQ(copy_assign_key(k, src), success_k);
  EXPECT_TRUE(key_equal(k, src));
  EXPECT_NE(key_bytes(k), key_bytes(src));
  ASSERT_EQ(copy_assign_key(k, k), success_k);
  EXPECT_TRUE(key_equal(k, src));
  destroy_key(k);
  destroy_key(src);
}

}  // namespace
}  // namespace vk

namespace vk {
namespace {

// A table's hash tag rides in the meta word: it must change neither what a
// key is (kind, length, bytes, equality, hash) nor survive where it would be
// wrong, and only the tag of another hash may reject a key.
TEST(KeyTags, TagsChangeNothingAKeyIsAndRejectOnlyOtherHashes) {
  const std::string texts[] = {"", "short", "exactly8", "longer than eight bytes"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    Key plain;
    ASSERT_EQ(make_string_key(key_kind_bytes, text.data(), text.size(), &plain), success_k);
    Key tagged;
    ASSERT_EQ(copy_construct_key(&tagged, plain), success_k);
    const std::uint64_t hash = hash_key(plain);
    key_set_tag(tagged, hash);
    EXPECT_TRUE(key_has_tag(tagged));
    EXPECT_EQ(key_kind(tagged), key_kind_bytes);
    EXPECT_EQ(key_length(tagged), text.size());
    EXPECT_EQ(std::string(key_bytes(tagged), key_length(tagged)), text);
    EXPECT_TRUE(key_equal(plain, tagged));
    EXPECT_TRUE(key_equal(tagged, plain));
    EXPECT_EQ(hash_key(tagged), hash);
    EXPECT_FALSE(key_tag_rejects(tagged, hash));
    EXPECT_TRUE(key_tag_rejects(tagged, hash ^ 1));
    EXPECT_FALSE(key_tag_rejects(plain, hash ^ 1)) << "an untagged key is compared in full";
    // A copy carries the same, still correct tag.
    Key copy;
    ASSERT_EQ(copy_construct_key(&copy, tagged), success_k);
    EXPECT_FALSE(key_tag_rejects(copy, hash));
    destroy_key(copy);
    destroy_key(tagged);
    destroy_key(plain);
  }
  Key big;
  const char byte = 'x';
  EXPECT_EQ(make_string_key(key_kind_str, &byte, max_key_length + 1, &big), out_of_memory_heap_k);
}

}  // namespace
}  // namespace vk
