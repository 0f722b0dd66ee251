/*
 * Runs client operations in their blocking and asynchronous forms and requires the same requests,
 * result and outputs from both. Operations() builds the table of pairs, whose lambdas write into
 * output fields shared by the whole fixture, so one operation runs at a time and ResetOutputs()
 * must come before each form. Sent() and Outputs() turn what happened into text that can be
 * compared, and a pair's `undo` puts the cluster back between runs. Further tests use the same
 * fixture to check the caller's identity under faults, policy caching, access-time stamps and
 * truncation.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cluster/identity/thread_user.h"
#include "dispatch/task_executor.h"
#include "file/inode/inode.h"
#include "proto/policyserver.pb.h"
#include "proto/zivu.pb.h"
#include "tests/cluster/call/async_driver.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

using namespace std::string_literals;

// The attribute through which the ordinary xattr calls set, read and clear a file's policies. Its
// value is a list of policy names separated by commas, such as "hr,pci".
constexpr char kPolicyAttr[] = "security.vekt.policy";
const VekClntFileAttr kPipe = {.filesubType = FSTDevPipe, .mode = 0640};
// SetAttrAsync takes its address, and the lambda that calls it returns before the operation has
// run, so this cannot be a local of that lambda.
const VekClntFileAttr kChmod = {.mask = ModeBit, .mode = 0750};

// One operation in its blocking and its asynchronous form, and how to undo what it changed.
struct Twin {
  const char* name;
  std::function<int(VekClient&)> blocking;
  std::function<Async(VekClient&)> async;
  // Does nothing by default, which suits operations that leave nothing behind or can be repeated
  // with the same outcome, such as setting the same mode twice.
  std::function<void(MiniCluster&)> undo = [](MiniCluster&) {};
};

class TwinsTest : public testing::Test {
 protected:
  TwinsTest() {
    EXPECT_EQ(AsyncTaskExecutor::Init(2), 0);
    // The objects are open to everyone because one test works on them as uid 1234.
    dir = cluster.MakeDir("/dir", Mode(0777));
    file = cluster.Put("/dir/file", "data", Mode(0777));
    link = cluster.Symlink("/dir/link", "file");
    cluster.Put("/dir/spare", "", Mode(0777));
    // Policies must exist before a file can be given them; a name the cluster does not know is
    // refused with EINVAL.
    cluster.CreatePolicy("hr");
    cluster.CreatePolicy("pci");
  }

  static SetattrMsg Mode(uint32_t mode) {
    SetattrMsg attrs;
    attrs.set_mode(mode);
    return attrs;
  }

  // What reached the cluster, in order, as comparable text.
  std::string Sent() {
    std::string text;
    for (const auto& call : cluster.Calls()) {
      // Requests are raw bytes that may hold newlines, so the length in front keeps one call from
      // running into the next in the text.
      text += std::to_string(call.program) + "." + std::to_string(call.procedure) + " " +
              std::to_string(call.request.size()) + ":" + call.request + "\n";
    }
    // Taking the text also empties the record, so the next Sent() starts from here.
    cluster.ClearCalls();
    return text;
  }

  // Without this, a form that wrote nothing would still show the values of the form that ran
  // before it, and would pass.
  void ResetOutputs() {
    listed.Clear();
    got.Clear();
    target.clear();
    child = {};
    attrs = {};
    numbers[0] = numbers[1] = 0;
    granted = 0;
  }
  // A new object's fid differs between the two runs; that there is one does not.
  std::string Outputs() {
    std::string names;
    for (const std::string& name : listed.names()) names += " " + name;
    // Of the attributes only type, mode and size are compared.
    return got.value() + target + names + (child == Fid() ? "" : " child") + " type " +
           std::to_string(attrs.fileType) + " mode " + std::to_string(attrs.mode) + " size " +
           std::to_string(attrs.fileSize) + " numbers " + std::to_string(numbers[0]) + " " +
           std::to_string(numbers[1]) + " granted " + std::to_string(granted);
  }

  // The order of the rows matters. "setxattr" stores the value that the next rows read, list and
  // remove, and "setpolicy" the one that "getpolicy" reads. The lambdas capture the fixture, so
  // the table must not outlive it.
  std::vector<Twin> Operations() {
    return {
        {"getattr", [&](VekClient& c) { return c.DoGetAttr(file, &attrs); },
         [&](VekClient& c) { return c.DoGetAttrAsync(file, &attrs); }},
        {"setattr", [&](VekClient& c) { return c.SetAttr(file, kChmod, false, &attrs, false); },
         [&](VekClient& c) { return c.SetAttrAsync(file, &kChmod, false, &attrs, false); }},
        {"permission", [&](VekClient& c) { return c.GetUserPermission(file, 7, &granted); },
         [&](VekClient& c) { return c.GetUserPermissionAsync(file, 7, &granted); }},
        {"access time", [&](VekClient& c) { return c.DoUpdateAtime(file); },
         [&](VekClient& c) { return c.DoUpdateAtimeAsync(file); }},
        {"disk status",
         [&](VekClient& c) {
           // The blocking form lives in the container cache and takes the fid as a message, unlike
           // its asynchronous twin.
           FidMsg msg;
           file.CopyTo(&msg);
           return c.GetCidCache().GetDiskStatusForFid(&msg, &numbers[0], &numbers[1]);
         },
         [&](VekClient& c) { return c.GetDiskStatusForFidAsync(file, &numbers[0], &numbers[1]); }},
        {"audit", [&](VekClient& c) { return c.DoExternalAudit(file, Audit()); },
         [&](VekClient& c) { return c.DoExternalAuditAsync(file, Audit()); }},
        {"setxattr", [&](VekClient& c) { return c.SetXAttr(file, "user.a", "v"); },
         [&](VekClient& c) { return c.SetXAttrAsync(file, "user.a", "v"); }},
        {"getxattr", [&](VekClient& c) { return c.GetXAttr(file, "user.a", &got); },
         [&](VekClient& c) { return c.GetXAttrAsync(file, "user.a", &got); }},
        {"listxattr", [&](VekClient& c) { return c.ListXAttr(file, &listed); },
         [&](VekClient& c) { return c.ListXAttrAsync(file, &listed); }},
        {"removexattr", [&](VekClient& c) { return c.RemoveXAttr(file, "user.a"); },
         [&](VekClient& c) { return c.RemoveXAttrAsync(file, "user.a"); },
         [&](MiniCluster&) { (void)(*setter)->SetXAttr(file, "user.a", "v"); }},
        {"setpolicy", [&](VekClient& c) { return c.SetXAttr(file, kPolicyAttr, "hr,pci"); },
         [&](VekClient& c) { return c.SetXAttrAsync(file, kPolicyAttr, "hr,pci"); }},
        {"getpolicy", [&](VekClient& c) { return c.GetXAttr(file, kPolicyAttr, &got); },
         [&](VekClient& c) { return c.GetXAttrAsync(file, kPolicyAttr, &got); }},
        {"clearpolicy", [&](VekClient& c) { return c.RemoveXAttr(file, kPolicyAttr); },
         [&](VekClient& c) { return c.RemoveXAttrAsync(file, kPolicyAttr); },
         [&](MiniCluster&) { (void)(*setter)->SetXAttr(file, kPolicyAttr, "hr"); }},
        {"readlink", [&](VekClient& c) { return c.Readlink(link, &target); },
         [&](VekClient& c) { return c.ReadlinkAsync(link, &target); }},
        {"symlink",
         [&](VekClient& c) { return c.createSymlink(dir, "../x", "new", &child, &attrs); },
         [&](VekClient& c) { return c.CreateSymlinkAsync(dir, "new", "../x", &child, &attrs); },
         [](MiniCluster& m) { m.Remove("/dir/new"); }},
        {"hardlink", [&](VekClient& c) { return c.Link(file, dir, "twin", &attrs); },
         [&](VekClient& c) { return c.CreateHardLinkAsync(file, dir, "twin", &attrs); },
         [](MiniCluster& m) { m.Remove("/dir/twin"); }},
        {"unlink", [&](VekClient& c) { return c.Unlink(dir, "gone"); },
         [&](VekClient& c) { return c.UnlinkAsync(dir, "gone"); },
         [](MiniCluster& m) { m.Put("/dir/gone", "", Mode(0777)); }},
        {"unlink missing", [&](VekClient& c) { return c.Unlink(dir, "never"); },
         [&](VekClient& c) { return c.UnlinkAsync(dir, "never"); }},
        {"rmdir", [&](VekClient& c) { return c.Rmdir(dir, "sub"); },
         [&](VekClient& c) { return c.RmdirAsync(dir, "sub"); },
         [](MiniCluster& m) { m.MakeDir("/dir/sub", Mode(0777)); }},
        {"rmdir of a file", [&](VekClient& c) { return c.Rmdir(dir, "file"); },
         [&](VekClient& c) { return c.RmdirAsync(dir, "file"); }},
        {"create",
         [&](VekClient& c) {
           // The blocking form is given a place for the inode and drops it when the lambda
           // returns. The asynchronous one passes null instead, which must not change the requests
           // sent.
           InodeRef held;
           return c.Create(dir, "made", {.mode = 0600}, &held, {"/dir/made", &attrs});
         },
         [&](VekClient& c) {
           return c.CreateAsync(dir, "made", {.mode = 0600}, nullptr, {"/dir/made", &attrs});
         },
         [](MiniCluster& m) { m.Remove("/dir/made"); }},
        {"create on a file",
         [&](VekClient& c) {
           InodeRef held;
           return c.Create(dir, "file", {}, &held, {.respFattr = &attrs});
         },
         [&](VekClient& c) {
           return c.CreateAsync(dir, "file", {}, nullptr, {.respFattr = &attrs});
         }},
        {"create device",
         [&](VekClient& c) { return c.CreateDevice(dir, "pipe", kPipe, "/dir/pipe", &attrs); },
         [&](VekClient& c) { return c.CreateDeviceAsync(dir, "pipe", kPipe, "/dir/pipe", &attrs); },
         [](MiniCluster& m) { m.Remove("/dir/pipe"); }},
        {"rename", [&](VekClient& c) { return c.Rename(dir, dir, "spare", "renamed"); },
         [&](VekClient& c) { return c.RenameAsync(dir, dir, "spare", "renamed"); },
         [](MiniCluster& m) {
           // Under injected faults the rename may not have taken place, so the new name is removed
           // only if it is there. The source is then put back either way.
           if (m.Exists("/dir/renamed")) m.Remove("/dir/renamed");
           m.Put("/dir/spare", "", Mode(0777));
         }},
        {"rename missing", [&](VekClient& c) { return c.Rename(dir, dir, "never", "x"); },
         [&](VekClient& c) { return c.RenameAsync(dir, dir, "never", "x"); }},
    };
  }

  // Builds the same request on each call, so both forms have identical bytes to send.
  static ExternalAuditRequest Audit() {
    ExternalAuditRequest audit;
    audit.set_programid(FileServerProgramId);
    audit.set_procid(1);
    audit.mutable_setattraudit()->set_status(EACCES);
    return audit;
  }

  ManualClock clock;
  MiniCluster cluster;
  Fid dir, file, link;
  // A client apart from the ones under comparison. The undo steps restore attributes through it,
  // so they do not touch the state of a client being compared; the test with faults runs its
  // operations on it.
  std::unique_ptr<TestClient> setter = std::make_unique<TestClient>(cluster);
  GetXAttrResponse got;
  ListXAttrResponse listed;
  std::string target;
  Fid child;
  VekClntFileAttr attrs;
  uint64_t numbers[2] = {};
  uint32_t granted = 0;
  Completions completions;
};

TEST_F(TwinsTest, BothFormsSendTheSameRequestsAndEndAlike) {
  // The first run of "unlink" and "rmdir" needs these two. Later runs find the ones that `undo`
  // makes again.
  cluster.Put("/dir/gone", "", Mode(0777));
  cluster.MakeDir("/dir/sub", Mode(0777));
  for (const Twin& twin : Operations()) {
    SCOPED_TRACE(twin.name);
    cluster.ClearCalls();
    int blocking = 0;
    std::string sentBlocking;
    ResetOutputs();
    {
      // Each form gets a new client, since caches filled by the first form could spare the second
      // some requests.
      TestClient fresh(cluster);
      // Cleared again after the client is built, so that calls made while it starts up are not
      // compared.
      cluster.ClearCalls();
      blocking = twin.blocking(*fresh);
      sentBlocking = Sent();
    }
    // Two empty records would agree without proving anything.
    EXPECT_NE(sentBlocking, "");
    const std::string blockingOutput = Outputs();
    // Brings back what the blocking form changed, so the asynchronous one meets the same state.
    // Without it, a second symlink would find its name already taken.
    twin.undo(cluster);
    ResetOutputs();
    TestClient fresh(cluster);
    cluster.ClearCalls();
    // Compares the error code as well, so the rows that are meant to fail must fail alike.
    EXPECT_EQ(completions.Run(clock, twin.async(*fresh)), blocking);
    EXPECT_EQ(Sent(), sentBlocking);
    EXPECT_EQ(Outputs(), blockingOutput);
  }
}

TEST_F(TwinsTest, FromAPlainThreadEachEndsOnceAndActsForItsCallerThroughout) {
  cluster.Put("/dir/gone", "", Mode(0777));
  cluster.MakeDir("/dir/sub", Mode(0777));
  // The faults make requests fail along the way, so that the caller's identity is also checked on
  // whatever is sent after a failure.
  cluster.InjectRandomFaults(7, 0.3);
  const uint32_t gids[] = {4321};
  for (const Twin& twin : Operations()) {
    SCOPED_TRACE(twin.name);
    cluster.ClearCalls();
    // Set on this plain thread only; the operation has to carry the user along to wherever it
    // continues.
    ThreadUser::Set(1234, gids);
    const int err = completions.Run(clock, twin.async(**setter));
    // Cleared before `undo` runs, so the restoring requests are not sent as this user.
    ThreadUser::Clear();
    // With faults the outcome is open, so an ordinary error is as good as 0 here.
    EXPECT_NE(err, -1);
    for (const auto& call : cluster.Calls()) {
      // Calls to the file and policy servers must carry the caller's uid, and so must the two
      // requests that disk status makes. Other calls are skipped by the check below.
      const bool diskStatus =
          call.program == ZivuProgramId &&
          (call.procedure == zivu::VolumeLookupProc || call.procedure == zivu::ClusterInfoProc);
      if (call.program != FileServerProgramId && call.program != PolicyServerProgramId &&
          !diskStatus) {
        continue;
      }
      EXPECT_EQ(call.creds.uid(), 1234u) << call.program << "." << call.procedure;
    }
    twin.undo(cluster);
  }
}

TEST_F(TwinsTest, APolicyCostsOneRequestOnceAndARefusalIsAuditedWithTheFileLeftAlone) {
  const MiniCluster::Proc create(ProgramId::PolicyServer, GetCompositePolicyIdProc);
  std::string many;
  // Seventeen names, p0 to p16, which is one more than the sixteen that can still be cached.
  for (int i = 0; i < 17; ++i) {
    cluster.CreatePolicy("p" + std::to_string(i));
    many += (i > 0 ? "," : "") + "p"s + std::to_string(i);
  }
  const auto composite = [&] { return cluster.Stat("/dir/file").attr.compositepolicyid(); };
  TestClient fresh(cluster);
  for (const std::string& value : {"hr,pci"s, many}) {
    // The second round shows the cache at work: "hr,pci" costs one policy request and then none,
    // while the long list costs one in both rounds. The file itself is updated once per round
    // either way.
    for (int round = 0; round < 2; ++round) {
      cluster.ClearCalls();
      EXPECT_EQ(completions.Run(clock, fresh->SetXAttrAsync(file, kPolicyAttr, value)), 0);
      // More than sixteen are never cached, so they are asked for every time.
      const size_t asked = round == 0 || value == many ? 1 : 0;
      EXPECT_EQ(cluster.Count(create), asked) << round;
      EXPECT_EQ(cluster.Count(SetattrSUProc), 1u);
    }
    // The value must read back exactly as it was set, with the names in the same order.
    EXPECT_EQ(completions.Run(clock, fresh->GetXAttrAsync(file, kPolicyAttr, &got)), 0);
    EXPECT_EQ(got.value(), value);
  }

  const uint32_t before = composite();
  cluster.ClearCalls();
  // One unknown name refuses the whole list. The refusal is audited with one request, and no
  // update goes to the file.
  EXPECT_EQ(completions.Run(clock, fresh->SetSecurityPolicyAsync(file, "hr,unknown")), EINVAL);
  EXPECT_EQ(cluster.Count(ExternalAuditProc), 1u);
  EXPECT_EQ(cluster.Count(SetattrSUProc), 0u);
  // Takes the policy information out of the server's answer, which must end in EACCES. The names
  // are in the other order than before, so the answer cached for "hr,pci" does not serve this
  // request.
  cluster.On(create).EditReply<GetCompositePolicyIdResponse>(
      [](auto& reply) { reply.clear_retcompositepolicyinfo(); });
  EXPECT_EQ(completions.Run(clock, fresh->SetSecurityPolicyAsync(file, "pci,hr")), EACCES);
  EXPECT_EQ(composite(), before);
}

}  // namespace
}  // namespace vekt::fs

namespace vekt::fs {
namespace {

// Whether a stamp is sent must depend on the time since the last one, as the servers' replies are
// rigged to go on asking for more. A file read through a snapshot gets none at all.
TEST_F(TwinsTest, RacingReadsStampTheAccessTimeOnceAnHourAndNeverInASnapshot) {
  cluster.On(GetattrProc).EditReply<GetattrResponse>([](auto& reply) {
    reply.mutable_attr()->set_atimeupdateneeded(true);
  });
  // The server keeps wanting updates.
  cluster.On(UpdateAtimeProc).EditReply<SetattrResponse>([](auto& reply) {
    reply.mutable_attr()->set_atimeupdateneeded(true);
  });
  cluster.CreateVolume("vol", "/vol");
  cluster.Put("/vol/old", "data", Mode(0777));
  cluster.Snapshot("vol", "snap");
  TestClient reader(cluster);
  InodeRef live, frozen;
  ASSERT_EQ(reader->Open("/dir/file", &live), 0);
  ASSERT_EQ(reader->Open("/vol/.snapshot/snap/old", &frozen), 0);
  // Marks both inodes as due, so the snapshot's file cannot escape a stamp merely because its flag
  // was unset.
  for (Inode* inode : {live.get(), frozen.get()}) {
    inode->EditAttrs([](VekClntFileAttr& fattr) { fattr.atimeUpdateNeeded = true; });
  }
  // Eight threads check both inodes at once, sixteen checks in all, and each must return 0 whether
  // or not it leads to a stamp.
  const auto readAll = [&] {
    std::vector<std::thread> readers;
    for (int i = 0; i < 8; ++i) {
      readers.emplace_back([&] {
        for (Inode* inode : {live.get(), frozen.get()}) {
          EXPECT_EQ(reader->CheckAndUpdateAtimeAsync(*inode, *reader).Wait(), 0);
        }
      });
    }
    for (std::thread& thread : readers) thread.join();
  };
  // Waits for at least `count` stamps; that there are no more is checked separately, once extra
  // time has passed.
  const auto stamped = [&](size_t count) {
    return clock.AdvanceUntil(std::chrono::seconds(1),
                              [&] { return cluster.Count(UpdateAtimeProc) >= count; });
  };

  cluster.ClearCalls();
  readAll();
  ASSERT_TRUE(stamped(1));
  readAll();
  // Almost an hour after the first stamp, so the reads that follow must still send nothing.
  clock.Advance(std::chrono::minutes(59));
  readAll();
  // Gives a stray stamp time to arrive before the count is checked.
  clock.Advance(std::chrono::seconds(10));
  EXPECT_EQ(cluster.Count(UpdateAtimeProc), 1u);
  // Together with the 59 minutes and 10 seconds before, this passes the hour, and the next reads
  // may send one more stamp.
  clock.Advance(std::chrono::minutes(2));
  readAll();
  ASSERT_TRUE(stamped(2));
  clock.Advance(std::chrono::seconds(10));
  const auto stamps = cluster.Calls(UpdateAtimeProc);
  ASSERT_EQ(stamps.size(), 2u);
  // Both stamps name the live file, so neither was sent for the snapshot.
  for (const auto& call : stamps)
    EXPECT_EQ(Fid(call.As<SetattrRequest>().node()), live->primaryFid());
}

}  // namespace
}  // namespace vekt::fs

namespace vekt::fs {
namespace {

// The order is what counts: if the size were cut first and the buffered bytes written afterwards,
// the file would grow back to 100 bytes.
TEST_F(TwinsTest, ATruncationSendsBufferedDataFirstAndARefusedOneKeepsTheSize) {
  TestClient writer(cluster);
  InodeRef open;
  ASSERT_EQ(writer->Open("/dir/file", &open), 0);
  const std::string data(100, 'x');
  const iovec iov = {const_cast<char*>(data.data()), data.size()};
  ASSERT_GT(writer->WriteBuffered(*open, 0, 100, {&iov, 1}), 0);
  // Cleared after the buffered write, so the calls below are those caused by the truncation.
  cluster.ClearCalls();
  VekClntFileAttr shorter{};
  shorter.mask = TruncateBit;
  shorter.fileSize = 40;
  EXPECT_EQ(completions.Run(clock, writer->SetAttrAsync(file, &shorter, true, nullptr, false)), 0);
  const auto calls = cluster.Calls();
  // At least one call to send the data and one to cut the file.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_FALSE(calls.front().Is(SetattrSUProc));
  EXPECT_TRUE(calls.back().Is(SetattrSUProc));
  // The file began as the four bytes "data", so forty x's show that the buffered bytes arrived
  // before the cut.
  EXPECT_EQ(cluster.Get("/dir/file"), data.substr(0, 40));
  EXPECT_EQ(open->fileSize(), 40u);

  cluster.On(SetattrSUProc).Once().Fail(EACCES);
  shorter.fileSize = 10;
  EXPECT_EQ(completions.Run(clock, writer->SetAttrAsync(file, &shorter, true, nullptr, false)),
            EACCES);
  // The refused cut to 10 must show neither in the open inode nor in the cluster; both keep the 40
  // from the cut that succeeded.
  EXPECT_EQ(open->fileSize(), 40u);
  EXPECT_EQ(cluster.Get("/dir/file").size(), 40u);
}

}  // namespace
}  // namespace vekt::fs
