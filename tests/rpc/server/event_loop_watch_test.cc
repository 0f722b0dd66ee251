// An event loop watches epoll before it sleeps, within the process's cap of loops that watch at
// once.

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "rpc/server/watch_cap.h"
#include "tests/rpc/wire/fixture.h"

namespace vekt::fs {
namespace {

// The times the process's threads but this one have blocked so far: a loop that sleeps in epoll
// blocks there, one that watches finds its socket's next call without blocking.
int64_t OtherThreadsBlocked() {
  const std::string self = std::to_string(syscall(SYS_gettid));
  int64_t blocked = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == self) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) blocked += std::stoll(line.substr(24));
    }
  }
  return blocked;
}

class EventLoopWatch : public RpcTest {
 protected:
  void SetUp() override {
    if (WatchCap::Cap() == 0) GTEST_SKIP() << "too few processors for any loop to watch";
    RpcTest::SetUp();
  }

  // Calls until the process's loops have been allowed more than `watches` watches in all, or
  // `calls` calls have been answered; the watches allowed meanwhile. The caller runs on a
  // processor of its own, the server's threads on the others: on a busy machine the caller's
  // thread, woken by an answer on the processor of the loop that sent it, would otherwise take it
  // from the loop before the loop is back in epoll, which then finds the next call there without
  // sleeping, as if it had watched.
  uint64_t CallWhileWatchesAreFewerThan(uint64_t watches, int calls) {
    const ApartFromTheServer apart;
    WireSocket socket = WireSocket::Connect(port_);
    const uint64_t before = WatchCap::Taken();
    for (int i = 0; i < calls && WatchCap::Taken() - before <= watches; ++i) {
      socket.Send(WireFrame::Request(kProgram, kEcho, ++callId_, KeyMessage("ping")));
      EXPECT_EQ(socket.ReadFrame().message, KeyMessage("ping"));
    }
    return WatchCap::Taken() - before;
  }

  // Keeps this thread on the last of the process's processors, and every other thread of the
  // process off it, while it lives.
  class ApartFromTheServer {
   public:
    ApartFromTheServer() {
      CPU_ZERO(&all_);
      if (sched_getaffinity(0, sizeof all_, &all_) != 0 || CPU_COUNT(&all_) < 2) return;
      cpu_set_t mine, others = all_;
      CPU_ZERO(&mine);
      int last = CPU_SETSIZE - 1;
      while (!CPU_ISSET(last, &all_)) --last;
      CPU_SET(last, &mine);
      CPU_CLR(last, &others);
      ForOtherThreads([&](pid_t tid) { (void)sched_setaffinity(tid, sizeof others, &others); });
      (void)sched_setaffinity(0, sizeof mine, &mine);
    }
    ~ApartFromTheServer() {
      if (CPU_COUNT(&all_) < 2) return;
      ForOtherThreads([&](pid_t tid) { (void)sched_setaffinity(tid, sizeof all_, &all_); });
      (void)sched_setaffinity(0, sizeof all_, &all_);
    }
    ApartFromTheServer(const ApartFromTheServer&) = delete;
    ApartFromTheServer& operator=(const ApartFromTheServer&) = delete;

   private:
    template <typename Use>
    static void ForOtherThreads(Use use) {
      const std::string self = std::to_string(syscall(SYS_gettid));
      for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (task.path().filename() != self)
          use(static_cast<pid_t>(std::stol(task.path().filename())));
      }
    }
    cpu_set_t all_;
  };

  uint32_t callId_ = 0;
};

// A loop woken by its socket watches before it sleeps again, and gives its place back after: more
// watches than the cap allows at once can only come from places given back.
TEST_F(EventLoopWatch, ALoopWokenByItsSocketsWatchesAndGivesItsPlaceBack) {
  EXPECT_GT(CallWhileWatchesAreFewerThan(WatchCap::Cap(), 10'000), WatchCap::Cap());
}

// With every place taken the loop sleeps at once, and still answers every call.
TEST_F(EventLoopWatch, ALoopFindingTheCapReachedSleepsAsBefore) {
  // A watch under way when the test starts ends within its budget, and gives its place back.
  unsigned held = 0;
  for (const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       held < WatchCap::Cap() && std::chrono::steady_clock::now() < bound;) {
    held += WatchCap::Take() ? 1 : 0;
  }
  if (held < WatchCap::Cap()) {
    for (unsigned i = 0; i < held; ++i) WatchCap::GiveBack();
    FAIL() << "places taken by watches were not given back";
  }
  EXPECT_FALSE(WatchCap::Take());
  // Each call finds the loop asleep, and the server's threads block for most of them; a loop that
  // watched would catch nearly every call and block for a few.
  constexpr int kCalls = 200;
  const int64_t blocked = OtherThreadsBlocked();
  EXPECT_EQ(CallWhileWatchesAreFewerThan(0, kCalls), 0u);
  EXPECT_GE(OtherThreadsBlocked() - blocked, kCalls / 4);
  for (unsigned i = 0; i < held; ++i) WatchCap::GiveBack();
}

}  // namespace
}  // namespace vekt::fs
