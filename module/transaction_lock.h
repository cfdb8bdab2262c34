// What the Transaction and Participant methods share: the way they take a
// transaction's lock, the flags read outside it, the guard a slot call gets,
// and the outer pins that keep held objects from being dropped under it.
//
// Lock order: transaction lock, then whatever store, partition and clock
// locks the participant slots take. The transaction lock is acquired and
// released with the interpreter lock released, so a thread waiting for it
// never holds the interpreter lock; the steps themselves run with the
// interpreter lock held only when an 'object' store takes part (its slots
// need it), and then never run Python code.
//
// Held objects: a slot may retire values of an 'object' store (a replaced
// pending value, a version a commit reclaimed). Dropping one runs Python
// code, which could come back into the same transaction and wait on its
// lock. So every method pins the guards of its 'object' stores before the
// lock and leaves them after it: releases queue on the guards meanwhile and
// happen once the lock is free and the interpreter lock is held.
//
// At interpreter exit a daemon thread may be ended where it takes the
// interpreter lock back while holding the transaction lock, before its
// steps ran (interpreter_lock.h); it gives the transaction lock up first,
// so another thread using the same transaction, the finalizing one
// included, does not wait on it forever.
#ifndef VELLUMKEEP_MODULE_TRANSACTION_LOCK_H_
#define VELLUMKEEP_MODULE_TRANSACTION_LOCK_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "module/interpreter_lock.h"
#include "module/transaction_types.h"

namespace vkpy {

// The finished flag is written under the transaction lock and read by
// begin() without it.
inline bool is_finished(TransactionObject* t) {
  return std::atomic_ref<std::uint8_t>(t->finished).load(std::memory_order_acquire) != 0;
}
inline void mark_finished(TransactionObject* t) {
  std::atomic_ref<std::uint8_t>(t->finished).store(1, std::memory_order_release);
}

// Slots get the store's guard only when the store can hold objects: the
// others never drop a reference, and their pins would cost for nothing.
inline vk::OperationGuard* slot_guard(const ParticipantRecord& r) {
  return r.object_mode != 0 ? r.guard : nullptr;
}

inline bool any_object_mode(const TransactionObject* t) {
  for (std::uint64_t i = 0; i < t->records.size; ++i) {
    if (t->records.data[i].object_mode != 0) return true;
  }
  return false;
}

// Runs `steps` under the transaction lock as writer. The lock is taken and
// released with the interpreter lock released; `steps` runs with it held
// when `hold_interpreter` is true and released otherwise.
template <class F>
void run_under_transaction_lock(TransactionObject* t, bool hold_interpreter, F&& steps) {
  PyThreadState* saved = PyEval_SaveThread();
  vk::write_lock(t->lock);
  if (hold_interpreter) {
    take_interpreter_lock(saved, [t] { vk::write_unlock(t->lock); });
    steps();
    saved = PyEval_SaveThread();
  } else {
    steps();
  }
  vk::write_unlock(t->lock);
  take_interpreter_lock(saved);
}

}  // namespace vkpy

#endif  // VELLUMKEEP_MODULE_TRANSACTION_LOCK_H_
