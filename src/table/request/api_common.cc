/*
 * Turns a put into a request row through one shared helper, which either marks a whole-row delete
 * or has the put encode its cells; the two entry points differ only in dropping a synchronous
 * put's reference.
 */
#include "table/request/api_common.h"

#include "proto/dbserver.pb.h"

namespace vekt::fs {
namespace {

// The row's type is read once by the caller: each read is a virtual call, on every row.
int EncodeRowOfType(ApiCommonPut* put, uint8_t type, CompressedRow* crow, BulkLoadRow* brow,
                    RowColEncoder* enc, size_t start, size_t* counter, bool isJson) {
  // Column deletes such as 24 (0x18) carry the delete bit too, but fail this test and go on to
  // encode their cells.
  if (isRowDeleteType(type)) {
    if (crow != nullptr) {
      crow->set_isdelete(true);
      if (!isJson) crow->set_timestamp(put->getTimeStamp());
    }
    return 0;
  }
  if (crow != nullptr) crow->set_isdelete(false);
  return put->encodeRow(crow, brow, enc, start, counter, isJson);
}

}  // namespace

int ParseRowNoReleaseRef(ApiCommonPut* put, CompressedRow* crow, BulkLoadRow* brow,
                         RowColEncoder* enc, size_t start, size_t* counter, bool isJson) {
  return EncodeRowOfType(put, put->getType(), crow, brow, enc, start, counter, isJson);
}

int ParseRow(ApiCommonPut* put, CompressedRow* crow, BulkLoadRow* brow, RowColEncoder* enc,
             size_t start, size_t* counter, bool isJson) {
  const uint8_t type = put->getType();
  const int err = EncodeRowOfType(put, type, crow, brow, enc, start, counter, isJson);
  // Must follow the encoding, which reads the caller's data, and happens even when `err` is set.
  if (!isAsyncType(type) && !isBufferedType(type)) put->releaseInternalReference();
  return err;
}

}  // namespace vekt::fs
