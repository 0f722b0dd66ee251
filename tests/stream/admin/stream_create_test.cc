// Streams created on the mini cluster, read back from the table service's own records: the
// tablets and their split keys, the families, the attributes, the access expressions and the owner;
// what is refused before anything is sent; and what each failed step leaves behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "cluster/identity/api_user.h"
#include "cluster/identity/client_identity.h"
#include "cluster/identity/thread_user.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/dbserver.pb.h"
#include "proto/fileserver.pb.h"
#include "proto/runnelcommon.pb.h"
#include "proto/streamdesc.pb.h"
#include "rpc/frame/program_ids.h"
#include "stream/admin/runnel_admin.h"
#include "tests/support/trace_capture.h"

namespace vekt::fs {
namespace {

using minicluster::TableRecord;
using minicluster::TabletRecord;

// Pairs a procedure with the table service's program, in the form the mini cluster uses both to
// count calls and to make them fail. Linking is the one step below that goes to the file server.
MiniCluster::Proc Table(DBProg procedure) { return {ProgramId::DBServer, procedure}; }
const MiniCluster::Proc kCreate = Table(TableCreateProc);
const MiniCluster::Proc kCraft = Table(TabletCraftProc);
const MiniCluster::Proc kFamily = Table(ColumnFamilyCreateProc);
const MiniCluster::Proc kAttrs = Table(AttrModifyProc);
const MiniCluster::Proc kLink = {ProgramId::FileServer, DirConnectProc};

constexpr uint32_t kCreator = 2000;

using Aces = std::vector<std::pair<int, std::string>>;

// Flattens the entries in stored order, so that comparing with a list also checks the order in
// which the rights were appended.
Aces CreatedEntries(const google::protobuf::RepeatedPtrField<AccessControlExpression>& aces) {
  Aces out;
  for (const auto& ace : aces) out.emplace_back(ace.accesstype(), ace.booleanexpression());
  return out;
}

// Gives each test a cluster with an open directory /d, an administration client, and a thread
// identity of uid 2000. The client is a member and so is built before that identity is set. The
// recorded calls are cleared last, so the counts in a test start from zero.
class StreamCreate : public testing::Test {
 protected:
  StreamCreate() {
    SetattrMsg open;
    // The directory is open to all so that uid 2000 can create entries in it whoever owns it.
    open.set_mode(0777);
    cluster.MakeDir("/d", open);
    // A fixture constructor cannot use ASSERT, so a client that failed to start is reported by
    // throwing, which gtest turns into a failed test.
    if (err != 0) throw std::runtime_error("no administration client");
    ClientIdentity::SetThreadLocalUserInfo(kCreator, std::vector<uint32_t>{kCreator});
    cluster.ClearCalls();
  }
  // The identity belongs to the thread and not to the fixture, so without this the next test on
  // the thread would inherit it.
  ~StreamCreate() override { ThreadUser::Clear(); }

  int Create(const std::string& path, const RunnelStreamDescriptor& desc) {
    // No caller is passed, so the stream is created under the thread's own identity.
    return admin.CreateStream(path, &desc, nullptr);
  }
  // The table that the creation made, linked or not.
  FidMsg MadeTable() {
    // An unlinked table has no path to look up, so its id is taken from the first request to make
    // a family. Failed requests are recorded too, so this works even when that first one was
    // refused. It throws when creation never got that far, and ClearCalls must have removed the
    // requests of earlier creations.
    const auto crafts = cluster.Calls(kFamily);
    if (crafts.empty()) throw std::runtime_error("no family was made");
    return crafts.front().As<ColumnFamilyCreateRequest>().table();
  }

