/*
 * Drives the asynchronous read calls of a file stream against a test cluster and compares the
 * bytes, the requests sent and the state of the page cache with what a blocking reader would
 * expect. The fixture brings up the executor, the cluster and a client, and at teardown checks
 * that the page pools are back where they started, so a leaked page fails the test that leaked it.
 * Tests put noise into a file, open a stream with a cache of chosen size, start an operation and
 * wait for it. Those about waiting first hold a server reply or occupy pages, confirm that the
 * waiter is really parked, and only then let it go on. The last fixture leaves the executor out to
 * see reads fail cleanly.
 */
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/sync_wrapper.h"
#include "client/paths/open_create.h"
#include "dispatch/task_executor.h"
#include "file/data/regular_pages.h"
#include "file/data/shmem.h"
#include "file/handle/async_stream_reads.h"
#include "tests/support/test_client.h"
#include "tests/support/threads.h"

namespace vekt::fs {
namespace {

constexpr size_t KiB = 1 << 10, MiB = 1 << 20;

// The same size and seed give the same bytes, so a test can rebuild the expected content instead
// of keeping it. Each byte takes the low eight bits of one 64-bit draw.
std::string Noise(size_t size, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// Reads the scheduler state of one thread of this process from procfs, where S means an
// interruptible sleep, as in a wait on a condition. If the thread is gone the line is empty and
// the answer is false.
bool Sleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string line{std::istreambuf_iterator<char>(stat), {}};
  // The thread name stands in parentheses and may itself contain spaces or parentheses, so only
  // the last one reliably marks where the state field follows.
  const size_t end = line.rfind(')');
  return end != std::string::npos && line.compare(end, 3, ") S") == 0;
}

class AsyncStreamTest : public testing::Test {
 protected:
  explicit AsyncStreamTest(bool startExecutor = true) {
    if (startExecutor) {
      EXPECT_EQ(AsyncTaskExecutor::Init(2), 0);
    }
    // Small chunks, set on the root before a test creates its file, let a file of a few MiB cross
    // chunk boundaries.
    SetattrMsg layout;
    layout.set_chunksize(MiB);
    cluster.SetAttr("/", layout);
    // The baseline is taken once the cluster and client exist, so pages they took while starting
    // are not counted against the test.
    freePages_ = shmem().GetNumAvailPages();
  }
  ~AsyncStreamTest() override {
    // The client must go before the counts are compared: as a member it would otherwise outlive
    // this body, and pages it still holds would look like leaks.
    client.reset();
    EXPECT_EQ(shmem().GetNumAvailPages(), freePages_);
    EXPECT_EQ(regularPages().PagesInUse(), 0);
  }

  // Opens a stream and gives it a page cache; zero pages means the size that the stream itself
  // proposes. A failure to create the cache throws, because a function that returns a value cannot
  // use the ASSERT macros.
  std::unique_ptr<InodePlus> Open(const char* path, int numPages = 0,
                                  hdfsStreamType type = INPUT_STREAM) {
    std::unique_ptr<InodePlus> stream = open(client->get(), type, path, nullptr);
    const int pages = stream->getCacheSize();
    if (stream->createRACache(numPages != 0 ? numPages : pages) != 0) throw std::runtime_error("");
    return stream;
  }

  AsyncFileReader& files() { return **client; }

  MiniCluster cluster;
  // Optional so that the destructor can end the client early, and declared after the cluster
  // because it is built from it and must be destroyed first.
  std::optional<TestClient> client{std::in_place, cluster};

