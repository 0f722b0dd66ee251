/*
 * Computes the waits between tries and, in the variants that sleep, spends them on the calling
 * thread. No state is kept between calls, so the caller must count its tries and pass the number
 * in.
 */
#include "cluster/call/backoff.h"

#include <algorithm>
#include <chrono>

#include "base/clock.h"
#include "base/random.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

void TraceBackoff(int numTries, bool isHardMount, long seconds) {
  VEKT_TRACE(Client, Debug,
             "ZivuBackoff: numTries: %lld, isHardMount: %lld, Sleeping for %lld seconds", numTries,
             isHardMount, seconds);
}

long SleepSeconds(long seconds) {
  if (seconds > 0) SleepFor(std::chrono::seconds(seconds));
  return seconds;
}

}  // namespace

// On a hard mount 7 tries give 7 seconds and 200 give 90. There is no lower bound: 0 tries give 0,
// and ZivuBackoff then does not sleep.
long ZivuBackoffSecs(int numTries, bool isHardMount) {
  return isHardMount ? std::min(numTries, 90) : 1;
}

long ZivuBackoff(int numTries, bool isHardMount) {
  const long seconds = ZivuBackoffSecs(numTries, isHardMount);
  TraceBackoff(numTries, isHardMount, seconds);
  return SleepSeconds(seconds);
}

// Despite the trace text nothing sleeps here; the caller has to wait out the result.
long ZivuFastBackoffSecs(bool allZivusChecked, int numTries, bool isHardMount) {
  if (allZivusChecked) {
    VEKT_TRACE(Client, Debug, "ZivuFastBackoff: doing regular backoff");
    return ZivuBackoffSecs(numTries, isHardMount);
  }
  VEKT_TRACE(Client, Debug,
             "ZivuFastBackoff: numTries: %lld, isHardMount: %lld, Sleeping for %lld seconds",
             numTries, isHardMount, 1);
  return 1;
}

long ZivuDecrBackoffSecs(int numTries, bool isHardMount) {
  if (!isHardMount) return 1;
  return numTries <= 1 ? 15 : numTries == 2 ? 5 : 3;
}

long ZivuDecrBackoff(int numTries, bool isHardMount) {
  const long seconds = ZivuDecrBackoffSecs(numTries, isHardMount);
  TraceBackoff(numTries, isHardMount, seconds);
  return SleepSeconds(seconds);
}

// The first try counts as no retry. Tries 1 to 5 give 0, 1, 2, 2 and 4 seconds, and from try 9 on
// it stays at 16. `isHardMount` is only traced, and so is the number of retries rather than
// `numTries`.
long GatewayBackoffSecs(int numTries, bool isHardMount) {
  const int retries = std::max(numTries, 1) - 1;
  const long seconds = retries == 0 ? 0 : 1L << std::min(retries / 2, 4);
  TraceBackoff(retries, isHardMount, seconds);
  return seconds;
}

long GatewayBackoff(int numTries, bool isHardMount) {
  return SleepSeconds(GatewayBackoffSecs(numTries, isHardMount));
}

long ZivuRandomBackoffMillis(uint64_t min, uint64_t max) {
  return static_cast<long>(RandomBetween(min, max));
}

// Draws once, so the time traced, slept and returned is the same.
long ZivuRandomBackoff(uint64_t min, uint64_t max) {
  const long millis = ZivuRandomBackoffMillis(min, max);
  VEKT_TRACE(Client, Debug, "ZivuRandomBackoff: sleeping for %ld milli seconds", millis);
  SleepFor(std::chrono::milliseconds(millis));
  return millis;
}

}  // namespace vekt::fs
