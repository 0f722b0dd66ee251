/*
 * Converts times in a named zone by switching the process's TZ around a single C library call.
 * Zones other than UTC go through ScopedZone, which holds g_zoneMutex from the switch until TZ is
 * restored, so that one conversion cannot run in the zone of another. Nothing is switched before
 * vekt_localtime_init sets g_zonesEnabled. The overload without a zone uses the default that
 * vekt_localtime_init found.
 */
#include "trace/local_time.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/files.h"

namespace vekt::fs {
namespace {

constexpr int64_t kSecondsPerDay = 86'400;

constinit std::atomic<bool> g_zonesEnabled = false;
constinit std::atomic<const char*> g_defaultZone = nullptr;  // Never freed.
constinit std::mutex g_zoneMutex;                            // Guards TZ.

bool IsUtc(const char* zone) { return zone != nullptr && strcmp(zone, "UTC") == 0; }

void SetZone(const char* zone) {
  if (zone != nullptr) {
    setenv("TZ", zone, 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// Makes `zone` the process's zone for a scope, if zones are switched on.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    if (!g_zonesEnabled) return;
    // Taken even for a null zone: a conversion in the process's own zone must wait until another
    // thread has put TZ back.
    lock_ = std::unique_lock(g_zoneMutex);
    if (zone == nullptr) return;
    // Copied, because setenv may invalidate the pointer that getenv returned. If TZ is unset,
    // previous_ stays empty, compares unequal to every zone, and the destructor unsets TZ again.
    if (const char* current = getenv("TZ")) previous_ = current;
    switched_ = previous_ != zone;
    if (switched_) SetZone(zone);
  }
  // The body runs before lock_ is destroyed, so TZ is restored while the mutex is still held.
  ~ScopedZone() {
    if (switched_) SetZone(previous_ ? previous_->c_str() : nullptr);
  }

 private:
  std::unique_lock<std::mutex> lock_;
  std::optional<std::string> previous_;
  bool switched_ = false;
};

// Empty if the machine does not say.
std::string FindMachineZone() {
  std::string zone;
  if (ReadSmallFile("/etc/timezone", &zone) == 0) {
    // Without a newline, find gives npos and the minimum keeps the whole text.
    zone.resize(std::min(zone.find('\n'), zone.size()));
    return zone;
  }
  zone.clear();
  constexpr std::string_view kDirectory = "zoneinfo/";
  // readlink does not terminate its result; the zeroed spare byte does. A target of
  // /usr/share/zoneinfo/Europe/Paris yields Europe/Paris.
  char target[256] = {};
  if (readlink("/etc/localtime", target, sizeof(target) - 1) < 0) return zone;
  if (const char* found = strstr(target, kDirectory.data())) zone = found + kDirectory.size();
  return zone;
}

}  // namespace

void vekt_localtime_init() {
  const std::string zone = FindMachineZone();
  if (zone.empty()) {
    printf("Unable to find out the local timezone string for TZ\n");
  } else {
    // Set once and kept, since other threads may already hold the pointer.
    if (g_defaultZone == nullptr) g_defaultZone = strdup(zone.c_str());
    printf("vekt_localtime_init default timezone set to %s\n", zone.c_str());
  }
  g_zonesEnabled = true;
}

void vekt_localtime_r(const char* timezone, const time_t* timep, tm* result) {
  // UTC needs no TZ, so it takes no lock and works before zones are switched on.
  if (IsUtc(timezone)) {
    if (gmtime_r(timep, result) == nullptr) *result = {};
    return;
  }
  const ScopedZone zone(timezone);
  if (localtime_r(timep, result) == nullptr) *result = {};
}

void vekt_localtime_r(const time_t* timep, tm* result) {
  vekt_localtime_r(g_defaultZone, timep, result);
}

time_t vekt_mktime(const char* timezone, tm* time) {
  if (IsUtc(timezone)) return timegm(time);
  const ScopedZone zone(timezone);
  return mktime(time);
}

int64_t timestamp_to_time(int64_t ts, const char* timezone) {
  const time_t seconds = ts / 1000;
  tm local;
  vekt_localtime_r(timezone, &seconds, &local);
  // In UTC, 3,723,004 ms is 01:02:03 and 4 ms, which gives 3,723,000 + 4.
  return (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) * int64_t{1000} + ts % 1000;
}

int64_t timestamp_to_date(int64_t ts, const char* timezone) {
  const time_t seconds = ts / 1000;
  tm local;
  vekt_localtime_r(timezone, &seconds, &local);
  // The offset is added before dividing: 82,800 s is 23:00 UTC on day 0, but at UTC+2 it becomes
  // 90,000 s, which is day 1.
  return (seconds + local.tm_gmtoff) / kSecondsPerDay;
}

}  // namespace vekt::fs
