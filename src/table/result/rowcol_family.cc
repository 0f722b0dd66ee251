/*
 * Keeps a family's cells as parallel arrays of offsets into one row buffer. addOffset fills the
 * next slot, getCellAt turns a slot into pointers into that buffer for the cell, and getCell
 * searches the slots by qualifier and leaves the filling to getCellAt.
 */
#include "table/result/rowcol_family.h"

#include <cerrno>
#include <cstring>

#include "table/result/cell.h"
#include "trace/trace.h"

namespace vekt::fs {

// The arrays start zeroed, so a slot not yet added has zero offsets, lengths and time stamp.
VektCRowcolColumnFamily::VektCRowcolColumnFamily(const uint8_t* rowBuffer, uint32_t numCells)
    : rowBuffer_(rowBuffer),
      colOff_(new uint32_t[numCells]()),
      colLen_(new uint32_t[numCells]()),
      valOff_(new uint32_t[numCells]()),
      valLen_(new uint32_t[numCells]()),
      ts_(new int64_t[numCells]()),
      numCells_(numCells) {}

bool VektCRowcolColumnFamily::addOffset(uint32_t colOff, uint32_t colLen, uint32_t valOff,
                                        uint32_t valLen, int64_t ts) {
  if (curIndex_ >= numCells_) return false;
  colOff_[curIndex_] = colOff;
  colLen_[curIndex_] = colLen;
  valOff_[curIndex_] = valOff;
  valLen_[curIndex_] = valLen;
  ts_[curIndex_] = ts;
  ++curIndex_;
  return true;
}

int VektCRowcolColumnFamily::getCellAt(uint32_t pos, VektCCell* cell) const {
  if (pos >= getCellCount()) {
    VEKT_TRACE(LibHdfsApi, Err, "Invalid index %d, only %d cells present", pos, getCellCount());
    return ERANGE;
  }
  cell->setFamily(getFamily(), getFamilyLen());
  cell->setFamilyId(getFamilyId());
  cell->setQualifier(rowBuffer_ + colOff_[pos], colLen_[pos]);
  cell->setValue(rowBuffer_ + valOff_[pos], valLen_[pos]);
  cell->setTimeStamp(ts_[pos]);
  return 0;
}

int VektCRowcolColumnFamily::getCell(const uint8_t* qual, size_t qualLen, VektCCell* cell) const {
  for (uint32_t pos = 0; pos < getCellCount(); ++pos) {
    if (colLen_[pos] != qualLen) continue;
    // An empty qualifier matches on length alone, which keeps a `qual` that may be null out of
    // memcmp.
    if (qualLen == 0 || memcmp(rowBuffer_ + colOff_[pos], qual, qualLen) == 0) {
      return getCellAt(pos, cell);
    }
  }
  return ENOENT;
}

}  // namespace vekt::fs
