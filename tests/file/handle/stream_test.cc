#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "client/paths/open_create.h"
#include "file/data/regular_pages.h"
#include "file/data/shmem.h"
#include "file/handle/page_cache.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_client.h"
#include "tests/support/threads.h"

namespace vekt::fs {
namespace {

constexpr size_t kStreamKiB = 1 << 10, kStreamMiB = 1 << 20;

using Stream = std::unique_ptr<InodePlus>;

std::string StreamNoise(size_t size, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size + 8, '\0');
  for (size_t i = 0; i < size; i += 8) {
    const uint64_t word = random();
    memcpy(&bytes[i], &word, 8);
  }
  bytes.resize(size);
  return bytes;
}

template <typename Transfer>
std::string Collect(size_t length, Transfer transfer) {
  std::string bytes(length, '?');
  const int count = transfer(bytes.data(), static_cast<tSize>(length));
  return count < 0 ? "error " + std::to_string(errno) : bytes.substr(0, count);
}

std::string Read(InodePlus& stream, uint64_t at, size_t length) {
  return Collect(length, [&](char* buf, tSize n) { return stream.read(buf, at, n); });
}

std::string Readll(InodePlus& stream, uint64_t at, size_t length) {
  return Collect(length, [&](char* buf, tSize n) { return stream.readll(buf, at, n); });
}

std::string Pread(InodePlus& stream, uint64_t at, size_t length) {
  return Collect(length, [&](char* buf, tSize n) { return stream.pread(buf, at, n); });
}

// Whether the thread is asleep, as a waiter on a condition is.
bool StreamSleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string line{std::istreambuf_iterator<char>(stat), {}};
  const size_t end = line.rfind(')');
  return end != std::string::npos && line.compare(end, 3, ") S") == 0;
}

class StreamTest : public testing::Test {
 protected:
  explicit StreamTest(bool local = false) : cluster({.local = local}) {
    SetattrMsg layout;
    layout.set_chunksize(4 * kStreamMiB);
    layout.set_cancompress(!local);
    cluster.SetAttr("/", layout);
  }

  Stream Open(const char* path, hdfsStreamType type = INPUT_STREAM) {
    // These tests run a second time with reads on the asynchronous machines.
    EXPECT_EQ(client->asyncReader() != nullptr, g_settings.useAsyncDataProcs);
    Stream stream = open(client.get(), type, path, nullptr);
    if (stream == nullptr || stream->createRACache(stream->getCacheSize()) != 0) {
      throw std::runtime_error("cannot open");
    }
    return stream;
  }

  std::string Put(const char* path, size_t size) {
    std::string bytes = StreamNoise(size, size);
    cluster.Put(path, bytes);
    return bytes;
  }

  MiniCluster cluster;
  TestClient client{cluster};
};

class Roads : public StreamTest, public testing::WithParamInterface<bool> {
 protected:
  Roads() : StreamTest(GetParam()) {}
};
INSTANTIATE_TEST_SUITE_P(LocalAndRemote, Roads, testing::Bool());

class LocalStreams : public StreamTest {
 protected:
  LocalStreams() : StreamTest(/*local=*/true) {}
};

TEST_P(Roads, AFileOfSeveralChunksComesBackEqual) {
  const std::string bytes = StreamNoise(20 * kStreamMiB + 77, 1);
  Stream out = create(client.get(), "/a/b/f", {}, nullptr);
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(out->write(false, bytes.data(), 0, 100), 100);
  ASSERT_EQ(out->write(false, bytes.data() + 100, 0, bytes.size() - 100), bytes.size() - 100);
  EXPECT_EQ(out->curPos(), bytes.size());
  ASSERT_EQ(out->flushToDisk(), 0);
  ASSERT_EQ(out->closeFile(true), 0);
  EXPECT_TRUE(cluster.Get("/a/b/f") == bytes);

  const Stream in = Open("/a/b/f");
  EXPECT_TRUE(Read(*in, 0, 21 * kStreamMiB) == bytes);
  EXPECT_TRUE(Pread(*in, 5, 21 * kStreamMiB) == bytes.substr(5));
  EXPECT_EQ(in->curPos(), bytes.size());
  EXPECT_EQ(in->totalBytesRead(), 2 * bytes.size() - 5);
  EXPECT_EQ(in->localBytesRead() > 0, GetParam());
}

