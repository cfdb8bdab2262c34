// The four store types: construction, deallocation, collector support,
// properties and their PyType_Spec records.
//
// Construction checks every keyword before anything is allocated, so a
// refused construction allocates nothing and draws no serial. The engine
// store lives exactly as long as the Python object: create at construction,
// destroy at deallocation.
//
// Thread-safety: construction, deallocation, traversal and clearing run with
// the interpreter lock held, and so do the create, destroy, traverse and clear
// slot calls they make. Properties read fields fixed at construction.
#include "module/store_object.h"

#include <cstring>
#include <new>

#include "module/status_mapping.h"
#include "module/view_types.h"

namespace vkpy {

namespace {

// Exact text comparison of a str object against an ASCII name; no error is
// possible (a str that is not ASCII simply differs).
bool str_is(PyObject* s, const char* name) {
  return PyUnicode_CompareWithASCIIString(s, name) == 0;
}

// The two tables run in the same order, so index i pairs a name with its kind: "uint" (length 4)
// matches names[1] and gives key_kind_uint. Length is compared before bytes, so a prefix such as
// "in" or a longer "integer" never matches, and case matters ("Int" fails).
const vk::KeyLayout* layout_named(const char* text, Py_ssize_t len) {
  static const char* const names[] = {"int", "uint", "str", "bytes"};
  static const std::uint64_t kinds[] = {vk::key_kind_int, vk::key_kind_uint, vk::key_kind_str,
                                        vk::key_kind_bytes};
  for (int i = 0; i < 4; ++i) {
    if (static_cast<Py_ssize_t>(std::strlen(names[i])) == len &&
        std::memcmp(names[i], text, static_cast<std::size_t>(len)) == 0) {
      return vk::key_layout_for_kind(kinds[i]);
    }
  }
  return nullptr;
}

// Same length-then-bytes test as layout_named, for a single name. Because the lengths must match
// first, memcmp never reads past the end of name.
bool text_is(const char* text, Py_ssize_t len, const char* name) {
  return static_cast<Py_ssize_t>(std::strlen(name)) == len &&
         std::memcmp(name, text, static_cast<std::size_t>(len)) == 0;
}

// The key layout a `key` keyword value names; null with an exception set.
const vk::KeyLayout* parse_key_layout(PyObject* key) {
  if (key == nullptr) {
    PyErr_SetString(PyExc_TypeError, "a key type is required, as key=int, 'uint', str or bytes");
    return nullptr;
  }
  // The type objects are matched by identity, so a subclass of int, str or bytes is not accepted
  // here and falls through to the str check below. No type object stands for 'uint', so only the
  // string selects it.
  if (key == reinterpret_cast<PyObject*>(&PyLong_Type)) return vk::key_layout_for_kind(vk::key_kind_int);
  if (key == reinterpret_cast<PyObject*>(&PyUnicode_Type)) return vk::key_layout_for_kind(vk::key_kind_str);
  if (key == reinterpret_cast<PyObject*>(&PyBytes_Type)) return vk::key_layout_for_kind(vk::key_kind_bytes);
  // bool and float get their own message even though identity would already reject them. This
  // tells the caller to keep them as values.
  if (key == reinterpret_cast<PyObject*>(&PyBool_Type)) {
    PyErr_SetString(PyExc_TypeError, "bool is not a valid key type; store it as a value instead");
    return nullptr;
  }
  if (key == reinterpret_cast<PyObject*>(&PyFloat_Type)) {
    PyErr_SetString(PyExc_TypeError, "float is not a valid key type; store it as a value instead");
    return nullptr;
  }
  if (!PyUnicode_Check(key)) {
    PyErr_SetString(PyExc_TypeError,
                    "key must be int, str, bytes, or one of 'int', 'uint', 'str', 'bytes'");
    return nullptr;
  }
  Py_ssize_t len = 0;
  // The conversion can fail, for example on a str holding lone surrogates, and then returns null
  // with an exception already set.
  const char* text = PyUnicode_AsUTF8AndSize(key, &len);
  if (text == nullptr) return nullptr;
  if (const vk::KeyLayout* layout = layout_named(text, len)) return layout;
  // The strings 'float' and 'bool' are refused with the same TypeError as the type objects. Any
  // other unknown string is a ValueError.
  if (text_is(text, len, "float") || text_is(text, len, "bool")) {
    PyErr_Format(PyExc_TypeError, "%U is not a valid key type; store it as a value instead", key);
    return nullptr;
  }
  PyErr_Format(PyExc_ValueError,
               "unknown key type '%U'; expected 'int', 'uint', 'str' or 'bytes'", key);
  return nullptr;
}

// 1 object mode, 0 scalar, -1 with an exception set.
int parse_value_mode(PyTypeObject* type, PyObject* value, bool is_map) {
  // Sets take no value keyword. Any value given to them, even None, is rejected as an unexpected
  // keyword.
  if (!is_map) {
    if (value == nullptr) return 0;
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument 'value'",
                 type->tp_name);
    return -1;
  }
  // An absent value or None means scalar mode. The object type itself (value=object) selects
  // object mode, just as the string 'object' does.
  if (value == nullptr || value == Py_None) return 0;
  if (value == reinterpret_cast<PyObject*>(&PyBaseObject_Type)) return 1;
  if (!PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "value must be 'scalar', 'object', or the object type");
    return -1;
  }
  if (str_is(value, "scalar")) return 0;
  if (str_is(value, "object")) return 1;
  PyErr_SetString(PyExc_ValueError, "unknown value mode; expected 'scalar' or 'object'");
  return -1;
}

