#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>

#include "file/handle/inode_plus.h"
#include "file/inode/inode.h"
#include "file/namespace/hidden_files.h"
#include "tests/cluster/call/async_driver.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

class AsyncRenamesTest : public testing::Test {
 protected:
  AsyncRenamesTest() {
    dir_ = cluster_.MakeDir("/dir");
    other_ = cluster_.MakeDir("/other");
    creds_.set_uid(getuid());
    creds_.add_gids(getgid());
  }
  ~AsyncRenamesTest() override { usePhantomFilesDir = false; }

  int Run(Async operation) { return completions_.Run(clock_, std::move(operation)); }

  // Whether a name of `parent` is looked up without asking a server.
  bool Remembered(Fid parent, const std::string& name) {
    cluster_.ClearCalls();
    Fid fid;
    // A lookup sets no timer; waiting with the clock still keeps the fid cache's entries young.
    (void)completions_.RunWithoutTime(
        client_->LookupFidAsync(name, &fid, {.startFid = parent, .resolveLast = false}));
    return cluster_.Count(PathWalkPlusProc) == 0;
  }

  ManualClock clock_;
  MiniCluster cluster_;
  TestClient client_{cluster_};
  Completions completions_;
  Fid dir_;
  Fid other_;
  CredentialsMsg creds_;
};

TEST_F(AsyncRenamesTest, EveryOutcomeForgetsBothNamesAndOnlyASuccessTheParents) {
  const Fid file = cluster_.Put("/dir/a", "data");
  cluster_.Put("/other/b", "old");
  // Held, so that the inode table keeps the directories' attributes.
  InodeRef from, to;
  ASSERT_EQ(Run(client_->OpenAsync(dir_, &from, /*failIfNotRegular=*/false)), 0);
  ASSERT_EQ(Run(client_->OpenAsync(other_, &to, /*failIfNotRegular=*/false)), 0);
  Fid fid;
  ASSERT_EQ(client_->LookupFid("/dir/a", &fid), 0);
  for (const int refusal : {EACCES, 0}) {
    SCOPED_TRACE(refusal);
    ASSERT_EQ(client_->LookupFid("/other/b", &fid), 0);
    ASSERT_TRUE(Remembered(dir_, "a"));
    ASSERT_TRUE(Remembered(other_, "b"));
    VekClntFileAttr attr;
    ASSERT_EQ(client_->GetAttrFromCache(other_, &attr), 0);
    if (refusal != 0) {
      cluster_.On(RenameProc).Once().Fail(refusal);
    } else {
      // The destination lacks its attributes in the answer, so its cached ones go.
      cluster_.On(RenameProc).Once().EditReply<RenameResponse>([](auto& reply) {
        reply.clear_postdstparentattr();
      });
    }
    // Fid-cache entries expire unless used, and a wait that moves the test's clock would age them
    // by however long the machine takes: the rename, like the lookups above, is waited for with the
    // clock standing still.
    Fid cached;
    ASSERT_EQ(client_->LookupFid("/dir/a", &cached), 0);
    ASSERT_TRUE(client_->GetFidFromCache("/dir/a", &cached));
    cluster_.ClearCalls();
    EXPECT_EQ(completions_.RunWithoutTime(client_->RenameAsync(dir_, other_, "a", "b")), refusal);
    // Paths are for whoever knows them, so the fid cache still has the old one.
    EXPECT_TRUE(client_->GetFidFromCache("/dir/a", &cached));
    EXPECT_EQ(cluster_.Count(RenameProc), 1u);
    EXPECT_EQ(client_->GetAttrFromCache(other_, &attr), refusal == 0 ? 1 : 0);
    EXPECT_EQ(client_->GetAttrFromCache(dir_, &attr), 0);
    EXPECT_FALSE(Remembered(dir_, "a"));
    EXPECT_FALSE(Remembered(other_, "b"));
  }
  EXPECT_EQ(cluster_.Stat("/other/b").fid, file);
  EXPECT_FALSE(cluster_.Exists("/dir/a"));
}

// A rename whose reply was lost is sent again and finds its source gone: with the new name there,
// that is the lost try's success; without it, someone else's doing.
TEST_F(AsyncRenamesTest, AResendThatFindsTheSourceMovedSucceeds) {
  const Fid file = cluster_.Put("/dir/a", "data");
  cluster_.On(RenameProc).Once().DropReply();
  EXPECT_EQ(Run(client_->RenameAsync(dir_, other_, "a", "b")), 0);
  EXPECT_EQ(cluster_.Count(RenameProc), 2u);
  EXPECT_EQ(cluster_.Stat("/other/b").fid, file);

  cluster_.Remove("/other/b");
  cluster_.ClearCalls();
  cluster_.On(RenameProc).Once().Cut();
  EXPECT_EQ(Run(client_->RenameAsync(other_, dir_, "b", "c")), ENOENT);
  EXPECT_EQ(cluster_.Count(RenameProc), 2u);
}

