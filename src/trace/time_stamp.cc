/*
 * Keeps the text of the last second and the local time of the last hour looked up, so that a
 * further call in the same second rewrites only the fraction. Both formats share the cached
 * second, so the short one is also empty once FormatTime has handled that second.
 */
#include "trace/time_stamp.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "trace/local_time.h"

namespace vekt::fs {
namespace {

constexpr size_t kTimeOfDayAt = 11;
constexpr size_t kFractionAt = 20;

}  // namespace

std::string_view TimeStampCache::FormatTime(const timeval& time) {
  MoveTo(time.tv_sec);
  uint64_t fraction = static_cast<uint64_t>(time.tv_usec) / 100;
  // Filled from the last digit back, which keeps leading zeros: 4567 microseconds give 45 and
  // print as "0045".
  for (size_t i = sizeof(text_); i > kFractionAt; fraction /= 10) {
    text_[--i] = static_cast<char>('0' + fraction % 10);
  }
  return {text_, sizeof(text_)};
}

std::string_view TimeStampCache::FormatShortTime(const timeval& time) {
  if (!MoveTo(time.tv_sec)) return {};
  memcpy(shortText_, text_ + kTimeOfDayAt, sizeof(shortText_) - 1);
  shortText_[sizeof(shortText_) - 1] = ' ';
  return {shortText_, sizeof(shortText_)};
}

bool TimeStampCache::MoveTo(time_t second) {
  if (valid_ && second == second_) return false;
  const tm local = GetLocalTime(second);
  char text[80];
  snprintf(text, sizeof(text), "%04u-%02d-%02d %02d:%02d:%02d,",
           static_cast<unsigned>(local.tm_year) + 1900, local.tm_mon + 1, local.tm_mday,
           local.tm_hour, local.tm_min, local.tm_sec);
  memcpy(text_, text, kFractionAt);
  second_ = second;
  // Vouches for hour_ and hourStart_ too, which GetLocalTime has set by now.
  valid_ = true;
  return true;
}

tm TimeStampCache::GetLocalTime(time_t second) {
  // Unsigned, so that a time before the cached hour misses too.
  uint64_t intoHour = static_cast<uint64_t>(second) - static_cast<uint64_t>(hourStart_);
  if (!valid_ || intoHour >= 3600) {
    vekt_localtime_r(&second, &hour_);
    // At 14:07:09 this is 429, so hourStart_ is 429 seconds back; 14:59:59 then gives 3599 and
    // needs no lookup.
    intoHour = static_cast<uint64_t>(hour_.tm_min * 60 + hour_.tm_sec);
    hourStart_ = static_cast<time_t>(static_cast<uint64_t>(second) - intoHour);
  }
  tm local = hour_;
  local.tm_min = static_cast<int>(intoHour / 60);
  local.tm_sec = static_cast<int>(intoHour % 60);
  return local;
}

}  // namespace vekt::fs
