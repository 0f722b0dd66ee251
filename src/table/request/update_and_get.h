// The outcome of a conditional update that the document check-and-put and check-and-delete make,
// for the operation layer to fill. One operation on one thread at a time.
#pragma once

#include "table/request/api_common.h"

namespace vekt::fs {

class VektCUpdateAndGet : public ApiCommonUpdateAndGet {
 public:
  explicit VektCUpdateAndGet(int numObj) : numObj_(numObj) {}

  void setStatus(int status) override { setUpdateStatus(status); }
  // EINVAL for a condition that failed.
  void setConditionSuccess(bool held) override;
  void setUpdateStatus(int status) override { updateStatus_ = status; }
  void setConditionStatus(int status) override { condStatus_ = status; }
  // The last row's statuses remain.
  [[nodiscard]] int processResponse(const UpdateAndGetResponse* reply, int inErr) override;

  int getNumObj() const { return numObj_; }
  int getUpdateStatus() const { return updateStatus_; }
  int getConditionStatus() const { return condStatus_; }

 private:
  const int numObj_;
  int updateStatus_ = 0;
  int condStatus_ = 0;
};

}  // namespace vekt::fs
