/*
 * Answers the virtual calls of a put with fixed replies: null pointers, EINVAL or no action.
 * Constructors come from ApiCommonPut, and the using-declarations keep its other encodeRow and
 * getKey overloads visible beside the overrides declared here. A class deriving from this one
 * replaces just the answers it needs.
 */
#pragma once

#include <cerrno>

#include "base/string_ref.h"
#include "table/request/api_common.h"

namespace vekt::fs {

// What the put buffers never ask of a put.
class UnusedPutParts : public ApiCommonPut {
 public:
  using ApiCommonPut::ApiCommonPut;
  StringRef* getTableUuid() override { return nullptr; }
  void getTableUuid(StringRef* uuid) override { *uuid = StringRef(); }
  ARow* getARow() override { return nullptr; }
  int readKeyValues(RowConstraint*, AppendRequest*, bool) override { return EINVAL; }
  void setTimeStamp(int64_t) override {}
  void getKey(StringRef* k) override { k->CopyMem(*getKey(), nullptr); }
  void releaseKey() override {}
  using ApiCommonPut::encodeRow;
  using ApiCommonPut::getKey;
  int encodeRow(RowColEncoder*, TempBuf*, CheckAndPutRequest*, bool) override { return EINVAL; }
  void releaseInternalReference() override {}
  void acquireGlobalReference() override {}
  void gatewayCallback(int status) override {
    // getARow() returns null in this class, so a callback runs only when a derived class overrides
    // it.
    if (ARow* row = getARow(); row != nullptr && row->cb != nullptr) row->cb(row->cbarg, status);
  }
  void setStatus(int) override {}
  ApiCommonKeyValue* getKeyValue(int) override { return nullptr; }
  void releaseKeyValue(ApiCommonKeyValue*) override {}
  void releaseAllKeyValues() override {}
  void setEnv(void*) override {}
  int processResponse(const AppendResponse&) override { return -EINVAL; }
};

}  // namespace vekt::fs
