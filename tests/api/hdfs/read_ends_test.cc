#include <fcntl.h>
#include <gmock/gmock.h>
#include <vekt/hdfs.h>

#include <cstdint>
#include <string>

#include "minicluster/fixture/mini_cluster.h"

namespace vekt::fs {
namespace {

constexpr tSize kReadLength = 8 << 20;  // Past the end of each file.

std::string Noise(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed;
  for (char& byte : bytes) {
    state = state * 1664525 + 1013904223;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

struct Layout {
  const char* name;
  tSize chunkSize;  // 0 for the configured one.
  size_t size;      // What the first client reads whole.
  size_t appended;  // What the second client then appends.
};

std::ostream& operator<<(std::ostream& out, const Layout& layout) { return out << layout.name; }

// Client A holds a file while client B, another instance of the same process, appends to it and
// closes. Each read of A ends at the size that its handle holds for the file, with every byte up to
// it: the old size until an open brings the new one, never within the bytes that B added.
class ReadEnds : public testing::TestWithParam<Layout> {
 protected:
  ~ReadEnds() override {
    for (hdfsFS fs : {a, b}) EXPECT_EQ(hdfsDisconnect(fs), 0);
  }

  void Write(int flags, const std::string& bytes, tSize chunkSize = 0) {
    hdfsFile out = hdfsOpenFile(b, "/f", flags, 0, 0, chunkSize);
    ASSERT_NE(out, nullptr) << "errno " << errno;
    EXPECT_EQ(hdfsWrite(b, out, bytes.data(), static_cast<tSize>(bytes.size())), bytes.size());
    ASSERT_EQ(hdfsCloseFile(b, out), 0);
  }

  // What one call returns from `position`, by hdfsPread or by hdfsSeek and hdfsRead, or "error N".
  std::string ReadAt(hdfsFile file, bool positional, uint64_t position) {
    std::string bytes(kReadLength, '?');
    const auto at = static_cast<tOffset>(position);
    if (!positional && hdfsSeek(a, file, at) != 0) return "seek failed";
    const tSize count = positional ? hdfsPread(a, file, at, bytes.data(), kReadLength)
                                   : hdfsRead(a, file, bytes.data(), kReadLength);
    return count < 0 ? "error " + std::to_string(errno) : bytes.substr(0, count);
  }

  MiniCluster cluster;
  hdfsFS a = hdfsConnectNewInstance("default", 0);
  hdfsFS b = hdfsConnectNewInstance("default", 0);
};

INSTANTIATE_TEST_SUITE_P(Layouts, ReadEnds,
                         testing::Values(Layout{"Plain", 0, 1'500'000, 200'001},
                                         Layout{"Chunks64KiB", 64 << 10, 4'599'865, 200'001}),
                         testing::PrintToStringParamName());

TEST_P(ReadEnds, AtASizeTheHandleHoldsWhileAnotherClientAppends) {
  const Layout& layout = GetParam();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const std::string whole = Noise(layout.size + layout.appended, 7);
  const std::string before = whole.substr(0, layout.size);
  Write(O_WRONLY | O_CREAT, before, layout.chunkSize);
  ASSERT_EQ(cluster.Stat("/f").attr.chunksize() == 64 << 10, layout.chunkSize != 0);

  hdfsFile kept = hdfsOpenFile(a, "/f", O_RDONLY, 0, 0, 0);
  ASSERT_NE(kept, nullptr);
  std::string read;
  for (std::string piece; !(piece = ReadAt(kept, false, read.size())).empty();) read += piece;
  ASSERT_TRUE(read == before) << read.size() << " bytes";

  Write(O_WRONLY | O_APPEND, whole.substr(layout.size));
  // Each read of `file` ends at `held`, with every byte up to it, and the handle still holds that.
  const auto expectReads = [&](const char* handle, hdfsFile file, size_t held) {
    for (const bool positional : {true, false}) {
      SCOPED_TRACE(testing::Message() << handle << " handle, " << (positional ? "pread" : "read"));
      EXPECT_EQ(hdfsAvailable(a, file), held);
      const std::string all = ReadAt(file, positional, 0);
      EXPECT_EQ(all.size(), held);
      EXPECT_TRUE(all == whole.substr(0, held));
      const std::string rest = ReadAt(file, positional, layout.size);
      EXPECT_EQ(rest.size(), held - layout.size);
      EXPECT_TRUE(rest == whole.substr(layout.size, held - layout.size));
      EXPECT_EQ(hdfsAvailable(a, file), held);
    }
  };
  expectReads("kept", kept, before.size());
  // A fresh open brings the new size, which the kept handle then holds too.
  hdfsFile fresh = hdfsOpenFile(a, "/f", O_RDONLY, 0, 0, 0);
  ASSERT_NE(fresh, nullptr);
  expectReads("fresh", fresh, whole.size());
  expectReads("kept", kept, whole.size());
  EXPECT_EQ(hdfsCloseFile(a, fresh), 0);
  EXPECT_EQ(hdfsCloseFile(a, kept), 0);
}

}  // namespace
}  // namespace vekt::fs
