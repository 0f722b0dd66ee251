// The operation layer's view of the C request objects. The layer that queues and sends table
// mutations reads cells, families and rows only through these interfaces, so that the C objects
// here and other faces can stand behind them. Only what the request objects need so far is
// declared; the operation layer adds its own calls when it is built.
#pragma once

#include <cstdint>
#include <string>

struct iovec;

namespace vekt::fs {

class Arena;
class FilterMsg;
class GetResponse_Row;
class RowConstraint;
class StringRef;
class UpdateAndGetResponse;

// One cell of a mutation: a value or a delete marker in one column.
class ApiCommonKeyValue {
 public:
  virtual ~ApiCommonKeyValue() = default;
  // Replaces the value with a copy of `newValue`. Only cells that own their bytes take it.
  virtual void updateValue(const std::string& newValue) = 0;
};

// What a read of one row returns: families, columns, time range and versions.
class ApiCommonRowConstraint {
 public:
  virtual ~ApiCommonRowConstraint() = default;
  // Appends the constraint to `msg`; fields it does not own are left as the caller set them.
  // `isJson` (a document table) and `isRunnel` (a stream's table) are for implementations that
  // encode those differently.
  virtual void encodeRowConstraintMsg(RowConstraint* msg, bool isJson, bool isRunnel) const = 0;

  bool setMaxVersions = false;  // A version limit was given.
};

// One get, alone or in a batch: the operation layer asks it for its key, constraint and filter,
// and hands it its reply row.
class ApiCommonGet {
 public:
  virtual ~ApiCommonGet() = default;
  virtual Arena* getAllocator() = 0;
  // The arena's address; 0 once the operation layer has taken the arena into its own chain.
  virtual void setAllocator(uint64_t arena) = 0;
  virtual ApiCommonRowConstraint* getRowConstraint() = 0;
  virtual void releaseRowConstraint(ApiCommonRowConstraint* rc) = 0;
  // Null without a filter. The same message until it is released.
  virtual FilterMsg* getFilterMsg() = 0;
  virtual void releaseFilterMsg(FilterMsg* msg) = 0;
  // A new view of the key, freed with releaseKey.
  virtual StringRef* getKey() = 0;
  virtual void releaseKey(StringRef* key) = 0;
  // The reply row, over the reply's data `iov`, which must outlive the result. 0, or -EINVAL
  // for a row that does not fit `iov` or does not decode.
  [[nodiscard]] virtual int32_t setResult(const iovec* iov, const GetResponse_Row& grow,
                                          bool isJson, uint64_t schemaVn, Arena* arena) = 0;
  virtual void* getEnv() = 0;

  void* getBatchOp() const { return batchOp_; }
  int getBatchIdx() const { return batchIdx_; }
  void setBatchOp(void* op, int idx) {
    batchOp_ = op;
    batchIdx_ = idx;
  }

 private:
  void* batchOp_ = nullptr;
  int batchIdx_ = -1;
};

// A scan, as the operation layer starts its scanner: the constraint and two flags. The key range
// and the filter join when the scan operations are built.
class ApiCommonScan {
 public:
  virtual ~ApiCommonScan() = default;
  virtual ApiCommonRowConstraint* getRowConstraint() = 0;
  virtual void releaseRowConstraint(ApiCommonRowConstraint* rc) = 0;
  virtual bool getShouldFlush() = 0;
  virtual bool getShouldDecompress() = 0;
};

// The outcomes of a conditional update of rows: whether the condition held, whether the update
// was applied.
class ApiCommonUpdateAndGet {
 public:
  virtual ~ApiCommonUpdateAndGet() = default;
  // The operation's final status.
  virtual void setStatus(int status) = 0;
  virtual void setConditionSuccess(bool held) = 0;
  virtual void setUpdateStatus(int status) = 0;
  virtual void setConditionStatus(int status) = 0;
  // Takes the per-row statuses of the reply; returns `inErr`, the call's own result, so that the
  // operation layer still sees and retries a failed send.
  [[nodiscard]] virtual int processResponse(const UpdateAndGetResponse* reply, int inErr) = 0;
};

}  // namespace vekt::fs
