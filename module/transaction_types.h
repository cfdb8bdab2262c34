// The Transaction and Participant types: their instance records, the entry
// points that open a transaction, and their PyType_Spec records.
//
// A transaction keeps its stores alive through its stores tuple and visits
// its participants in canonical order (ascending store_serial), which keeps
// the store locks of two transactions over the same stores in one order.
//
// Views keep their transaction alive, never the other way round: a
// transaction and its views form no reference cycle, so a dropped
// transaction closes its engine participants at once (releasing what they
// staged and reserved) instead of waiting for the collector. begin() makes
// the views; views of one participant compare equal.
//
// Thread-safety: the transaction lock serialises every operation on one
// transaction and its participants; creation, deallocation and collector
// clearing run with the interpreter lock held and without that lock.
#ifndef VELLUMKEEP_MODULE_TRANSACTION_TYPES_H_
#define VELLUMKEEP_MODULE_TRANSACTION_TYPES_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "engine/common/growable_array.h"
#include "engine/common/key.h"
#include "engine/common/lock_word.h"
#include "engine/common/operation_guard.h"
#include "engine/common/ops_record.h"
#include "engine/common/snapshot_cut.h"
#include "module/module_state.h"

namespace vkpy {

// One store's part of a transaction, in canonical order.
struct ParticipantRecord {
  const vk::OpsRecord* ops;
  void* participant;
  const vk::KeyLayout* layout;
  vk::OperationGuard* guard;
  std::uint8_t object_mode;
  // The store's position among the transaction's arguments.
  std::uint64_t position;
  // The store's publication word when its snapshot joins the transaction's
  // cut (module/transaction_cut.h), else null.
  vk::PublicationWord* publication;
  // A stamped 'partitioned' participant moves its reader past its own
  // commit lazily, at its next operation; that operation then drains what
  // the move let through (drain_pending, set by the commit, under the
  // transaction lock).
  std::uint8_t lazy_reader;
  std::uint8_t drain_pending;
};

// Records carry no owned memory of their own; the participant handle is
// closed explicitly (txn_close) before the array is freed.
inline void move_element(ParticipantRecord* dst, ParticipantRecord& src) noexcept {
  *dst = src;
  src.participant = nullptr;
}
inline void destroy_element(ParticipantRecord&) noexcept {}

struct TransactionObject {
  PyObject_HEAD
  // Null once the collector has cleared the transaction.
  PyObject* stores;
  vk::LockWord lock;
  vk::GrowableArray<ParticipantRecord> records;
  std::uint8_t staged;
  std::uint8_t finished;
  // How many records carry a publication word; with two or more the
  // transaction's snapshot is taken as one cut.
  std::uint32_t cut_words;
};

struct ParticipantObject {
  PyObject_HEAD
  PyObject* transaction;
  std::uint64_t index;
};

extern PyType_Spec transaction_spec;
extern PyType_Spec participant_spec;

// Opens a transaction over the stores of `stores` (a tuple). New reference,
// or null with an exception set.
PyObject* open_transaction(ModuleState* state, PyObject* stores);

// Once participants closed or moved their snapshots on: drains a bounded
// slice of the old versions of the transaction's stores that no reader
// needs any more, and leaves the rest to the stores' later operations
// (store_drain.h). With the interpreter lock held and no transaction lock
// or pin; it raises nothing.
void drain_idle_reclaims(TransactionObject* t);

// The module function transaction(*stores) and the store method
// transaction(), with their docstrings.
PyObject* module_transaction(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* store_transaction(PyObject* self, PyObject* unused);
extern const char module_transaction_doc[];
extern const char store_transaction_doc[];

// transaction_methods.cpp: begin (also __enter__), stage, commit, rollback,
// reset and __exit__.
PyObject* transaction_begin(PyObject* self, PyObject* unused);
PyObject* transaction_stage(PyObject* self, PyObject* unused);
PyObject* transaction_commit(PyObject* self, PyObject* unused);
PyObject* transaction_rollback(PyObject* self, PyObject* unused);
PyObject* transaction_reset(PyObject* self, PyObject* unused);
PyObject* transaction_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
extern const char transaction_begin_doc[];
extern const char transaction_stage_doc[];
extern const char transaction_commit_doc[];
extern const char transaction_rollback_doc[];
extern const char transaction_reset_doc[];

// The points at which a test build can pause a group commit of 'locked'
// stores; release builds name them too, where the pause is a no-op.
inline constexpr int group_pause_between_passes = 0;
inline constexpr int group_pause_after_first_publication = 1;

#ifdef VELLUMKEEP_TEST_HOOKS
// Test builds only: every group commit of 'locked' stores sleeps this long
// (0: no pause) at one of the points above, and the number of pauses taken
// so far.
void set_group_commit_pause(std::int64_t microseconds, int at);
std::uint64_t group_commit_pauses();
#endif

// participant_methods.cpp: item access, membership and the named methods.
PyObject* participant_subscript(PyObject* self, PyObject* key);
int participant_ass_subscript(PyObject* self, PyObject* key, PyObject* value);
int participant_contains(PyObject* self, PyObject* key);
PyObject* participant_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* participant_add(PyObject* self, PyObject* member);
PyObject* participant_discard(PyObject* self, PyObject* key);
PyObject* participant_watch(PyObject* self, PyObject* key);
PyObject* participant_update(PyObject* self, PyObject* other);
PyObject* participant_scan(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char participant_get_doc[];
extern const char participant_add_doc[];
extern const char participant_discard_doc[];
extern const char participant_watch_doc[];
extern const char participant_update_doc[];
extern const char participant_scan_doc[];

}  // namespace vkpy

#endif  // VELLUMKEEP_MODULE_TRANSACTION_TYPES_H_