  // The order of these members matters. The cluster must run before the client is built, and err
  // must have its -1 before the client's constructor writes through the pointer. Destruction runs
  // the other way, so the client goes before the cluster.
  MiniCluster cluster;
  int err = -1;
  RunnelAdmin admin{nullptr, &err, nullptr, nullptr};
};

// Sets the descriptor fields that can be told apart afterwards and then reads the stored records,
// not the client's view of them. The three different permissions make it visible which one reached
// which right.
TEST_F(StreamCreate, TheTableHoldsWhatTheDescriptorAsks) {
  RunnelStreamDescriptor desc;
  desc.mutable_runnelattr()->set_defaultnumfeedspertopic(3);
  desc.mutable_runnelattr()->set_autocreatetopics(true);
  desc.set_ttlsecs(7);
  desc.set_compressionalgo(FCT_LZ4);
  desc.set_clientcompression(true);
  desc.set_produceperms("p");
  desc.set_consumeperms("u:5");
  desc.set_copyperms("u:6");
  ASSERT_EQ(Create("/d/s", desc), 0);

  const MiniCluster::Entry entry = cluster.Stat("/d/s");
  EXPECT_EQ(entry.attr.uid(), kCreator);
  EXPECT_EQ(entry.attr.gid(), kCreator);
  EXPECT_EQ(entry.attr.mode() & 07777, 0755u);

  // A tablet per partition of a default topic, and one below them.
  std::vector<std::string> starts;
  // Three partitions give three split keys and four tablets, the first starting at the empty key.
  for (const TabletRecord& tablet : cluster.Tablets(entry.fid)) starts.push_back(tablet.startkey());
  EXPECT_EQ(starts, (std::vector<std::string>{"", "\x03p000", "\x03p001", "\x03p002"}));

  const TableRecord table = cluster.Table(entry.fid);
  // The orphan mark is gone once the table has been linked into its directory.
  EXPECT_FALSE(table.orphan());
  TableAttr attr;
  ASSERT_TRUE(attr.ParseFromString(table.attr()));
  EXPECT_EQ(attr.runnelattr().SerializeAsString(), desc.runnelattr().SerializeAsString());
  EXPECT_TRUE(attr.json());
  EXPECT_TRUE(attr.isrunneltable());
  EXPECT_EQ(attr.maxvalueszinmemindex(), 0xFFFFFFFFu);
  EXPECT_TRUE(attr.clientcompression());
  TableAces tableAces;
  ASSERT_TRUE(tableAces.ParseFromString(table.aces()));
  Aces admins;
  // No administrator permission was set, so the table rights fall to the creator even though the
  // other permissions name someone else.
  for (int type = ForcePack; type <= Index; ++type) admins.emplace_back(type, "u:2000");
  EXPECT_EQ(CreatedEntries(tableAces.aces()), admins);

  const std::vector<std::string> kNames = {"default", "topicMeta", "cursors", "partitionAssigns"};
  ASSERT_EQ(table.families_size(), 4);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(kNames[i]);
    EXPECT_EQ(table.families(i).name(), kNames[i]);
    ColumnFamilyAttr family;
    ASSERT_TRUE(family.ParseFromString(table.families(i).attr()));
    // Only the messages family takes compression and ttl from the descriptor, the 7 seconds
    // becoming 7000 milliseconds. The other three have compression switched off explicitly, no
    // ttl, and a JSON path equal to their own name.
    if (i == 0) {
      EXPECT_EQ(family.schfamily().compression(), FCT_LZ4);
      EXPECT_EQ(family.schfamily().ttl(), 7000);
      EXPECT_FALSE(family.has_jsonfamilypath());
      // Read by consumers and copiers; written by producers, whose public "p" absorbs the copier.
      EXPECT_EQ(CreatedEntries(family.aces()), (Aces{{FamilySetCompressions, "u:2000"},
                                                     {FamilyPinCFInMemory, "u:2000"},
                                                     {FamilyWriteData, "p"},
                                                     {FamilyReadData, "u:5 u:6 |"},
                                                     {FamilyEncryptData, "p"},
                                                     {FamilyTraverseData, "p"}}));
    } else {
      EXPECT_EQ(family.schfamily().compression(), FCT_OFF);
      EXPECT_FALSE(family.schfamily().has_ttl());
      EXPECT_EQ(family.jsonfamilypath(), kNames[i]);
      ASSERT_EQ(family.aces_size(), 6);
      // Index 3 is the read right, the fourth one appended. The public produce permission absorbs
      // the other four operands.
      EXPECT_EQ(family.aces(3).booleanexpression(), "p");  // read: the merge of all five
    }
  }

