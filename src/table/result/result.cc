/*
 * Holds one row, its key, table names and families, and finds cells in it by family and qualifier
 * or by position across all families. A lookup fills a borrowing VektCCell, which is then turned
 * into a public record, while cellRecords asks the families for whole runs of records at once.
 * Names, key and cell bytes are mostly borrowed, so what they point to must stay alive as long as
 * the result and its records are used. The row buffer can be borrowed, copied or shared, and the
 * destructor has to tell these apart.
 */
#include "table/result/result.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "table/request/column_family.h"
#include "table/request/duplicate.h"
#include "table/result/cell.h"
#include "table/result/result_block.h"
#include "table/result/row_fill.h"
#include "trace/trace.h"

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

void* VektCResult::operator new(size_t size) { return ResultBlock::Allocate(nullptr, size); }
void* VektCResult::operator new(size_t size, ResultBlock* block) {
  return ResultBlock::Allocate(block, size);
}
void VektCResult::operator delete(void* result) noexcept { ResultBlock::Free(result); }
// Runs only when the constructor throws after the block form of new; an ordinary delete uses the
// form above, which therefore frees results from both forms of new.
void VektCResult::operator delete(void* result, ResultBlock* /*block*/) noexcept {
  ResultBlock::Free(result);
}

VektCResult::~VektCResult() {
  releaseFamilies();
  // Only a buffer made by copyRowBuffer is deleted here. A JSON row's buffer is borrowed, and one
  // with rowKeep_ set belongs to that shared owner.
  if (rowBuffer_ != nullptr && !isJson_ && !rowKeep_) delete[] rowBuffer_;
}

int VektCResult::parseScannedRow(const ScannedRowBytes& srow, bool /*isJson*/) {
  // Qualified, because the bare name would find this member and not the free function.
  return vekt::fs::parseScannedRow(*this, srow);
}

int VektCResult::extractResult(const char* crowbuf, size_t crowbufLen, const CompressedRow& crow) {
  return vekt::fs::extractResult(*this, crowbuf, crowbufLen, crow);
}

void VektCResult::releaseFamilies() {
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
  // Owns the family while the list may have to grow, so it is freed and not leaked if push_back
  // throws.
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
  // The cast is unchecked, so the family at `pos` must be a VektCColumnFamily; a VektCRecordFamily
  // is not one.
  return static_cast<const VektCColumnFamily*>(families_[pos])->getFamilyOffset();
}

VektCKeyValue* VektCResult::getKeyValue(uint32_t family, uint32_t cell) const {
  return families_[family]->keyValueAt(cell);
}

int VektCResult::getCell(int familyId, const uint8_t* qual, size_t qualLen, VektCCell* cell) const {
  for (const VektColumnFamily* cf : families_) {
    if (cf->getFamilyId() != familyId) continue;
    // The first family with the id decides: if it lacks the qualifier, the search ends with its
    // error.
    if (const int err = cf->getCell(qual, qualLen, cell); err != 0) {
      VEKT_TRACE(LibHdfsApi, Err, "Could not find cell with qualifier %s",
                 Printable(qual, qualLen));
      return err;
    }
    cell->setRow(rowKey_, rowKeyLen_);
    return 0;
  }
  return ENOENT;
}

int VektCResult::getCellAt(uint32_t pos, VektCCell* cell) const {
  for (const VektColumnFamily* cf : families_) {
    // With families of 2 and 3 cells, position 3 skips the first and becomes position 1 of the
    // second. An empty family is skipped for every position.
    if (pos >= cf->getCellCount()) {
      pos -= cf->getCellCount();
      continue;
    }
    if (const int err = cf->getCellAt(pos, cell); err != 0) {
      VEKT_TRACE(LibHdfsApi, Err, "Could not find cell: %s(%d)", STRERROR(err), err);
      return err;
    }
    cell->setRow(rowKey_, rowKeyLen_);
    return 0;
  }
  return ERANGE;
}

int VektCResult::cellRecord(int familyId, const uint8_t* qual, size_t qualLen,
                            const hb_cell_t** out) {
  *out = nullptr;
  // The cell must not copy: the record takes over its pointers, and a copying cell would free the
  // bytes on return.
  VektCCell cell(false);
  if (getCell(familyId, qual, qualLen, &cell) != 0) return ENOENT;
  hb_cell_t* record = allocCells(1);
  cell.populate(record);
  *out = record;
  return 0;
}

int VektCResult::cellRecordAt(size_t index, const hb_cell_t** out) {
  VektCCell cell(false);
  // Positions are 32-bit; a larger index lies past every row's cells.
  const int err = index > UINT32_MAX ? ERANGE : getCellAt(static_cast<uint32_t>(index), &cell);
  if (err != 0) {
    VEKT_TRACE(LibHdfsApi, Err, "Could not retrieve cell at %d: %d(%s)", index, err, STRERROR(err));
    return err;
  }
  hb_cell_t* record = allocCells(1);
  cell.populate(record);
  *out = record;
  return 0;
}

