#include "table/putbuf/row_status_runs.h"

#include <cerrno>

#include "proto/zsistatus.pb.h"

namespace vekt::fs {
namespace {

// What a row's fatal status tells the caller. The object-store index's codes say what to do next
// (fetch the tag version again, for one), so they reach the caller as they came; any other status
// the client does not know is an invalid row.
int FatalStatus(int status) {
  if (status == EACCES) return EACCES;
  if (status >= ZSIErrStart && status <= ZSIErrEnd) return status;
  return EINVAL;
}

}  // namespace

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
        result.fatalErr = FatalStatus(status);
        return result;
    }
    if (!open) result.runs.push_back({row, row, status});
    open = true;
    result.runs.back().end = row + 1;
  }
  return result;
}

}  // namespace vekt::fs
