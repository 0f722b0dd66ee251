/*
 * Tests that a FUSE read gives the right bytes, page lengths and end-of-file flag, whether it goes
 * through the page cache or directly. A read fills iovecs and page slots, the helper copies the
 * bytes out, and release_pages then takes the pages back with the pread flag that the read itself
 * reported. Expected bytes come from a pattern that depends on the position, so a page from the
 * wrong place shows up as a mismatch. The cases cover page and chunk edges, reads at and past the
 * end, files grown by another client, failed fetches and handles without a cache.
 */
#include <sys/uio.h>
#include <vekt/fuse_async.h>

#include <future>
#include <string>
#include <vector>

#include "tests/api/fuse/fuse_fixture.h"

namespace vekt::fs {
namespace {

class FuseReads : public FuseLl {
 protected:
  // Starts from values a read has to replace: pread begins at -1, so a test that expects 0 or 1
  // also shows that the call set it.
  struct Result {
    int n = 0;
    bool eof = false;
    int pread = -1;
    std::vector<size_t> lengths;
    std::string bytes;
  };

  // One read, its pages given back at once.
  Result Read(hdfsFile file, uint64_t offset, uint32_t length, bool direct) {
    // A range of L bytes touches at most L / 8192 + 2 pages: 2 bytes at offset 8191 lie on two
    // pages, and the formula gives 2. The length 12345 is a marker, so an entry that is counted
    // but not filled in shows up in lengths.
    std::vector<iovec> iov(length / 8192 + 2, iovec{nullptr, 12345});
    std::vector<void*> pages(iov.size(), nullptr);
    Result result;
    int count = -1;
    result.n = read_ll(fs, file, iov.data(), &count, offset, length, &result.eof, pages.data(),
                       &result.pread, 0, direct ? 1 : 0);
    for (int i = 0; i < std::max(count, 0); ++i) {
      result.lengths.push_back(iov[i].iov_len);
      result.bytes.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    }
    // The bytes are copied first because the iovecs point into the pages that go back here. The
    // read's own pread answer is passed on, not the direct argument, since a handle without a
    // cache reads directly even when not asked to.
    if (count > 0) release_pages(file, pages.data(), count, result.pread);
    for (void* page : pages) EXPECT_EQ(page, nullptr) << "a slot not given back";
    return result;
  }
};

std::string ReadPattern(size_t size) {
  std::string data(size, '\0');
  // i * 7 alone repeats every 256 bytes and would make all pages alike; i / 8192 shifts each page
  // by one. Byte 0 is 0, while byte 8192 is 57344 + 1, which is 1 once cut to eight bits. The
  // whole pattern repeats after 2 MiB, more than the files here hold.
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + i / 8192);
  return data;
}

TEST_F(FuseReads, BothRoadsHandOutTheBytesByPage) {
  const std::string big = ReadPattern(100000), small = ReadPattern(9000);
  FuseFid bigFid = ToFuse(cluster.Put("/big", big));
  FuseFid smallFid = ToFuse(cluster.Put("/small", small));
  hdfsFile bigFile =
      open_ll(fs, &bigFid, O_RDONLY, 0, nullptr, nullptr, nullptr, nullptr, 0, false);
  hdfsFile smallFile =
      open_ll(fs, &smallFid, O_RDONLY, 0, nullptr, nullptr, nullptr, nullptr, 0, false);
  ASSERT_NE(bigFile, nullptr);
  ASSERT_NE(smallFile, nullptr);

  // Each page gets its own iovec: 10000 bytes at 5000 are the 8192 - 5000 = 3192 left on the first
  // page and 6808 on the next. In the last case 20000 bytes at 4000 span three pages, but the
  // file's 9000 bytes end on the second, so the direct road's third entry has length 0.
  const struct {
    bool small;
    uint64_t offset;
    uint32_t length;
    std::vector<size_t> cached, direct;  // The lengths of the iovecs.
  } cases[] = {
      {false, 5000, 10000, {3192, 6808}, {3192, 6808}},
      {false, 0, 8192, {8192}, {8192}},
      {false, 8191, 2, {1, 1}, {1, 1}},
      {true, 0, 16384, {8192, 808}, {8192, 808}},
      {true, 4000, 20000, {4192, 808}, {4192, 808, 0}},  // The direct road keeps all its pages.
  };
  for (const auto& c : cases) {
    const std::string& data = c.small ? small : big;
    for (const bool direct : {false, true}) {
      SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length) +
                   (direct ? " direct" : " cached"));
      const Result r = Read(c.small ? smallFile : bigFile, c.offset, c.length, direct);
      const size_t expected = std::min<size_t>(c.length, data.size() - c.offset);
      EXPECT_EQ(r.n, static_cast<int>(expected));
      EXPECT_EQ(r.pread, direct ? 1 : 0);
      EXPECT_EQ(r.lengths, direct ? c.direct : c.cached);
      EXPECT_TRUE(r.bytes == data.substr(c.offset, expected));
      // A short read doesn't raise eof: 20000 bytes asked for at 4000 return 5000 and false. The
      // reads below that return nothing do raise it.
      EXPECT_FALSE(r.eof);
    }
  }
  for (const bool direct : {false, true}) {
    for (const uint64_t offset : {uint64_t{9000}, uint64_t{20000}}) {
      const Result atEnd = Read(smallFile, offset, 100, direct);
      EXPECT_EQ(atEnd.n, 0) << offset << direct;
      EXPECT_TRUE(atEnd.eof) << offset << direct;
      EXPECT_TRUE(atEnd.lengths.empty());
    }
    errno = EAGAIN;  // Left over from anything: the end of the file is still told.
    const Result empty = Read(smallFile, 0, 0, direct);
    EXPECT_EQ(empty.n, 0);
    EXPECT_TRUE(empty.eof);
  }
  EXPECT_EQ(closefile_ll(fs, bigFile, false), 0);
  EXPECT_EQ(closefile_ll(fs, smallFile, false), 0);
}

