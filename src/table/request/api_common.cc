#include "table/request/api_common.h"

#include "proto/dbserver.pb.h"

namespace vekt::fs {

int ParseRowNoReleaseRef(ApiCommonPut* put, CompressedRow* crow, BulkLoadRow* brow,
                         RowColEncoder* enc, size_t start, size_t* counter, bool isJson) {
  if (isRowDeleteType(put->getType())) {
    if (crow != nullptr) {
      crow->set_isdelete(true);
      if (!isJson) crow->set_timestamp(put->getTimeStamp());
    }
    return 0;
  }
  if (crow != nullptr) crow->set_isdelete(false);
  return put->encodeRow(crow, brow, enc, start, counter, isJson);
}

int ParseRow(ApiCommonPut* put, CompressedRow* crow, BulkLoadRow* brow, RowColEncoder* enc,
             size_t start, size_t* counter, bool isJson) {
  const int err = ParseRowNoReleaseRef(put, crow, brow, enc, start, counter, isJson);
  if (!put->isAsyncRequest() && !put->isBufferedRequest()) put->releaseInternalReference();
  return err;
}

}  // namespace vekt::fs