TEST_P(Roads, TwoStreamsOfOneFileFollowAModel) {
  std::string model = Put("/f", 3 * kStreamMiB + 5);
  const Stream streams[] = {Open("/f", READ_WRITE_STREAM), Open("/f")};
  std::mt19937_64 random(7);
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE(step);
    InodePlus& stream = *streams[random() % 2];
    const uint64_t places[] = {random() % model.size(), stream.curPos(),
                               model.size() - 9000 + random() % 40000};
    const uint64_t at = places[random() % 3];
    const size_t length = 1 + random() % (random() % 8 == 0 ? kStreamMiB + 1 : 20 * kStreamKiB);
    if (random() % 4 == 0) {
      const std::string bytes = StreamNoise(length, step);
      ASSERT_EQ(streams[0]->write(true, bytes.data(), at, length), length);
      model.resize(std::max(model.size(), at + length));
      model.replace(at, length, bytes);
    } else {
      const std::string got = (random() % 4 == 0 ? Pread : Read)(stream, at, length);
      ASSERT_TRUE(got == model.substr(std::min(at, model.size()), length)) << at << "+" << length;
    }
  }
  ASSERT_EQ(streams[0]->flushBuffers(), 0);
  EXPECT_TRUE(cluster.Get("/f") == model);
}

// Handles that write at and past the end, read through their caches and past them, seek, flush and
// are closed and opened again, in small chunks that cut reads and pages.
TEST_P(Roads, ReopenedStreamsFollowAModel) {
  SetattrMsg layout;
  layout.set_chunksize(64 * kStreamKiB);
  cluster.SetAttr("/", layout);
  const uint64_t seed = 1000 + testing::UnitTest::GetInstance()->random_seed();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937_64 random(seed);
  std::string model = Put("/f", 300 * kStreamKiB + 3);
  const hdfsStreamType kTypes[] = {READ_WRITE_STREAM, READ_WRITE_STREAM, INPUT_STREAM};
  Stream streams[3];
  uint64_t positions[3] = {};
  for (int i = 0; i < 3; ++i) streams[i] = Open("/f", kTypes[i]);
  const auto pick = [&](uint64_t range) { return range == 0 ? 0 : random() % range; };
  for (int step = 0; step < 600; ++step) {
    SCOPED_TRACE(step);
    const int which = static_cast<int>(random() % 3);
    InodePlus& stream = *streams[which];
    uint64_t& position = positions[which];
    const uint64_t places[] = {pick(model.size()), position, model.size(),
                               model.size() + pick(100 * kStreamKiB),
                               pick(model.size() / BlockSize + 1) * BlockSize};
    const uint64_t at = places[random() % 5];
    const size_t units[] = {1, BlockSize, BlockSize - 1, BlockSize + 1};
    const size_t length = units[random() % 4] * (1 + pick(random() % 4 == 0 ? 70 : 6));
    const int action = static_cast<int>(random() % 16);
    if (action < 5 && stream.writable()) {
      const std::string bytes = StreamNoise(length, seed + step);
      const bool sequential = action < 2;
      if (sequential) stream.Seek(at);
      ASSERT_EQ(stream.write(!sequential, bytes.data(), at, length), length);
      if (sequential) position = at + length;
      model.resize(std::max(model.size(), at + length));
      model.replace(at, length, bytes);
    } else if (action < 11) {
      const std::string expected = model.substr(std::min<uint64_t>(at, model.size()), length);
      std::string got;
      if (action < 7) {
        stream.Seek(at);
        got = Collect(length, [&](char* buf, tSize n) { return stream.read(buf, n); });
        position = at + got.size();
      } else if (action < 9) {
        got = (action == 7 ? Pread : Read)(stream, at, length);
        if (action == 8) position = at + got.size();
      } else {
        got = Collect(length, [&](char* buf, tSize n) { return stream.readll(buf, at, n); });
      }
      ASSERT_TRUE(got == expected) << at << "+" << length << " from stream " << which << ": "
                                   << got.size() << " bytes, " << expected.size() << " expected";
      ASSERT_EQ(stream.curPos(), position);
    } else if (action < 13) {
      ASSERT_EQ(stream.writable() ? stream.flushBuffers() : 0, 0);
    } else if (action == 13) {
      ASSERT_EQ(stream.flushToDisk(), 0);
    } else {
      ASSERT_EQ(stream.closeFile(/*flush=*/random() % 2 == 0), 0);
      streams[which] = Open("/f", kTypes[which]);
      position = 0;
    }
  }
  for (Stream& stream : streams) ASSERT_EQ(stream->closeFile(true), 0);
  EXPECT_TRUE(cluster.Get("/f") == model);
  EXPECT_TRUE(Read(*Open("/f"), 0, model.size() + 1) == model);
}

