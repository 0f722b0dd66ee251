// An increment of the C table API: a row key and, per column, its family, qualifier and the amount
// to add. The operation layer reads it through ApiCommonIncrement; its reply becomes a result row
// with the new values, made on the first reply and handed on (getResult, then resetResult), never
// freed here. Borrows its key, names and qualifiers, which must outlive it. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "table/request/api_common.h"
#include "table/request/put.h"

namespace vekt::fs {

class VektCCell;

class VektCIncrement final : public VektCMutation, public ApiCommonIncrement {
 public:
  VektCIncrement(char type, const uint8_t* key, size_t keyLen);
  ~VektCIncrement() override;

  // A counter column: the cell's family and qualifier, and `amount`; its value is not read. Cells
  // are never merged.
  void addCell(const VektCCell& cell, int64_t amount);

  // VektCMutation. An increment always answers with its new values.
  void setNeedResult(bool /*need*/) override {}
  int setRow(const uint8_t* key, size_t len) override;

  // ApiCommonIncrement. The amounts and the constraint's qualifiers list the same cells in the
  // same order, family by family; the table service pairs them by position. readallcfs is always
  // written, as false.
  void encodeRowConstraintMsg(RowConstraint* rowConstraint, bool isJson, bool isRunnel) override;
  int getNumColumns() override;
  void encodeIncDeltas(IncrementRequest* request) override;
  StringRef* getKey() override;
  void releaseKey(StringRef* key) override;
  // -EINVAL, nothing read, for a reply whose count of cells differs from the columns'.
  [[nodiscard]] int processResponse(const IncrementResponse& reply) override;

 private:
  const uint8_t* rowKey_;
  size_t rowKeyLen_;
  int numColumns_ = 0;
};

}  // namespace vekt::fs
