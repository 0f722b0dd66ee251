// Both ends of every other test share these definitions, so only fixed bytes can show a change.
#include <gtest/gtest.h>

#include "proto/fileserver.pb.h"
#include "proto/rpcheader.pb.h"

namespace vekt::fs {
namespace {

std::string Hex(const google::protobuf::MessageLite& message) {
  std::string text;
  for (const unsigned char byte : message.SerializeAsString()) {
    // High half of the byte first, so the text reads in wire order.
    text += {"0123456789abcdef"[byte >> 4], "0123456789abcdef"[byte & 15]};
  }
  return text;
}

TEST(Wire, AnAddressIsSignedInOneMessageAndUnsignedInTheOther) {
  IpAddrMsg general;
  // This is 192.168.1.1. Unsigned, it takes a five-byte varint.
  general.mutable_ipv4()->set_addr(0xc0a80101);
  EXPECT_EQ(Hex(general), "0a06088182a0850c");
  IPAddress server;
  // The same bits as a negative int32 are sign-extended to 64 bits, which makes a ten-byte varint.
  server.set_host(static_cast<int32_t>(0xc0a80101));
  EXPECT_EQ(Hex(server), "088182a085fcffffffff01");
}

TEST(Wire, TheRpcHeaderHasFixedWidthEpochAndProcedure) {
  RpcHeader header;
  header.set_version(1);
  header.set_epoch(7);
  // The shift binds before the or, so the program is in the upper half: 0x001c0015 is program 28,
  // procedure 21, sent low byte first.
  header.set_program_proc(FileServerProgramId << 16 | PathWalkPlusProc);
  header.set_sequence(300);
  header.set_callid(2);
  header.set_request(true);
  EXPECT_EQ(Hex(header),
            "0801"
            "1507000000"
            "1d15001c00"
            "20ac02"
            "2802"
            "3001");
}

TEST(Wire, RepeatedNumbersAreUnpackedExceptRdmaPorts) {
  Server server;
  // Unpacked, each port repeats its tag 70; packed, one tag aa01 and a length of 2 precede both.
  for (const int port : {5, 6}) {
    server.add_secondaryports(port);
    server.add_rdmaports(port);
  }
  EXPECT_EQ(Hex(server),
            "70057006"
            "aa01020506");
}

TEST(Wire, AnEmptyMessageCarriesWhatItDoesNotKnow) {
  Server server;
  // Field 8 holds two bytes, a field 1 with value 9. The inner message does not define that field,
  // yet must keep it and write it back.
  ASSERT_TRUE(server.ParseFromString("\x42\x02\x08\x09"));
  EXPECT_TRUE(server.has_spinfo());
  EXPECT_EQ(Hex(server), "42020809");
}

}  // namespace
}  // namespace vekt::fs
