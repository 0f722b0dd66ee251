// Reads and writes of an open file, driven in-process: whom a read acts for, and where the
// callbacks of those refused at once arrive.
#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "api/embed/entries.h"
#include "api/embed/handles.h"
#include "client/paths/open_create.h"
#include "cluster/call/async.h"
#include "cluster/identity/thread_user.h"
#include "file/handle/inode_plus.h"
#include "file/inode/inode.h"
#include "file/inode/writes_in_flight.h"
#include "minicluster/fixture/mini_cluster.h"
#include "tests/support/test_client.h"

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

}  // namespace
}  // namespace vekt::fs
