/*
 * Checks the small records that travel with RDMA work: the error header made from a request's
 * header, the reset of a sub work area and the text of the debug dumps. The header is edited in
 * place and in network byte order, so the test converts on the way in and out. The reset test
 * dirties a record first and then compares what was cleared with what was kept. The dump test
 * turns on Debug tracing, prints a filled work area and a scatter-gather list, and searches the
 * captured text.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <infiniband/verbs.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "rdma/work/error_header.h"
#include "rdma/work/work_areas.h"
#include "rdma/work/work_dump.h"
#include "tests/support/trace_capture.h"

namespace vekt::fs {
namespace {

// Prints an address as bare hex digits without 0x, to match the dumps.
std::string Hex(const void* pointer) {
  char text[32];
  snprintf(text, sizeof(text), "%llx",
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointer)));
  return text;
}

TEST(ErrorHeader, RewritesTypeAndCodeAndKeepsTheRequestsWords) {
  for (const rpcrdma_errcode code : {RDMA_ERR_BADHEADER, RDMA_ERR_VERS}) {
    // Built anew for each code because the encoder overwrites it. The body starts as 7, 8, 9: the
    // code replaces the 7, and a version error also replaces 8 and 9 with 1 and 1.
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
  // Four header words and three body words of 4 bytes, with no padding.
  static_assert(sizeof(rdma_msg) == 28);
}

TEST(WorkRecords, ResetsKeepWhatThePosterOwns) {
  RdmaSubWA piece;
  // A nonzero pattern, so that any byte Init fails to clear shows up in the comparison with a
  // zeroed request.
  memset(&piece.wr, 0xab, sizeof(piece.wr));
  // The cmId is a made-up address that is compared but never followed.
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

TEST(WorkRecords, DumpsShowTheIovecsAndTheScatterGatherList) {
  TraceCapture trace;
  GT().SetLevel(Module::RDMA, TraceLevel::Debug);
  char bytes[16];
  iovec reply[2] = {{bytes, 4}, {bytes + 4, 12}};
  auto* wa = new RdmaWA();
  wa->Init();
  wa->isRdmaOnc = true;
  wa->replyRdmaHSize = 68;
  wa->opType = PostSend;
  wa->inIov = reply;
  wa->iovLen = 2;
  // Starts at the second iovec, so the same base shows up as iovec 1 and as data_iovec 0.
  wa->dataInIov = reply + 1;
  wa->dataIovLen = 1;
  PrintRdmaWA(wa);
  ibv_sge sg[1] = {{.addr = 0x1000, .length = 68, .lkey = 9}};
  DumpSgList(sg, 1);
  const std::string text = trace.Take();
  for (const std::string& line :
       {std::string("isRdmaOnc:1, isWriteChunk:0, isReplyChunk:0, isReadChunk:0, "
                    "recvRdmaHSize:0, replyRdmaHSize:68, replyNfsHSize:0, type:9, svdErr:0"),
        "iovec:1, base:" + Hex(bytes + 4) + ", len:12", "data_iovec:0, base:" + Hex(bytes + 4),
        std::string("Sg addr[0]:1000, length:68, lkey:9")}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // With iovLen 2 the dump must stop after index 1.
  EXPECT_EQ(text.find("iovec:2"), std::string::npos);
  delete wa;
}

}  // namespace
}  // namespace vekt::fs
