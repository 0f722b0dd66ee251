/*
 * Checks who may stop a server process through its admin program. The rules are tested first
 * without any server, by passing a table of `ShutdownCall` values to `JudgeShutdown`. The other
 * tests send real requests to an `EchoPeer` child, since an accepted one ends the process that
 * receives it. There the call itself succeeds even when the shutdown is refused, and the verdict
 * is the status in the reply.
 */
#include "rpc/admin/shutdown.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "proto/rpcadmin.pb.h"
#include "proto/security.pb.h"
#include "rpc/frame/program_ids.h"
#include "rpc/front/rpc_thr.h"
#include "tests/rpc/echo/echo_peer.h"
#include "tests/rpc/echo/tickets.h"

namespace vekt::fs {
namespace {

TEST(Shutdown, OnlyTheProcessOwnerOnThisHostMayStopIt) {
  // The cases hold pointers to these messages, so they must outlive the table. `unnamed` and
  // `unnamedRequest` stay empty to stand for a missing uid and a missing name.
  CredentialsMsg root, user, other, unnamed;
  root.set_uid(0);
  user.set_uid(500);
  other.set_uid(501);
  RpcShutdownRequest named, unnamedRequest, longName, wrongName, claimsRoot;
  named.set_servicename("echo");
  longName.set_servicename("fifteen-letters+");
  wrongName.set_servicename("ech");
  claimsRoot = named;
  *claimsRoot.mutable_creds() = root;
  const ShutdownCall good = {.secure = true,
                             .creds = &root,
                             .request = &named,
                             .processName = "echo",
                             .euid = 500,
                             .peerOnSameHost = true,
                             .peerText = "10.0.0.7:5660"};
  // Copies the accepted call and applies one change, so that a refusal can be put down to that
  // change.
  const auto with = [&](auto change) {
    ShutdownCall call = good;
    change(call);
    return call;
  };
  const struct {
    const char* what;
    ShutdownCall call;
    int status;
    const char* why;
  } kCases[] = {
      {"root", good, 0, ""},
      {"owner", with([&](auto& c) { c.creds = &user; }), 0, ""},
      {"clear", with([](auto& c) { c.secure = false; }), EINVAL,
       "rpcadmin failing shutdown: not a secure cluster"},
      {"no credentials", with([](auto& c) { c.creds = nullptr; }), EINVAL,
       "rpcadmin failing shutdown: credentials are missing"},
      {"unparsed", with([](auto& c) { c.request = nullptr; }), EINVAL,
       "rpcadmin: Unable to parse Shutdownproc request"},
      {"no name", with([&](auto& c) { c.request = &unnamedRequest; }), EINVAL,
       "rpcadmin failing shutdown: service name is missing"},
      {"long name", with([&](auto& c) {
         // The names differ in the 16th character alone, so a comparison cut to 15 characters
         // would wrongly accept this.
         c.request = &longName;
         c.processName = "fifteen-letters";
       }),
       EINVAL, "rpcadmin failing shutdown: service name mismatch fifteen-letters+ fifteen-letters"},
      {"wrong name", with([&](auto& c) { c.request = &wrongName; }), EINVAL,
       "rpcadmin failing shutdown: service name mismatch ech echo"},
      {"no uid", with([&](auto& c) { c.creds = &unnamed; }), EINVAL,
       "rpcadmin failing shutdown: uid is missing in creds"},
      {"stranger", with([&](auto& c) { c.creds = &other; }), EPERM,
       "rpcadmin failing shutdown: uid 501 is not allowed"},
      {"stranger claiming root", with([&](auto& c) {
         c.creds = &other;
         // The request claims uid 0 in its own body, yet the verdict still names 501: the caller's
         // `creds` decide, not those in the request.
         c.request = &claimsRoot;
       }),
       EPERM, "rpcadmin failing shutdown: uid 501 is not allowed"},
      {"remote", with([](auto& c) { c.peerOnSameHost = false; }), EINVAL,
       "rpcadmin failing shutdown: non local request 10.0.0.7:5660"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const ShutdownVerdict verdict = JudgeShutdown(c.call);
    EXPECT_EQ(verdict.status, c.status);
    EXPECT_EQ(verdict.why, c.why);
  }
}

int AskToStop(RpcBinding* binding, const char* name, RpcShutdownResponse* reply) {
  RpcShutdownRequest request;
  request.set_servicename(name);
  request.set_exitprocess(false);  // Not read: an accepted request always ends the process.
  return RpcThr::SendRequest(binding, ProgramId::RpcAdminServer, RpcShutdownProc, &request, reply);
}

// A round trip through the echo program shows that the process still serves calls after a refusal.
bool Alive(RpcBinding* binding) {
  Key request, reply;
  request.set_key("alive?");
  return RpcThr::SendRequest(binding, kEchoProgram, kEcho, &request, &reply) == 0 &&
         reply.key() == "alive?";
}

TEST(Shutdown, AnInsecureCallIsRefused) {
  ASSERT_GT(RpcThr::Initialize(1, {.isClient = true}), 0);
  EchoPeer peer;
  RpcBinding* binding = peer.Bind();
  // The same program reads and sets the child's trace level.
  for (const auto& [level, answer] : {std::pair{3, 3}, std::pair{-1, 3}}) {
    RpcTraceRequest request;
    request.set_level(level);
    RpcTraceResponse trace;
    ASSERT_EQ(
        RpcThr::SendRequest(binding, ProgramId::RpcAdminServer, TraceLevelProc, &request, &trace),
        0);
    EXPECT_EQ(trace.level(), answer);
  }
  RpcShutdownResponse reply;
  ASSERT_EQ(AskToStop(binding, "echo", &reply), 0);
  EXPECT_EQ(reply.status(), EINVAL);
  EXPECT_TRUE(Alive(binding));
}

TEST(Shutdown, AChildServerStopsOnlyAfterAnsweringAnAcceptedRequest) {
  JoinSecureCluster(true);
  ASSERT_GT(RpcThr::Initialize(3, {.clusterName = kSecureCluster, .isClient = true}), 0);
  RpcShutdownResponse reply;
  EchoPeer peer({"secure"});
  UseTicket(MakeTicket(4321));  // For the bindings made from now on.
  RpcBinding* stranger = peer.Bind(0, kSecureCluster);
  ASSERT_EQ(AskToStop(stranger, "echo", &reply), 0);
  EXPECT_EQ(reply.status(), EPERM);

  UseTicket(MakeTicket(0));
  // Index 1 has a port of its own, so this is a new binding, made under the new ticket. The one on
  // index 0 was made under the ticket for 4321.
  RpcBinding* root = peer.Bind(1, kSecureCluster);
  // Even root must give the right process name, and the child survives the mistake.
  ASSERT_EQ(AskToStop(root, "other", &reply), 0);
  EXPECT_EQ(reply.status(), EINVAL);
  EXPECT_TRUE(Alive(root));

  ASSERT_EQ(AskToStop(root, "echo", &reply), 0);
  // Getting this status shows that the reply left the child before it ended. `Wait` then confirms
  // a clean exit status.
  EXPECT_EQ(reply.status(), 0);
  EXPECT_EQ(peer.Wait(), 0);
}

}  // namespace
}  // namespace vekt::fs
