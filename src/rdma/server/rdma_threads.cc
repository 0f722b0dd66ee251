#include "rdma/server/rdma_threads.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <sys/time.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <utility>

#include "dispatch/dispatch.h"
#include "rdma/server/rdma_server.h"
#include "rdma/trace/rdma_trace.h"

namespace vekt::fs {
namespace {

// One queue's thread. It runs the queue until it is idle, then sleeps until work arrives (the
// queue's wake hook), its first timer is due, or it is asked to stop.
struct QueueThread {
  int iid = 0;
  CpuQid queue = CpuQ_Rdma;
  std::mutex mutex;
  std::condition_variable wake;
  bool woken = false;  // Guarded by `mutex`, as is `stop`.
  bool stop = false;
};

// Never destroyed: a process may exit while a server's threads still wait on these, and
// destroying a condition variable that a thread waits on blocks the exit for ever.
auto& g_threads = *new std::array<std::array<QueueThread, 3>, kRdmaInstances>();

pthread_t& Slot(int iid, RdmaThread which) {
  switch (which) {
    case RdmaThread::Runner:
      return g_RdmaRunnerThreadId[iid];
    case RdmaThread::Listener:
      return g_RdmaListenerThreadId[iid];
    case RdmaThread::FreeResources:
      break;
  }
  return g_RdmaFreeResourcesThreadId[iid];
}

void Wake(void* arg) {
  auto* self = static_cast<QueueThread*>(arg);
  {
    std::lock_guard lock(self->mutex);
    self->woken = true;
  }
  self->wake.notify_one();
}

void* Serve(void* arg) {
  auto* self = static_cast<QueueThread*>(arg);
  // The poller's pauses are 10 microseconds; the default slack of timers would make each 60.
  if (self->queue == CpuQ_Rdma) prctl(PR_SET_TIMERSLACK, 1000UL);
  GlobalDispatch::SetMyCpuQid(self->queue, self->iid);
  GlobalDispatch::SetWakeHook(self->iid, self->queue, Wake, self);
  for (;;) {
    GlobalDispatch::Dispatch(/*forever=*/false);
    std::unique_lock lock(self->mutex);
    // Work queued before the stop still runs: it woke the thread after its last pass.
    if (self->stop && !std::exchange(self->woken, false)) break;
    if (self->stop) continue;
    const auto due = [self] { return self->woken || self->stop; };
    timeval gap;
    if (GlobalDispatch::TimeTillFirstEvent(&gap, nullptr)) {
      self->wake.wait_for(
          lock, std::chrono::seconds(gap.tv_sec) + std::chrono::microseconds(gap.tv_usec), due);
    } else {
      self->wake.wait(lock, due);
    }
    self->woken = false;
  }
  GlobalDispatch::ClearWakeHook(self->iid, self->queue);
  return nullptr;
}

}  // namespace

bool StartRdmaThread(int iid, RdmaThread which) {
  pthread_t& slot = Slot(iid, which);
  if (slot != 0) return true;
  static constexpr struct {
    CpuQid queue;
    const char* name;
    const char* failure;
  } kThreads[] = {
      {CpuQ_Rdma, "Rdma%hd", "Error creating RdmaRunner thread"},
      {CpuQ_RdmaLstn, "RdmaLstn%hd", "Error creating RdmaListener thread"},
      {CpuQ_RdmaFreen, "RdmaFreen%hd", "Error creating RdmaFreeResources thread"},
  };
  const auto& kind = kThreads[static_cast<int>(which)];
  QueueThread& thread = g_threads[iid][static_cast<int>(which)];
  thread.iid = iid;
  thread.queue = kind.queue;
  if (pthread_create(&slot, nullptr, Serve, &thread) != 0) {
    slot = 0;
    RdmaTrace(Err, "%s", kind.failure);
    return false;
  }
  char name[16];
  snprintf(name, sizeof(name), kind.name, static_cast<short>(iid));
  pthread_setname_np(slot, name);
  return true;
}

void StopRdmaThreads(int iid) {
  for (RdmaThread which : {RdmaThread::Listener, RdmaThread::FreeResources, RdmaThread::Runner}) {
    pthread_t& slot = Slot(iid, which);
    if (slot == 0) continue;
    QueueThread& thread = g_threads[iid][static_cast<int>(which)];
    {
      std::lock_guard lock(thread.mutex);
      thread.stop = true;
    }
    thread.wake.notify_one();
    pthread_join(slot, nullptr);
    slot = 0;
    std::lock_guard lock(thread.mutex);
    thread.stop = false;
    thread.woken = false;
  }
}

}  // namespace vekt::fs
