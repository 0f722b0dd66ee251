#include "table/putbuf/row_status_runs.h"

#include <cerrno>

namespace vekt::fs {

RowStatusRuns ReadRowStatuses(std::span<const int32_t> statuses) {
  RowStatusRuns result;
  bool open = false;
  for (int row = 0; row < static_cast<int>(statuses.size()); ++row) {
    const int status = statuses[row];
    switch (status) {
      case 0:
        ++result.succeeded;
        open = false;
        continue;
      case EAGAIN:
      case ENODEV:
        ++result.retry;
        break;
      case ERANGE:
        ++result.range;
        break;
      default:
        result.fatalRow = row;
        result.fatalErr = status == EACCES ? EACCES : EINVAL;
        return result;
    }
    if (!open) result.runs.push_back({row, row, status});
    open = true;
    result.runs.back().end = row + 1;
  }
  return result;
}

}  // namespace vekt::fs