// Writers through handles of their own overwrite and extend the file in stripes while readers read
// it ahead and at random: every byte read is the old or the new one of its place, never another's,
// and once the writers have flushed every handle reads the new file.
TEST_P(Roads, ConcurrentWritersAndReadersSeeOnlyTheirOwnPlaces) {
  SetattrMsg layout;
  layout.set_chunksize(256 * kStreamKiB);
  cluster.SetAttr("/", layout);
  constexpr size_t kSize = 10 * kStreamMiB, kStripe = 96 * kStreamKiB + 100;
  const std::string before = Put("/f", kSize);
  const std::string after = StreamNoise(kSize + kStripe, 99);
  const Stream readers[] = {Open("/f"), Open("/f", READ_WRITE_STREAM)};
  std::atomic<bool> writing = true;
  std::vector<std::jthread> threads;
  for (int writer = 0; writer < 3; ++writer) {
    threads.emplace_back([&, writer] {
      const Stream out = Open("/f", READ_WRITE_STREAM);
      for (size_t at = writer * kStripe; at < kSize + kStripe; at += 3 * kStripe) {
        const size_t length = std::min(kStripe, kSize + kStripe - at);
        EXPECT_EQ(out->write(true, &after[at], at, length), length);
      }
      EXPECT_EQ(out->closeFile(true), 0);
    });
  }
  const auto check = [&](const std::string& got, uint64_t at) {
    for (size_t i = 0; i < got.size(); ++i) {
      const size_t place = at + i;
      const bool old = place < kSize ? got[i] == before[place] : got[i] == '\0';
      if (!old && got[i] != after[place]) return testing::AssertionFailure() << "at " << place;
    }
    return testing::AssertionSuccess();
  };
  for (int reader = 0; reader < 2; ++reader) {
    threads.emplace_back([&, reader] {
      std::mt19937_64 random(reader);
      InodePlus& in = *readers[reader];
      while (writing) {
        in.Seek(random() % kSize);
        for (int i = 0; i < 40; ++i) {
          const uint64_t at = in.curPos();
          const std::string got =
              Collect(20 * kStreamKiB, [&](char* buf, tSize n) { return in.read(buf, n); });
          ASSERT_TRUE(check(got, at));
        }
        const uint64_t at = random() % kSize;
        ASSERT_TRUE(check(Pread(in, at, 1 + random() % 70000), at));
      }
    });
  }
  for (int writer = 0; writer < 3; ++writer) threads[writer].join();
  writing = false;
  threads.clear();
  for (const Stream& in : readers) EXPECT_TRUE(Read(*in, 0, 2 * kSize) == after);
  EXPECT_TRUE(cluster.Get("/f") == after);
}

TEST_F(StreamTest, AnUnalignedFillIsNoFalseEndOfFile) {
  const std::string bytes = Put("/f", 2 * kStreamMiB);
  EXPECT_TRUE(Read(*Open("/f"), 100, kStreamMiB) == bytes.substr(100, kStreamMiB));
}

TEST_F(StreamTest, AWriteBeyondTheEndRefreshesTheLastPage) {
  cluster.Put("/f", "abc");
  const Stream stream = Open("/f", READ_WRITE_STREAM);
  EXPECT_EQ(Read(*stream, 0, 5), "abc");
  ASSERT_EQ(stream->write(true, "z", kStreamMiB, 1), 1);
  EXPECT_EQ(Read(*stream, 0, 5), std::string("abc\0\0", 5));
}

