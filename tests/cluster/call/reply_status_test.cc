/*
 * Checks how raw reply bytes and bare program and procedure numbers are interpreted, with no
 * cluster running. Replies are serialized from real messages, then passed as bytes to the reader
 * for their program, which returns either the status found inside or an error of its own. The
 * other tests cover the classifications made from the numbers alone: which requests are updates
 * and which need the master.
 */
#include "cluster/call/reply_status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "cluster/call/zivu_comms.h"
#include "proto/fileserver.pb.h"
#include "proto/policyserver.pb.h"
#include "proto/zivu.pb.h"
#include "proto/zsistatus.pb.h"

namespace vekt::fs {
namespace {

// The span only borrows the text, so the string must outlive its use; in the loop below each case
// keeps its own reply.
std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Works for any message with a status field; the other fields stay unset.
template <typename Reply>
std::string WithStatus(int status) {
  Reply reply;
  reply.set_status(status);
  return reply.SerializeAsString();
}

TEST(ReplyStatus, IsReadByProgramAndProcedure) {
  const std::string stale = WithStatus<GetattrResponse>(ESTALE);
  const std::string busy = WithStatus<zivu::ContainerLookupResponse>(ESRCH);
  const std::string garbage = "\xff\xff\xff";
  OLTRefreshStatsResponse refreshed;
  refreshed.set_status(EAGAIN);
  refreshed.mutable_bucketstats();
  // The expected status mixes two sources: ESTALE or ESRCH is carried by the reply, while EPROTO
  // means the bytes did not parse and EPROTONOSUPPORT that the pair of numbers has no known reply.
  // The same stale bytes thus give ESTALE for GetattrProc but EPROTONOSUPPORT for SetattrProc.
  struct Case {
    uint16_t prog, proc;
    std::string reply;
    int status;
  } cases[] = {
      {28, GetattrProc, stale, ESTALE},
      {28, GetattrProc, stale.substr(0, 1), EPROTO},
      {28, SetattrProc, stale, EPROTONOSUPPORT},
      {35, 124, stale, ESTALE},  // Any message whose status is field 1.
      {35, 124, refreshed.SerializeAsString(), EAGAIN},
      {37, GetattrProc, stale, EPROTONOSUPPORT},
      {2345, zivu::ContainerLookupProc, busy, ESRCH},
      {2345, zivu::ContainerLookupProc, garbage, EPROTO},
      {2345, zivu::ContainerLookupProc, "", 0},
      {2346, zivu::ContainerLookupProc, busy, EPROTONOSUPPORT},
      {6001, 107, busy, ESRCH},
      {6001, 106, busy, EPROTONOSUPPORT},
      {5001, GetCompositePolicyIdProc, WithStatus<GetCompositePolicyIdResponse>(EROFS), EROFS},
      {5001, GetCompositePolicyIdListProc, busy, EPROTONOSUPPORT},
  };
  for (const Case& c : cases) {
    // A case for any program number not named here goes to the ZivuCommManager reader, so a new
    // file server program must be added to this condition.
    const int status = c.prog == 28 || c.prog == 35 || c.prog == 37
                           ? FileServerReplyStatus(c.prog, c.proc, Bytes(c.reply))
                           : ZivuCommManager::GetStatus(c.prog, c.proc, Bytes(c.reply));
    EXPECT_EQ(status, c.status) << c.prog << "." << c.proc;
  }
}

TEST(ReplyStatus, OnlyTheListedRawRequestsAreUpdates) {
  for (const int proc : {12, 15, 407, 408, 410, 411}) {
    EXPECT_TRUE(IsFileServerUpdateOp(28, proc)) << proc;
  }
  // Neighbours of the listed numbers: 409 lies between 408 and 410 yet is no update, so a plain
  // range check from 407 to 411 would fail here.
  for (const int proc : {11, 13, 2, 406, 409, 412}) {
    EXPECT_FALSE(IsFileServerUpdateOp(28, proc)) << proc;
  }
  EXPECT_TRUE(IsFileServerUpdateOp(35, 124));
  EXPECT_FALSE(IsFileServerUpdateOp(35, 1));
  // Procedure 12 is an update under program 28, so the program must match too.
  EXPECT_FALSE(IsFileServerUpdateOp(38, 12));
}

TEST(ReplyStatus, OnlyZivuProceduresOfTheMasterNeedIt) {
  EXPECT_TRUE(ZivuCommManager::NeedsMasterForProc(2345, zivu::ClusterInfoProc));
  EXPECT_TRUE(ZivuCommManager::NeedsMasterForProc(2345, zivu::ContainerAssignProc));
  EXPECT_FALSE(ZivuCommManager::NeedsMasterForProc(2345, zivu::ContainerLookupProc));
  // The same procedure number needed the master under 2345; under another program it does not.
  EXPECT_FALSE(ZivuCommManager::NeedsMasterForProc(5001, zivu::ClusterInfoProc));
}

}  // namespace
}  // namespace vekt::fs
