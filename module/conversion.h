// Conversions between Python objects and the engine's Key and Value records,
// and small owners that release converted records when a method returns.
//
// Keys are typed by the store's KeyLayout; values by the store's value mode.
// Errors carry the texts users see when a key or value does not fit.
//
// Reads that only look a key up (slots taking `const Key&`) convert it into a
// KeyView, which borrows a long string's bytes from the Python object
// instead of copying them; everything a store keeps is converted into an
// owned record.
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

class KeyView;

// Converts `object` into a key of `layout`'s kind the way key_from_python
// does, with the same refusals and messages, but without copying a string's
// bytes: the view points into `object`, which must outlive every use of it.
// On failure (false, exception set) *out is unchanged.
bool key_view_from_python(PyObject* object, const vk::KeyLayout* layout, KeyView* out);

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

// PySequence_Fast (failing with `message`), except that a list comes back
// as a tuple snapshot: converting its elements may run Python code, and
// other threads may change the list meanwhile. New reference or null.
PyObject* stable_sequence(PyObject* object, const char* message);

// The (key, other[key]) pairs of a mapping that has keys() and __getitem__
// but no items(), with `keys_method` its bound keys(). New reference (a list
// of 2-tuples) or null with the exception keys(), iteration or a lookup
// raised.
PyObject* pairs_by_keys(PyObject* other, PyObject* keys_method);

// Whether a record holds anything to release: a string's heap block or a
// held object. Integers and inline strings own nothing, and most keys and
// values are those, so the owners skip the call for them.
inline bool key_owns_storage(const vk::Key& k) noexcept {
  return vk::key_length(k) > vk::inline_string_capacity;
}
inline bool value_owns_storage(const vk::Value& v) noexcept {
  return vk::value_length(v) > vk::inline_string_capacity || vk::held_object(v) != nullptr;
}

// Owners of converted records. Each starts as the signed integer 0, which
// needs no release, and releases whatever it holds when it goes out of
// scope. A slot that takes a record over leaves it empty, so releasing it
// afterwards is harmless.
struct OwnedKey {
  vk::Key key = vk::default_construct_key();
  OwnedKey() = default;
  OwnedKey(const OwnedKey&) = delete;
  OwnedKey& operator=(const OwnedKey&) = delete;
  ~OwnedKey() {
    if (key_owns_storage(key)) vk::destroy_key(key);
  }
};

struct OwnedValue {
  vk::Value value = vk::default_construct_value();
  OwnedValue() = default;
  OwnedValue(const OwnedValue&) = delete;
  OwnedValue& operator=(const OwnedValue&) = delete;
  ~OwnedValue() {
    if (value_owns_storage(value)) vk::destroy_value(value);
  }
};

// A key for lookups only. It has exactly the representation an owned key of
// the same bytes has (integers and strings of up to 8 bytes are copied into
// it, zero-padded), except that a longer string's payload points at the
// Python object's own UTF-8 or bytes buffer, which the view never frees.
// Only `const vk::Key&` leaves it, so it cannot reach a slot that takes a key
// over (those take `Key&`). The caller's argument keeps the object, and with
// it the buffer, alive for the call: str and bytes never change their bytes,
// and a str keeps its UTF-8 form for its whole life once made.
class KeyView {
 public:
  KeyView() = default;
  KeyView(const KeyView&) = delete;
  KeyView& operator=(const KeyView&) = delete;
  ~KeyView() = default;  // borrowed: nothing to release

  const vk::Key& key() const noexcept { return key_; }

 private:
  friend bool key_view_from_python(PyObject* object, const vk::KeyLayout* layout, KeyView* out);
  vk::Key key_ = vk::default_construct_key();
};

// A ValueResult whose payload (alive only at status 0) is released on exit.
struct OwnedValueResult {
  vk::ValueResult result;
  explicit OwnedValueResult(vk::ValueResult r) : result(r) {}
  OwnedValueResult(const OwnedValueResult&) = delete;
  OwnedValueResult& operator=(const OwnedValueResult&) = delete;
  ~OwnedValueResult() {
    if (result.status == vk::success_k && value_owns_storage(result.value)) {
      vk::destroy_value(result.value);
    }
  }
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