// A page's age is counted on the monotonic clock: setting the wall clock neither keeps a page that
// another client may have rewritten nor drops one before its time.
TEST_F(StreamTest, PagesAreBelievedForThreeSecondsWhateverTheWallClockDoes) {
  using std::chrono::seconds;
  cluster.Put("/f", "abc");
  ManualClock clock;
  const Stream stream = Open("/f");
  const struct {
    seconds wallStep, advance;
    int requests;
  } kSteps[] = {
      {seconds(0), seconds(0), 1},     {seconds(-3600), seconds(3), 1},
      {seconds(0), seconds(1), 2},     {seconds(72 * 3600), seconds(0), 2},
      {seconds(-3600), seconds(3), 2}, {seconds(0), seconds(1), 3},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(&step - kSteps);
    clock.SetWallTime(std::chrono::microseconds(CurrentTimeMicros()) + step.wallStep);
    clock.Advance(step.advance);
    EXPECT_EQ(Read(*stream, 0, 3), "abc");
    EXPECT_EQ(cluster.Count(FileReadMCProc), step.requests);
  }
}

class ChunkSizes : public StreamTest, public testing::WithParamInterface<uint64_t> {};
INSTANTIATE_TEST_SUITE_P(PlainAnd64KiB, ChunkSizes,
                         testing::Values(256 * kStreamMiB, 64 * kStreamKiB));

// Another client appends to a file that this one keeps open. Each read of the stream ends at the
// size that this client holds: the old one, and once it has learned the new one, that, with every
// byte up to it, though the pages that end at the old size are still within their lifetime.
TEST_P(ChunkSizes, ReadsEndAtTheSizeThisClientHoldsWhileAnotherClientAppends) {
  SetattrMsg layout;
  layout.set_chunksize(GetParam());
  cluster.SetAttr("/", layout);
  constexpr size_t kSize = 4'599'865, kLength = 8 * kStreamMiB;
  const std::string whole = StreamNoise(kSize + 200'001, 5);
  cluster.Put("/f", whole.substr(0, kSize));
  TestClient other{cluster};
  const ManualClock clock;
  const Stream kept = Open("/f");
  ASSERT_TRUE(Read(*kept, 0, kLength) == whole.substr(0, kSize));
  const Stream out = open(other.get(), READ_WRITE_STREAM, "/f", nullptr);
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(out->write(true, &whole[kSize], kSize, whole.size() - kSize), whole.size() - kSize);
  ASSERT_EQ(out->closeFile(true), 0);

  for (const size_t held : {kSize, whole.size()}) {
    if (held != kSize) {
      VekClntFileAttr fattr;
      ASSERT_EQ(client->GetAttr(kept->inode().primaryFid(), &fattr, {.skipCacheRead = true}), 0);
      ASSERT_EQ(kept->inode().fileSize(), held);
    }
    for (const auto reader : {Read, Readll, Pread}) {
      // From just before the old end first, where the pages of the last read still are.
      const uint64_t tail = kSize - 100;
      EXPECT_TRUE(reader(*kept, tail, kLength) == whole.substr(tail, held - tail)) << held;
      EXPECT_TRUE(reader(*kept, 0, kLength) == whole.substr(0, held)) << held;
    }
  }
}

// The servers number a file's chunks below INT64_MAX / chunk size. A write that reaches past the
// last of those is refused whole, before any of it is sent, and the file keeps its size, whether it
// starts in the last chunk or runs into it from pieces before; one that ends there lands.
TEST_P(ChunkSizes, AWritePastTheLargestEndIsRefusedWholeAndTheFileKeepsItsSize) {
  const uint64_t chunk = GetParam();
  SetattrMsg layout;
  layout.set_chunksize(chunk);
  cluster.SetAttr("/", layout);
  const uint64_t largestEnd = uint64_t{INT64_MAX} / chunk * chunk;
  const std::string bytes = StreamNoise(3 * kStreamMiB, 7);
  const struct {
    uint64_t offset;
    size_t length;
    bool lands;
  } kCases[] = {
      {largestEnd - 2000, 613, true},  // Within the last chunk.
      {largestEnd - 613, 613, true},   // To its end.
      {largestEnd - 612, 613, false},  // One byte past it, as the servers would refuse.
      {largestEnd - 2 * kStreamMiB - 100, 2 * kStreamMiB + 200, false},  // Its last piece crosses.
      {largestEnd, 1, false},
      {uint64_t{INT64_MAX}, 1, false},
  };
  int name = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.offset << " + " << c.length);
    const std::string path = "/far" + std::to_string(++name);
    cluster.Put(path, "head");
    const Stream out = Open(path.c_str(), READ_WRITE_STREAM);
    const tSize length = static_cast<tSize>(c.length);
    errno = 0;
    const tSize wrote = out->write(/*pwrite=*/true, bytes.data(), c.offset, length);
    EXPECT_EQ(wrote, c.lands ? length : -1);
    if (!c.lands) {
      EXPECT_EQ(errno, EFBIG);
    }
    EXPECT_EQ(out->closeFile(/*flush=*/true), 0);
    const uint64_t size = cluster.Stat(path).attr.size();
    EXPECT_EQ(size, c.lands ? c.offset + c.length : 4);
    if (c.lands) {
      EXPECT_TRUE(Pread(*Open(path.c_str()), c.offset, c.length) == bytes.substr(0, c.length));
    }
  }
}

