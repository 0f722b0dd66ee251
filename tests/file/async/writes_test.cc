#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <future>
#include <memory>
#include <vector>

#include "base/sync_wrapper.h"
#include "cluster/identity/thread_user.h"
#include "dispatch/dispatch_workers.h"
#include "dispatch/pool_settings.h"
#include "file/async/start_and_wait.h"
#include "file/handle/inode_plus.h"
#include "file/writeback/inode_write_state.h"
#include "tests/file/data/data_fixture.h"
#include "tests/support/threads.h"

namespace vekt::fs {
namespace {

using namespace std::chrono_literals;
using test::Eventually;

// Bytes that differ at every offset of a long run, made quickly.
std::string Pattern(size_t length) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  return bytes;
}

// Every write of these tests runs on the asynchronous machines, the blocking ones included.
class AsyncWritesTest : public DataTest {
 protected:
  void SetUp() override { setenv("VEKT_USE_ASYNC_DATA_PROCS", "1", /*overwrite=*/1); }

  std::unique_ptr<InodePlus> Stream() {
    auto stream = std::make_unique<InodePlus>(*client, InodeRef::Share(*file),
                                              StreamOptions{.type = OUTPUT_STREAM});
    EXPECT_EQ(stream->createRACache(stream->getCacheSize()), 0);
    return stream;
  }

  // 0 or the errno; `*bytes` as the operation left it.
  int WriteV(InodePlus& stream, std::span<const iovec> iov, uint64_t position, int length,
             int* bytes) {
    *bytes = 0;
    return StartAndWait(
        client->WriteVAsync(&stream, /*pwrite=*/true, iov, position, length, bytes));
  }

  static ScopedUser As(uint32_t uid) {
    return ScopedUser(UserInfo{.uid = uid, .egid = uid, .gids = {uid}});
  }
};

// Await a write from wherever they were started, and note the queue on which the write ended: a
// caller on no queue goes on on the thread of the step that it awaited.
Async WriteNotingQueue(AsyncWrites& writes, InodePlus* stream, std::string_view bytes,
                       uint64_t position, int* count, uint32_t* queue) {
  const int err = co_await writes.WriteAsync(stream, /*pwrite=*/true, bytes.data(), position,
                                             static_cast<int>(bytes.size()), count);
  *queue = CurrentWorkQueue();
  co_return err;
}

Async BufferedWriteNotingQueue(AsyncWrites& writes, Inode* inode, std::string_view bytes,
                               uint64_t position, uint32_t* queue) {
  const iovec iov = {const_cast<char*>(bytes.data()), bytes.size()};
  const int err = co_await writes.WriteBufferedAsync(inode, position,
                                                     static_cast<int>(bytes.size()), {&iov, 1}, {});
  *queue = CurrentWorkQueue();
  co_return err;
}

// Started on a thread that serves no queue, a writer that waits for its buffers and the writers
// that wait for their turn behind it go on on their file's queue, so that the writes of many files
// spread over the queues as their files do rather than gathering on one.
TEST_F(AsyncWritesTest, AWriteThatWaitedGoesOnOnItsFilesQueue) {
  Connect();
  g_settings.NumWBufToWaitBehind = 1;
  struct Written {
    InodeRef file;
    std::string path;
    std::unique_ptr<InodePlus> stream;
    int bytes[2] = {};
    uint32_t queue[3] = {};
    SyncWrapper done[3];
  };
  // None on the first queue: there went a write that had waited on no queue.
  ASSERT_GT(g_numDBAsyncWorkThreads, 1u);
  std::vector<std::unique_ptr<Written>> files;
  while (files.size() < 2) {
    MakeFile({.chunkSize = 0});
    if (QueueOf(file->primaryFid()) == kFirstAsyncWorkQueue) continue;
    auto written = std::make_unique<Written>();
    written->stream = Stream();
    written->file = std::move(file);
    written->path = path;
    files.push_back(std::move(written));
  }

  const std::string first = Pattern(2 * MiB), second(100, 's'), third(100, 'b');
  const auto gate = cluster->On(FileWriteMCProc).Hold();
  for (const auto& f : files) {
    WriteNotingQueue(*client, f->stream.get(), first, 0, &f->bytes[0], &f->queue[0])
        .Start(SyncWrapper::Signal, &f->done[0]);
  }
  for (const auto& f : files) {
    ASSERT_TRUE(Eventually([&] { return InodeWriteState::Of(*f->file)->HasPendingBuffers(); }));
    WriteNotingQueue(*client, f->stream.get(), second, first.size() - 50, &f->bytes[1],
                     &f->queue[1])
        .Start(SyncWrapper::Signal, &f->done[1]);
    BufferedWriteNotingQueue(*client, f->file.get(), third, first.size() + 50, &f->queue[2])
        .Start(SyncWrapper::Signal, &f->done[2]);
  }
  gate.Open();
  constexpr const char* kWriters[] = {"the throttled writer", "a stream write behind it",
                                      "a buffered write behind it"};
  for (const auto& f : files) {
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(kWriters[i]);
      EXPECT_EQ(f->done[i].Wait(), 0);
      EXPECT_EQ(f->queue[i], QueueOf(f->file->primaryFid()));
    }
    EXPECT_EQ(f->bytes[0] + f->bytes[1], first.size() + second.size());
    ASSERT_EQ(f->stream->flushBuffers(), 0);
    EXPECT_TRUE(
        SameBytes(cluster->Get(f->path), first.substr(0, first.size() - 50) + second + third));
  }
}