// The asked level 0-3, or -1 with an exception set.
int parse_isolation(PyObject* isolation) {
  static const char* const levels[] = {"monotonic_atomic_view", "snapshot", "serializable",
                                       "strict_serializable"};
  // The index into levels is the level number, lowest first, so an absent isolation or None asks
  // for 0, 'monotonic_atomic_view'.
  if (isolation == nullptr || isolation == Py_None) return 0;
  if (!PyUnicode_Check(isolation)) {
    PyErr_SetString(PyExc_TypeError,
                    "isolation must be 'monotonic_atomic_view', 'snapshot', 'serializable' or "
                    "'strict_serializable'");
    return -1;
  }
  for (int i = 0; i < 4; ++i) {
    if (str_is(isolation, levels[i])) return i;
  }
  // Every other string is refused here, 'read_committed' included.
  PyErr_Format(PyExc_ValueError,
               "isolation must be 'monotonic_atomic_view', 'snapshot', 'serializable' or "
               "'strict_serializable', not %R; a weaker level such as 'read_committed' is "
               "delivered by sharding rather than requested",
               isolation);
  return -1;
}

// 1 partitioned, 0 locked, -1 with an exception set.
int parse_sharing(PyObject* sharing) {
  // Absent or None means 'locked'.
  if (sharing == nullptr || sharing == Py_None) return 0;
  if (!PyUnicode_Check(sharing)) {
    PyErr_SetString(PyExc_TypeError, "sharing must be 'locked' or 'partitioned'");
    return -1;
  }
  if (str_is(sharing, "locked")) return 0;
  if (str_is(sharing, "partitioned")) return 1;
  PyErr_Format(PyExc_ValueError, "sharing must be 'locked' or 'partitioned', not %R", sharing);
  return -1;
}

