/*
 * Adds one directory entry to a running tally: the switch picks the figure for the entry's type,
 * and one increment after it, beside the total's, does the counting.
 */
#include "api/jni/fs/file_type_counter.h"

#include "file/inode/file_attr.h"
#include "proto/common.pb.h"
#include "trace/trace.h"

namespace vekt::fs {

void UpdateFileTypeCounter(const VekClntFileAttr* fattr, FileTypeCounts* counts) {
  if (fattr == nullptr) return;
  int64_t* figure = nullptr;
  switch (fattr->fileType) {
    case FTRegular:
      figure = &counts->regularFileCount;
      break;
    case FTDirectory:
      figure = &counts->directoryCount;
      break;
    case FTSymlink:
      figure = &counts->symlinkCount;
      break;
    case FTVolLink:
      figure = &counts->vollinkCount;
      break;
    case FTKvstore:
      figure = &counts->kvstoreCount;
      break;
    case FTDevice:
      figure = &counts->deviceCount;
      break;
    // Leaves `figure` null, so the entry raises the total alone and the figures by type can add up
    // to less than totalCount.
    default:
      VEKT_TRACE(JniCommon, Err, "getfilecount: Unknown file type, fid %llu.%llu.%llu. Ignoring.",
                 static_cast<unsigned long long>(fattr->fid.cid),
                 static_cast<unsigned long long>(fattr->fid.cinum),
                 static_cast<unsigned long long>(fattr->fid.uniq));
      break;
  }
  if (figure != nullptr) ++*figure;
  ++counts->totalCount;
}

}  // namespace vekt::fs
