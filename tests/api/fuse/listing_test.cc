/*
 * Tests the listing call that takes a path and fills one buffer with three areas of equal size:
 * stat records, packed names and cookies. The caller repeats it with the cookie it was handed back
 * until a batch is empty. The tests cover small buffers, the effect of a listing on the client's
 * stored paths when a rename overtakes it, and refused arguments.
 */
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <string>

#include "tests/api/fuse/fuse_fixture.h"

namespace vekt::fs {
namespace {

using FuseListing = FuseLl;

TEST_F(FuseListing, ASmallBufferListsEveryEntryOnce) {
  constexpr int kEntries = 200;
  // Every seventh name is about 200 characters long, so some batches run out of name space before
  // the stat area is full.
  for (int i = 0; i < kEntries; ++i) {
    cluster.Put("/big/" + std::string(i % 7 == 0 ? 200 : 5, 'n') + std::to_string(i), "");
  }
  constexpr uint32_t kSize = 1500;  // Room for ten stat records, and fewer long names.
  std::map<std::string, int> seen;
  uint64_t cookie = 0;
  for (int batch = 0;; ++batch) {
    ASSERT_LT(batch, 300);
    // The call is told the size of one area, not of the whole buffer. The 64 bytes behind the
    // third area must keep their marker.
    std::string buf(3 * kSize + 64, '\x5c');
    int count = -1;
    // The trailing slash changes between batches, and the cookie has to stay valid across both
    // spellings.
    ASSERT_EQ(fuseListDirectory(fs, batch % 2 == 0 ? "/big" : "/big/", &count, &cookie, buf.data(),
                                kSize),
              0);
    ASSERT_EQ(buf.find_first_not_of('\x5c', 3 * kSize), std::string::npos) << "past the areas";
    ASSERT_LE(count, 10);
    // There is no end flag, so an empty batch is what marks the end.
    if (count == 0) break;
    const auto* stats = reinterpret_cast<const struct stat*>(buf.data());
    const char* names = buf.data() + kSize;
    const auto* cookies = reinterpret_cast<const uint64_t*>(buf.data() + 2 * kSize);
    for (int i = 0; i < count; ++i) {
      // The length needs the unsigned type: the long names exceed 127, which a signed char would
      // show as negative.
      const size_t length = static_cast<uint8_t>(*names);
      const std::string name(names + 1, length);
      EXPECT_EQ(names[1 + length], '\0');
      // Skips the length byte, the name and the NUL to reach the next entry.
      names += length + 2;
      ++seen[name];
      if (name != "." && name != "..") {
        EXPECT_EQ(stats[i].st_mode, S_IFREG | 0666) << name;
      }
      if (i == count - 1) {
        EXPECT_EQ(cookies[i], cookie) << "the next batch starts after it";
      }
    }
  }
  seen.erase(".");
  seen.erase("..");
  EXPECT_EQ(seen.size(), static_cast<size_t>(kEntries));
  for (const auto& [name, times] : seen) EXPECT_EQ(times, 1) << name;
}

// The directory is renamed away after the lookup began and before its listing asks for a page:
// no path under the old name leads to what the listing found. One that nothing overtook stores its
// children's paths, and they are found without a walk.
TEST_F(FuseListing, AListingOvertakenByARenameLeavesNoPathUnderTheOldName) {
  cluster.Put("/d/f", "data");
  std::string buf(3 * 1024, '\0');
  int count = -1;
  uint64_t cookie = 0;
  // Runs once while the lookup's request is under way, which places the rename between the lookup
  // and the listing's own request.
  cluster.On(PathWalkPlusProc).Once().EditBytes([&](std::string&, std::string&) {
    EXPECT_EQ(hdfsRename(fs, "/d", "/moved"), 0);
  });
  ASSERT_EQ(fuseListDirectory(fs, "/d", &count, &cookie, buf.data(), 1024), 0);
  // The listing still succeeds by its fid and returns the file and the two dot entries.
  EXPECT_EQ(count, 3);
  cluster.ClearRules();
  EXPECT_EQ(hdfsGetPathInfo(fs, "/d/f"), nullptr);
  EXPECT_EQ(errno, ENOENT);

  cookie = 0;
  ASSERT_EQ(fuseListDirectory(fs, "/moved", &count, &cookie, buf.data(), 1024), 0);
  cluster.ClearCalls();
  hdfsFileInfo* info = hdfsGetPathInfo(fs, "/moved/f");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->mSize, 4);
  hdfsFreeFileInfo(info, 1);
  // The path was stored by the listing just before, so no walk is needed to find it.
  EXPECT_EQ(cluster.Count(PathWalkPlusProc), 0u);
}

TEST_F(FuseListing, Refusals) {
  cluster.Put("/d/f", "");
  std::string buf(3 * 1024, '\0');
  int count = 0;
  uint64_t cookie = 0;
  EXPECT_EQ(fuseListDirectory(fs, "/missing", &count, &cookie, buf.data(), 1024), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(fuseListDirectory(fs, "/d", &count, &cookie, buf.data(), 100), -1)
      << "not one entry fits";
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(fuseListDirectory(fs, "/d", &count, &cookie, nullptr, 1024), -1);
  EXPECT_EQ(fuseListDirectory(fs, "/d", &count, &cookie, buf.data(), 0), -1);
  EXPECT_EQ(fuseListDirectory(fs, "", &count, &cookie, buf.data(), 1024), -1);
  EXPECT_EQ(fuseListDirectory(nullptr, "/d", &count, &cookie, buf.data(), 1024), -1);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
}  // namespace vekt::fs
