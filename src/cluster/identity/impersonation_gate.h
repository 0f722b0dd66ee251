// Whether this process may act for other users on a cluster that is not secure.
//
// The administrator sets VEKT_IMPERSONATION_ENABLED for the process and puts an entry named after
// its user into conf/proxy, a directory of root's with mode 0755, under the install directory.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace vekt::fs {

// Thread-safe. Until CheckImpersonation has run, nothing is enabled and nothing is checked.
class ImpersonationGate {
 public:
  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
  // Whether UserValidForOperation checks anything.
  bool checkRequired() const { return performCheck_.load(std::memory_order_relaxed); }

  // Looks at the environment and the proxy directory.
  void CheckImpersonation(const std::string& processUserName);

  // Whether a process whose default user is `clientUid` may act as `uid`. A decision older than
  // five minutes is made again first.
  bool UserValidForOperation(uint32_t clientUid, uint32_t uid, const char* userName);

 private:
  std::atomic<bool> enabled_ = false;
  std::atomic<bool> performCheck_ = false;
  std::atomic<uint64_t> lastCheckSeconds_ = 0;  // CoarseMonotonicSeconds.
};

}  // namespace vekt::fs
