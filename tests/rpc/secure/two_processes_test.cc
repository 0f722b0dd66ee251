// The library at both ends of a secure binding.

#include <gtest/gtest.h>

#include <thread>

#include "base/sync_wrapper.h"
#include "dispatch/dispatch.h"
#include "proto/common.pb.h"
#include "rpc/binding/binding.h"
#include "rpc/front/rpc_thr.h"
#include "rpc/rpc_errors.h"
#include "tests/rpc/echo/echo_peer.h"
#include "tests/rpc/echo/tickets.h"
#include "tests/support/sandbox/sandbox.h"

namespace vekt::fs {
namespace {

// The reply's text, or the error as a number. The call survives AgeSessionKeys.
std::string Ask(RpcBinding* binding, uint16_t procedure, const std::string& text = "") {
  Key request, reply;
  request.set_key(text);
  const int err =
      RpcThr::SendRequest(binding, kEchoProgram, procedure | kRpcNeverTimeOut, &request, &reply);
  return err == 0 ? reply.key() : std::to_string(err);
}

// Starts the refresh on the RPC queue and blocks until its callback passes on the result. `wa` and
// `done` live on this stack, so the wait is also what keeps them valid while the refresh uses
// them.
int RefreshAll() {
  SyncWrapper done;
  UpdateAllBindingWA wa = {.client = &done};
  wa.cb = [](void* arg, int err) {
    SyncWrapper::Signal(static_cast<UpdateAllBindingWA*>(arg)->client, err);
  };
  GlobalDispatch::ExecuteAt(CpuQ_Rpc, RpcBinding::RefreshTicketOnAllBinding, &wa, 0, 0,
                            &wa.globalWA);
  return done.Wait();
}

class SecurePeers : public testing::Test {
 protected:
  // Our host id is 5; the rotation test sets it against peers with ids 4 and 6.
  void SetUp() override {
    if (test::Isolated()) {
      ASSERT_EQ(test::AddLocalAddress("10.9.0.2", 24), 0);
    }
    JoinSecureCluster(true);
    ASSERT_GT(
        RpcThr::Initialize(4, {.clusterName = kSecureCluster, .isClient = true, .myHostId = 5}), 0);
  }

