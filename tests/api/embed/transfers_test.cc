// Reads and writes of an open file, driven in-process: whom a read acts for, and where the
// callbacks of those refused at once arrive.
#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "api/embed/entries.h"
#include "api/embed/handles.h"
#include "client/paths/open_create.h"
#include "cluster/call/async.h"
#include "cluster/identity/thread_user.h"
#include "file/data/large_page_pool.h"
#include "file/handle/inode_plus.h"
#include "file/inode/inode.h"
#include "file/inode/writes_in_flight.h"
#include "minicluster/fixture/mini_cluster.h"
#include "tests/support/failing_allocations/failing_allocations.h"
#include "tests/support/test_client.h"
#include "tests/support/threads.h"

namespace vekt::fs {
namespace {

// One call's callback: its code, its thread, and whether it came before the entry returned.
struct Heard {
  std::atomic<bool> returned = false;
  bool beforeReturn = false;
  std::thread::id thread;
  uint32_t queue = 0;
  std::promise<int> code;

  static void Done(void* arg, int err) {
    auto* heard = static_cast<Heard*>(arg);
    heard->beforeReturn = !heard->returned;
    heard->thread = std::this_thread::get_id();
    heard->queue = CurrentWorkQueue();
    heard->code.set_value(err);
  }
};

// A file of the cluster, open as a handle of the embedding interface.
class OpenHandle {
 public:
  OpenHandle(TestClient& client, const char* path, hdfsStreamType type) {
    int err = 0;
    stream_ = open(client.get(), type, path, &err).release();
    if (stream_ == nullptr) throw std::runtime_error("open: " + std::to_string(err));
    fh_ = EmbedHandles::AddStream(stream_);
  }
  OpenHandle(const OpenHandle&) = delete;
  OpenHandle& operator=(const OpenHandle&) = delete;
  ~OpenHandle() {
    EmbedHandles::TakeStream(fh_);
    (void)stream_->closeFile(/*flush=*/false);
    delete stream_;
  }

  uint64_t fh() const { return fh_; }
  InodePlus* stream() const { return stream_; }

