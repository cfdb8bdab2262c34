/*
 * Builds a pair result from copies of a key and a value. When the value copy fails, the key copy
 * is destroyed, so a failed result owns nothing.
 */
#include "engine/common/results.h"

namespace vk {

PairResult copy_pair_to_result(const Key& key, const Value& value) noexcept {
  PairResult r;
  KeyResult k = copy_key_to_result(key);
  if (k.status != success_k) {
    r.status = k.status;
    return r;
  }
  ValueResult v = copy_value_to_result(value);
  if (v.status != success_k) {
    destroy_key(k.key);
    r.status = v.status;
    return r;
  }
  move_construct_key(&r.key, k.key);
  move_construct_value(&r.value, v.value);
  r.status = success_k;
  return r;
}

}  // namespace vk
