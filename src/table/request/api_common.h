// The operation layer's view of the C request objects. The layer that queues and sends table
// mutations reads cells, families and rows only through these interfaces, so that the C objects
// here and other faces can stand behind them. Only what the request objects need so far is
// declared; the operation layer adds its own calls when it is built.
#pragma once

#include <string>

namespace vekt::fs {

class RowConstraint;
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
