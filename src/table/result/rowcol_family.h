// A family of a result kept as the row-column bytes it was read from: per cell, where its
// qualifier and value lie in the result's row buffer, and its time stamp. The fillers check every
// offset against the buffer before adding it; nothing here checks again.
#pragma once

#include <cstdint>
#include <memory>

#include "table/request/column_family.h"

namespace vekt::fs {

class VektCRowcolColumnFamily : public VektColumnFamily {
 public:
  // Room for `numCells` cells of the row at `rowBuffer`, which the result owns and outlives this.
  VektCRowcolColumnFamily(const uint8_t* rowBuffer, uint32_t numCells);

  // False, and nothing stored, once all cells are filled.
  bool addOffset(uint32_t colOff, uint32_t colLen, uint32_t valOff, uint32_t valLen, int64_t ts);

  uint32_t getCellCount() const override { return numCells_; }
  [[nodiscard]] int getCellAt(uint32_t pos, VektCCell* cell) const override;
  // The column's first value in stored order.
  [[nodiscard]] int getCell(const uint8_t* qual, size_t qualLen, VektCCell* cell) const override;

 private:
  const uint8_t* rowBuffer_;
  std::unique_ptr<uint32_t[]> colOff_, colLen_, valOff_, valLen_;
  std::unique_ptr<int64_t[]> ts_;
  const uint32_t numCells_;
  uint32_t curIndex_ = 0;
};

}  // namespace vekt::fs
