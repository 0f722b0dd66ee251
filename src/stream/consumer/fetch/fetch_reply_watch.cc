/*
 * Uses up one arming per call, runs its callback even when no watch follows, then watches if the
 * call kind's guard agrees.
 */
#include "stream/consumer/fetch/fetch_reply_watch.h"

#include <utility>

namespace vekt::fs {

bool FetchReplyWatch::Watch(const std::atomic<bool>& done) {
  if (!std::exchange(armed_, false)) return false;
  if (const WhileWaiting whileWaiting = std::exchange(whileWaiting_, nullptr)) {
    whileWaiting(whileWaitingArg_);
  }
  WatchGuard& guard = guards_[static_cast<int>(kind_)];
  // A reply already here counts neither as a watch nor towards the guard.
  if (done.load(std::memory_order_acquire)) return true;
  if (!guard.ShouldWatch()) return false;
  const bool caught = WatchBriefly([&] { return done.load(std::memory_order_acquire); });
  guard.Watched(caught);
  ++watches_;
  if (caught) ++caught_;
  return caught;
}

}  // namespace vekt::fs
