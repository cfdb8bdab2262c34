// The Participant methods: item read, assignment and deletion, membership,
// get, add, discard, watch, update and scan.
//
// Each converts its arguments with the store's key layout and value mode,
// takes its transaction's lock (transaction_lock.h) by the rule of its own
// store alone, and, unless the transaction has finished, makes one
// participant slot call with the participant's handle. The handle is read
// only under the lock: a finished transaction closes its participants, and
// a cleared one has no records, so the record index is checked as well.
//
// Thread-safety: entered with the interpreter lock held; released around
// the lock and (for sets and 'scalar' maps) the slot call.
#include "module/conversion.h"
#include "module/scan_arguments.h"
#include "module/status_mapping.h"
#include "module/store_drain.h"
#include "module/store_object.h"
#include "module/transaction_lock.h"
#include "module/transaction_types.h"

namespace vkpy {

namespace {

// A participant's transaction and record, found with the interpreter lock
// held. The record array is never reallocated after opening; only handles
// change, under the lock.
struct Bound {
  ModuleState* state;
  TransactionObject* t;
  std::uint64_t index;
  const ParticipantRecord* r;

  bool is_map() const { return (r->ops->kind_word & vk::kind_map_bit) != 0; }
  bool is_ordered() const { return (r->ops->kind_word & vk::kind_ordered_bit) != 0; }
  vk::OperationGuard* guard() const { return slot_guard(*r); }
};

ParticipantObject* as_participant(PyObject* self) { return reinterpret_cast<ParticipantObject*>(self); }

// The collected check; false with StateError set.
bool find_record(PyObject* self, Bound* b) {
  ParticipantObject* p = as_participant(self);
  auto* t = reinterpret_cast<TransactionObject*>(p->transaction);
  if (t == nullptr || p->index >= t->records.size) {
    PyErr_SetString(b->state->state_error, "this view's transaction has been collected");
    return false;
  }
  b->t = t;
  b->index = p->index;
  b->r = &t->records.data[p->index];
  return true;
}

bool bind(PyObject* self, Bound* b) {
  b->state = module_state_of(self);
  return b->state != nullptr && find_record(self, b);
}

void raise_not_active(const Bound& b) {
  PyErr_SetString(b.state->state_error, "this transaction is no longer active");
}

// Runs call(handle) under the transaction lock unless the transaction has
// finished or lost its participant; false when the call was skipped. The
// pin keeps what the slot retires queued until the lock is free; it is left
// before the caller raises anything.
//
// The first call after a commit of a lazy reader (transaction_types.h) moves
// that reader; what the move let through is drained after the pin is left.
template <class F>
bool call_slot(const Bound& b, F&& call) {
  bool ran = false;
  bool drain = false;
  {
    vk::GuardPin pin(b.guard());
    run_under_transaction_lock(b.t, b.r->object_mode != 0, [&] {
      if (b.t->finished != 0 || b.index >= b.t->records.size) return;
      ParticipantRecord& r = b.t->records.data[b.index];
      if (r.participant == nullptr) return;
      call(r.participant);
      ran = true;
      drain = r.drain_pending != 0;
      r.drain_pending = 0;
    });
  }
  if (drain && b.t->stores != nullptr) {
    drain_idle_store(as_store(PyTuple_GET_ITEM(b.t->stores, static_cast<Py_ssize_t>(b.r->position))));
  }
  return ran;
}

// A slot that answers a status: false with the exception set. 0 when the
// call was skipped.
int finish_status(const Bound& b, bool ran, vk::Status st, PyObject* key) {
  if (!ran) {
    raise_not_active(b);
    return -1;
  }
  return raise_status(b.state, st, key);
}

const char set_read_message[] = "this participant is a set, which has no values to read";

// Item read and get: the value, the default (when `fallback` is set and the
// participant sees the key absent), or null with an exception set.
PyObject* read_value(PyObject* self, PyObject* key, PyObject* fallback) {
  Bound b;
  if (!bind(self, &b)) return nullptr;
  if (!b.is_map()) {
    PyErr_SetString(PyExc_TypeError, set_read_message);
    return nullptr;
  }
  vk::Status st = vk::success_k;
  PyObject* value = nullptr;
  bool ran = false;
  {
    KeyView k;
    if (!key_view_from_python(key, b.r->layout, &k) || !find_record(self, &b)) return nullptr;
    vk::ValueResult got{};
    ran = call_slot(b, [&](void* h) { got = b.r->ops->txn_get(b.guard(), h, k.key()); });
    if (!ran) got.status = vk::operation_not_permitted_k;
    OwnedValueResult owned(got);
    st = got.status;
    if (st == vk::success_k) value = value_to_python(got.value);
  }
  if (!ran) {
    raise_not_active(b);
    return nullptr;
  }
  if (st == vk::success_k) return value;
  if (st == vk::key_not_found_k && fallback != nullptr) return Py_NewRef(fallback);
  raise_status(b.state, st, key);
  return nullptr;
}

// Membership and erasure share the lookup form of the key.
template <class F>
int with_key_view(PyObject* self, PyObject* key, Bound& b, F&& call) {
  KeyView k;
  if (!key_view_from_python(key, b.r->layout, &k) || !find_record(self, &b)) return -1;
  return call(k.key());
}

// txn_erase: 0, 2 (absent in the participant's view) or another status;
// -1 with an exception set when conversion failed or the call was skipped.
int erase_key(PyObject* self, PyObject* key, Bound& b, vk::Status* st) {
  bool ran = false;
  const int rc = with_key_view(self, key, b, [&](const vk::Key& k) {
    ran = call_slot(b, [&](void* h) { *st = b.r->ops->txn_erase(b.guard(), h, k); });
    return 0;
  });
  if (rc < 0) return -1;
  if (!ran) {
    raise_not_active(b);
    return -1;
  }
  return 0;
}

// Deletes a window of keys; only ordered participants have one.
int delete_slice(PyObject* self, Bound& b, PyObject* slice, PyObject* value) {
  if (!b.is_ordered()) {
    PyErr_SetString(PyExc_TypeError, "this participant has no ordering, so it cannot be sliced");
    return -1;
  }
  if (value != nullptr) {
    PyErr_SetString(PyExc_TypeError, "a slice of this participant cannot be assigned to");
    return -1;
  }
  if (!slot_available(b.r->ops->txn_erase_range, "slice deletion in a transaction on this store")) return -1;
  auto* sl = reinterpret_cast<PySliceObject*>(slice);
  if (sl->step != Py_None) {
    PyErr_SetString(PyExc_ValueError, "a step has no meaning over a range of keys");
    return -1;
  }
  vk::Status st = vk::success_k;
  bool ran = false;
  {
    KeyView start;
    KeyView stop;
    const bool has_start = sl->start != Py_None;
    const bool has_stop = sl->stop != Py_None;
    if (has_start && !key_view_from_python(sl->start, b.r->layout, &start)) return -1;
    if (has_stop && !key_view_from_python(sl->stop, b.r->layout, &stop)) return -1;
    if (!find_record(self, &b)) return -1;
    ran = call_slot(b, [&](void* h) {
      st = b.r->ops->txn_erase_range(b.guard(), h, has_start ? &start.key() : nullptr,
                                     has_stop ? &stop.key() : nullptr);
    });
  }
  return finish_status(b, ran, st, nullptr);
}

// Item assignment of one pair (also each pair of update()).
int assign_item(PyObject* self, Bound& b, PyObject* key, PyObject* value) {
  vk::Status st = vk::success_k;
  bool ran = false;
  {
    OwnedKey k;
    OwnedValue v;
    if (!key_from_python(key, b.r->layout, &k.key)) return -1;
    if (!b.is_map()) {
      PyErr_SetString(PyExc_TypeError,
                      "this participant is a set; use add() rather than assigning a value");
      return -1;
    }
    if (!value_from_python(value, b.r->object_mode, b.r->guard, &v.value)) return -1;
    if (!find_record(self, &b)) return -1;
    ran = call_slot(b, [&](void* h) { st = b.r->ops->txn_put(b.guard(), h, k.key, &v.value); });
  }
  return finish_status(b, ran, st, key);
}

}  // namespace

PyObject* participant_subscript(PyObject* self, PyObject* key) { return read_value(self, key, nullptr); }

int participant_ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
  Bound b;
  if (!bind(self, &b)) return -1;
  if (PySlice_Check(key)) return delete_slice(self, b, key, value);
  if (value != nullptr) return assign_item(self, b, key, value);
  vk::Status st = vk::success_k;
  if (erase_key(self, key, b, &st) < 0) return -1;
  return raise_status(b.state, st, key);
}

