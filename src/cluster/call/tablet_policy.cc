/*
 * Turns the errno-style outcome of a try on a tablet into the driver's next step, and hands out
 * the pauses between tries.
 */
#include "cluster/call/tablet_policy.h"

#include <algorithm>
#include <cerrno>

namespace vekt::fs {

TabletAction TabletActionFor(int result) {
  switch (result) {
    case ESTALE:
      return TabletAction::kLookUpAgain;
    case ERANGE:
      return TabletAction::kBackOffLookUp;
    default:
      return TabletAction::kDone;
  }
}

// A busy server matters only per row; other statuses follow the whole-call rules.
TabletAction TabletActionForRow(int rowStatus) {
  switch (rowStatus) {
    case EAGAIN:
    case ENODEV:
      return TabletAction::kBackOffResend;
    default:
      return TabletActionFor(rowStatus);
  }
}

std::chrono::microseconds TabletBackoff::Next() {
  const std::chrono::microseconds now = next_;
  // Capped before it is stored: 100, 200 and so on to 1000 ms, then 1000 each time.
  next_ = std::min(next_ + kFirst, kMax);
  return now;
}

}  // namespace vekt::fs
