// An event loop watches epoll before it sleeps, within the process's cap of loops that watch at
// once.

#include "rpc/server/watch_cap.h"
#include "tests/rpc/wire/fixture.h"

namespace vekt::fs {
namespace {

class EventLoopWatch : public RpcTest {
 protected:
  void SetUp() override {
    if (WatchCap::Cap() == 0) GTEST_SKIP() << "too few processors for any loop to watch";
    RpcTest::SetUp();
  }

  // Calls until the process's loops have been allowed more than `watches` watches in all, or
  // `calls` calls have been answered; the watches allowed meanwhile.
  uint64_t CallWhileWatchesAreFewerThan(uint64_t watches, int calls) {
    WireSocket socket = WireSocket::Connect(port_);
    const uint64_t before = WatchCap::Taken();
    for (int i = 0; i < calls && WatchCap::Taken() - before <= watches; ++i) {
      socket.Send(WireFrame::Request(kProgram, kEcho, ++callId_, KeyMessage("ping")));
      EXPECT_EQ(socket.ReadFrame().message, KeyMessage("ping"));
    }
    return WatchCap::Taken() - before;
  }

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
  for (unsigned held = 0; held < WatchCap::Cap();) held += WatchCap::Take() ? 1 : 0;
  EXPECT_FALSE(WatchCap::Take());
  EXPECT_EQ(CallWhileWatchesAreFewerThan(0, 200), 0u);
  for (unsigned i = 0; i < WatchCap::Cap(); ++i) WatchCap::GiveBack();
}

}  // namespace
}  // namespace vekt::fs
