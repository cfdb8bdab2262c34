// _Cursor, KeysView, ValuesView and ItemsView: the lazy walks of the ordered
// stores. Iterating a store or a view opens one engine cursor; each next()
// makes one step under the cursor's own lock word, so threads may share a
// cursor and each entry reaches exactly one of them.
//
// A step first runs with the interpreter lock kept, by the engine's
// try_cursor_next, which never waits. Handing the interpreter lock over costs
// more than the step itself, and a walker that gives it up on every step
// starves beside threads that keep it. Such a step needs no cursor lock word
// in builds with an interpreter lock: it runs only when no thread is on the
// releasing path, and none can enter that path while this thread holds the
// interpreter lock (the word's two atomic operations were a sixth of a walk).
// Free-threaded builds take the word with try_write_lock instead. When the
// try step answers 140 (a writer holds or awaits a store word the step
// needs; nothing has changed), or another thread is on the releasing path,
// the step takes the releasing path: the blocking cursor_next under the
// cursor lock.
//
// Thread-safety: no thread waits on a cursor lock while it holds the
// interpreter lock: the releasing path takes it with the interpreter lock
// released, the first attempt only tries. The blocking step runs with the
// interpreter lock released, except for 'object' maps, whose steps copy held
// objects and so always run with it held (the cursor lock is then taken
// first, with the interpreter lock released, and the interpreter lock taken
// back before the step).
#include "module/view_types.h"

#include "module/conversion.h"
#include "module/interpreter_lock.h"
#include "module/status_mapping.h"
#include "module/store_object.h"

namespace vkpy {

namespace {

// Closes the engine cursor while the store that owns it is still held.
void close_engine_cursor(CursorObject* c) {
  if (c->cursor != nullptr && c->store != nullptr) {
    StoreObject* s = as_store(c->store);
    s->ops->cursor_close(&s->guard, c->cursor);
  }
  c->cursor = nullptr;
}

void cursor_dealloc(PyObject* self) {
  auto* c = reinterpret_cast<CursorObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  close_engine_cursor(c);
  Py_CLEAR(c->store);
  type->tp_free(self);
  Py_DECREF(type);
}

// An 'object' map's cursor holds references to the values it fetched ahead
// and has not handed out; its steps run with the interpreter lock held, as
// this walk does, so the run cannot change under it.
int cursor_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* c = reinterpret_cast<CursorObject*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(c->store);
  if (c->cursor != nullptr && c->store != nullptr) {
    StoreObject* s = as_store(c->store);
    if (s->object_mode != 0 && s->ops->cursor_traverse != nullptr) {
      VisitContext ctx{visit, arg};
      return s->ops->cursor_traverse(c->cursor, &visit_held_object, &ctx);
    }
  }
  return 0;
}

int cursor_clear(PyObject* self) {
  auto* c = reinterpret_cast<CursorObject*>(self);
  close_engine_cursor(c);
  Py_CLEAR(c->store);
  return 0;
}

void view_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  Py_CLEAR(reinterpret_cast<ViewObject*>(self)->store);
  type->tp_free(self);
  Py_DECREF(type);
}

int view_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(reinterpret_cast<ViewObject*>(self)->store);
  return 0;
}

int view_clear(PyObject* self) {
  Py_CLEAR(reinterpret_cast<ViewObject*>(self)->store);
  return 0;
}

}  // namespace

PyObject* open_cursor(PyObject* store, std::uint8_t mode, std::int64_t remaining) {
  ModuleState* state = module_state_of(store);
  if (state == nullptr) return nullptr;
  StoreObject* s = as_store(store);
  if (!slot_available(s->ops->cursor_open, "iteration of this store")) return nullptr;
  take_drain_step(s);
  const vk::HandleResult opened = s->ops->cursor_open(s->handle, nullptr, nullptr);
  if (opened.status != vk::success_k) {
    raise_status(state, opened.status, nullptr);
    return nullptr;
  }
  auto* c = PyObject_GC_New(CursorObject, reinterpret_cast<PyTypeObject*>(state->cursor_type));
  if (c == nullptr) {
    s->ops->cursor_close(&s->guard, opened.handle);
    return nullptr;
  }
  c->store = Py_NewRef(store);
  vk::init_lock_word(c->lock);
  c->releasing = 0;
  c->cursor = opened.handle;
  c->remaining = remaining;
  c->mode = mode;
  PyObject_GC_Track(c);
  return reinterpret_cast<PyObject*>(c);
}

