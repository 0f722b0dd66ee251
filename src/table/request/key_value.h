// One cell of a C table mutation: a qualifier and a value, or a delete marker, at one version.
// Cells live in the families of a mutation and are used by one thread at a time: the caller's
// while the request is built, then the worker's that sends it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "table/request/api_common.h"

namespace vekt::fs {

class AppendRequest;
class Qualifier;
class RowColEncoder;
struct DBTimeRange;

// The version that stands for "the latest"; it never widens a time range.
inline constexpr int64_t kLatestTimeStamp = INT64_MAX;

class VektCKeyValue : public ApiCommonKeyValue {
 public:
  // A whole column on its own (first and last cell) with no value yet. A copying cell owns copies
  // of its qualifier and value; a borrowing one points at the caller's bytes, which must outlive
  // it.
  VektCKeyValue(const uint8_t* qualifier, size_t qualLength, bool copyValue)
      : copyValue_(copyValue) {
    setQualifier(qualifier, qualLength);
  }
  // A copying cell with `other`'s qualifier and no value.
  explicit VektCKeyValue(const VektCKeyValue& other);
  VektCKeyValue& operator=(const VektCKeyValue&) = delete;
  ~VektCKeyValue() override;

  void setQualifier(const uint8_t* q, size_t qLen) { Store(qualifier_, qualLength_, q, qLen); }
  void setValue(const uint8_t* v, size_t vLen) { Store(value_, valLength_, v, vLen); }
  // Copying cells only: a borrowing cell does not own the bytes it would free.
  void updateValue(const std::string& newValue) override;

  static bool isLatestTimeStamp(int64_t t) { return t == kLatestTimeStamp; }

  // Writes the cell for a mutation of type code `type` and widens `timeRange`, if given, by its
  // version. 0, or the encoder's error. `index` is the cell's place in the row, for the trace.
  [[nodiscard]] int readKeyValue(int index, RowColEncoder* enc, DBTimeRange* timeRange,
                                 char type) const;
  // The append form: the qualifier into `qualifiers`, the value into `values`. A long value goes
  // as its 8 bytes in host order.
  [[nodiscard]] int readKeyValue(Qualifier* qualifiers, AppendRequest* values) const;

  void debugPrint() const;

  const uint8_t* getQualifier() const { return qualifier_; }
  size_t getQualLength() const { return qualLength_; }
  const uint8_t* getValue() const { return value_; }
  size_t getValLength() const { return valLength_; }
  int64_t getLongValue() const { return longValue_; }
  bool getLongValueSet() const { return longValueSet_; }
  const int64_t* getLongValuePtr() const { return &longValue_; }
  void setLongValue(int64_t v) {
    longValue_ = v;
    longValueSet_ = true;
  }
  int64_t getTimeStamp() const { return ts_; }
  void setTimeStamp(int64_t ts) { ts_ = ts; }
  bool getDeleteColumn() const { return deleteColumn_; }
  void setDeleteColumn(bool d) { deleteColumn_ = d; }
  bool getFirstCell() const { return firstCell_; }
  void setFirstCell(bool f) { firstCell_ = f; }
  bool getLastCell() const { return lastCell_; }
  void setLastCell(bool l) { lastCell_ = l; }
  uint32_t getIsDelete() const { return isDelete_; }
  void setIsDelete(uint32_t d) { isDelete_ = d; }
  uint32_t getIsDeleteExact() const { return isDeleteExact_; }
  void setIsDeleteExact(uint32_t d) { isDeleteExact_ = d; }
  bool getCopyValue() const { return copyValue_; }

 private:
  // Stores `bytes` in `*slot` as this cell's ownership mode asks.
  void Store(const uint8_t*& slot, size_t& slotLen, const uint8_t* bytes, size_t len) {
    if (copyValue_) return StoreCopy(slot, slotLen, bytes, len);
    slot = bytes;
    slotLen = len;
  }
  void StoreCopy(const uint8_t*& slot, size_t& slotLen, const uint8_t* bytes, size_t len);

  const uint8_t* qualifier_ = nullptr;
  size_t qualLength_ = 0;
  const uint8_t* value_ = nullptr;
  size_t valLength_ = 0;
  int64_t longValue_ = 0;
  bool longValueSet_ = false;
  int64_t ts_ = kLatestTimeStamp;
  bool firstCell_ = true;
  bool lastCell_ = true;
  bool deleteColumn_ = false;
  uint32_t isDelete_ = 0;
  uint32_t isDeleteExact_ = 0;
  const bool copyValue_;
};

}  // namespace vekt::fs
