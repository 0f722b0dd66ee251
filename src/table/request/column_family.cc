/*
 * Keeps a family's cells in order and hands them out as cell objects or public records. The base
 * class builds records through the virtual getCellAt; the key-value family overrides both record
 * methods to write them straight from its cells. It lists its cells in kvs_, whose pointers lead
 * either into blocks filled from the front or to single heap cells it took over, and adopted_
 * tells the destructor whether any of the second kind exist. Blocks are chained, never resized, so
 * a cell's address holds while the family lives.
 */
#include "table/request/column_family.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <new>

#include "table/request/key_value.h"
#include "table/result/cell.h"
#include "trace/trace.h"

namespace vekt::fs {

int VektColumnFamily::getRecordAt(uint32_t pos, hb_cell_t* out) const {
  VektCCell cell(false);
  if (const int err = getCellAt(pos, &cell); err != 0) return err;
  cell.populate(out);
  return 0;
}

int VektColumnFamily::getRecords(const uint8_t* row, size_t rowLen, uint32_t count, hb_cell_t* out,
                                 uint32_t* written) const {
  count = std::min(count, getCellCount());
  uint32_t pos = 0;
  int err = 0;
  for (; pos < count; ++pos) {
    // A failure at position 2 leaves records 0 and 1 whole and `*written` at 2.
    if (err = getRecordAt(pos, &out[pos]); err != 0) break;
    // Set after getRecordAt, which leaves the row null.
    out[pos].row = const_cast<uint8_t*>(row);
    out[pos].row_len = rowLen;
  }
  *written = pos;
  return err;
}

VektCColumnFamily::VektCColumnFamily(const VektCColumnFamily& source)
    : arena_(nullptr), copyValues_(true) {
  // These bytes belong to `source` or to whatever it borrows from, so they must outlive the copy.
  setFamily(source.getFamily(), source.getFamilyLen());
  // Room first, so that push_back cannot throw and lose the cell just made.
  kvs_.reserve(source.kvs_.size());
  for (const VektCKeyValue* kv : source.kvs_) {
    kvs_.push_back(new VektCKeyValue(*kv));
    // Each copy is a heap allocation of its own, so it counts as adopted and the destructor
    // deletes it.
    ++adopted_;
  }
}

// A block's header, then room for `size` cells.
struct VektCColumnFamily::Block {
  Block* next;
  size_t size;
  size_t used;

