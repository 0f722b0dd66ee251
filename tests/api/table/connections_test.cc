// Connections, the caller's identity, clients and column descriptors through the C API.
#include <gmock/gmock.h>
#include <vekt/table.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "proto/dbserver.pb.h"
#include "rpc/frame/program_ids.h"
#include "tests/api/table/api_rig.h"
#include "tests/support/sandbox/sandbox.h"
#include "tests/support/sandbox/subprocess.h"

namespace vekt::fs {
namespace {

TEST(Connection, NamesTheClusterAndKeepsItsFileClient) {
  MiniCluster cluster;
  vdb_connection_t first = nullptr;
  ASSERT_EQ(vdb_connection_create(nullptr, "ignored", &first, nullptr), 0);
  const uint64_t client = vdb_connection_get_client(first);
  EXPECT_NE(client, 0u);
  for (const char* hosts : {"default", "DEFAULT", "Default"}) {
    SCOPED_TRACE(hosts);
    hb_connection_t other = nullptr;
    ASSERT_EQ(hb_connection_create(hosts, nullptr, &other), 0);
    EXPECT_EQ(vdb_connection_get_client(other), client);
    EXPECT_EQ(hb_connection_destroy(other), 0);
  }
  EXPECT_EQ(vdb_connection_destroy(first), 0);
  // The file client outlives its connections.
  ASSERT_EQ(vdb_connection_create(nullptr, nullptr, &first, nullptr), 0);
  EXPECT_EQ(vdb_connection_get_client(first), client);
  EXPECT_EQ(vdb_connection_destroy(first), 0);
}

TEST(Connection, RefusesWhatItCannotMakeLeavingTheCallersVariable) {
  MiniCluster cluster;
  EXPECT_EQ(vdb_connection_create(nullptr, nullptr, nullptr, nullptr), EINVAL);
  vdb_connection_t kept = reinterpret_cast<vdb_connection_t>(0x1234);
  EXPECT_EQ(vdb_connection_create(nullptr, nullptr, &kept, "no-such-user-here"), EINVAL);
  EXPECT_EQ(hb_connection_create_as_user(nullptr, nullptr, "no-such-user-here", &kept), EINVAL);
  EXPECT_EQ(kept, reinterpret_cast<vdb_connection_t>(0x1234));
  EXPECT_EQ(vdb_connection_destroy(nullptr), EINVAL);
  EXPECT_EQ(vdb_connection_get_client(nullptr), 0u);
}

// Who each table request goes out as, as the table service sees it. The cluster is secure, so that
// the client may act for others as its ticket allows.
class Identity : public TableApi {
 protected:
  Identity() : TableApi({.secure = true}) {}

