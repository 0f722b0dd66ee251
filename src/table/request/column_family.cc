#include "table/request/column_family.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <new>

#include "table/request/key_value.h"
#include "table/result/cell.h"
#include "trace/trace.h"

namespace vekt::fs {

const char* VektColumnFamily::getFamily() const {
  if (family_ != nullptr) return family_;
  return familyRef_ ? familyRef_->data() : nullptr;
}

size_t VektColumnFamily::getFamilyLen() const {
  if (family_ != nullptr) return familyLength_;
  return familyRef_ ? familyRef_->size() : 0;
}

bool VektColumnFamily::compareFamily(const char* name, size_t len) const {
  if (len != getFamilyLen()) return false;
  return len == 0 || memcmp(name, getFamily(), len) == 0;
}

VektCColumnFamily::VektCColumnFamily(const VektCColumnFamily& source) : copyValues_(true) {
  setFamily(source.getFamily(), source.getFamilyLen());
  kvs_.reserve(source.kvs_.size());
  for (const VektCKeyValue* kv : source.kvs_) kvs_.push_back(new VektCKeyValue(*kv));
}

VektCColumnFamily::~VektCColumnFamily() {
  VektCKeyValue* const blockStart = block_.get();
  const std::less<const VektCKeyValue*> before;
  while (!kvs_.empty()) {
    VektCKeyValue* kv = kvs_.back();
    kvs_.pop_back();
    if (blockStart != nullptr && !before(kv, blockStart) && before(kv, blockStart + blockUsed_)) {
      kv->~VektCKeyValue();
    } else {
      delete kv;
    }
  }
}

void VektCColumnFamily::FreeBlock::operator()(VektCKeyValue* block) const {
  ::operator delete (static_cast<void*>(block), std::align_val_t{alignof(VektCKeyValue)});
}

void VektCColumnFamily::addKeyValue(VektCKeyValue* kv) {
  std::unique_ptr<VektCKeyValue> owned(kv);
  kvs_.push_back(kv);
  owned.release();
}

void VektCColumnFamily::reserveKeyValues(size_t count) {
  kvs_.reserve(kvs_.size() + count);
  if (block_ != nullptr || count == 0) return;
  block_.reset(static_cast<VektCKeyValue*>(
      ::operator new (count * sizeof(VektCKeyValue), std::align_val_t{alignof(VektCKeyValue)})));
  blockSize_ = count;
}

VektCKeyValue* VektCColumnFamily::addKeyValue(const uint8_t* qualifier, size_t qualLength) {
  if (blockUsed_ == blockSize_) {
    addKeyValue(new VektCKeyValue(qualifier, qualLength, copyValues_));
    return kvs_.back();
  }
  kvs_.push_back(nullptr);  // Room first: no cell is left unowned if this throws.
  VektCKeyValue* kv =
      new (block_.get() + blockUsed_) VektCKeyValue(qualifier, qualLength, copyValues_);
  ++blockUsed_;
  kvs_.back() = kv;
  return kv;
}

VektCKeyValue* VektCColumnFamily::findQualifier(const uint8_t* qual, size_t qualLen) const {
  for (VektCKeyValue* kv : kvs_) {
    if (kv->getQualLength() != qualLen) continue;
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
