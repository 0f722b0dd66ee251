// The background threads of one client, and the signal that ends them.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/thread.h"

namespace vekt::fs {

// Thread-safe. A periodic thread is one line:
//
//   threads.StartOnce("Sweeper", [&] { while (threads.SleepUnlessClosing(period)) Sweep(); });
class ClientThreads {
 public:
  ~ClientThreads() { StopAll(); }

  // Starts `body`, unless a thread of that name has been started before. A thread that waits
  // anywhere but in SleepUnlessClosing brings a `wake` that gets it out once closeInProgress holds.
  // Returns 0, the error of a failed start (ENOMEM without the memory for it; either may be tried
  // again), or ESHUTDOWN. Throws nothing.
  [[nodiscard]] int StartOnce(std::string_view name, std::function<void()> body,
                              std::function<void()> wake = nullptr);

  bool closeInProgress() const { return sleeper_.interrupted(); }
  // False, and at once, when the client is closing.
  bool SleepUnlessClosing(std::chrono::microseconds duration) {
    return sleeper_.SleepFor(duration);
  }

  // Sets closeInProgress, wakes every thread and joins them all.
  void StopAll();

 private:
  struct Running {
    std::string name;
    std::function<void()> wake;
    Thread thread;
  };

  Sleeper sleeper_;
  std::mutex mutex_;
  std::list<Running> running_;  // Guarded by mutex_.
};

}  // namespace vekt::fs
