/*
 * Runs the asynchronous creates of files, devices and directories against a mini cluster and
 * checks what each leaves behind: its result code, the attributes it hands out, holds in the inode
 * table and entries in the client's caches. A test gives the cluster rules that drop or edit
 * replies, runs the operation to its end through the fixture, and compares the client's view with
 * the cluster's own. Recorded calls pile up on the cluster, so they are cleared before a count
 * that must cover one step.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <utility>

#include "file/inode/inode.h"
#include "tests/cluster/call/async_driver.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

class AsyncCreatesTest : public testing::Test {
 protected:
  AsyncCreatesTest() { dir_ = cluster_.MakeDir("/dir"); }

  int Run(Async operation) { return completions_.Run(clock_, std::move(operation)); }
  uint32_t Holds(const Fid& fid) { return client_->GetInodeTable().RefCount(fid); }

  // Either create, for the cases that both share.
  struct Form {
    const char* name;
    MiniCluster::Proc proc;
    std::function<Async(VekClient&, Fid, std::string, VekClntFileAttr*, const CredentialsMsg*)>
        start;
  };
  // Both forms ask for mode 0640 and give no path. Neither takes an InodeRef, so a finished create
  // must leave no hold behind.
  static std::vector<Form> Forms() {
    return {
        {"file", CreateProc,
         [](VekClient& c, Fid parent, std::string name, VekClntFileAttr* made,
            const CredentialsMsg* creds) {
           return c.CreateAsync(parent, std::move(name), {.mode = 0640}, nullptr,
                                {.respFattr = made}, creds);
         }},
        {"device", CreateDevProc,
         [](VekClient& c, Fid parent, std::string name, VekClntFileAttr* made,
            const CredentialsMsg* creds) {
           return c.CreateDeviceAsync(parent, std::move(name),
                                      {.filesubType = FSTDevPipe, .mode = 0640}, {}, made, creds);
         }},
    };
  }

  ManualClock clock_;
  MiniCluster cluster_;
  TestClient client_{cluster_};
  Completions completions_;
  Fid dir_;
};

// A resent create meets the entry that its own first try made, and must not take it for another's.
TEST_F(AsyncCreatesTest, TheEchoOfItsOwnCreateIsASuccessAndNothingElseIs) {
  const struct {
    const char* name;
    int edit;  // 0: none; 1: the times differ by a hundred microseconds; 2: the entry has data.
    int err;
  } cases[] = {{"lost", 0, 0}, {"retimed", 1, EEXIST}, {"written", 2, EEXIST}};
  for (const Form& form : Forms()) {
    for (const auto& c : cases) {
      const std::string name = std::string(form.name) + "." + c.name;
      SCOPED_TRACE(name);
      cluster_.ClearCalls();
      // The first try reaches the cluster and makes the entry, but its reply is lost, which forces
      // the resend. The rule for the second reply is added below, and the count of two calls shows
      // that there was one resend.
      cluster_.On(form.proc).Once().DropReply();
      const auto edit = [kind = c.edit](auto& reply) {
        AttrMsg& attr = *reply.mutable_postchildattr();
        if (kind == 1) attr.mutable_mtime()->set_husec(attr.mtime().husec() + 1);
        if (kind == 2) attr.set_size(1);
      };
      if (form.proc.procedure == CreateProc) {
        cluster_.On(form.proc).Once().EditReply<CreateResponse>(edit);
      } else {
        cluster_.On(form.proc).Once().EditReply<CreateDevResponse>(edit);
      }
      VekClntFileAttr made;
      EXPECT_EQ(Run(form.start(*client_, dir_, name, &made, nullptr)), c.err);
      EXPECT_EQ(cluster_.Count(form.proc), 2u);
      ASSERT_TRUE(cluster_.Exists("/dir/" + name));
      const Fid fid = cluster_.Stat("/dir/" + name).fid;
      // Only a create of this client's own has filled in the entry it made.
      EXPECT_EQ(made.fid == fid, c.err == 0 || form.proc.procedure == CreateProc);
      EXPECT_EQ(Holds(fid), 0u);
    }
  }
  // Two forms times three cases give six names, so no resend has made a second entry.
  EXPECT_EQ(cluster_.List("/dir").size(), 6u);
}

// Another thread unlinks a name just made, and its reply comes first: as with the blocking
// creates, the new name and path are not stored after that forget, and are when nothing came
// between.
TEST_F(AsyncCreatesTest, ACreateAnsweredAfterItsNameWasUnlinkedLeavesNoEntry) {
  InodeRef inode;
  VekClntFileAttr made;
  Fid child;
  const struct {
    const char* name;
    MiniCluster::Proc proc;
    // A factory and not a ready operation, because each case runs the same create twice.
    std::function<Async()> start;
    bool storesPath;  // Else only the name.
  } kCases[] = {
      {"file", CreateProc,
       [&] { return client_->CreateAsync(dir_, "file", {}, &inode, {.path = "/dir/file"}); }, true},
      {"pipe", CreateDevProc,
       [&] {
         return client_->CreateDeviceAsync(dir_, "pipe", {.filesubType = FSTDevPipe}, "/dir/pipe",
                                           &made);
       },
       true},
      {"sub", MkdirSUProc,
       [&] { return client_->MkdirAsync(dir_, "sub", {}, &child, nullptr, nullptr); }, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/dir/") + c.name;
    // The callback leaves the bytes alone. It uses the moment between the cluster's work and the
    // client's reading of the reply to run a blocking unlink through the same client, so the
    // forget comes before the create can store anything.
    cluster_.On(c.proc).Once().EditBytes([&](std::string&, std::string&) {
      EXPECT_EQ(c.proc.procedure == MkdirSUProc ? client_->Rmdir(dir_, c.name)
                                                : client_->Unlink(dir_, c.name),
                0);
    });
    ASSERT_EQ(Run(c.start()), 0);
    cluster_.ClearRules();
    Fid fid;
    EXPECT_FALSE(client_->GetFidFromCache(path, &fid));
    EXPECT_EQ(client_->LookupFid(c.name, &fid, {.startFid = dir_}), ENOENT);

    ASSERT_EQ(Run(c.start()), 0);
    cluster_.ClearCalls();
    if (c.storesPath) {
      EXPECT_TRUE(client_->GetFidFromCache(path, &fid));
    } else {
      // The mkdir was given no path, so its name is looked up under the parent instead, and the
      // count shows that no path walk was needed.
      EXPECT_EQ(client_->LookupFid(c.name, &fid, {.startFid = dir_}), 0);
      EXPECT_EQ(cluster_.Count(PathWalkPlusProc), 0u);
    }
    EXPECT_EQ(fid, cluster_.Stat(path).fid);
  }
}

TEST_F(AsyncCreatesTest, ATakenNameGivesTheFileThereHeldForTheCaller) {
  const Fid theirs = cluster_.Put("/dir/theirs", "data");
  cluster_.MakeDir("/dir/sub");
  InodeRef inode;
  VekClntFileAttr found;
  // EEXIST still opens the file that is there: the caller gets a hold and the attributes, with the
  // four bytes of "data" as the size.
  EXPECT_EQ(Run(client_->CreateAsync(dir_, "theirs", {}, &inode, {.respFattr = &found})), EEXIST);
  ASSERT_TRUE(inode);
  EXPECT_EQ(found.fid, theirs);
  EXPECT_EQ(found.fileSize, 4u);
  EXPECT_EQ(Holds(theirs), 1u);
  // Dropped here so that the check after the next create can tell an untouched `inode` from a
  // filled one.
  inode.reset();

  EXPECT_EQ(Run(client_->CreateAsync(dir_, "sub", {}, &inode)), EISDIR);
  EXPECT_FALSE(inode);
  EXPECT_EQ(
      Run(client_->CreateDeviceAsync(dir_, "theirs", {.filesubType = FSTDevPipe}, {}, &found)),
      EEXIST);

  // A new file, held and named, and found again through the caches alone.
  uint64_t containerSize = 0;
  EXPECT_EQ(Run(client_->CreateAsync(dir_, "mine", {.mode = 0600}, &inode,
                                     {.path = "/dir/mine", .nameSizeInBytes = &containerSize})),
            0);
  ASSERT_TRUE(inode);
  const Fid mine = cluster_.Stat("/dir/mine").fid;
  EXPECT_EQ(inode->fattr().fid, mine);
  EXPECT_STREQ(inode->fattr().name, "mine");
  EXPECT_EQ(cluster_.Stat("/dir/mine").attr.mode() & 07777, 0600u);
  // The hold is let go first, so that the lookups below do not lean on an open inode.
  inode.reset();
  Fid cached;
  EXPECT_TRUE(client_->GetFidFromCache("/dir/mine", &cached));
  EXPECT_EQ(cached, mine);
  cluster_.ClearCalls();
  Fid looked;
  EXPECT_EQ(Run(client_->LookupFidAsync("mine", &looked, {.startFid = dir_})), 0);
  EXPECT_EQ(looked, mine);
  EXPECT_EQ(cluster_.Count(PathWalkPlusProc), 0u);
}

TEST_F(AsyncCreatesTest, AReplyThatDoesNotDescribeTheNewEntryIsNoSuccess) {
  // The two file rules are used up in order: "a" loses the fid, "b" the attributes. The device
  // rule has no Once, so it applies to both "c" and "d".
  cluster_.On(CreateProc).Once().EditReply<CreateResponse>([](auto& r) { r.clear_child(); });
  cluster_.On(CreateProc).Once().EditReply<CreateResponse>([](auto& r) {
    r.clear_postchildattr();
  });
  cluster_.On(CreateDevProc).EditReply<CreateDevResponse>([](auto& r) { r.clear_child(); });
  InodeRef inode;
  EXPECT_EQ(Run(client_->CreateAsync(dir_, "a", {}, &inode)), EINVAL);
  EXPECT_EQ(Run(client_->CreateAsync(dir_, "b", {}, &inode)), EINVAL);
  EXPECT_FALSE(inode);
  VekClntFileAttr made;
  EXPECT_EQ(Run(client_->CreateDeviceAsync(dir_, "c", {.filesubType = FSTDevPipe}, {}, &made)),
            EINVAL);
  // Unless nothing was asked of it.
  EXPECT_EQ(Run(client_->CreateDeviceAsync(dir_, "d", {.filesubType = FSTDevPipe}, {}, nullptr)),
            0);
}

TEST_F(AsyncCreatesTest, GivenCredentialsOwnTheEntryAndMustNameAGroup) {
  for (const Form& form : Forms()) {
    SCOPED_TRACE(form.name);
    CredentialsMsg creds;
    creds.set_uid(4321);
    cluster_.ClearCalls();
    VekClntFileAttr made;
    // A user without a group is refused before anything is sent, as the empty list of calls shows.
    EXPECT_EQ(Run(form.start(*client_, dir_, std::string(form.name) + ".x", &made, &creds)),
              EINVAL);
    EXPECT_TRUE(cluster_.Calls().empty());

    // The first group becomes the entry's group: 77, not 78.
    creds.add_gids(77);
    creds.add_gids(78);
    EXPECT_EQ(Run(form.start(*client_, dir_, form.name, &made, &creds)), 0);
    const AttrMsg attr = cluster_.Stat("/dir/" + std::string(form.name)).attr;
    EXPECT_EQ(std::pair(attr.uid(), attr.gid()), std::pair(4321u, 77u));
    EXPECT_EQ(std::pair(made.uid, made.gid), std::pair(4321, 77));
    for (const auto& call : cluster_.Calls(form.proc)) EXPECT_EQ(call.creds.uid(), 4321u);
  }
}

}  // namespace
}  // namespace vekt::fs
