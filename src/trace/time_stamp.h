#pragma once

#include <sys/time.h>

#include <ctime>
#include <string_view>

namespace vekt::fs {

// Formats the local time that starts every trace and log line. The zone is consulted once per
// local hour and the date formatted once per second. Not thread-safe; a result lasts until the
// next call.
class TimeStampCache {
 public:
  // "2024-03-05 14:07:09,1234": to the tenth of a millisecond.
  std::string_view FormatTime(const timeval& time);

  // "14:07:09 " for the first line of a second, and nothing for the others.
  std::string_view FormatShortTime(const timeval& time);

 private:
  // False if `second` is the one already formatted.
  bool MoveTo(time_t second);
  tm GetLocalTime(time_t second);

  bool valid_ = false;
  time_t second_ = 0;
  time_t hourStart_ = 0;
  tm hour_ = {};        // The local time of `hourStart_`.
  char text_[24] = {};  // Not terminated.
  char shortText_[9] = {};
};

}  // namespace vekt::fs