 private:
  int freePages_ = 0;
};

struct Vectored {
  int result = 0;
  std::vector<size_t> lengths;
  std::string bytes;
  bool atPageStarts = true;  // Of each page but the first.
};

// Runs one vectored read to its end, copies what the iovecs describe and hands the pages back. The
// copy has to come before the drop, since the iovecs point into the pages.
Vectored ReadVectored(InodePlus& stream, AsyncFileReader& files, uint64_t offset, uint32_t length,
                      bool direct) {
  std::vector<iovec> iov(BlocksTouched(offset, length) + 1);
  std::vector<Page*> pages(iov.size(), nullptr);
  // Unless the read sets a positive count, the copying loop and the drop below are both skipped,
  // as for a read that fails before it has pages.
  int count = -1;
  Vectored out;
  Async op = direct ? AsyncStreamReads::PreadvllAsync(stream, files, offset, length, iov.data(),
                                                      &count, pages.data(), nullptr, &out.result)
                    : AsyncStreamReads::ReadvllAsync(stream, files, offset, length, iov.data(),
                                                     &count, pages.data(), nullptr, &out.result);
  // The operation itself completes with 0 even when the read fails; the byte count or the negative
  // errno arrives in the result.
  EXPECT_EQ(std::move(op).Wait(), 0);
  for (int i = 0; i < count; ++i) {
    out.lengths.push_back(iov[i].iov_len);
    out.bytes.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    // The first page is exempt because a read may begin in its middle; later ones must continue at
    // their page's start.
    if (i > 0 && iov[i].iov_base != pages[i]->base) out.atPageStarts = false;
  }
  if (count > 0) stream.dropPages({pages.data(), static_cast<size_t>(count)}, direct);
  // Covers the whole array: dropping clears the used entries, and the read must leave no page in
  // the entries beyond the count, which nobody would release.
  for (const Page* page : pages) EXPECT_EQ(page, nullptr);
  return out;
}

TEST_F(AsyncStreamTest, VectoredReadsMatchTheFileAndGiveBackEveryPage) {
  const std::string data = Noise(3 * MiB + 1000, 1);
  cluster.Put("/f", data);
  const std::unique_ptr<InodePlus> stream = Open("/f");
  const size_t numPages = stream->pageCache()->numPages();

  // With 8 KiB pages, 5000+20000 ends at 25000: 8192-5000 = 3192 bytes, two whole pages, then
  // 25000-24576 = 424. The read 100 bytes before 3 MiB touches four pages, but the file ends 1000
  // bytes past that boundary, so the lengths are 100, 1000, 0 and 0.
  const struct {
    uint64_t offset;
    uint32_t length;
    std::vector<size_t> direct;  // The lengths of the iovecs, if they matter.
  } kCases[] = {
      {5000, 20000, {3192, 8192, 8192, 424}},
      {0, MiB, {}},         // More pages than the cache has: the rest is read directly.
      {8191, MiB + 3, {}},  // Across a chunk's end, unaligned at both ends.
      {3 * MiB - 100, 20000, {100, 1000, 0, 0}},  // Across the end of the file.
      {3 * MiB + 1000, 10, {}},                   // At the end.
      {MiB - 1, 2, {1, 1}},
  };
  for (const auto& c : kCases) {
    const std::string expected = data.substr(std::min<size_t>(c.offset, data.size()), c.length);
    for (const bool direct : {true, false}) {
      SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length) +
                   (direct ? " direct" : " cached"));
      const Vectored read = ReadVectored(*stream, files(), c.offset, c.length, direct);
      EXPECT_EQ(read.result, static_cast<int>(expected.size()));
      EXPECT_TRUE(read.bytes == expected);
      EXPECT_TRUE(read.atPageStarts);
      if (direct && !c.direct.empty()) {
        EXPECT_EQ(read.lengths, c.direct);
      }
      // The page counts are read under the cache lock, which is released at the end of each round,
      // before the next read needs it.
      const PageCache::Lock lock = stream->pageCache()->lock();
      EXPECT_EQ(stream->pageCache()->availPages(), numPages);
    }
  }
  EXPECT_EQ(stream->closeFile(false), 0);
}

// Offers 66 consecutive pages from block 9 on. They end at block 75 of a file of 128 blocks in a
// single chunk, so neither the file nor the chunk cuts the run: the one request stops at 64 pages,
// and the last two come back unread.
TEST_F(AsyncStreamTest, AFillReadsOneRunAndReleasesThePagesBeyondItUnread) {
  const std::string data = Noise(MiB, 2);
  cluster.Put("/f", data);
  const std::unique_ptr<InodePlus> stream = Open("/f", 100);
  PageCache& cache = *stream->pageCache();
  std::array<Page*, 66> pages;
  {
    const PageCache::Lock lock = cache.lock();
    ASSERT_EQ(cache.AllocatePages(stream->inode().primaryFid(), 9, pages).size(), pages.size());
  }
  cluster.ClearCalls();
  ASSERT_EQ(AsyncStreamReads::ReadPagesAsync(*stream, files(), pages, nullptr, nullptr).Wait(), 0);
  const std::vector<minicluster::ObservedCall> calls = cluster.Calls(FileReadMCProc);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].As<ReadFileRequest>().count(), 64 * BlockSize);

  const PageCache::Lock lock = cache.lock();
  // The fill gives up the references taken by the allocation, so the test releases nothing itself.
  EXPECT_EQ(cache.availPages(), cache.numPages());
  for (size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(i);
    if (i < 64) {
      EXPECT_EQ(pages[i]->state, Page::Valid);
      EXPECT_EQ(pages[i]->validLen, BlockSize);
      EXPECT_EQ(std::string_view(reinterpret_cast<char*>(pages[i]->base), BlockSize),
                std::string_view(data).substr((i + 9) * BlockSize, BlockSize));
    } else {
      // A page left unread must also leave the index; otherwise a later lookup could find a page
      // that holds no data.
      EXPECT_EQ(pages[i]->state, Page::Invalid);
      EXPECT_EQ(cache.lookup(stream->inode().primaryFid(), i + 9), nullptr);
    }
  }
}

