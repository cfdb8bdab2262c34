// Keys: the four layouts' orders, FNV-1a hashing, equality across kinds, and
// copy/move/destroy of inline (<= 8 bytes) and heap strings.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/common/key.h"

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

TEST(Keys, HashIsFnv1aOverStringBytesWithoutTheKind) {
  const struct {
    std::string bytes;
    std::uint64_t hash;
  } vectors[] = {
      {"", 0xcbf29ce484222325ull},
      {"a", 0xaf63dc4c8601ec8cull},
      {"foobar", 0x85944171f73967e8ull},
  };
  for (const auto& v : vectors) {
    for (std::uint64_t kind : {key_kind_str, key_kind_bytes}) {
      SCOPED_TRACE(std::string(kind_name(kind)) + " " + ::testing::PrintToString(v.bytes));
      Key k = string_key(kind, v.bytes);
      EXPECT_EQ(hash_key(k), v.hash);
      destroy_key(k);
    }
  }
  // Heap strings hash their bytes, zero bytes included, the same in both kinds.
  const std::string long_bytes = "a long key\0with a zero byte"s;
  Key s = string_key(key_kind_str, long_bytes);
  Key b = string_key(key_kind_bytes, long_bytes);
  EXPECT_EQ(hash_key(s), fnv1a(long_bytes.data(), long_bytes.size()));
  EXPECT_EQ(hash_key(s), hash_key(b));
  EXPECT_FALSE(key_equal(s, b));
  destroy_key(s);
  destroy_key(b);
}

TEST(Keys, IntegerHashIsOverEightLittleEndianBytes) {
  const unsigned char five[8] = {5, 0, 0, 0, 0, 0, 0, 0};
  const unsigned char mixed[8] = {8, 7, 6, 5, 4, 3, 2, 1};
  const unsigned char minus_one[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(hash_key(make_int_key(5)), fnv1a(five, 8));
  EXPECT_EQ(hash_key(make_int_key(0x0102030405060708)), fnv1a(mixed, 8));
  EXPECT_EQ(hash_key(make_int_key(-1)), fnv1a(minus_one, 8));
  EXPECT_EQ(hash_key(make_uint_key(UINT64_MAX)), fnv1a(minus_one, 8));

  // Same hash, different kinds: never equal.
  EXPECT_EQ(hash_key(make_int_key(5)), hash_key(make_uint_key(5)));
  EXPECT_FALSE(key_equal(make_int_key(5), make_uint_key(5)));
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
      EXPECT_EQ(hash_key(b), fnv1a(other.data(), other.size()));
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
