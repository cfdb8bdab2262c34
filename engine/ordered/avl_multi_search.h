// Descents into several AVL trees at once (the sixteen partitions' trees of
// a merge): one level of every descent per round, each next node asked for
// ahead of its round. In trees too large for the cache each level is a
// miss; one descent after another pays them in a row, while here the misses
// of all trees overlap (measured on the 100-key partitioned scan, where the
// sixteen seeks were a quarter of its time).
//
// Thread-safety: none inside; the caller holds every tree's lock (the
// reader side suffices) for as long as it uses what it found.
#ifndef VELLUMKEEP_ENGINE_ORDERED_AVL_MULTI_SEARCH_H
#define VELLUMKEEP_ENGINE_ORDERED_AVL_MULTI_SEARCH_H

#include "engine/common/key.h"
#include "engine/ordered/avl_tree.h"

namespace vk {

// found[i] = avl_subtree_lower_bound(roots[i], *k, less), or with k null
// avl_leftmost(roots[i]), for each of the Count trees.
template <class N, unsigned Count>
void avl_lower_bounds_interleaved(N* const (&roots)[Count], const Key* k, KeyLess less,
                                  N* (&found)[Count]) noexcept {
  N* at[Count];
  for (unsigned i = 0; i < Count; ++i) {
    at[i] = roots[i];
    found[i] = nullptr;
    avl_prefetch_node(at[i]);
  }
  for (bool any = true; any;) {
    any = false;
    for (unsigned i = 0; i < Count; ++i) {
      N* p = at[i];
      if (p == nullptr) continue;
      if (k != nullptr && key_less(less, p->key, *k)) {
        p = p->right;
      } else {
        found[i] = p;
        p = p->left;
      }
      at[i] = p;
      if (p != nullptr) {
        avl_prefetch_node(p);
        any = true;
      }
    }
  }
}

}  // namespace vk

#endif