 private:
  InodePlus* stream_ = nullptr;
  uint64_t fh_ = 0;
};

std::vector<ReadFileRequest> ReadsSent(MiniCluster& cluster) {
  std::vector<ReadFileRequest> reads = cluster.Requests<ReadFileRequest>(FileReadMCProc);
  for (auto& read : cluster.Requests<ReadFileRequest>(FileReadProc)) reads.push_back(read);
  return reads;
}

// A read of two pieces whose first reply is held until the caller's thread has become another
// user: the second piece goes out later, from the file's queue, and still for the read's caller,
// or for the credentials that the call gave.
TEST(EmbedTransfers, AReadActsForItsCallerWhicheverThreadServesIt) {
  MiniCluster cluster;
  const std::string bytes(256 << 10, 'r');
  cluster.Put("/f", bytes);
  TestClient client(cluster);
  const OpenHandle file(client, "/f", INPUT_STREAM);
  constexpr uint32_t kCaller = 4243, kLater = 4244, kGiven = 4250;
  const struct {
    bool withCreds;
    uint32_t uid;
  } kCases[] = {{false, kCaller}, {true, kGiven}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.uid);
    cluster.ClearCalls();
    const MiniCluster::Gate held = cluster.On(FileReadMCProc).Once().HoldReply();
    std::string got(bytes.size(), 0);
    ssize_t count = -1;
    Heard heard;
    Creds given{.uid = kGiven, .numGroups = 1, .gids = {kGiven}};
    {
      const ScopedUser restore;
      ThreadUser::Set(kCaller, std::vector<uint32_t>{kCaller});
      Read(file.fh(), got.data(), got.size(), 0, &count, c.withCreds ? &given : nullptr,
           Heard::Done, &heard);
      heard.returned = true;
      ThreadUser::Set(kLater, std::vector<uint32_t>{kLater});
      held.WaitFor(1);
      held.Open();
      ASSERT_EQ(heard.code.get_future().get(), 0);
    }
    EXPECT_EQ(count, static_cast<ssize_t>(bytes.size()));
    EXPECT_TRUE(got == bytes);
    const std::vector<ReadFileRequest> reads = ReadsSent(cluster);
    ASSERT_GE(reads.size(), 2u);
    for (const ReadFileRequest& read : reads) {
      EXPECT_EQ(read.creds().uid(), c.uid);
      EXPECT_THAT(read.creds().gids(), testing::ElementsAre(c.uid));
    }
  }
}

// A caller acting for a user whose groups cannot be found has no identity to read with: the read
// fails on its own thread before Read returns, and asks the servers nothing.
TEST(EmbedTransfers, AReadForAUserThatCannotBeResolvedFailsBeforeReadReturns) {
  MiniCluster cluster;
  cluster.Put("/f", "data");
  TestClient client(cluster);
  const OpenHandle file(client, "/f", INPUT_STREAM);
  cluster.ClearCalls();
  char got[4] = {};
  ssize_t count = -1;
  Heard heard;
  {
    const ScopedUser restore;
    ThreadUser::Set(3999999, {});
    Read(file.fh(), got, sizeof got, 0, &count, nullptr, Heard::Done, &heard);
    heard.returned = true;
  }
  EXPECT_EQ(heard.code.get_future().get(), EINVAL);
  EXPECT_TRUE(heard.beforeReturn);
  EXPECT_EQ(heard.thread, std::this_thread::get_id());
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(ReadsSent(cluster).empty());
}

// A read of no bytes, with a buffer or none, before the end of the file or past it, asks the
// servers nothing: it ends with 0 and a count of 0 on the caller's thread, before Read returns.
TEST(EmbedTransfers, AReadOfNoBytesEndsOnTheCallersThreadBeforeReadReturns) {
  MiniCluster cluster;
  cluster.Put("/f", "data");
  TestClient client(cluster);
  const OpenHandle file(client, "/f", INPUT_STREAM);
  cluster.ClearCalls();
  char got[4] = {};
  const struct {
    char* buf;
    off_t offset;
  } kCases[] = {{got, 0}, {nullptr, 0}, {got, 2}, {got, 1 << 20}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.offset);
    ssize_t count = -1;
    Heard heard;
    std::future<int> code = heard.code.get_future();
    Read(file.fh(), c.buf, 0, c.offset, &count, nullptr, Heard::Done, &heard);
    heard.returned = true;
    EXPECT_EQ(code.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(code.get(), 0);
    EXPECT_TRUE(heard.beforeReturn);
    EXPECT_EQ(heard.thread, std::this_thread::get_id());
    EXPECT_EQ(count, 0);
  }
  EXPECT_TRUE(ReadsSent(cluster).empty());
}

// On a stream that is being closed, a read and a waiting write are refused before their entry
// returns, on the caller's thread; the write's count says -1. While the file has more writes in
// flight than the limit, the refused write's callback waits for them too, on the file's queue.
TEST(EmbedTransfers, ReadsAndWaitingWritesOnAClosingStreamAreRefusedBeforeTheyReturn) {
  MiniCluster cluster;
  cluster.Put("/f", "data");
  TestClient client(cluster);
  const OpenHandle file(client, "/f", READ_WRITE_STREAM);
  file.stream()->BeginClose();
  char bytes[4] = {'w', 'w', 'w', 'w'};
  for (const bool write : {false, true}) {
    SCOPED_TRACE(write ? "write" : "read");
    ssize_t count = 7;
    Heard heard;
    if (write) {
      Write(file.fh(), bytes, sizeof bytes, 0, &count, /*waitForFlush=*/true, Heard::Done, &heard);
    } else {
      Read(file.fh(), bytes, sizeof bytes, 0, &count, nullptr, Heard::Done, &heard);
    }
    heard.returned = true;
    EXPECT_EQ(heard.code.get_future().get(), EBADF);
    EXPECT_TRUE(heard.beforeReturn);
    EXPECT_EQ(heard.thread, std::this_thread::get_id());
    EXPECT_EQ(count, write ? -1 : 0);
  }

  WritesInFlight& writes = file.stream()->inode().writesInFlight.GetOrCreate<WritesInFlight>();
  writes.Begin();
  // The server's to change at any time, so the library reads it as an atomic.
  const int32_t limit = std::atomic_ref(g_InodeMaxAsyncWriteReq).exchange(0);
  ssize_t count = 7;
  Heard heard;
  std::future<int> code = heard.code.get_future();
  Write(file.fh(), bytes, sizeof bytes, 0, &count, /*waitForFlush=*/true, Heard::Done, &heard);
  heard.returned = true;
  EXPECT_EQ(code.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  writes.End();
  EXPECT_EQ(code.get(), EBADF);
  std::atomic_ref(g_InodeMaxAsyncWriteReq).store(limit);
  EXPECT_EQ(heard.queue, QueueOf(file.stream()->inode().primaryFid()));
  EXPECT_EQ(count, -1);
}

// Whichever allocation of the caller fails, a handed-over write calls back once, gives its page
// back and leaves no write counted; and a success that it reports is never a write lost: the bytes
// land, or the file's flush reports that they did not.
TEST(EmbedTransfers, AHandedOverWriteWithoutMemoryUndoesWhatItTook) {
  // Read once, at the client's start: the pages that a server is handed.
  ASSERT_EQ(setenv("VEKT_CLIENT_ADDITIONAL_SHMEM", "16777216", 1), 0);
  MiniCluster cluster;
  TestClient client(cluster);
  int failed = 0;
  for (size_t spared = 0;; ++spared) {
    SCOPED_TRACE(spared);
    // A file of its own each time: a failure kept on a file fails its later writes too.
    const std::string path = "/h" + std::to_string(spared);
    cluster.Put(path, "");
    const OpenHandle file(client, path.c_str(), READ_WRITE_STREAM);
    uint64_t page = 0;
    int granted = 0, status = -1;
    largePagePool().BulkAlloc(
        1, &page, &granted, [](void* arg, int err) { *static_cast<int*>(arg) = err; }, &status);
    ASSERT_EQ(granted, 1);
    const std::string bytes(100, static_cast<char>('a' + spared % 26));
    std::memcpy(reinterpret_cast<void*>(page), bytes.data(), bytes.size());
    ssize_t count = -1;
    Heard heard;
    std::future<int> code = heard.code.get_future();
    FailAllocationAfter(spared);
    Write(file.fh(), reinterpret_cast<void*>(page), bytes.size(), 0, &count,
          /*waitForFlush=*/false, Heard::Done, &heard);
    const bool hit = StopFailingAllocations();
    const int heardCode = code.get();
    EXPECT_TRUE(heardCode == 0 || (hit && heardCode == ENOMEM)) << heardCode;
    WritesInFlight& writes = file.stream()->inode().writesInFlight.GetOrCreate<WritesInFlight>();
    EXPECT_TRUE(test::Eventually([&] { return writes.count() == 0; })) << "a write stays counted";
    EXPECT_TRUE(test::Eventually([&] { return !largePagePool().IsHeld(page); }))
        << "the page was never given back";
    const int flushed = file.stream()->flushBuffers();
    if (heardCode == 0 && flushed == 0) {
      EXPECT_EQ(cluster.Get(path), bytes);
    } else if (heardCode == 0) {
      EXPECT_EQ(flushed, ENOMEM);
    }
    if (!hit) {
      EXPECT_EQ(std::pair(heardCode, flushed), std::pair(0, 0));
      break;
    }
    ++failed;
  }
  EXPECT_GT(failed, 0) << "no allocation of the write failed";
}

}  // namespace
}  // namespace vekt::fs
