// Keys and values for the ordered-tree tests: heap strings (longer than the
// inline 8 bytes) whose order is the order of the numbers they spell, so
// ASan reports any key or value that a tree leaks or frees twice.
#ifndef VELLUMKEEP_TESTS_ENGINE_ORDERED_TEST_KEYS_H
#define VELLUMKEEP_TESTS_ENGINE_ORDERED_TEST_KEYS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/common/key.h"
#include "engine/common/value.h"

namespace vk::test {

inline Key ord_key(std::int64_t i) {
  char buf[40];
  const int n = std::snprintf(buf, sizeof buf, "ordered-%010lld", static_cast<long long>(i));
  Key k;
  if (make_string_key(key_kind_str, buf, static_cast<std::size_t>(n), &k) != success_k) std::abort();
  return k;
}

inline std::int64_t ord_key_number(const Key& k) {
  return std::strtoll(std::string(key_bytes(k) + 8, key_length(k) - 8).c_str(), nullptr, 10);
}

inline Value ord_value(std::int64_t i) {
  char buf[40];
  const int n = std::snprintf(buf, sizeof buf, "value-%012lld", static_cast<long long>(i));
  Value v;
  if (make_string_value(value_kind_str, buf, static_cast<std::size_t>(n), &v) != success_k) std::abort();
  return v;
}

inline std::int64_t ord_value_number(const Value& v) {
  return std::strtoll(std::string(value_bytes(v) + 6, value_length(v) - 6).c_str(), nullptr, 10);
}

inline constexpr KeyLess ord_less = &str_key_less;

}  // namespace vk::test

#endif
