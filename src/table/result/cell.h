// One cell as the readers of a result see it, on its way to a public cell record. A cell that
// copies owns its bytes; one that does not points into the result, which must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "vekt/table_cell.h"

namespace vekt::fs {

class VektCCell {
 public:
  explicit VektCCell(bool doesCopyMem) : doesCopyMem_(doesCopyMem) {}
  // A borrowing view of a public record.
  explicit VektCCell(const hb_cell_t& cell);
  VektCCell(const VektCCell&) = delete;
  VektCCell& operator=(const VektCCell&) = delete;
  ~VektCCell() { releaseMemory(); }

  void setRow(const uint8_t* row, size_t len);
  // A copy is terminated, the terminator not counted.
  void setFamily(const char* family, size_t len);
  // Takes a terminated name made with new[], which the cell keeps whether or not it copies.
  void takeFamily(std::unique_ptr<char[]> family, size_t len);
  void setQualifier(const uint8_t* qualifier, size_t len);
  void setValue(const uint8_t* value, size_t len);
  void setFamilyId(int id) { familyId_ = id; }
  void setTimeStamp(int64_t ts) { ts_ = ts; }
  // Frees the copies of a copying cell.
  void releaseMemory();

  // The pointers, lengths and time stamp into a public record, with `private_` null.
  void populate(hb_cell_t* out) const;

  const uint8_t* row() const { return row_; }
  size_t rowLen() const { return rowLen_; }
  const char* family() const { return family_; }
  size_t familyLen() const { return familyLen_; }
  const uint8_t* qualifier() const { return qualifier_; }
  size_t qualLen() const { return qualLen_; }
  const uint8_t* value() const { return value_; }
  size_t valLen() const { return valLen_; }
  int familyId() const { return familyId_; }
  int64_t ts() const { return ts_; }

 private:
  const uint8_t* row_ = nullptr;
  size_t rowLen_ = 0;
  const char* family_ = nullptr;
  size_t familyLen_ = 0;
  const uint8_t* qualifier_ = nullptr;
  size_t qualLen_ = 0;
  const uint8_t* value_ = nullptr;
  size_t valLen_ = 0;
  int familyId_ = 0;
  int64_t ts_ = 0;
  std::unique_ptr<char[]> ownedFamily_;  // A name given to a cell that does not copy.
  const bool doesCopyMem_;
};

}  // namespace vekt::fs
