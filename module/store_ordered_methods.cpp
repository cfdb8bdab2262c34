// The methods only the ordered stores have: popmin, scan, and SortedSet's
// slice deletion (SortedMap's goes through its item assignment). Each makes
// one slot call under the interpreter-lock rule (store_object.h).
//
// Thread-safety: entered with the interpreter lock held; released only
// around the slot call, for sets and 'scalar' maps.
#include "module/conversion.h"
#include "module/scan_arguments.h"
#include "module/status_mapping.h"
#include "module/store_object.h"

namespace vkpy {

namespace {

// A PairResult whose payload (alive only at status 0) is released on exit.
struct OwnedPairResult {
  vk::PairResult result;
  explicit OwnedPairResult(vk::PairResult r) : result(r) {}
  OwnedPairResult(const OwnedPairResult&) = delete;
  OwnedPairResult& operator=(const OwnedPairResult&) = delete;
  ~OwnedPairResult() {
    if (result.status != vk::success_k) return;
    if (key_owns_storage(result.key)) vk::destroy_key(result.key);
    if (value_owns_storage(result.value)) vk::destroy_value(result.value);
  }
};

// The bounds of a scan, converted for lookups only: the call's arguments
// outlive the views.
struct ScanBounds {
  KeyView start;
  KeyView stop;
  const vk::Key* start_key = nullptr;
  const vk::Key* stop_key = nullptr;
};

// Fills only the bounds that were given and leaves the other pointer null, so scan(stop=10) hands
// the slot a null start, meaning no lower bound. The pointers aim into out's own views, so out
// must stay in place while they are used. A false return comes straight from key_view_from_python,
// so conversion stops at the first bad bound.
bool convert_bounds(const ScanArguments& a, const vk::KeyLayout* layout, ScanBounds* out) {
  if (a.has_start()) {
    if (!key_view_from_python(a.start, layout, &out->start)) return false;
    out->start_key = &out->start.key();
  }
  if (a.has_stop()) {
    if (!key_view_from_python(a.stop, layout, &out->stop)) return false;
    out->stop_key = &out->stop.key();
  }
  return true;
}

// Shared by both popmin methods. A map returns a (key, value) pair and a set returns the key
// alone. A status of key_not_found from the pop_min slot is the empty case and gets the caller's
// KeyError text.
PyObject* popmin(PyObject* self, const char* empty_message) {
  StoreObject* s = as_store(self);
  ModuleState* state = module_state_of(self);
  if (state == nullptr) return nullptr;
  if (!slot_available(s->ops->pop_min, "popmin() of this store")) return nullptr;
  vk::Status status;
  PyObject* out = nullptr;
  {
    OwnedPairResult r(run_store_slot(s, [&] { return s->ops->pop_min(&s->guard, s->handle); }));
    status = r.result.status;
    if (status == vk::success_k) {
      out = store_is_map(s) ? pair_to_python(r.result.key, r.result.value) : key_to_python(r.result.key);
    }
  }
  if (status == vk::success_k) return out;
  if (status == vk::key_not_found_k) {
    PyErr_SetString(PyExc_KeyError, empty_message);
  } else {
    raise_status(state, status, nullptr);
  }
  return nullptr;
}

}  // namespace

PyObject* map_popmin(PyObject* self, PyObject*) { return popmin(self, "popmin(): store is empty"); }
PyObject* set_popmin(PyObject* self, PyObject*) { return popmin(self, "popmin(): set is empty"); }

// The steps run in this order: slot check, argument parsing, bound conversion, and only then the
// drain step and the slot call. A bad argument or bound therefore returns before the store is
// touched.
PyObject* store_scan(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  StoreObject* s = as_store(self);
  ModuleState* state = module_state_of(self);
  if (state == nullptr) return nullptr;
  if (!slot_available(s->ops->scan, "scan() of this store")) return nullptr;
  ScanArguments a;
  if (!parse_scan_arguments(args, nargs, kwnames, &a)) return nullptr;
  ScanBounds bounds;
  if (!convert_bounds(a, s->layout, &bounds)) return nullptr;
  // Receives the array the scan slot fills in and releases it when the function exits, on both the
  // error path and the success path.
  OwnedArray<vk::KeyValuePair> out;
  take_drain_step(s);
  const vk::Status status = run_store_slot(s, [&] {
    return s->ops->scan(&s->guard, s->handle, bounds.start_key, bounds.stop_key, a.limit, &out.array);
  });
  if (status != vk::success_k) {
    raise_status(state, status, nullptr);
    return nullptr;
  }
  // A map's scan yields (key, value) tuples and a set's yields members only, and the mode passed
  // to pairs_to_list picks which.
  return pairs_to_list(out.array, store_is_map(s) ? pairs_mode_items : pairs_mode_keys);
}

// `del s[a:b]` arrives here with a null value, while an assignment arrives with the value given.
// Both go to erase_slice unchanged, and erase_slice decides what each means.
int set_ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
  if (!Py_IS_TYPE(key, &PySlice_Type)) {
    PyErr_SetString(PyExc_TypeError, "a set is subscripted only by a slice, to erase a window");
    return -1;
  }
  // The module state is looked up only after the key type has passed, so a non-slice key raises
  // TypeError without it.
  ModuleState* state = module_state_of(self);
  if (state == nullptr) return -1;
  return erase_slice(as_store(self), state, key, value);
}

const char map_popmin_doc[] =
    "popmin()\n\nRemove and return the smallest (key, value) pair.\n\nNamed for what it does "
    "rather than borrowing dict's popitem, which removes\nthe most recently inserted pair. "
    "The store steps forward only, so the\nlargest key would cost a full walk while the "
    "smallest costs one lookup.\n\nRaises:\n  KeyError: If the store is empty.\n";
const char set_popmin_doc[] =
    "popmin()\n\nRemove and return the smallest member.\n\nUnlike set, which pops an arbitrary "
    "member, this pops the\nsmallest, which the ordered store reaches in one "
    "lookup.\n\nRaises:\n  KeyError: If the set is empty.\n";
const char map_scan_doc[] =
    "scan(start=None, stop=None, *, limit=None)\n\nList of (key, value) pairs in key order, "
    "over the half-open window [start, stop).\n\nBounds need not be present keys. Read in one "
    "span rather than lazily, so the list\nholds a single committed state unless isolation is "
    "'read_committed'; iterate the\ncontainer itself to walk it lazily.\n\nRaises:\n  "
    "TypeError: If a bound is not of this store's key type.\n  ValueError: If limit is "
    "negative.\n";
const char set_scan_doc[] =
    "scan(start=None, stop=None, *, limit=None)\n\nList of members in order, over the "
    "half-open window [start, stop).\n\nBounds need not be present members. Read in one span "
    "rather than lazily, so the\nlist holds a single committed state unless isolation is "
    "'read_committed'; iterate\nthe set to walk it lazily.\n\nRaises:\n  TypeError: If a "
    "bound is not of this set's key type.\n  ValueError: If limit is negative.\n";

}  // namespace vkpy
