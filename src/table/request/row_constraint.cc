/*
 * Keeps families as a list of pointers searched by name, each family holding its own cells.
 * Fetches and mutations fill it through addColumn, which skips a qualifier the family has, or
 * fileCell, which appends every time; both make a missing family through AddFamily and keep
 * numCells_ in step. The list's allocator carries the arena, and that one pointer decides how
 * families are made and how they are destroyed. encodeRowConstraintMsg reads the result once
 * family ids are set.
 */
#include "table/request/row_constraint.h"

#include <algorithm>
#include <new>

#include "proto/dbserver.pb.h"
#include "table/request/column_family.h"
#include "table/request/key_value.h"
#include "trace/trace.h"

namespace vekt::fs {

VektCRowConstraint::~VektCRowConstraint() {
  RequestArena* const arena = columnFamilies_.get_allocator().arena();
  while (!columnFamilies_.empty()) {
    // Arena families were built by placement new, so only their destructor runs here; delete would
    // hand the heap memory it never gave out.
    if (arena != nullptr) {
      columnFamilies_.back()->~VektCColumnFamily();
    } else {
      delete columnFamilies_.back();
    }
    columnFamilies_.pop_back();
  }
}

VektCColumnFamily* VektCRowConstraint::AddFamily(const char* family, size_t familyLen) {
  RequestArena* const arena = columnFamilies_.get_allocator().arena();
  // Room first: no family is left unowned if this throws.
  if (columnFamilies_.size() == columnFamilies_.capacity()) {
    // Capacity goes 0, 1, 2, 4 and so on. An arena keeps each outgrown list until it ends, so
    // doubling also bounds the room left behind.
    columnFamilies_.reserve(std::max<size_t>(2 * columnFamilies_.size(), 1));
  }
  VektCColumnFamily* made =
      arena != nullptr ? new (arena->Take(sizeof(VektCColumnFamily), alignof(VektCColumnFamily)))
                             VektCColumnFamily(false, arena)
                       : new VektCColumnFamily();
  made->setFamily(family, familyLen);
  columnFamilies_.push_back(made);
  return made;
}

VektCColumnFamily* VektCRowConstraint::findFamily(const char* family, size_t familyLen) const {
  for (VektCColumnFamily* cf : columnFamilies_) {
    if (cf->compareFamily(family, familyLen)) return cf;
  }
  return nullptr;
}

VektCKeyValue* VektCRowConstraint::fileCell(const char* family, size_t familyLen,
                                            const uint8_t* qual, size_t qualLen) {
  // Cells mostly come family by family, so the last family is tried first; names are unique, so
  // a match there is the one the search would find.
  VektCColumnFamily* cf = columnFamilies_.empty() ? nullptr : columnFamilies_.back();
  if (cf == nullptr || !cf->compareFamily(family, familyLen)) cf = findFamily(family, familyLen);
  if (cf == nullptr) cf = AddFamily(family, familyLen);
  // For cells a:x, a:x, b:y this makes families a and b and counts 3, as the repeated qualifier is
  // a second cell.
  ++numCells_;
  return cf->addKeyValue(qual, qualLen);
}

void VektCRowConstraint::addColumn(const char* family, size_t familyLen, const uint8_t* qual,
                                   size_t qualLen, bool cfIdValid, int cfId, const char* data,
                                   uint32_t size) {
  VektCColumnFamily* cf = findFamily(family, familyLen);
  if (cf == nullptr) cf = AddFamily(family, familyLen);
  // A null or empty qualifier leaves the family without a new cell, and numCells_ moves only when
  // one is really added.
  if (qual != nullptr && qualLen != 0 && cf->findQualifier(qual, qualLen) == nullptr) {
    (void)cf->addKeyValue(qual, qualLen);
    ++numCells_;
  }
  if (cfIdValid) {
    cf->setFamilyId(cfId);
    cf->setJsonData(data, size);
  }
}

void VektCRowConstraint::encodeRowConstraintMsg(RowConstraint* msg, bool /*isJson*/,
                                                bool /*isRunnel*/) const {
  // A limit or bound that was not set stays absent from the message. The flag decides for
  // versions, while the two time bounds compare with their "none" values.
  if (setMaxVersions) msg->set_maxversions(numVersions_);
  if (minStamp_ != kNoMinStamp) msg->set_mintimestamp(minStamp_);
  if (maxStamp_ != kNoMaxStamp) msg->set_maxtimestamp(maxStamp_);
  for (const VektCColumnFamily* cf : columnFamilies_) {
    // A family without cells still gets its entry, with an empty qualifier list.
    Qualifier* q = msg->add_qualifiers();
    q->set_family(cf->getFamilyId());
    for (uint32_t i = 0; i < cf->getCellCount(); ++i) {
      const VektCKeyValue* kv = cf->getKeyValue(i);
      q->add_qualifiers(reinterpret_cast<const char*>(kv->getQualifier()), kv->getQualLength());
    }
  }
}

void VektCRowConstraint::debugPrint() const {
  if (!VEKT_TRACE_ON(JniCommon, Debug) && !VEKT_TRACE_ON(LibHdfsApi, Debug)) return;
  for (const VektCColumnFamily* cf : columnFamilies_) cf->debugPrint();
}

}  // namespace vekt::fs
