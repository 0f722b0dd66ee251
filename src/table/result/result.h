// One row handed to a caller of the C table APIs: its families, each a list of cells, and the
// names it was read under. The result owns its families, its copy of a row-column row (or a share
// of the scan batch that holds it), its version id and every cell record it hands out; all of
// these stay valid until the result is destroyed, and no longer. Names, the key of a key-value row
// (unless copyRowKey made it the result's own) and the buffer of a document row are the filler's,
// which must outlive the result. One thread at a time; destroying results of one scan on
// different threads is safe, since they share nothing but counted family names and counted
// shares of their batches' bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/string_ref.h"
#include "table/request/api_common.h"
#include "vekt/table_cell.h"

namespace vekt::fs {

class ResultBlock;
class VektCCell;
class VektColumnFamily;
class VektCKeyValue;

class VektCResult : public ApiCommonResult {
 public:
  // The names are stored as given, not copied.
  VektCResult(const char* nsName, size_t nsLen, const char* tableName, size_t tableLen,
              const uint8_t* rowKey, size_t rowKeyLen, uint64_t schemaVn, bool isRowcolCF,
              bool isJson);
  VektCResult(const VektCResult&) = delete;
  VektCResult& operator=(const VektCResult&) = delete;
  ~VektCResult() override;

  // Made on their own, or in a batch's block (result_block.h), whose families are made there too.
  static void* operator new(size_t size);
  static void* operator new(size_t size, ResultBlock* block);
  static void operator delete(void* result) noexcept;
  static void operator delete(void* result, ResultBlock* block) noexcept;
  // Placed where the caller says, in memory the caller frees: such a result is never deleted.
  static void* operator new(size_t /*size*/, void* place) noexcept { return place; }
  static void operator delete(void* /*result*/, void* /*place*/) noexcept {}
  // The block this result was made in, for its families; null for none.
  void setBlock(ResultBlock* block) { block_ = block; }
  ResultBlock* block() const { return block_; }

  // The fills of row_fill.h, through the layer's interface. A scanned row is always read into
  // record families.
  [[nodiscard]] int parseScannedRow(const ScannedRowBytes& srow, bool isJson) override;
  [[nodiscard]] int extractResult(const char* crowbuf, size_t crowbufLen,
                                  const CompressedRow& crow) override;

  void getKey(const uint8_t** key, size_t* len) const;
  void getTable(const char** name, size_t* len) const;
  void getNameSpace(const char** name, size_t* len) const;
  bool isRowcolCF() const { return isRowcolCF_; }
  bool isJson() const { return isJson_; }

  // Takes ownership; families keep the order they are added in.
  void addFamily(VektColumnFamily* family);
  // Deletes every family, for a refill.
  void releaseFamilies();
  int getNumFam() const { return static_cast<int>(families_.size()); }
  // Positions below getNumFam(), cells below the family's count.
  VektColumnFamily* getFamily(int pos) const { return families_[pos]; }
  uint32_t getCellCount() const;
  uint32_t getCFCellCount(int pos) const;
  int getCfId(int pos) const;
  int getJsonCFOffset(int pos) const;
  // Cells below the family's count; null for a family of a scanned row, which keeps no key-value
  // objects. A get reply's family makes them on the first call.
  VektCKeyValue* getKeyValue(uint32_t family, uint32_t cell) const;

  // Row-wide finders: fill `cell`, row included. getCell looks in the family with this id: ENOENT
  // without one, else that family's answer. getCellAt counts over the families in order: ERANGE
  // at or past the cell count.
  [[nodiscard]] int getCell(int familyId, const uint8_t* qual, size_t qualLen,
                            VektCCell* cell) const;
  [[nodiscard]] int getCellAt(uint32_t pos, VektCCell* cell) const;

  // Public records, owned by the result, for the exported functions. A failure writes nothing to
  // `*out`, except that cellRecord sets it to null once the family id is known.
  [[nodiscard]] int cellRecord(int familyId, const uint8_t* qual, size_t qualLen,
                               const hb_cell_t** out);
  [[nodiscard]] int cellRecordAt(size_t index, const hb_cell_t** out);
  // All cells: on a failure at position i, entries below i filled, entry i null and `*numCells` i.
  [[nodiscard]] int cellRecords(const hb_cell_t*** out, size_t* numCells);

