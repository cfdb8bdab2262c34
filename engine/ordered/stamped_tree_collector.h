// The collector's side of a stamped ordered map's version tree (the locked
// store's one tree, or one partition's): the walk behind the traverse slot
// and the tree step of collector_clear (engine/common/ops_record.h).
//
//   visit_committed_tree_objects  the held object of every version with a
//                                 commit stamp, once per version
//   detach_committed_nodes        every version out of the tree but the
//                                 staged ones
//
// Ownership: a version with a commit stamp is the store's, whether readers
// see it at the watermark or it is kept for a registered reader; a staged
// one (pending_stamp) is its participant's (ordered_participant_traverse.h
// visits it), so the two walks together count each reference once.
//
// Thread-safety: the walk runs under the reader side of the word guarding
// the tree, the detach under its writer side; neither allocates, and the
// detach drops nothing (the caller destroys what it hands back after its
// lock and pin).
#ifndef VELLUMKEEP_ENGINE_ORDERED_STAMPED_TREE_COLLECTOR_H
#define VELLUMKEEP_ENGINE_ORDERED_STAMPED_TREE_COLLECTOR_H

#include "engine/common/ops_record.h"
#include "engine/common/stamps.h"
#include "engine/common/value.h"
#include "engine/ordered/avl_tree.h"
#include "engine/ordered/stamped_ordered_store.h"
#include "engine/ordered/version_tree.h"

namespace vk {

// Until a visit answers non-zero, which is returned. An erase marker holds
// no object; one object held by two versions is visited for each.
inline int visit_committed_tree_objects(const MapVersionTree& t, VisitFn visit, void* arg) noexcept {
  for (const MapVersionNode* n = avl_leftmost(t.root); n != nullptr; n = avl_next(n)) {
    if (n->stamp == pending_stamp) continue;
    void* object = held_object(n->value);
    if (object == nullptr) continue;
    const int r = visit(object, arg);
    if (r != 0) return r;
  }
  return 0;
}

// Every node moves into `out` (empty on entry) as a clear would
// (detach_stamped_tree: no key present, the deferred keys freed), then the
// staged ones are linked back into the tree, where their participants
// will look for them. Relinking allocates nothing and nodes keep their
// addresses, so the in-order walk over `out` survives each unlink. Cannot
// fail.
inline void detach_committed_nodes(MapStampedTree& t, MapVersionTree& out) noexcept {
  detach_stamped_tree(t, out);
  MapVersionNode* n = avl_leftmost(out.root);
  while (n != nullptr) {
    MapVersionNode* const next = avl_next(n);
    if (n->stamp == pending_stamp) {
      MapVersionNode* const staged = avl_tree_unlink(out, probe_of(*n));
      // (key, seq) is unique, so the link cannot meet an equal node; were
      // it to, the node goes back to be destroyed with the rest.
      if (staged != nullptr && avl_tree_link(t.versions, staged).status != avl_insert_linked) {
        (void)avl_tree_link(out, staged);
      }
    }
    n = next;
  }
}

}  // namespace vk

#endif