// A daemon's client answers from the servers, not from the size it holds; but where a file has no
// data a server could answer from, the bytes stop at the file's end all the same. Small files keep
// their data in the primary fid, and the rest of the first chunk is such a place. hdfsPread shares
// the daemon's client.
TEST_F(FuseReads, NoRoadReadsPastTheEndOfASmallFile) {
  init_params_t params = {};
  params.ra_sessions = 4;
  ASSERT_EQ(fuseInit(nullptr, &params), 0);
  hdfsFS daemon = nullptr;
  // This second connection carries none of the reads, which go through fs; it is held open until
  // the end of the test so that the client is a daemon's throughout.
  ASSERT_EQ(fuseConnectCluster(cluster.name().c_str(), &daemon, nullptr), 0);

  enum Road { kCached, kDirect, kAsyncCached, kAsyncDirect, kPread };
  const auto read = [&](hdfsFile file, hdfsFile plain, Road road, uint64_t offset,
                        uint32_t length) {
    Result result;
    if (road == kPread) {
      result.bytes.resize(length);
      result.n = hdfsPread(fs, plain, static_cast<tOffset>(offset), result.bytes.data(),
                           static_cast<tSize>(length));
      result.bytes.resize(std::max(result.n, 0));
      result.eof = result.n == 0;
      return result;
    }
    if (road == kCached || road == kDirect) return Read(file, offset, length, road == kDirect);
    std::vector<iovec> iov(length / 8192 + 2, iovec{nullptr, 12345});
    std::vector<void*> pages(iov.size(), nullptr);
    int count = -1;
    // The callback captures nothing, so the promise reaches it through arg. get() blocks until the
    // callback has run; iov, pages and count may be read only after that, and as locals they have
    // to stay in scope until then.
    std::promise<int> done;
    read_async_ll(
        fs, file, iov.data(), &count, offset, length, &result.eof, pages.data(), &result.pread, 0,
        road == kAsyncDirect ? 1 : 0, nullptr,
        [](void* arg, int n) { static_cast<std::promise<int>*>(arg)->set_value(n); }, &done,
        nullptr);
    result.n = done.get_future().get();
    for (int i = 0; i < std::max(count, 0); ++i) {
      result.bytes.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    }
    if (count > 0) release_pages(file, pages.data(), count, result.pread);
    return result;
  };

  // 256 MiB puts all the ranges below in the first chunk; with 128 KiB, the range at 1048573
  // starts three bytes before the edge between the eighth and ninth chunks.
  for (const uint64_t chunkSize : {uint64_t{256} << 20, uint64_t{128} << 10}) {
    SetattrMsg attrs;
    attrs.set_chunksize(chunkSize);
    const std::string dir = "/c" + std::to_string(chunkSize);
    cluster.MakeDir(dir, attrs);
    for (const size_t size : {0, 1, 65535, 65536, 65537}) {
      const std::string data = ReadPattern(size), path = dir + "/f" + std::to_string(size);
      FuseFid fid = ToFuse(cluster.Put(path, data));
      hdfsFile file = open_ll(fs, &fid, O_RDONLY, 0, nullptr, nullptr, nullptr, nullptr, 0, false);
      hdfsFile plain = hdfsOpenFile(fs, path.c_str(), O_RDONLY, 0, 0, 0);
      ASSERT_NE(file, nullptr);
      ASSERT_NE(plain, nullptr);
      // size is unsigned, so the first three ranges guard size - 1 against wrapping at 0. The
      // fixed offsets change their meaning with the size: 65536 is past the end of a 65535-byte
      // file, exactly at the end of a 65536-byte one, and on the last byte of a 65537-byte one.
      const struct {
        uint64_t offset;
        uint32_t length;
      } ranges[] = {
          {0, size > 1 ? static_cast<uint32_t>(size - 1) : 1},  // Before the end.
          {size > 0 ? size - 1 : 0, 1},                         // Its last byte.
          {size > 0 ? size - 1 : 0, 70000},                     // Across it, and past 64 KiB.
          {0, 327680},
          {size, 1},  // At it.
          {size, 200000},
          {65536, 8192},  // Past it, in the rest of the first chunk, and beyond.
          {100000, 50},
          {1048573, 8194},
          {3 << 20, 100},
      };
      for (const auto& r : ranges) {
        for (const Road road : {kCached, kDirect, kAsyncCached, kAsyncDirect, kPread}) {
          SCOPED_TRACE(testing::Message() << "chunk " << chunkSize << " size " << size << " at "
                                          << r.offset << "+" << r.length << " road " << road);
          const Result got = read(file, plain, road, r.offset, r.length);
          // substr throws for an offset past the end, hence the condition; it also cuts the
          // length, so 8192 bytes at 65536 of 65537 come out as 1.
          const std::string want = r.offset < size ? data.substr(r.offset, r.length) : "";
          EXPECT_EQ(got.n, static_cast<int>(want.size()));
          EXPECT_TRUE(got.bytes == want) << got.bytes.size() << " bytes";
          EXPECT_EQ(got.eof, want.empty());
        }
      }
      EXPECT_EQ(hdfsCloseFile(fs, plain), 0);
      EXPECT_EQ(closefile_ll(fs, file, false), 0);
    }
  }

  // Another client made the file longer, with no data: the size held here is old, and a read of
  // what lies beyond it asks for the new one before it stops.
  for (const Road road : {kCached, kDirect, kAsyncCached, kAsyncDirect, kPread}) {
    SCOPED_TRACE(testing::Message() << "road " << road);
    const std::string path = "/grown" + std::to_string(road);
    FuseFid fid = ToFuse(cluster.Put(path, "x"));
    hdfsFile file = open_ll(fs, &fid, O_RDONLY, 0, nullptr, nullptr, nullptr, nullptr, 0, false);
    hdfsFile plain = hdfsOpenFile(fs, path.c_str(), O_RDONLY, 0, 0, 0);
    ASSERT_NE(file, nullptr);
    ASSERT_NE(plain, nullptr);
    SetattrMsg longer;
    longer.set_size64(200000);
    cluster.SetAttr(path, longer);
    const Result got = read(file, plain, road, 100000, 50);
    EXPECT_EQ(got.n, 50);
    EXPECT_TRUE(got.bytes == std::string(50, '\0'));
    // 150000 + 100000 runs past the new end at 200000, so 50000 bytes remain; the next read starts
    // at that end and gets 0.
    EXPECT_EQ(read(file, plain, road, 150000, 100000).n, 50000);
    EXPECT_EQ(read(file, plain, road, 200000, 10).n, 0);
    EXPECT_EQ(hdfsCloseFile(fs, plain), 0);
    EXPECT_EQ(closefile_ll(fs, file, false), 0);
  }
  EXPECT_EQ(hdfsDisconnect(daemon), 0);
}

