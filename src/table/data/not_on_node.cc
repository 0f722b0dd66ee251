#include "table/data/not_on_node.h"

#include "cluster/client_core.h"
#include "cluster/containers/cid_cache.h"

namespace vekt::fs {

bool AskedMaster(ClientCore& core, Access access, uint32_t cid) {
  if (access != Access::kUpdateReadOnCopy) return IsUpdate(access);
  return !core.GetCidCache().IsSnapOrMirror(cid);
}

void NoteNotOnNode(ClientCore& core, uint32_t cid, const CallTry& attempt, bool isUpdate) {
  core.GetCidCache().HandleEnodevForCid(cid, attempt.binding, isUpdate, attempt.serverId);
}

}  // namespace vekt::fs
