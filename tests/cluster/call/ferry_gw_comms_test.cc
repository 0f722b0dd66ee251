/*
 * Scripts a mini-cluster peer's answers to one gateway request and checks how the retry loop
 * reacts. OnePeer stands in for the binding lookup, handing out the same binding each time and
 * counting refreshes. Comparing that count with the sends the peer saw tells which failures led to
 * a new lookup. Completions moves the manual clock, so pauses between sends cost little real time.
 */
#include "cluster/call/ferry_gw_comms.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "base/ip_addr.h"
#include "proto/status_reply.pb.h"
#include "tests/cluster/call/async_driver.h"
#include "tests/cluster/containers/cache_rig.h"

namespace vekt::fs {
namespace {

// The gateway of every volume is one peer of the mini cluster.
class OnePeer : public FerryGwBindings {
 public:
  explicit OnePeer(RpcBinding* binding) : binding_(binding) {}

  int GetFerryGWBinding(uint32_t, RpcBinding** binding) override {
    *binding = binding_;
    return 0;
  }
  int RefreshFerryGWBinding(RpcBinding** binding, uint32_t) override {
    ++refreshes;
    *binding = binding_;
    return 0;
  }

  std::atomic<int> refreshes = 0;

 private:
  // Not owned: it comes from the rig's cache, and the rig is declared before the gateway, so it
  // outlives it.
  RpcBinding* binding_;
};

// The cast is unchecked, so it holds only while the reply passed to the request is a
// StatusOnlyResponse.
int StatusOf(const RpcThr::Message* reply) {
  return static_cast<const StatusOnlyResponse*>(reply)->status();
}

TEST(FerryGwComms, RetriesDropsAndMovedGatewaysThenGivesUpAfterTwentySixSends) {
  ManualClock clock;
  CacheRig rig;
  const MiniCluster::Node node = rig.cluster.StartPeer("gateway", {ProgramId::FERRYGatewayServer});
  const IpAddr ip = IpAddr::FromIpv4(node.ip);
  OnePeer gateway(rig.cache().BindingTo({&ip, 1}, node.port));
  const MiniCluster::Proc read(ProgramId::FERRYGatewayServer, 4);
  const Fid fid{2049, 17, 3};
  StatusOnlyResponse request;
  StatusOnlyResponse reply;
  Completions completions;
  // Clears both counts first, so the expectations after it cover a single request.
  const auto send = [&] {
    rig.cluster.ClearCalls();
    gateway.refreshes = 0;
    return completions.Run(
        clock, FerryGWComms::SendReqToFERRYGw(gateway, fid, 4, &request, &reply, StatusOf));
  };

  // The read's data follows the reply, into the caller's buffer.
  rig.cluster.On(read).Once().Cut();
  rig.cluster.On(read).Once().Fail(ENODEV);
  StatusOnlyResponse done;
  done.set_status(0);
  rig.cluster.On(read).Once().AnswerBytes(
      [answer = done.SerializeAsString()](const auto&) { return answer; }, "vcd bytes");
  // Exactly the nine bytes of the scripted data.
  std::string landed(9, '\0');
  iovec buffer{landed.data(), landed.size()};
  rig.cluster.ClearCalls();
  EXPECT_EQ(completions.Run(clock, FerryGWComms::SendReqToFERRYGw(gateway, fid, 4, &request, &reply,
                                                                  StatusOf, {.iov = {&buffer, 1}})),
            0);
  EXPECT_EQ(landed, "vcd bytes");
  EXPECT_EQ(rig.cluster.Count(read), 3u);
  // Three sends: the cut one and the ENODEV one were each followed by a refresh, the third
  // succeeded.
  EXPECT_EQ(gateway.refreshes, 2);

  // Unlike ENODEV, this status is final: it reaches the caller after one send.
  rig.cluster.On(read).Once().Fail(EACCES);
  EXPECT_EQ(send(), EACCES);
  EXPECT_EQ(rig.cluster.Count(read), 1u);

  // Without Once the cut applies to every send, so only the retry limit ends the request.
  rig.cluster.On(read).Cut();
  EXPECT_NE(send(), 0);
  EXPECT_EQ(rig.cluster.Count(read), 26u);
  // One refresh between consecutive sends: 26 sends leave 25 gaps, and the last failure is not
  // followed by another.
  EXPECT_EQ(gateway.refreshes, 25);
}

}  // namespace
}  // namespace vekt::fs
