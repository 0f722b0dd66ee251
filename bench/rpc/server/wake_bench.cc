// Waking an idle RPC thread from another thread, as every synchronous call on a quiet server does,
// against a thread that sleeps in epoll on an eventfd.

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <thread>

#include "base/check.h"
#include "base/sync_wrapper.h"
#include "bench/support/compare.h"
#include "dispatch/dispatch.h"
#include "rpc/binding/binding_instance.h"
#include "rpc/server/server.h"

namespace vekt::bench {
namespace {

using namespace vekt::fs;

RpcServer& Server() {
  static RpcServer* server = [] {
    auto* started = new RpcServer({.separateRpcThread = true});
    VEKT_CHECK(started->ListenOn(0) > 0);
    VEKT_CHECK(started->Run() == 0);
    return started;
  }();
  return *server;
}

// Each item posted to the idle queue wakes the event loop, which runs it.
void BM_PostToIdleRpcThread(benchmark::State& state) {
  RpcBindingInstance& instance = Server().bindings();
  SyncWrapper done;
  GlobalDispatchWA wa;
  for (auto _ : state) {
    instance.Post([](void* arg, int) { static_cast<SyncWrapper*>(arg)->Signal(0); }, &done, 0, &wa);
    (void)done.Wait();
  }
}

// The same round with an eventfd as the wake-up.
void BM_EventfdWake(benchmark::State& state) {
  const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  const int poller = epoll_create1(EPOLL_CLOEXEC);
  epoll_event event = {.events = EPOLLIN, .data = {.fd = wake}};
  VEKT_CHECK(epoll_ctl(poller, EPOLL_CTL_ADD, wake, &event) == 0);
  SyncWrapper done;
  std::atomic<bool> stop = false;
  std::thread sleeper([&] {
    while (!stop) {
      epoll_event ready;
      if (epoll_wait(poller, &ready, 1, -1) != 1) continue;
      uint64_t count = 0;
      if (read(wake, &count, sizeof(count)) == sizeof(count)) {
        for (uint64_t i = 0; i < count; ++i) done.Signal(0);
      }
    }
  });
  const uint64_t one = 1;
  for (auto _ : state) {
    VEKT_CHECK(write(wake, &one, sizeof(one)) == sizeof(one));
    (void)done.Wait();
  }
  stop = true;
  VEKT_CHECK(write(wake, &one, sizeof(one)) == sizeof(one));
  sleeper.join();
  close(poller);
  close(wake);
}

BENCHMARK(BM_PostToIdleRpcThread)->UseRealTime();
BENCHMARK(BM_EventfdWake)->UseRealTime();

// The poke is a TCP write and an epoll wake; no target is set for it.
const Comparison kWake("wake-up by poke vs eventfd", "BM_PostToIdleRpcThread/real_time",
                       "BM_EventfdWake/real_time", 0);

}  // namespace
}  // namespace vekt::bench
