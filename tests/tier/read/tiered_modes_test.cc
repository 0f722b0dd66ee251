// What each driver's fallbacks read again after the first strategy failed.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "file/inode/inode_ref.h"
#include "proto/fileserver.pb.h"
#include "tests/tier/read/tiered_drivers.h"

namespace vekt::fs {
namespace {

class TieredModes : public TieredDrivers {};

// A piece whose clusters lie in two stripelets, the second of which fails: the fallbacks of the
// asynchronous reader read that stripelet's tokens alone, from the backend with checksums and
// then through the gateway, while the blocking reader reads the whole piece again in each.
TEST_P(TieredModes, FallbacksReadAgainWhatEachDriverSays) {
  clock.SkipSleeps();
  UseChunks(64 << 20);
  const struct {
    const char* name;
    std::function<void(TieredModes&, const FidMsg& second)> fault;
    size_t stripeletReads[2];  // Blocking, asynchronous.
    size_t gatewayReads[2];
  } kCases[] = {
      // The backend with checksums fails again, so the gateway reads.
      {"a stripelet that cannot be read",
       [](TieredModes& t, const FidMsg& second) {
         t.cluster.On(kRead).If(t.ReadOf(second)).Fail(EIO);
       },
       {4, 3},
       {2, 1}},
      // A block whose checksum fails, read again from the backend with checksums.
      {"a damaged block",
       [](TieredModes& t, const FidMsg& second) {
         t.cluster.On(kRead).If(t.ReadOf(second)).Once().DamageData();
       },
       {4, 3},
       {0, 0}},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const InodeRef inode = MakeFile("modes" + std::to_string(n++), 2 << 20);
    ASSERT_TRUE(inode);
    // Four clusters, of which the last is past the first stripelet's end (the file's first 64 KiB
    // are not in the stripelets).
    const uint64_t offset = (1 << 20) - 2 * kCluster;
    const uint32_t length = 4 * kCluster;
    std::string got;
    cluster.ClearCalls();
    ASSERT_EQ(Read(*inode, offset, length, &got), static_cast<int>(length));
    const std::vector<FidMsg> read = StripeletsRead();
    ASSERT_EQ(read.size(), 2u) << "one read of each stripelet";
    ASSERT_NE(read[0].cinum(), read[1].cinum());

    c.fault(*this, read[1]);
    cluster.ClearCalls();
    EXPECT_EQ(Read(*inode, offset, length, &got), static_cast<int>(length));
    EXPECT_TRUE(got == bytes.substr(offset, length)) << "other bytes than were written";
    EXPECT_EQ(StripeletsRead().size(), c.stripeletReads[async()]) << "stripelet reads";
    EXPECT_EQ(cluster.Count(kGatewayRead), c.gatewayReads[async()]) << "gateway reads";
    cluster.ClearRules();
  }
}

INSTANTIATE_TEST_SUITE_P(BothDrivers, TieredModes, testing::Bool(),
                         [](const auto& info) { return info.param ? "Async" : "Blocking"; });

}  // namespace
}  // namespace vekt::fs
