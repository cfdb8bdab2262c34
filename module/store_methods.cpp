// Single-key store methods: length, membership, item read, assignment and
// deletion, get, pop, setdefault, clear, and the set methods add, discard and
// remove. Each converts its arguments, makes one slot call under the
// interpreter-lock rule (store_object.h), releases the converted records and
// the slot's result, and only then maps the status to an exception.
//
// Slots that only read their key (`const Key&`: lookups, erase, setdefault,
// which copies the key itself when it inserts) get a KeyView of the
// argument, which the argument outlives; put takes its key over and gets an
// owned one.
//
// Thread-safety: entered with the interpreter lock held; it is released only
// inside run_slot / run_store_slot / run_point_slot, around the slot call itself.
#include "module/store_object.h"

#include <cstring>

#include "module/conversion.h"
#include "module/status_mapping.h"

namespace vkpy {

namespace {

// What a value-returning slot call left for the caller: a status, and at
// status 0 the value already converted to Python (null when that failed).
struct ValueOutcome {
  vk::Status status;
  PyObject* object;
};

// Converts a successful result's value while the result is still alive; the
// owner releases the result when the caller's scope ends.
ValueOutcome take_value(OwnedValueResult& r, bool wanted) {
  if (r.result.status != vk::success_k || !wanted) return {r.result.status, nullptr};
  return {vk::success_k, value_to_python(r.result.value)};
}

// The point slots behind the methods, each through its non-blocking form
// first (run_point_slot).
vk::ValueResult call_get(StoreObject* s, const vk::Key& k) {
  take_drain_step(s);
  return run_point_slot(
      s, s->ops->try_get != nullptr, [&] { return s->ops->try_get(point_guard(s), s->handle, k); },
      [&] { return s->ops->get(point_guard(s), s->handle, k); });
}

vk::ValueResult call_erase(StoreObject* s, const vk::Key& k) {
  return run_point_slot(
      s, s->ops->try_erase != nullptr,
      [&] { return s->ops->try_erase(point_guard(s), s->handle, k); },
      [&] { return s->ops->erase(point_guard(s), s->handle, k); });
}

// value is null for sets.
vk::Status call_put(StoreObject* s, vk::Key& k, vk::Value* v) {
  return run_point_slot(
      s, s->ops->try_put != nullptr, [&] { return s->ops->try_put(point_guard(s), s->handle, k, v); },
      [&] { return s->ops->put(point_guard(s), s->handle, k, v); });
}

// Item read shared by subscript and get.
PyObject* read_item(PyObject* self, PyObject* key) {
  StoreObject* s = as_store(self);
  ValueOutcome out;
  {
    KeyView k;
    if (!key_view_from_python(key, s->layout, &k)) return nullptr;
    OwnedValueResult r(call_get(s, k.key()));
    out = take_value(r, true);
  }
  if (out.status == vk::success_k) return out.object;
  ModuleState* state = module_state_of(self);
  if (state == nullptr) return nullptr;
  raise_status(state, out.status, key);
  return nullptr;
}

// A store refuses to be cleared while a transaction still needs what it
// holds: a stamped store while any transaction over it is open (each keeps
// a reader registered until it ends), a monotonic one while a transaction
// has writes staged in it. Say which, and what ends it; other statuses map
// as everywhere else.
int raise_clear_status(StoreObject* s, ModuleState* state, vk::Status status) {
  if (status != vk::operation_not_permitted_k) return raise_status(state, status, nullptr);
  const bool monotonic = std::strcmp(s->ops->isolation, "monotonic_atomic_view") == 0 ||
                         std::strcmp(s->ops->isolation, "read_committed") == 0;
  PyErr_SetString(state->state_error,
                  monotonic ? "a transaction over this store has writes staged in it; commit, "
                              "roll back or reset that transaction before clearing the store"
                            : "a transaction over this store is still open; it must end (leave "
                              "its with block, or be released) before the store can be cleared");
  return -1;
}

}  // namespace

// Slice assignment and deletion. Only the ordered stores can erase a window
// of keys; the hash maps say why they cannot.
int erase_slice(StoreObject* s, ModuleState* state, PyObject* slice, PyObject* value) {
  const bool ordered = (s->ops->kind_word & vk::kind_ordered_bit) != 0;
  if (ordered && !slot_available(s->ops->erase_range, "slice deletion of this store")) return -1;
  if (s->ops->erase_range == nullptr) {
    PyErr_Format(PyExc_TypeError, "%s has no ordering, so it cannot be sliced",
                 short_type_name(Py_TYPE(s)));
    return -1;
  }
  if (value != nullptr) {
    PyErr_SetString(PyExc_TypeError, "a slice of this store cannot be assigned to");
    return -1;
  }
  auto* sl = reinterpret_cast<PySliceObject*>(slice);
  if (sl->step != Py_None) {
    PyErr_SetString(PyExc_ValueError, "a step has no meaning over a range of keys");
    return -1;
  }
  vk::Status status;
  {
    // The slice object holds its bounds for as long as the views are used.
    KeyView start;
    KeyView stop;
    const bool has_start = sl->start != Py_None;
    const bool has_stop = sl->stop != Py_None;
    if (has_start && !key_view_from_python(sl->start, s->layout, &start)) return -1;
    if (has_stop && !key_view_from_python(sl->stop, s->layout, &stop)) return -1;
    status = run_store_slot(s, [&] {
      return s->ops->erase_range(&s->guard, s->handle, has_start ? &start.key() : nullptr,
                                 has_stop ? &stop.key() : nullptr);
    });
  }
  return raise_clear_status(s, state, status);
}

Py_ssize_t store_length(PyObject* self) {
  StoreObject* s = as_store(self);
  take_drain_step(s);
  std::uint64_t n = 0;
  (void)run_try_first(
      s->ops->try_size != nullptr, [&] { return s->ops->try_size(s->handle, &n); },
      [&] {
        n = s->ops->size(s->handle);
        return vk::success_k;
      });
  return static_cast<Py_ssize_t>(n);
}

int store_contains(PyObject* self, PyObject* key) {
  StoreObject* s = as_store(self);
  take_drain_step(s);
  vk::BoolResult r;
  {
    KeyView k;
    // A key this store could never hold is simply not in it.
    if (!key_view_from_python(key, s->layout, &k)) {
      PyErr_Clear();
      return 0;
    }
    r = run_try_first(
        s->ops->try_contains != nullptr, [&] { return s->ops->try_contains(s->handle, k.key()); },
        [&] { return s->ops->contains(s->handle, k.key()); });
  }
  if (r.status != vk::success_k) {
    ModuleState* state = module_state_of(self);
    if (state == nullptr) return -1;
    return raise_status(state, r.status, nullptr);
  }
  return r.flag != 0 ? 1 : 0;
}

PyObject* map_subscript(PyObject* self, PyObject* key) { return read_item(self, key); }

int map_ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
  StoreObject* s = as_store(self);
  ModuleState* state = module_state_of(self);
  if (state == nullptr) return -1;
  if (Py_IS_TYPE(key, &PySlice_Type)) return erase_slice(s, state, key, value);
  vk::Status status;
  if (value == nullptr) {
    KeyView k;
    if (!key_view_from_python(key, s->layout, &k)) return -1;
    // The removed value is released here, with the interpreter lock held.
    OwnedValueResult r(call_erase(s, k.key()));
    status = r.result.status;
  } else {
    OwnedKey k;
    if (!key_from_python(key, s->layout, &k.key)) return -1;
    OwnedValue v;
    if (!value_from_python(value, s->object_mode, &s->guard, &v.value)) return -1;
    status = call_put(s, k.key, &v.value);
  }
  return raise_status(state, status, key);
}

