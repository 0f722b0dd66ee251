// A column family of a C table request or result: its name, its id and its cells.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "table/request/request_arena.h"
#include "vekt/table_cell.h"

namespace vekt::fs {

class VektCCell;
class VektCKeyValue;

// A family name held by many families at once and by the table's id-to-name cache. The last
// holder frees it.
using SharedFamilyName = std::shared_ptr<const std::string>;

// The name of a family is its own bytes, which it borrows, or else a shared name. A family with
// neither (its id had no name in the schema) reads as an empty name.
class VektColumnFamily {
 public:
  VektColumnFamily() = default;
  VektColumnFamily(const VektColumnFamily&) = delete;
  VektColumnFamily& operator=(const VektColumnFamily&) = delete;
  virtual ~VektColumnFamily() = default;

  virtual uint32_t getCellCount() const = 0;
  // Fill `cell` with the family's name and id and the cell's qualifier, value and time stamp, but
  // not the row. getCellAt: 0, or ERANGE past the last cell. getCell: the first cell with exactly
  // these qualifier bytes; ENOENT without one.
  [[nodiscard]] virtual int getCellAt(uint32_t pos, VektCCell* cell) const = 0;
  [[nodiscard]] virtual int getCell(const uint8_t* qual, size_t qualLen, VektCCell* cell) const = 0;
  // The cell at `pos` as a public record, as getCellAt and VektCCell::populate would write it,
  // the row left null for the caller. 0, or getCellAt's error with `*out` untouched.
  [[nodiscard]] virtual int getRecordAt(uint32_t pos, hb_cell_t* out) const;
  // The first `count` cells (all of them if there are fewer) as records into `out`, each as
  // getRecordAt writes it but with the row (`row`, `rowLen`). `*written` is how many were
  // written in full; on an error, the records up to the failing one.
  [[nodiscard]] virtual int getRecords(const uint8_t* row, size_t rowLen, uint32_t count,
                                       hb_cell_t* out, uint32_t* written) const;
  // The family's own records of all its cells, written whole with the row (`row`, `rowLen`), for
  // the caller to hand out; they stay valid as long as the family. Null when there are none to
  // lend: the family keeps no records, lent them before, or needs what they hold for itself.
  virtual hb_cell_t* lendRecords(const uint8_t* /*row*/, size_t /*rowLen*/) { return nullptr; }
  // The cell at `pos` (< getCellCount()) as a key-value object, or null for a family whose cells
  // are not kept as such.
  virtual VektCKeyValue* keyValueAt(uint32_t /*pos*/) { return nullptr; }

  const char* getFamily() const {
    if (family_ != nullptr) return family_;
    return familyRef_ ? familyRef_->data() : nullptr;
  }
  size_t getFamilyLen() const {
    if (family_ != nullptr) return familyLength_;
    return familyRef_ ? familyRef_->size() : 0;
  }
  std::string_view familyName() const { return {getFamily(), getFamilyLen()}; }
  void setFamily(const char* name, size_t len) {
    family_ = name;
    familyLength_ = len;
  }
  void setFamily(SharedFamilyName name) { familyRef_ = std::move(name); }
  bool compareFamily(const char* name, size_t len) const {
    if (len != getFamilyLen()) return false;
    // A caller often names a family with the same bytes each time.
    const char* const own = getFamily();
    return len == 0 || name == own || memcmp(name, own, len) == 0;
  }

  // 0 until known. Rows from a peer never carry 0: the decoders refuse them.
  int getFamilyId() const { return id_; }
  void setFamilyId(int id) { id_ = id; }

 private:
  const char* family_ = nullptr;
  size_t familyLength_ = 0;
  int id_ = 0;
  SharedFamilyName familyRef_;
};

// A family whose cells are VektCKeyValue objects: the families of requests, and of results filled
// from them. It owns its cells; names, qualifiers and documents it borrows unless `copyValues`.
class VektCColumnFamily : public VektColumnFamily {
 public:
  using CellList = std::vector<VektCKeyValue*, RequestAllocator<VektCKeyValue*>>;

