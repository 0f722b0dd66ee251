#include "api/table/runtime/result_handle.h"

#include "api/table/runtime/client.h"
#include "api/table/runtime/connection.h"
#include "table/result/result.h"

namespace vekt::db {

VektDBResultHandle::VektDBResultHandle(VektDBClientHandle* client, VektDBTableInode* entry,
                                       fs::VektCResult* res)
    : VektDBHandle(RESULT), vdbInode(entry), result(res) {
  vdbClient = client;
}

VektDBResultHandle::~VektDBResultHandle() {
  delete result;
  if (vdbInode != nullptr && vdbClient != nullptr) {
    vdbClient->vdbConn->releaseVektTableInode(vdbInode);
  }
}

}  // namespace vekt::db
