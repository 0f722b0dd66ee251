#include "table/result/result.h"

#include <cstring>

#include "table/request/column_family.h"
#include "table/request/duplicate.h"

namespace vekt::fs {

VektCResult::VektCResult(const char* nsName, size_t nsLen, const char* tableName, size_t tableLen,
                         const uint8_t* rowKey, size_t rowKeyLen, uint64_t schemaVn,
                         bool isRowcolCF, bool isJson)
    : nsName_(nsName),
      nsLen_(nsLen),
      tableName_(tableName),
      tableLen_(tableLen),
      rowKey_(rowKey),
      rowKeyLen_(rowKeyLen),
      isRowcolCF_(isRowcolCF),
      isJson_(isJson),
      schemaVn_(schemaVn) {}

VektCResult::~VektCResult() {
  if (rowBuffer_ != nullptr && !isJson_) delete[] rowBuffer_;
  while (!families_.empty()) {
    delete families_.back();
    families_.pop_back();
  }
}

void VektCResult::getKey(const uint8_t** key, size_t* len) const {
  *key = rowKey_;
  *len = rowKeyLen_;
}

void VektCResult::getTable(const char** name, size_t* len) const {
  *name = tableName_;
  *len = tableLen_;
}

void VektCResult::getNameSpace(const char** name, size_t* len) const {
  *name = nsName_;
  *len = nsLen_;
}

void VektCResult::addFamily(VektColumnFamily* family) {
  std::unique_ptr<VektColumnFamily> owned(family);
  families_.push_back(family);
  owned.release();
}

uint32_t VektCResult::getCellCount() const {
  uint32_t count = 0;
  for (const VektColumnFamily* cf : families_) count += cf->getCellCount();
  return count;
}

uint32_t VektCResult::getCFCellCount(int pos) const { return families_[pos]->getCellCount(); }

int VektCResult::getCfId(int pos) const { return families_[pos]->getFamilyId(); }

int VektCResult::getJsonCFOffset(int pos) const {
  return static_cast<const VektCColumnFamily*>(families_[pos])->getFamilyOffset();
}

VektCKeyValue* VektCResult::getKeyValue(uint32_t family, uint32_t cell) const {
  return static_cast<const VektCColumnFamily*>(families_[family])->getKeyValue(cell);
}

void VektCResult::setRowBuffer(const uint8_t* buf, size_t len) {
  if (!isJson_ || rowBuffer_ != nullptr) return;
  rowBuffer_ = buf;
  rowBufferLen_ = len;
}

void VektCResult::getRowBuffer(StringRef& out) const {
  out = StringRef(reinterpret_cast<const char*>(rowBuffer_), rowBufferLen_);
}

void VektCResult::copyRowBuffer(const uint8_t* buf, size_t len) {
  if (!isRowcolCF_ || rowBuffer_ != nullptr) return;
  rowBuffer_ = reinterpret_cast<const uint8_t*>(duplicateBuffer(buf, len, 0));
  rowBufferLen_ = rowBuffer_ != nullptr ? len : 0;
  rowKey_ = rowBuffer_;
}

hb_cell_t** VektCResult::getCellsPtr(int count) {
  if (!cellsPtr_) cellsPtr_.reset(new hb_cell_t*[count > 0 ? count : 1]());
  return cellsPtr_.get();
}

hb_cell_t* VektCResult::allocCells(int count) {
  auto* cells = new hb_cell_t[count > 0 ? count : 1]();
  cellsInUse_.emplace_back(cells);
  return cells;
}

void VektCResult::addCellsInUse(const hb_cell_t* cells) { cellsInUse_.emplace_back(cells); }

void VektCResult::setZSIVersionId(const char* bytes, size_t len) {
  zsiVersionId_.reset(new byte_t[len > 0 ? len : 1]);
  if (len != 0) memcpy(zsiVersionId_.get(), bytes, len);
  zsiVersionIdLength_ = len;
}

void VektCResult::getZSIVersionId(const byte_t** id, size_t* len) const {
  *id = nullptr;
  *len = 0;
  if (zsiVersionId_) {
    *id = zsiVersionId_.get();
    *len = zsiVersionIdLength_;
  }
}

}  // namespace vekt::fs