// A fill that lacks free pages waits for them without holding a thread.
TEST_F(AsyncStreamTest, AFillWaitsForFreePages) {
  const std::string data = Noise(MiB, 7);
  cluster.Put("/f", data);
  const std::unique_ptr<InodePlus> stream = Open("/f", 64);
  PageCache& cache = *stream->pageCache();
  std::array<Page*, 62> others;
  {
    const PageCache::Lock lock = cache.lock();
    // Pages of an unrelated fid take 62 of the 64, leaving two free where the fill below needs
    // three.
    ASSERT_EQ(cache.AllocatePages(Fid(1, 2, 3), 0, others).size(), others.size());
  }
  Page* page = nullptr;
  SyncWrapper done;
  AsyncStreamReads::GetDataIntoCacheAsync(*stream, files(), 96 * KiB, 3 * BlockSize, 0, nullptr,
                                          &page)
      .Start(SyncWrapper::Signal, &done);
  // Only once the fill is queued as a waiter does the absence of a read request prove anything,
  // and only then does the release exercise the wake-up.
  ASSERT_TRUE(test::Eventually([&] {
    const PageCache::Lock lock = cache.lock();
    return *cache.GetWaitersPtr() != nullptr;
  }));
  EXPECT_EQ(cluster.Count(FileReadMCProc), 0);
  {
    const PageCache::Lock lock = cache.lock();
    // One page more makes three free, just enough for the whole fill, which then goes out as a
    // single request.
    cache.Release(others[0]);
  }
  ASSERT_EQ(done.Wait(), 0);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->pageId, 96 * KiB / BlockSize);
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(page->base), BlockSize),
            std::string_view(data).substr(page->offset(), BlockSize));
  const std::vector<ReadFileRequest> reads = cluster.Requests<ReadFileRequest>(FileReadMCProc);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].count(), 3 * BlockSize);
  stream->dropPage(&page);
  {
    const PageCache::Lock lock = cache.lock();
    // The first page was already released to wake the fill, so it is skipped here.
    for (Page* other : std::span(others).subspan(1)) cache.Release(other);
  }
}