int participant_contains(PyObject* self, PyObject* key) {
  Bound b;
  if (!bind(self, &b)) return -1;
  vk::BoolResult found{0, vk::success_k};
  bool ran = false;
  {
    KeyView k;
    if (!key_view_from_python(key, b.r->layout, &k)) {
      PyErr_Clear();
      return 0;
    }
    if (!find_record(self, &b)) return -1;
    ran = call_slot(b, [&](void* h) { found = b.r->ops->txn_contains(h, k.key()); });
  }
  if (finish_status(b, ran, found.status, nullptr) < 0) return -1;
  return found.flag != 0 ? 1 : 0;
}

PyObject* participant_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 2) {
    PyErr_SetString(PyExc_TypeError, "get() takes one or two arguments");
    return nullptr;
  }
  return read_value(self, args[0], nargs == 2 ? args[1] : Py_None);
}

PyObject* participant_add(PyObject* self, PyObject* member) {
  Bound b;
  if (!bind(self, &b)) return nullptr;
  if (b.is_map()) {
    PyErr_SetString(PyExc_TypeError, "this participant is a map; assign a value rather than calling add()");
    return nullptr;
  }
  vk::Status st = vk::success_k;
  bool ran = false;
  {
    OwnedKey k;
    if (!key_from_python(member, b.r->layout, &k.key) || !find_record(self, &b)) return nullptr;
    ran = call_slot(b, [&](void* h) { st = b.r->ops->txn_put(b.guard(), h, k.key, nullptr); });
  }
  if (finish_status(b, ran, st, member) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* participant_discard(PyObject* self, PyObject* key) {
  Bound b;
  if (!bind(self, &b)) return nullptr;
  vk::Status st = vk::success_k;
  if (erase_key(self, key, b, &st) < 0) return nullptr;
  if (st == vk::success_k) Py_RETURN_TRUE;
  if (st == vk::key_not_found_k) Py_RETURN_FALSE;
  raise_status(b.state, st, key);
  return nullptr;
}

PyObject* participant_watch(PyObject* self, PyObject* key) {
  Bound b;
  if (!bind(self, &b)) return nullptr;
  vk::Status st = vk::success_k;
  bool ran = false;
  const int rc = with_key_view(self, key, b, [&](const vk::Key& k) {
    ran = call_slot(b, [&](void* h) { st = b.r->ops->txn_watch(h, k); });
    return 0;
  });
  if (rc < 0 || finish_status(b, ran, st, key) < 0) return nullptr;
  Py_RETURN_NONE;
}

namespace {

// A set participant's members, added one by one as add() adds them.
PyObject* update_set_participant(PyObject* self, PyObject* other) {
  PyObject* seq = stable_sequence(other, "update() needs an iterable of members");
  if (seq == nullptr) return nullptr;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* done = participant_add(self, PySequence_Fast_GET_ITEM(seq, i));
    if (done == nullptr) {
      Py_DECREF(seq);
      return nullptr;
    }
    Py_DECREF(done);
  }
  Py_DECREF(seq);
  Py_RETURN_NONE;
}

// A map participant's argument as items: a mapping is what has items(), or
// keys() and __getitem__ (read as the store's own update() reads it).
// Anything else, an iterable of pairs included, is refused as one would
// expect, not with the AttributeError the lookup would raise.
PyObject* mapping_items(PyObject* other) {
  if (PyDict_Check(other)) return PyDict_Items(other);
  PyObject* method = nullptr;
  if (PyObject_GetOptionalAttrString(other, "items", &method) < 0) return nullptr;
  if (method != nullptr) {
    PyObject* items = PyObject_CallNoArgs(method);
    Py_DECREF(method);
    return items;
  }
  if (PyObject_GetOptionalAttrString(other, "keys", &method) < 0) return nullptr;
  if (method == nullptr) {
    PyErr_SetString(PyExc_TypeError, "update() needs a mapping");
    return nullptr;
  }
  PyObject* pairs = pairs_by_keys(other, method);
  Py_DECREF(method);
  return pairs;
}

}  // namespace

// Pairs (a set's members) are written one by one, each under its own hold
// of the lock; a failure leaves the earlier ones pending.
PyObject* participant_update(PyObject* self, PyObject* other) {
  Bound b;
  if (!bind(self, &b)) return nullptr;
  if (!b.is_map()) return update_set_participant(self, other);
  PyObject* items = mapping_items(other);
  if (items == nullptr) return nullptr;
  PyObject* seq = stable_sequence(items, "update() needs a mapping");
  Py_DECREF(items);
  if (seq == nullptr) return nullptr;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = stable_sequence(PySequence_Fast_GET_ITEM(seq, i),
                                     "update() needs a mapping or an iterable of pairs");
    if (pair == nullptr) {
      Py_DECREF(seq);
      return nullptr;
    }
    const Py_ssize_t len = PySequence_Fast_GET_SIZE(pair);
    int rc = -1;
    if (len != 2) {
      PyErr_Format(PyExc_ValueError, "update() needs pairs, got a sequence of length %zd", len);
    } else {
      rc = participant_ass_subscript(self, PySequence_Fast_GET_ITEM(pair, 0),
                                     PySequence_Fast_GET_ITEM(pair, 1));
    }
    Py_DECREF(pair);
    if (rc < 0) {
      Py_DECREF(seq);
      return nullptr;
    }
  }
  Py_DECREF(seq);
  Py_RETURN_NONE;
}

