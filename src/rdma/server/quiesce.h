// One thread waits until work on a queue tells it that it has let go of something.
#pragma once

#include <condition_variable>
#include <mutex>

namespace vekt::fs {

struct RdmaQuiesce {
  // The signaller touches the record no more once this returns.
  void Signal() {
    std::lock_guard lock(mutex);
    done = true;
    wake.notify_one();
  }
  void Wait() {
    std::unique_lock lock(mutex);
    wake.wait(lock, [this] { return done; });
  }

  std::mutex mutex;
  std::condition_variable wake;
  bool done = false;
};

}  // namespace vekt::fs
