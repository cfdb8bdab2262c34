// Transaction and Participant: the types, their lifecycle (deallocation,
// collector traversal and clearing) and the entry points that open a
// transaction. Opening checks its arguments; the engine side of transactions
// is not wired up in this build, so a valid request ends in
// NotImplementedError from open_transaction alone.
//
// Thread-safety: interpreter lock held in every function here; the
// transaction lock is never taken by creation, deallocation or clearing.
#include "module/transaction_types.h"

#include "module/store_object.h"

namespace vkpy {

namespace {

bool is_store_of(ModuleState* state, PyObject* o) {
  PyObject* t = reinterpret_cast<PyObject*>(Py_TYPE(o));
  return t == state->sorted_map_type || t == state->sorted_set_type ||
         t == state->hash_map_type || t == state->hash_set_type;
}

// Closes every opened participant; the records stay allocated.
void close_participants(TransactionObject* t) {
  for (std::uint64_t i = 0; i < t->records.size; ++i) {
    ParticipantRecord& r = t->records.data[i];
    if (r.participant != nullptr) {
      r.ops->txn_close(r.guard, r.participant);
      r.participant = nullptr;
    }
  }
}

void transaction_dealloc(PyObject* self) {
  auto* t = reinterpret_cast<TransactionObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  close_participants(t);
  vk::array_destroy(t->records);
  Py_CLEAR(t->participants);
  Py_CLEAR(t->stores);
  type->tp_free(self);
  Py_DECREF(type);
}

int transaction_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* t = reinterpret_cast<TransactionObject*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(t->stores);
  Py_VISIT(t->participants);
  return 0;
}

int transaction_clear(PyObject* self) {
  auto* t = reinterpret_cast<TransactionObject*>(self);
  close_participants(t);
  t->records.size = 0;
  Py_CLEAR(t->participants);
  Py_CLEAR(t->stores);
  return 0;
}

void participant_dealloc(PyObject* self) {
  auto* p = reinterpret_cast<ParticipantObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  Py_CLEAR(p->transaction);
  type->tp_free(self);
  Py_DECREF(type);
}

int participant_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* p = reinterpret_cast<ParticipantObject*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(p->transaction);
  return 0;
}

int participant_clear(PyObject* self) {
  Py_CLEAR(reinterpret_cast<ParticipantObject*>(self)->transaction);
  return 0;
}

const char transaction_doc[] =
    "A group of containers whose writes are staged together.\n\nA failed stage publishes "
    "nothing and retains the pending writes. At commit,\na group of two or more "
    "non-partitioned containers validates every\nparticipant before publishing. A group "
    "containing a partitioned container\ncommits participants in turn and can publish "
    "partially if a later one fails.\nPublication is not one instant across "
    "containers.\n\nReads never see another transaction's uncommitted writes. Each "
    "container's\nisolation property reports its guarantees: below 'snapshot', repeated "
    "reads\nmay see newer committed values. Use watch() to protect reads that "
    "the\nisolation level does not validate automatically.\n\nChanges live only in memory "
    "and do not survive the process.\n\nAs a context manager, the block runs begin(), the "
    "body, stage(), commit().\nAn exception in the body discards the pending writes. A "
    "commit failure\ncannot undo changes already published.\n";

const char participant_doc[] =
    "One container's slice of a transaction.\n\nReads see this transaction's own pending "
    "writes and committed values\naccording to the container's isolation level, never "
    "another transaction's\nuncommitted writes. Writes remain invisible outside the "
    "transaction until\ncommit(). After stage(), reads remain available but writes are "
    "refused.\nA view stops working once its transaction finishes.\n";

PyType_Slot transaction_slots[] = {
    {Py_tp_doc, const_cast<char*>(transaction_doc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(transaction_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(transaction_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(transaction_clear)},
    {0, nullptr},
};

PyType_Slot participant_slots[] = {
    {Py_tp_doc, const_cast<char*>(participant_doc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(participant_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(participant_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(participant_clear)},
    {0, nullptr},
};

constexpr unsigned int shell_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                     Py_TPFLAGS_DISALLOW_INSTANTIATION |
                                     Py_TPFLAGS_IMMUTABLETYPE;

}  // namespace

PyType_Spec transaction_spec = {
    "vellumkeep.Transaction", sizeof(TransactionObject), 0, shell_flags, transaction_slots};

PyType_Spec participant_spec = {
    "vellumkeep.Participant", sizeof(ParticipantObject), 0, shell_flags, participant_slots};

PyObject* open_transaction(ModuleState* state, PyObject* stores) {
  const Py_ssize_t n = PyTuple_GET_SIZE(stores);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* store = PyTuple_GET_ITEM(stores, i);
    if (!is_store_of(state, store)) {
      PyErr_Format(PyExc_TypeError, "transaction() takes a VellumKeep container, not %s",
                   Py_TYPE(store)->tp_name);
      return nullptr;
    }
    for (Py_ssize_t j = 0; j < i; ++j) {
      if (PyTuple_GET_ITEM(stores, j) == store) {
        PyErr_SetString(PyExc_ValueError, "transaction() cannot take the same container twice");
        return nullptr;
      }
    }
  }
  PyErr_SetString(PyExc_NotImplementedError, "transactions are not available in this build yet");
  return nullptr;
}

PyObject* module_transaction(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  auto* state = static_cast<ModuleState*>(PyModule_GetState(module));
  if (state == nullptr) return nullptr;
  if (nargs == 0) {
    PyErr_SetString(PyExc_TypeError, "transaction() needs at least one store");
    return nullptr;
  }
  PyObject* stores = PyTuple_New(nargs);
  if (stores == nullptr) return nullptr;
  for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(stores, i, Py_NewRef(args[i]));
  PyObject* result = open_transaction(state, stores);
  Py_DECREF(stores);
  return result;
}

PyObject* store_transaction(PyObject* self, PyObject*) {
  ModuleState* state = module_state_of(self);
  if (state == nullptr) return nullptr;
  PyObject* stores = PyTuple_Pack(1, self);
  if (stores == nullptr) return nullptr;
  PyObject* result = open_transaction(state, stores);
  Py_DECREF(stores);
  return result;
}

const char module_transaction_doc[] =
    "transaction(*stores)\n\nOpen one transaction spanning every given store.\n\nUsed as a "
    "context manager, the block either makes every change visible or none\nof them. Stores "
    "may mix maps and sets, ordered and unordered, and may use\ndifferent key types and "
    "isolation levels.\n\nArgs:\n  *stores: One or more SortedMap, SortedSet, HashMap or "
    "HashSet, each at\n    most once. A store's own transaction() is this with one "
    "argument.\n\nReturns:\n  Transaction: Whose participants arrive in the order the stores "
    "were given.\n\nRaises:\n  TypeError: If no store was given, or one is not a store.\n  "
    "ValueError: If the same store is given twice.\n";

const char store_transaction_doc[] = "Open a transaction over this store alone.";

}  // namespace vkpy