TEST_F(StreamTest, ASequentialReaderIsServedByWindowsWithinChunks) {
  const std::string bytes = Put("/f", 9 * kStreamMiB);
  const Stream stream = Open("/f");
  std::string got;
  while (got.size() < bytes.size()) {
    const std::string piece =
        Collect(64 * kStreamKiB, [&](char* buf, tSize n) { return stream->read(buf, n); });
    ASSERT_EQ(piece.size(), 64 * kStreamKiB);
    got += piece;
  }
  EXPECT_TRUE(got == bytes);
  // Each whole chunk has 16 windows; the first three and the last are the reader's own.
  const auto reads = cluster.Requests<ReadFileRequest>(FileReadMCProc);
  EXPECT_GE(std::ranges::count(reads, 256 * kStreamKiB, &ReadFileRequest::count), 2 * 12);
  for (const auto& read : reads) EXPECT_LE(read.offset() + read.count(), 4 * kStreamMiB);
}

TEST_P(Roads, AnOverwriteAndACloseMeetReadAheadInFlight) {
  std::string bytes = Put("/f", 2 * kStreamMiB);
  const auto pagesOut = [] { return regularPages().PagesInUse() - shmem().GetNumAvailPages(); };
  const int64_t before = pagesOut();
  const Stream stream = Open("/f", READ_WRITE_STREAM);
  const auto holdWindows = [&] {
    return cluster.On(FileReadMCProc)
        .If<ReadFileRequest>([](const auto& read) { return read.count() == 256 * kStreamKiB; })
        .Times(2)
        .HoldReply();
  };

  const auto first = holdWindows();
  Read(*stream, 512 * kStreamKiB, 1);
  first.WaitFor(2);
  bytes.replace(800 * kStreamKiB, 20 * kStreamKiB, StreamNoise(20 * kStreamKiB, 3));
  ASSERT_EQ(stream->write(true, &bytes[800 * kStreamKiB], 800 * kStreamKiB, 20 * kStreamKiB),
            20 * kStreamKiB);
  first.Open();
  EXPECT_TRUE(Read(*stream, 790 * kStreamKiB, 40 * kStreamKiB) ==
              bytes.substr(790 * kStreamKiB, 40 * kStreamKiB));

  const auto second = holdWindows();
  Read(*stream, kStreamMiB, 1);
  second.WaitFor(2);
  auto closed = std::async(std::launch::async, [&] { return stream->closeFile(true); });
  EXPECT_EQ(closed.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  second.Open();
  EXPECT_EQ(closed.get(), 0);
  EXPECT_TRUE(test::Eventually([&] { return pagesOut() == before; }));

  const std::string refused = "error " + std::to_string(EBADF);
  EXPECT_EQ(Read(*stream, 0, 1), refused);
  EXPECT_EQ(Pread(*stream, 0, 1), refused);
  EXPECT_EQ(stream->write(true, "x", 0, 1), -1);
  EXPECT_EQ(stream->flushBuffers(), -1);
}

// A fill whose first try ended unanswered leaves the pages it offered to the local server, which
// may serve it later: the cache goes on with other buffers, and the late write lands in none of
// those, however the cache uses its pages afterwards.
TEST_F(LocalStreams, AFillLeftUnansweredNeverWritesTheCacheAfterwards) {
  const uint64_t later = kStreamMiB;  // Clear of what the held try asked for.
  const std::string bytes = Put("/f", later + 16 * kStreamMiB);
  const Stream in = Open("/f");
  PageCache& cache = *in->pageCache();
  const uint64_t end = later + cache.numPages() * BlockSize;
  ASSERT_LE(end, bytes.size());
  const int freeBefore = shmem().GetNumAvailPages();
  const uint64_t lostBefore = shmem().GetNumLostPages();
  const MiniCluster::Gate held = cluster.On(FileReadMCProc).Once().Hold();
  std::string first;
  std::jthread reader([&] { first = Readll(*in, 0, 2 * BlockSize); });
  held.WaitFor(1);
  cluster.On(FileReadMCProc).Once().Cut();
  EXPECT_TRUE(Pread(*in, 0, 10) == bytes.substr(0, 10));
  reader.join();
  EXPECT_TRUE(first == bytes.substr(0, 2 * BlockSize));
  // Every page of the cache now holds a later part of the file.
  ASSERT_TRUE(Readll(*in, later, end - later) == bytes.substr(later, end - later));
  held.Open();
  // Nothing tells when the server is done with the call, which it serves in well under a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Each page still holds its part, for whoever reads it next.
  const PageCache::Lock lock = cache.lock();
  size_t numCached = 0;
  for (uint64_t at = later; at < end; at += BlockSize) {
    const Page* page = cache.lookup(in->inode().primaryFid(), at / BlockSize);
    if (page == nullptr || page->state != Page::Valid) continue;
    ++numCached;
    EXPECT_TRUE(std::string_view(reinterpret_cast<const char*>(page->base), BlockSize) ==
                std::string_view(bytes).substr(at, BlockSize))
        << "page at " << at;
  }
  EXPECT_GT(numCached, 0u);
  // The cache's two pages that the held try was offered and the pool page of the cut try are
  // lost, each counted once; the cache holds as many pages of the segment as before.
  EXPECT_EQ(shmem().GetNumLostPages() - lostBefore, 3u);
  EXPECT_EQ(shmem().GetNumAvailPages(), freeBefore - 3);
}

TEST_F(StreamTest, AFailedReadKeepsThePositionAndCanBeRepeated) {
  const std::string bytes = Put("/f", 60 * kStreamKiB);
  const Stream stream = Open("/f");
  Read(*stream, 0, 100);
  cluster.On(FileReadMCProc).Once().Fail(EACCES);
  EXPECT_EQ(Read(*stream, 100, 40 * kStreamKiB), "error " + std::to_string(EACCES));
  EXPECT_EQ(stream->curPos(), 100);
  EXPECT_TRUE(Read(*stream, 100, 40 * kStreamKiB) == bytes.substr(100, 40 * kStreamKiB));
  EXPECT_EQ(stream->curPos(), 100 + 40 * kStreamKiB);
}

TEST_F(StreamTest, PagesAreReadAsTheOpenerAndTheReaderKeepsItsOwnUser) {
  cluster.Put("/f", "abc");
  const ScopedUser restore;
  const uint32_t gids[] = {50};
  ThreadUser::Set(500, gids, 50);
  const Stream stream = Open("/f");
  ThreadUser::Set(600, gids, 50);
  EXPECT_EQ(Read(*stream, 0, 3), "abc");
  EXPECT_EQ(cluster.Calls(FileReadMCProc).back().creds.uid(), 500);
  EXPECT_EQ(ThreadUser::Get()->uid, 600);
}

// An opener that serves another user, as an asynchronous open does, names that user at
// construction.
TEST_F(StreamTest, CredentialsGivenAtConstructionAreWhomPagesAreReadAs) {
  cluster.Put("/f", "abc");
  const ScopedUser restore;
  const uint32_t gids[] = {50};
  ThreadUser::Set(600, gids, 50);
  InodeRef inode;
  ASSERT_EQ(client->Open("/f", &inode), 0);
  CredentialsMsg creds;
  creds.set_uid(700);
  creds.add_gids(70);
  InodePlus stream(*client, std::move(inode), {.type = INPUT_STREAM, .creds = &creds});
  ASSERT_EQ(stream.createRACache(stream.getCacheSize()), 0);
  EXPECT_EQ(Read(stream, 0, 3), "abc");
  EXPECT_EQ(cluster.Calls(FileReadMCProc).back().creds.uid(), 700);
  EXPECT_EQ(ThreadUser::Get()->uid, 600);
  EXPECT_EQ(stream.closeFile(false), 0);
}

TEST_F(StreamTest, ConcurrentReadersShareASmallCache) {
  const std::string bytes = Put("/f", 2 * kStreamMiB);
  const Stream stream = Open("/f");
  std::vector<std::jthread> readers;
  for (int seed = 0; seed < 4; ++seed) {
    readers.emplace_back([&, seed] {
      std::mt19937 random(seed);
      for (int i = 0; i < 25; ++i) {
        const size_t at = random() % kStreamMiB, length = 1 + random() % (600 * kStreamKiB);
        EXPECT_TRUE(Collect(length, [&](char* buf, tSize n) {
                      return stream->readll(buf, at, n);
                    }) == bytes.substr(at, length));
      }
    });
  }
}

// Waiters for free pages need different numbers of them, so a freed page must reach the one that
// it can serve, whoever waited first.
TEST_F(StreamTest, AFreedPageReachesTheWaiterThatItServes) {
  PageCache cache(4, /*preferShm=*/false);
  const Fid fid(2049, 16, 2);
  std::array<Page*, 4> held;
  {
    const PageCache::Lock lock = cache.lock();
    ASSERT_EQ(cache.AllocatePages(fid, 0, held).size(), 4);
  }
  const auto waiter = [&](std::atomic<pid_t>* tid, std::atomic<size_t>* got, auto pages) {
    return std::jthread([&cache, &fid, tid, got, pages]() mutable {
      *tid = gettid();
      PageCache::Lock lock = cache.lock();
      const std::span<Page*> taken = cache.allocatePages(lock, fid, 100, pages);
      for (Page* page : taken) cache.Release(page);
      *got = taken.size();
    });
  };
  std::atomic<pid_t> wholeTid = 0, oneTid = 0;
  std::atomic<size_t> wholeGot = 0, oneGot = 0;
  std::jthread whole = waiter(&wholeTid, &wholeGot, std::array<Page*, 4>{});
  ASSERT_TRUE(test::Eventually([&] { return wholeTid != 0 && StreamSleeping(wholeTid); }));
  std::jthread one = waiter(&oneTid, &oneGot, std::array<Page*, 1>{});
  ASSERT_TRUE(test::Eventually([&] { return oneTid != 0 && StreamSleeping(oneTid); }));

  {
    const PageCache::Lock lock = cache.lock();
    cache.Release(held[0]);
  }
  EXPECT_TRUE(test::Eventually([&] { return oneGot == 1; }));
  EXPECT_EQ(wholeGot, 0);
  {
    const PageCache::Lock lock = cache.lock();
    for (Page* page : std::span(held).subspan(1)) cache.Release(page);
  }
  whole.join();
  EXPECT_EQ(wholeGot, 4);
}

TEST_F(StreamTest, ReadAheadTakesTheDaemonsLock) {
  Put("/f", kStreamMiB);
  InodeRef inode;
  ASSERT_EQ(client->Open("/f", &inode), 0);
  std::atomic<int> steps = 0;
  const ReadAheadLock lock = {
      .falock =
          [](uint64_t arg, CallbackFunc* done, void* doneArg, FuseLockWA*) {
            *reinterpret_cast<std::atomic<int>*>(arg) += 1;
            done(doneArg, 0);
          },
      .faunlock = [](uint64_t arg) { *reinterpret_cast<std::atomic<int>*>(arg) += 10; },
      .fuseCbArg = reinterpret_cast<uint64_t>(&steps)};
  InodePlus stream(*client, std::move(inode), {.type = INPUT_STREAM, .lock = lock});
  EXPECT_EQ(stream.createRACache(7), -1);
  ASSERT_EQ(stream.createRACache(64), 0);
  CredentialsMsg creds;
  ASSERT_EQ(client->AddCredentials(&creds), 0);
  stream.readAhead(128 * kStreamKiB, 400 * kStreamKiB, 128 * kStreamKiB, &creds);
  EXPECT_EQ(stream.closeFile(false), 0);
  EXPECT_EQ(steps, 22);
  EXPECT_EQ(cluster.Count(FileReadMCProc), 2);
}

}  // namespace
}  // namespace vekt::fs