// Only ordered participants can be scanned; the hash ones refuse before
// looking at the arguments.
PyObject* participant_scan(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Bound b;
  if (!bind(self, &b)) return nullptr;
  if (!b.is_ordered()) {
    PyErr_SetString(PyExc_TypeError, "this participant has no ordering, so it cannot be scanned");
    return nullptr;
  }
  if (!slot_available(b.r->ops->txn_scan, "scan() in a transaction on this store")) return nullptr;
  ScanArguments a;
  if (!parse_scan_arguments(args, nargs, kwnames, &a)) return nullptr;
  vk::Status st = vk::success_k;
  bool ran = false;
  OwnedArray<vk::KeyValuePair> out;
  {
    KeyView start;
    KeyView stop;
    if (a.has_start() && !key_view_from_python(a.start, b.r->layout, &start)) return nullptr;
    if (a.has_stop() && !key_view_from_python(a.stop, b.r->layout, &stop)) return nullptr;
    if (!find_record(self, &b)) return nullptr;
    ran = call_slot(b, [&](void* h) {
      st = b.r->ops->txn_scan(b.guard(), h, a.has_start() ? &start.key() : nullptr,
                              a.has_stop() ? &stop.key() : nullptr, a.limit, &out.array);
    });
  }
  if (finish_status(b, ran, st, nullptr) < 0) return nullptr;
  return pairs_to_list(out.array, b.is_map() ? pairs_mode_items : pairs_mode_keys);
}

