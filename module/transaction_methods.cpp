// The Transaction methods: begin and the context-manager entry, stage,
// commit, rollback, reset and the context-manager exit.
//
// Every engine call goes through the records' participant slots, in the
// canonical order of the record array (ascending store serial), under the
// transaction lock (transaction_lock.h). Errors found under the lock are
// kept in an Outcome and raised only after the lock is released and the
// interpreter lock is held again.
//
// A group of two or more 'locked' stores commits in two passes: every
// participant is validated, each validation keeping its store's writer lock,
// and only then is every one published (or, after a refusal, every hold
// released): nothing can be published over a key a participant wrote, read
// or watched between its validation and its publication. Any other commit
// runs txn_commit participant by participant; a refusal after the first
// leaves the earlier ones published, and the rest are unstaged so that they
// are open again with their writes, which reset() discards.
//
// Opening, reset() and a commit after which the transaction goes on take
// the snapshots of its 'locked' stamped stores as one cut
// (module/transaction_cut.h), and a group commit marks those stores while
// it publishes, so no transaction sees part of a group.
//
// Once a transaction has finished with nothing staged its engine
// participants are closed (detached under the lock, closed after it with the
// interpreter lock held), so a finished transaction kept alive by a name
// registers no reader and holds no version.
#ifdef VELLUMKEEP_TEST_HOOKS
#include <atomic>
#include <chrono>
#include <thread>
#endif

#include "module/status_mapping.h"
#include "module/transaction_cut.h"
#include "module/transaction_lock.h"
#include "module/transaction_types.h"