  // The streams client takes it for a stream, with its defaults.
  EXPECT_EQ(admin.CreateTopic("/d/s:t", CreateTime), 0);
}

// Shows what an empty descriptor leaves unset and what it still yields. The path is given with the
// cluster prefix and read back without it, so both must name the same entry.
TEST_F(StreamCreate, DefaultsGiveOnePartitionAndTheCreatorEverywhere) {
  // Named with the cluster's own prefix.
  ASSERT_EQ(Create("/vekt/" + cluster.name() + "/d/s", RunnelStreamDescriptor()), 0);
  const FidMsg fid = cluster.Stat("/d/s").fid;
  const std::vector<TabletRecord> tablets = cluster.Tablets(fid);
  // Without a count there is one partition, so one split key and two tablets.
  ASSERT_EQ(tablets.size(), 2u);
  EXPECT_EQ(tablets[1].startkey(), "\x03p000");
  const TableRecord table = cluster.Table(fid);
  for (const auto& stored : table.families()) {
    SCOPED_TRACE(stored.name());
    ColumnFamilyAttr family;
    ASSERT_TRUE(family.ParseFromString(stored.attr()));
    if (stored.name() == "default") {
      EXPECT_FALSE(family.schfamily().has_ttl());
      // Unset is not the same as off: this family says nothing about compression, while the test
      // above finds FCT_OFF stored in the other three.
      EXPECT_FALSE(family.schfamily().has_compression());
    }
    // Merged rights are plain "u:2000" as well, because equal expressions collapse instead of
    // being joined.
    for (const auto& ace : family.aces()) EXPECT_EQ(ace.booleanexpression(), "u:2000");
  }
  TableAttr attr;
  ASSERT_TRUE(attr.ParseFromString(table.attr()));
  // The attributes are present though they hold no fields, so their presence does not depend on
  // the descriptor having set them.
  EXPECT_TRUE(attr.has_runnelattr());
  EXPECT_EQ(attr.runnelattr().ByteSizeLong(), 0u);
  EXPECT_FALSE(attr.has_clientcompression());
}

// Each refusal must come before the request that makes a table. Lookups may still be sent, since
// the taken names and the missing parent can only be found by asking.
TEST_F(StreamCreate, BadPathsAndDescriptorsAndTakenNamesSendNothingThatMakes) {
  cluster.Put("/d/file", "x");
  cluster.MakeDir("/d/dir");
  RunnelStreamDescriptor negativeTtl;
  negativeTtl.set_ttlsecs(-1);
  RunnelStreamDescriptor tooMany;
  // One more than the largest accepted count, 4095.
  tooMany.mutable_runnelattr()->set_defaultnumfeedspertopic(4096);
  const RunnelStreamDescriptor plain;
  const struct {
    const char* path;
    const RunnelStreamDescriptor* desc;
    int err;
    // The specific line expected beside the general one about the failed creation; null means the
    // general line must be the only one from CreateStream.
    const char* line;
  } kCases[] = {
      {"s", &plain, EINVAL, "CreateStream: Invalid stream path"},
      {"/d/s:1", &plain, EINVAL, "CreateStream: Stream name cannot contain \":\" character"},
      {"/d/s", nullptr, EINVAL, "CreateStream: Stream descriptor is invalid"},
      {"/d/s", &negativeTtl, EINVAL, "IsValidStreamDesc: TTL cannot be negative"},
      {"/d/s", &tooMany, EINVAL, "cannot exceed 4095"},
      {"/d/file", &plain, EEXIST, nullptr},
      {"/d/dir", &plain, EEXIST, nullptr},
      {"/d/missing/s", &plain, ENOENT, "CreateStream: Unable to lookup fid for parent path"},
  };
  TraceCapture trace;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(admin.CreateStream(c.path, c.desc, nullptr), c.err);
    const std::string lines = trace.Take();
    EXPECT_NE(lines.find("CreateStream: Could not create stream " + std::string(c.path) +
                         " due to error " + std::to_string(c.err)),
              std::string::npos)
        << lines;
    if (c.line != nullptr) {
      EXPECT_NE(lines.find(c.line), std::string::npos) << lines;
    } else {
      // The taken name has no line of its own.
      EXPECT_EQ(lines.find("CreateStream: ", lines.find("CreateStream: ") + 1), std::string::npos)
          << lines;
    }
  }
  // One count covers all the cases above, as the calls were last cleared in the fixture.
  EXPECT_EQ(cluster.Count(kCreate), 0u);

  // A ':' in a directory is no topic separator.
  SetattrMsg open;
  open.set_mode(0777);
  cluster.MakeDir("/d/a:b", open);
  EXPECT_EQ(Create("/d/a:b/s", plain), 0);
  EXPECT_TRUE(cluster.Exists("/d/a:b/s"));
  // An existing stream is taken too.
  EXPECT_EQ(Create("/d/a:b/s", plain), EEXIST);
  // Still the one table from the creation that succeeded: the second attempt was refused before a
  // table was made for it.
  EXPECT_EQ(cluster.Count(kCreate), 1u);
}

