// Status-carrying results. Each record pairs a payload with a Status; the
// payload is alive (constructed and owned by the record) only when the status
// is 0, and must be neither read nor destroyed otherwise.
#ifndef VELLUMKEEP_ENGINE_COMMON_RESULTS_H
#define VELLUMKEEP_ENGINE_COMMON_RESULTS_H

#include <cstdint>

#include "engine/common/key.h"
#include "engine/common/status.h"
#include "engine/common/value.h"

namespace vk {

struct HandleResult {
  void* handle;
  Status status;
};

struct BoolResult {
  // 1 true, 0 false; for cursor steps 1 means the walk has ended.
  std::uint8_t flag;
  Status status;
};

struct ValueResult {
  Value value;
  Status status;
};

struct KeyResult {
  Key key;
  Status status;
};

struct PairResult {
  Key key;
  Value value;
  Status status;
};

// A failure setter can never make a record look successful: 0 becomes -1.
inline Status failure_status(Status s) noexcept { return s == success_k ? unknown_k : s; }

inline HandleResult make_handle_result(void* handle) noexcept { return {handle, success_k}; }
inline void fail_handle_result(HandleResult& r, Status s) noexcept {
  r.handle = nullptr;
  r.status = failure_status(s);
}
inline void fail_value_result(ValueResult& r, Status s) noexcept { r.status = failure_status(s); }
inline void fail_value_result(KeyResult& r, Status s) noexcept { r.status = failure_status(s); }
inline void fail_pair_result(PairResult& r, Status s) noexcept { r.status = failure_status(s); }

inline bool value_result_ok(const ValueResult& r) noexcept { return r.status == success_k; }
inline bool pair_result_ok(const PairResult& r) noexcept { return r.status == success_k; }

inline KeyResult copy_key_to_result(const Key& k) noexcept {
  KeyResult r;
  r.status = copy_construct_key(&r.key, k);
  return r;
}
inline ValueResult copy_value_to_result(const Value& v) noexcept {
  ValueResult r;
  r.status = copy_construct_value(&r.value, v);
  return r;
}
// Copies both halves; on a failed value copy the key copy is destroyed and
// the first failing status is kept.
PairResult copy_pair_to_result(const Key& key, const Value& value) noexcept;
inline PairResult copy_pair_to_result(const KeyValuePair& p) noexcept {
  return copy_pair_to_result(p.key, p.value);
}
inline PairResult make_pair_result(KeyValuePair& p) noexcept {
  PairResult r;
  move_construct_key(&r.key, p.key);
  move_construct_value(&r.value, p.value);
  r.status = success_k;
  return r;
}

inline void destroy_key_result(KeyResult& r) noexcept {
  if (r.status == success_k) destroy_key(r.key);
}
inline void destroy_value_result(ValueResult& r) noexcept {
  if (r.status == success_k) destroy_value(r.value);
}
inline void destroy_pair_result(PairResult& r) noexcept {
  if (r.status == success_k) {
    destroy_value(r.value);
    destroy_key(r.key);
  }
}

// Move construction: the status is copied, the payload moved only at 0.
inline void move_key_result(KeyResult* dst, KeyResult& src) noexcept {
  dst->status = src.status;
  if (src.status == success_k) move_construct_key(&dst->key, src.key);
}
inline void move_value_result(ValueResult* dst, ValueResult& src) noexcept {
  dst->status = src.status;
  if (src.status == success_k) move_construct_value(&dst->value, src.value);
}
inline void move_pair_result(PairResult* dst, PairResult& src) noexcept {
  dst->status = src.status;
  if (src.status == success_k) {
    move_construct_key(&dst->key, src.key);
    move_construct_value(&dst->value, src.value);
  }
}
// Move assignment: the destination's own payload is destroyed first when it
// was alive; assigning a record to itself does nothing.
inline void move_assign_key_result(KeyResult& dst, KeyResult& src) noexcept {
  if (&dst == &src) return;
  destroy_key_result(dst);
  move_key_result(&dst, src);
}
inline void move_assign_value_result(ValueResult& dst, ValueResult& src) noexcept {
  if (&dst == &src) return;
  destroy_value_result(dst);
  move_value_result(&dst, src);
}

// Copy src and move-assign the copy into dst; dst is untouched on failure.
inline Status assign_key_copy(Key& dst, const Key& src) noexcept {
  KeyResult r = copy_key_to_result(src);
  if (r.status == success_k) move_assign_key(dst, r.key);
  return r.status;
}
inline Status assign_value_copy(Value& dst, const Value& src) noexcept {
  ValueResult r = copy_value_to_result(src);
  if (r.status == success_k) move_assign_value(dst, r.value);
  return r.status;
}

}  // namespace vk

#endif