namespace vkpy {

namespace {

// What the steps under the lock leave to raise.
struct Outcome {
  const char* state_message = nullptr;
  vk::Status status = vk::success_k;
};

PyObject* raise_outcome(PyObject* self, const Outcome& out) {
  if (out.state_message == nullptr && out.status == vk::success_k) Py_RETURN_NONE;
  ModuleState* state = module_state_of(self);
  if (state == nullptr) return nullptr;
  if (out.state_message != nullptr) {
    PyErr_SetString(state->state_error, out.state_message);
  } else {
    raise_status(state, out.status, nullptr);
  }
  return nullptr;
}

TransactionObject* as_transaction(PyObject* self) { return reinterpret_cast<TransactionObject*>(self); }

// --- steps run under the transaction lock ---------------------------------------

vk::Status stage_all(TransactionObject* t) {
  const std::uint64_t n = t->records.size;
  for (std::uint64_t i = 0; i < n; ++i) {
    ParticipantRecord& r = t->records.data[i];
    const vk::Status st = r.ops->txn_stage(slot_guard(r), r.participant);
    if (st == vk::success_k) continue;
    for (std::uint64_t j = i; j-- > 0;) {
      ParticipantRecord& back = t->records.data[j];
      (void)back.ops->txn_unstage(slot_guard(back), back.participant);
    }
    t->staged = 0;
    return st;
  }
  t->staged = 1;
  return vk::success_k;
}

// A transaction that goes on takes its fresh snapshots as one cut; one
// already finished reads nothing more and is about to close.
// The flag is cleared first, so the cut is the reset's last change.
void reset_all(TransactionObject* t) {
  auto reset_each = [t] {
    for (std::uint64_t i = 0; i < t->records.size; ++i) {
      ParticipantRecord& r = t->records.data[i];
      if (r.participant != nullptr) (void)r.ops->txn_reset(slot_guard(r), r.participant);
    }
  };
  t->staged = 0;
  if (t->finished != 0) {
    reset_each();
  } else {
    take_transaction_cut(t, reset_each);
  }
}

bool is_locked_group(const TransactionObject* t) {
  if (t->records.size < 2) return false;
  for (std::uint64_t i = 0; i < t->records.size; ++i) {
    const vk::OpsRecord* ops = t->records.data[i].ops;
    if (ops->txn_validate == nullptr || ops->txn_publish == nullptr || ops->txn_release == nullptr) {
      return false;
    }
  }
  return true;
}

#ifdef VELLUMKEEP_TEST_HOOKS
// Test builds only: a pause in a group commit, so a test can run another
// thread inside the window the holds protect: between the two passes, or
// inside the publication pass after its first participant has published.
std::atomic<std::int64_t> group_pause_us{0};
std::atomic<int> group_pause_at{group_pause_between_passes};
std::atomic<std::uint64_t> group_pauses{0};

void pause_group_commit(int at) {
  const std::int64_t us = group_pause_us.load(std::memory_order_relaxed);
  if (us <= 0 || group_pause_at.load(std::memory_order_relaxed) != at) return;
  group_pauses.fetch_add(1, std::memory_order_release);
  std::this_thread::sleep_for(std::chrono::microseconds(us));
}
#else
inline void pause_group_commit(int) {}
#endif

// Validation keeps each store's writer lock until its publication or
// release; the canonical order keeps two groups from deadlocking.
vk::Status commit_locked_group(TransactionObject* t) {
  const std::uint64_t n = t->records.size;
  for (std::uint64_t i = 0; i < n; ++i) {
    ParticipantRecord& r = t->records.data[i];
    const vk::Status st = r.ops->txn_validate(slot_guard(r), r.participant);
    if (st == vk::success_k) continue;
    for (std::uint64_t j = 0; j < i; ++j) {
      ParticipantRecord& held = t->records.data[j];
      held.ops->txn_release(slot_guard(held), held.participant);
    }
    return st;
  }
  pause_group_commit(group_pause_between_passes);
  // Marked around the publications, so no snapshot across these stores
  // sees some of them and not the others (module/transaction_cut.h).
  const bool marks = takes_cut(t);
  auto words = cut_words_of(t);
  if (marks) vk::begin_group_publication(n, words);
  for (std::uint64_t i = 0; i < n; ++i) {
    ParticipantRecord& r = t->records.data[i];
    r.ops->txn_publish(slot_guard(r), r.participant);
    if (i == 0) pause_group_commit(group_pause_after_first_publication);
  }
  if (marks) vk::end_group_publication(n, words);
  t->staged = 0;
  return vk::success_k;
}

// After a partial publication the refused participant and those after it
// are still staged in the engine; their reservations would block other
// writers with nothing left to release them. Unstaged, they are open with
// their writes, as the transaction now is; one that cannot be unstaged is
// reset instead.
void reopen_from(TransactionObject* t, std::uint64_t first) {
  for (std::uint64_t i = first; i < t->records.size; ++i) {
    ParticipantRecord& r = t->records.data[i];
    const vk::Status st = r.ops->txn_unstage(slot_guard(r), r.participant);
    if (st != vk::success_k && st != vk::operation_not_permitted_k) {
      (void)r.ops->txn_reset(slot_guard(r), r.participant);
    }
  }
}

vk::Status commit_in_turn(TransactionObject* t) {
  const std::uint64_t n = t->records.size;
  for (std::uint64_t i = 0; i < n; ++i) {
    ParticipantRecord& r = t->records.data[i];
    const vk::Status st = r.ops->txn_commit(slot_guard(r), r.participant);
    if (st == vk::success_k) continue;
    if (i != 0) {
      reopen_from(t, i);
      t->staged = 0;
    }
    return st;
  }
  t->staged = 0;
  return vk::success_k;
}

Outcome commit_steps(TransactionObject* t) {
  if (t->staged != 1) return {"commit() requires a staged transaction", vk::success_k};
  if (t->records.size == 0 || t->records.data[0].participant == nullptr) {
    t->staged = 0;
    return {};
  }
  const vk::Status st = is_locked_group(t) ? commit_locked_group(t) : commit_in_turn(t);
  if (st == vk::success_k && t->finished == 0) {
    for (std::uint64_t i = 0; i < t->records.size; ++i) t->records.data[i].drain_pending = t->records.data[i].lazy_reader;
  }
  // Each participant took its new snapshot as it published; a transaction
  // that goes on takes them again as one cut. One leaving its with block
  // is finished and reads nothing more.
  if (st == vk::success_k && t->finished == 0 && takes_cut(t)) settle_locked_transaction_cut(t);
  return {nullptr, st};
}

// A participant that is already open counts as unstaged, so a rollback
// that stopped part-way can be called again and finish.
Outcome rollback_steps(TransactionObject* t) {
  if (t->staged != 1) return {"rollback() requires a staged transaction", vk::success_k};
  for (std::uint64_t i = 0; i < t->records.size; ++i) {
    ParticipantRecord& r = t->records.data[i];
    if (r.participant == nullptr) continue;
    const vk::Status st = r.ops->txn_unstage(slot_guard(r), r.participant);
    if (st != vk::success_k && st != vk::operation_not_permitted_k) return {nullptr, st};
  }
  t->staged = 0;
  return {};
}

// --- pins and closing around the lock ---------------------------------------------

// The guards of the transaction's 'object' stores, pinned for one method
// (transaction_lock.h). A transaction without 'object' stores pins nothing.
class ObjectGuardPins {
 public:
  explicit ObjectGuardPins(TransactionObject* t) {
    ok_ = pins_.pin_each(t->records.size, [t](std::uint64_t i) {
      return slot_guard(t->records.data[i]);
    }) == vk::success_k;
  }
  // False when memory ran out before the guards could be pinned; nothing
  // may then be changed.
  bool ok() const { return ok_; }