  VektCKeyValue* cells() { return reinterpret_cast<VektCKeyValue*>(this + 1); }
  bool Holds(const VektCKeyValue* kv) {
    // std::less gives a total order over pointers from separate allocations, which a bare `<` does
    // not promise.
    const std::less<const VektCKeyValue*> before;
    return !before(kv, cells()) && before(kv, cells() + used);
  }
};
namespace {
// The first block of a family that reserved none: small, as a buffered put of one cell may wait
// long in memory with many others.
constexpr size_t kFirstBlockCells = 4;
}  // namespace

// Cells end before the blocks they lie in are freed. With none adopted, the blocks are walked
// directly, which spares an InBlock search per cell, and the cleared list leaves the later loop
// nothing to do.
VektCColumnFamily::~VektCColumnFamily() {
  // With no cell adopted, every cell lies in a block; a borrowing one frees nothing when it ends.
  if (adopted_ == 0) {
    for (Block* block = blocks_; copyValues_ && block != nullptr; block = block->next) {
      for (size_t i = 0; i < block->used; ++i) block->cells()[i].~VektCKeyValue();
    }
    kvs_.clear();
  }
  for (VektCKeyValue* kv : kvs_) {
    // A cell in a block is only ended, as its memory goes back with the block; `delete` is for
    // cells with an allocation of their own. The list may have been reordered, so the address
    // alone tells them apart.
    if (InBlock(kv)) {
      kv->~VektCKeyValue();
    } else {
      delete kv;
    }
  }
  // An arena's blocks go back with the arena.
  while (arena_ == nullptr && blocks_ != nullptr) {
    // Read before the delete, since the link lies in the memory being freed.
    Block* next = blocks_->next;
    ::operator delete(static_cast<void*>(blocks_));
    blocks_ = next;
  }
}

bool VektCColumnFamily::InBlock(const VektCKeyValue* kv) const {
  for (Block* block = blocks_; block != nullptr; block = block->next) {
    if (block->Holds(kv)) return true;
  }
  return false;
}

void VektCColumnFamily::AddBlock(size_t cells) {
  // cells() starts right behind the header, so the header's size must keep the cells aligned; the
  // second check lets plain operator new serve for the heap case.
  static_assert(sizeof(Block) % alignof(VektCKeyValue) == 0);
  static_assert(alignof(VektCKeyValue) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  const size_t bytes = sizeof(Block) + cells * sizeof(VektCKeyValue);
  void* room = arena_ != nullptr
                   ? arena_->Take(bytes, std::max(alignof(Block), alignof(VektCKeyValue)))
                   : ::operator new(bytes);
  // The new block goes to the front, and only the front block is filled. Room left in an older one
  // stays unused.
  blocks_ = new (room) Block{blocks_, cells, 0};
}

void VektCColumnFamily::addKeyValue(VektCKeyValue* kv) {
  // Holds `kv` while the list may have to grow: if push_back throws, the cell is freed, not
  // leaked.
  std::unique_ptr<VektCKeyValue> owned(kv);
  kvs_.push_back(kv);
  owned.release();
  ++adopted_;
}

void VektCColumnFamily::reserveKeyValues(size_t count) {
  if (count == 0) return;
  kvs_.reserve(kvs_.size() + count);
  // With 1 of 4 places used, a count of 3 fits here, while a count of 5 gets a new block of 5.
  if (blocks_ != nullptr && blocks_->size - blocks_->used >= count) return;
  AddBlock(count);
}

VektCKeyValue* VektCColumnFamily::addKeyValue(const uint8_t* qualifier, size_t qualLength) {
  if (blocks_ == nullptr || blocks_->used == blocks_->size) {
    // Cells added one by one get blocks of 4, 8, 16 and so on; after a reserved block of 10, the
    // next has 20.
    AddBlock(blocks_ == nullptr ? kFirstBlockCells : 2 * blocks_->size);
  }
  // The list grows in step with the block: the fifth cell opens a block of 8, and a full list of 4
  // then reserves 4 + 8 = 12 entries. A block has at least one free place here, so this always
  // makes room.
  if (kvs_.size() == kvs_.capacity()) kvs_.reserve(kvs_.size() + blocks_->size - blocks_->used);
  kvs_.push_back(nullptr);  // Room first: no cell is left unowned if this throws.
  VektCKeyValue* kv =
      new (blocks_->cells() + blocks_->used) VektCKeyValue(qualifier, qualLength, copyValues_);
  ++blocks_->used;
  kvs_.back() = kv;
  return kv;
}

VektCKeyValue* VektCColumnFamily::addKeyValues(size_t count) {
  if (count == 0) return nullptr;
  // The cells must be adjacent for the caller to step through them from the first, so they are not
  // split over two blocks.
  if (blocks_ == nullptr || blocks_->size - blocks_->used < count) AddBlock(count);
  kvs_.reserve(kvs_.size() + count);
  VektCKeyValue* const first = blocks_->cells() + blocks_->used;
  for (size_t i = 0; i < count; ++i) {
    kvs_.push_back(new (first + i) VektCKeyValue(nullptr, 0, copyValues_));
    // Counted cell by cell: `used` must cover just the cells already built, as the destructor ends
    // that many.
    ++blocks_->used;
  }
  return first;
}

VektCKeyValue* VektCColumnFamily::findQualifier(const uint8_t* qual, size_t qualLen) const {
  for (VektCKeyValue* kv : kvs_) {
    if (kv->getQualLength() != qualLen) continue;
    // An empty qualifier matches on length alone, so neither pointer, which may be null, reaches
    // memcmp.
    if (qualLen == 0) return kv;
    if (kv->getQualifier() != nullptr && memcmp(kv->getQualifier(), qual, qualLen) == 0) return kv;
  }
  return nullptr;
}

void VektCColumnFamily::Fill(const VektCKeyValue& kv, VektCCell* cell) const {
  cell->setFamily(getFamily(), getFamilyLen());
  cell->setFamilyId(getFamilyId());
  cell->setQualifier(kv.getQualifier(), kv.getQualLength());
  if (kv.getLongValueSet()) {
    // The number as it lies in memory; the cell points at the key-value's own bytes.
    cell->setValue(reinterpret_cast<const uint8_t*>(kv.getLongValuePtr()), sizeof(int64_t));
  } else {
    cell->setValue(kv.getValue(), kv.getValLength());
  }
  cell->setTimeStamp(kv.getTimeStamp());
}

int VektCColumnFamily::getCellAt(uint32_t pos, VektCCell* cell) const {
  const uint32_t count = getCellCount();
  if (pos >= count) {
    VEKT_TRACE(JniCommon, Err, "Invalid index %d, only %d cells present", pos, count);
    return ERANGE;
  }
  Fill(*kvs_[pos], cell);
  return 0;
}

namespace {
// As Fill and VektCCell::populate write it, without the cell between.
void WriteRecord(const VektCKeyValue& kv, uint8_t* family, size_t familyLen, hb_cell_t* out) {
  out->family = family;
  out->family_len = familyLen;
  out->qualifier = const_cast<byte_t*>(kv.getQualifier());
  out->qualifier_len = kv.getQualLength();
  if (kv.getLongValueSet()) {
    out->value = reinterpret_cast<byte_t*>(const_cast<int64_t*>(kv.getLongValuePtr()));
    out->value_len = sizeof(int64_t);
  } else {
    out->value = const_cast<byte_t*>(kv.getValue());
    out->value_len = kv.getValLength();
  }
  out->flags_ = 0;
  out->private_ = nullptr;
  out->ts = kv.getTimeStamp();
}
}  // namespace

int VektCColumnFamily::getRecordAt(uint32_t pos, hb_cell_t* out) const {
  const uint32_t count = getCellCount();
  if (pos >= count) {
    VEKT_TRACE(JniCommon, Err, "Invalid index %d, only %d cells present", pos, count);
    return ERANGE;
  }
  // WriteRecord leaves the row fields alone, so each caller sets them itself.
  out->row = nullptr;
  out->row_len = 0;
  WriteRecord(*kvs_[pos], reinterpret_cast<byte_t*>(const_cast<char*>(getFamily())), getFamilyLen(),
              out);
  return 0;
}

int VektCColumnFamily::getRecords(const uint8_t* row, size_t rowLen, uint32_t count, hb_cell_t* out,
                                  uint32_t* written) const {
  // The family's name is looked up once for all its cells.
  count = std::min(count, getCellCount());
  auto* family = reinterpret_cast<byte_t*>(const_cast<char*>(getFamily()));
  const size_t familyLen = getFamilyLen();
  auto* rowBytes = const_cast<byte_t*>(row);
  for (uint32_t pos = 0; pos < count; ++pos) {
    // No position can fail once `count` is clamped, so `*written` is the clamped count.
    out[pos].row = rowBytes;
    out[pos].row_len = rowLen;
    WriteRecord(*kvs_[pos], family, familyLen, &out[pos]);
  }
  *written = count;
  return 0;
}

int VektCColumnFamily::getCell(const uint8_t* qual, size_t qualLen, VektCCell* cell) const {
  const VektCKeyValue* kv = findQualifier(qual, qualLen);
  if (kv == nullptr) return ENOENT;
  Fill(*kv, cell);
  return 0;
}

void VektCColumnFamily::debugPrint() const {
  VEKT_TRACE(JniCommon, Debug, "ColumnFamily: Id: %lld, Name: %s", getFamilyId(),
             Printable(getFamily(), getFamilyLen()));
  for (const VektCKeyValue* kv : kvs_) kv->debugPrint();
}

}  // namespace vekt::fs
