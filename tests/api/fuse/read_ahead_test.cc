/*
 * Checks when a stream reads ahead, when it goes past the page cache, and how the limited
 * read-ahead sessions are shared. The first two tests feed offsets to ReadAheadDecision alone,
 * with no cluster. The rest open streams on a cluster with a cap of two sessions, and find out how
 * many are free by taking some with canReadAhead and giving them back with closeRASession. Each
 * session a test takes must be returned, or the later counts are wrong.
 */
#include "api/fuse/read_ahead.h"

#include <vekt/fuse_paths.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/api/fuse/fuse_fixture.h"

namespace vekt::fs {
namespace {

constexpr uint64_t kMiB = 1 << 20;
// Eight units make one megabyte, the step in which the window number advances in the tests below.
constexpr uint64_t kUnit = 128 << 10;

TEST(FuseReadAheadDecision, ASequentialReaderIsReadAheadOfOnceTwoWindowsAreDone) {
  ReadAheadDecision decision(256 << 10, 2);
  bool skipCache = false;
  // Both offsets are kept, since the test pins when a read-ahead is issued as well as where it
  // starts.
  std::vector<std::pair<uint64_t, uint64_t>> issued;  // Read offset, read-ahead offset.
  for (uint64_t offset = 0; offset < 5 * kMiB; offset += kUnit) {
    SCOPED_TRACE(offset);
    const ReadAheadDecision::Outcome outcome = decision.Update(offset, skipCache);
    EXPECT_FALSE(outcome.bypass);
    if (outcome.readAheadAt) issued.emplace_back(offset, *outcome.readAheadAt);
    // The last unit of the first megabyte completes a window; the next check does the same for the
    // second.
    if (offset == kMiB - kUnit) {
      EXPECT_EQ(decision.hits(), 1);
      EXPECT_EQ(decision.window(), 2u);
    }
    if (offset == 2 * kMiB - kUnit) {
      EXPECT_EQ(decision.hits(), 2);
      EXPECT_EQ(decision.window(), 3u);
      EXPECT_EQ(decision.position(), 3 * kMiB) << "too far ahead to be issued";
    }
  }
  // The fourth and fifth unit of each megabyte from the third on.
  const std::vector<std::pair<uint64_t, uint64_t>> expected = {
      {2 * kMiB + 3 * kUnit, 3 * kMiB}, {2 * kMiB + 4 * kUnit, 3 * kMiB + kMiB / 2},
      {3 * kMiB + 3 * kUnit, 4 * kMiB}, {3 * kMiB + 4 * kUnit, 4 * kMiB + kMiB / 2},
      {4 * kMiB + 3 * kUnit, 5 * kMiB}, {4 * kMiB + 4 * kUnit, 5 * kMiB + kMiB / 2}};
  // Each pair covers the megabyte after the one being read, in two starts half a megabyte apart:
  // reads at 2 MiB + 384 KiB and 2 MiB + 512 KiB ask for 3 MiB and 3.5 MiB.
  EXPECT_EQ(issued, expected);
  EXPECT_FALSE(skipCache);
}

TEST(FuseReadAheadDecision, AJumpingReaderGoesPastTheCacheUntilItStartsAWindowAgain) {
  ReadAheadDecision decision(256 << 10, 2);
  bool skipCache = false;
  // Three jumps are tolerated and the fourth turns the bypass on. `skipCache` is passed by
  // reference and carries that state from one call to the next.
  const uint64_t jumps[] = {5 * kMiB, 9 * kMiB + 4096, 3 * kMiB + 77, 7 * kMiB + 100};
  std::vector<bool> bypassed;
  for (const uint64_t offset : jumps) {
    const ReadAheadDecision::Outcome outcome = decision.Update(offset, skipCache);
    bypassed.push_back(outcome.bypass);
    EXPECT_FALSE(outcome.readAheadAt);
  }
  EXPECT_EQ(bypassed, (std::vector<bool>{false, false, false, true}));
  EXPECT_TRUE(skipCache);
  EXPECT_EQ(decision.window(), 1u) << "no reset off a window's start";

  // An offset on a window's start resets the counts and moves the window to 20 + 2 = 22, but this
  // read still bypasses the cache.
  EXPECT_TRUE(decision.Update(20 * kMiB, skipCache).bypass);
  EXPECT_EQ(decision.window(), 22u);
  EXPECT_EQ(decision.misses(), 0);
  EXPECT_EQ(decision.hits(), 0);
  // Reading on from there in order earns the cache back after two windows.
  bool bypass = true;
  for (uint64_t offset = 21 * kMiB; offset < 23 * kMiB; offset += kUnit) {
    bypass = decision.Update(offset, skipCache).bypass;
  }
  EXPECT_FALSE(bypass);
  EXPECT_FALSE(skipCache);
}

class FuseReadAhead : public FuseLl {
 protected:
  // The cap of two is what the tests below count against.
  void SetUp() override {
    init_params_t params = {};
    params.ra_sessions = 2;
    ASSERT_EQ(fuseInit(nullptr, &params), 0);
  }

