// How long to wait before repeating a request, by whom the client is waiting for.
//
// The functions that end in Secs or Millis only compute. The others also sleep on the calling
// thread, by the process clock, and return what they slept in the same unit.
#pragma once

#include <cstdint>

namespace vekt::fs {

// One second more with every try, up to 90, on a hard mount; else one second.
long ZivuBackoffSecs(int numTries, bool isHardMount);
long ZivuBackoff(int numTries, bool isHardMount);

// One second until every ZIVU node has been tried, then ZivuBackoffSecs.
long ZivuFastBackoffSecs(bool allZivusChecked, int numTries, bool isHardMount);

// 15, 5, then 3 seconds on a hard mount; else one second.
long ZivuDecrBackoffSecs(int numTries, bool isHardMount);
long ZivuDecrBackoff(int numTries, bool isHardMount);

// Nothing at first, then doubling every second try up to 16 seconds.
long GatewayBackoffSecs(int numTries, bool isHardMount);
long GatewayBackoff(int numTries, bool isHardMount);

// Between `min` and `max` milliseconds, so that many clients do not come back in step.
long ZivuRandomBackoffMillis(uint64_t min, uint64_t max);
long ZivuRandomBackoff(uint64_t min, uint64_t max);

}  // namespace vekt::fs
