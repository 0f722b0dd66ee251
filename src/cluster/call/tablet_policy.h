// What a table call does once a try on a tablet has ended: the tablet's own rules, above the reply
// policy that each try has already been through. No I/O happens here; a driver asks, and looks the
// tablet up again, sleeps and resends as told.
#pragma once

#include <chrono>
#include <cstdint>

#include "cluster/fid.h"

namespace vekt::fs {

enum class TabletAction : uint8_t {
  kDone,           // Success or a final error: the call's result.
  kLookUpAgain,    // The tablet is gone: drop it and look the key up; resend if it moved.
  kBackOffLookUp,  // The key lies outside it: drop it, back off, look the key up and resend.
  kBackOffResend,  // The server cannot take it now: back off and send to the same tablet.
};

// For the result of a call as a whole, which the reply policy has already retried as far as the
// mount allows: only the tablet's own errors send it again.
TabletAction TabletActionFor(int result);
// For the status of one row in a reply that carries one per row.
TabletAction TabletActionForRow(int rowStatus);

// After kLookUpAgain: the call is sent again only if the tablet found is another file, and ends
// with its ESTALE otherwise.
constexpr bool TabletMoved(const Fid& sentTo, const Fid& found) { return sentTo != found; }

// The one back-off of the tablet rules: 100 ms, growing by 100 ms a time up to 1 s. A new call
// starts with a new one.
class TabletBackoff {
 public:
  std::chrono::microseconds Next();

 private:
  std::chrono::microseconds next_{kFirst};
  static constexpr std::chrono::microseconds kFirst{100'000};
  static constexpr std::chrono::microseconds kMax{1'000'000};
};

}  // namespace vekt::fs