// Validation order is: no positionals, at least one keyword, only known keyword names, then key,
// value, isolation and sharing in that order. The first failure is the one reported, so key=float
// with sharing='x' raises the TypeError about float. Nothing is allocated until make_store_object.
PyObject* new_store(PyTypeObject* type, PyObject* args, PyObject* kwds, bool hash, bool map) {
  if (args != nullptr && PyTuple_GET_SIZE(args) != 0) {
    PyErr_Format(PyExc_TypeError, "%s() takes no positional arguments", type->tp_name);
    return nullptr;
  }
  // A call with no keywords at all gets the same message as one that omits key.
  if (kwds == nullptr || PyDict_GET_SIZE(kwds) == 0) {
    PyErr_SetString(PyExc_TypeError, "a key type is required, as key=int, 'uint', str or bytes");
    return nullptr;
  }

  // Borrowed from the keyword dict, which the caller keeps alive.
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  PyObject* isolation = nullptr;
  PyObject* sharing = nullptr;
  Py_ssize_t pos = 0;
  PyObject* name = nullptr;
  PyObject* given = nullptr;
  // Each keyword name appears once in the dict, so a later entry never overwrites an earlier one.
  // An unknown name stops the loop at once with a TypeError.
  while (PyDict_Next(kwds, &pos, &name, &given)) {
    if (str_is(name, "key")) {
      key = given;
    } else if (str_is(name, "value")) {
      value = given;
    } else if (str_is(name, "isolation")) {
      isolation = given;
    } else if (str_is(name, "sharing")) {
      sharing = given;
    } else {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                   type->tp_name, name);
      return nullptr;
    }
  }

  const vk::KeyLayout* layout = parse_key_layout(key);
  if (layout == nullptr) return nullptr;
  const int object_mode = parse_value_mode(type, value, map);
  if (object_mode < 0) return nullptr;
  const int level = parse_isolation(isolation);
  if (level < 0) return nullptr;
  const int partitioned = parse_sharing(sharing);
  if (partitioned < 0) return nullptr;

  // A sorted map gets kind_ordered_bit | kind_map_bit, a sorted set gets kind_ordered_bit alone,
  // and a hash set gets 0.
  const std::uint64_t kind_word =
      (hash ? 0 : vk::kind_ordered_bit) | (map ? vk::kind_map_bit : 0);
  // A null record, or one without a create slot, means this combination of kind, level and sharing
  // was not built. It is reported as ValueError before any object exists.
  const vk::OpsRecord* ops = vk::choose_ops_record(kind_word, level, partitioned != 0);
  if (ops == nullptr || ops->create == nullptr) {
    PyErr_Format(PyExc_ValueError, "%s() cannot be built with this combination in this build",
                 type->tp_name);
    return nullptr;
  }

  ModuleState* state = module_state_from_type(type);
  if (state == nullptr) return nullptr;
  return make_store_object(type, state, layout, ops, static_cast<std::uint8_t>(object_mode));
}

// These are the four tp_new entry points. They differ only in the hash and map flags they pass to
// new_store.
PyObject* sorted_map_new(PyTypeObject* t, PyObject* a, PyObject* k) { return new_store(t, a, k, false, true); }
PyObject* sorted_set_new(PyTypeObject* t, PyObject* a, PyObject* k) { return new_store(t, a, k, false, false); }
PyObject* hash_map_new(PyTypeObject* t, PyObject* a, PyObject* k) { return new_store(t, a, k, true, true); }
PyObject* hash_set_new(PyTypeObject* t, PyObject* a, PyObject* k) { return new_store(t, a, k, true, false); }

// A store can hold the only reference to another store, so freeing one can
// free a chain of any length. The trashcan bounds that recursion: past a
// depth the interpreter chooses, the object is queued and freed once the
// stack has unwound. The bracket must be left at its end, never returned
// from.
void store_dealloc(PyObject* self) {
  // The object is untracked first, so the collector cannot traverse it while its engine store and
  // guard are being torn down.
  PyObject_GC_UnTrack(self);
  Py_TRASHCAN_BEGIN(self, store_dealloc)
  StoreObject* s = as_store(self);
  PyTypeObject* type = Py_TYPE(self);
  // The handle is null when create failed in make_store_object, and then no destroy slot runs.
  if (s->handle != nullptr) {
    s->ops->destroy(&s->guard, s->handle);
    s->handle = nullptr;
  }
  // References queued while the last operations were inside are released
  // here, once no operation can be inside any more.
  vk::drain_operation_guard(s->guard);
  // The guard was built with placement new in make_store_object, and tp_free only releases memory,
  // so its destructor must be called by hand before the memory goes.
  s->guard.~OperationGuard();
  type->tp_free(self);
  // Instances of a heap type hold a reference to their type, and this releases it. The type is
  // read into a local first because self is already freed at this point.
  Py_DECREF(type);
  Py_TRASHCAN_END
}

// The engine visits every held reference once: committed values, the old
// versions kept for readers among them (staged ones are the transaction's
// to visit).
int store_traverse(PyObject* self, visitproc visit, void* arg) {
  // The type is visited because each instance owns a reference to its heap type.
  Py_VISIT(Py_TYPE(self));
  StoreObject* s = as_store(self);
  // Only object-mode stores hold Python objects. A scalar store, a store without a handle, or a
  // kind without a traverse slot has nothing more to report.
  if (s->object_mode != 0 && s->handle != nullptr && s->ops->traverse != nullptr) {
    VisitContext ctx{visit, arg};
    // visit_held_object adapts each engine callback to the collector's visit function. A nonzero
    // result from visit is returned as is.
    return s->ops->traverse(s->handle, &visit_held_object, &ctx);
  }
  return 0;
}