 private:
  vk::GuardPinGroup pins_;
  bool ok_ = false;
};

// Participants detached under the lock once the transaction has finished
// with nothing staged, closed after it (txn_close may drop held objects, so
// it runs with the interpreter lock held and without the transaction lock).
class DetachedParticipants {
 public:
  explicit DetachedParticipants(TransactionObject* t) : capacity_(t->records.size) {
    if (capacity_ <= inline_room) {
      records_ = inline_;
    } else {
      records_ = static_cast<ParticipantRecord*>(PyMem_Malloc(capacity_ * sizeof(ParticipantRecord)));
    }
  }
  ~DetachedParticipants() {
    for (std::uint64_t i = 0; i < count_; ++i) {
      records_[i].ops->txn_close(records_[i].guard, records_[i].participant);
    }
    if (records_ != inline_) PyMem_Free(records_);
  }
  DetachedParticipants(const DetachedParticipants&) = delete;
  DetachedParticipants& operator=(const DetachedParticipants&) = delete;

  // Under the lock. Without room to note them the participants stay open
  // until the transaction is freed, as they always used to.
  void detach_if_done(TransactionObject* t) {
    if (records_ == nullptr || t->finished == 0 || t->staged != 0) return;
    for (std::uint64_t i = 0; i < t->records.size && count_ < capacity_; ++i) {
      ParticipantRecord& r = t->records.data[i];
      if (r.participant == nullptr) continue;
      records_[count_++] = r;
      r.participant = nullptr;
    }
  }