TEST_F(FuseReads, BothRoadsCrossChunks) {
  SetattrMsg small;
  small.set_chunksize(65536);
  cluster.MakeDir("/c", small);
  // With 64 KiB chunks the first range below, 60000 to 140000, crosses 65536 and 131072. The
  // second ends at 1056770, crosses sixteen boundaries and touches 130 pages. Both end inside the
  // 1600000 bytes, so a short count is an error.
  const std::string data = ReadPattern(1600000);
  FuseFid fid = ToFuse(cluster.Put("/c/f", data));
  hdfsFile file = open_ll(fs, &fid, O_RDONLY, 0, nullptr, nullptr, nullptr, nullptr, 0, false);
  ASSERT_NE(file, nullptr);
  // Over two chunk boundaries, and over many with more pages than the cache has.
  for (const auto& [offset, length] : {std::pair(60000, 80000), std::pair(8191, (1 << 20) + 3)}) {
    for (const bool direct : {false, true}) {
      const Result r = Read(file, offset, length, direct);
      ASSERT_EQ(r.n, length) << direct;
      EXPECT_TRUE(r.bytes == data.substr(offset, length)) << direct;
    }
  }
  EXPECT_EQ(closefile_ll(fs, file, false), 0);
}

TEST_F(FuseReads, AFailedFetchIsAnErrorAndNeverTheEnd) {
  FuseFid fid = ToFuse(cluster.Put("/f", ReadPattern(50000)));
  for (const bool direct : {false, true}) {
    hdfsFile file = open_ll(fs, &fid, O_RDONLY, 0, nullptr, nullptr, nullptr, nullptr, 0, false);
    ASSERT_NE(file, nullptr);
    // Set after the open and cleared before the close, so that the failure hits the read alone.
    // 16384 + 8192 lies inside the 50000 bytes, so the end of the file can't explain an empty
    // result.
    cluster.On(FileReadMCProc).Fail(EIO);
    const Result r = Read(file, 16384, 8192, direct);
    EXPECT_EQ(r.n, -1) << direct;
    EXPECT_FALSE(r.eof) << direct;
    EXPECT_TRUE(r.lengths.empty());
    cluster.ClearRules();
    EXPECT_EQ(closefile_ll(fs, file, false), 0);
  }
}

