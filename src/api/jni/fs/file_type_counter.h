// The tally of a directory listing by file type, which the file-count native reports to Java.
#pragma once

#include <cstdint>

namespace vekt::fs {

struct VekClntFileAttr;

// The eight figures of a file count, in the order of the Java object's constructor. `size`
// stays 0: entries add nothing to it.
struct FileTypeCounts {
  int64_t totalCount = 0;
  int64_t directoryCount = 0;
  int64_t regularFileCount = 0;
  int64_t symlinkCount = 0;
  int64_t vollinkCount = 0;
  int64_t deviceCount = 0;
  int64_t kvstoreCount = 0;
  int64_t size = 0;
};

// Counts one entry under its type and in the total; a type without a figure of its own is traced
// and counted in the total alone. A null record counts nothing.
void UpdateFileTypeCounter(const VekClntFileAttr* fattr, FileTypeCounts* counts);

}  // namespace vekt::fs
