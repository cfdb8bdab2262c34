// Conversions between Python objects and the engine's Key and Value records,
// and small owners that release converted records when a method returns.
//
// Keys are typed by the store's KeyLayout; values by the store's value mode.
// Errors carry the texts users see when a key or value does not fit.
//
// Thread-safety: every function runs with the interpreter lock held (before
// the caller releases it for an engine call, or after it took it back). The
// owners release their records in their destructors, so they must be
// declared outside any region that releases the interpreter lock.
#ifndef VELLUMKEEP_MODULE_CONVERSION_H_
#define VELLUMKEEP_MODULE_CONVERSION_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "engine/common/growable_array.h"
#include "engine/common/key.h"
#include "engine/common/operation_guard.h"
#include "engine/common/results.h"
#include "engine/common/value.h"

namespace vkpy {

// Converts `object` into a key of `layout`'s kind. On success the previous
// contents of *out are released and replaced; on failure (false, exception
// set) *out is unchanged.
bool key_from_python(PyObject* object, const vk::KeyLayout* layout, vk::Key* out);

// Converts `object` into a value; in object mode (object_mode 1) anything that
// is not a scalar is held by reference together with `guard`. Same ownership
// rules for *out as key_from_python.
bool value_from_python(PyObject* object, std::uint8_t object_mode, vk::OperationGuard* guard,
                       vk::Value* out);

// Copies len bytes into a string key of `kind` (str or bytes), replacing
// *out's contents; false with MemoryError set when memory runs out.
bool utf8_to_key_string(const char* bytes, std::size_t len, std::uint64_t kind, vk::Key* out);

// New references, or null with an exception set.
PyObject* key_to_python(const vk::Key& key);
PyObject* value_to_python(const vk::Value& value);
PyObject* pair_to_python(const vk::Key& key, const vk::Value& value);

inline constexpr int pairs_mode_keys = 0;
inline constexpr int pairs_mode_values = 1;
inline constexpr int pairs_mode_items = 2;
// A list of the array's keys, values or (key, value) tuples, in array order.
PyObject* pairs_to_list(const vk::PairList& pairs, int mode);

// Owners of converted records. Each starts as the signed integer 0, which
// needs no release, and releases whatever it holds when it goes out of
// scope. A slot that takes a record over leaves it empty, so releasing it
// afterwards is harmless.
struct OwnedKey {
  vk::Key key = vk::default_construct_key();
  OwnedKey() = default;
  OwnedKey(const OwnedKey&) = delete;
  OwnedKey& operator=(const OwnedKey&) = delete;
  ~OwnedKey() { vk::destroy_key(key); }
};

struct OwnedValue {
  vk::Value value = vk::default_construct_value();
  OwnedValue() = default;
  OwnedValue(const OwnedValue&) = delete;
  OwnedValue& operator=(const OwnedValue&) = delete;
  ~OwnedValue() { vk::destroy_value(value); }
};

// A ValueResult whose payload (alive only at status 0) is released on exit.
struct OwnedValueResult {
  vk::ValueResult result;
  explicit OwnedValueResult(vk::ValueResult r) : result(r) {}
  OwnedValueResult(const OwnedValueResult&) = delete;
  OwnedValueResult& operator=(const OwnedValueResult&) = delete;
  ~OwnedValueResult() { vk::destroy_value_result(result); }
};

template <class T>
struct OwnedArray {
  vk::GrowableArray<T> array;
  OwnedArray() = default;
  OwnedArray(const OwnedArray&) = delete;
  OwnedArray& operator=(const OwnedArray&) = delete;
  ~OwnedArray() { vk::array_destroy(array); }
};

}  // namespace vkpy

#endif  // VELLUMKEEP_MODULE_CONVERSION_H_