// Breaking a reference cycle through held objects empties the store. The
// collector clears only what it found unreachable, and every registered
// reader of a store belongs to a transaction or cursor that holds the store,
// so such readers are unreachable too, about to be cleared themselves: a
// store whose readers keep old versions (collector_clear) drops those too,
// leaving only staged versions, which their participants' own clearing
// takes. Other stores clear as clear() does; one that refuses (a reader is
// registered) keeps its contents until the reader's holder is cleared. A
// refusal, or a lock not free at once, only keeps the cycle for this
// collection.
int store_clear_refs(PyObject* self) {
  StoreObject* s = as_store(self);
  if (s->object_mode != 0 && s->handle != nullptr) {
    // collector_clear is preferred when the kind provides it, so that old reader versions are
    // dropped too. Otherwise plain clear runs. The status is discarded either way.
    const auto clear = s->ops->collector_clear != nullptr ? s->ops->collector_clear : s->ops->clear;
    (void)clear(&s->guard, s->handle);
  }
  return 0;
}

PyObject* get_key_type(PyObject* self, void*) {
  return PyUnicode_FromString(as_store(self)->layout->name);
}

PyObject* get_value_mode(PyObject* self, void*) {
  return PyUnicode_FromString(as_store(self)->object_mode != 0 ? "object" : "scalar");
}

PyObject* get_isolation(PyObject* self, void*) {
  // This reads the chosen ops record, not the level that was asked for, so it reports what was
  // delivered, for example 'read_committed' for a monotonic store sharded across partitions.
  return PyUnicode_FromString(as_store(self)->ops->isolation);
}

PyObject* get_sharing(PyObject* self, void*) {
  return PyUnicode_FromString(as_store(self)->ops->sharing);
}

const char key_type_doc[] =
    "The key layout this store was built around: 'int', 'uint', 'str' or 'bytes'.";
const char value_mode_doc[] =
    "'scalar' when values must be scalars, 'object' when any object is stored.";
const char isolation_doc[] =
    "What this store actually promises a reader, as Jepsen names it.\n\nFour levels may be "
    "asked for, in ascending strength: 'monotonic_atomic_view',\n'snapshot', 'serializable' "
    "and 'strict_serializable'. The last two both refuse a\nschedule no serial order "
    "explains; the stricter one additionally waits for every\nearlier commit to become "
    "visible, so a transaction opening after a commit returns\ncannot be ordered before "
    "it.\n\nThe effective level rather than the one asked for. A stamped store keeps its "
    "level\nacross partitions, since visibility there is a comparison against a stamp "
    "rather\nthan a lock somebody holds. A monotonic one sharded across partitions "
    "reports\n'read_committed', because a reader holding no stamp can catch a "
    "commit\nhalf-applied.";
const char sharing_doc[] =
    "How this store is shared between threads: 'locked' or 'partitioned'.\n\nWhat was asked "
    "for, unlike isolation, which reports what is delivered.";

