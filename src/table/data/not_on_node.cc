/*
 * Reports the try's server to the container cache's ENODEV handler, with the access the try used.
 */
#include "table/data/not_on_node.h"

#include "cluster/client_core.h"
#include "cluster/containers/cid_cache.h"

namespace vekt::fs {

void NoteNotOnNode(ClientCore& core, uint32_t cid, const CallTry& attempt) {
  core.GetCidCache().HandleEnodevForCid(cid, attempt.binding, attempt.isUpdate, attempt.serverId);
}

}  // namespace vekt::fs