int VektCResult::cellRecords(const hb_cell_t*** out, size_t* numCells) {
  uint32_t n = getCellCount();
  *numCells = 0;
  hb_cell_t** array = getCellsPtr(static_cast<int>(n));
  // The array is made once; a row never grows after it is handed out, but stay inside it.
  n = std::min(n, cellsPtrCount_);
  // For the families that lend none of their own: made at the first of them, for all cells left.
  // Every record handed out is written whole, so it is not cleared first.
  hb_cell_t* block = nullptr;
  int err = 0;
  uint32_t i = 0;
  // Family by family, as getCellAt counts them.
  for (auto family = families_.begin(); family != families_.end() && i < n && err == 0; ++family) {
    const uint32_t want = std::min(n - i, (*family)->getCellCount());
    // A family that lends gives its records without a copy. On a second call it returns null, so
    // its cells are then copied into `block`.
    if (hb_cell_t* own = (*family)->lendRecords(rowKey_, rowKeyLen_); own != nullptr) {
      for (uint32_t k = 0; k < want; ++k) array[i++] = &own[k];
      continue;
    }
    // Room for everything left, not just this family: if 2 of 5 cells were lent before, 3 records
    // are made here and later families go on where this one stopped.
    if (block == nullptr) block = allocCells(static_cast<int>(n - i), false);
    uint32_t written = 0;
    err = (*family)->getRecords(rowKey_, rowKeyLen_, want, block, &written);
    for (uint32_t k = 0; k < written; ++k) array[i++] = &block[k];
    block += written;
    if (err != 0) {
      // Records stored before the failure are still handed out; `*numCells` counts them and the
      // error is returned beside them.
      array[i] = nullptr;
      VEKT_TRACE(LibHdfsApi, Err, "Could not retrieve cell at position %d: %d(%s)", i, err,
                 STRERROR(err));
    }
  }
  *out = const_cast<const hb_cell_t**>(array);
  *numCells = i;
  return err;
}

void VektCResult::setRowBuffer(const uint8_t* buf, size_t len) {
  // Only a JSON row takes a borrowed buffer, and the first one set stays.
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
  // If no copy could be made, the length is 0 too, so pointer and length agree.
  rowBufferLen_ = rowBuffer_ != nullptr ? len : 0;
  // The key length is left as it was, so the buffer must begin with the row key.
  rowKey_ = rowBuffer_;
}

void VektCResult::keepRowBuffer(std::shared_ptr<const void> keep, const uint8_t* buf, size_t len) {
  // An empty `keep` is refused, because the destructor would then take the buffer for a copy of
  // its own and delete it.
  if (!isRowcolCF_ || rowBuffer_ != nullptr || !keep) return;
  rowKeep_ = std::move(keep);
  rowBuffer_ = buf;
  rowBufferLen_ = len;
  rowKey_ = rowBuffer_;
}

void VektCResult::copyRowKey() {
  // A key already copied is left alone, so repeated calls cost nothing.
  if (rowKey_ == nullptr || rowKey_ == ownedKey_.get()) return;
  // At least one byte, so that an empty key still has a pointer that is not null.
  auto copy = std::make_unique<uint8_t[]>(rowKeyLen_ > 0 ? rowKeyLen_ : 1);
  if (rowKeyLen_ != 0) memcpy(copy.get(), rowKey_, rowKeyLen_);
  ownedKey_ = std::move(copy);
  rowKey_ = ownedKey_.get();
}

hb_cell_t** VektCResult::getCellsPtr(int count) {
  // The first call fixes the size and later counts are ignored, so callers must stay within
  // cellsPtrCount_.
  if (cellsPtrArray_ == nullptr) {
    cellsPtrCount_ = count > 0 ? static_cast<uint32_t>(count) : 0;
    if (cellsPtrCount_ <= kInlineCellsPtr) {
      std::fill_n(inlineCellsPtr_, kInlineCellsPtr, nullptr);
      cellsPtrArray_ = inlineCellsPtr_;
    } else {
      cellsPtr_.reset(new hb_cell_t*[cellsPtrCount_]());
      cellsPtrArray_ = cellsPtr_.get();
    }
  }
  return cellsPtrArray_;
}

void VektCResult::FamilyList::Grow() {
  const size_t capacity = 2 * capacity_;
  auto* grown = new VektColumnFamily*[capacity];
  std::copy_n(items_, size_, grown);
  // The first array is part of the list itself and must not be deleted. The new one is allocated
  // before anything changes, so a failed allocation leaves the list as it was.
  if (items_ != inline_) delete[] items_;
  items_ = grown;
  capacity_ = capacity;
}

hb_cell_t* VektCResult::allocCells(int count, bool clear) {
  // A count of zero or less still yields one record. Without `clear` the records hold
  // indeterminate values and must be written whole before they are read.
  auto* cells =
      clear ? new hb_cell_t[count > 0 ? count : 1]() : new hb_cell_t[count > 0 ? count : 1];
  cellsInUse_.emplace_back(cells);
  return cells;
}

void VektCResult::addCellsInUse(const hb_cell_t* cells) { cellsInUse_.emplace_back(cells); }

void VektCResult::setZSIVersionId(const char* bytes, size_t len) {
  // One byte is allocated even for an empty id, so getZSIVersionId can tell an empty id from one
  // that was not set, for which it gives null.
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
