#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "rdma/work/error_header.h"
#include "rdma/work/work_areas.h"

namespace vekt::fs {
namespace {

TEST(ErrorHeader, RewritesTypeAndCodeAndKeepsTheRequestsWords) {
  for (const rpcrdma_errcode code : {RDMA_ERR_BADHEADER, RDMA_ERR_VERS}) {
    rdma_msg msg{
        htonl(0x1234), htonl(1), htonl(128), htonl(RDMA_MSG), {htonl(7), htonl(8), htonl(9)}};
    EXPECT_EQ(xdr_rdma_encode_error(&msg, code), &msg);
    EXPECT_EQ(ntohl(msg.rdma_xid), 0x1234u);
    EXPECT_EQ(ntohl(msg.rdma_vers), 1u);
    EXPECT_EQ(ntohl(msg.rdma_credit), 128u);
    EXPECT_EQ(ntohl(msg.rdma_type), 4u);
    EXPECT_EQ(ntohl(msg.rdma_body[0]), static_cast<uint32_t>(code));
    const bool version = code == RDMA_ERR_VERS;
    EXPECT_EQ(ntohl(msg.rdma_body[1]), version ? 1u : 8u);
    EXPECT_EQ(ntohl(msg.rdma_body[2]), version ? 1u : 9u);
  }
  static_assert(sizeof(rdma_msg) == 28);
}

TEST(WorkRecords, ResetsKeepWhatThePosterOwns) {
  RdmaSubWA piece;
  memset(&piece.wr, 0xab, sizeof(piece.wr));
  piece.wrId = {.wrIdType = RdmaSubWa,
                .ptr = &piece,
                .startTime = 55,
                .cmId = reinterpret_cast<rdma_cm_id*>(0x10)};
  piece.numBytes = 4096;
  piece.Init();
  const ibv_send_wr zero{};
  EXPECT_EQ(memcmp(&piece.wr, &zero, sizeof(zero)), 0);
  EXPECT_EQ(piece.wrId.wrIdType, RdmaNone);
  EXPECT_EQ(piece.wrId.ptr, nullptr);
  EXPECT_EQ(piece.wrId.startTime, 55u);
  EXPECT_EQ(piece.wrId.cmId, reinterpret_cast<rdma_cm_id*>(0x10));
  EXPECT_EQ(piece.numBytes, 4096u);
}

}  // namespace
}  // namespace vekt::fs
