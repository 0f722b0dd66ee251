// Two clients of one file, each with caches of its own: what one sees of the other's changes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client/paths/open_create.h"
#include "client/paths/remove_rename.h"
#include "tests/file/path/appended_bytes.h"
#include "tests/support/manual_clock.h"
#include "tests/support/sandbox/paths.h"
#include "tests/support/sandbox/subprocess.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

using namespace std::chrono_literals;

using Stream = std::unique_ptr<InodePlus>;

constexpr size_t kChunk = 64 << 10;

std::string Noise(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i + seed) * 2654435761U >> 24);
  return bytes;
}

Stream Open(VekClient* client, const std::string& path, hdfsStreamType type = INPUT_STREAM) {
  int err = 0;
  Stream stream = open(client, type, path.c_str(), &err);
  if (stream == nullptr || stream->createRACache(stream->getCacheSize()) != 0) {
    throw std::runtime_error("cannot open " + path + ": " + std::to_string(err));
  }
  return stream;
}

// Through the page cache, then past it.
std::string ReadAll(InodePlus& stream, bool throughCache) {
  std::string bytes(4 << 20, '?');
  const auto length = static_cast<tSize>(bytes.size());
  const tSize count =
      throughCache ? stream.read(bytes.data(), 0, length) : stream.pread(bytes.data(), 0, length);
  return count < 0 ? "error " + std::to_string(errno) : bytes.substr(0, count);
}

class TwoClients : public testing::Test {
 protected:
  TwoClients() {
    SetattrMsg layout;
    layout.set_chunksize(kChunk);
    cluster_.SetAttr("/", layout);
  }

  // As hdfsOpenFile with O_WRONLY | O_APPEND does it.
  void Append(VekClient* client, const std::string& path, const std::string& bytes) {
    const Stream out = Open(client, path, OUTPUT_STREAM);
    const auto length = static_cast<tSize>(bytes.size());
    ASSERT_EQ(out->write(/*pwrite=*/true, bytes.data(), out->inode().fileSize(), length), length);
    ASSERT_EQ(out->closeFile(/*flush=*/true), 0);
  }

  ManualClock clock_;  // Nothing expires unless a test says so.
  MiniCluster cluster_;
  TestClient a_{cluster_};
  TestClient b_{cluster_};
};

// Close-to-open: once the other client's close has returned, a later open sees what it wrote,
// although this client holds the file open and has its path and its attributes cached. The handle
// kept open knows the old length until that open brings the new one.
TEST_F(TwoClients, AnOpenSeesWhatAnotherClientAppendedWhileTheFileIsHeld) {
  const struct {
    const char* name;
    size_t size;
    bool otherProcess;
  } kCases[] = {
      {"one chunk", 1000, false},
      {"several chunks", 5 * kChunk + 77, false},
      {"another process appends", 3 * kChunk + 5, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/shared/" + std::to_string(c.size);
    const std::string before = Noise(c.size, 1);
    cluster_.Put(path, before);
    const Stream kept = Open(a_.get(), path);
    ASSERT_TRUE(ReadAll(*kept, true) == before);
    const std::string added = AppendedBytes(70001);
    if (c.otherProcess) {
      const test::ProgramResult peer = test::RunProgram(
          {test::BuildDir() + "/bin/file_path_appender", path, std::to_string(added.size())});
      ASSERT_EQ(peer.output, "ok\n");
    } else {
      Append(b_.get(), path, added);
    }
    EXPECT_EQ(kept->inode().fileSize(), c.size);

    // Every second, as a program that polls the file would: the attributes cached here are fresh
    // at first, then stale but still valid.
    for (int second = 0; second < 4; ++second) {
      SCOPED_TRACE(second);
      const Stream fresh = Open(a_.get(), path);
      EXPECT_EQ(fresh->inode().fileSize(), c.size + added.size());
      EXPECT_TRUE(ReadAll(*fresh, true) == before + added);
      EXPECT_TRUE(ReadAll(*fresh, false) == before + added);
      clock_.Advance(1s);
    }
    EXPECT_EQ(kept->inode().fileSize(), c.size + added.size());
    // The handle kept open now reads every byte up to the new length, its cached last page too.
    EXPECT_TRUE(ReadAll(*kept, true) == before + added);
    EXPECT_TRUE(ReadAll(*kept, false) == before + added);

    // An append of this client, which holds the file, starts at the end that the other left.
    const std::string more = Noise(5000, 2);
    Append(a_.get(), path, more);
    EXPECT_TRUE(ReadAll(*Open(b_.get(), path), false) == before + added + more);
  }
}

// The same through an open by the directory's fid and the file's name, as the Java client opens:
// its lookup may be answered by the caches, but the attributes come from a server.
TEST_F(TwoClients, AnOpenByTheDirectorysFidSeesWhatAnotherClientAppendedWhileTheFileIsHeld) {
  const std::string before = Noise(3 * kChunk + 11, 3);
  cluster_.Put("/java/file", before);
  const Stream kept = Open(a_.get(), "/java/file");
  Fid dir;
  ASSERT_EQ(a_->LookupFid("/java", &dir), 0);
  const std::string added = AppendedBytes(5000);
  Append(b_.get(), "/java/file", added);

  InodeRef byName;
  ASSERT_EQ(a_->OpenFid(dir, "file", {}, &byName), 0);
  EXPECT_EQ(byName->fileSize(), before.size() + added.size());
  EXPECT_TRUE(ReadAll(*kept, false) == before + added);
}

// A file renamed away by another client, and a new one made under its name: a path that this
// client keeps using finds the new file within the fid cache's bound.
TEST_F(TwoClients, APathInUseLetsGoOfAFileThatWasRenamedAway) {
  cluster_.Put("/logs/busy0", "old");
  ASSERT_EQ(ReadAll(*Open(a_.get(), "/logs/busy0"), false), "old");
  ASSERT_EQ(rename(b_.get(), "/logs/busy0", "/logs/busy0.old"), 0);
  cluster_.Put("/logs/busy0", "new");

  uint64_t seconds = 0;
  for (; seconds <= 62; ++seconds) {
    const std::string read = ReadAll(*Open(a_.get(), "/logs/busy0"), false);
    if (read == "new") break;
    ASSERT_EQ(read, "old");
    clock_.Advance(1s);
  }
  EXPECT_GT(seconds, 0u);  // The path was still cached: the test shows the bound, not a miss.
  EXPECT_LE(seconds, FidCache::kLongestSeconds);
}

}  // namespace
}  // namespace vekt::fs
