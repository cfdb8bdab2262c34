// The engine's one ownership rule for the records (keys, values, pairs,
// versions) that callers hand to an operation, and the one rule for dropping
// held Python objects. Every engine function follows both; a function whose
// comment says nothing else about ownership follows them as written here.
//
// Records passed by non-const reference or pointer:
// - on failure (any status but 0) the caller still owns exactly what it
//   passed, and nothing else changed;
// - on success the operation took what it kept, and the caller's records hold
//   what is left for the caller: nothing (empty records), or what the
//   operation replaced (an overwritten value is swapped out into them);
// - either way the caller destroys its records afterwards, which is always
//   safe: an empty record destroys to nothing.
// Records passed by const reference are only read.
//
// Held objects: no operation drops a reference to a held object while it
// holds a store's lock or its guard pin, since the object's deallocation may
// run Python code that re-enters the store. What an operation takes out of a
// store under the lock goes into records the operation owns (its locals, the
// caller's records as above, or a participant's retired list), and those are
// destroyed after every lock and the pin are left. The guard's deferred queue
// (operation_guard.h) covers the rest: releases by other threads while an
// operation is inside.
#ifndef VELLUMKEEP_ENGINE_COMMON_OWNERSHIP_H
#define VELLUMKEEP_ENGINE_COMMON_OWNERSHIP_H

#include "engine/common/key.h"
#include "engine/common/value.h"

namespace vk {

// Records are trivially relocatable, so swapping their bytes swaps owners.
inline void swap_values(Value& a, Value& b) noexcept {
  const Value t = a;
  a = b;
  b = t;
}

inline void swap_keys(Key& a, Key& b) noexcept {
  const Key t = a;
  a = b;
  b = t;
}

}  // namespace vk

#endif