namespace {

// One step of a cursor the caller has to itself (the cursor lock, or a kept
// step), by `next` (the engine's
// try or blocking form); {1, 0} once the cursor is closed or its limit met.
vk::BoolResult step_with_cursor_lock(CursorObject* c,
                                     vk::BoolResult (*next)(void*, vk::Key*, vk::Value*) noexcept,
                                     vk::Key* key, vk::Value* value) {
  if (c->cursor == nullptr || c->remaining == 0) return vk::BoolResult{1, vk::success_k};
  const vk::BoolResult step = next(c->cursor, key, value);
  if (step.status == vk::success_k && step.flag == 0 && c->remaining > 0) --c->remaining;
  return step;
}

// Whether this thread may step with the interpreter lock kept (see the top
// of the file); leave_kept_step ends what a true answer began.
bool enter_kept_step(CursorObject* c) {
#ifdef Py_GIL_DISABLED
  return vk::try_write_lock(c->lock);
#else
  return c->releasing == 0;
#endif
}

void leave_kept_step([[maybe_unused]] CursorObject* c) {
#ifdef Py_GIL_DISABLED
  vk::write_unlock(c->lock);
#endif
}

// The blocking step, under the cursor lock taken with the interpreter lock
// released.
vk::BoolResult releasing_step(CursorObject* c, StoreObject* s, bool hold_interpreter, vk::Key* key,
                              vk::Value* value_out) {
#ifndef Py_GIL_DISABLED
  ++c->releasing;
#endif
  PyThreadState* saved = PyEval_SaveThread();
  vk::write_lock(c->lock);
  // A thread ended there gives the cursor up before any step was made
  // (interpreter_lock.h); its count on the releasing path stays, which
  // only keeps other steps on this path.
  if (hold_interpreter) take_interpreter_lock(saved, [c] { vk::write_unlock(c->lock); });
  const vk::BoolResult step = step_with_cursor_lock(c, s->ops->cursor_next, key, value_out);
  if (hold_interpreter) saved = PyEval_SaveThread();
  vk::write_unlock(c->lock);
  take_interpreter_lock(saved);
#ifndef Py_GIL_DISABLED
  --c->releasing;
#endif
  return step;
}

PyObject* cursor_iternext(PyObject* self) {
  auto* c = reinterpret_cast<CursorObject*>(self);
  if (c->store == nullptr) return nullptr;
  StoreObject* s = as_store(c->store);
  const bool map = store_is_map(s);
  const bool hold_interpreter = map && s->object_mode != 0;
  vk::BoolResult step{1, vk::would_block_k};
  OwnedKey key;
  OwnedValue value;
  // Keys alone need no value copied out.
  vk::Value* value_out = map && c->mode != 0 ? &value.value : nullptr;
  if (s->ops->try_cursor_next != nullptr && enter_kept_step(c)) {
    step = step_with_cursor_lock(c, s->ops->try_cursor_next, &key.key, value_out);
    leave_kept_step(c);
  }
  if (step.status == vk::would_block_k) step = releasing_step(c, s, hold_interpreter, &key.key, value_out);
  if (step.status != vk::success_k) {
    ModuleState* state = module_state_of(self);
    if (state != nullptr) raise_status(state, step.status, nullptr);
    return nullptr;
  }
  if (step.flag != 0) return nullptr;
  switch (c->mode) {
    case 0: return key_to_python(key.key);
    case 1: return value_to_python(value.value);
    default: return pair_to_python(key.key, value.value);
  }
}

PyObject* view_iter(PyObject* self) {
  auto* v = reinterpret_cast<ViewObject*>(self);
  if (v->store == nullptr) {
    ModuleState* state = module_state_of(self);
    if (state != nullptr) PyErr_SetString(state->state_error, "this view's store has been collected");
    return nullptr;
  }
  return open_cursor(v->store, v->mode, -1);
}

Py_ssize_t view_length(PyObject* self) {
  PyObject* store = reinterpret_cast<ViewObject*>(self)->store;
  if (store == nullptr) return 0;
  return store_length(store);
}

PyObject* view_get_mapping(PyObject* self, void*) {
  PyObject* store = reinterpret_cast<ViewObject*>(self)->store;
  return Py_NewRef(store != nullptr ? store : Py_None);
}

PyGetSetDef view_getset[] = {
    {"mapping", view_get_mapping, nullptr, "The container this view reads.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char cursor_doc[] = "Lazy walk over a store in key order.";
const char view_doc[] = "Lazy view over a store's keys, values or items.";

PyType_Slot cursor_slots[] = {
    {Py_tp_doc, const_cast<char*>(cursor_doc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(cursor_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(cursor_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(cursor_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(cursor_iternext)},
    {0, nullptr},
};

PyType_Slot view_slots[] = {
    {Py_tp_doc, const_cast<char*>(view_doc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(view_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(view_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(view_clear)},
    {Py_tp_getset, view_getset},
    {Py_tp_iter, reinterpret_cast<void*>(view_iter)},
    {Py_sq_length, reinterpret_cast<void*>(view_length)},
    {0, nullptr},
};

constexpr unsigned int walk_flags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION;

}  // namespace

PyObject* sorted_store_iter(PyObject* self) { return open_cursor(self, 0, -1); }

PyObject* make_view(PyObject* map, std::uint8_t mode) {
  ModuleState* state = module_state_of(map);
  if (state == nullptr) return nullptr;
  PyObject* types[] = {state->keys_view_type, state->values_view_type, state->items_view_type};
  auto* v = PyObject_GC_New(ViewObject, reinterpret_cast<PyTypeObject*>(types[mode]));
  if (v == nullptr) return nullptr;
  v->store = Py_NewRef(map);
  v->mode = mode;
  PyObject_GC_Track(v);
  return reinterpret_cast<PyObject*>(v);
}

PyObject* map_keys(PyObject* self, PyObject*) { return make_view(self, 0); }
PyObject* map_values(PyObject* self, PyObject*) { return make_view(self, 1); }
PyObject* map_items(PyObject* self, PyObject*) { return make_view(self, 2); }

const char map_keys_doc[] = "A lazy view over the keys, in order.";
const char map_values_doc[] = "A lazy view over the values, in key order.";
const char map_items_doc[] = "A lazy view over the (key, value) pairs, in key order.";

PyType_Spec cursor_spec = {"vellumkeep._Cursor", sizeof(CursorObject), 0, walk_flags,
                           cursor_slots};
PyType_Spec keys_view_spec = {"vellumkeep.KeysView", sizeof(ViewObject), 0, walk_flags,
                              view_slots};
PyType_Spec values_view_spec = {"vellumkeep.ValuesView", sizeof(ViewObject), 0, walk_flags,
                                view_slots};
PyType_Spec items_view_spec = {"vellumkeep.ItemsView", sizeof(ViewObject), 0, walk_flags,
                               view_slots};

}  // namespace vkpy
