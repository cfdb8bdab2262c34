// Representations of the stores. The hash stores print their type, key type
// and size only: with no order to walk, listing entries would be arbitrary.
//
// Thread-safety: entered with the interpreter lock held; the size slot runs
// with it released, as it always does.
#include "module/store_object.h"

namespace vkpy {

PyObject* hash_store_repr(PyObject* self) {
  StoreObject* s = as_store(self);
  const std::uint64_t n = run_slot(true, [&] { return s->ops->size(s->handle); });
  return PyUnicode_FromFormat("%s(key='%s', %zd entries)", short_type_name(Py_TYPE(self)),
                              s->layout->name, static_cast<Py_ssize_t>(n));
}

}  // namespace vkpy