  // An empty family; its cells borrow their bytes unless `copyValues`. With `arena`, which must
  // outlive it, the cells made here and their list take their room from it, else from the heap.
  explicit VektCColumnFamily(bool copyValues = false, RequestArena* arena = nullptr)
      : kvs_(RequestAllocator<VektCKeyValue*>(arena)), arena_(arena), copyValues_(copyValues) {}
  // A copying family with `source`'s name (borrowed) and a copy of each of its qualifiers, with no
  // values. The id stays 0 for the caller to set.
  explicit VektCColumnFamily(const VektCColumnFamily& source);
  ~VektCColumnFamily() override;

  uint32_t getCellCount() const override { return static_cast<uint32_t>(kvs_.size()); }
  [[nodiscard]] int getCellAt(uint32_t pos, VektCCell* cell) const override;
  [[nodiscard]] int getCell(const uint8_t* qual, size_t qualLen, VektCCell* cell) const override;
  [[nodiscard]] int getRecordAt(uint32_t pos, hb_cell_t* out) const override;
  [[nodiscard]] int getRecords(const uint8_t* row, size_t rowLen, uint32_t count, hb_cell_t* out,
                               uint32_t* written) const override;
  // `pos` < getCellCount().
  VektCKeyValue* getKeyValue(uint32_t pos) const { return kvs_[pos]; }
  VektCKeyValue* keyValueAt(uint32_t pos) override { return kvs_[pos]; }
  // Takes ownership of `kv`. The adds here are a family's own: a mutation's row counts its cells
  // as VektCRowConstraint files them (fileCell, addColumn), and a cell added to one of its families
  // directly would go uncounted.
  void addKeyValue(VektCKeyValue* kv);
  // Room for `count` more cells made by addKeyValue(qualifier, ...) in one block, for a family
  // filled at once from a decoded row.
  void reserveKeyValues(size_t count);
  // A new cell of the family and its address. Cells made this way live in blocks that the family
  // allocates a few at a time (each twice the size of the one before), not one by one.
  VektCKeyValue* addKeyValue(const uint8_t* qualifier, size_t qualLength);
  // `count` new cells with no qualifier yet, next to each other in one block: the address of the
  // first, or null for none. For a family filled at once from a decoded row.
  VektCKeyValue* addKeyValues(size_t count);
  // The first cell with exactly these qualifier bytes, or null.
  VektCKeyValue* findQualifier(const uint8_t* qual, size_t qualLen) const;

  bool getCopyValues() const { return copyValues_; }
  // For reordering only; the family keeps owning its cells.
  CellList& mutableCells() { return kvs_; }

  void setFamilyIdOffset(int id, int offset) {
    setFamilyId(id);
    jsonOffset_ = offset;
  }
  int getFamilyOffset() const { return jsonOffset_; }

  void setJsonData(const char* data, uint32_t size) {
    jsonData_ = data;
    jsonSize_ = size;
  }
  const char* getJsonData() const { return jsonData_; }
  uint32_t getJsonSize() const { return jsonSize_; }

  void debugPrint() const;

 private:
  void Fill(const VektCKeyValue& kv, VektCCell* cell) const;

  // Room for cells, made in place and ended in place; the newest block comes first.
  struct Block;
  void AddBlock(size_t cells);
  bool InBlock(const VektCKeyValue* kv) const;

  CellList kvs_;
  // Every other cell is deleted.
  Block* blocks_ = nullptr;
  RequestArena* const arena_;  // Null: the blocks are the family's own.
  // Cells taken over by addKeyValue(kv), which live outside the blocks.
  size_t adopted_ = 0;
  const bool copyValues_;
  int jsonOffset_ = -1;
  const char* jsonData_ = nullptr;
  uint32_t jsonSize_ = 0;
};

}  // namespace vekt::fs
