// What one cluster's file servers have turned out to support.
#pragma once

#include <atomic>

#include "cluster/settings/settings.h"

namespace vekt::fs {

// Everything starts out on. The reply policy turns off what a server refuses. Thread-safe; a lost
// race only delays a switch.
class ServerFeatures {
 public:
  // FileReadMCProc and FileWriteMCProc, rather than FileReadProc and FileWriteProc.
  bool useMCProc() const { return useMCProc_; }
  void StopUsingMCProcs() { useMCProc_ = false; }
  // Called before every read or write: every so often the newer procedures get another chance.
  void CheckIfNewRpcsEnabled();

  // MkdirSUProc and SetattrSUProc, rather than MkdirProc and SetattrProc.
  bool useSUProc() const { return useSUProc_; }
  void StopUsingSUProcs() { useSUProc_ = false; }

  bool supportRdmaTransport() const { return supportRdmaTransport_; }
  // Turning it off starts a countdown of about an hour.
  void SetSupportRdmaTransport(bool supported);
  // Called by a write: turns RDMA back on if the countdown has ended.
  void CheckIfRdmaEnabled();
  // Called once per monitor cycle.
  void CountDownRdmaRetry();

 private:
  Setting<bool> useMCProc_ = true;
  Setting<bool> useSUProc_ = true;
  Setting<bool> supportRdmaTransport_ = true;
  Setting<int> retryRdmaRequestTimer_ = 0;  // Monitor cycles.
  std::atomic<int> numOldRWProc_ = 0;
};

}  // namespace vekt::fs
