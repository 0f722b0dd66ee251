#include "api/table/runtime/result_handle.h"

#include <utility>

#include "api/table/runtime/client.h"
#include "api/table/runtime/connection.h"
#include "table/result/result.h"

namespace vekt::db {

VektDBResultHandle::VektDBResultHandle(VektDBClientHandle* client, VektDBTableInode* entry,
                                       fs::VektCResult* res, std::shared_ptr<const void> memory)
    : VektDBHandle(RESULT),
      vdbConn(client != nullptr ? client->vdbConn : nullptr),
      vdbInode(vdbConn != nullptr ? entry : nullptr),
      result(res),
      memory_(std::move(memory)) {
  vdbClient = client;
  if (vdbInode != nullptr) vdbConn->incRef(vdbInode);
}

VektDBResultHandle::~VektDBResultHandle() {
  delete result;
  if (vdbInode != nullptr) vdbConn->releaseVektTableInode(vdbInode);
}

fs::VekClient* VektDBResultHandle::vekClient() const {
  return vdbConn != nullptr ? vdbConn->vekClient() : nullptr;
}

}  // namespace vekt::db