TEST_F(AsyncRenamesTest, OnAFuseClientAnOpenFileFollowsItsName) {
  const Fid open = cluster_.Put("/dir/open", "x");
  const Fid closed = cluster_.Put("/dir/closed", "y");
  InodeRef inode;
  ASSERT_EQ(Run(client_->OpenAsync(open, &inode)), 0);
  const std::string longName(255, 'n');

  // Another client is not told, and needs no lookup.
  const Fid before = inode->fattr().parentFid;
  cluster_.ClearCalls();
  EXPECT_EQ(Run(client_->RenameAsync(dir_, dir_, "open", "moved")), 0);
  EXPECT_EQ(cluster_.Count(PathWalkPlusProc), 0u);
  EXPECT_EQ(inode->fattr().parentFid, before);

  client_->SetFuseClient(true);
  EXPECT_EQ(Run(client_->RenameAsync(dir_, other_, "moved", longName, &creds_)), 0);
  EXPECT_EQ(inode->fattr().parentFid, other_);
  EXPECT_EQ(std::string(inode->fattr().name), longName.substr(0, 254));
  EXPECT_EQ(Run(client_->RenameAsync(dir_, other_, "closed", "shut")), 0);
  EXPECT_EQ(client_->GetInodeTable().RefCount(closed), 0u);

  // The lookup that follows is the client's business; the rename has happened all the same.
  cluster_.On(PathWalkPlusProc).Fail(EACCES);
  EXPECT_EQ(Run(client_->RenameAsync(other_, dir_, longName, "back")), 0);
  EXPECT_EQ(inode->fattr().parentFid, other_);
  EXPECT_EQ(cluster_.Stat("/dir/back").fid, open);
  cluster_.ClearRules();
  client_->SetFuseClient(false);
}

TEST_F(AsyncRenamesTest, AnOpenFileIsHiddenAndStaysReadable) {
  const std::string phantomDir = "/" + std::string(kPhantomFilesDirName);
  for (const bool phantom : {false, true, true}) {
    SCOPED_TRACE(phantom ? "phantom directory" : "own directory");
    usePhantomFilesDir = phantom;
    const Fid file = cluster_.Put("/dir/open", "before");
    InodeRef inode;
    ASSERT_EQ(Run(client_->OpenAsync(file, &inode)), 0);
    InodePlus stream(*client_, std::move(inode), {.type = INPUT_STREAM});
    ASSERT_EQ(stream.createRACache(stream.getCacheSize()), 0);

    cluster_.ClearCalls();
    Fid dest;
    EXPECT_EQ(Run(client_->MakeHiddenAsync(dir_, file, "open", &dest, &creds_)), 0);
    const std::string hidden = (phantom ? phantomDir : "/dir") + "/" + HiddenName("open", file);
    EXPECT_FALSE(cluster_.Exists("/dir/open"));
    ASSERT_TRUE(cluster_.Exists(hidden));
    EXPECT_EQ(dest, phantom ? cluster_.Stat(phantomDir).fid : dir_);
    EXPECT_EQ(stream.inode().fattr().parentFid, dest);
    EXPECT_STREQ(stream.inode().fattr().name, HiddenName("open", file).c_str());
    std::string data(16, '\0');
    EXPECT_EQ(stream.pread(data.data(), 0, 16), 6);
    EXPECT_EQ(data.substr(0, 6), "before");
    EXPECT_EQ(stream.closeFile(false), 0);
  }
  // Made once, open to all, and found the second time.
  EXPECT_EQ(cluster_.Stat(phantomDir).attr.mode() & 07777, 01777u);
  EXPECT_EQ(cluster_.Count(MkdirProc) + cluster_.Count(MkdirSUProc), 0u);
}

TEST_F(AsyncRenamesTest, HidingNeedsCredentialsAndANameAndFallsBackToItsOwnDirectory) {
  const Fid file = cluster_.Put("/dir/f", "");
  Fid dest;
  cluster_.ClearCalls();
  EXPECT_EQ(Run(client_->MakeHiddenAsync(dir_, file, "f", &dest, nullptr)), EINVAL);
  EXPECT_EQ(Run(client_->MakeHiddenAsync(dir_, file, "", &dest, &creds_)), EINVAL);
  EXPECT_EQ(Run(client_->GetPhantomFilesDirFidAsync(file, &dest, &creds_)), EOPNOTSUPP);
  EXPECT_TRUE(cluster_.Calls().empty());

  // The inode number is written signed.
  usePhantomFilesDir = true;
  cluster_.On(MkdirSUProc).Fail(EACCES);
  cluster_.On(MkdirProc).Fail(EACCES);
  Fid big = file;
  big.cinum = 0x80000001u;
  cluster_.On(RenameProc).Fail(ENOTEMPTY);
  EXPECT_EQ(Run(client_->MakeHiddenAsync(dir_, big, "f", &dest, &creds_)), ENOTEMPTY);
  EXPECT_EQ(dest, dir_);
  ASSERT_EQ(cluster_.Count(RenameProc), 1u);
  const RenameRequest sent = cluster_.Requests<RenameRequest>(RenameProc).front();
  EXPECT_EQ(sent.dstname(), ".fusef.-2147483647." + std::to_string(file.uniq));
  EXPECT_EQ(Fid(sent.dstparent()), dir_);
  cluster_.ClearRules();
}

}  // namespace
}  // namespace vekt::fs