  hdfsFile Open(const char* path, int flags) {
    FuseFid fid = ToFuse(cluster.Stat(path).fid);
    return open_ll(fs, &fid, flags, 0, nullptr, nullptr, nullptr, nullptr, 0, false);
  }

  // Whether a session is free now; leaves the count as it was.
  static bool SessionFree() {
    if (!canReadAhead()) return false;
    closeRASession();
    return true;
  }

  // A read of the daemon with the window asked: the bytes, and whether it went directly.
  std::pair<std::string, int> Read(hdfsFile file, uint64_t offset, uint32_t length) {
    // Room for pieces of 8 KiB, with two to spare because a read may start and end inside a piece:
    // 8192 bytes from offset 100 touch two.
    std::vector<iovec> iov(length / 8192 + 2);
    std::vector<void*> pages(iov.size());
    // `pread` starts at -1, so a call that never sets it is seen as neither cached (0) nor direct
    // (1).
    int count = 0, pread = -1;
    bool eof = false;
    const int n = read_ll(fs, file, iov.data(), &count, offset, length, &eof, pages.data(), &pread,
                          /*dora=*/1, /*skip_cache=*/0);
    EXPECT_GE(n, 0);
    std::string bytes;
    for (int i = 0; i < count; ++i) {
      bytes.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    }
    // The bytes are copied out first, as the buffers go back to the stream here.
    if (count > 0) release_pages(file, pages.data(), count, pread);
    return {bytes, pread};
  }
};

// 13 * i alone repeats every 256 bytes, which would make all 8 KiB blocks equal. The second term
// shifts each block by one, so a block from the wrong place shows, unless it is a multiple of 2
// MiB away.
std::string Pattern(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 13 + i / 8192);
  return data;
}

TEST_F(FuseReadAhead, SessionsAreCappedAndComeBackAtTheClose) {
  for (const char* name : {"/a", "/b", "/c", "/small"}) cluster.Put(name, "data");
  hdfsFile small = Open("/small", O_RDONLY);  // A small file read only asks for none.
  // Opened for writing as well, because files this small take no session when opened read only.
  hdfsFile a = Open("/a", O_RDWR);
  hdfsFile b = Open("/b", O_RDWR);
  ASSERT_NE(small, nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(SessionFree());
  hdfsFile c = Open("/c", O_RDWR);  // Opens all the same, without read-ahead.
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Read(c, 0, 4).first, "data");
  EXPECT_EQ(closefile_ll(fs, c, false), 0);
  EXPECT_FALSE(SessionFree()) << "the capped stream gave back one it never had";
  EXPECT_EQ(closefile_ll(fs, a, false), 0);
  EXPECT_TRUE(SessionFree());
  EXPECT_EQ(closefile_ll(fs, b, true), 0);
  EXPECT_EQ(closefile_ll(fs, small, false), 0);
  // Both calls must succeed to show that two sessions are free, and the two closes below undo
  // them.
  ASSERT_TRUE(canReadAhead());
  EXPECT_TRUE(canReadAhead()) << "both back";
  closeRASession();
  closeRASession();

  hdfsFile direct = Open("/a", O_RDWR | O_DIRECT);
  ASSERT_NE(direct, nullptr);
  ASSERT_TRUE(canReadAhead());
  EXPECT_TRUE(canReadAhead()) << "an uncached stream takes none";
  closeRASession();
  closeRASession();
  EXPECT_EQ(closefile_ll(fs, direct, false), 0);
}

TEST_F(FuseReadAhead, AFileReadOnlyIsReadAheadOnlyAboveEightMiB) {
  cluster.Put("/exact", std::string(8 << 20, 'e'));
  cluster.Put("/above", std::string((8 << 20) + 1, 'a'));
  // How many sessions are free, up to the cap of two; leaves the count as it was.
  const auto free = [] {
    // Stops at two, so it never asks for more than the cap.
    int taken = 0;
    while (taken < 2 && canReadAhead()) ++taken;
    for (int i = 0; i < taken; ++i) closeRASession();
    return taken;
  };
  hdfsFile exact = Open("/exact", O_RDONLY);
  ASSERT_NE(exact, nullptr);
  EXPECT_EQ(free(), 2);
  hdfsFile above = Open("/above", O_RDONLY);
  ASSERT_NE(above, nullptr);
  EXPECT_EQ(free(), 1);
  EXPECT_EQ(closefile_ll(fs, above, false), 0);
  EXPECT_EQ(closefile_ll(fs, exact, false), 0);
  EXPECT_EQ(free(), 2);
}

// In a process that has not had pages yet, so that none are free.
TEST_F(FuseReadAhead, AStreamOpenedWithoutPagesGivesItsSessionBack) {
  const std::string data = Pattern(3 << 20);
  cluster.Put("/f", data);
  // Must come before the open, which is where the stream finds no pages and gives up its session.
  // The limit is raised again at the end.
  fuseSetMaxCachedPages(0);
  hdfsFile file = Open("/f", O_RDWR);
  ASSERT_NE(file, nullptr);
  // The file is still open here, so the sessions came back at the open and not at a close.
  ASSERT_TRUE(canReadAhead());
  EXPECT_TRUE(canReadAhead());
  closeRASession();
  closeRASession();
  // Reads that would read ahead go directly, for want of a cache.
  for (uint64_t offset = 0; offset < data.size(); offset += kUnit) {
    const auto [bytes, pread] = Read(file, offset, kUnit);
    ASSERT_TRUE(bytes == data.substr(offset, kUnit)) << offset;
    EXPECT_EQ(pread, 1);
  }
  EXPECT_EQ(closefile_ll(fs, file, false), 0);
  fuseSetMaxCachedPages(1 << 20);
}

TEST_F(FuseReadAhead, SequentialReadersStayCachedAndJumpingOnesGoDirect) {
  const std::string data = Pattern(6 << 20);
  cluster.Put("/f", data);
  // Both streams are opened for writing too: at 6 MiB the file is below the size from which a
  // read-only stream takes a session.
  hdfsFile sequential = Open("/f", O_RDWR);
  hdfsFile jumping = Open("/f", O_RDWR);
  ASSERT_NE(sequential, nullptr);
  ASSERT_NE(jumping, nullptr);
  // Read ahead fills pages while the reader goes on; the bytes stay right.
  for (uint64_t offset = 0; offset < data.size(); offset += kUnit) {
    const auto [bytes, pread] = Read(sequential, offset, kUnit);
    ASSERT_TRUE(bytes == data.substr(offset, kUnit)) << offset;
    EXPECT_EQ(pread, 0) << offset;
  }
  std::mt19937 random(7);
  std::vector<int> roads;
  for (const uint64_t mib : {4, 2, 5, 3, 2}) {
    const uint64_t offset = mib * kMiB + random() % kMiB;
    const auto [bytes, pread] = Read(jumping, offset, 8192);
    EXPECT_TRUE(bytes == data.substr(offset, 8192)) << offset;
    roads.push_back(pread);
  }
  // The same rule as in the decision's own test: three jumps through the cache, then direct reads.
  // The sequential stream on the same file does not affect it.
  EXPECT_EQ(roads, (std::vector<int>{0, 0, 0, 1, 1}));
  EXPECT_EQ(closefile_ll(fs, sequential, false), 0);
  EXPECT_EQ(closefile_ll(fs, jumping, false), 0);
  ASSERT_TRUE(canReadAhead());
  EXPECT_TRUE(canReadAhead());
  closeRASession();
  closeRASession();
}

}  // namespace
}  // namespace vekt::fs