 private:
  static constexpr std::uint64_t inline_room = 4;
  ParticipantRecord inline_[inline_room];
  ParticipantRecord* records_ = nullptr;
  std::uint64_t capacity_;
  std::uint64_t count_ = 0;
};

// Runs `steps` (returning an Outcome) under the lock with the pins and the
// closing of a finished transaction around it, then raises what it left.
// The detached participants close after the lock, the pins are left after
// those closes, old versions their readers no longer hold are drained, and
// only then is anything raised (leaving a pin or draining may run Python
// code, which must not meet a pending exception).
template <class F>
PyObject* run_method(PyObject* self, F&& steps) {
  TransactionObject* t = as_transaction(self);
  Outcome out;
  {
    ObjectGuardPins pins(t);
    if (!pins.ok()) {
      out.status = vk::out_of_memory_heap_k;
    } else {
      DetachedParticipants detached(t);
      run_under_transaction_lock(t, any_object_mode(t), [&] {
        out = steps(t);
        detached.detach_if_done(t);
      });
    }
  }
  // Closes, commits and resets end or move readers, which may let the
  // horizon past old versions that no write will come to drain.
  drain_idle_reclaims(t);
  return raise_outcome(self, out);
}

}  // namespace

#ifdef VELLUMKEEP_TEST_HOOKS
void set_group_commit_pause(std::int64_t microseconds, int at) {
  group_pause_at.store(at, std::memory_order_relaxed);
  group_pause_us.store(microseconds, std::memory_order_relaxed);
}
std::uint64_t group_commit_pauses() { return group_pauses.load(std::memory_order_acquire); }
#endif

const char transaction_begin_doc[] =
    "begin()\n"
    "\n"
    "Tuple of per-container views, in the order the stores were given.\n"
    "\n"
    "Participants stage in a process-wide canonical order rather than argument order,\n"
    "which is what lets two groups naming the same containers in opposite orders run\n"
    "concurrently without deadlocking. The views you receive ignore that and follow\n"
    "your arguments.\n"
    "\n"
    "Raises:\n"
    "  StateError: If the transaction has already finished.\n";

const char transaction_stage_doc[] =
    "stage()\n"
    "\n"
    "Validate the transaction and reserve its pending writes without publishing.\n"
    "\n"
    "After staging, reads remain available but writes are refused. commit()\n"
    "validates again, so a conflict can still prevent publication.\n"
    "If one participant refuses to stage, previously staged participants are\n"
    "rolled back and the group remains open with its pending writes retained.\n"
    "\n"
    "Raises:\n"
    "  ConflictError: If validation finds a conflicting change.\n"
    "  StateError: If the transaction is staged or has already finished.\n";

const char transaction_commit_doc[] =
    "commit()\n"
    "\n"
    "Validate and publish the staged writes.\n"
    "\n"
    "A group of two or more non-partitioned containers validates every\n"
    "participant before publishing any writes. A group containing a partitioned\n"
    "container commits participants in turn; a later refusal can leave earlier\n"
    "participants published.\n"
    "\n"
    "Publication is not one instant across containers. Independent reads can\n"
    "observe different participants at different points in the commit.\n"
    "\n"
    "A successful commit ends a round: the reads, watches and scanned windows it\n"
    "validated are not validated again. The transaction stays open, and its next\n"
    "round is validated on what that round reads, watches and writes itself; a\n"
    "with block whose body already committed leaves quietly.\n"
    "\n"
    "A refusal before publication leaves the group staged and permits retry or\n"
    "rollback(). After partial publication, reset() discards the remaining writes\n"
    "but cannot undo changes already published.\n"
    "\n"
    "Raises:\n"
    "  StateError: If the transaction was not staged first.\n"
    "  ConflictError: If validation finds a conflicting change.\n";

const char transaction_rollback_doc[] =
    "rollback()\n"
    "\n"
    "Undo staging without publishing or discarding the pending writes.\n"
    "\n"
    "Valid only while the transaction is staged. The group becomes open again,\n"
    "so its retained writes can be changed or staged again. Use reset() to\n"
    "discard them instead. rollback() cannot undo published changes.\n"
    "\n"
    "Raises:\n"
    "  StateError: If the transaction was not staged.\n"
    "  VellumKeepError: If a staged version is missing, indicating a broken\n"
    "    invariant.\n";

const char transaction_reset_doc[] =
    "reset()\n"
    "\n"
    "Discard everything pending and start the transaction over.\n"
    "\n"
    "Unlike rollback, valid whether the transaction is open, staged or already\n"
    "committed, until it finishes: once its with block has ended, reset() raises\n"
    "StateError. This is what a retry loop calls after catching ConflictError from\n"
    "stage() or commit().\n";

// Views are made afresh on each call (they keep the transaction alive, not
// the other way round), in argument order.
PyObject* transaction_begin(PyObject* self, PyObject*) {
  TransactionObject* t = as_transaction(self);
  const char* refusal = nullptr;
  if (t->stores == nullptr) {
    refusal = "this transaction has been collected";
  } else if (is_finished(t)) {
    refusal = "this transaction has already finished";
  }
  if (refusal != nullptr) return raise_outcome(self, {refusal, vk::success_k});
  ModuleState* state = module_state_of(self);
  if (state == nullptr) return nullptr;
  PyObject* views = PyTuple_New(PyTuple_GET_SIZE(t->stores));
  if (views == nullptr) return nullptr;
  auto* type = reinterpret_cast<PyTypeObject*>(state->participant_type);
  for (std::uint64_t k = 0; k < t->records.size; ++k) {
    auto* p = PyObject_GC_New(ParticipantObject, type);
    if (p == nullptr) {
      Py_DECREF(views);
      return nullptr;
    }
    p->transaction = Py_NewRef(self);
    p->index = k;
    PyObject_GC_Track(p);
    PyTuple_SET_ITEM(views, static_cast<Py_ssize_t>(t->records.data[k].position),
                     reinterpret_cast<PyObject*>(p));
  }
  return views;
}

PyObject* transaction_stage(PyObject* self, PyObject*) {
  return run_method(self, [](TransactionObject* t) -> Outcome {
    if (t->finished != 0 || t->staged != 0) return {"stage() requires an open transaction", vk::success_k};
    return {nullptr, stage_all(t)};
  });
}

PyObject* transaction_commit(PyObject* self, PyObject*) {
  return run_method(self, [](TransactionObject* t) { return commit_steps(t); });
}

PyObject* transaction_rollback(PyObject* self, PyObject*) {
  return run_method(self, [](TransactionObject* t) { return rollback_steps(t); });
}

PyObject* transaction_reset(PyObject* self, PyObject*) {
  return run_method(self, [](TransactionObject* t) -> Outcome {
    if (t->finished != 0) return {"reset() requires a transaction that has not finished", vk::success_k};
    reset_all(t);
    return {};
  });
}

// Leaving by an exception discards everything; leaving normally stages (if
// the body did not) and commits, all in one hold of the lock. A refusal
// before publication leaves the transaction finished and staged, so
// commit() can retry and rollback() undo; otherwise it closes.
PyObject* transaction_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  const bool raised = nargs >= 1 && args[0] != Py_None;
  PyObject* result = run_method(self, [raised](TransactionObject* t) -> Outcome {
    if (raised) {
      mark_finished(t);
      reset_all(t);
      return {};
    }
    if (t->finished != 0) return {"this transaction has already finished", vk::success_k};
    if (t->staged == 0) {
      const vk::Status st = stage_all(t);
      if (st != vk::success_k) {
        mark_finished(t);
        reset_all(t);
        return {nullptr, st};
      }
    }
    mark_finished(t);
    return commit_steps(t);
  });
  if (result == nullptr) return nullptr;
  Py_DECREF(result);
  Py_RETURN_FALSE;
}

}  // namespace vkpy
