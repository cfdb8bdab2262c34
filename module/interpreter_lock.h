// Taking the interpreter lock back, and running Python code, where this
// thread's frames still have cleanup ahead of them.
//
// Why: at interpreter exit CPython ends a daemon thread that tries to take
// the interpreter lock once finalization has begun. On 3.13 with glibc that
// is pthread_exit, a forced unwind (abi::__forced_unwind) that runs the
// destructors of every C++ frame on its way out; ours free Python memory,
// drop references and close engine handles, all with no interpreter left,
// and the process dies. So every such call is made through these functions,
// which catch the forced unwind right where it starts, before any frame
// above runs a cleanup: the thread releases the engine lock it was handed
// (if any) and parks for good, touching no Python object. What its frames
// held leaks; the process is ending. CPython 3.14 keeps such a thread
// waiting inside the call instead, where none of this arises.
//
// The unwind crosses CPython's own frames first (C, built without
// exceptions, but with unwind tables), which have nothing to clean up. The
// functions are not noexcept: a forced unwind reaching a noexcept frame
// calls std::terminate.
//
// The forced unwind carries no C++ object: a handler that names its type
// binds its reference to null (undefined behaviour, which UBSan reports).
// So the handler catches everything and tells the two apart by
// std::current_exception(), which is empty for an exception that is not a
// C++ one; a C++ exception goes on up unchanged.
//
// Thread-safety: the take forms are called with the interpreter lock
// released (the `saved` state of PyEval_SaveThread); the others with it
// held.
#ifndef VELLUMKEEP_MODULE_INTERPRETER_LOCK_H_
#define VELLUMKEEP_MODULE_INTERPRETER_LOCK_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if defined(__GLIBCXX__)
#include <exception>
// Where the interpreter's ending of a thread is a catchable forced unwind.
#define VKPY_CATCHES_FORCED_UNWIND 1
#endif

namespace vkpy {

// The end of a thread the interpreter ended inside one of the calls below:
// it waits forever, touching nothing, until the process exits.
[[noreturn]] void park_exiting_thread() noexcept;

// Runs `call`, which may end the thread; when it does, runs
// `release_first` (which must touch no Python object) and parks.
template <class Call, class Release>
auto run_exit_guarded(Call&& call, Release&& release_first) -> decltype(call()) {
#ifdef VKPY_CATCHES_FORCED_UNWIND
  try {
    return call();
  } catch (...) {
    if (std::current_exception()) throw;
    release_first();
    park_exiting_thread();
  }
#else
  (void)release_first;
  return call();
#endif
}

// True when this thread is the only one of its interpreter: nobody waits
// for it. The newest thread state heads the list, so one that heads it and
// has no next is alone. Only this thread's own state is read.
bool alone_in_interpreter();

// PyEval_RestoreThread(saved), fairly to the threads waiting for the lock.
//
// Why: a thread that waits for the interpreter lock asks its holder to drop
// it only after a whole switch interval in which the lock never changed
// hands. A thread that releases it around short engine work and takes it
// straight back changes hands every time (the waiter, woken by the release,
// is beaten to the lock by the running thread), so beside a loop of such
// calls a waiter could wait for ever. So a thread that has taken the lock
// back for a switch interval, each take within one of the last, and has
// run for most of that span, hands it over for real at its next take: a
// short pause with the lock released, in which a waiter takes it. A thread
// that slept or waited meanwhile handed the lock over anyway, and one
// alone in its interpreter has nobody to hand it to: neither pauses.
void take_interpreter_lock(PyThreadState* saved);

// The same for a caller that holds an engine lock across the take:
// `release_first` gives it up if the thread is ended there, so no other
// thread waits on it forever. The caller's state under that lock must be
// whole at this point. It never pauses: the engine lock would be kept
// longer than the take itself.
//
// Each take is the call of run_exit_guarded's own lambda: a forced unwind
// must not cross a frame of ours with locals of its own before the catch,
// whose redzones it would leave poisoned under ASan.
template <class Release>
void take_interpreter_lock(PyThreadState* saved, Release&& release_first) {
  run_exit_guarded([saved] { PyEval_RestoreThread(saved); }, static_cast<Release&&>(release_first));
}

// A call that may run Python code (which may hand the interpreter lock
// over, e.g. time.sleep in a __del__), made with cleanup ahead.
template <class Call>
auto run_python_code(Call&& call) -> decltype(call()) {
  return run_exit_guarded(static_cast<Call&&>(call), [] {});
}

// Py_DECREF where the last reference may run a finalizer.
inline void drop_reference(PyObject* object) {
  run_python_code([object] { Py_DECREF(object); });
}

}  // namespace vkpy

#endif  // VELLUMKEEP_MODULE_INTERPRETER_LOCK_H_
