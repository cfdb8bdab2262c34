// Keys and values for store tests, and their text for comparisons. Strings
// are made long enough to live on the heap, so ASan sees every copy and
// free.
#ifndef VELLUMKEEP_TESTS_ENGINE_STORE_TEST_TEXT_H
#define VELLUMKEEP_TESTS_ENGINE_STORE_TEST_TEXT_H

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "engine/common/key.h"
#include "engine/common/value.h"

namespace vk::test {

inline std::string long_text(const std::string& s) { return s + std::string(24, '.'); }

inline Key str_key(const std::string& s) {
  Key k;
  EXPECT_EQ(make_string_key(key_kind_str, s.data(), s.size(), &k), success_k);
  return k;
}
inline Key long_key(int i) { return str_key(long_text("key-" + std::to_string(i))); }
inline Value str_value(const std::string& s) {
  Value v;
  EXPECT_EQ(make_string_value(value_kind_str, s.data(), s.size(), &v), success_k);
  return v;
}
inline Value long_value(const std::string& s) { return str_value(long_text(s)); }

inline std::string key_text(const Key& k) {
  if (key_is_string(k)) return std::string(key_bytes(k), key_length(k));
  return "#" + std::to_string(k.payload.i);
}
inline std::string value_text(const Value& v) {
  switch (value_kind(v)) {
    case value_kind_str:
    case value_kind_bytes: return std::string(value_bytes(v), value_length(v));
    case value_kind_held: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "obj:%p", v.payload.object);
      return buf;
    }
    default: return "#" + std::to_string(v.payload.i);
  }
}

}  // namespace vk::test

#endif
