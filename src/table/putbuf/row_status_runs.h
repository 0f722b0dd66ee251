// What a reply's per-row statuses ask of the sender: nothing more, a resend of every row, or a
// resend of the maximal runs of rows that did not succeed, each run to the tablet its first row
// says. Free of I/O.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vekt::fs {

struct RowStatusRuns {
  struct Run {
    int first = 0;  // Rows [first, end) of the request.
    int end = 0;
    int firstStatus = 0;  // ERANGE: look its first row's tablet up again; else the same tablet.
  };

  // A row that failed for good ends the reading: its index and the error (an object-store index
  // code as it came, EINVAL for another status the client does not know), or -1 and 0.
  int fatalRow = -1;
  int fatalErr = 0;
  int succeeded = 0;
  int retry = 0;  // EAGAIN and ENODEV.
  int range = 0;  // ERANGE.
  std::vector<Run> runs;

  bool allSucceeded(int rows) const { return fatalRow < 0 && succeeded == rows; }
  bool allRetry(int rows) const { return fatalRow < 0 && retry == rows; }
  bool allRange(int rows) const { return fatalRow < 0 && range == rows; }
};

RowStatusRuns ReadRowStatuses(std::span<const int32_t> statuses);

}  // namespace vekt::fs
