// StoreObject: the instance record of HashMap, HashSet, SortedMap and
// SortedSet, and the functions their PyType_Spec records are built from.
//
// Invariants: layout, ops, store_serial and object_mode are fixed when
// construction succeeds and never change; handle is non-null from then until
// deallocation. The guard is embedded, so its address (which held values
// carry) is stable for the object's life. The publication word is marked
// while a group commit publishes into the store (engine/common/snapshot_cut.h);
// only stores whose record fills txn_renew_snapshot ever use it. The drain
// hint says whether an idle drain left work for the store's next operations
// (store_drain.h).
//
// Interpreter-lock rule of every store method: arguments are converted with
// the lock held; the one slot call runs with it released for sets and
// 'scalar' maps and held for 'object' maps (size and contains always
// released); results are converted, records released and exceptions raised
// after it is taken back.
#ifndef VELLUMKEEP_MODULE_STORE_OBJECT_H_
#define VELLUMKEEP_MODULE_STORE_OBJECT_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "engine/common/key.h"
#include "engine/common/operation_guard.h"
#include "engine/common/ops_record.h"
#include "engine/common/snapshot_cut.h"
#include "module/interpreter_lock.h"
#include "module/module_state.h"

namespace vkpy {

// `owed` is set by a drain that leaves work due and cleared by the step
// that takes it up (store_drain.cpp): one word, so the check on every read
// is one load. `mark` is the store's watermark as a look last found it
// changed, and `since` when (steady clock, ns): they tell a store still
// being written.
struct DrainHint {
  std::atomic<std::uint32_t> owed{0};
  std::atomic<vk::Stamp> mark{0};
  std::atomic<std::int64_t> since{0};
};

struct StoreObject {
  PyObject_HEAD
  const vk::KeyLayout* layout;
  const vk::OpsRecord* ops;
  void* handle;
  DrainHint drain_hint;
  vk::OperationGuard guard;
  vk::PublicationWord publication;
  std::uint64_t store_serial;
  std::uint8_t object_mode;
};

// The word a transaction's cut reads for this store: null unless a group
// commit can publish into it together with other stores.
inline vk::PublicationWord* cut_word(StoreObject* s) {
  return s->ops->txn_renew_snapshot != nullptr ? &s->publication : nullptr;
}

inline StoreObject* as_store(PyObject* o) { return reinterpret_cast<StoreObject*>(o); }

inline bool store_is_map(const StoreObject* s) {
  return (s->ops->kind_word & vk::kind_map_bit) != 0;
}

// Runs one slot call under the interpreter-lock rule: released when `release`
// is true, else with the lock kept. The slot holds no engine lock once it
// returns, so a thread ended while taking the lock back leaves none held
// (interpreter_lock.h).
template <class F>
auto run_slot(bool release, F&& call) -> decltype(call()) {
  if (!release) return call();
  PyThreadState* saved = PyEval_SaveThread();
  auto result = call();
  take_interpreter_lock(saved);
  return result;
}

// The rule for the store's reads and writes: released unless object mode.
template <class F>
auto run_store_slot(const StoreObject* s, F&& call) -> decltype(call()) {
  return run_slot(s->object_mode == 0, static_cast<F&&>(call));
}

// The guard a point operation passes: only a store that can hold objects
// needs one pinned (sets and 'scalar' maps never drop a reference).
inline vk::OperationGuard* point_guard(StoreObject* s) {
  return s->object_mode != 0 ? &s->guard : nullptr;
}

inline vk::Status status_of(vk::Status s) { return s; }
inline vk::Status status_of(const vk::BoolResult& r) { return r.status; }
inline vk::Status status_of(const vk::ValueResult& r) { return r.status; }

// A point operation on a store that holds no objects first runs its
// non-blocking form with the interpreter lock kept: handing the lock over
// costs more than the operation itself. That is sound because the try form
// never waits on a lock word (a thread holding the interpreter lock, or
// attached on a free-threaded build, must never wait on one: the holder may
// need the interpreter to finish), runs no Python code and does bounded
// work. When it answers would_block_k (a writer holds or awaits the word, or
// the write would grow the table) nothing has changed, and the blocking form
// runs with the lock released, as every call did before. 'object' maps keep
// the interpreter lock and call the blocking form directly (size and
// contains, which take no guard and drop nothing, use run_try_first on every
// store); a store whose variant has no try form skips straight to the
// released call.
template <class TryCall, class Call>
auto run_try_first(bool has_try, TryCall&& try_call, Call&& call) -> decltype(call()) {
  if (has_try) {
    auto tried = try_call();
    if (status_of(tried) != vk::would_block_k) return tried;
  }
  return run_slot(true, static_cast<Call&&>(call));
}

// store_drain.cpp: one bounded step of a drain an earlier call left.
[[gnu::cold]] void step_left_drain(StoreObject* s);

// Every read of a stamped store first takes a step of a left drain, if
// there is one: so a store that is only read after its writes stop still
// comes back to its live keys (writes drain in their own budgets). One load
// when there is none.
inline void take_drain_step(StoreObject* s) {
  if (s->drain_hint.owed.load(std::memory_order_relaxed) != 0) [[unlikely]] {
    step_left_drain(s);
  }
}

template <class TryCall, class Call>
auto run_point_slot(const StoreObject* s, bool has_try, TryCall&& try_call, Call&& call)
    -> decltype(call()) {
  if (s->object_mode != 0) return call();
  return run_try_first(has_try, static_cast<TryCall&&>(try_call), static_cast<Call&&>(call));
}

// The engine visits held objects through a plain function of its own
// signature (vk::VisitFn); this context and forwarder hand each one to the
// collector's visit function.
struct VisitContext {
  visitproc visit;
  void* arg;
};
int visit_held_object(void* object, void* arg);

// The part of a type's qualified name after its last dot ("HashMap").
const char* short_type_name(PyTypeObject* type);

// A new, empty store object of `type` over a fresh engine store of `ops`;
// null with the exception set.
PyObject* make_store_object(PyTypeObject* type, ModuleState* state, const vk::KeyLayout* layout,
                            const vk::OpsRecord* ops, std::uint8_t object_mode);

// Whether the variant offers a slot; false with NotImplementedError set
// ("<what> is not available in this build yet") when it does not.
bool slot_available(const void* slot, const char* what);
template <class Fn>
bool slot_available(Fn* slot, const char* what) {
  return slot_available(reinterpret_cast<const void*>(slot), what);
}

// store_type.cpp: the PyType_Spec records of the four types.
extern PyType_Spec sorted_map_spec;
extern PyType_Spec sorted_set_spec;
extern PyType_Spec hash_map_spec;
extern PyType_Spec hash_set_spec;

// store_methods.cpp
Py_ssize_t store_length(PyObject* self);
int store_contains(PyObject* self, PyObject* key);
PyObject* map_subscript(PyObject* self, PyObject* key);
int map_ass_subscript(PyObject* self, PyObject* key, PyObject* value);
PyObject* map_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* map_pop(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* map_setdefault(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* store_clear(PyObject* self, PyObject* unused);
PyObject* set_add(PyObject* self, PyObject* member);
PyObject* set_discard(PyObject* self, PyObject* member);
PyObject* set_remove(PyObject* self, PyObject* member);
// Slice deletion (value null) or assignment (refused) of an ordered store.
int erase_slice(StoreObject* s, ModuleState* state, PyObject* slice, PyObject* value);

// store_ordered_methods.cpp
PyObject* map_popmin(PyObject* self, PyObject* unused);
PyObject* set_popmin(PyObject* self, PyObject* unused);
PyObject* store_scan(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
int set_ass_subscript(PyObject* self, PyObject* key, PyObject* value);

// store_batch.cpp
PyObject* map_update(PyObject* self, PyObject* other);
PyObject* set_update(PyObject* self, PyObject* other);

// store_repr.cpp
PyObject* hash_store_repr(PyObject* self);
PyObject* sorted_store_repr(PyObject* self);

// store_compare.cpp: comparison and set algebra of the sorted stores.
PyObject* sorted_map_richcompare(PyObject* self, PyObject* other, int op);
PyObject* sorted_set_richcompare(PyObject* self, PyObject* other, int op);
PyObject* set_union(PyObject* self, PyObject* other);
PyObject* set_intersection(PyObject* self, PyObject* other);
PyObject* set_difference(PyObject* self, PyObject* other);
PyObject* set_symmetric_difference(PyObject* self, PyObject* other);
PyObject* set_isdisjoint(PyObject* self, PyObject* other);
extern const char set_union_doc[];
extern const char set_intersection_doc[];
extern const char set_difference_doc[];
extern const char set_symmetric_difference_doc[];
extern const char set_isdisjoint_doc[];

// The method docstrings shared by the hash and ordered types.
extern const char map_get_doc[];
extern const char store_clear_doc[];
extern const char map_pop_doc[];
extern const char map_setdefault_doc[];
extern const char set_add_doc[];
extern const char set_discard_doc[];
extern const char set_remove_doc[];
extern const char map_update_doc[];
extern const char set_update_doc[];
extern const char map_popmin_doc[];
extern const char set_popmin_doc[];
extern const char map_scan_doc[];
extern const char set_scan_doc[];

}  // namespace vkpy

#endif  // VELLUMKEEP_MODULE_STORE_OBJECT_H_
