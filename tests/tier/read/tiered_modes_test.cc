// What each driver's fallbacks read again after the first strategy failed, and what a read that
// gives nothing writes to the log.
#include <gtest/gtest.h>
#include <sys/uio.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "file/data/read_args.h"
#include "file/inode/inode_ref.h"
#include "proto/fileserver.pb.h"
#include "tests/support/trace_capture.h"
#include "tests/tier/read/tiered_drivers.h"
#include "trace/gtrace.h"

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

// A read that rightly gives nothing, an empty one or one whose lookup finds the end of the file,
// is no failure and writes no error line; one that fails writes it.
TEST_P(TieredModes, OnlyAFailedReadWritesTheErrorLine) {
  clock.SkipSleeps();
  const std::string kLine = "TieredReadDone Failed";
  const InodeRef inode = MakeFile("ends", 2 * kChunk);
  ASSERT_TRUE(inode);
  // The file's second chunk goes, which the inode, read before, does not know.
  SetattrMsg cut;
  cut.set_size64(kChunk);
  cluster.SetAttr(root_ + "ends", cut);
  ASSERT_EQ(inode->fileSize(), 2 * kChunk);
  const struct {
    const char* name;
    uint64_t offset;
    uint32_t length;
    std::function<void()> fault;
    int result;
    bool eof;
  } kCases[] = {
      {"an empty request", 100, 0, [] {}, 0, false},
      {"the end found by the lookup", kChunk + 100, 1000, [] {}, 0, true},
      {"no strategy reads", 100, 1000,
       [this] {
         cluster.On(kRead).If(StripeletRead()).Fail(EIO);
         cluster.On(kGatewayRead).Fail(EIO);
       },
       -EIO, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    c.fault();
    std::string traced;
    std::string got(c.length, '\0');
    iovec iov{got.data(), got.size()};
    bool eof = false;
    const ReadArgs args{.inode = inode.get(),
                        .startOff = c.offset,
                        .reqLength = c.length,
                        .iov = {&iov, 1},
                        .eofp = &eof};
    {
      TraceCapture trace;
      EXPECT_EQ(ReadWith(args), c.result);
      traced = trace.Take();
    }
    EXPECT_EQ(eof, c.eof);
    EXPECT_EQ(traced.find(kLine) != std::string::npos, c.result < 0) << traced;
    cluster.ClearRules();
  }
}

INSTANTIATE_TEST_SUITE_P(BothDrivers, TieredModes, testing::Bool(),
                         [](const auto& info) { return info.param ? "Async" : "Blocking"; });

}  // namespace
}  // namespace vekt::fs
