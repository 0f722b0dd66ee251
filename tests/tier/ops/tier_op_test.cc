#include "tier/ops/tier_op.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "base/ip_addr.h"
#include "cluster/identity/thread_user.h"
#include "proto/ferrygateway.pb.h"
#include "proto/zivu.pb.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_client.h"
#include "tier/ops/tier_op_request.h"

namespace vekt::fs {
namespace {

using namespace std::chrono_literals;
using ferrygateway::FileTransferRequest;
using ferrygateway::FileTransferResponse;

const MiniCluster::Proc kTransfer(ProgramId::FERRYGatewayServer, ferrygateway::FileTransferProc);
const MiniCluster::Proc kTierGateway(ProgramId::ZIVUServer, zivu::VolumeTierGatewayProc);

// `ip` in place of the node's own: every address of the loopback network reaches it.
minicluster::VolumeTierRecord TierAt(const MiniCluster::Node& node, uint32_t ip = 0) {
  minicluster::VolumeTierRecord tier;
  GatewayInfo& gateway = *tier.mutable_gateway();
  gateway.set_gatewayid(static_cast<int64_t>(node.id));  // The binding checks the peer's id.
  IPAddress& address = *gateway.add_serveraddresses();
  address.set_host(static_cast<int32_t>(ip != 0 ? ip : node.ip));
  address.set_port(node.port);
  gateway.set_port(node.port);
  return tier;
}

// How the client names a node in its messages: "[127.0.0.5]:41000".
std::string Named(uint32_t ip, uint16_t port) {
  return "[" + IpAddr::FromIpv4(ip).toString() + "]:" + std::to_string(port);
}

size_t CountSleeps(const ManualClock& clock, size_t from, std::chrono::microseconds length) {
  const auto sleeps = clock.SkippedSleeps();
  size_t count = 0;
  for (size_t i = from; i < sleeps.size(); ++i) count += sleeps[i] == length;
  return count;
}

// A tiered volume "cold" at /cold served by the stand-in's gateway, with a file of three chunks.
class TierOpTest : public ::testing::Test {
 protected:
  TierOpTest() {
    clock.SkipSleeps();
    client.SoftMount();
    cluster.CreateVolume("cold", "/cold");
    SetattrMsg chunks;
    chunks.set_chunksize(1 << 16);
    cluster.MakeDir("/cold/d", chunks);
    cluster.Put("/cold/d/f", std::string(3 << 16, 'x'));
    volumeId = cluster.SetVolumeTier("cold", TierAt(gateway));
  }

  TierOpResult Run(int iop, bool blocking, bool verbose = false, const char* path = "/cold/d/f") {
    TierOpResult result;
    client->tierOps().TierOp({.name = path, .iop = iop, .verbose = verbose, .blocking = blocking},
                             &result);
    return result;
  }