// Readers of a page that is being filled wait for the fill, blocking or not, whichever kind of
// reader fills it, and whatever comes of the fill.
TEST_F(AsyncStreamTest, BothKindsOfWaiterWakeWhenAFillEnds) {
  const std::string data = Noise(100 * KiB, 3);
  cluster.Put("/f", data);
  for (const bool asyncFiller : {true, false}) {
    for (const bool fails : {true, false}) {
      SCOPED_TRACE(testing::Message() << "async filler " << asyncFiller << " fails " << fails);
      const std::unique_ptr<InodePlus> stream = Open("/f");
      std::atomic<int> arrived = 0;
      std::atomic<bool> open = false;
      // Runs while the server handles the read: it reports that the request has arrived and keeps
      // the reply back until the test opens it.
      const auto hold = [&] {
        ++arrived;
        while (!open) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      };
      if (fails) {
        // The failure applies to one request only, so a waiter that reads the page again gets the
        // real data.
        cluster.On(FileReadMCProc)
            .Once()
            .Answer<ReadFileRequest, ReadFileResponse>(
                [&](const ReadFileRequest&, ReadFileResponse& reply) {
                  hold();
                  reply.set_status(EIO);
                });
      } else {
        cluster.On(FileReadMCProc).Once().Before([&](const auto&) { hold(); });
      }

      Page* filled = nullptr;
      SyncWrapper fillerDone;
      std::jthread syncFiller;
      if (asyncFiller) {
        AsyncStreamReads::GetDataIntoCacheAsync(*stream, files(), 0, 100, 0, nullptr, &filled)
            .Start(SyncWrapper::Signal, &fillerDone);
      } else {
        syncFiller = std::jthread([&] {
          filled = stream->getDataIntoCache(0, 100, true);
          fillerDone.Signal(0);
        });
      }
      // The fill must be in flight before the waiters start, or one of them could become the
      // filler.
      ASSERT_TRUE(test::Eventually([&] { return arrived == 1; }));

      std::atomic<pid_t> tid = 0;
      Page* syncPage = nullptr;
      std::jthread syncWaiter([&] {
        tid = gettid();
        syncPage = stream->getDataIntoCache(50, 10, true);
      });
      Page* asyncPage = nullptr;
      SyncWrapper asyncDone;
      AsyncStreamReads::GetDataIntoCacheAsync(*stream, files(), 10, 10, 0, nullptr, &asyncPage)
          .Start(SyncWrapper::Signal, &asyncDone);
      // The thread publishes its id just before it calls into the stream, so seeing it asleep
      // after that indicates that it is blocked on the page. The asynchronous waiter has no thread
      // to watch and is found in the page's own list instead.
      ASSERT_TRUE(test::Eventually([&] { return tid != 0 && Sleeping(tid); }));
      ASSERT_TRUE(test::Eventually([&] {
        const PageCache::Lock lock = stream->pageCache()->lock();
        Page* page = stream->pageCache()->lookup(stream->inode().primaryFid(), 0);
        return page != nullptr && page->asyncWaiters != nullptr;
      }));
      open = true;

      EXPECT_EQ(fillerDone.Wait(), 0);
      EXPECT_EQ(asyncDone.Wait(), 0);
      syncWaiter.join();
      // Assigning an empty thread joins the old one. Both joins must precede the loop below, which
      // reads the plain pointers that those threads write.
      syncFiller = {};
      // The waiters of a failed blocking fill read the page again; those of an asynchronous one
      // get its failure.
      const int waitersErr = fails && asyncFiller ? EIO : 0;
      for (auto [page, err] : {std::pair(filled, fails ? EIO : 0), std::pair(syncPage, waitersErr),
                               std::pair(asyncPage, waitersErr)}) {
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(page->error, err);
        if (err == 0) {
          EXPECT_EQ(std::string_view(reinterpret_cast<char*>(page->base), 100),
                    std::string_view(data).substr(0, 100));
        }
      }
      // Filler and waiters each received a reference of their own, so each is dropped, even where
      // they name the same page.
      stream->dropPage(&filled);
      stream->dropPage(&syncPage);
      stream->dropPage(&asyncPage);
      // The rules capture locals of this round by reference and must not survive it.
      cluster.ClearRules();
      EXPECT_EQ(stream->closeFile(false), 0);
    }
  }
}

TEST_F(AsyncStreamTest, APositionalReadSeesTheWritesBeforeIt) {
  std::string data = Noise(600 * KiB, 4);
  cluster.Put("/f", data);
  const std::unique_ptr<InodePlus> stream = Open("/f", 0, READ_WRITE_STREAM);
  const std::string fresh = Noise(200 * KiB, 5);
  // No flush follows in the test, so the read below has to take care of data that may still sit in
  // the stream's buffers.
  ASSERT_EQ(stream->write(true, fresh.data(), 150 * KiB, fresh.size()),
            static_cast<tSize>(fresh.size()));
  data.replace(150 * KiB, fresh.size(), fresh);
  std::string bytes(300 * KiB, '?');
  int result = 0;
  cluster.ClearCalls();
  ASSERT_EQ(AsyncStreamReads::PreadAsync(*stream, files(), reinterpret_cast<uint8_t*>(bytes.data()),
                                         4096, bytes.size(), nullptr, &result)
                .Wait(),
            0);
  EXPECT_EQ(result, static_cast<int>(bytes.size()));
  EXPECT_TRUE(bytes == data.substr(4096, bytes.size()));
  // The read covers 4 KiB to 304 KiB. Its first 128 KiB piece is cut at 64 KiB into 60 and 68, the
  // next runs from 132 to 260 KiB, and 44 KiB remain.
  std::vector<uint32_t> pieces;
  for (const auto& request : cluster.Requests<ReadFileRequest>(FileReadMCProc)) {
    pieces.push_back(request.count());
  }
  // Pieces of 128 KiB, the first cut where the data in the primary fid ends.
  EXPECT_EQ(pieces, (std::vector<uint32_t>{60 * KiB, 68 * KiB, 128 * KiB, 44 * KiB}));
  EXPECT_EQ(stream->closeFile(true), 0);
}

