// The idle drain of one stamped store (the records' drain_reclaims, whose
// policy is engine/common/idle_drain.h), run by a thread whose reader just
// ended: a transaction's method or deallocation, a sorted walk's end.
//
// While other threads keep the interpreter lock busy (store_drain.cpp) it
// does nothing: the writers drain in their budgets.
//
// Interpreter-lock rule: held on entry and on return. The look and the
// first slice keep it (that slice only tries the writer side): most drains
// that find anything are done within it, and handing the lock over beside
// busy threads costs milliseconds. Further slices, which go on only while
// nobody writes the store, run as the store's writes do: released for sets
// and 'scalar' maps, held for 'object' maps and handed over between
// slices. Writers waiting for the lock can then write, which ends the
// drain.
#ifndef VELLUMKEEP_MODULE_STORE_DRAIN_H_
#define VELLUMKEEP_MODULE_STORE_DRAIN_H_

#include <cstdint>

#include "module/store_object.h"

namespace vkpy {

void drain_idle_store(StoreObject* s);

#ifdef VELLUMKEEP_TEST_HOOKS
// Test builds only: the slices every idle drain has run so far, and a pause
// (0: none) taken before each slice after the first, with the interpreter
// lock released, so a test can find a thread inside a drain.
std::uint64_t idle_drain_slices();
void set_idle_drain_pause(std::int64_t microseconds);
// Test builds only: forgets that the interpreter lock was found busy.
void forget_busy_interpreter_lock();
#endif

}  // namespace vkpy

#endif  // VELLUMKEEP_MODULE_STORE_DRAIN_H_
