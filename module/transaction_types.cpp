// Transaction and Participant: the types, their lifecycle (deallocation,
// collector traversal and clearing) and the entry points that open a
// transaction. The methods live in transaction_methods.cpp and
// participant_methods.cpp.
//
// Thread-safety: interpreter lock held in every function here (a lone
// thread's idle drain may release it, store_drain.h); the transaction lock is never
// taken by creation, deallocation or clearing.
#include "module/transaction_types.h"

#include <algorithm>
#include <cstring>

#include "module/status_mapping.h"
#include "module/store_drain.h"
#include "module/store_object.h"
#include "module/transaction_cut.h"

namespace vkpy {

namespace {

// Compares the exact type against this instance's four container classes, so a subclass or another
// instance's class does not match.
bool is_store_of(ModuleState* state, PyObject* o) {
  PyObject* t = reinterpret_cast<PyObject*>(Py_TYPE(o));
  return t == state->sorted_map_type || t == state->sorted_set_type ||
         t == state->hash_map_type || t == state->hash_set_type;
}

// Whether `o` is a store made by another instance of this module (another
// interpreter's, or one loaded again under a new name): its classes are not
// this instance's, so it cannot take part here.
bool is_foreign_store(PyObject* o) {
  // A store of another instance still resolves to that instance's state. When no state is found,
  // its error is cleared and the object counts as not foreign, so the caller raises the plain "not
  // a container" TypeError instead.
  ModuleState* other = module_state_of(o);
  if (other == nullptr) {
    PyErr_Clear();
    return false;
  }
  return is_store_of(other, o);
}

// Closes every opened participant; the records stay allocated. Then, when
// any was still open, drains what their readers' end let through.
void close_participants(TransactionObject* t) {
  // Set only when something was actually closed, so a second call (clear, then dealloc) finds
  // every participant null and skips the drain.
  bool closed = false;
  for (std::uint64_t i = 0; i < t->records.size; ++i) {
    ParticipantRecord& r = t->records.data[i];
    if (r.participant != nullptr) {
      r.ops->txn_close(r.guard, r.participant);
      r.participant = nullptr;
      closed = true;
    }
  }
  // Runs while `t->stores` is still set: drain_idle_reclaims finds each store through that tuple
  // and does nothing once it is cleared.
  if (closed) drain_idle_reclaims(t);
}

void transaction_dealloc(PyObject* self) {
  auto* t = reinterpret_cast<TransactionObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  // Untracked first, so the collector never walks a transaction whose participants are being
  // closed and whose records are being freed.
  PyObject_GC_UnTrack(self);
  // Must come before the records are destroyed and the stores tuple is cleared, because closing
  // reads the records and the following drain reaches the stores through `t->stores`.
  close_participants(t);
  vk::array_destroy(t->records);
  Py_CLEAR(t->stores);
  type->tp_free(self);
  // Instances of a heap type hold a reference to it, so the type is released only after tp_free no
  // longer needs it.
  Py_DECREF(type);
}

// The participants of 'object' maps own the values written but not yet
// committed (pending, or staged in the store, where the store's own walk
// does not count them); visiting them lets the collector free a cycle that
// runs through such a value back to the transaction or one of its views.
// No lock is taken on the transaction: an 'object' participant is only ever
// changed with the interpreter lock held, which the collector holds now.
int transaction_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* t = reinterpret_cast<TransactionObject*>(self);
  // Heap-type instances must visit their type so that a cycle through the class can be found.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(t->stores);
  VisitContext ctx{visit, arg};
  for (std::uint64_t i = 0; i < t->records.size; ++i) {
    const ParticipantRecord& r = t->records.data[i];
    // Only 'object' participants hold Python values; the others, closed participants and stores
    // without a traverse slot are skipped.
    if (r.object_mode == 0 || r.participant == nullptr || r.ops->txn_traverse == nullptr) continue;
    const int v = r.ops->txn_traverse(r.participant, &visit_held_object, &ctx);
    // A non-zero result from the visitor ends the walk and is passed back unchanged, as the
    // collector expects.
    if (v != 0) return v;
  }
  return 0;
}

int transaction_clear(PyObject* self) {
  auto* t = reinterpret_cast<TransactionObject*>(self);
  // Closes (and drains) while the stores tuple is still set; dealloc later finds every participant
  // null.
  close_participants(t);
  // The array stays allocated for array_destroy in dealloc; a zero size makes every later loop
  // over the records, begin() included, see no participants.
  t->records.size = 0;
  Py_CLEAR(t->stores);
  return 0;
}

void participant_dealloc(PyObject* self) {
  auto* p = reinterpret_cast<ParticipantObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  // The view owns one reference to its transaction, taken in begin(); dropping it may free the
  // transaction.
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

// Two views are equal when they are views of one participant.
PyObject* participant_richcompare(PyObject* a, PyObject* b, int op) {
  // Anything but ==/!= between two views returns NotImplemented, so Python falls back to its own
  // handling.
  if ((op != Py_EQ && op != Py_NE) || Py_TYPE(a) != Py_TYPE(b)) Py_RETURN_NOTIMPLEMENTED;
  auto* pa = reinterpret_cast<ParticipantObject*>(a);
  auto* pb = reinterpret_cast<ParticipantObject*>(b);
  // Equality is by transaction identity and record index, so two tuples from separate begin()
  // calls compare equal element by element.
  const bool same = pa->transaction == pb->transaction && pa->index == pb->index;
  return PyBool_FromLong((op == Py_EQ) == same);
}

Py_hash_t participant_hash(PyObject* self) {
  auto* p = reinterpret_cast<ParticipantObject*>(self);
  // Built from the same two fields as equality, so equal views hash equally; with index 0 the hash
  // is the transaction pointer's hash alone.
  const Py_hash_t h = Py_HashPointer(p->transaction) ^ static_cast<Py_hash_t>(p->index * 1000003u);
  // CPython reserves -1 for "error raised", so a computed -1 is turned into -2.
  return h == -1 ? -2 : h;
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
    "refused,\nand reads see the committed state (of the snapshot, under 'snapshot'\nor "
    "stricter), not the staged writes, which come back after rollback().\nA view stops "
    "working once its transaction finishes.\n";

template <class F>
PyCFunction as_cfunction(F* f) {
  // Fastcall handlers have a different signature from PyCFunction; the cast goes through a generic
  // function pointer, and CPython calls the handler by the METH_ flags in its table entry.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef transaction_methods[] = {
    {"begin", transaction_begin, METH_NOARGS, transaction_begin_doc},
    {"stage", transaction_stage, METH_NOARGS, transaction_stage_doc},
    {"commit", transaction_commit, METH_NOARGS, transaction_commit_doc},
    {"rollback", transaction_rollback, METH_NOARGS, transaction_rollback_doc},
    {"reset", transaction_reset, METH_NOARGS, transaction_reset_doc},
    {"__enter__", transaction_begin, METH_NOARGS, nullptr},
    {"__exit__", as_cfunction(transaction_exit), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef participant_methods[] = {
    {"get", as_cfunction(participant_get), METH_FASTCALL, participant_get_doc},
    {"add", participant_add, METH_O, participant_add_doc},
    {"discard", participant_discard, METH_O, participant_discard_doc},
    {"watch", participant_watch, METH_O, participant_watch_doc},
    {"update", participant_update, METH_O, participant_update_doc},
    {"scan", as_cfunction(participant_scan), METH_FASTCALL | METH_KEYWORDS, participant_scan_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot transaction_slots[] = {
    {Py_tp_doc, const_cast<char*>(transaction_doc)},
    {Py_tp_methods, transaction_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(transaction_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(transaction_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(transaction_clear)},
    {0, nullptr},
};

PyType_Slot participant_slots[] = {
    {Py_tp_doc, const_cast<char*>(participant_doc)},
    {Py_tp_methods, participant_methods},
    {Py_tp_richcompare, reinterpret_cast<void*>(participant_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(participant_hash)},
    {Py_mp_subscript, reinterpret_cast<void*>(participant_subscript)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(participant_ass_subscript)},
    {Py_sq_contains, reinterpret_cast<void*>(participant_contains)},
    {Py_tp_dealloc, reinterpret_cast<void*>(participant_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(participant_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(participant_clear)},
    {0, nullptr},
};

// Instances are made only by this module (open_transaction and begin()); Python code cannot call
// either class, and the classes cannot be changed from Python.
constexpr unsigned int shell_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                     Py_TPFLAGS_DISALLOW_INSTANTIATION |
                                     Py_TPFLAGS_IMMUTABLETYPE;

}  // namespace

PyType_Spec transaction_spec = {
    "vellumkeep.Transaction", sizeof(TransactionObject), 0, shell_flags, transaction_slots};

PyType_Spec participant_spec = {
    "vellumkeep.Participant", sizeof(ParticipantObject), 0, shell_flags, participant_slots};

namespace {

// Frees the transaction (its deallocation closes what was opened) and
// raises the status, or leaves the exception already set (status 0).
PyObject* abandon(ModuleState* state, TransactionObject* t, vk::Status status) {
  // The transaction is not yet tracked; its deallocation closes the participants opened so far and
  // frees the records.
  Py_DECREF(t);
  // A success status means the exception was already set by the caller.
  if (status != vk::success_k) raise_status(state, status, nullptr);
  return nullptr;
}

// The canonical order: argument positions sorted by ascending store serial.
// positions is null when memory ran out.
struct CanonicalOrder {
  static constexpr std::uint64_t inline_room = 4;
  std::uint64_t inline_positions[inline_room];
  std::uint64_t* positions = nullptr;
  CanonicalOrder(PyObject* stores, std::uint64_t n) {
    // Caps n so that n * 8 bytes cannot overflow a 64-bit size; above it `positions` stays null
    // and the caller reports out of memory.
    constexpr std::uint64_t max_entries = (std::uint64_t{1} << 61) - 1;
    if (n > max_entries) return;
    positions = n <= inline_room
                    ? inline_positions
                    : static_cast<std::uint64_t*>(PyMem_Malloc(n * sizeof(std::uint64_t)));
    if (positions == nullptr) return;
    // Holds argument indices, sorted below by the serial of the store at each index; e.g. serials
    // (7, 3, 5) give positions (1, 2, 0).
    for (std::uint64_t i = 0; i < n; ++i) positions[i] = i;
    auto serial = [stores](std::uint64_t i) {
      return as_store(PyTuple_GET_ITEM(stores, static_cast<Py_ssize_t>(i)))->store_serial;
    };
    std::sort(positions, positions + n,
              [&](std::uint64_t a, std::uint64_t b) { return serial(a) < serial(b); });
  }
  ~CanonicalOrder() {
    // The inline buffer is never freed; a null pointer from a failed or skipped allocation is also
    // passed to PyMem_Free, which accepts it.
    if (positions != inline_positions) PyMem_Free(positions);
  }
  CanonicalOrder(const CanonicalOrder&) = delete;
  CanonicalOrder& operator=(const CanonicalOrder&) = delete;
};

}  // namespace

void drain_idle_reclaims(TransactionObject* t) {
  // A cleared transaction has no stores to reach, so nothing is drained.
  if (t->stores == nullptr) return;
  for (std::uint64_t i = 0; i < t->records.size; ++i) {
    // Records are in canonical order, so each store is found through the argument index kept in
    // its record.
    drain_idle_store(as_store(PyTuple_GET_ITEM(t->stores, static_cast<Py_ssize_t>(t->records.data[i].position))));
  }
}

PyObject* open_transaction(ModuleState* state, PyObject* stores) {
  const Py_ssize_t n = PyTuple_GET_SIZE(stores);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* store = PyTuple_GET_ITEM(stores, i);
    if (!is_store_of(state, store)) {
      if (is_foreign_store(store)) {
        PyErr_Format(PyExc_TypeError,
                     "transaction() cannot take this %s: it belongs to another interpreter or "
                     "module instance of vellumkeep",
                     Py_TYPE(store)->tp_name);
      } else {
        PyErr_Format(PyExc_TypeError, "transaction() takes a VellumKeep container, not %s",
                     Py_TYPE(store)->tp_name);
      }
      return nullptr;
    }
    // Duplicates are found by identity, comparing each store with every earlier one.
    for (Py_ssize_t j = 0; j < i; ++j) {
      if (PyTuple_GET_ITEM(stores, j) == store) {
        PyErr_SetString(PyExc_ValueError, "transaction() cannot take the same container twice");
        return nullptr;
      }
    }
  }
  const auto count = static_cast<std::uint64_t>(n);
  // Computed before the object exists, so running out of memory here needs no cleanup.
  CanonicalOrder order(stores, count);
  if (order.positions == nullptr) {
    raise_status(state, vk::out_of_memory_heap_k, nullptr);
    return nullptr;
  }
  auto* t = PyObject_GC_New(TransactionObject, reinterpret_cast<PyTypeObject*>(state->transaction_type));
  if (t == nullptr) return nullptr;
  // Every field that deallocation reads is set before the first abandon(), which runs that
  // deallocation on a half-built transaction.
  t->stores = Py_NewRef(stores);
  vk::init_lock_word(t->lock);
  t->records = {};
  t->staged = 0;
  t->finished = 0;
  t->cut_words = 0;
  // Reserving the whole array up front lets array_push_reserved below add records without a
  // failure path.
  if (vk::array_reserve(t->records, count) != vk::success_k) {
    return abandon(state, t, vk::out_of_memory_heap_k);
  }
  auto store_at = [stores, &order](std::uint64_t k) {
    return as_store(PyTuple_GET_ITEM(stores, static_cast<Py_ssize_t>(order.positions[k])));
  };
  for (std::uint64_t k = 0; k < count; ++k) {
    // Counts the stores that expose a publication word; with fewer than two, takes_cut is false
    // and no cut is read or settled.
    if (cut_word(store_at(k)) != nullptr) ++t->cut_words;
  }
  // The words are read before the first registration, so the openings are
  // bracketed as a reset's are (module/transaction_cut.h).
  vk::CutReading before;
  // Read before any participant registers, so the reading brackets every opening below.
  if (takes_cut(t)) before = vk::read_cut(count, [&](std::uint64_t k) { return cut_word(store_at(k)); });
  for (std::uint64_t k = 0; k < count; ++k) {
    StoreObject* s = store_at(k);
    const vk::HandleResult opened = s->ops->txn_open(s->handle);
    if (opened.status != vk::success_k) return abandon(state, t, opened.status);
    // Marks partitioned stores that drain reclaims themselves; commit_steps copies this flag into
    // drain_pending after each successful commit.
    const bool lazy = s->ops->drain_reclaims != nullptr && std::strcmp(s->ops->sharing, "partitioned") == 0;
    ParticipantRecord r{s->ops, opened.handle, s->layout, &s->guard, s->object_mode,
                        order.positions[k], cut_word(s), lazy, 0};
    vk::array_push_reserved(t->records, r);
  }
  // The same bracket as a reset's: if a group publication straddled the openings, every
  // participant with a word registers again.
  if (takes_cut(t) && !vk::brackets_cut(before, read_transaction_cut(t))) {
    // The interpreter lock is held here and the transaction is not shared yet, so there is no
    // transaction lock to give up if the thread is ended.
    settle_transaction_cut(t, true);
  }
  // Tracked only once fully built, so the collector never traverses a half-filled record array.
  PyObject_GC_Track(t);
  return reinterpret_cast<PyObject*>(t);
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
  // The tuple takes its own references; open_transaction takes another for `t->stores`, so this
  // one is dropped afterwards whether the opening succeeded or failed.
  for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(stores, i, Py_NewRef(args[i]));
  PyObject* result = open_transaction(state, stores);
  Py_DECREF(stores);
  return result;
}

PyObject* store_transaction(PyObject* self, PyObject*) {
  ModuleState* state = module_state_of(self);
  if (state == nullptr) return nullptr;
  // A store's own transaction() is the module entry point with a single store.
  PyObject* stores = PyTuple_Pack(1, self);
  if (stores == nullptr) return nullptr;
  PyObject* result = open_transaction(state, stores);
  Py_DECREF(stores);
  return result;
}

const char module_transaction_doc[] =
    "transaction(*stores)\n\nOpen one transaction spanning every given store.\n\nUsed as a "
    "context manager, the block either makes every change visible or none\nof them, except "
    "in a group that contains a 'partitioned' store: such a group\ncommits participant by "
    "participant, so a refusal after the first one has\npublished leaves the earlier ones' "
    "changes visible and raises the same\nConflictError as a refusal that published "
    "nothing. To tell the two apart,\ncall stage() and commit() yourself: a ConflictError "
    "from stage() published\nnothing; after one from commit(), rollback() succeeds when "
    "nothing was\npublished and raises StateError when earlier participants were. Stores "
    "may mix maps and sets, ordered and unordered, and may use\ndifferent key types and "
    "isolation levels.\n\nArgs:\n  *stores: One or more SortedMap, SortedSet, HashMap or "
    "HashSet, each at\n    most once. A store's own transaction() is this with one "
    "argument.\n\nReturns:\n  Transaction: Whose participants arrive in the order the stores "
    "were given.\n\nRaises:\n  TypeError: If no store was given, or one is not a store.\n  "
    "ValueError: If the same store is given twice.\n";

const char store_transaction_doc[] = "Open a transaction over this store alone.";

}  // namespace vkpy
