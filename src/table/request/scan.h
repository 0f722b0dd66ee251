// A scan of the C table API: its constraint, its filter and the family names its rows share.
// The key range and the running of the scan belong to the scan operations. One thread at a time.
#pragma once

#include <memory>

#include "table/request/api_common.h"
#include "table/request/row_constraint.h"
#include "table/result/mutation_result.h"

namespace vekt::fs {

class FilterSerializer;

class VektCScan : public ApiCommonScan {
 public:
  // One version of each column unless the caller asks for more.
  VektCScan() { rowConstraint_.setNumVersions(1); }
  ~VektCScan() override;

  VektCRowConstraint& rowConstraint() { return rowConstraint_; }
  // Takes ownership; replaces any earlier filter.
  void setFilter(std::unique_ptr<FilterSerializer> filter);
  FilterSerializer* filter() const { return filtSer_.get(); }
  // Shared by every row of the scan.
  FamilyNameCache& familyIdMap() { return familyIdMap_; }

  ApiCommonRowConstraint* getRowConstraint() override { return &rowConstraint_; }
  void releaseRowConstraint(ApiCommonRowConstraint*) override {}
  bool getShouldFlush() override { return true; }
  bool getShouldDecompress() override { return false; }

 private:
  VektCRowConstraint rowConstraint_;
  std::unique_ptr<FilterSerializer> filtSer_;  // Owns the filter tree.
  FamilyNameCache familyIdMap_;
};

}  // namespace vekt::fs
