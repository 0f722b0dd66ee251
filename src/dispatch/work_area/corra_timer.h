#pragma once

#include <atomic>
#include <cstdint>

#include "dispatch/dispatch_wa.h"

// Start-up and housekeeping of a process that is the object-store server ("Corra").
namespace vekt::fs {

// What the housekeeping needs of a cluster's client, which must stay alive once it was given.
class CorraClient {
 public:
  // Prepares direct reads of tiered data. After a failure they go through the gateway.
  virtual void InitForVcdReads() = 0;
  // Compares the process's memory with the client's thresholds. Runs on a dispatch thread.
  virtual void CheckMemoryThresholds() = 0;

 protected:
  ~CorraClient() = default;
};

struct CorraTimerWA {
  GlobalDispatchWA gdWA;
  std::atomic<CorraClient*> client = nullptr;  // Every new connection replaces it.
  std::atomic<uint64_t> minutesElapsed = 0;    // Ticks so far.
};

inline constinit CorraTimerWA gCorraTimerWA;
inline constinit std::atomic<bool> g_isCorra = false;

// Called for every connection of the server; the timer turns to the newest client. The first call
// also creates the work-area pools, prepares direct tiered reads if they are wanted, and starts
// the timer on the first ZIVU work queue: at once, then every minute. Thread-safe; every call
// returns after that start.
void CorraTimerInit(CorraClient& client, bool directTieredReads);

}  // namespace vekt::fs