  void setSchemaVn(uint64_t vn) { schemaVn_ = vn; }
  uint64_t getSchemaVn() const { return schemaVn_; }

  // Document rows, once: the filler's buffer, not copied.
  void setRowBuffer(const uint8_t* buf, size_t len);
  void getRowBuffer(StringRef& out) const;
  // Row-column rows, once, and the key then points into the row: a copy the result owns, or the
  // row where it lies, kept alive by a share of what holds it.
  void copyRowBuffer(const uint8_t* buf, size_t len);
  void keepRowBuffer(std::shared_ptr<const void> keep, const uint8_t* buf, size_t len);
  const uint8_t* rowBuffer() const { return rowBuffer_; }
  size_t rowBufferLen() const { return rowBufferLen_; }
  void setRowKeyLen(size_t len) { rowKeyLen_ = len; }
  // The key becomes a copy the result owns, for a key whose holder goes before the result.
  void copyRowKey();

  // The pointer array of the all-cells call: made for `count` on the first call, then the same.
  hb_cell_t** getCellsPtr(int count);
  // A new block of `count` records, owned by the result; cleared unless the caller writes each
  // record it hands out in full.
  hb_cell_t* allocCells(int count, bool clear = true);
  // Takes ownership of a block made with new[].
  void addCellsInUse(const hb_cell_t* cells);

  void setZSIVersionId(const char* bytes, size_t len);
  void getZSIVersionId(const byte_t** id, size_t* len) const;

 private:
  ResultBlock* block_ = nullptr;
  const char* nsName_;
  size_t nsLen_;
  const char* tableName_;
  size_t tableLen_;
  const uint8_t* rowKey_;
  size_t rowKeyLen_;
  std::unique_ptr<uint8_t[]> ownedKey_;  // What rowKey_ points at after copyRowKey.
  const uint8_t* rowBuffer_ = nullptr;   // Owned for row-column rows, unless kept by rowKeep_.
  size_t rowBufferLen_ = 0;
  std::shared_ptr<const void> rowKeep_;
  // The families in order; the first few in the result itself, since most rows have one or two.
  class FamilyList {
   public:
    FamilyList() = default;
    FamilyList(const FamilyList&) = delete;
    FamilyList& operator=(const FamilyList&) = delete;
    ~FamilyList() {
      if (items_ != inline_) delete[] items_;
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    VektColumnFamily* operator[](size_t pos) const { return items_[pos]; }
    VektColumnFamily* back() const { return items_[size_ - 1]; }
    VektColumnFamily* const* begin() const { return items_; }
    VektColumnFamily* const* end() const { return items_ + size_; }
    void pop_back() { --size_; }
    void push_back(VektColumnFamily* family) {
      if (size_ == capacity_) Grow();
      items_[size_++] = family;
    }

   private:
    void Grow();

    static constexpr size_t kInline = 2;
    VektColumnFamily* inline_[kInline] = {};
    VektColumnFamily** items_ = inline_;
    size_t size_ = 0;
    size_t capacity_ = kInline;
  };

  FamilyList families_;
  std::vector<std::unique_ptr<const hb_cell_t[]>> cellsInUse_;
  const bool isRowcolCF_;
  const bool isJson_;
  uint64_t schemaVn_;
  // The all-cells array: in the result itself for a row of few cells.
  static constexpr uint32_t kInlineCellsPtr = 4;
  hb_cell_t* inlineCellsPtr_[kInlineCellsPtr];
  std::unique_ptr<hb_cell_t*[]> cellsPtr_;
  hb_cell_t** cellsPtrArray_ = nullptr;
  uint32_t cellsPtrCount_ = 0;
  std::unique_ptr<byte_t[]> zsiVersionId_;
  size_t zsiVersionIdLength_ = 0;
};

}  // namespace vekt::fs
