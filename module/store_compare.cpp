// Comparison and set algebra of the sorted stores: SortedMap equality with a
// SortedMap or a dict, the set comparisons of SortedSet with set-like
// objects, union, intersection, difference, symmetric_difference and
// isdisjoint.
//
// Two SortedSets of one variant and key layout are handed to one engine slot
// (is_subset, set_algebra, isdisjoint), which walks the stores without ever
// holding both of their locks. Any other pair goes member by member through
// the Python protocols, so a set, a frozenset or a store of another variant
// works too, and a member the other side could never hold is simply not
// contained in it.
//
// Thread-safety: entered with the interpreter lock held. Every engine call
// here follows the store's rule (store_object.h): released for sets and
// 'scalar' maps, which take store locks, held for 'object' maps. Each call
// is one atomic engine operation; a comparison is not a snapshot of both
// sides. A map comparison runs Python code (a dict key's or a value's
// __eq__, the last release of a value) with a cursor and records owned, so
// it goes through interpreter_lock.h: their cleanup must not run if the
// interpreter ends the thread there at exit.
#include "module/conversion.h"
#include "module/interpreter_lock.h"
#include "module/status_mapping.h"
#include "module/store_drain.h"
#include "module/store_object.h"

namespace vkpy {

namespace {

std::uint64_t store_size(StoreObject* s) {
  return run_slot(true, [&] { return s->ops->size(s->handle); });
}

bool same_variant(PyObject* a, PyObject* b) {
  if (Py_TYPE(a) != Py_TYPE(b)) return false;
  const StoreObject* x = as_store(a);
  const StoreObject* y = as_store(b);
  return x->layout == y->layout && x->ops == y->ops;
}

// An engine cursor over a whole store, closed on scope exit.
class EngineCursor {
 public:
  explicit EngineCursor(StoreObject* s) : s_(s) {}
  ~EngineCursor() {
    if (cursor_ != nullptr) s_->ops->cursor_close(&s_->guard, cursor_);
  }
  EngineCursor(const EngineCursor&) = delete;
  EngineCursor& operator=(const EngineCursor&) = delete;

  vk::Status open() {
    if (!slot_available(s_->ops->cursor_open, "iteration of this store")) return vk::success_k;
    const vk::HandleResult r = s_->ops->cursor_open(s_->handle, nullptr, nullptr);
    cursor_ = r.status == vk::success_k ? r.handle : nullptr;
    return r.status;
  }
  bool is_open() const { return cursor_ != nullptr; }
  vk::BoolResult next(vk::Key* key, vk::Value* value) {
    return run_store_slot(s_, [&] { return s_->ops->cursor_next(cursor_, key, value); });
  }

