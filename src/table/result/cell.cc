/*
 * Sets, frees and passes on the row, family, qualifier and value of one cell under a rule fixed at
 * construction: a copying cell owns its bytes and frees them, a borrowing one keeps the pointers
 * it is given. The setters, releaseMemory and through it the destructor all go by doesCopyMem_, so
 * no slot needs a flag of its own. The record filled by populate gets bare pointers, so the bytes
 * must outlive it.
 */
#include "table/result/cell.h"

#include "table/request/duplicate.h"

namespace vekt::fs {
namespace {

// The old copy is freed before the new one is made, so `bytes` must not point into the slot being
// replaced.
void Replace(const uint8_t*& slot, size_t& slotLen, const uint8_t* bytes, size_t len, bool copy) {
  if (copy) {
    delete[] slot;
    slot = reinterpret_cast<const uint8_t*>(duplicateBuffer(bytes, len, 0));
  } else {
    slot = bytes;
  }
  slotLen = len;
}

}  // namespace

VektCCell::VektCCell(const hb_cell_t& cell)
    : row_(cell.row),
      rowLen_(cell.row_len),
      family_(reinterpret_cast<const char*>(cell.family)),
      familyLen_(cell.family_len),
      qualifier_(cell.qualifier),
      qualLen_(cell.qualifier_len),
      value_(cell.value),
      valLen_(cell.value_len),
      ts_(cell.ts),
      doesCopyMem_(false) {}

void VektCCell::setRow(const uint8_t* row, size_t len) {
  Replace(row_, rowLen_, row, len, doesCopyMem_);
}

void VektCCell::setFamily(const char* family, size_t len) {
  if (doesCopyMem_) {
    delete[] family_;
    family_ = duplicateString(family, len);
  } else {
    family_ = family;
  }
  familyLen_ = len;
}

void VektCCell::takeFamily(std::unique_ptr<char[]> family, size_t len) {
  if (doesCopyMem_) {
    delete[] family_;
    family_ = family.release();
  } else {
    // A borrowing cell does not delete family_, so the name needs an owner beside it; a copying
    // cell frees family_ itself.
    ownedFamily_ = std::move(family);
    family_ = ownedFamily_.get();
  }
  familyLen_ = len;
}

void VektCCell::setQualifier(const uint8_t* qualifier, size_t len) {
  Replace(qualifier_, qualLen_, qualifier, len, doesCopyMem_);
}

void VektCCell::setValue(const uint8_t* value, size_t len) {
  Replace(value_, valLen_, value, len, doesCopyMem_);
}

void VektCCell::releaseMemory() {
  if (!doesCopyMem_) return;
  delete[] row_;
  delete[] family_;
  delete[] qualifier_;
  delete[] value_;
  // Nulled pointers let the destructor run this again, as delete[] on null does nothing.
  row_ = qualifier_ = value_ = nullptr;
  family_ = nullptr;
}

void VektCCell::populate(hb_cell_t* out) const {
  // The record's pointers are not const in the public type; callers only read through them.
  out->row = const_cast<byte_t*>(row_);
  out->row_len = rowLen_;
  out->family = reinterpret_cast<byte_t*>(const_cast<char*>(family_));
  out->family_len = familyLen_;
  out->qualifier = const_cast<byte_t*>(qualifier_);
  out->qualifier_len = qualLen_;
  out->value = const_cast<byte_t*>(value_);
  out->value_len = valLen_;
  out->ts = ts_;
  out->flags_ = 0;
  out->private_ = nullptr;
}

}  // namespace vekt::fs