// Read-ahead that was given credentials reads without holding its thread when reads are
// asynchronous, and a close waits for it either way.
TEST_F(AsyncStreamTest, ACloseWaitsForReadAheadInFlight) {
  cluster.Put("/f", Noise(2 * MiB, 6));
  const std::unique_ptr<InodePlus> stream = Open("/f", 100);
  const MiniCluster::Gate gate = cluster.On(FileReadMCProc).Times(3).HoldReply();
  CredentialsMsg creds;
  ASSERT_EQ((*client)->AddCredentials(&creds), 0);
  // The range from 128 KiB to the last byte before 512 KiB holds three windows of 128 KiB, hence
  // the three replies held by the gate.
  stream->readAhead(128 * KiB, 512 * KiB - 1, 128 * KiB, &creds);
  gate.WaitFor(3);
  auto closed = std::async(std::launch::async, [&] { return stream->closeFile(false); });
  // Still blocked after 20 ms with the replies held, the close is waiting for the read-ahead; it
  // can return only after the gate opens.
  EXPECT_EQ(closed.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  gate.Open();
  EXPECT_EQ(closed.get(), 0);
  EXPECT_EQ(cluster.Count(FileReadMCProc), 3);
}

// A process that never started the executor, whose flushes and overlap checks therefore cannot
// run: each read that needs them still ends, with an error, and every page goes back where it came
// from. A direct read of a file that this client never wrote needs neither.
class AsyncStreamWithoutExecutor : public AsyncStreamTest {
 protected:
  AsyncStreamWithoutExecutor() : AsyncStreamTest(/*startExecutor=*/false) {}
};

TEST_F(AsyncStreamWithoutExecutor, ReadsEndWithAnErrorAndGiveBackTheirPages) {
  static AsyncTask probe;  // Runs, and outlives the test, if something started an executor.
  probe.Init([](void*, int) {}, nullptr);
  // Tests in one process share the executor, so if an earlier one started it, the submission
  // succeeds and this case cannot be set up.
  if (AsyncTaskExecutor::SubmitTask(&probe) == 0) GTEST_SKIP() << "an executor runs already";
  cluster.Put("/f", Noise(100 * KiB, 8));
  const std::unique_ptr<InodePlus> stream = Open("/f");
  for (const bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct" : "cached");
    const Vectored read = ReadVectored(*stream, files(), 5000, 20000, direct);
    EXPECT_EQ(read.result, -ESRCH);
    EXPECT_TRUE(read.lengths.empty());
    const PageCache::Lock lock = stream->pageCache()->lock();
    EXPECT_EQ(stream->pageCache()->availPages(), stream->pageCache()->numPages());
  }
  std::string bytes(20000, '?');
  const auto pread = [&] {
    int result = 0;
    EXPECT_EQ(
        AsyncStreamReads::PreadAsync(*stream, files(), reinterpret_cast<uint8_t*>(bytes.data()), 0,
                                     bytes.size(), nullptr, &result)
            .Wait(),
        0);
    return result;
  };
  EXPECT_EQ(pread(), static_cast<int>(bytes.size()));
  EXPECT_EQ(bytes, Noise(100 * KiB, 8).substr(0, bytes.size()));
  // This single request belongs to the direct read just made; the two vectored reads failed before
  // they sent anything.
  EXPECT_EQ(cluster.Count(FileReadMCProc), 1);
  // Once written, the file may have buffers that the read must see flushed first.
  const std::unique_ptr<InodePlus> writer = Open("/f", 0, OUTPUT_STREAM);
  // The byte lies at 51200, well outside the 20000 bytes read next. The read fails all the same,
  // and without a request, because the check for buffered data cannot run.
  ASSERT_EQ(writer->write(true, "x", 50 * KiB, 1), 1);
  EXPECT_EQ(pread(), -ESRCH);
  EXPECT_EQ(cluster.Count(FileReadMCProc), 1);
  EXPECT_EQ(writer->closeFile(true), 0);
  EXPECT_EQ(stream->closeFile(false), 0);
}

}  // namespace
}  // namespace vekt::fs
