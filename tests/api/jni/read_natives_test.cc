// The page read native, run in a real virtual machine against the mini cluster.

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <utility>

#include "minicluster/fixture/mini_cluster.h"
#include "proto/fileserver.pb.h"
#include "tests/api/jni/java_run.h"
#include "vekt/version.h"

namespace vekt::fs {
namespace {

constexpr int kPage = 8192;

// The bytes that the Java side expects at each offset of the files it reads.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / kPage);
  return bytes;
}

// Adjacent pages coalesced into reads of at most 64, a gap or a null page ending a read, the end
// of the file as the complement of the bytes read, pages outside their buffers refused, a huge
// array read in runs; reads by name below a directory's fid, which hand the opened file to Java
// or, when they fail, release it.
TEST(JavaNativesRead, PagesComeInRunsAndEndOfFileIsTheComplement) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster;
  const FidMsg dir = cluster.MakeDir("/rd");
  const FidMsg data = cluster.Put("/rd/data", Pattern(66 * kPage + 1000));
  cluster.Put("/rd/cut", Pattern(4 * kPage));
  cluster.On(FileReadMCProc)
      .If<ReadFileRequest>(
          [](const auto& r) { return r.offset() == 3 * kPage && r.count() == kPage; })
      .Fail(EIO);
  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  const MiniCluster::Node master = cluster.NodeNamed(cluster.MasterOf(dir.cid()));
  const test::ProgramResult result =
      RunJava({"read", cluster.name(), DottedAddress(zivu.ip), std::to_string(zivu.port),
               getVektBuildVersion(), getVektBuildVersionId(), FidText(dir),
               DottedAddress(master.ip), std::to_string(master.port)});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output.find("WARNING"), std::string::npos) << "a complaint of the JNI checks";
  const MiniCluster::Entry stat = cluster.Stat("/rd/data");
  EXPECT_EQ(Marked(result.output),
            "read | 0 | 0 | 32768 | 532480 | -17385 | -1 | 16384 | 802 | 2147483647\n"
            "untouched true\n"
            "many 100000\n"
            "hint 8192 0 true\n"
            "byname 16384 true true " +
                FidText(data) + " size=" + std::to_string(66 * kPage + 1000) +
                " chunk=" + std::to_string(stat.attr.chunksize()) +
                " compress=true 0\n"
                "byname | 2147483647 false | 0 false | 8192 true\n"
                "failed 2147483647 0 0 0\n");
  std::set<std::pair<uint64_t, uint32_t>> reads;
  for (const auto& r : cluster.Requests<ReadFileRequest>(FileReadMCProc)) {
    reads.emplace(r.offset(), r.count());
  }
  // The first 64 KiB lie in the file's own fid, so the data path cuts each read there too: the
  // 65 pages went as 64, then 1.
  EXPECT_TRUE(reads.contains({8 * kPage, 56 * kPage}));
  EXPECT_TRUE(reads.contains({64 * kPage, kPage}));
  EXPECT_FALSE(reads.contains({8 * kPage, 57 * kPage}));
  EXPECT_TRUE(reads.contains({0, 3 * kPage}));
  EXPECT_TRUE(reads.contains({5 * kPage, kPage}));
}

// Bytes written and still buffered past a read make what lies before them a hole: the read
// returns zeros there, not the end of the file.
TEST(JavaNativesRead, AHoleBeforeBufferedBytesReadsAsZeros) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster;
  cluster.MakeDir("/rd");
  cluster.Put("/rd/hole", Pattern(2 * kPage));
  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  const test::ProgramResult result =
      RunJava({"read-hole", cluster.name(), DottedAddress(zivu.ip), std::to_string(zivu.port),
               getVektBuildVersion(), getVektBuildVersionId()});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(Marked(result.output), "hole | 0 16384 | 0 24576 | 0 500\nclose 0\n");
  std::string stored = Pattern(2 * kPage);
  for (const char page : {4, 8, 12}) {
    stored.resize(static_cast<size_t>(page) * kPage, '\0');
    stored.append(kPage, page);
  }
  EXPECT_TRUE(cluster.Get("/rd/hole") == stored);
}

}  // namespace
}  // namespace vekt::fs
