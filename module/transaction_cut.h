// One snapshot across a transaction's 'locked' stamped stores
// (engine/common/snapshot_cut.h): a group commit marks the publication
// words of its stores around its publications, and every place a
// transaction takes a snapshot (opening, reset(), the renewal after a
// commit) brackets its registrations with two readings of its own words,
// registering again until no group publication straddled them.
//
// A transaction with fewer than two such stores cannot see half of a group
// and skips all of it. Stores of other records have no word: a group that
// holds a 'partitioned' store publishes participant by participant anyway,
// and 'monotonic_atomic_view' stores keep no snapshot.
#ifndef VELLUMKEEP_MODULE_TRANSACTION_CUT_H_
#define VELLUMKEEP_MODULE_TRANSACTION_CUT_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "engine/common/snapshot_cut.h"
#include "module/interpreter_lock.h"
#include "module/transaction_lock.h"
#include "module/transaction_types.h"

namespace vkpy {

inline bool takes_cut(const TransactionObject* t) { return t->cut_words >= 2; }

inline auto cut_words_of(TransactionObject* t) {
  return [t](std::uint64_t i) { return t->records.data[i].publication; };
}

inline vk::CutReading read_transaction_cut(TransactionObject* t) {
  return vk::read_cut(t->records.size, cut_words_of(t));
}

// Registers every participant that has a word again until one pair of
// readings brackets the registrations. It may wait for a group's
// publication to end, which needs nothing of this thread, so the
// interpreter lock (when `interpreter_held`) is released meanwhile: no
// Python object is touched. `release_first` runs only when the thread is
// ended as it takes the interpreter lock back (interpreter_lock.h).
template <class Release>
void settle_transaction_cut(TransactionObject* t, bool interpreter_held, Release&& release_first) {
  auto renew_all = [t] {
    for (std::uint64_t i = 0; i < t->records.size; ++i) {
      const ParticipantRecord& r = t->records.data[i];
      if (r.publication != nullptr && r.participant != nullptr) r.ops->txn_renew_snapshot(r.participant);
    }
  };
  PyThreadState* saved = interpreter_held ? PyEval_SaveThread() : nullptr;
  vk::settle_cut(t->records.size, cut_words_of(t), renew_all);
  if (saved != nullptr) take_interpreter_lock(saved, static_cast<Release&&>(release_first));
}

// At opening, before the transaction is shared: no lock to give up.
inline void settle_transaction_cut(TransactionObject* t, bool interpreter_held) {
  settle_transaction_cut(t, interpreter_held, [] {});
}

// Under the transaction lock, where the interpreter lock is held exactly
// when an 'object' store takes part. The settle is the last change the
// caller's steps make, so a thread ended after it leaves the transaction
// whole and gives the lock up.
inline void settle_locked_transaction_cut(TransactionObject* t) {
  settle_transaction_cut(t, any_object_mode(t), [t] { vk::write_unlock(t->lock); });
}

// Brackets registrations made by `register_all` (which resets the
// participants itself), settling when the readings do not agree. Runs
// under the transaction lock, as the last step of its caller.
template <class F>
void take_transaction_cut(TransactionObject* t, F&& register_all) {
  if (!takes_cut(t)) {
    register_all();
    return;
  }
  const vk::CutReading before = read_transaction_cut(t);
  register_all();
  if (!vk::brackets_cut(before, read_transaction_cut(t))) settle_locked_transaction_cut(t);
}

}  // namespace vkpy

#endif  // VELLUMKEEP_MODULE_TRANSACTION_CUT_H_