PyObject* map_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 2) {
    PyErr_SetString(PyExc_TypeError, "get() takes one or two arguments");
    return nullptr;
  }
  PyObject* found = read_item(self, args[0]);
  if (found != nullptr) return found;
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) return nullptr;
  PyErr_Clear();
  return Py_NewRef(nargs == 2 ? args[1] : Py_None);
}

PyObject* map_pop(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  StoreObject* s = as_store(self);
  ModuleState* state = module_state_of(self);
  if (state == nullptr) return nullptr;
  if (nargs < 1 || nargs > 2) {
    PyErr_SetString(PyExc_TypeError, "pop() takes one or two arguments");
    return nullptr;
  }
  PyObject* key = args[0];
  PyObject* fallback = nargs == 2 ? args[1] : nullptr;
  ValueOutcome out;
  {
    KeyView k;
    if (!key_view_from_python(key, s->layout, &k)) {
      if (fallback == nullptr) return nullptr;
      PyErr_Clear();
      return Py_NewRef(fallback);
    }
    OwnedValueResult r(call_erase(s, k.key()));
    out = take_value(r, true);
  }
  if (out.status == vk::success_k) return out.object;
  if (out.status == vk::key_not_found_k && fallback != nullptr) return Py_NewRef(fallback);
  // Any other status, 12 included, means the value was not handed back;
  // raising keeps that from passing for an ordinary removal.
  raise_status(state, out.status, key);
  return nullptr;
}

