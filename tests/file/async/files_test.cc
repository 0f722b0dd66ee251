#include <gtest/gtest.h>
#include <sys/uio.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <utility>

#include "dispatch/task_executor.h"
#include "file/inode/inode.h"
#include "tests/cluster/call/async_driver.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

using namespace std::chrono_literals;

// The same operation, started by one that is on a work queue already.
Async FromQueue(Async operation) {
  co_await OnQueue(GetFsrvCpuQid(3));
  co_return co_await std::move(operation);
}

class AsyncFilesTest : public testing::Test {
 protected:
  AsyncFilesTest() {
    EXPECT_EQ(AsyncTaskExecutor::Init(2), 0);
    client_.SoftMount();
    file_ = cluster_.Put("/file", "12345");
    dir_ = cluster_.MakeDir("/dir");
  }

  int Run(Async operation) { return completions_.Run(clock_, std::move(operation)); }
  uint32_t Holds(const Fid& fid) { return client_->GetInodeTable().RefCount(fid); }

  ManualClock clock_;
  MiniCluster cluster_;
  TestClient client_{cluster_};
  Completions completions_;
  Fid file_;
  Fid dir_;
};

TEST_F(AsyncFilesTest, OpenAgreesWithTheBlockingOneAndHoldsOnlyWhatItHandsOut) {
  Fid missing = file_;
  missing.cinum += 1000;
  const struct {
    Fid fid;
    bool failIfNotRegular;
    int err;
  } cases[] = {
      {file_, true, 0},
      {dir_, true, EINVAL},
      {dir_, false, 0},
      {missing, true, ESTALE},
  };
  for (const bool fromQueue : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message()
                   << c.fid.cinum << " " << c.failIfNotRegular << " " << fromQueue);
      InodeRef blocking;
      ASSERT_EQ(client_->Open(c.fid, &blocking, c.failIfNotRegular), c.err);
      blocking.reset();
      InodeRef inode;
      Async open = client_->OpenAsync(c.fid, &inode, c.failIfNotRegular);
      EXPECT_EQ(Run(fromQueue ? FromQueue(std::move(open)) : std::move(open)), c.err);
      EXPECT_EQ(static_cast<bool>(inode), c.err == 0);
      EXPECT_EQ(Holds(c.fid), c.err == 0 ? 1u : 0u);
      inode.reset();
      EXPECT_EQ(Run(client_->OpenAsync(c.fid, nullptr, c.failIfNotRegular)), c.err);
      EXPECT_EQ(Holds(c.fid), 0u);
    }
  }

  // The attributes are fetched afresh, though the file is open.
  InodeRef first;
  ASSERT_EQ(Run(client_->OpenAsync(file_, &first)), 0);
  cluster_.Put("/file", "1234567");
  InodeRef second;
  ASSERT_EQ(Run(client_->OpenAsync(file_, &second)), 0);
  EXPECT_EQ(second.get(), first.get());
  EXPECT_EQ(second->fileSize(), 7u);
}

TEST_F(AsyncFilesTest, FlushesAndClosesWriteOutWhatIsBufferedAndDropTheHold) {
  InodeRef inode;
  ASSERT_EQ(Run(client_->OpenAsync(file_, &inode)), 0);
  const std::string data = "abcde";
  const iovec iov = {const_cast<char*>(data.data()), data.size()};
  ASSERT_EQ(client_->WriteBuffered(*inode, 0, 5, {&iov, 1}), 5);

  // Buffered writes go out as the user who made them, whoever flushes.
  CredentialsMsg someone;
  someone.set_uid(4321);
  someone.add_gids(4321);
  EXPECT_EQ(Run(client_->FlushBuffersAsync(file_, &someone)), 0);
  EXPECT_EQ(cluster_.Get("/file"), "abcde");

  ASSERT_EQ(client_->WriteBuffered(*inode, 5, 5, {&iov, 1}), 5);
  EXPECT_EQ(Run(client_->FlushAndInvalidateReadPagesAsync(file_, 10)), 0);
  EXPECT_EQ(cluster_.Get("/file"), "abcdeabcde");

  ASSERT_EQ(client_->WriteBuffered(*inode, 10, 5, {&iov, 1}), 5);
  EXPECT_EQ(Run(FromQueue(client_->CloseAsync(std::move(inode), /*flush=*/true))), 0);
  EXPECT_EQ(cluster_.Get("/file"), "abcdeabcdeabcde");
  EXPECT_EQ(Holds(file_), 0u);

  // Neither does anything to a file that is not open; a release always succeeds.
  EXPECT_EQ(Run(client_->FlushBuffersAsync(dir_)), 0);
  ASSERT_EQ(Run(client_->OpenAsync(file_, &inode)), 0);
  EXPECT_EQ(Run(client_->ReleaseInodeAsync(std::move(inode))), 0);
  EXPECT_EQ(Holds(file_), 0u);
}

// A process that never started the executor: nothing that needs it waits for ever, and a hold
// that was handed over still goes.
TEST(AsyncFilesWithoutExecutor, EndWithAnErrorAndDropTheHold) {
  static AsyncTask probe;  // Runs, and outlives the test, if an earlier test started one.
  probe.Init([](void*, int) {}, nullptr);
  if (AsyncTaskExecutor::SubmitTask(&probe) == 0) GTEST_SKIP() << "an executor runs already";
  ManualClock clock;
  MiniCluster cluster;
  TestClient client{cluster};
  client.SoftMount();
  const Fid file = cluster.Put("/file", "12345");
  Completions completions;
  InodeRef inode;
  ASSERT_EQ(completions.Run(clock, client->OpenAsync(file, &inode)), 0);
  EXPECT_EQ(completions.Run(clock, client->FlushBuffersAsync(file)), ESRCH);
  EXPECT_EQ(completions.Run(clock, client->CloseAsync(std::move(inode), /*flush=*/true)), ESRCH);
  EXPECT_EQ(client->GetInodeTable().RefCount(file), 0u);
}

}  // namespace
}  // namespace vekt::fs