// The writer of a big file waits for its buffers off the work queue that serves the file, so the
// sends that release it, and another file of the same queue, go on meanwhile.
TEST_F(AsyncWritesTest, AThrottledWriterLeavesItsQueueToTheSendsAndToOtherFiles) {
  Connect();
  ASSERT_TRUE(g_settings.useAsyncDataProcs);
  g_settings.NumWBufToWaitBehind = 4;
  // Chunks of their own, so that the writer goes on on the file's queue after each allocation.
  MakeFile({.chunkSize = 4 * MiB, .dataInPrimaryFid = false});
  const InodeRef big = std::move(file);
  const std::string bigPath = path;
  do {
    MakeFile({.chunkSize = 0});
  } while (QueueOf(file->primaryFid()) != QueueOf(big->primaryFid()));
  const Fid fast = file->primaryFid();
  cluster->On(FileWriteMCProc)
      .If<WriteFileRequest>([fast](const WriteFileRequest& request) {
        return request.fid().cinum() != fast.cinum || request.fid().cid() != fast.cid;
      })
      .Delay(30ms);

  const std::string contents = Pattern(64 * MiB);
  auto stream = std::make_unique<InodePlus>(*client, InodeRef::Share(*big),
                                            StreamOptions{.type = OUTPUT_STREAM});
  std::atomic<bool> bigDone = false;
  auto writer = std::async(std::launch::async, [&] {
    const int result = stream->write(false, contents.data(), 0, contents.size());
    bigDone = true;
    return result;
  });
  ASSERT_TRUE(Eventually([&] { return InodeWriteState::Of(*big) != nullptr; }));
  ASSERT_TRUE(Eventually([&] { return InodeWriteState::Of(*big)->HasPendingBuffers(); }));
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Write(i * 100, "other"), 0);
    ASSERT_EQ(Flush(), 0);
  }
  EXPECT_FALSE(bigDone) << "the big write was not throttled";
  EXPECT_EQ(cluster->Get(path).substr(200), "other");

  EXPECT_EQ(writer.get(), static_cast<int>(contents.size()));
  EXPECT_EQ(stream->curPos(), contents.size());
  ASSERT_EQ(stream->flushBuffers(), 0);
  EXPECT_TRUE(SameBytes(cluster->Get(bigPath), contents));
  ASSERT_EQ(stream->closeFile(false), 0);
}

// The first write waits for its buffers in the middle; the second, which overlaps its end, waits
// for it and so comes out on top.
TEST_F(AsyncWritesTest, AFilesWritesArePlacedInTheOrderInWhichTheyStarted) {
  Connect();
  g_settings.NumWBufToWaitBehind = 1;
  MakeFile({.chunkSize = 0});
  const auto stream = Stream();
  const auto gate = cluster->On(FileWriteMCProc).Hold();
  const std::string first = Pattern(2 * MiB), second(100, 's');
  int firstBytes = 0, secondBytes = 0;
  SyncWrapper firstDone, secondDone;
  client->WriteAsync(stream.get(), true, first.data(), 0, first.size(), &firstBytes)
      .Start(SyncWrapper::Signal, &firstDone);
  client->WriteAsync(stream.get(), true, second.data(), first.size() - 50, 100, &secondBytes)
      .Start(SyncWrapper::Signal, &secondDone);
  gate.WaitFor(1);
  gate.Open();
  EXPECT_EQ(firstDone.Wait(), 0);
  EXPECT_EQ(secondDone.Wait(), 0);
  EXPECT_EQ(firstBytes + secondBytes, first.size() + 100);
  ASSERT_EQ(Flush(), 0);
  EXPECT_TRUE(SameBytes(cluster->Get(path), first.substr(0, first.size() - 50) + second));
}