  std::vector<uint32_t> CreatorsUids() {
    std::vector<uint32_t> uids;
    for (const auto& call : cluster.Calls({ProgramId::DBServer, TableCreateProc})) {
      uids.push_back(call.As<TableCreateRequest>().creds().uid());
    }
    return uids;
  }
  size_t TableCalls() { return cluster.Count({ProgramId::DBServer, MiniCluster::Proc::kAny}); }
};

TEST_F(Identity, EachConnectionActsAsItsOwnUserAndLeavesTheThreadAlone) {
  vdb_connection_t asDaemon = nullptr;
  ASSERT_EQ(hb_connection_create_as_user(nullptr, nullptr, "daemon", &asDaemon), 0);
  vdb_admin_t daemonAdmin = nullptr;
  ASSERT_EQ(vdb_admin_create(asDaemon, &daemonAdmin), 0);
  cluster.MakeDir("/open");
  SetattrMsg open;
  open.set_mode(0777);
  cluster.SetAttr("/open", open);

  EXPECT_EQ(vdb_admin_table_create(daemonAdmin, nullptr, "/open/theirs", nullptr, 0), 0);
  // The same thread, through the connection without a user, goes as the process's user.
  EXPECT_EQ(vdb_admin_table_create(admin, nullptr, "/open/ours", nullptr, 0), 0);
  EXPECT_EQ(vdb_admin_table_create(daemonAdmin, nullptr, "/open/theirs-again", nullptr, 0), 0);
  EXPECT_THAT(CreatorsUids(), testing::ElementsAre(1u, 0u, 1u));
  const auto creates = cluster.Calls({ProgramId::DBServer, TableCreateProc});
  // The groups are the user's, as the system's own tool reports them.
  std::set<uint32_t> groups;
  if (FILE* out = popen("id -G daemon", "r")) {
    for (unsigned gid = 0; fscanf(out, "%u", &gid) == 1;) groups.insert(gid);
    EXPECT_EQ(pclose(out), 0);
  }
  ASSERT_FALSE(groups.empty());
  const TableCreateRequest sent = creates[0].As<TableCreateRequest>();
  EXPECT_EQ(std::set<uint32_t>(sent.creds().gids().begin(), sent.creds().gids().end()), groups);
  EXPECT_EQ(creates[0].As<TableCreateRequest>().sattr().uid(), 1u);
  // The service makes each table its creator's own.
  EXPECT_EQ(cluster.Stat("/open/theirs").attr.uid(), 1u);
  EXPECT_EQ(cluster.Stat("/open/ours").attr.uid(), 0u);

  EXPECT_EQ(DestroyAdmin(daemonAdmin).err, 0);
  EXPECT_EQ(vdb_connection_destroy(asDaemon), 0);
}

// Named as the process's own user, a connection sends the process's own credentials.
TEST_F(Identity, TheProcesssOwnNameIsNoImpersonation) {
  vdb_connection_t asSelf = nullptr;
  ASSERT_EQ(vdb_connection_create(nullptr, nullptr, &asSelf, "root"), 0);
  vdb_admin_t selfAdmin = nullptr;
  ASSERT_EQ(vdb_admin_create(asSelf, &selfAdmin), 0);
  EXPECT_EQ(vdb_admin_table_create(selfAdmin, nullptr, "/mine", nullptr, 0), 0);
  const auto creates = cluster.Calls({ProgramId::DBServer, TableCreateProc});
  ASSERT_EQ(creates.size(), 1u);
  const TableCreateRequest sent = creates[0].As<TableCreateRequest>();
  EXPECT_EQ(sent.creds().uid(), 0u);
  EXPECT_FALSE(sent.creds().has_encryptedimpersonationmsg());
  EXPECT_EQ(DestroyAdmin(selfAdmin).err, 0);
  EXPECT_EQ(vdb_connection_destroy(asSelf), 0);
}

class RefusedIdentity : public Identity {
 protected:
  // A ticket that may act for one other user, not for daemon.
  void SetUp() override {
    test::PutFile(
        MiniCluster::TicketFile(),
        cluster.IssueTicket(
            {.user = "root", .uid = 0, .canImpersonate = true, .impersonatedUids = {4242}}));
    Identity::SetUp();
  }
};

// What the process may not do as daemon it does not do as anybody else. The cluster grants no
// impersonation message for daemon, and a request that needs one is not built: 2, not -13, which
// comes from the process's own grant.
TEST_F(RefusedIdentity, FailsAndNeverGoesAsAnotherUser) {
  vdb_connection_t asDaemon = nullptr;
  ASSERT_EQ(vdb_connection_create(nullptr, nullptr, &asDaemon, "daemon"), 0);
  vdb_admin_t daemonAdmin = nullptr;
  ASSERT_EQ(vdb_admin_create(asDaemon, &daemonAdmin), 0);
  cluster.CreateTable("/t");
  cluster.ClearCalls();
  EXPECT_EQ(vdb_admin_table_exists(daemonAdmin, nullptr, "/t"), ENOENT);
  EXPECT_EQ(vdb_admin_table_create(daemonAdmin, nullptr, "/u", nullptr, 0), ENOENT);
  EXPECT_EQ(vdb_admin_table_enabled(daemonAdmin, nullptr, "/t"), ENOENT);
  EXPECT_EQ(TableCalls(), 0u);
  EXPECT_FALSE(cluster.Exists("/u"));
  // The process's own connection is not held back.
  EXPECT_EQ(vdb_admin_table_exists(admin, nullptr, "/t"), 0);
  EXPECT_EQ(DestroyAdmin(daemonAdmin).err, 0);
  EXPECT_EQ(vdb_connection_destroy(asDaemon), 0);
}

// Users that exist only in the name-service wrapper's files, which this test hands to a second
// run of itself under the wrapper. Each connection goes out with the uid and groups that the
// system's own tools report under the same wrapper, and leaves none of them to the next.
namespace wrapped {

bool Wrapped() { return getenv("NSS_WRAPPER_PASSWD") != nullptr; }

// The first line of what a tool prints, under the same wrapper as this process.
std::string Tool(const std::string& command) {
  std::string line;
  if (FILE* out = popen(command.c_str(), "r")) {
    char text[4096] = {};
    if (fgets(text, sizeof text, out) != nullptr) line = text;
    EXPECT_EQ(pclose(out), 0) << command;
  }
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

std::set<uint32_t> Groups(const std::string& user) {
  std::set<uint32_t> gids;
  std::istringstream words(Tool("id -G " + user));
  for (uint32_t gid = 0; words >> gid;) gids.insert(gid);
  return gids;
}

// Runs this one test again, under the wrapper and with its files.
void RunAgainWrapped() {
  const std::string dir = test::MakeTempDir();
  test::PutFile(dir + "/passwd",
                "root:x:0:0:root:/root:/bin/sh\n"
                "alice:x:4001:5001:Alice:/home/alice:/bin/sh\n"
                "bob:x:4002:5002::/home/bob:/bin/sh\n");
  test::PutFile(dir + "/group",
                "root:x:0:\nstaff:x:5001:bob\ndev:x:5002:alice\nops:x:5003:alice\n");
  // The wrapper's own fork handlers unlock, in the child, what the parent's thread locked.
  test::PutFile(dir + "/wrapper.supp", "mutex:libnss_wrapper.so\n");
  const char* asan = getenv("ASAN_OPTIONS");
  const char* tsan = getenv("TSAN_OPTIONS");
  const testing::TestInfo& me = *testing::UnitTest::GetInstance()->current_test_info();
  test::Subprocess again(
      {"/proc/self/exe", std::string("--gtest_filter=") + me.test_suite_name() + "." + me.name()},
      {std::string("LD_PRELOAD=") + NSS_WRAPPER_LIBRARY, "NSS_WRAPPER_PASSWD=" + dir + "/passwd",
       "NSS_WRAPPER_GROUP=" + dir + "/group",
       // The wrapper comes before the sanitizer's runtime.
       std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":verify_asan_link_order=0",
       std::string("TSAN_OPTIONS=") + (tsan != nullptr ? tsan : "") + ":suppressions=" + dir +
           "/wrapper.supp"});
  again.CloseInput();
  const std::string output = again.ReadAll();
  EXPECT_EQ(again.Wait(), 0) << output;
  EXPECT_THAT(output, testing::HasSubstr("[  PASSED  ] 1 test"));
}

}  // namespace wrapped

// Users that exist only in the name-service wrapper's files, which this test hands to a second
// run of itself under the wrapper. Each connection goes out with the uid and groups that the
// system's own tools report under the same wrapper, and leaves none of them to the next.
TEST(WrappedAccounts, NamedUsersGoOutAsTheSystemKnowsThem) {
  using wrapped::Groups, wrapped::Tool;
  if (!wrapped::Wrapped()) {
    wrapped::RunAgainWrapped();
    return;
  }
  MiniCluster cluster({.secure = true});
  vdb_connection_t conn = nullptr;
  ASSERT_EQ(vdb_connection_create(nullptr, nullptr, &conn, nullptr), 0);
  vdb_admin_t admin = nullptr;
  ASSERT_EQ(vdb_admin_create(conn, &admin), 0);
  ASSERT_EQ(Tool("getent passwd alice"), "alice:x:4001:5001:Alice:/home/alice:/bin/sh");
  cluster.MakeDir("/open");
  SetattrMsg open;
  open.set_mode(0777);
  cluster.SetAttr("/open", open);
  struct Named {
    std::string user;
    vdb_connection_t conn = nullptr;
    vdb_admin_t admin = nullptr;
  };
  Named named[] = {{"alice"}, {"bob"}};
  for (Named& n : named) {
    ASSERT_EQ(vdb_connection_create(nullptr, nullptr, &n.conn, n.user.c_str()), 0) << n.user;
    ASSERT_EQ(vdb_admin_create(n.conn, &n.admin), 0);
  }
  // Alice, the process's own connection, bob, and alice again, all on this thread.
  const std::pair<vdb_admin_t, std::string> calls[] = {{named[0].admin, "alice"},
                                                       {admin, "root"},
                                                       {named[1].admin, "bob"},
                                                       {named[0].admin, "alice"}};
  for (size_t i = 0; i < std::size(calls); ++i) {
    const std::string table = "/open/t" + std::to_string(i);
    EXPECT_EQ(vdb_admin_table_create(calls[i].first, nullptr, table.c_str(), nullptr, 0), 0);
  }
  const auto creates = cluster.Calls({ProgramId::DBServer, TableCreateProc});
  ASSERT_EQ(creates.size(), std::size(calls));
  for (size_t i = 0; i < creates.size(); ++i) {
    const std::string& user = calls[i].second;
    SCOPED_TRACE(user);
    const CredentialsMsg sent = creates[i].As<TableCreateRequest>().creds();
    const uint32_t uid = std::stoul(Tool("id -u " + user));
    EXPECT_EQ(sent.uid(), uid);
    EXPECT_EQ(std::set<uint32_t>(sent.gids().begin(), sent.gids().end()), Groups(user));
    // Whom the table service takes the caller for, by the ticket.
    EXPECT_EQ(creates[i].creds.uid(), uid);
    // And whose the table is: the caller's own, with the mode that the client asks for.
    const AttrMsg made = cluster.Stat("/open/t" + std::to_string(i)).attr;
    EXPECT_EQ(made.uid(), uid);
    EXPECT_EQ(made.mode() & 07777, 0644u);
  }
  for (Named& n : named) {
    EXPECT_EQ(DestroyAdmin(n.admin).err, 0);
    EXPECT_EQ(vdb_connection_destroy(n.conn), 0);
  }
  EXPECT_EQ(DestroyAdmin(admin).err, 0);
  EXPECT_EQ(vdb_connection_destroy(conn), 0);
}

class Client : public TableApi {};

TEST_F(Client, AnIdleFlushOrDestroyCallsBackAtOnceOnTheCallersThread) {
  vdb_client_t client = nullptr;
  EXPECT_EQ(vdb_client_create(nullptr, &client), EINVAL);
  EXPECT_EQ(vdb_client_create(conn, nullptr), EINVAL);
  ASSERT_EQ(hb_client_create(conn, &client), 0);
  for (auto flush : {vdb_client_flush, hb_client_flush}) {
    std::promise<Called> flushed;
    EXPECT_EQ(flush(client, Fulfil, &flushed), 0);
    auto result = flushed.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const Called called = result.get();
    EXPECT_EQ(called.err, 0);
    EXPECT_EQ(called.handle, client);
    EXPECT_EQ(called.thread, std::this_thread::get_id());
  }
  std::promise<Called> destroyed;
  EXPECT_EQ(hb_client_destroy(client, Fulfil, &destroyed), 0);
  auto result = destroyed.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(result.get().handle, client);
}

TEST_F(Client, AMissingClientIsToldTheCallbackAndAMissingCallbackIsRefused) {
  for (auto call : {vdb_client_flush, vdb_client_destroy, hb_client_flush, hb_client_destroy}) {
    std::promise<Called> told;
    EXPECT_EQ(call(nullptr, Fulfil, &told), 0);
    const Called called = told.get_future().get();
    EXPECT_EQ(called.err, EINVAL);
    EXPECT_EQ(called.handle, nullptr);
    EXPECT_EQ(call(nullptr, nullptr, nullptr), EINVAL);
  }
  vdb_client_t client = nullptr;
  ASSERT_EQ(vdb_client_create(conn, &client), 0);
  EXPECT_EQ(vdb_client_flush(client, nullptr, nullptr), EINVAL);
  EXPECT_EQ(vdb_client_destroy(client, nullptr, nullptr), EINVAL);
  std::promise<Called> destroyed;
  EXPECT_EQ(vdb_client_destroy(client, Fulfil, &destroyed), 0);
  EXPECT_EQ(destroyed.get_future().get().err, 0);
}

TEST(ColumnDescriptor, RefusesMissingArgumentsInOrder) {
  const byte_t name[] = {'f'};
  vdb_columndesc desc = nullptr;
  const struct {
    const byte_t* family;
    size_t length;
    vdb_columndesc* out;
  } kCases[] = {{nullptr, 1, nullptr}, {name, 0, &desc}, {name, 1, nullptr}};
  for (const auto& c : kCases) {
    EXPECT_EQ(vdb_coldesc_create(c.family, c.length, c.out), EINVAL);
    EXPECT_EQ(hb_coldesc_create(c.family, c.length, c.out), EINVAL);
  }
  EXPECT_EQ(desc, nullptr);
  EXPECT_EQ(vdb_coldesc_destroy(nullptr), EINVAL);
  for (auto set : {vdb_coldesc_set_maxversions, vdb_coldesc_set_minversions, vdb_coldesc_set_ttl,
                   vdb_coldesc_set_inmemory, hb_coldesc_set_ttl}) {
    EXPECT_EQ(set(nullptr, 1), EINVAL);
  }
}

class Descriptor : public TableApi {};

// The name is copied as given.
TEST_F(Descriptor, NameIsCopied) {
  cluster.CreateTable("/t", {.families = {}});
  std::string name("abc");
  vdb_columndesc desc = nullptr;
  ASSERT_EQ(vdb_coldesc_create(reinterpret_cast<const byte_t*>(name.data()), name.size(), &desc),
            0);
  name.assign("zzzz");
  EXPECT_EQ(vdb_admin_table_add_column_family(admin, nullptr, "/t", desc), 0);
  EXPECT_THAT(Families("/t"), testing::ElementsAre("abc"));
  EXPECT_EQ(hb_coldesc_destroy(desc), 0);
}

}  // namespace
}  // namespace vekt::fs
