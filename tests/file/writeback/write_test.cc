#include <gmock/gmock.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "base/scope_exit.h"
#include "cluster/call/blocking_pool.h"
#include "file/data/data_errors.h"
#include "file/data/page_batch.h"
#include "file/inode/inode_tab.h"
#include "file/writeback/inode_write_state.h"
#include "file/writeback/write_queue.h"
#include "rpc/rdma_hooks.h"
#include "tests/file/data/data_fixture.h"
#include "tests/support/failing_allocations/failing_allocations.h"
#include "tests/support/failing_thread_starts.h"
#include "tests/support/manual_clock.h"
#include "tests/support/threads.h"

namespace vekt::fs {
namespace {

using namespace std::chrono_literals;
using test::Eventually;

class WriteTest : public DataTest {
 protected:
  std::vector<WriteFileRequest> Writes() {
    return cluster->Requests<WriteFileRequest>(FileWriteMCProc);
  }

  std::vector<MiniCluster::ObservedCall> Setattrs() {
    std::vector<MiniCluster::ObservedCall> calls = cluster->Calls();
    std::erase_if(calls,
                  [](auto& call) { return !call.Is(SetattrProc) && !call.Is(SetattrSUProc); });
    return calls;
  }

  static ScopedUser As(uint32_t uid) {
    return ScopedUser(UserInfo{.uid = uid, .egid = uid, .gids = {uid}});
  }
};

TEST_F(WriteTest, SmallAppendsCoalesce) {
  Connect();
  MakeFile({.chunkSize = 0});
  const std::string contents = MixedBytes(1'000'000);
  for (size_t offset = 0; offset < contents.size(); offset += 100) {
    ASSERT_EQ(Write(offset, std::string_view(contents).substr(offset, 100)), 0);
  }
  EXPECT_EQ(FileWriter::MaxBufPosition(*file), contents.size());
  ASSERT_EQ(client->Close(std::move(file), /*flush=*/true), 0);
  EXPECT_EQ(client->GetInodeTable().counts().held, 0);
  EXPECT_TRUE(SameBytes(cluster->Get(path), contents));
  EXPECT_LE(Writes().size(), contents.size() / (64 * KiB) + 2);
}

// A write that runs out of memory, adding to the file's open buffer, making the next one or handing
// it to the file, fails with ENOMEM, throwing nothing; made again, it lands whole after what the
// buffer held. Each failure is on a new file, whose first buffers are still to be taken over.
TEST_F(WriteTest, AWriteThatRunsOutOfMemoryTakesNothing) {
  Connect();
  const std::string rest = MixedBytes(200 * KiB, 2);
  // Into an open buffer, in its first block; into a file that has had none.
  for (const size_t headSize : {3000, 0}) {
    SCOPED_TRACE(headSize);
    const std::string head = MixedBytes(headSize, 1);
    int failures = 0;
    for (size_t spared = 0;; ++spared) {
      SCOPED_TRACE(spared);
      MakeFile({.chunkSize = 0});
      if (!head.empty()) {
        ASSERT_EQ(Write(0, head), 0);
      }
      FailAllocationAfter(spared);
      int err = Write(head.size(), rest);
      const bool failed = StopFailingAllocations();
      if (failed) {
        ASSERT_EQ(err, ENOMEM);
        ++failures;
        err = Write(head.size(), rest);
      }
      ASSERT_EQ(err, 0);
      ASSERT_EQ(Flush(), 0);
      ASSERT_TRUE(SameBytes(cluster->Get(path), head + rest));
      EXPECT_FALSE(InodeWriteState::Of(*file)->HasPendingBuffers());
      if (!failed) break;
    }
    EXPECT_GT(failures, 0);
  }
}

// A buffer that a write has taken goes out whatever memory is left: a flush that runs out of it
// still sends each byte once, and the client's end does not wait for a buffer lost on the way.
TEST_F(WriteTest, AnOpenBufferGoesOutWithoutMemory) {
  Connect();
  const std::string head = MixedBytes(3000, 1);  // A block that may still grow.
  for (size_t spared = 0;; ++spared) {
    SCOPED_TRACE(spared);
    MakeFile({.chunkSize = 0});
    ASSERT_EQ(Write(0, head), 0);
    FailAllocationAfter(spared);
    const int err = Flush();
    const bool failed = StopFailingAllocations();
    ASSERT_EQ(err, 0);
    EXPECT_TRUE(SameBytes(cluster->Get(path), head));
    if (!failed) break;
  }
  EXPECT_EQ(Writes().size(), 1);
}

TEST_F(WriteTest, ALoneWriteGoesOutWhenIdleEvenAfterItsFileIsClosed) {
  Connect();
  MakeFile();
  ManualClock clock;
  ASSERT_EQ(Write(0, "lone"), 0);
  clock.Advance(2s);
  ASSERT_EQ(Write(4, "ly"), 0);
  ASSERT_EQ(client->Close(std::move(file), /*flush=*/false), 0);
  EXPECT_EQ(cluster->Get(path), "");
  EXPECT_TRUE(clock.AdvanceUntil(100ms, [&] { return cluster->Get(path) == "lonely"; }));
  EXPECT_EQ(Writes().size(), 1);
  EXPECT_TRUE(Eventually([&] { return client->GetInodeTable().counts().held == 0; }));
}

// A buffer kept for the idle flusher that cannot start would go out only with the file's next
// write or flush, and never after a close without one: each write is sent at once instead, until
// the flusher can start.
TEST_F(WriteTest, WritesGoOutAtOnceWhileTheIdleFlusherCannotStart) {
  Connect();
  MakeFile();
  ManualClock clock;
  {
    const test::FailThreadStartsNamed refused("IdleFlusher");
    ASSERT_EQ(Write(0, "lone"), 0);
    EXPECT_TRUE(Eventually([&] { return cluster->Get(path) == "lone"; }));
    EXPECT_TRUE(test::ThreadNames("IdleFlusher").empty());
  }
  ASSERT_EQ(Write(4, "ly"), 0);
  EXPECT_EQ(test::ThreadNames("IdleFlusher").size(), 1u);
  ASSERT_EQ(client->Close(std::move(file), /*flush=*/false), 0);
  EXPECT_EQ(cluster->Get(path), "lone");
  EXPECT_TRUE(clock.AdvanceUntil(100ms, [&] { return cluster->Get(path) == "lonely"; }));
  EXPECT_EQ(Writes().size(), 2);
}

// The blocking writes of a burst leave one deferred update; the asynchronous ones each make theirs
// before they end.
TEST_F(WriteTest, ABurstIntoAMiddleChunkMovesTheTimeAsItsWriter) {
  Connect({.secure = true});
  const size_t perBurst = g_settings.useAsyncDataProcs ? 5 : 1;
  MakeFile({}, MixedBytes(MiB));
  ManualClock clock;
  const auto burst = [&] {
    const ScopedUser writer = As(1001);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(Write(300 * KiB + i, "x", {.flushInline = true}), 0);
  };
  burst();
  EXPECT_EQ(Setattrs().size(), perBurst == 1 ? 0 : perBurst);
  ASSERT_TRUE(clock.AdvanceUntil(100ms, [&] { return Setattrs().size() == perBurst; }));
  burst();
  ASSERT_EQ(Flush(), 0);
  EXPECT_EQ(ThreadUser::Get(), nullptr);

  ASSERT_EQ(Write(0, "primary"), 0);
  ASSERT_EQ(Write(MiB, "last chunk"), 0);
  ASSERT_EQ(Flush(), 0);
  ASSERT_EQ(Setattrs().size(), 2 * perBurst);
  for (const auto& call : Setattrs()) {
    EXPECT_EQ(call.creds.uid(), 1001);
    EXPECT_TRUE(call.As<SetattrRequest>().sattr().setservermtime());
  }
}

// Queued buffers are sent without a flusher waiting for them, and still move the time as the
// blocking writes do: once for the burst, when the flush runs the deferred update.
TEST_F(WriteTest, QueuedWritesIntoAMiddleChunkMoveTheTimeAsBlockingOnesDo) {
  Connect();
  const size_t perBurst = g_settings.useAsyncDataProcs ? 5 : 1;
  MakeFile({}, MixedBytes(MiB));
  ManualClock clock;
  const size_t before = Setattrs().size();
  {
    const ScopedUser writer = As(1001);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(Write(300 * KiB + i * 10 * KiB, "x"), 0);
    ASSERT_EQ(Flush(), 0);
  }
  EXPECT_EQ(Writes().size(), 5);
  const auto setattrs = Setattrs();
  ASSERT_EQ(setattrs.size() - before, perBurst);
  EXPECT_EQ(setattrs.back().creds.uid(), 1001);
}

TEST_F(WriteTest, TheAccessTimeIsUpdatedAtCloseAsTheReader) {
  Connect({.secure = true});
  cluster->On(GetattrProc).EditReply<GetattrResponse>([](auto& reply) {
    reply.mutable_attr()->set_atimeupdateneeded(true);
  });
  MakeFile({}, "data");
  ManualClock clock;
  file->EditAttrs([](VekClntFileAttr& fattr) { fattr.atimeUpdateNeeded = true; });
  {
    const ScopedUser reader = As(1001);
    EXPECT_EQ(Read(0, 2) + Read(2, 2), "data");
  }
  EXPECT_EQ(cluster->Count(UpdateAtimeProc), 0);
  ASSERT_EQ(client->Close(std::move(file), /*flush=*/false), 0);
  EXPECT_EQ(ThreadUser::Get(), nullptr);
  ASSERT_EQ(cluster->Count(UpdateAtimeProc), 1);
  EXPECT_EQ(cluster->Calls(UpdateAtimeProc)[0].creds.uid(), 1001);
}

TEST_F(WriteTest, ABackgroundFailureSticksAndNothingIsConfirmed) {
  Connect();
  MakeFile();
  cluster->On(FileWriteMCProc).Once().Fail(ENOSPC);
  const auto gate = cluster->On(FileWriteMCProc).Hold();
  ASSERT_EQ(Write(0, "first"), 0);
  (void)client->FlushBuffersNoWait(*file);
  ASSERT_TRUE(Eventually([&] { return FileWriter::hasFlushError(*file) != 0; }));
  EXPECT_EQ(Write(100, "second"), ENOSPC);
  EXPECT_EQ(client->FlushBuffers(file->primaryFid()), ENOSPC);
  EXPECT_EQ(client->SyncFileAndConfirm(*file, {.confirmCreate = true}), ENOSPC);
  EXPECT_EQ(client->Close(std::move(file), /*flush=*/true), ENOSPC);
  EXPECT_EQ(gate.arrived(), 0);
  EXPECT_EQ(cluster->Count(SyncFileAndConfirmProc), 0);

  ASSERT_EQ(client->Open(path, &file), 0);
  EXPECT_EQ(Flush(), 0) << "the error went with the last close";
}

// A buffer that was already in flight when another failed may still succeed; the failure stays.
TEST_F(WriteTest, TheFirstFailureOutlivesALaterSuccess) {
  Connect();
  MakeFile();
  const auto atOffset = [](uint64_t offset) {
    return [offset](const WriteFileRequest& request) { return request.offset() == offset; };
  };
  const auto gate = cluster->On(FileWriteMCProc).If<WriteFileRequest>(atOffset(100)).Hold();
  cluster->On(FileWriteMCProc).If<WriteFileRequest>(atOffset(0)).Fail(ENOSPC);
  ASSERT_EQ(Write(100, "later"), 0);
  ASSERT_EQ(Write(0, "earlier"), 0);
  gate.WaitFor(1);
  (void)client->FlushBuffersNoWait(*file);
  ASSERT_TRUE(Eventually([&] { return FileWriter::hasFlushError(*file) != 0; }));
  gate.Open();
  EXPECT_EQ(Flush(), ENOSPC);
  EXPECT_EQ(Write(200, "more"), ENOSPC);
}

TEST_F(WriteTest, RetriesOnlyWhatCanSucceed) {
  Connect();
  connection->SoftMount();
  ManualClock clock;
  clock.SkipSleeps();
  const struct {
    int status, times, result, requests;
  } kCases[] = {
      {kErrSendAgain, 2, 0, 3}, {kErrSendAgain, 3, kErrSendAgain, 3},
      {EMOVED, 1, 0, 2},        {ESTALE, 2, 0, 3},
      {ESTALE, 4, ESTALE, 4},   {EACCES, 1, EACCES, 1},
      {ENOSYS, 1, ENOSYS, 1},   {EKEYEXPIRED, 1, EKEYEXPIRED, 1},
      {-EIO, 1, EIO, 1},        {kErrBadDataCrc, 1, kErrBadDataCrc, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.status << " x" << c.times);
    MakeFile();
    cluster->On(FileWriteMCProc).Times(c.times).Fail(c.status);
    EXPECT_EQ(Write(0, "data", {.flushInline = true}), c.result);
    EXPECT_EQ(Writes().size(), c.requests);
    EXPECT_EQ(cluster->Get(path), c.result == 0 ? "data" : "");
    if (c.result != 0) {
      EXPECT_EQ(Write(10, "more"), c.result) << "the failure is the file's";
      EXPECT_EQ(Flush(), c.result);
    }
  }

  // A server without the newer procedure: only LZF data has an older one to go to.
  MakeFile({.compressor = FCT_LZ4});
  cluster->On(FileWriteMCProc).Reject();
  EXPECT_EQ(Write(0, "data", {.flushInline = true}), ENOSYS);
  EXPECT_EQ(Writes().size(), 1);
  EXPECT_EQ(cluster->Count(FileWriteProc), 0);

  MakeFile();
  EXPECT_EQ(Write(0, "data", {.flushInline = true}), 0);
  EXPECT_EQ(cluster->Count(FileWriteProc), 1);
}

// A server that did not answer in time may still read them.
TEST_F(WriteTest, PagesOfATimedOutLocalWriteAreNeverReused) {
  Connect({.local = true});
  MakeFile();
  const int before = shmem().GetNumAvailPages();
  const std::string bytes = MixedBytes(3 * BlockSize);
  cluster->On(FileWriteMCProc).Once().Fail(ETIMEDOUT);
  ASSERT_EQ(Write(0, bytes), 0);
  EXPECT_EQ(Flush(), ETIMEDOUT);
  EXPECT_EQ(shmem().GetNumAvailPages(), before - 3);
  ExpectPagesLost(3);

  MakeFile();
  ASSERT_EQ(Write(0, bytes), 0);
  ASSERT_EQ(Flush(), 0);
  EXPECT_EQ(cluster->Get(path), bytes);
  EXPECT_EQ(shmem().GetNumAvailPages(), before - 3) << "after a write that was answered";
}

TEST_F(WriteTest, DataThatChangedUnderItsChecksumIsNotSentAgain) {
  Connect({.local = true});
  MakeFile();
  PageBatch pages;
  ASSERT_TRUE(pages.ReserveShared(1));
  cluster->On(FileWriteMCProc).Before([&](const auto&) { ++pages[0][0]; });
  ManualClock clock;
  clock.SkipSleeps();
  EXPECT_EQ(Write(0, {reinterpret_cast<char*>(pages[0]), 100}, {.flushInline = true}), EIO);
  ASSERT_EQ(Writes().size(), 1);
  EXPECT_EQ(Writes()[0].blockinfo(0).shmiov(0).base(), shmem().GetShmOff(pages[0]));
}

TEST_F(WriteTest, ARecreatedChunkIsAllocatedAsTheWriter) {
  Connect({.secure = true});
  MakeFile();
  {
    const ScopedUser writer = As(1001);
    ASSERT_EQ(Write(MiB, "data"), 0);
  }
  cluster->On(FileWriteMCProc).Times(2).Fail(ESTALE);
  ASSERT_EQ(Flush(), 0);
  EXPECT_TRUE(cluster->Get(path).ends_with("data"));
  ASSERT_EQ(cluster->Count(AllocateFidProc), 2);
  EXPECT_EQ(cluster->Calls(AllocateFidProc)[1].creds.uid(), 1001);
}

// A buffered write, as a mount or the Java client makes, that would reach past the last chunk the
// servers number is refused before any of it is placed, and none of it reaches the file.
TEST_F(WriteTest, AWritePastTheLargestEndPlacesNothing) {
  Connect();
  for (const uint64_t chunk : {64 * KiB, 256 * KiB}) {
    SCOPED_TRACE(chunk);
    MakeFile({.chunkSize = chunk}, "head");
    const uint64_t largestEnd = uint64_t{INT64_MAX} / chunk * chunk;
    EXPECT_EQ(Write(largestEnd - 612, MixedBytes(613)), EFBIG);
    EXPECT_EQ(Write(largestEnd - 1000, MixedBytes(1000)), 0);
    ASSERT_EQ(Flush(), 0);
    EXPECT_EQ(cluster->Stat(path).attr.size(), largestEnd);
    EXPECT_EQ(cluster->Count(AllocateFidProc), 1);
  }
}

TEST_F(WriteTest, OffersRdmaOnceAndThenSendsTheSameCiphertext) {
  Connect({.secure = true});
  MakeFile({.encrypted = true});
  ManualClock clock;
  clock.SkipSleeps();
  g_RdmaHelper->IsRdmaReadyFunc = [](RpcBinding*) { return 1; };
  cluster->On(FileWriteMCProc).Once().Fail(ENOSYS);
  const std::string contents = MixedBytes(10000);
  ASSERT_EQ(Write(0, contents, {.flushInline = true}), 0);
  EXPECT_TRUE(SameBytes(cluster->Get(path), contents));

  const auto writes = Writes();
  ASSERT_EQ(writes.size(), 2);
  EXPECT_TRUE(writes[0].has_rdmabaseaddr());
  ASSERT_EQ(writes[0].blockinfo(0).shmiov_size(), 2);
  EXPECT_EQ(writes[0].blockinfo(0).shmiov(1).len(), 1840);
  EXPECT_FALSE(writes[1].has_rdmabaseaddr());
  EXPECT_EQ(writes[1].blockinfo(0).shmiov_size(), 0);
  EXPECT_EQ(writes[1].datakey().key(), writes[0].datakey().key());
}

TEST_F(WriteTest, AStalledServerStallsTheWriterUntilItAnswersOrFails) {
  Connect();
  const struct {
    uint32_t fileLimit;
    bool fails;
  } kCases[] = {{20, false}, {20, true}, {5000, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.fileLimit << " " << c.fails);
    g_settings.NumWBufToWaitBehind = c.fileLimit;
    MakeFile({.chunkSize = 0});
    const auto gate = cluster->On(FileWriteMCProc).Hold();
    // Each write submits the buffer before it. The flushers only start the sends, which count as
    // queued until they are answered: a flusher that held one off the queue would let the writer
    // go past the queue's limit.
    const size_t stallsAt = std::min<size_t>(c.fileLimit, WriteQueue::MaxQueued + 1);
    std::atomic<size_t> written = 0;
    auto writer = std::async(std::launch::async, [&] {
      for (; written < stallsAt + 20; ++written) {
        if (const int err = Write(2 * written, "x")) return err;
      }
      return 0;
    });
    ASSERT_TRUE(Eventually([&] { return written >= stallsAt - 1; }));
    EXPECT_EQ(writer.wait_for(50ms), std::future_status::timeout);
    EXPECT_LE(written, stallsAt);
    if (c.fails) cluster->Remove(path);
    cluster->ClearRules();
    EXPECT_EQ(writer.get(), c.fails ? ESTALE : 0);
    EXPECT_EQ(Flush(), c.fails ? ESTALE : 0);
  }
}

// A flusher only starts a buffer's send, so the writes on the wire are not capped by the flushers:
// all of them reach a server that answers none, and each is ended once by its reply.
TEST_F(WriteTest, MoreWritesAreInFlightThanThereAreFlushers) {
  Connect();
  MakeFile();
  constexpr size_t kWrites = 24, kStride = 128 * KiB;
  const auto gate = cluster->On(FileWriteMCProc).Hold();
  std::string expected;
  for (size_t i = 0; i < kWrites; ++i) {
    const std::string bytes = MixedBytes(64 * KiB, i);
    ASSERT_EQ(Write(i * kStride, bytes), 0);
    expected.resize(i * kStride);
    expected += bytes;
  }
  (void)client->FlushBuffersNoWait(*file);
  gate.WaitFor(kWrites);  // Not one has been answered.
  gate.Open();
  ASSERT_EQ(Flush(), 0);
  EXPECT_EQ(Writes().size(), kWrites);
  EXPECT_TRUE(SameBytes(cluster->Get(path), expected));
}

// A process that can start no more threads still sends its queued buffers: each one ends, and
// the flush that waits for them returns.
TEST_F(WriteTest, QueuedBuffersEndWhenNoThreadCanBeStarted) {
  Connect();
  MakeFile({.chunkSize = 0});
  // The cluster in this process starts a thread for each connection: the one to the file's server
  // is made first.
  std::string expected = "warm";
  ASSERT_EQ(Write(0, expected, {.flushInline = true}), 0);
  std::promise<void> refusing;
  // Started first: the writer's own thread could not be, after.
  auto flushed = std::async(std::launch::async, [&, refused = refusing.get_future()] {
    refused.wait();
    for (size_t i = 1; i < 5; ++i) {
      const std::string bytes = MixedBytes(20 * KiB, i);
      if (const int err = Write(i * 64 * KiB, bytes)) return err;
      expected.resize(i * 64 * KiB);
      expected += bytes;
    }
    return Flush();
  });
  {
    const test::FailThreadStarts noThreads;
    refusing.set_value();
    if (flushed.wait_for(60s) != std::future_status::ready) {
      // The writer waits for ever, and so would the test's end.
      ADD_FAILURE() << "a queued buffer never ended";
      std::fflush(stdout);
      std::_Exit(1);
    }
  }
  EXPECT_EQ(flushed.get(), 0);
  EXPECT_EQ(Writes().size(), 5);
  EXPECT_TRUE(SameBytes(cluster->Get(path), expected));
}

// Work-queue threads that could not be started at a file's first queued write are started by a
// later one: the writes on the wire are then no longer capped by the flushers.
TEST_F(WriteTest, WorkQueueThreadsRefusedOnceAreStartedByALaterWrite) {
  Connect();
  MakeFile({.chunkSize = 0});
  std::string expected = "warm";
  ASSERT_EQ(Write(0, expected, {.flushInline = true}), 0);
  std::promise<void> refusing;
  auto refused = std::async(std::launch::async, [&, refusal = refusing.get_future()] {
    refusal.wait();
    const std::string bytes = MixedBytes(20 * KiB, 1);
    if (const int err = Write(64 * KiB, bytes)) return err;
    expected.resize(64 * KiB);
    expected += bytes;
    return Flush();
  });
  {
    const test::FailThreadStarts noThreads;
    refusing.set_value();
    if (refused.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "a queued buffer never ended";
      std::fflush(stdout);
      std::_Exit(1);
    }
  }
  ASSERT_EQ(refused.get(), 0);

  constexpr size_t kWrites = 24, kStride = 128 * KiB;
  const auto gate = cluster->On(FileWriteMCProc).Hold();
  for (size_t i = 1; i <= kWrites; ++i) {
    const std::string bytes = MixedBytes(64 * KiB, i);
    ASSERT_EQ(Write(i * kStride, bytes), 0);
    expected.resize(i * kStride);
    expected += bytes;
  }
  (void)client->FlushBuffersNoWait(*file);
  gate.WaitFor(kWrites);  // Not one has been answered.
  gate.Open();
  ASSERT_EQ(Flush(), 0);
  EXPECT_TRUE(SameBytes(cluster->Get(path), expected));
}

// Every blocking thread held by a step that waits for the cluster, as on a hard mount, and more
// such steps queued behind them: a queued buffer that holds its file last still ends and lets go of
// it, and a file unlinked while it was open is then removed.
TEST_F(WriteTest, QueuedBuffersEndWhileEveryBlockingThreadIsStuck) {
  Connect();
  ManualClock clock;
  struct Stuck {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    size_t running = 0, ended = 0;
    std::vector<AsyncTask> tasks;
  };
  // The pool's threads outlive the test; they touch this only until each task has ended, and each
  // run starts it afresh.
  static auto* const stuck = new Stuck;
  stuck->released = false;
  stuck->running = stuck->ended = 0;
  stuck->tasks.assign(kMaxBlockingThreads + 40, AsyncTask());
  for (AsyncTask& task : stuck->tasks) {
    task.Init(
        [](void*, int) {
          std::unique_lock lock(stuck->mutex);
          ++stuck->running;
          stuck->changed.notify_all();
          stuck->changed.wait(lock, [] { return stuck->released; });
          --stuck->running;
          ++stuck->ended;
          stuck->changed.notify_all();
        },
        nullptr);
  }
  size_t submitted = 0;
  const auto release = ScopeExit([&] {
    std::unique_lock lock(stuck->mutex);
    stuck->released = true;
    stuck->changed.notify_all();
    stuck->changed.wait(lock, [&] { return stuck->ended == submitted; });
  });
  for (AsyncTask& task : stuck->tasks) {
    ASSERT_EQ(SubmitBlockingTask(&task), 0);
    ++submitted;
  }
  {
    std::unique_lock lock(stuck->mutex);
    stuck->changed.wait(lock, [] { return stuck->running == kMaxBlockingThreads; });
  }

  // A buffer left open after its file's close holds the file last when the idle flusher sends it.
  for (const bool unlinked : {false, true}) {
    SCOPED_TRACE(unlinked ? "unlinked while open" : "kept");
    MakeFile();
    ASSERT_EQ(Write(0, "lone"), 0);
    if (unlinked) {
      InodeTab& inodes = client->GetInodeTable();
      ASSERT_TRUE(inodes.NoteRenamed(file->primaryFid(), client->GetRootFid(), path.substr(1)));
      ASSERT_TRUE(inodes.MarkDelete(file->primaryFid(), client->GetRootFid()));
    }
    ASSERT_EQ(client->Close(std::move(file), /*flush=*/false), 0);
    if (unlinked) {
      EXPECT_TRUE(clock.AdvanceUntil(100ms, [&] { return !cluster->Exists(path); }));
      EXPECT_EQ(Writes().size(), 1);
    } else {
      EXPECT_TRUE(clock.AdvanceUntil(100ms, [&] { return cluster->Get(path) == "lone"; }));
    }
    EXPECT_TRUE(Eventually([&] { return client->GetInodeTable().counts().held == 0; }));
  }
}

// Overlapping writes to several files at once, while the server answers some writes late and the
// first try of others with a stale chunk: every byte ends as the last write to it left it.
TEST_F(WriteTest, LateAndStaleRepliesNeitherLoseNorReorderOverlappingWrites) {
  Connect();
  constexpr int kFiles = 3, kWrites = 120;
  constexpr size_t kSpan = 3 * 256 * KiB;
  std::mutex mutex;
  std::set<std::pair<uint64_t, uint64_t>> tried;  // Chunk and offset of each write seen.
  int stale = 0;
  cluster->On(FileWriteMCProc)
      .If<WriteFileRequest>([&](const WriteFileRequest& request) {
        const std::lock_guard lock(mutex);
        if (!tried
                 .insert({uint64_t{request.fid().cid()} << 32 | request.fid().cinum(),
                          request.offset()})
                 .second)
          return false;
        return ++stale % 3 == 0;
      })
      .Fail(ESTALE);
  cluster->On(FileWriteMCProc).Sometimes(0.3, 11).Delay(2ms);

  struct Target {
    std::string path, model;
    InodeRef inode;
  };
  std::vector<Target> targets(kFiles);
  for (int f = 0; f < kFiles; ++f) {
    Target& t = targets[f];
    t.path = "/overlaps" + std::to_string(f);
    t.model = MixedBytes(kSpan, 100 + f);
    cluster->Put(t.path, t.model);
    ASSERT_EQ(client->Open(t.path, &t.inode), 0);
  }
  std::vector<std::thread> writers;
  std::atomic<int> failures = 0;
  for (int f = 0; f < kFiles; ++f) {
    writers.emplace_back([&, f] {
      Target& t = targets[f];
      std::mt19937_64 random(f);
      for (int i = 0; i < kWrites; ++i) {
        const size_t length = 1 + random() % (48 * KiB);
        const size_t offset = random() % (kSpan - length);
        const std::string bytes = MixedBytes(length, random());
        const iovec iov = {const_cast<char*>(bytes.data()), length};
        const int wrote = client->WriteBuffered(*t.inode, offset, length, {&iov, 1}, {});
        if (wrote != static_cast<int>(length)) ++failures;
        t.model.replace(offset, length, bytes);
        if (random() % 8 == 0) (void)client->FlushBuffersNoWait(*t.inode);
      }
      if (t.inode->FlushBuffers(0, /*wait=*/true) != 0) ++failures;
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(stale, 3);
  for (Target& t : targets) {
    SCOPED_TRACE(t.path);
    EXPECT_TRUE(SameBytes(cluster->Get(t.path), t.model));
    t.inode.reset();
  }
}

// The client waits for the writes that it has on the wire, with their files closed, before it
// lets go of what their replies use.
TEST_F(WriteTest, AClientGoesOnlyOnceItsSendsInFlightHaveEnded) {
  Connect();
  MakeFile();
  const auto gate = cluster->On(FileWriteMCProc).Hold();
  std::string expected;
  for (size_t i = 0; i < 6; ++i) {
    const std::string bytes = MixedBytes(32 * KiB, i);
    ASSERT_EQ(Write(i * 128 * KiB, bytes), 0);
    expected.resize(i * 128 * KiB);
    expected += bytes;
  }
  (void)client->FlushBuffersNoWait(*file);
  gate.WaitFor(6);
  EXPECT_EQ(client->Close(std::move(file), /*flush=*/false), 0);
  client = nullptr;
  auto gone = std::async(std::launch::async, [&] { connection.reset(); });
  EXPECT_EQ(gone.wait_for(20ms), std::future_status::timeout);
  gate.Open();
  gone.get();
  EXPECT_EQ(Writes().size(), 6);
  EXPECT_TRUE(SameBytes(cluster->Get(path), expected));
}

TEST_F(WriteTest, TwoUsersAndTheIdleFlusherLoseNothing) {
  Connect({.secure = true});
  MakeFile();
  file.reset();
  g_settings.idleFlusherTimeout = 0;
  ManualClock clock;
  constexpr size_t kRecord = 1000, kRecords = 400;
  std::atomic<size_t> nextRecord = 0;
  std::vector<char> owners(kRecords);
  const auto append = [&](char name) {
    const ScopedUser user = As(1000 + name);
    const std::string record(kRecord, name);
    const iovec iov = {const_cast<char*>(record.data()), kRecord};
    for (size_t i; (i = nextRecord++) < kRecords;) {
      InodeRef inode;
      owners[i] = name;
      ASSERT_EQ(client->Open(path, &inode), 0);
      ASSERT_EQ(client->WriteBuffered(*inode, i * kRecord, kRecord, {&iov, 1}), kRecord);
      if (i % 10 == 0) clock.Advance(1s);
      ASSERT_EQ(client->Close(std::move(inode), /*flush=*/i % 7 == 0), 0);
      ASSERT_EQ(ThreadUser::Get()->uid, 1000 + name);
    }
  };
  { std::jthread a(append, 'a'), b(append, 'b'); }
  ASSERT_EQ(client->FlushBuffers(cluster->Stat(path).fid), 0);

  std::string expected;
  for (const char owner : owners) expected.append(kRecord, owner);
  EXPECT_TRUE(SameBytes(cluster->Get(path), expected));
  size_t bytesOfA = 0;
  for (const auto& call : cluster->Calls(FileWriteMCProc)) {
    if (call.creds.uid() == 1000 + 'a') bytesOfA += call.As<WriteFileRequest>().count();
  }
  EXPECT_EQ(bytesOfA, std::ranges::count(expected, 'a'));
}

TEST_F(WriteTest, MakesCachedPagesStaleAndClearsSetIdBits) {
  Connect();
  MakeFile({}, MixedBytes(100 * KiB));
  const uint64_t version = FileWriter::CheckIfReadOverlapsWrite(*file, 0, 100 * KiB);
  ASSERT_EQ(Write(BlockSize, MixedBytes(3 * BlockSize)), 0);
  EXPECT_TRUE(file->isRangeOverwritten(2 * BlockSize - 1, version));
  EXPECT_FALSE(file->isRangeOverwritten(BlockSize - 1, version));

  SetattrMsg attrs;
  attrs.set_mode(06777);
  cluster->SetAttr(path, attrs);
  file->EditAttrs([](VekClntFileAttr& fattr) { fattr.mode = 06777; });
  ASSERT_EQ(Write(0, "once"), 0);
  ASSERT_EQ(Write(4, "more"), 0);
  EXPECT_EQ(cluster->Stat(path).attr.mode() & 07777, 0777);
  EXPECT_EQ(Setattrs().size(), 1);
}

TEST_F(WriteTest, RefusesAWriteThatHasNoWriterOrNoData) {
  Connect({.secure = true});
  MakeFile();
  const iovec iov = {path.data(), 2};
  EXPECT_EQ(client->WriteBuffered(*file, 0, 3, {&iov, 1}), -EINVAL);
  EXPECT_EQ(client->WriteBuffered(*file, INT64_MAX, 2, {&iov, 1}), -EFBIG);
  const ScopedUser unknown(UserInfo{.uid = 4'000'000});
  EXPECT_NE(Write(0, "x"), 0);
  EXPECT_FALSE(file->HasPendingBuffers());
  EXPECT_EQ(file->fileSize(), 0);
}

TEST_F(WriteTest, SyncReachesEveryChunkThatHoldsDataAndConfirmsLast) {
  Connect();
  for (const Storage& storage : {Storage{}, Storage{.dataInPrimaryFid = false},
                                 Storage{.chunkSize = 64 * KiB}, Storage{0, false}, Storage{0}}) {
    SCOPED_TRACE(testing::Message() << storage.chunkSize << " " << storage.dataInPrimaryFid);
    MakeFile(storage);
    EXPECT_EQ(client->SyncFileAndConfirm(*file), 0) << "of an empty file";
    cluster->ClearCalls();
    for (const uint64_t offset : {0 * KiB, 100 * KiB, 900 * KiB}) ASSERT_EQ(Write(offset, "x"), 0);
    ASSERT_EQ(client->SyncFileAndConfirm(*file, {.confirmCreate = true}), 0);
    ASSERT_EQ(client->SyncFile(*file), 0);

    std::set<Fid> written, confirmed, synced;
    const auto requests = cluster->Requests<SyncFileAndConfirmRequest>(SyncFileAndConfirmProc);
    for (const auto& request : requests) {
      EXPECT_TRUE(confirmed.insert(request.fid()).second);
      EXPECT_EQ(request.confirmcreate(), &request == &requests.back());
    }
    for (const auto& write : Writes()) written.insert(write.fid());
    for (const auto& sync : cluster->Requests<SyncFileRequest>(SyncFileProc)) {
      synced.insert(sync.node());
    }
    EXPECT_THAT(confirmed, testing::IsSupersetOf(written));
    EXPECT_EQ(synced, confirmed);

    // Asked for attributes, only the last request asks the server for them, and the caller hears
    // its reply: the fid of the file's first byte answers for itself, a chunk with its share, the
    // primary fid with the file's size.
    ASSERT_EQ(Write(0, MixedBytes(900 * KiB + 1)), 0);
    cluster->ClearCalls();
    AttrMsg attr;
    ASSERT_EQ(client->SyncFileAndConfirm(*file, {.respAttr = &attr}), 0);
    const auto asked = cluster->Requests<SyncFileAndConfirmRequest>(SyncFileAndConfirmProc);
    ASSERT_FALSE(asked.empty());
    for (const auto& request : asked) {
      EXPECT_EQ(request.needrespattrs(), &request == &asked.back());
    }
    const bool firstIsChunk = !storage.dataInPrimaryFid && storage.chunkSize != 0;
    EXPECT_EQ(attr.size(), firstIsChunk ? storage.chunkSize : 900 * KiB + 1);
  }

  MakeFile({}, MixedBytes(MiB));
  cluster->On(SyncFileAndConfirmProc).After(1).Once().Fail(EIO);
  EXPECT_EQ(client->SyncFileAndConfirm(*file, {.confirmCreate = true}), EIO);
  EXPECT_EQ(cluster->Count(SyncFileAndConfirmProc), 2);
  cluster->On(GetFidMapProc).Fail(EIO);
  EXPECT_EQ(client->SyncFile(*file), EIO);
}

}  // namespace
}  // namespace vekt::fs
