/*
 * Gathers counter cells, writes them into a request and turns the reply into a result row. Each
 * cell's amount is kept as the long value of its key-value. Both encode methods recount the
 * columns into numColumns_, which processResponse compares with the reply, so encoding or
 * getNumColumns must come after the last addCell and before the reply.
 */
#include "table/request/increment.h"

#include <cerrno>

#include "base/string_ref.h"
#include "proto/dbserver.pb.h"
#include "table/request/column_family.h"
#include "table/request/key_value.h"
#include "table/result/cell.h"
#include "table/result/mutation_result.h"
#include "table/result/result.h"
#include "trace/trace.h"

namespace vekt::fs {

VektCIncrement::VektCIncrement(char type, const uint8_t* key, size_t keyLen)
    : VektCMutation(type), rowKey_(key), rowKeyLen_(keyLen) {}

VektCIncrement::~VektCIncrement() = default;

void VektCIncrement::addCell(const VektCCell& cell, int64_t amount) {
  VektCKeyValue* kv =
      rc_.fileCell(cell.family(), cell.familyLen(), cell.qualifier(), cell.qualLen());
  kv->setTimeStamp(cell.ts());
  kv->setLongValue(amount);
}

int VektCIncrement::setRow(const uint8_t* key, size_t len) {
  rowKey_ = key;
  rowKeyLen_ = len;
  return 0;
}

int VektCIncrement::getNumColumns() {
  int count = 0;
  for (uint32_t i = 0; i < rc_.getNumColumnFamilies(); ++i) {
    count += static_cast<int>(rc_.getColumnFamily(i)->getCellCount());
  }
  numColumns_ = count;
  return count;
}

void VektCIncrement::encodeRowConstraintMsg(RowConstraint* rowConstraint, bool isJson,
                                            bool isRunnel) {
  getNumColumns();
  rc_.encodeRowConstraintMsg(rowConstraint, isJson, isRunnel);
  // Written after the constraint is encoded, so that false stands whatever the encoding set.
  rowConstraint->set_readallcfs(false);
}

void VektCIncrement::encodeIncDeltas(IncrementRequest* request) {
  getNumColumns();
  for (uint32_t i = 0; i < rc_.getNumColumnFamilies(); ++i) {
    const VektCColumnFamily& cf = *rc_.getColumnFamily(i);
    for (uint32_t c = 0; c < cf.getCellCount(); ++c) {
      request->add_amount(cf.getKeyValue(c)->getLongValue());
    }
  }
}

StringRef* VektCIncrement::getKey() {
  // A new object on each call, which the caller must give back through releaseKey.
  return new StringRef(reinterpret_cast<const char*>(rowKey_), rowKeyLen_);
}

void VektCIncrement::releaseKey(StringRef* key) { delete key; }

int VektCIncrement::processResponse(const IncrementResponse& reply) {
  // Until something has counted the columns this is 0, and only an empty reply would match.
  if (reply.cells_size() != numColumns_) {
    VEKT_TRACE(LibHdfsApi, Err, "Increment reply has %lld cells for %lld columns",
               static_cast<long long>(reply.cells_size()), static_cast<long long>(numColumns_));
    return -EINVAL;
  }
  if (result_ == nullptr) {
    result_ = new VektCResult(nsName_, nsLen_, tableName_, tableLen_, rowKey_, rowKeyLen_, 0, false,
                              false);
    // Names are filled in once, when the row is made; a later reply reuses the row and its names.
    populateFamilyQualifierNames(*result_, rc_);
  }
  return extractResult(*result_, reply);
}

}  // namespace vekt::fs
