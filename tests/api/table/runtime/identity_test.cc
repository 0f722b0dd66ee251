// A connection's user on a cluster that is not secure, where the process's grant decides whether
// it may act for others.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "api/table/runtime/admin.h"
#include "api/table/runtime/connection.h"
#include "dispatch/thread_pool.h"
#include "proto/dbserver.pb.h"
#include "rpc/frame/program_ids.h"
#include "tests/support/manual_clock.h"
#include "tests/support/sandbox/sandbox.h"
#include "tests/support/test_client.h"
#include "vekt/table.h"

namespace vekt::db {
namespace {

using fs::MiniCluster;

// Impersonation switched on for this process, and granted to its user, before any client exists.
struct Granted {
  Granted() {
    setenv("VEKT_IMPERSONATION_ENABLED", "1", 1);
    const std::string proxy = test::HomeDir() + "/conf/proxy";
    mkdir(proxy.c_str(), 0755);
    chmod(proxy.c_str(), 0755);
    test::PutFile(grant, "");
  }
  ~Granted() { unsetenv("VEKT_IMPERSONATION_ENABLED"); }

  const std::string grant = test::HomeDir() + "/conf/proxy/root";
};

class Impersonation : public testing::Test {
 protected:
  Impersonation() {
    EXPECT_EQ(fs::VektThreadPool::Init(), 0);
    auto user = std::make_unique<VektCUserInfo>("daemon");
    user->setImpersonating(true);
    EXPECT_EQ(fs::apiCommonGetUserInfo(*client.get(), user.get()), 0);
    conn = std::make_unique<VektDBConnectionHandle>(client.get(), std::move(user));
    admin = conn->getAdminHandle();
    cluster.CreateTable("/t");
  }
  ~Impersonation() override {
    std::promise<void> destroyed;
    admin->Destroy([](int32_t, hb_admin_t,
                      void* extra) { static_cast<std::promise<void>*>(extra)->set_value(); },
                   &destroyed);
    destroyed.get_future().get();
    conn->shutdown();
  }

  uint32_t LastTableCaller() {
    const auto calls = cluster.Calls({fs::ProgramId::DBServer, fs::GetTableSchemaProc});
    return calls.empty() ? UINT32_MAX : calls.back().As<fs::GetTableSchemaRequest>().creds().uid();
  }

  Granted granted;
  MiniCluster cluster;
  fs::TestClient client{cluster};
  std::unique_ptr<VektDBConnectionHandle> conn;
  VektDBAdminHandle* admin = nullptr;
};

// The grant is looked at again after five minutes. Once it is gone, the process may not act for
// daemon: the call that finds out fails with -13 and sends nothing as anybody else.
TEST_F(Impersonation, AWithdrawnGrantIsEaccesAndNoOtherIdentity) {
  fs::ManualClock clock;
  EXPECT_EQ(vdb_admin_table_enabled(admin, nullptr, "/t"), 0);
  EXPECT_EQ(LastTableCaller(), 1u);
  ASSERT_EQ(unlink(granted.grant.c_str()), 0);
  clock.Advance(std::chrono::seconds(301));
  cluster.ClearCalls();
  EXPECT_EQ(vdb_admin_table_create(admin, nullptr, "/u", nullptr, 0), -EACCES);
  EXPECT_THAT(cluster.Calls(), testing::IsEmpty());
  EXPECT_FALSE(cluster.Exists("/u"));
  // Later calls keep being refused: they do not go out as the process's own user instead.
  EXPECT_EQ(vdb_admin_table_create(admin, nullptr, "/u", nullptr, 0), -EACCES);
  EXPECT_EQ(vdb_admin_table_enabled(admin, nullptr, "/t"), -EACCES);
  EXPECT_THAT(cluster.Calls(), testing::IsEmpty());
  EXPECT_FALSE(cluster.Exists("/u"));
}

}  // namespace
}  // namespace vekt::db
