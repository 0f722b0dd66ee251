// What a node tells of a call from its request's bytes alone, against what the request asks for.
#include "minicluster/node/call_kinds.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "proto/common.pb.h"
#include "proto/ferrygateway.pb.h"

namespace vekt::fs::minicluster {
namespace {

using ferrygateway::VcdDataReadRequest;

bool RunsLong(std::string bytes) {
  std::vector<uint8_t> message(bytes.begin(), bytes.end());
  IncomingCall call;
  call.programId = FERRYGatewayServerProgramId;
  call.procedureId = ferrygateway::VcdDataReadProc;
  call.msg = message;
  return MayRunLong(call);
}

VcdDataReadRequest ByObject(uint32_t length) {
  VcdDataReadRequest request;
  request.set_objtoken("object");
  request.set_objoffset(4096);
  request.set_objlen(length);
  return request;
}

VcdDataReadRequest ByVcds(std::initializer_list<uint32_t> lengths) {
  VcdDataReadRequest request;
  request.set_vcdlocationtoken("location");
  for (const uint32_t length : lengths) {
    request.add_lvcdids();
    request.add_vcdoffset(0);
    request.add_vcdlen(length);
  }
  return request;
}

// A gateway's read holds the RPC thread only while it reads no more than a file server's read
// may: by the object's length in the object form, by the VCD ranges' in both VCD forms.
TEST(CallKinds, AGatewayReadRunsLongByTheBytesItReads) {
  constexpr uint32_t kBound = 256 << 10;
  VcdDataReadRequest oneVcd = ByVcds({kBound + 1});
  oneVcd.add_fid();
  oneVcd.add_offset(0);
  VcdDataReadRequest objectOverVcds = ByObject(4096);
  objectOverVcds.set_vcdlocationtoken("location");
  objectOverVcds.add_vcdlen(8 << 20);
  const struct {
    const char* what;
    VcdDataReadRequest request;
    bool runsLong;
  } kCases[] = {
      {"an object's bound", ByObject(kBound), false},
      {"past an object's bound", ByObject(kBound + 1), true},
      {"VCD ranges within the bound together", ByVcds({kBound / 2, kBound / 2}), false},
      {"VCD ranges past the bound together", ByVcds({kBound / 2, kBound / 2, 1}), true},
      {"one VCD of a file past the bound", oneVcd, true},
      {"an object token over VCD lengths", objectOverVcds, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RunsLong(c.request.SerializeAsString()), c.runsLong);
  }

  // The packed form of the VCD lengths, which a parse takes too.
  const std::string location = ByVcds({}).SerializeAsString();
  std::string packed;
  for (int i = 0; i < 3; ++i) packed += std::string("\x80\x80\x04", 3);  // 64 KiB each
  const std::string field =
      std::string(1, static_cast<char>(11 << 3 | 2)) + static_cast<char>(packed.size()) + packed;
  VcdDataReadRequest parsed;
  ASSERT_TRUE(parsed.ParseFromString(location + field + field));
  ASSERT_EQ(parsed.vcdlen_size(), 6);
  EXPECT_FALSE(RunsLong(location + field));
  EXPECT_TRUE(RunsLong(location + field + field));
  EXPECT_FALSE(RunsLong(location + field.substr(0, field.size() - 1)));  // Does not read.
}

}  // namespace
}  // namespace vekt::fs::minicluster