const char participant_get_doc[] =
    "get(key, default=None, /)\n"
    "\n"
    "Return the value for key, or default when the key is absent.\n"
    "\n"
    "Reads see this transaction's own pending writes and committed values\n"
    "according to the container's isolation level. Under 'snapshot' or stricter,\n"
    "committed values come from the snapshot taken when the transaction opened.\n"
    "Below 'snapshot', a repeated read may see a newer committed value.\n"
    "Reads never see another transaction's uncommitted writes.\n"
    "\n"
    "Raises:\n"
    "  TypeError: If key is not of this store's key type, or this is a set.\n"
    "  StateError: If the transaction has already finished.\n";

const char participant_add_doc[] =
    "add(member, /)\n"
    "\n"
    "Insert one member into a set participant, invisibly until the transaction commits.\n"
    "\n"
    "Adding a member already present leaves it unchanged.\n"
    "\n"
    "Raises:\n"
    "  TypeError: If member is not of this store's key type, or this is a map.\n"
    "  StateError: If the transaction is staged or has already finished.\n";

const char participant_discard_doc[] =
    "discard(key, /)\n"
    "\n"
    "Remove a key if it is there, reporting whether it was.\n"
    "\n"
    "`del participant[key]` removes it too; this is the form that answers.\n"
    "\n"
    "Returns:\n"
    "  bool: True when the key was present, so a caller need not look first.\n"
    "\n"
    "The removal is invisible outside the transaction until commit, and is undone by\n"
    "reset() or by an exception leaving the with block.\n"
    "\n"
    "Raises:\n"
    "  TypeError: If key is not of this store's key type.\n"
    "  StateError: If the transaction is staged or has already finished.\n";

