// Local time in a named zone.
//
// "UTC" is always honoured. Any other zone is honoured only after the embedding program has called
// vekt_localtime_init, and is the process's own zone until then: the C library can convert in
// another zone only by way of TZ, and changing the environment races with every thread that reads
// it. TZ is restored after each conversion. A null zone is the process's own.
#pragma once

#include <cstdint>
#include <ctime>

#include "vekt/export.h"

namespace vekt::fs {

// Finds the machine's default zone, reports it on standard output and switches zones on.
VEKT_EXPORT void vekt_localtime_init();

// `result` is zeroed if the time cannot be represented.
VEKT_EXPORT void vekt_localtime_r(const char* timezone, const time_t* timep, tm* result);

// The same in the machine's default zone.
VEKT_EXPORT void vekt_localtime_r(const time_t* timep, tm* result);

// mktime in `timezone`.
VEKT_EXPORT time_t vekt_mktime(const char* timezone, tm* time);

// Milliseconds since local midnight, and local days since 1970-01-01, of `ts` milliseconds since
// the epoch. Divisions truncate toward zero, also before the epoch.
VEKT_EXPORT int64_t timestamp_to_time(int64_t ts, const char* timezone);
VEKT_EXPORT int64_t timestamp_to_date(int64_t ts, const char* timezone);

}  // namespace vekt::fs
