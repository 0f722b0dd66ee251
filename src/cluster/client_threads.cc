#include "cluster/client_threads.h"

#include <cerrno>
#include <list>
#include <new>
#include <utility>

namespace vekt::fs {

int ClientThreads::StartOnce(std::string_view name, std::function<void()> body,
                             std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  if (closeInProgress()) return ESHUTDOWN;
  for (const Running& running : running_) {
    if (running.name == name) return 0;
  }
  // Listed before it starts: a thread once started is always joined at the close, and a failed
  // allocation leaves nothing running.
  try {
    std::list<Running> entry;
    entry.push_back({std::string(name), std::move(wake), Thread()});
    if (const int err = entry.back().thread.Start(name, std::move(body))) return err;
    running_.splice(running_.end(), entry);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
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