 private:
  StoreObject* s_;
  void* cursor_ = nullptr;
};

// --- SortedMap equality ---------------------------------------------------------

// Whether the other side holds key with an equal value: 1, 0, or -1 with the
// exception set.
int other_holds_equal(ModuleState* state, PyObject* other, const vk::Key& key, PyObject* value) {
  PyObject* theirs = nullptr;
  if (PyDict_Check(other)) {
    PyObject* k = key_to_python(key);
    if (k == nullptr) return -1;
    const int found = run_python_code([&] { return PyDict_GetItemRef(other, k, &theirs); });
    Py_DECREF(k);
    if (found <= 0) return found;
  } else {
    StoreObject* o = as_store(other);
    OwnedValueResult got(run_store_slot(o, [&] { return o->ops->get(&o->guard, o->handle, key); }));
    if (got.result.status == vk::key_not_found_k) return 0;
    if (got.result.status != vk::success_k) return raise_status(state, got.result.status, nullptr);
    theirs = value_to_python(got.result.value);
    if (theirs == nullptr) return -1;
  }
  const int equal = run_python_code([&] { return PyObject_RichCompareBool(value, theirs, Py_EQ); });
  drop_reference(theirs);
  return equal;
}

// 1 equal, 0 not, -1 with the exception set.
int maps_equal(PyObject* self, PyObject* other) {
  ModuleState* state = module_state_of(self);
  if (state == nullptr) return -1;
  StoreObject* s = as_store(self);
  const Py_ssize_t m = PyObject_Length(other);
  if (m < 0) return -1;
  const std::uint64_t n = store_size(s);
  if (n != static_cast<std::uint64_t>(m)) return 0;
  if (!PyDict_Check(other) && as_store(other)->layout != s->layout) return n == 0 ? 1 : 0;
  if (n == 0) return 1;
  EngineCursor cursor(s);
  const vk::Status opened = cursor.open();
  if (!cursor.is_open()) return opened == vk::success_k ? -1 : raise_status(state, opened, nullptr);
  for (;;) {
    OwnedKey key;
    OwnedValue value;
    const vk::BoolResult step = cursor.next(&key.key, &value.value);
    if (step.status != vk::success_k) return raise_status(state, step.status, nullptr);
    if (step.flag != 0) return 1;
    PyObject* mine = value_to_python(value.value);
    if (mine == nullptr) return -1;
    const int held = other_holds_equal(state, other, key.key, mine);
    drop_reference(mine);
    if (held <= 0) return held;
  }
}

// --- SortedSet comparison ---------------------------------------------------------

// The engine's walks of two stores ended a reader of each and drained a
// slice; what they left goes with the stores' next operations.
void note_walks_ended(StoreObject* a, StoreObject* b) {
  note_possible_backlog(a);
  note_possible_backlog(b);
}

bool is_set_like(PyObject* self, PyObject* other) {
  return Py_TYPE(other) == Py_TYPE(self) || PyAnySet_Check(other);
}

// Every member of a is in b: 0 with *out set, or -1 with the exception set.
int is_subset_of(PyObject* a, PyObject* b, bool* out) {
  // Only a store of ours can match b's variant; a set never reaches the
  // module lookup.
  if (same_variant(a, b) && as_store(a)->ops->is_subset != nullptr) {
    ModuleState* state = module_state_of(a);
    if (state == nullptr) return -1;
    StoreObject* x = as_store(a);
    StoreObject* y = as_store(b);
    const vk::BoolResult r = run_slot(true, [&] { return x->ops->is_subset(x->handle, y->handle); });
    note_walks_ended(x, y);
    if (r.status != vk::success_k) return raise_status(state, r.status, nullptr);
    *out = r.flag != 0;
    return 0;
  }
  PyObject* it = PyObject_GetIter(a);
  if (it == nullptr) return -1;
  *out = true;
  PyObject* x;
  while ((x = PyIter_Next(it)) != nullptr) {
    const int in = PySequence_Contains(b, x);
    Py_DECREF(x);
    if (in < 0) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) break;
      PyErr_Clear();
    }
    if (in <= 0) {
      *out = false;
      break;
    }
  }
  Py_DECREF(it);
  return PyErr_Occurred() ? -1 : 0;
}

// --- set algebra ------------------------------------------------------------------

constexpr const char* algebra_names[] = {"union", "intersection", "difference", "symmetric_difference"};

// Whether `container` holds x, a TypeError counting as no: 1, 0, or -1 with
// another exception set.
int holds(PyObject* container, PyObject* x) {
  const int in = PySequence_Contains(container, x);
  if (in < 0 && PyErr_ExceptionMatches(PyExc_TypeError)) {
    PyErr_Clear();
    return 0;
  }
  return in;
}

// Adds to `result` every element of `walked` whose membership in `probed`
// is what `keep` asks (1 contained, 0 not, -1 either). 0, or -1 with the
// exception set.
int add_members(PyObject* result, PyObject* walked, PyObject* probed, int keep) {
  PyObject* it = PyObject_GetIter(walked);
  if (it == nullptr) return -1;
  PyObject* x;
  int rc = 0;
  while (rc == 0 && (x = PyIter_Next(it)) != nullptr) {
    const int in = keep < 0 ? 1 : holds(probed, x);
    if (in < 0) {
      rc = -1;
    } else if (keep < 0 || in == keep) {
      PyObject* added = set_add(result, x);
      if (added == nullptr) rc = -1;
      Py_XDECREF(added);
    }
    Py_DECREF(x);
  }
  Py_DECREF(it);
  return rc == 0 && PyErr_Occurred() ? -1 : rc;
}

PyObject* set_algebra_result(PyObject* self, PyObject* other, std::uint8_t code) {
  ModuleState* state = module_state_of(self);
  if (state == nullptr) return nullptr;
  // A method cannot hand back NotImplemented as an operator can: the caller
  // would take the sentinel for a result.
  PyObject* contains = nullptr;
  if (PyObject_GetOptionalAttrString(other, "__contains__", &contains) < 0) return nullptr;
  if (contains == nullptr) {
    PyErr_Format(PyExc_TypeError, "%s() needs an argument that supports 'in', not '%.200s'",
                 algebra_names[code], Py_TYPE(other)->tp_name);
    return nullptr;
  }
  Py_DECREF(contains);
  StoreObject* s = as_store(self);
  PyObject* result = make_store_object(Py_TYPE(self), state, s->layout, s->ops, s->object_mode);
  if (result == nullptr) return nullptr;
  if (same_variant(self, other) && s->ops->set_algebra != nullptr) {
    StoreObject* o = as_store(other);
    StoreObject* r = as_store(result);
    const vk::Status st = run_slot(true, [&] {
      return s->ops->set_algebra(&s->guard, s->handle, o->handle, r->handle, code);
    });
    note_walks_ended(s, o);
    if (st != vk::success_k) {
      Py_DECREF(result);
      raise_status(state, st, nullptr);
      return nullptr;
    }
    return result;
  }
  const int keep_own = code == vk::algebra_union ? -1 : code == vk::algebra_intersection ? 1 : 0;
  int rc = add_members(result, self, other, keep_own);
  if (rc == 0 && code == vk::algebra_union) rc = add_members(result, other, self, -1);
  if (rc == 0 && code == vk::algebra_symmetric_difference) rc = add_members(result, other, self, 0);
  if (rc < 0) {
    Py_DECREF(result);
    return nullptr;
  }
  return result;
}

}  // namespace