  ManualClock clock;
  MiniCluster cluster;
  TestClient client{cluster};
  MiniCluster::Node gateway = cluster.StartGateway("gateway");
  uint32_t volumeId = 0;
};

// Every answer a gateway gives a request that does not wait: the status, the message, the errno
// that the file system reports, and whether the reported operation is written.
TEST_F(TierOpTest, NonBlockingAnswersMapToStatusMessageAndErrno) {
  const struct {
    ferrygateway::FileTransferStatus answer;
    int status;
    const char* message;
    int err;
  } kCases[] = {
      {ferrygateway::FILE_TRANSFER_SUCCESS, zivu::FTOS_SUCCESS, "File recall completed.", 0},
      {ferrygateway::FILE_TRANSFER_FAILURE, zivu::OP_FAIL, "File recall failed.", EIO},
      {ferrygateway::FILE_NOT_FOUND, zivu::INVALID_FILE, "File not found.", ENOENT},
      {ferrygateway::FILE_EMPTY, zivu::FILE_EMPTY, "File empty.", 0},
      {ferrygateway::FILE_TRANSFER_ABORTED, zivu::FTOS_ABORTED, "Transfer aborted.", EIO},
      {ferrygateway::FILE_TRANSFER_IN_PROGRESS, zivu::FTOS_TRANSFER_IN_PROGRESS,
       "File transfer in progress.", EEXIST},
      {ferrygateway::FILE_QUEUED, zivu::FTOS_REQ_QUEUED, "File transfer request queued.", EEXIST},
      {ferrygateway::FILE_JOB_NOT_AVAILABLE, zivu::FTOS_JOB_NOT_AVAILABLE,
       "File has no active transfer in progress.", ENOENT},
      {ferrygateway::FILE_ABORT_IN_PROGRESS, zivu::FTOS_ABORT_IN_PROGRESS,
       "File transfer being aborted.", EIO},
      {ferrygateway::FILE_MAX_PENDING_REACHED, zivu::OP_FAIL,
       "Gateway busy.  Please retry after some time.", EIO},
      {ferrygateway::FILE_PERMISSION_DENIED, zivu::FTOS_EPERM,
       "File transfer request permission denied.", EPERM},
      {ferrygateway::FILE_GW_NOT_READY, zivu::OP_FAIL,
       "Gateway busy.  Please retry after some time.", EIO},
      {ferrygateway::FILE_TRANSFER_ABORTED_SHARDED_VOLTASK, zivu::FTOS_ABORTED,
       "Transfer aborted due to pending volume tier task.", EIO},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    cluster.ClearRules();
    cluster.On(kTransfer).Answer<FileTransferRequest, FileTransferResponse>(
        [&c](const FileTransferRequest&, FileTransferResponse& reply) {
          reply.set_status(0);
          reply.set_transferstatus(c.answer);
          reply.set_opcode(ferrygateway::RECALL);
        });
    const TierOpResult result = Run(zivu::FILE_OFFLOAD, false);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.retMsg, c.message);
    EXPECT_EQ(ZivuTransferStatusToErrno(result.status), c.err);
    EXPECT_TRUE(result.respValid);
    EXPECT_EQ(result.resp.transferstatus(), c.answer);
    // The gateway's own word on the operation, except where it refused to say.
    const bool reported = c.answer != ferrygateway::FILE_JOB_NOT_AVAILABLE &&
                          c.answer != ferrygateway::FILE_PERMISSION_DENIED;
    EXPECT_EQ(result.retOpcode, reported ? zivu::FILE_RECALL : 0);
    EXPECT_EQ(result.gw, Named(gateway.ip, gateway.port));
  }
  // A status this client does not know (status 0, transfer status 15): a failure without text,
  // not the success that the field's default would say.
  cluster.ClearRules();
  cluster.On(kTransfer).AnswerBytes([](const auto&) { return std::string("\x28\x00\x10\x0f", 4); });
  const TierOpResult unknown = Run(zivu::FILE_OFFLOAD, false);
  EXPECT_EQ(unknown.status, zivu::OP_FAIL);
  EXPECT_EQ(unknown.retMsg, "");
  EXPECT_EQ(ZivuTransferStatusToErrno(zivu::NO_LOCAL_DATA), 0);
  EXPECT_EQ(ZivuTransferStatusToErrno(15), 0);
}

// The stand-in's job machine: a blocking offload is queued, polled every 5 s while it runs, and
// ends completed; the request names the file, its volume and no transfer id.
TEST_F(TierOpTest, BlockingOffloadPollsTheQueuedJobToItsEnd) {
  testing::internal::CaptureStdout();
  const TierOpResult result = Run(zivu::FILE_OFFLOAD, true, /*verbose=*/true);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result.status, zivu::FTOS_SUCCESS);
  EXPECT_EQ(result.retMsg, "File offload completed.");
  EXPECT_TRUE(result.respValid);
  EXPECT_EQ(result.retOpcode, zivu::FILE_OFFLOAD);
  // The answer that named the transfer, not a poll's.
  EXPECT_EQ(result.resp.transferstatus(), ferrygateway::FILE_QUEUED);
  ASSERT_TRUE(result.resp.has_ftid());
  EXPECT_EQ(result.resp.ftid().shahash_size(), 2);

  const auto requests = cluster.Requests<FileTransferRequest>(kTransfer);
  ASSERT_EQ(requests.size(), 5u) << "the request, a start and three fids";
  EXPECT_FALSE(requests[0].has_ftid());
  EXPECT_EQ(requests[0].filepath(), "/cold/d/f");
  EXPECT_EQ(requests[0].primaryfid().cinum(), cluster.Stat("/cold/d/f").fid.cinum());
  EXPECT_EQ(requests[0].volid(), volumeId);
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].opcode(), ferrygateway::STATUS);
    EXPECT_TRUE(requests[i].isblockingreq());
    EXPECT_EQ(requests[i].ftid().uniq(), result.resp.ftid().uniq());
  }
  EXPECT_EQ(CountSleeps(clock, 0, 5s), 4u);
  EXPECT_NE(out.find("Using gateway " + Named(gateway.ip, gateway.port)), std::string::npos) << out;
  EXPECT_NE(out.find("fids scheduled: 3 ; fids completed: 3 ; fids failed: 0\n"),
            std::string::npos);
  EXPECT_NE(out.find("File offload completed.\n"), std::string::npos);

  // The job is over, and a question about it is told so in the words of its operation.
  const TierOpResult status = Run(zivu::FILE_TIEROP_STATUS, false);
  EXPECT_EQ(status.status, zivu::FTOS_SUCCESS);
  EXPECT_EQ(status.retMsg, "File offload completed.");
}