  // With a connection to each of two addresses, where the sandbox has them.
  static RpcBinding* BindWidely(const EchoPeer& peer) {
    // Outside the sandbox the two addresses do not exist, so one ordinary binding has to do.
    if (!test::Isolated()) return peer.Bind(0, kSecureCluster);
    RpcBindingRequest request;
    request.add_ip()->set_host(0x0a090001);
    request.add_ip()->set_host(0x0a090002);
    request.set_port(peer.port());
    request.set_clustername(kSecureCluster);
    return RpcBinding::GetBindingTo(&request);
  }
};

TEST_F(SecurePeers, EachFaultOfATicketHasItsError) {
  const EchoPeer peer({"secure"}), keyless({"keyless"});
  RpcBinding* unticketed = peer.Bind(0, kSecureCluster);
  // Must come before the first UseTicket, while the process has no ticket to offer.
  EXPECT_EQ(Ask(unticketed, kWhoAmI), std::to_string(kErrNoTicket));

  TicketAndKey ticket = MakeTicket(1001);
  ticket.mutable_encryptedticket()->back() ^= 1;
  UseTicket(ticket);
  EXPECT_EQ(Ask(peer.Bind(1, kSecureCluster), kWhoAmI), std::to_string(kErrAuthnFailed));

  ticket = MakeTicket(1001);
  ticket.set_expirytime(1);
  UseTicket(ticket);
  EXPECT_EQ(Ask(peer.Bind(2, kSecureCluster), kWhoAmI), std::to_string(EKEYEXPIRED));

  UseTicket(MakeTicket(1001));
  // The ticket is now sound, so the fault is the peer's, and it has an error of its own.
  EXPECT_EQ(Ask(keyless.Bind(0, kSecureCluster), kWhoAmI), std::to_string(kErrAuthnRetry));
  // The binding that failed first works once there is a ticket: its error was not kept.
  EXPECT_EQ(Ask(unticketed, kWhoAmI), "1001 0");
}

TEST_F(SecurePeers, MessagesAndDataArriveAndAReconnectShakesHandsAgain) {
  const EchoPeer peer({"secure"});
  UseTicket(MakeTicket(1001));
  RpcBinding* binding = BindWidely(peer);
  for (const size_t size : {0, 250, 5000, 1 << 20}) {
    // The two buffers start out different, so data that never arrived cannot pass for an echo.
    std::string sent(size, 'd'), received(size, 'x');
    iovec out = {sent.data(), size}, in = {received.data(), size};
    Key request, reply;
    // For size 0 the key is left unset, so the message is empty as well as the data.
    if (size != 0) request.set_key(std::string(size, 'm'));
    ASSERT_EQ(RpcThr::SendRequest(binding, kEchoProgram, kEcho, &request, &reply,
                                  {.requestData = {&out, 1}, .replyData = {&in, 1}}),
              0);
    EXPECT_TRUE(reply.key() == request.key() && received == sent) << size;
  }
  EXPECT_EQ(Ask(binding, kReject), std::to_string(ENOSYS));
  const std::string key = SessionKeyOf(binding);
  EXPECT_EQ(key.size(), 32);
  // The peer reports the key it holds, which must be ours; the rejected call before it did not
  // break the binding.
  EXPECT_EQ(Ask(binding, kSessionKey), key);

  ASSERT_EQ(RpcThr::CloseBinding(binding), 0);
  // Closing forgets the key, so the next call has to connect and shake hands again.
  EXPECT_EQ(SessionKeyOf(binding), "");
  EXPECT_EQ(Ask(binding, kWhoAmI), "1001 0");
}

TEST_F(SecurePeers, KeysRotateUnderTrafficWhicheverEndOwnsRotation) {
  UseTicket(MakeTicket(1001));
  for (const bool weOwn : {true, false}) {
    SCOPED_TRACE(weOwn);
    // The end with the higher host id owns rotation: we do with 5 against 4, and the peer does
    // with 6.
    const EchoPeer peer({"secure", weOwn ? "hostid=4" : "hostid=6"});
    RpcBinding* binding = BindWidely(peer);
    ASSERT_EQ(Ask(binding, kWhoAmI), "1001 0");
    // Ages the keys at our end, or asks the peer to age its own.
    const auto age = [&](bool ours) { ours ? AgeSessionKeys(0) : (void)Ask(binding, kAgeKeys); };

    // Rotations are an hour apart; no frame is under way across two of them.
    for (int round = 0; round < 4; ++round) {
      const std::string before = SessionKeyOf(binding);
      std::vector<std::jthread> traffic;
      for (int i = 0; i < 4; ++i) {
        traffic.emplace_back([&](std::stop_token stop) {
          while (!stop.stop_requested()) ASSERT_EQ(Ask(binding, kEcho, "x"), "x");
        });
      }
      // In round 0 the end that does not own rotation ages its keys, and the session key must
      // stay. In the other rounds the owner does, and it must change. With `weOwn` false, round 0
      // gives false == false, so our end is the one aged.
      const bool byOwner = round != 0;
      age(byOwner == weOwn);
      // Gives the rotation replies and requests to travel on, while four threads keep calling.
      for (int i = 0; i < 20; ++i) ASSERT_EQ(Ask(binding, kEcho, "y"), "y");
      // Destroying the threads stops and joins them, so the keys are compared with no traffic
      // under way.
      traffic.clear();
      EXPECT_EQ(SessionKeyOf(binding) != before, byOwner);
      EXPECT_EQ(Ask(binding, kSessionKey), SessionKeyOf(binding));
    }
  }
}

TEST_F(SecurePeers, ARefreshChangesTheUserAndReportsARefusal) {
  const EchoPeer peer({"secure"}), idle({"secure"});
  UseTicket(MakeTicket(1001));
  // With no binding yet, a refresh has nothing to do and succeeds.
  EXPECT_EQ(RefreshAll(), 0);
  RpcBinding* connected = BindWidely(peer);
  RpcBinding* disconnected = idle.Bind(0, kSecureCluster);
  ASSERT_EQ(Ask(connected, kWhoAmI), "1001 0");
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Ask(connected, kEcho, "x"), "x");

  UseTicket(MakeTicket(1002));
  EXPECT_EQ(RefreshAll(), 0);
  // A refresh does not connect an idle binding; that one picks up the new ticket when its next
  // call connects.
  EXPECT_EQ(disconnected->connectState(), ConnectState::Disconnect);
  EXPECT_EQ(Ask(connected, kWhoAmI), "1002 0");
  EXPECT_EQ(Ask(disconnected, kWhoAmI), "1002 0");

  TicketAndKey forged = MakeTicket(1003);
  forged.mutable_encryptedticket()->back() ^= 1;
  UseTicket(forged);
  // The refusal comes back as the result of the whole refresh, and the binding goes on as user
  // 1002.
  EXPECT_EQ(RefreshAll(), EINVAL);
  EXPECT_EQ(Ask(disconnected, kWhoAmI), "1002 0");
}

}  // namespace
}  // namespace vekt::fs