PyObject* sorted_map_richcompare(PyObject* self, PyObject* other, int op) {
  if ((op != Py_EQ && op != Py_NE) || (Py_TYPE(other) != Py_TYPE(self) && !PyDict_Check(other))) {
    Py_RETURN_NOTIMPLEMENTED;
  }
  const int equal = maps_equal(self, other);
  if (equal < 0) return nullptr;
  return PyBool_FromLong((equal != 0) == (op == Py_EQ));
}

PyObject* sorted_set_richcompare(PyObject* self, PyObject* other, int op) {
  if (!is_set_like(self, other)) Py_RETURN_NOTIMPLEMENTED;
  const std::uint64_t n = store_size(as_store(self));
  const Py_ssize_t length = PyObject_Length(other);
  if (length < 0) return nullptr;
  const std::uint64_t m = static_cast<std::uint64_t>(length);
  bool answer = false;
  bool subset = false;
  switch (op) {
    case Py_LT:
    case Py_LE:
      if (is_subset_of(self, other, &subset) < 0) return nullptr;
      answer = subset && (op == Py_LE || n < m);
      break;
    case Py_GT:
    case Py_GE:
      if (is_subset_of(other, self, &subset) < 0) return nullptr;
      answer = subset && (op == Py_GE || m < n);
      break;
    default:
      if (n == m && is_subset_of(self, other, &subset) < 0) return nullptr;
      answer = (n == m && subset) == (op == Py_EQ);
      break;
  }
  return PyBool_FromLong(answer);
}

PyObject* set_union(PyObject* self, PyObject* other) {
  return set_algebra_result(self, other, vk::algebra_union);
}
PyObject* set_intersection(PyObject* self, PyObject* other) {
  return set_algebra_result(self, other, vk::algebra_intersection);
}
PyObject* set_difference(PyObject* self, PyObject* other) {
  return set_algebra_result(self, other, vk::algebra_difference);
}
PyObject* set_symmetric_difference(PyObject* self, PyObject* other) {
  return set_algebra_result(self, other, vk::algebra_symmetric_difference);
}

PyObject* set_isdisjoint(PyObject* self, PyObject* other) {
  ModuleState* state = module_state_of(self);
  if (state == nullptr) return nullptr;
  StoreObject* s = as_store(self);
  if (same_variant(self, other) && s->ops->isdisjoint != nullptr) {
    StoreObject* o = as_store(other);
    const vk::BoolResult r = run_slot(true, [&] { return s->ops->isdisjoint(s->handle, o->handle); });
    note_walks_ended(s, o);
    if (r.status != vk::success_k) {
      raise_status(state, r.status, nullptr);
      return nullptr;
    }
    return PyBool_FromLong(r.flag != 0);
  }
  PyObject* it = PyObject_GetIter(other);
  if (it == nullptr) return nullptr;
  PyObject* x;
  bool disjoint = true;
  while (disjoint && (x = PyIter_Next(it)) != nullptr) {
    // The view borrows x's buffer: x stays alive until the lookup is done.
    KeyView k;
    if (!key_view_from_python(x, s->layout, &k)) {
      Py_DECREF(x);
      // An element this set could never hold is not in it.
      if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_OverflowError)) break;
      PyErr_Clear();
      continue;
    }
    const vk::BoolResult found = run_slot(true, [&] { return s->ops->contains(s->handle, k.key()); });
    Py_DECREF(x);
    if (found.status != vk::success_k) {
      raise_status(state, found.status, nullptr);
      break;
    }
    disjoint = found.flag == 0;
  }
  Py_DECREF(it);
  if (PyErr_Occurred()) return nullptr;
  return PyBool_FromLong(disjoint);
}

const char set_union_doc[] = "Members of either side, as a new set.";
const char set_intersection_doc[] = "Members of both sides.";
const char set_difference_doc[] = "Members of this side only.";
const char set_symmetric_difference_doc[] = "Members of exactly one side.";
const char set_isdisjoint_doc[] = "Whether the two sides share no member.";

}  // namespace vkpy
