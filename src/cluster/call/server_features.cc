/*
 * Remembers which newer features a server has refused and turns them on again later, the MC
 * procedures after a number of calls and RDMA after a countdown.
 */
#include "cluster/call/server_features.h"

#include <algorithm>

namespace vekt::fs {
namespace {

constexpr int kOldCallsBeforeRetry = 8192;
constexpr int kRdmaRetrySeconds = 3600;

}  // namespace

void ServerFeatures::CheckIfNewRpcsEnabled() {
  if (useMCProc_) return;
  // fetch_add returns the old value, so 8192 calls pass and the next one turns the procedures back
  // on.
  if (numOldRWProc_.fetch_add(1, std::memory_order_relaxed) < kOldCallsBeforeRetry) return;
  numOldRWProc_.store(0, std::memory_order_relaxed);
  useMCProc_ = true;
}

void ServerFeatures::SetSupportRdmaTransport(bool supported) {
  // Converts the hour into refresh cycles: an interval of 600 s gives 6. The max keeps an interval
  // of 0 from dividing by zero.
  const int cycles = kRdmaRetrySeconds / std::max(1, g_settings.ticketRefreshInterval.get());
  // Set before the flag: a CheckIfRdmaEnabled that saw the flag off and the timer still at 0 would
  // turn RDMA on again at once.
  retryRdmaRequestTimer_ = supported ? 0 : cycles;
  supportRdmaTransport_ = supported;
}

void ServerFeatures::CheckIfRdmaEnabled() {
  if (!supportRdmaTransport_ && retryRdmaRequestTimer_ == 0) supportRdmaTransport_ = true;
}

void ServerFeatures::CountDownRdmaRetry() {
  if (const int left = retryRdmaRequestTimer_; left > 0) retryRdmaRequestTimer_ = left - 1;
}

}  // namespace vekt::fs
