// One get of the C table API: key, table, row constraint and filter, and the result row once
// the reply came. Key and names are the caller's and must outlive the get; the result, made by
// the first reply, lives until the get is destroyed, or until its arena is freed when it was made
// in one. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/string_ref.h"
#include "table/request/api_common.h"
#include "table/request/row_constraint.h"

namespace vekt::fs {

class FilterSerializer;
class VektCResult;

class VektCGet : public ApiCommonGet {
 public:
  // One version of each column unless the caller asks for more.
  VektCGet();
  VektCGet(const VektCGet&) = delete;
  VektCGet& operator=(const VektCGet&) = delete;
  ~VektCGet() override;

  void setRow(const uint8_t* key, size_t len) {
    rowKey_ = key;
    rowKeyLen_ = len;
  }
  void setTable(const char* name, size_t len) {
    tableName_ = name;
    tableLen_ = len;
  }
  void setNameSpace(const char* name, size_t len) {
    nsName_ = name;
    nsLen_ = len;
  }
  // Takes ownership; replaces any earlier filter.
  void setFilter(std::unique_ptr<FilterSerializer> filter);
  FilterSerializer* filter() const { return filtSer_.get(); }
  VektCRowConstraint& rowConstraint() { return rc_; }
  const uint8_t* getRowKey() const { return rowKey_; }
  size_t getRowKeyLen() const { return rowKeyLen_; }
  const char* getNameSpace() const { return nsName_; }
  size_t getNameSpaceLen() const { return nsLen_; }
  const char* getTableName() const { return tableName_; }
  size_t getTableNameLen() const { return tableLen_; }
  VektCResult* getResult() const { return result_; }
  // Forgets the result without destroying it: its new holder does.
  void resetResult() {
    result_ = nullptr;
    needsReleaseResult_ = false;
  }

  Arena* getAllocator() override { return arena_; }
  void setAllocator(uint64_t arena) override { arena_ = reinterpret_cast<Arena*>(arena); }
  ApiCommonRowConstraint* getRowConstraint() override { return &rc_; }
  void releaseRowConstraint(ApiCommonRowConstraint*) override {}
  FilterMsg* getFilterMsg() override;
  void releaseFilterMsg(FilterMsg* msg) override;
  StringRef* getKey() override;
  void releaseKey(StringRef* key) override;
  [[nodiscard]] int32_t setResult(const iovec* iov, const GetResponse_Row& grow, bool isJson,
                                  uint64_t schemaVn, Arena* arena) override;
  void* getEnv() override { return nullptr; }

  // Gets are made on a caller's thread and freed on a worker: their memory goes back to the
  // making thread, past the allocator.
  static void* operator new(size_t size);
  static void operator delete(void* get) noexcept;

 private:
  const uint8_t* rowKey_ = nullptr;
  size_t rowKeyLen_ = 0;
  const char* tableName_ = nullptr;
  size_t tableLen_ = 0;
  const char* nsName_ = nullptr;
  size_t nsLen_ = 0;
  Arena* arena_ = nullptr;  // Never freed here: its owner takes it with getAllocator.
  VektCRowConstraint rc_;
  VektCResult* result_ = nullptr;
  std::unique_ptr<FilterSerializer> filtSer_;  // Owns the filter tree.
  bool needsReleaseResult_ = false;
  StringRef key_;  // What getKey hands out: the caller's key bytes.
};

}  // namespace vekt::fs
