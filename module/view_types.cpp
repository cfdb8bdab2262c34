// _Cursor, KeysView, ValuesView and ItemsView: types, deallocation and
// collector support, the cursor's self-iteration and the views' `mapping`.
//
// Thread-safety: interpreter lock held in every function here.
#include "module/view_types.h"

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

int cursor_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(reinterpret_cast<CursorObject*>(self)->store);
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
    {0, nullptr},
};

PyType_Slot view_slots[] = {
    {Py_tp_doc, const_cast<char*>(view_doc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(view_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(view_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(view_clear)},
    {Py_tp_getset, view_getset},
    {0, nullptr},
};

constexpr unsigned int walk_flags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION;

}  // namespace

PyType_Spec cursor_spec = {"vellumkeep._Cursor", sizeof(CursorObject), 0, walk_flags,
                           cursor_slots};
PyType_Spec keys_view_spec = {"vellumkeep.KeysView", sizeof(ViewObject), 0, walk_flags,
                              view_slots};
PyType_Spec values_view_spec = {"vellumkeep.ValuesView", sizeof(ViewObject), 0, walk_flags,
                                view_slots};
PyType_Spec items_view_spec = {"vellumkeep.ItemsView", sizeof(ViewObject), 0, walk_flags,
                               view_slots};

}  // namespace vkpy
