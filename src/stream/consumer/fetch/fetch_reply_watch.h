// The fetcher thread's watch of its own fetch calls' replies (a `ReplyWatcher`), installed for as
// long as the thread runs.
//
// A helper's fetch is answered within a round trip, and the fetcher thread has nothing to do but
// wait for it; asleep, it would pay a wake-up for the reply, which on a machine whose idle
// processors halt costs about as much as the round trip. So it watches the call's completion a
// short while (`WatchBriefly`) before it sleeps. The notification request waits at its server for
// rows, so its reply comes within a watch only while the application puts steadily; it has a
// guard of its own, which stops its watches while they end empty. Both guards (`WatchGuard`) also
// stop them for a while once the thread shows signs of a loaded machine, where a spinning thread
// would take a processor from the threads doing the work (`kConsumerWatchLimits`).
//
// Only the next call after `Arm` is watched, so the thread's other calls (start offsets, repairs)
// sleep at once as before. Owned by the fetcher thread; only that thread calls it.
#pragma once

#include <atomic>
#include <cstdint>

#include "dispatch/brief_watch.h"
#include "dispatch/watch_guard.h"

namespace vekt::fs {

// The guard's limits for a consumer's threads (a fetcher, a poll): they count each wait for a
// processor as well as each preemption, since a thread that sleeps after each record is seldom
// preempted yet waits for a processor at each wake; they look at the count often, pause for long,
// and read it again as a pause ends, so that a still loaded machine pauses them again at once.
inline constexpr WatchGuard::Limits kConsumerWatchLimits{
    .watchesPerLook = 16, .signsAllowed = 4, .pausedWaits = 1024, .countAtPauseEnd = true};

class FetchReplyWatch final : public ReplyWatcher {
 public:
  enum class Call : uint8_t { kNotification, kHelper };

  // Run once the next call has gone out, before its watch: the thread's only idle moment between
  // sending a fetch and taking its reply.
  using WhileWaiting = void (*)(void* arg);

  explicit FetchReplyWatch(WatchGuard::SignCount signs = &WatchGuard::ThisThreadsLoadSigns)
      : guards_{WatchGuard(kConsumerWatchLimits, signs), WatchGuard(kConsumerWatchLimits, signs)} {}

  // The thread's next call is of `kind`; `whileWaiting`, if given, runs once it has gone out.
  void Arm(Call kind, WhileWaiting whileWaiting = nullptr, void* arg = nullptr) {
    armed_ = true;
    kind_ = kind;
    whileWaiting_ = whileWaiting;
    whileWaitingArg_ = arg;
  }

  // Forgets an arming that no call took (the call was not made).
  void Disarm() {
    armed_ = false;
    whileWaiting_ = nullptr;
  }

  bool Watch(const std::atomic<bool>& done) override;

  // Counts since the start, for tests and trial counts.
  uint64_t watches() const { return watches_; }
  uint64_t caught() const { return caught_; }

 private:
  WatchGuard guards_[2];
  bool armed_ = false;
  Call kind_ = Call::kHelper;
  WhileWaiting whileWaiting_ = nullptr;
  void* whileWaitingArg_ = nullptr;
  uint64_t watches_ = 0;
  uint64_t caught_ = 0;
};

}  // namespace vekt::fs
