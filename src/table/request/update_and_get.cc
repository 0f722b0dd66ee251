/*
 * Copies condition and update statuses from a reply into the object, with 0 for a condition that
 * held.
 */
#include "table/request/update_and_get.h"

#include <cerrno>

#include "proto/dbserver.pb.h"

namespace vekt::fs {

void VektCUpdateAndGet::setConditionSuccess(bool held) { condStatus_ = held ? 0 : EINVAL; }

int VektCUpdateAndGet::processResponse(const UpdateAndGetResponse* reply, int inErr) {
  // Without a reply the earlier statuses stay.
  if (reply != nullptr) {
    for (const UpdateAndGetResponse_Row& row : reply->rows()) {
      setConditionStatus(row.condition_status());
      setUpdateStatus(row.update_status());
    }
  }
  return inErr;
}

}  // namespace vekt::fs