// Whatever step fails, its code comes back and the table made so far stays unlinked.
TEST_F(StreamCreate, AFailedStepLeavesTheTableUnlinked) {
  RunnelStreamDescriptor desc;
  desc.mutable_runnelattr()->set_defaultnumfeedspertopic(2);
  const struct {
    const char* what;
    MiniCluster::Proc proc;
    // The number of calls to the procedure that succeed first. With 1 for the tablets the first is
    // made and the second fails; 0 to 3 for the families picks which of the four fails.
    int after;
    int families;  // made before the failure; -1 when no table was made
  } kCases[] = {
      {"table", kCreate, 0, -1},    {"tablets", kCraft, 1, -1}, {"messages", kFamily, 0, 0},
      {"topicMeta", kFamily, 1, 1}, {"cursors", kFamily, 2, 2}, {"partitionAssigns", kFamily, 3, 3},
      {"table aces", kAttrs, 0, 4}, {"link", kLink, 0, 4},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Each case gets a path of its own, /d/s0 to /d/s7, so nothing left by one can decide the
    // outcome of the next.
    const std::string path = "/d/s" + std::to_string(n++);
    cluster.ClearCalls();
    // The rule fails one call only and is removed before the checks, which send requests of their
    // own.
    cluster.On(c.proc).After(c.after).Once().Fail(EIO);
    EXPECT_EQ(Create(path, desc), EIO);
    cluster.ClearRules();
    EXPECT_FALSE(cluster.Exists(path));
    // Linking is the last step, so its request is seen only in the case where it is the one that
    // fails. Comparing the programs is enough to pick that case, as the others all go to the table
    // service.
    EXPECT_EQ(cluster.Count(kLink), c.proc.program == kLink.program ? 1u : 0u);
    // These cases end before any family is asked for, so MadeTable has no request to take the
    // table's id from.
    if (c.families < 0) {
      EXPECT_EQ(cluster.Count(kFamily), 0u);
      continue;
    }
    const TableRecord table = cluster.Table(MadeTable());
    EXPECT_TRUE(table.orphan());
    EXPECT_EQ(table.families_size(), c.families);
    // Two partitions give three tablets, all made before the first family, so the number is the
    // same wherever a later step fails.
    EXPECT_EQ(cluster.Tablets(table.fid()).size(), 3u);
  }
}

// A uid alone does not make credentials: the groups must be given or be found for it. The refusal
// comes before the table is made, so there is nothing to leave behind.
TEST_F(StreamCreate, ACreatorWhoseCredentialsCannotBeFormedMakesNothing) {
  // No groups given, and none known for the uid.
  ClientIdentity::SetThreadLocalUserInfo(54321, std::vector<uint32_t>{});
  EXPECT_EQ(Create("/d/s", RunnelStreamDescriptor()), EINVAL);
  EXPECT_EQ(cluster.Count(kCreate), 0u);
  EXPECT_FALSE(cluster.Exists("/d/s"));
}

// A caller as the Java face describes it, by name.
class Caller final : public ApiCommonUserInfo {
 public:
  explicit Caller(const char* name) : name_(name) {}
  bool isImpersonatedUser() override { return true; }
  uint32_t getUserID() override { return uid_; }
  void setUserID(uint32_t uid) override { uid_ = uid; }
  const uint32_t* getGroupIDList() override { return gids_.data(); }
  uint32_t getNumGroupIDs() override { return static_cast<uint32_t>(gids_.size()); }
  int setGroupIDList(const uint32_t* gids, uint32_t count) override {
    gids_.assign(gids, gids + count);
    return 0;
  }
  int setEncryptedImpersonationMsg(const uint8_t*, int) override { return 0; }
  const uint8_t* getEncryptedImpMsg() override { return nullptr; }
  int getEncryptedLen() override { return 0; }
  const char* getUserName() override { return name_; }
  const char* getFullUserName() override { return name_; }

 private:
  // Borrowed and not copied, so the text must outlive the object; the test passes a literal.
  const char* name_;
  uint32_t uid_ = 0;
  std::vector<uint32_t> gids_;
};

// A process set up to act for others, without the grant to: the caller is refused, and the
// identity the thread had before is not used in its place.
TEST(StreamCreateAs, ARefusedImpersonationCreatesNothing) {
  // Set before the cluster and the client are built. The StreamCreate fixture could not do this,
  // since its members are constructed before a test body runs.
  setenv("VEKT_IMPERSONATION_ENABLED", "1", 1);
  MiniCluster cluster;
  SetattrMsg open;
  open.set_mode(0777);
  cluster.MakeDir("/d", open);
  int err = -1;
  RunnelAdmin admin(nullptr, &err, nullptr, nullptr);
  ASSERT_EQ(err, 0);
  // This identity is allowed to create in /d, so falling back to it would succeed. That is what
  // makes EACCES below proof that it was not used.
  ClientIdentity::SetThreadLocalUserInfo(kCreator, std::vector<uint32_t>{kCreator});
  cluster.ClearCalls();
  Caller caller("daemon");
  EXPECT_EQ(admin.CreateStream("/d/s", &RunnelStreamDescriptor::default_instance(), &caller),
            EACCES);
  EXPECT_EQ(cluster.Count(kCreate), 0u);
  EXPECT_FALSE(cluster.Exists("/d/s"));
  // Both the thread's identity and the environment outlast the test and would carry over into
  // later ones in the same process.
  ThreadUser::Clear();
  unsetenv("VEKT_IMPERSONATION_ENABLED");
}

}  // namespace
}  // namespace vekt::fs
