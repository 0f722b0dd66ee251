/*
 * Stores a family's cells as an array of public records right behind the object and answers reads
 * from that array. A Builder appends the records, doubling the room as needed, and its take() sets
 * the count and hands the family over. Once keyValueAt has made key-value objects, the read
 * methods turn to those instead. Row and family name are filled in on the way out, so a family can
 * be named after it was built.
 */
#include "table/result/record_family.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "table/request/key_value.h"
#include "table/result/cell.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// A record as it is handed out: its row and family filled in, its flags cleared.
void Name(hb_cell_t& record, byte_t* row, size_t rowLen, byte_t* family, size_t familyLen) {
  record.row = row;
  record.row_len = rowLen;
  record.family = family;
  record.family_len = familyLen;
  record.flags_ = 0;
}

}  // namespace

std::unique_ptr<VektCRecordFamily> VektCRecordFamily::Make(uint32_t capacity, ResultBlock* block) {
  // records() starts at `this + 1`, so the object's size must be a multiple of the record's
  // alignment.
  static_assert(sizeof(VektCRecordFamily) % alignof(hb_cell_t) == 0);
  void* memory =
      ResultBlock::Allocate(block, sizeof(VektCRecordFamily) + capacity * sizeof(hb_cell_t));
  return std::unique_ptr<VektCRecordFamily>(::new (memory) VektCRecordFamily(capacity));
}

VektCRecordFamily::~VektCRecordFamily() = default;

void VektCRecordFamily::Builder::Grow() {
  // The first call finds no family and uses the capacity given; later ones double it. A full
  // family of 4 gives way to one of 8, with next_ at record 4 and end_ just past record 7. The old
  // family is freed, so a pointer from last() does not outlive this call.
  const size_t used = family_ ? static_cast<size_t>(next_ - family_->records()) : 0;
  if (family_) capacity_ = 2 * family_->capacity_;
  std::unique_ptr<VektCRecordFamily> grown = Make(capacity_, block_);
  if (used != 0) memcpy(grown->records(), family_->records(), used * sizeof(hb_cell_t));
  family_ = std::move(grown);
  next_ = family_->records() + used;
  end_ = family_->records() + family_->capacity_;
}

std::unique_ptr<VektCRecordFamily> VektCRecordFamily::Builder::take(bool marked) {
  if (!family_) {
    std::unique_ptr<VektCRecordFamily> empty = Make(0, block_);
    empty->marked_ = marked;
    return empty;
  }
  const auto count = static_cast<uint32_t>(next_ - family_->records());
  // Room for a few more than twice the records is kept as it is.
  constexpr uint32_t kSpare = 16;
  // With 3 records the limit is 22: room for 22 is kept, room for 23 is given up for a family of
  // exactly 3.
  if (family_->capacity_ > 2 * count + kSpare) {
    std::unique_ptr<VektCRecordFamily> fitted = Make(count, block_);
    if (count != 0) memcpy(fitted->records(), family_->records(), count * sizeof(hb_cell_t));
    family_ = std::move(fitted);
  }
  family_->count_ = count;
  family_->marked_ = marked;
  // Equal pointers send the next add() to Grow, which finds no family and makes a new one.
  next_ = end_ = nullptr;
  return std::move(family_);
}

const VektCColumnFamily* VektCRecordFamily::keyValues() const {
  if (keyValues_) {
    // This family may be named after the objects were made, so its name and id are passed on at
    // every read.
    keyValues_->setFamily(getFamily(), getFamilyLen());
    keyValues_->setFamilyId(getFamilyId());
  }
  return keyValues_.get();
}

VektCKeyValue* VektCRecordFamily::keyValueAt(uint32_t pos) {
  // All cells are converted at once, because later reads use these objects alone. The caller gets
  // a mutable object, and reading through it keeps its changes visible.
  if (!keyValues_) {
    auto made = std::make_unique<VektCColumnFamily>();
    VektCKeyValue* kv = made->addKeyValues(count_);
    for (uint32_t i = 0; i < count_; ++i, ++kv) {
      const hb_cell_t& record = records()[i];
      kv->setQualifier(record.qualifier, record.qualifier_len);
      kv->setValue(record.value, record.value_len);
      kv->setTimeStamp(record.ts);
      kv->setIsDelete(DeleteMark(record));
      kv->setIsDeleteExact(ExactMark(record));
    }
    keyValues_ = std::move(made);
  }
  return keyValues_->getKeyValue(pos);
}

