// The idle drain of one stamped store (the records' drain_reclaims, whose
// policy is engine/common/idle_drain.h) as the module runs it.
//
// A reader's end (a transaction's method or deallocation) pays for its own
// work and never waits on other threads. A thread alone in its interpreter
// drains until nothing is due: nobody waits for it. Beside other threads
// the end only looks, and runs one slice that only tries the writer side,
// keeping the interpreter lock, if the store has been idle for a moment
// (no write for quiet_span, store_drain.cpp); a store being written is left
// to its writes, which drain in their budgets. Whatever is still due is
// noted in the store's drain hint, and every later read of the store,
// len() and iteration included, takes one small step of it
// (take_drain_step, store_object.h) under the same rule, until nothing is
// due. So a store that is only read after its writes stop comes back to
// its live keys.
//
// Interpreter-lock rule: held on entry and on return. Every step and slice
// beside other threads keeps it and only tries the writer side, so none
// waits on a lock word with it held; a lone thread's drain of a set or
// 'scalar' map releases it, as the store's writes do.
#ifndef VELLUMKEEP_MODULE_STORE_DRAIN_H_
#define VELLUMKEEP_MODULE_STORE_DRAIN_H_

#include <cstdint>

#include "module/store_object.h"

namespace vkpy {

// After a reader of s ended.
void drain_idle_store(StoreObject* s);

// After a walk inside the engine ended a reader of s and drained a slice of
// its own: what it left is stepped by the next operations.
void note_possible_backlog(StoreObject* s);

#ifdef VELLUMKEEP_TEST_HOOKS
// Test builds only: the slices readers' ends have run so far (steps of left
// drains not counted), and whether s's hint says work may be left.
std::uint64_t idle_drain_slices();
bool drain_left(StoreObject* s);
#endif

}  // namespace vkpy

#endif  // VELLUMKEEP_MODULE_STORE_DRAIN_H_