TEST_F(AsyncWritesTest, AStreamWritesInRequestsAndRefusesWhatOneCannotHold) {
  Connect();
  MakeFile({.chunkSize = 256 * KiB, .dataInPrimaryFid = false});
  const auto stream = Stream();
  const std::string contents = Pattern(3 * MiB + 4096);
  stream->Seek(4096);
  ASSERT_EQ(stream->write(false, contents.data() + 4096, 0, 3 * MiB), 3 * MiB);
  EXPECT_EQ(stream->curPos(), 3 * MiB + 4096);
  ASSERT_EQ(stream->write(true, contents.data(), 0, 4096), 4096);
  EXPECT_EQ(stream->curPos(), 3 * MiB + 4096) << "a positioned write leaves it";

  // A vectored write is one request at most, and a refused one copies and sends nothing.
  std::string big(2 * MiB, 'v');
  const iovec whole = {big.data(), big.size()};
  std::vector<iovec> tiny(AsyncWrites::kMaxRequestIov + 1, iovec{big.data(), 1});
  ASSERT_EQ(Flush(), 0);
  cluster->ClearCalls();
  int bytes = 0;
  EXPECT_EQ(WriteV(*stream, {&whole, 1}, 0, big.size(), &bytes), EINVAL);
  EXPECT_EQ(bytes, -1);
  EXPECT_EQ(WriteV(*stream, tiny, 0, tiny.size(), &bytes), EINVAL);
  EXPECT_EQ(WriteV(*stream, {&whole, 1}, 0, -1, &bytes), EINVAL);
  EXPECT_EQ(WriteV(*stream, {&whole, 1}, 0, 10, &bytes), 0);
  EXPECT_EQ(bytes, 10);
  ASSERT_EQ(Flush(), 0);
  EXPECT_EQ(cluster->Count(FileWriteMCProc), 1);
  EXPECT_EQ(FileWriter::hasFlushError(*file), 0);

  const std::string expected = std::string(10, 'v') + contents.substr(10);
  EXPECT_TRUE(SameBytes(cluster->Get(path), expected));
  EXPECT_EQ(file->fileSize(), expected.size());
}

// Its failure is the file's: later writes fail too. The position stays where the write began.
TEST_F(AsyncWritesTest, AFailedSecondRequestFailsTheWholeWriteAndTheFile) {
  Connect();
  MakeFile({.chunkSize = MiB, .dataInPrimaryFid = false});
  cluster->On(AllocateFidProc).After(1).Fail(ENOSPC);
  const auto stream = Stream();
  const std::string contents = Pattern(2 * MiB);
  errno = 0;
  EXPECT_EQ(stream->write(false, contents.data(), 0, contents.size()), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(stream->curPos(), 0);
  EXPECT_EQ(FileWriter::hasFlushError(*file), ENOSPC);
  EXPECT_EQ(stream->write(false, "more", 0, 4), -1);
  EXPECT_EQ(errno, ENOSPC);
}

// A closing stream's refusal is its own; the file and its other streams go on.
TEST_F(AsyncWritesTest, AClosingStreamRefusesWithoutHarmingAnother) {
  Connect();
  MakeFile();
  const auto closing = Stream();
  const auto other = Stream();
  closing->BeginClose();
  errno = 0;
  EXPECT_EQ(closing->write(false, "refused", 0, 7), -1);
  EXPECT_EQ(errno, EBADF);
  int bytes = 0;
  const iovec iov = {const_cast<char*>("refused"), 7};
  EXPECT_EQ(WriteV(*closing, {&iov, 1}, 0, 7, &bytes), EBADF);
  EXPECT_EQ(bytes, -1);

  ASSERT_EQ(other->write(false, "written", 0, 7), 7);
  ASSERT_EQ(other->flushBuffers(), 0);
  EXPECT_EQ(cluster->Get(path), "written");
}

TEST_F(AsyncWritesTest, EveryAllocationWriteAndTimeUpdateIsTheWritersOwn) {
  Connect({.secure = true});
  MakeFile({.chunkSize = 64 * KiB, .dataInPrimaryFid = false});
  const std::string contents = Pattern(300 * KiB);
  {
    const ScopedUser writer = As(1001);
    const auto stream = Stream();
    ASSERT_EQ(stream->write(false, contents.data(), 0, contents.size()), contents.size());
    ASSERT_EQ(stream->flushBuffers(), 0);
  }
  EXPECT_TRUE(SameBytes(cluster->Get(path), contents));
  const auto calls = cluster->Calls();
  size_t seen = 0;
  for (const auto& call : calls) {
    if (!call.Is(AllocateFidProc) && !call.Is(FileWriteMCProc) && !call.Is(SetattrProc) &&
        !call.Is(SetattrSUProc)) {
      continue;
    }
    ++seen;
    EXPECT_EQ(call.creds.uid(), 1001) << call.procedure;
  }
  EXPECT_GE(cluster->Count(AllocateFidProc), 4);
  EXPECT_GT(seen, cluster->Count(AllocateFidProc) + 4);
}

TEST_F(AsyncWritesTest, AMasterThatDiesMidWriteLosesNothing) {
  Connect();
  MakeFile({.chunkSize = 0});
  const std::string master = cluster->MasterOf(file->primaryFid().cid);
  cluster->On(FileWriteMCProc).After(3).Once().Before([&](const auto&) { cluster->Kill(master); });
  const std::string contents = Pattern(8 * MiB);
  const auto stream = Stream();
  ASSERT_EQ(stream->write(false, contents.data(), 0, contents.size()), contents.size());
  ASSERT_EQ(stream->flushBuffers(), 0);
  EXPECT_NE(cluster->MasterOf(file->primaryFid().cid), master);
  EXPECT_TRUE(SameBytes(cluster->Get(path), contents));
}

}  // namespace
}  // namespace vekt::fs
