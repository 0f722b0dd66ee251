// A scan of the C table API: its key range, constraint and filter, and the family names its rows
// share. Keys are the caller's and must outlive the scan. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/string_ref.h"
#include "table/request/api_common.h"
#include "table/request/row_constraint.h"
#include "table/result/mutation_result.h"

namespace vekt::fs {

class FilterSerializer;

class VektCScan : public ApiCommonScan {
 public:
  // One version of each column unless the caller asks for more.
  VektCScan();
  ~VektCScan() override;

  VektCRowConstraint& rowConstraint() { return rowConstraint_; }
  // The caller's names, which every row of the scan names too.
  void setTable(const char* name, size_t len) {
    tableName_ = name;
    tableLen_ = len;
  }
  void setNameSpace(const char* name, size_t len) {
    nsName_ = name;
    nsLen_ = len;
  }
  const char* getTableName() const { return tableName_; }
  size_t getTableNameLen() const { return tableLen_; }
  const char* getNameSpace() const { return nsName_; }
  size_t getNameSpaceLen() const { return nsLen_; }
  // The largest batch the caller wants.
  void setMaxRows(uint32_t rows) { maxRows_ = rows; }
  uint32_t getMaxRows() const { return maxRows_; }
  // [start, stop); an empty key is no bound.
  void setStartRow(const uint8_t* key, size_t len) {
    startKey_ = StringRef(reinterpret_cast<const char*>(key), len);
  }
  void setStopRow(const uint8_t* key, size_t len) {
    stopKey_ = StringRef(reinterpret_cast<const char*>(key), len);
  }
  // Takes ownership; replaces any earlier filter.
  void setFilter(std::unique_ptr<FilterSerializer> filter);
  FilterSerializer* filter() const { return filtSer_.get(); }
  // Shared by every row of the scan.
  FamilyNameCache& familyIdMap() { return familyIdMap_; }

  ApiCommonRowConstraint* getRowConstraint() override { return &rowConstraint_; }
  void releaseRowConstraint(ApiCommonRowConstraint*) override {}
  FilterMsg* getFilterMsg() override;
  void releaseFilterMsg(FilterMsg* msg) override;
  // Views into the scan; releasing them does nothing.
  StringRef* getStartKey() override { return &startKey_; }
  StringRef* getStopKey() override { return &stopKey_; }
  void releaseStartKey(StringRef*) override {}
  void releaseStopKey(StringRef*) override {}
  bool getShouldFlush() override { return true; }
  bool getShouldDecompress() override { return false; }

 private:
  const char* tableName_ = nullptr;
  size_t tableLen_ = 0;
  const char* nsName_ = nullptr;
  size_t nsLen_ = 0;
  uint32_t maxRows_ = 32768;
  StringRef startKey_;
  StringRef stopKey_;
  VektCRowConstraint rowConstraint_;
  std::unique_ptr<FilterSerializer> filtSer_;  // Owns the filter tree.
  FamilyNameCache familyIdMap_;
};

}  // namespace vekt::fs
