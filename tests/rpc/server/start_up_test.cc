// How a server starts, with what the host and the other servers of the process give it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <vector>

#include "base/stats.h"
#include "dispatch/dispatch.h"
#include "proto/rpcadmin.pb.h"
#include "rpc/binding/binding_instance.h"
#include "rpc/binding/binding_settings.h"
#include "rpc/frame/program_ids.h"
#include "rpc/rdma_hooks.h"
#include "rpc/server/server.h"
#include "tests/rpc/echo/echo_program.h"
#include "tests/rpc/wire/wire_peer.h"
#include "tests/support/trace_capture.h"

namespace vekt::fs {
namespace {

using test::WireFrame;
using test::WireSocket;

// A server whose threads run; servers are never destroyed once they listen.
RpcServer* Start(RpcServerOptions options) {
  options.separateRpcThread = true;
  auto* server = new RpcServer(options);
  EXPECT_GT(server->ListenOn(0), 0);
  EXPECT_EQ(server->Run(), 0);
  return server;
}

// Whether a plain call to the administration program gets its answer.
bool AnswersAPlainCall(const RpcServer& server) {
  WireSocket socket = WireSocket::Connect(server.ListenPort());
  RpcTraceRequest request;
  request.set_level(-1);
  socket.Send(WireFrame::Request(ProgramId::RpcAdminServer, TraceLevelProc, 1,
                                 request.SerializeAsString()));
  try {
    return socket.ReadFrame().header.at(test::kCallId) == 1;
  } catch (const std::exception&) {
    return false;
  }
}

TEST(StartUp, WithOnlyLoopbackAServerSaysSoAndServes) {
  setenv("VEKT_SUBNETS", "192.168.77.0/24", 1);  // Leaves nothing but loopback.
  // The server logs to the stream from its own thread for as long as it runs, after the test.
  static auto* const log = new CapturedStream;
  RpcServer* server = Start({.traceFp = log->file()});
  EXPECT_EQ(server->GetNumLocalIpAddresses(), 0);
  EXPECT_FALSE(server->allLocalIps().empty());
  EXPECT_TRUE(AnswersAPlainCall(*server));
  EXPECT_NE(log->Take().find("RpcServer: NO Local IPs"), std::string::npos);
}

TEST(StartUp, ASecureServerStaysSecureWhenAnotherStartsWithoutACluster) {
  JoinSecureCluster(/*withServerKey=*/true);
  RpcServer* secure = Start({.moduleIdx = 0, .clusterName = kSecureCluster});
  Start({.moduleIdx = 1});
  EXPECT_TRUE(partOfSecureCluster);
  EXPECT_FALSE(AnswersAPlainCall(*secure));
}

// A server that asks for no RDMA port tells its peers the one the transport's server got. The
// hooks stay set for the life of the process, as start-up's do.
TEST(StartUp, FramesNameTheRdmaPortTheTransportGot) {
  static int transport;  // Any non-null pointer stands for the transport's server.
  RdmaDefaultHelper.InitRdmaServerFunc = [](int, int, uint64_t, uint32_t*, int,
                                            rpc_rdma_attrs* attrs) { attrs->rdmaPort = 20049; };
  RdmaDefaultHelper.GetRdmaServerFunc = [](int, int) {
    return reinterpret_cast<RdmaServer*>(&transport);
  };
  RpcServer* server = Start({.moduleIdx = 2});
  EXPECT_EQ(server->rdmaPort(), 20049);
  WireSocket socket = WireSocket::Connect(server->ListenPort());
  RpcTraceRequest request;
  request.set_level(-1);
  socket.Send(WireFrame::Request(ProgramId::RpcAdminServer, TraceLevelProc, 1,
                                 request.SerializeAsString()));
  constexpr int kRdmaPortField = 21;
  EXPECT_EQ(socket.ReadFrame().header.at(kRdmaPortField), 20049u);
}

// A server with no port of its own, as one that serves ONC over RDMA alone, still wakes at once for
// work that another thread hands it, rather than at its next timer tick.
TEST(StartUp, AServerWithoutAPortWakesForWorkFromAnotherThread) {
  auto* server = new RpcServer({.moduleIdx = 3, .separateRpcThread = true});
  ASSERT_EQ(server->Run(), 0);
  const uint64_t pokesBefore = server->bindings().stats().pokes;
  struct Handed {
    std::promise<void> ran;
    GlobalDispatchWA wa;
  };
  // Work that comes while the queue is already announced, as it may be while the loop starts up,
  // needs no wake-up of its own; a loop that sleeps is woken for the next.
  std::vector<std::unique_ptr<Handed>> handed;
  for (int attempt = 0; attempt < 100 && server->bindings().stats().pokes == pokesBefore;
       ++attempt) {
    Handed& work = *handed.emplace_back(std::make_unique<Handed>());
    server->bindings().Post([](void* arg, int) { static_cast<Handed*>(arg)->ran.set_value(); },
                            &work, 0, &work.wa);
    work.ran.get_future().wait();
  }
  EXPECT_GT(server->bindings().stats().pokes, pokesBefore);
}

}  // namespace
}  // namespace vekt::fs
