/*
 * Checks the file in which a client records unreachable ZIVU nodes per cluster, so that later
 * processes can read them. One side writes through UnreachableZivuFile, the other compares raw
 * bytes or damages them, which pins both the layout and the rule that a malformed file reads as an
 * empty list and can be written over.
 */
#include "cluster/zivu/unreachable_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/sandbox/sandbox.h"
#include "tests/support/sandbox/subprocess.h"

namespace vekt::fs {
namespace {

const ZivuList kOneNode{{{{IpAddr::FromIpv4(0x0A010203)}, 7222}}, 1};

TEST(UnreachableFile, MatchesAnImageBuiltIndependently) {
  const std::string path = test::MakeTempDir() + "/file";
  const UnreachableZivuFile file(path, "c1");
  ASSERT_TRUE(file.UnreachableZivuInfoChanged(kOneNode));
  ASSERT_EQ(file.WriteZivuInfoToFile(kOneNode), 0);
  EXPECT_FALSE(file.UnreachableZivuInfoChanged(kOneNode));
  EXPECT_TRUE(file.UnreachableZivuInfoChanged({{}, 1}));

  // The image is an 8-byte header and room for eight records of 3472 bytes: 8 + 8 * 3472 = 27784.
  // Only the first record is filled, and the rest must be zero.
  const test::ProgramResult image = test::RunProgram({"python3", "-c", R"(
import struct, sys
record = struct.pack('<264sI12xi2380x400xi196xI196xii', b'c1', 0x0A010203, 2, 1, 7222, 1, 1)
sys.stdout.buffer.write((struct.pack('<Ii', 1, 0) + record).ljust(27784, b'\0')))"});
  ASSERT_EQ(image.status, 0);
  EXPECT_TRUE(test::GetFile(path) == image.output);
}

TEST(UnreachableFile, TheNinthClusterReplacesTheFirst) {
  const std::string path = test::MakeTempDir() + "/file";
  const auto file = [&](int i) { return UnreachableZivuFile(path, "c" + std::to_string(i)); };
  // The file has eight records, so c8 finds none free and takes the one of c0. Each call makes a
  // new object, so what is read comes from the file.
  for (int i = 0; i < 9; ++i) ASSERT_EQ(file(i).WriteZivuInfoToFile(kOneNode), 0);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(file(i).Read().host.size(), i == 0 ? 0u : 1u) << i;
  EXPECT_NE(UnreachableZivuFile(path, std::string(257, 'x')).WriteZivuInfoToFile(kOneNode), 0);
}

TEST(UnreachableFile, APlantedFileCountsAsAbsent) {
  const std::string path = test::MakeTempDir() + "/file";
  const UnreachableZivuFile file(path, "c1");
  ASSERT_EQ(file.WriteZivuInfoToFile(kOneNode), 0);
  const std::string good = test::GetFile(path);

  // The offsets are the two header integers and, behind the 8-byte header, three integers of the
  // first record. Each is damaged alone, and the write that follows must restore the whole file.
  for (const size_t count : {0, 4, 8 + 3064, 8 + 3464, 8 + 3468}) {
    for (const char* value : {"\xff\xff\xff\xff", "\x65\x01\x01\x01"}) {
      SCOPED_TRACE(count);
      test::PutFile(path, std::string(good).replace(count, 4, value, 4));
      EXPECT_TRUE(file.Read().host.empty());
      EXPECT_EQ(file.Read().numAdditionalIpPorts, 0);
      ASSERT_EQ(file.WriteZivuInfoToFile(kOneNode), 0);
      EXPECT_TRUE(test::GetFile(path) == good);
    }
  }
  ASSERT_EQ(unlink(path.c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, so Read has to notice the
  // file type instead of hanging.
  ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
  EXPECT_TRUE(file.Read().host.empty());
}

}  // namespace
}  // namespace vekt::fs