// A transfer that stays in progress is given up after the poll limit, whatever its counts do
// without verbose; with verbose each change of the counts starts the count again.
TEST_F(TierOpTest, BlockingTransferEndsAtThePollLimit) {
  int completed = 0;
  cluster.On(kTransfer)
      .If<FileTransferRequest>([](const auto& r) { return r.opcode() == ferrygateway::STATUS; })
      .Answer<FileTransferRequest, FileTransferResponse>(
          [&completed](const FileTransferRequest&, FileTransferResponse& reply) {
            reply.set_status(0);
            // Past the table's rows, which count toward the limit as those in progress do.
            reply.set_transferstatus(completed < 5 ? ferrygateway::FILE_TRANSFER_IN_PROGRESS
                                                   : ferrygateway::FILE_GW_NOT_READY);
            completed = std::min(completed + 1, 10);
            reply.mutable_stats()->set_completedfids(completed);
          });
  TierOpResult result = Run(zivu::FILE_RECALL, true);
  EXPECT_EQ(result.status, zivu::OP_TIMEOUT);
  EXPECT_EQ(result.retMsg, "Gateway taking too long.");
  EXPECT_FALSE(result.respValid);
  const size_t polls = cluster.Count(kTransfer) - 1;
  EXPECT_EQ(polls, 721u) << "3600 / 5 polls, and the one that passes the limit";
  EXPECT_EQ(CountSleeps(clock, 0, 5s), 721u);

  // Verbose: the first ten polls each move the count, so the limit is counted from the tenth.
  cluster.Put("/cold/d/g", "y");
  cluster.ClearCalls();
  completed = 0;
  testing::internal::CaptureStdout();
  result = Run(zivu::FILE_RECALL, true, /*verbose=*/true, "/cold/d/g");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(result.status, zivu::OP_TIMEOUT);
  EXPECT_EQ(cluster.Count(kTransfer) - 1, 10u + 721u);
}

// Lost connections: a gateway that no longer serves the volume sends the client back to ZIVU,
// which names the same gateway (the transfer ends) or another one (it is sent again there).
TEST_F(TierOpTest, LostGatewayEndsOrRebinds) {
  // ZIVU's first answer names the old gateway, which the volume has left for the new one, at
  // another address than the cluster's.
  const MiniCluster::Node moved = cluster.StartGateway("moved");
  const uint32_t elsewhere = gateway.ip + 1;
  cluster.SetVolumeTier("cold", TierAt(moved, elsewhere));
  cluster.On(kTierGateway)
      .Once()
      .EditReply<zivu::VolumeTierGatewayResponse>([this](zivu::VolumeTierGatewayResponse& reply) {
        *reply.mutable_gatewayinfo() = TierAt(gateway).gateway();
      });
  TierOpResult result = Run(zivu::FILE_OFFLOAD, false);
  EXPECT_EQ(result.status, zivu::FTOS_REQ_QUEUED);
  EXPECT_EQ(cluster.Calls(kTransfer).front().node, "gateway");
  EXPECT_EQ(cluster.Calls(kTransfer).back().node, "moved");
  EXPECT_EQ(result.gw, Named(elsewhere, moved.port));
  EXPECT_EQ(CountSleeps(clock, 0, 30s), 1u);
  EXPECT_EQ(cluster.Count(kTierGateway), 2u);

  // ZIVU keeps naming the gateway that answers it does not serve the volume.
  cluster.ClearCalls();
  cluster.On(kTransfer).Answer<FileTransferRequest, FileTransferResponse>(
      [](const FileTransferRequest&, FileTransferResponse& reply) {
        reply.set_status(0);
        reply.set_transferstatus(ferrygateway::FILE_VOL_NOT_ASSIGNED);
      });
  result = Run(zivu::FILE_ABORT, false);
  EXPECT_EQ(result.status, zivu::NO_GATEWAY);
  EXPECT_EQ(result.retMsg, "Lost connection to gateway.");
  EXPECT_EQ(cluster.Count(kTransfer), 1u);

  // And ZIVU no longer names any.
  cluster.SetVolumeTier("cold", {});
  result = Run(zivu::FILE_ABORT, false);
  EXPECT_EQ(result.status, zivu::NO_GATEWAY);
  EXPECT_EQ(result.retMsg, "Volume is not a tiered volume.");
}