const char participant_watch_doc[] =
    "watch(key, /)\n"
    "\n"
    "Track key so a conflicting change prevents the transaction from committing.\n"
    "\n"
    "Covers absent keys too: an insertion can conflict with a watch on a missing\n"
    "key. Conflicts are checked at stage() and again at commit(). Use watch()\n"
    "to protect a read-modify-write in modes that do not validate reads;\n"
    "'serializable' and 'strict_serializable' validate reads automatically.\n"
    "\n"
    "Raises:\n"
    "  TypeError: If key is not of this store's key type.\n"
    "  StateError: If the transaction cannot accept a watch in its current state.\n";

const char participant_update_doc[] =
    "update(other, /)\n"
    "\n"
    "Add every pair of a mapping to this participant's pending writes.\n"
    "A set participant takes an iterable of members and adds each as add() does.\n"
    "\n"
    "Standalone map updates commit their batches immediately; participant\n"
    "updates remain pending until the transaction commits. If an update fails\n"
    "part-way, earlier pairs may remain pending. Call reset() to discard them,\n"
    "or let the exception leave the with block.\n"
    "\n"
    "Raises:\n"
    "  TypeError: If other is not a mapping (an object with items(), or with\n"
    "    keys() and __getitem__; an iterable of pairs is not one), or a key or\n"
    "    value is not one this store can hold.\n"
    "  ValueError: If an element of other is not a pair.\n"
    "  StateError: If the transaction is staged or has already finished.\n";

const char participant_scan_doc[] =
    "scan(start=None, stop=None, *, limit=None)\n"
    "\n"
    "Return pairs in key order over [start, stop), or members for a set.\n"
    "\n"
    "Reads see this transaction's own pending writes and committed values\n"
    "according to the container's isolation level. Under 'snapshot' or stricter,\n"
    "committed values come from the snapshot taken when the transaction opened.\n"
    "The result is a list, materialized in one operation rather than lazily.\n"
    "\n"
    "Under 'serializable' or stricter, the read window is validated at stage()\n"
    "and commit(). A conflicting insertion can raise PhantomConflictError.\n"
    "\n"
    "Raises:\n"
    "  TypeError: If a bound is not of this store's key type, or this\n"
    "    participant is unordered.\n"
    "  ValueError: If limit is negative.\n"
    "  StateError: If the transaction has already finished.\n";

}  // namespace vkpy
