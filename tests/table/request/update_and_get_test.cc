// The statuses of a conditional update, as the document check-and-put reads them.
#include "table/request/update_and_get.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "proto/dbserver.pb.h"

namespace vekt::fs {
namespace {

TEST(UpdateAndGet, KeepsTheLastRowsStatusesAndTheCallsError) {
  UpdateAndGetResponse reply;
  auto* first = reply.add_rows();
  first->set_condition_status(0);
  first->set_update_status(0);
  auto* second = reply.add_rows();
  second->set_condition_status(5);
  second->set_update_status(2);

  VektCUpdateAndGet op(1);
  ApiCommonUpdateAndGet& layer = op;
  EXPECT_EQ(layer.processResponse(&reply, 0), 0);
  EXPECT_EQ(op.getConditionStatus(), 5);
  EXPECT_EQ(op.getUpdateStatus(), 2);
  // A failed send is not swallowed: the layer retries or reports it as it is.
  for (int err : {ETIMEDOUT, ERANGE, ESTALE}) {
    EXPECT_EQ(layer.processResponse(&reply, err), err);
  }
  EXPECT_EQ(layer.processResponse(&UpdateAndGetResponse::default_instance(), 0), 0);
  EXPECT_EQ(op.getUpdateStatus(), 2);  // No rows: nothing changes.

  layer.setConditionSuccess(false);
  EXPECT_EQ(op.getConditionStatus(), EINVAL);
  layer.setConditionSuccess(true);
  EXPECT_EQ(op.getConditionStatus(), 0);
  layer.setStatus(ETIMEDOUT);
  EXPECT_EQ(op.getUpdateStatus(), ETIMEDOUT);
}

}  // namespace
}  // namespace vekt::fs