PyObject* map_setdefault(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  StoreObject* s = as_store(self);
  ModuleState* state = module_state_of(self);
  if (state == nullptr) return nullptr;
  if (nargs < 1 || nargs > 2) {
    PyErr_SetString(PyExc_TypeError, "setdefault() takes one or two arguments");
    return nullptr;
  }
  PyObject* key = args[0];
  PyObject* fallback = nargs == 2 ? args[1] : Py_None;
  ValueOutcome out;
  {
    KeyView k;
    if (!key_view_from_python(key, s->layout, &k)) return nullptr;
    OwnedValue v;
    if (!value_from_python(fallback, s->object_mode, &s->guard, &v.value)) return nullptr;
    OwnedValueResult r(run_point_slot(
        s, s->ops->try_setdefault != nullptr,
        [&] { return s->ops->try_setdefault(point_guard(s), s->handle, k.key(), v.value); },
        [&] { return s->ops->setdefault(point_guard(s), s->handle, k.key(), v.value); }));
    out = take_value(r, true);
  }
  if (out.status == vk::success_k) return out.object;
  raise_status(state, out.status, key);
  return nullptr;
}

PyObject* store_clear(PyObject* self, PyObject*) {
  StoreObject* s = as_store(self);
  const vk::Status status = run_store_slot(s, [&] { return s->ops->clear(&s->guard, s->handle); });
  if (status != vk::success_k) {
    ModuleState* state = module_state_of(self);
    if (state != nullptr) raise_clear_status(s, state, status);
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* set_add(PyObject* self, PyObject* member) {
  StoreObject* s = as_store(self);
  vk::Status status;
  {
    OwnedKey k;
    if (!key_from_python(member, s->layout, &k.key)) return nullptr;
    status = call_put(s, k.key, nullptr);
  }
  if (status != vk::success_k) {
    ModuleState* state = module_state_of(self);
    if (state != nullptr) raise_status(state, status, member);
    return nullptr;
  }
  Py_RETURN_NONE;
}

namespace {

// Shared by discard and remove: the erase status, or -1 of a failed
// conversion (exception set).
struct EraseOutcome {
  bool converted;
  vk::Status status;
};

EraseOutcome erase_member(StoreObject* s, PyObject* member) {
  KeyView k;
  if (!key_view_from_python(member, s->layout, &k)) return {false, vk::success_k};
  OwnedValueResult r(call_erase(s, k.key()));
  return {true, r.result.status};
}

}  // namespace

PyObject* set_discard(PyObject* self, PyObject* member) {
  StoreObject* s = as_store(self);
  const EraseOutcome out = erase_member(s, member);
  if (!out.converted) {
    // A member of the wrong type cannot be present; overflow and encoding
    // errors still say the argument itself is broken.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  if (out.status == vk::success_k || out.status == vk::key_not_found_k) Py_RETURN_NONE;
  ModuleState* state = module_state_of(self);
  if (state != nullptr) raise_status(state, out.status, member);
  return nullptr;
}

PyObject* set_remove(PyObject* self, PyObject* member) {
  StoreObject* s = as_store(self);
  const EraseOutcome out = erase_member(s, member);
  if (!out.converted) return nullptr;
  if (out.status == vk::success_k) Py_RETURN_NONE;
  ModuleState* state = module_state_of(self);
  if (state != nullptr) raise_status(state, out.status, member);
  return nullptr;
}

const char map_get_doc[] =
    "get(key, default=None, /)\n\nValue for a key, or default when the key is "
    "absent.\n\nRaises:\n  TypeError: If key is not of this store's key type.\n";
const char store_clear_doc[] = "clear()\n\nRemove every entry. The key type stays as it was.\n";
const char map_pop_doc[] =
    "pop(key, default, /)\n\nRemove a key and return its value.\n\nRaises:\n  KeyError: If "
    "the key is absent and no default was given.\n";
const char map_setdefault_doc[] =
    "setdefault(key, default=None, /)\n\nValue for a key, inserting default first when the "
    "key is absent.\n\nThe insertion is one strict operation rather than a lookup followed "
    "by a\nwrite, so two threads racing on the same key cannot both believe they "
    "won.\n\nRaises:\n  TypeError: If key is not of this store's key type, or default is not "
    "a\n    value this store can hold.\n";
const char set_add_doc[] =
    "add(member, /)\n\nInsert a member. Adding one that is already present does "
    "nothing.\n\nRaises:\n  TypeError: If member is not of this set's key type.\n";
const char set_discard_doc[] =
    "discard(member, /)\n\nRemove a member if present, and say nothing if not.\n";
const char set_remove_doc[] =
    "remove(member, /)\n\nRemove a member.\n\nRaises:\n  KeyError: If the member is absent.\n";

}  // namespace vkpy