// Leaves the row unset; VektCResult adds it once the cell is found.
void VektCRecordFamily::Fill(const hb_cell_t& record, VektCCell* cell) const {
  cell->setFamily(getFamily(), getFamilyLen());
  cell->setFamilyId(getFamilyId());
  cell->setQualifier(record.qualifier, record.qualifier_len);
  cell->setValue(record.value, record.value_len);
  cell->setTimeStamp(record.ts);
}

int VektCRecordFamily::getCellAt(uint32_t pos, VektCCell* cell) const {
  if (const VektCColumnFamily* kvs = keyValues()) return kvs->getCellAt(pos, cell);
  if (pos >= count_) {
    VEKT_TRACE(JniCommon, Err, "Invalid index %d, only %d cells present", pos, count_);
    return ERANGE;
  }
  Fill(records()[pos], cell);
  return 0;
}

int VektCRecordFamily::getCell(const uint8_t* qual, size_t qualLen, VektCCell* cell) const {
  if (const VektCColumnFamily* kvs = keyValues()) return kvs->getCell(qual, qualLen, cell);
  for (uint32_t pos = 0; pos < count_; ++pos) {
    const hb_cell_t& record = records()[pos];
    if (record.qualifier_len != qualLen) continue;
    // Empty qualifiers match by length alone, since memcmp must not be given a null pointer. Among
    // equal qualifiers the first record wins.
    if (qualLen == 0 || memcmp(record.qualifier, qual, qualLen) == 0) {
      Fill(record, cell);
      return 0;
    }
  }
  return ENOENT;
}

int VektCRecordFamily::getRecordAt(uint32_t pos, hb_cell_t* out) const {
  if (const VektCColumnFamily* kvs = keyValues()) return kvs->getRecordAt(pos, out);
  if (pos >= count_) {
    VEKT_TRACE(JniCommon, Err, "Invalid index %d, only %d cells present", pos, count_);
    return ERANGE;
  }
  *out = records()[pos];
  Name(*out, nullptr, 0, reinterpret_cast<byte_t*>(const_cast<char*>(getFamily())), getFamilyLen());
  return 0;
}

int VektCRecordFamily::getRecords(const uint8_t* row, size_t rowLen, uint32_t count, hb_cell_t* out,
                                  uint32_t* written) const {
  if (const VektCColumnFamily* kvs = keyValues()) {
    return kvs->getRecords(row, rowLen, count, out, written);
  }
  count = std::min(count, count_);
  // The copies bring any delete marks along; Name clears them there, while the family's own
  // records keep theirs.
  if (count != 0) memcpy(out, records(), count * sizeof(hb_cell_t));
  auto* rowBytes = const_cast<byte_t*>(row);
  auto* family = reinterpret_cast<byte_t*>(const_cast<char*>(getFamily()));
  const size_t familyLen = getFamilyLen();
  for (uint32_t pos = 0; pos < count; ++pos) Name(out[pos], rowBytes, rowLen, family, familyLen);
  *written = count;
  return 0;
}

hb_cell_t* VektCRecordFamily::lendRecords(const uint8_t* row, size_t rowLen) {
  // Lending writes into the family's own records. In a marked family that would wipe the marks
  // keyValueAt reads, a second loan would rewrite records already handed out, and once key-value
  // objects exist the records may no longer agree with them.
  if (lent_ || marked_ || keyValues_) return nullptr;
  lent_ = true;
  auto* rowBytes = const_cast<byte_t*>(row);
  auto* family = reinterpret_cast<byte_t*>(const_cast<char*>(getFamily()));
  const size_t familyLen = getFamilyLen();
  hb_cell_t* const own = records();
  for (uint32_t pos = 0; pos < count_; ++pos) Name(own[pos], rowBytes, rowLen, family, familyLen);
  return own;
}

}  // namespace vekt::fs
