#include "cluster/client_threads.h"

#include <cerrno>
#include <utility>

namespace vekt::fs {

int ClientThreads::StartOnce(std::string_view name, std::function<void()> body,
                             std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  if (closeInProgress()) return ESHUTDOWN;
  for (const Running& running : running_) {
    if (running.name == name) return 0;
  }
  Thread thread;
  if (const int err = thread.Start(name, std::move(body))) return err;
  running_.push_back({std::string(name), std::move(wake), std::move(thread)});
  return 0;
}

void ClientThreads::StopAll() {
  std::list<Running> stopping;
  {
    std::lock_guard lock(mutex_);
    sleeper_.Interrupt();
    stopping.swap(running_);
  }
  for (Running& running : stopping) {
    if (running.wake) running.wake();
  }
  for (Running& running : stopping) running.thread.Join();
}

}  // namespace vekt::fs