// A busy gateway is waited out 10 s at a time, 21 times in the client's life.
TEST_F(TierOpTest, BusyGatewayIsWaitedForTwentyOneTimesPerClient) {
  cluster.On(kTransfer).Answer<FileTransferRequest, FileTransferResponse>(
      [](const FileTransferRequest&, FileTransferResponse& reply) {
        reply.set_status(0);
        reply.set_transferstatus(ferrygateway::FILE_GW_NOT_READY);
      });
  TierOpResult result = Run(zivu::FILE_OFFLOAD, true);
  EXPECT_EQ(result.status, zivu::OP_FAIL);
  EXPECT_EQ(result.retMsg, "Gateway busy.  Please retry after some time.");
  EXPECT_EQ(cluster.Count(kTransfer), 22u);
  EXPECT_EQ(CountSleeps(clock, 0, 10s), 21u);
  const size_t sleeps = clock.SkippedSleeps().size();
  cluster.ClearCalls();
  result = Run(zivu::FILE_RECALL, true);
  EXPECT_EQ(result.status, zivu::OP_FAIL);
  EXPECT_EQ(cluster.Count(kTransfer), 1u);
  EXPECT_EQ(clock.SkippedSleeps().size(), sleeps);
}

// The request goes as the calling thread's user, whom the gateway lets touch only their own
// files' transfers.
TEST_F(TierOpTest, AnotherUsersTransferIsRefused) {
  ASSERT_EQ(Run(zivu::FILE_OFFLOAD, false).status, zivu::FTOS_REQ_QUEUED);
  const ScopedUser other(UserInfo{.uid = 1000, .egid = 1000, .gids = {1000}});
  for (const int iop : {zivu::FILE_RECALL, zivu::FILE_TIEROP_STATUS}) {
    SCOPED_TRACE(iop);
    const TierOpResult result = Run(iop, false);
    EXPECT_EQ(result.status, zivu::FTOS_EPERM);
    EXPECT_EQ(result.retMsg, "File transfer request permission denied.");
    EXPECT_EQ(result.retOpcode, 0) << "not written for a refusal";
  }
  EXPECT_EQ(cluster.Requests<FileTransferRequest>(kTransfer).back().creds().uid(), 1000u);
}

// A snapshot's container names the volume it was taken of, whose gateway is asked.
TEST_F(TierOpTest, TheReadWriteVolumeOfAContainerIsAsked) {
  ASSERT_EQ(Run(zivu::FILE_OFFLOAD, false).status, zivu::FTOS_REQ_QUEUED);
  cluster.ClearCalls();
  cluster.On(zivu::ContainerLookupProc)
      .Once()
      .EditReply<zivu::ContainerLookupResponse>([](zivu::ContainerLookupResponse& reply) {
        reply.mutable_containers(0)->set_rwvolumeid(4242);
      });
  const TierOpResult result = Run(zivu::FILE_TIEROP_STATUS, false);
  EXPECT_EQ(result.status, zivu::NO_GATEWAY);
  EXPECT_EQ(result.retMsg, "Unable to determine gateway info.") << "ZIVU has no volume 4242";
  const auto asked = cluster.Requests<zivu::VolumeTierGatewayRequest>(kTierGateway);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].volumeid(), 4242);
}

// What fails before any gateway is asked, and an operation that is none.
TEST_F(TierOpTest, RefusalsBeforeTheGateway) {
  cluster.Put("/plain", "x");
  testing::internal::CaptureStderr();
  const struct {
    const char* path;
    int iop;
    int status;
    const char* message;
  } kCases[] = {
      {"/cold/d", zivu::FILE_OFFLOAD, zivu::INVALID_FILE,
       "Operation supported on regular files only"},
      {"/cold/missing", zivu::FILE_RECALL, zivu::INVALID_FILE,
       "Tierfile transfer failed, No such file or directory"},
      {"/plain", zivu::FILE_OFFLOAD, zivu::NO_GATEWAY, "Volume is not a tiered volume."},
      {"/cold/d/f", 9, zivu::FTOS_SUCCESS, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    const TierOpResult result = Run(c.iop, false, /*verbose=*/true, c.path);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.retMsg, c.message);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Operation supported on regular files only\n"), std::string::npos);
  EXPECT_NE(err.find("Volume is not a tiered volume.\n"), std::string::npos);
  EXPECT_EQ(cluster.Count(kTransfer), 0u);
}

TEST(TierOps, PollIntervalBySize) {
  EXPECT_EQ(TierOps::PollInterval(8388608), 5);
  EXPECT_EQ(TierOps::PollInterval(8388609), 10);
  EXPECT_EQ(TierOps::PollInterval(167772160), 10);
  EXPECT_EQ(TierOps::PollInterval(167772161), 30);
}

}  // namespace
}  // namespace vekt::fs