PyGetSetDef map_getset[] = {
    {"value_mode", get_value_mode, nullptr, value_mode_doc, nullptr},
    {"key_type", get_key_type, nullptr, key_type_doc, nullptr},
    {"isolation", get_isolation, nullptr, isolation_doc, nullptr},
    {"sharing", get_sharing, nullptr, sharing_doc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Sets have no value_mode property because they take no value keyword.
PyGetSetDef set_getset[] = {
    {"key_type", get_key_type, nullptr, key_type_doc, nullptr},
    {"isolation", get_isolation, nullptr, isolation_doc, nullptr},
    {"sharing", get_sharing, nullptr, sharing_doc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The METH_FASTCALL functions have a different signature from PyCFunction. The flag in each table
// entry tells the interpreter the real signature it must call them with.
template <class F>
PyCFunction as_cfunction(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// The method tables; the ordered ones add popmin, scan and the views.
PyMethodDef hash_map_methods[] = {
    {"get", as_cfunction(map_get), METH_FASTCALL, map_get_doc},
    {"clear", store_clear, METH_NOARGS, store_clear_doc},
    {"pop", as_cfunction(map_pop), METH_FASTCALL, map_pop_doc},
    {"setdefault", as_cfunction(map_setdefault), METH_FASTCALL, map_setdefault_doc},
    {"update", map_update, METH_O, map_update_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef hash_set_methods[] = {
    {"add", set_add, METH_O, set_add_doc},
    {"discard", set_discard, METH_O, set_discard_doc},
    {"remove", set_remove, METH_O, set_remove_doc},
    {"clear", store_clear, METH_NOARGS, store_clear_doc},
    {"update", set_update, METH_O, set_update_doc},
    {nullptr, nullptr, 0, nullptr},
};

// scan takes keywords, so its entry carries METH_FASTCALL | METH_KEYWORDS to match store_scan's
// kwnames parameter.
PyMethodDef sorted_map_methods[] = {
    {"get", as_cfunction(map_get), METH_FASTCALL, map_get_doc},
    {"keys", map_keys, METH_NOARGS, map_keys_doc},
    {"values", map_values, METH_NOARGS, map_values_doc},
    {"items", map_items, METH_NOARGS, map_items_doc},
    {"clear", store_clear, METH_NOARGS, store_clear_doc},
    {"pop", as_cfunction(map_pop), METH_FASTCALL, map_pop_doc},
    {"setdefault", as_cfunction(map_setdefault), METH_FASTCALL, map_setdefault_doc},
    {"popmin", map_popmin, METH_NOARGS, map_popmin_doc},
    {"update", map_update, METH_O, map_update_doc},
    {"scan", as_cfunction(store_scan), METH_FASTCALL | METH_KEYWORDS, map_scan_doc},
    {nullptr, nullptr, 0, nullptr},
};

// Only the sorted set gets popmin, scan and the set algebra.
PyMethodDef sorted_set_methods[] = {
    {"add", set_add, METH_O, set_add_doc},
    {"discard", set_discard, METH_O, set_discard_doc},
    {"remove", set_remove, METH_O, set_remove_doc},
    {"clear", store_clear, METH_NOARGS, store_clear_doc},
    {"update", set_update, METH_O, set_update_doc},
    {"popmin", set_popmin, METH_NOARGS, set_popmin_doc},
    {"union", set_union, METH_O, set_union_doc},
    {"intersection", set_intersection, METH_O, set_intersection_doc},
    {"difference", set_difference, METH_O, set_difference_doc},
    {"symmetric_difference", set_symmetric_difference, METH_O, set_symmetric_difference_doc},
    {"scan", as_cfunction(store_scan), METH_FASTCALL | METH_KEYWORDS, set_scan_doc},
    {"isdisjoint", set_isdisjoint, METH_O, set_isdisjoint_doc},
    {nullptr, nullptr, 0, nullptr},
};

const char hash_map_doc[] =
    "HashMap(*, key, value='scalar', isolation='monotonic_atomic_view', "
    "sharing='locked')\n\nAn unordered mapping whose writes can be grouped into "
    "transactions.\n\nPoint access only. The open-addressed core supplies no ordering, so "
    "this class has\nno iteration, no keys/values/items, no scan and no range erase - "
    "reaching for one\nis an AttributeError rather than an empty result. Use SortedMap when "
    "order or\nenumeration matters.\n\nArgs:\n  key (type or str): One of int, str, bytes, "
    "or 'int', 'uint', 'str', 'bytes'.\n  value (str): 'scalar' to store copies, 'object' to "
    "hold arbitrary objects.\n  isolation (str): One of the four levels the isolation "
    "property names.\n  sharing (str): 'locked' for one mutex, 'partitioned' for sixteen.\n";

const char hash_set_doc[] =
    "HashSet(*, key, isolation='monotonic_atomic_view', sharing='locked')\n\nAn unordered "
    "set whose writes can be grouped into transactions.\n\nMembership and mutation only. The "
    "core supplies no ordering, so this class has no\niteration, no scan, no pop and none of "
    "the set algebra, each of which would have to\nwalk at least one side. Use SortedSet "
    "when any of those matter.\n";

const char sorted_map_doc[] =
    "SortedMap(*, key, value='scalar', isolation='monotonic_atomic_view', "
    "sharing='locked')\n\nAn ordered mapping whose writes can be grouped into "
    "transactions.\n\nKeys are homogeneous and their type is fixed at construction, which is "
    "what lets\nevery comparison skip type dispatch. Floats and booleans may be values but "
    "never\nkeys.\n\nArgs:\n  key (type or str): One of int, str, bytes, or 'int', 'uint', "
    "'str', 'bytes'.\n  value (str): 'scalar' to store copies, 'object' to hold arbitrary "
    "objects.\n  isolation (str): One of the four levels the isolation property names.\n  "
    "sharing (str): 'locked' for one mutex, 'partitioned' for sixteen.\n\nRaises:\n  "
    "TypeError: If key is missing, or names float or bool.\n  ValueError: If key, value, "
    "isolation or sharing names an unknown choice.\n";

const char sorted_set_doc[] =
    "SortedSet(*, key, isolation='monotonic_atomic_view', sharing='locked')\n\nAn ordered set "
    "whose writes can be grouped into transactions.\n\nMembers are homogeneous and their type "
    "is fixed at construction. Floats and\nbooleans are not valid members, for the same "
    "reason they are not valid keys.\n\nArgs:\n  key (type or str): One of int, str, bytes, "
    "or 'int', 'uint', 'str', 'bytes'.\n  isolation (str): One of the four levels the "
    "isolation property names.\n  sharing (str): 'locked' for one mutex, 'partitioned' for "
    "sixteen.\n";

// PyType_Slot stores each function as void*, so this macro casts it for the slot tables.
#define VK_SLOT(id, fn) {id, reinterpret_cast<void*>(fn)}

// This table has no tp_iter and no richcompare, so a HashMap cannot be iterated and compares only
// by identity.
PyType_Slot hash_map_slots[] = {
    {Py_tp_doc, const_cast<char*>(hash_map_doc)},
    VK_SLOT(Py_tp_new, hash_map_new),
    VK_SLOT(Py_tp_dealloc, store_dealloc),
    VK_SLOT(Py_tp_traverse, store_traverse),
    VK_SLOT(Py_tp_clear, store_clear_refs),
    {Py_tp_methods, hash_map_methods},
    {Py_tp_getset, map_getset},
    VK_SLOT(Py_tp_repr, hash_store_repr),
    VK_SLOT(Py_mp_length, store_length),
    VK_SLOT(Py_mp_subscript, map_subscript),
    VK_SLOT(Py_mp_ass_subscript, map_ass_subscript),
    VK_SLOT(Py_sq_contains, store_contains),
    {0, nullptr},
};

PyType_Slot hash_set_slots[] = {
    {Py_tp_doc, const_cast<char*>(hash_set_doc)},
    VK_SLOT(Py_tp_new, hash_set_new),
    VK_SLOT(Py_tp_dealloc, store_dealloc),
    VK_SLOT(Py_tp_traverse, store_traverse),
    VK_SLOT(Py_tp_clear, store_clear_refs),
    {Py_tp_methods, hash_set_methods},
    {Py_tp_getset, set_getset},
    VK_SLOT(Py_tp_repr, hash_store_repr),
    VK_SLOT(Py_sq_length, store_length),
    VK_SLOT(Py_sq_contains, store_contains),
    {0, nullptr},
};

PyType_Slot sorted_map_slots[] = {
    {Py_tp_doc, const_cast<char*>(sorted_map_doc)},
    VK_SLOT(Py_tp_new, sorted_map_new),
    VK_SLOT(Py_tp_dealloc, store_dealloc),
    VK_SLOT(Py_tp_traverse, store_traverse),
    VK_SLOT(Py_tp_clear, store_clear_refs),
    {Py_tp_methods, sorted_map_methods},
    VK_SLOT(Py_tp_repr, sorted_store_repr),
    VK_SLOT(Py_tp_richcompare, sorted_map_richcompare),
    {Py_tp_getset, map_getset},
    VK_SLOT(Py_mp_length, store_length),
    VK_SLOT(Py_mp_subscript, map_subscript),
    VK_SLOT(Py_mp_ass_subscript, map_ass_subscript),
    VK_SLOT(Py_sq_contains, store_contains),
    VK_SLOT(Py_tp_iter, sorted_store_iter),
    {0, nullptr},
};

// The sorted set has mp_ass_subscript but no mp_subscript. So s[a:b] can be assigned or deleted
// through set_ass_subscript, while reading it raises TypeError.
PyType_Slot sorted_set_slots[] = {
    {Py_tp_doc, const_cast<char*>(sorted_set_doc)},
    VK_SLOT(Py_tp_new, sorted_set_new),
    VK_SLOT(Py_tp_dealloc, store_dealloc),
    VK_SLOT(Py_tp_traverse, store_traverse),
    VK_SLOT(Py_tp_clear, store_clear_refs),
    {Py_tp_methods, sorted_set_methods},
    VK_SLOT(Py_tp_repr, sorted_store_repr),
    VK_SLOT(Py_tp_richcompare, sorted_set_richcompare),
    {Py_tp_getset, set_getset},
    VK_SLOT(Py_sq_length, store_length),
    VK_SLOT(Py_sq_contains, store_contains),
    VK_SLOT(Py_mp_ass_subscript, set_ass_subscript),
    VK_SLOT(Py_tp_iter, sorted_store_iter),
    {0, nullptr},
};

#undef VK_SLOT

// The GC flag is needed for the traverse and clear slots above and for the untracking in
// store_dealloc.
constexpr unsigned int store_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;

}  // namespace

// Every field is set before the create slot runs, so a failed create can be undone by an ordinary
// Py_DECREF. The serial is drawn only after create succeeds, so a refused store consumes none.
PyObject* make_store_object(PyTypeObject* type, ModuleState* state, const vk::KeyLayout* layout,
                            const vk::OpsRecord* ops, std::uint8_t object_mode) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  StoreObject* s = as_store(self);
  s->layout = layout;
  s->ops = ops;
  // Starts as null so that dealloc after a failed create skips the destroy slot.
  s->handle = nullptr;
  new (&s->drain_hint) DrainHint();
  new (&s->guard) vk::OperationGuard();
  new (&s->publication) vk::PublicationWord();
  s->store_serial = 0;
  s->object_mode = object_mode;

  const vk::HandleResult created = ops->create(layout);
  if (created.status != vk::success_k) {
    // Deallocation sees no handle and calls no engine slot.
    Py_DECREF(self);
    raise_status(state, created.status, nullptr);
    return nullptr;
  }
  s->handle = created.handle;
  // fetch_add gives each created store a different serial. Relaxed order is enough because only
  // distinct values are needed, with no ordering against other memory.
  s->store_serial = state->store_serial_counter.fetch_add(1, std::memory_order_relaxed);
  return self;
}

// A null slot means the operation is missing from this build's ops record. It is reported as
// NotImplementedError naming the operation.
bool slot_available(const void* slot, const char* what) {
  if (slot != nullptr) return true;
  PyErr_Format(PyExc_NotImplementedError, "%s is not available in this build yet", what);
  return false;
}

int visit_held_object(void* object, void* arg) {
  auto* ctx = static_cast<VisitContext*>(arg);
  return ctx->visit(static_cast<PyObject*>(object), ctx->arg);
}

// "vellumkeep.SortedMap" gives "SortedMap", and a name with no dot is returned whole.
const char* short_type_name(PyTypeObject* type) {
  const char* name = type->tp_name;
  const char* dot = std::strrchr(name, '.');
  return dot != nullptr ? dot + 1 : name;
}

// Each instance is a fixed-size StoreObject with no variable-length items, and all four types
// share the same flags.
PyType_Spec sorted_map_spec = {"vellumkeep.SortedMap", sizeof(StoreObject), 0, store_flags,
                               sorted_map_slots};
PyType_Spec sorted_set_spec = {"vellumkeep.SortedSet", sizeof(StoreObject), 0, store_flags,
                               sorted_set_slots};
PyType_Spec hash_map_spec = {"vellumkeep.HashMap", sizeof(StoreObject), 0, store_flags,
                             hash_map_slots};
PyType_Spec hash_set_spec = {"vellumkeep.HashSet", sizeof(StoreObject), 0, store_flags,
                             hash_set_slots};

}  // namespace vkpy