TEST_F(FuseReads, HandlesWithoutACacheReadDirectly) {
  const std::string data = ReadPattern(30000);
  FuseFid fid = ToFuse(cluster.Put("/f", data));
  hdfsFile writer = open_ll(fs, &fid, O_WRONLY, 0, nullptr, nullptr, nullptr, nullptr, 0, false);
  ASSERT_NE(writer, nullptr);
  char text[] = "fresh";
  iovec piece = {text, 5};
  ASSERT_EQ(writev_ll(fs, writer, &piece, 1, 100, 5), 5);
  // Doesn't ask for the direct road, yet pread comes back 1: this write-only handle has no cache
  // to read through.
  const Result r = Read(writer, 0, 20000, false);
  EXPECT_EQ(r.pread, 1);
  ASSERT_EQ(r.n, 20000);
  EXPECT_EQ(r.bytes.substr(100, 5), "fresh") << "the read sees the buffered write";
  EXPECT_TRUE(r.bytes.substr(0, 100) == data.substr(0, 100));

  // An inode forgotten under the handle: nothing but the close works.
  ASSERT_EQ(invalidate_inode(fs, &fid, true), 0);
  const Result stale = Read(writer, 0, 100, false);
  EXPECT_EQ(stale.n, -1);
  EXPECT_EQ(errno, EBADF);
  (void)closefile_ll(fs, writer, false);

  std::vector<iovec> iov(2);
  std::vector<void*> pages(2);
  int count = 0, pread = 0;
  bool eof = false;
  EXPECT_EQ(read_ll(fs, nullptr, iov.data(), &count, 0, 10, &eof, pages.data(), &pread, 0, 0), -1);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
}  // namespace vekt::fs
