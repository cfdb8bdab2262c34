// Batch updates: every pair or member is converted first, with the
// interpreter lock held, and only then handed to one put_batch / add_batch
// call, which lands the whole batch as one unit. A bad element therefore
// raises before the engine is reached and leaves the store untouched.
//
// Thread-safety: entered with the interpreter lock held; released only
// around the batch slot call, under the interpreter-lock rule. Python code
// run while converted records are owned (reading a pair, dropping the
// argument's snapshot) goes through interpreter_lock.h: the owners' cleanup
// must not run if the interpreter ends the thread there at exit.
#include "module/store_object.h"

#include "module/conversion.h"
#include "module/interpreter_lock.h"
#include "module/status_mapping.h"

namespace vkpy {

namespace {

const char pairs_message[] = "update() needs a mapping or an iterable of pairs";

// The items of a map update's argument: mapping items when it has "keys"
// (through items() where it has one), else the argument itself.
PyObject* update_items(PyObject* other) {
  PyObject* keys = nullptr;
  const int found = PyObject_GetOptionalAttrString(other, "keys", &keys);
  if (found < 0) return nullptr;
  if (found == 0) return Py_NewRef(other);
  PyObject* items = nullptr;
  const int has_items = PyDict_Check(other) ? 1 : PyObject_GetOptionalAttrString(other, "items", &items);
  Py_XDECREF(items);
  PyObject* result = nullptr;
  if (has_items > 0) {
    result = PyMapping_Items(other);
  } else if (has_items == 0) {
    result = pairs_by_keys(other, keys);
  }
  Py_DECREF(keys);
  return result;
}

// Converts every element of `seq` (a tuple) into `pairs`; false with an
// exception set at the first bad element.
bool convert_pairs(StoreObject* s, ModuleState* state, PyObject* seq, vk::PairList& pairs) {
  const Py_ssize_t n = PyTuple_GET_SIZE(seq);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* element = PyTuple_GET_ITEM(seq, i);
    PyObject* pair = run_python_code([element] { return stable_sequence(element, pairs_message); });
    if (pair == nullptr) return false;
    const Py_ssize_t len = PyTuple_GET_SIZE(pair);
    if (len != 2) {
      drop_reference(pair);
      PyErr_Format(PyExc_ValueError, "update() needs pairs, got a sequence of length %zd", len);
      return false;
    }
    vk::KeyValuePair p{vk::default_construct_key(), vk::default_construct_value()};
    const bool ok = key_from_python(PyTuple_GET_ITEM(pair, 0), s->layout, &p.key) &&
                    value_from_python(PyTuple_GET_ITEM(pair, 1), s->object_mode, &s->guard,
                                      &p.value);
    drop_reference(pair);
    if (ok) {
      const vk::Status pushed = vk::pair_list_push(pairs, p);
      if (pushed == vk::success_k) continue;
      raise_status(state, pushed, nullptr);
    }
    vk::destroy_pair(p);
    return false;
  }
  return true;
}

}  // namespace

PyObject* map_update(PyObject* self, PyObject* other) {
  StoreObject* s = as_store(self);
  ModuleState* state = module_state_of(self);
  if (state == nullptr) return nullptr;
  PyObject* items = update_items(other);
  if (items == nullptr) return nullptr;
  PyObject* seq = stable_sequence(items, pairs_message);
  Py_DECREF(items);
  if (seq == nullptr) return nullptr;

  vk::Status status;
  {
    OwnedArray<vk::KeyValuePair> pairs;
    const vk::Status reserved =
        vk::array_reserve(pairs.array, static_cast<std::uint64_t>(PyTuple_GET_SIZE(seq)));
    if (reserved != vk::success_k) {
      drop_reference(seq);
      raise_status(state, reserved, nullptr);
      return nullptr;
    }
    const bool converted = convert_pairs(s, state, seq, pairs.array);
    drop_reference(seq);
    if (!converted) return nullptr;
    status = run_store_slot(s, [&] {
      return s->ops->put_batch(&s->guard, s->handle, pairs.array.data, pairs.array.size);
    });
  }
  if (raise_status(state, status, nullptr) != 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* set_update(PyObject* self, PyObject* other) {
  StoreObject* s = as_store(self);
  ModuleState* state = module_state_of(self);
  if (state == nullptr) return nullptr;
  PyObject* seq = stable_sequence(other, "update() needs an iterable of members");
  if (seq == nullptr) return nullptr;

  vk::Status status;
  {
    OwnedArray<vk::Key> keys;
    const Py_ssize_t n = PyTuple_GET_SIZE(seq);
    const vk::Status reserved = vk::key_list_reserve(keys.array, static_cast<std::uint64_t>(n));
    if (reserved != vk::success_k) {
      drop_reference(seq);
      raise_status(state, reserved, nullptr);
      return nullptr;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
      vk::Key k = vk::default_construct_key();
      if (!key_from_python(PyTuple_GET_ITEM(seq, i), s->layout, &k)) {
        drop_reference(seq);
        return nullptr;
      }
      const vk::Status pushed = vk::key_list_push(keys.array, k);
      if (pushed != vk::success_k) {
        vk::destroy_key(k);
        drop_reference(seq);
        raise_status(state, pushed, nullptr);
        return nullptr;
      }
    }
    drop_reference(seq);
    status = run_store_slot(
        s, [&] { return s->ops->add_batch(&s->guard, s->handle, keys.array.data, keys.array.size); });
  }
  if (raise_status(state, status, nullptr) != 0) return nullptr;
  Py_RETURN_NONE;
}

const char map_update_doc[] =
    "update(other, /)\n\nApply every pair of a mapping or an iterable of pairs.\n\nThe batch "
    "lands as one unit: the store stages it and commits it once, so a\nfailure part-way "
    "leaves nothing applied. This is stronger than dict, which\napplies pairs one at a "
    "time.\n\nRaises:\n  TypeError: If other is neither a mapping nor an iterable of pairs, "
    "or a\n    key or value in it is not one this store can hold.\n  ValueError: If an "
    "element of other is not a pair.\n";

const char set_update_doc[] =
    "update(other, /)\n\nAdd every member of an iterable.\n\nThe batch lands as one unit: the "
    "store stages it and commits it once, so a\nfailure part-way leaves nothing applied. "
    "This is stronger than set, which\nadds members one at a time.\n\nRaises:\n  TypeError: "
    "If other is not iterable, or a member of it is not of this\n    set's key type.\n";

}  // namespace vkpy
