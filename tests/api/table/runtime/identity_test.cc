// A connection's user on a cluster that is not secure, where the process's grant decides whether
// it may act for others.
#include <gmock/gmock.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "api/table/runtime/admin.h"
#include "api/table/runtime/client.h"
#include "api/table/runtime/connection.h"
#include "api/table/runtime/get_handle.h"
#include "api/table/runtime/mutation_handle.h"
#include "api/table/runtime/scan_handle.h"
#include "cluster/identity/thread_user.h"
#include "dispatch/task_executor.h"
#include "dispatch/thread_pool.h"
#include "proto/dbserver.pb.h"
#include "rpc/frame/program_ids.h"
#include "table/request/column_family.h"
#include "table/request/get.h"
#include "table/request/key_value.h"
#include "table/request/put.h"
#include "table/request/scan.h"
#include "table/scan/scanner.h"
#include "tests/api/table/runtime/published.h"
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
    admin = Published(conn->getAdminHandle(), CKind::kAdmin);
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
  EXPECT_EQ(vdb_admin_table_enabled(admin->cHandle(), nullptr, "/t"), 0);
  EXPECT_EQ(LastTableCaller(), 1u);
  ASSERT_EQ(unlink(granted.grant.c_str()), 0);
  clock.Advance(std::chrono::seconds(301));
  cluster.ClearCalls();
  EXPECT_EQ(vdb_admin_table_create(admin->cHandle(), nullptr, "/u", nullptr, 0), -EACCES);
  EXPECT_THAT(cluster.Calls(), testing::IsEmpty());
  EXPECT_FALSE(cluster.Exists("/u"));
  // Later calls keep being refused: they do not go out as the process's own user instead.
  EXPECT_EQ(vdb_admin_table_create(admin->cHandle(), nullptr, "/u", nullptr, 0), -EACCES);
  EXPECT_EQ(vdb_admin_table_enabled(admin->cHandle(), nullptr, "/t"), -EACCES);
  EXPECT_THAT(cluster.Calls(), testing::IsEmpty());
  EXPECT_FALSE(cluster.Exists("/u"));
}

void Done(int32_t err, void* extra) { static_cast<std::promise<int32_t>*>(extra)->set_value(err); }

// Once the process may not act for daemon, a send calls back with -13 on the sender's thread and
// nothing goes out as anybody else.
TEST_F(Impersonation, ASendThatMayNotActForTheUserIsEaccesAndSendsNothing) {
  fs::ManualClock clock;
  VektDBClientHandle* client = conn->getClientHandle();
  ASSERT_EQ(unlink(granted.grant.c_str()), 0);
  clock.Advance(std::chrono::seconds(301));
  cluster.ClearCalls();
  const auto key = reinterpret_cast<const byte_t*>("k");
  VektDBGetHandle get(key, 1);
  get.vektGet->setTable("/t", 2);
  std::promise<int32_t> got;
  get.send(
      client,
      [](int32_t err, hb_client_t, hb_get_t, hb_result_t, void* extra) { Done(err, extra); }, &got);
  auto future = got.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(future.get(), -EACCES);
  EXPECT_EQ(get.vdbInode, nullptr);
  EXPECT_THAT(cluster.Calls(), testing::IsEmpty());
  std::promise<int32_t> gone;
  client->enqueueDestroyCall([](int32_t err, hb_client_t, void* extra) { Done(err, extra); },
                             &gone);
  EXPECT_EQ(gone.get_future().get(), 0);
}

// Every table call of a get, a mutation and a scan carries the connection's user, and the
// sender's thread keeps its own.
TEST_F(Impersonation, OperationsGoOutAsTheConnectionsUser) {
  ASSERT_EQ(fs::AsyncTaskExecutor::Init(2), 0);
  VektDBClientHandle* client = conn->getClientHandle();
  fs::ScopedUser restore;
  fs::ThreadUser::Set(4242, std::vector<uint32_t>{4242});
  const fs::CapturedUser before = fs::ThreadUser::Capture();
  const auto key = reinterpret_cast<const byte_t*>("k");
  cluster.ClearCalls();

  VektDBMutationHandle* put = nullptr;
  ASSERT_EQ(VektDBMutationHandle::Create(key, 1, PUT, &put), 0);
  put->vektMut->setTable("/t", 2);
  put->vektMut->getRowConstraint().addColumn("default", 7, key, 1, false, 0, nullptr, 0);
  put->vektMut->getRowConstraint().findFamily("default", 7)->getKeyValue(0)->setValue(key, 1);
  put->bufferable = false;
  std::promise<int32_t> putDone;
  put->send(
      client,
      [](int32_t err, hb_client_t, hb_mutation_t, hb_result_t result, void* extra) {
        if (result != nullptr) vdb_result_destroy(result);
        Done(err, extra);
      },
      &putDone);
  EXPECT_EQ(putDone.get_future().get(), 0);

  VektDBGetHandle get(key, 1);
  get.vektGet->setTable("/t", 2);
  std::promise<int32_t> got;
  get.send(
      client,
      [](int32_t err, hb_client_t, hb_get_t, hb_result_t result, void* extra) {
        if (result != nullptr) vdb_result_destroy(result);
        Done(err, extra);
      },
      &got);
  EXPECT_EQ(got.get_future().get(), 0);

  auto* scan = Published(new VektDBScanHandle(client), CKind::kScanner);
  scan->vektScan->setTable("/t", 2);
  ASSERT_EQ(scan->openScan(), 0);
  std::promise<int32_t> scanned;
  scan->requestBatch(
      [](int32_t err, hb_scanner_t, hb_result_t* results, size_t count, void* extra) {
        for (size_t i = 0; i < count; ++i) vdb_result_destroy(results[i]);
        Done(err, extra);
      },
      &scanned);
  EXPECT_EQ(scanned.get_future().get(), 0);
  std::promise<int32_t> closed;
  scan->requestDestroy([](int32_t err, hb_scanner_t, void* extra) { Done(err, extra); }, &closed);
  EXPECT_EQ(closed.get_future().get(), 0);
  EXPECT_EQ(fs::ThreadUser::Capture(), before);

  VektCUserInfo& user = *conn->userInfo();
  const std::vector<uint32_t> gids(user.getGroupIDList(),
                                   user.getGroupIDList() + user.getNumGroupIDs());
  for (const fs::DBProg proc : {fs::PutProc, fs::GetProc, fs::ScanProc}) {
    SCOPED_TRACE(proc);
    const auto calls = cluster.Calls({fs::ProgramId::DBServer, proc});
    ASSERT_FALSE(calls.empty());
    for (const auto& call : calls) {
      EXPECT_EQ(call.creds.uid(), user.getUserID());
      EXPECT_THAT(call.creds.gids(), testing::IsSupersetOf(gids));
    }
  }
  std::promise<int32_t> gone;
  client->enqueueDestroyCall([](int32_t err, hb_client_t, void* extra) { Done(err, extra); },
                             &gone);
  EXPECT_EQ(gone.get_future().get(), 0);
  delete put;
}

// A batch that reaches the scanner's work queue once the process may no longer act for the
// connection's user fails with -13 on a pool worker, its scanner closed there and its table given
// back before the callback, so that a later opening replaces a closed scanner.
TEST_F(Impersonation, ABatchRefusedOnTheWorkQueueClosesItsScannerFirst) {
  ASSERT_EQ(fs::AsyncTaskExecutor::Init(2), 0);
  fs::ManualClock clock;
  VektDBClientHandle* client = conn->getClientHandle();
  auto* scan = Published(new VektDBScanHandle(client), CKind::kScanner);
  scan->vektScan->setTable("/t", 2);
  ASSERT_EQ(scan->openScan(), 0);
  ASSERT_EQ(unlink(granted.grant.c_str()), 0);
  clock.Advance(std::chrono::seconds(301));

  struct Seen {
    int32_t err = 0;
    bool closed = false;
    bool released = false;
    std::string thread;
    std::promise<void> done;
  };
  const hb_scanner_cb record = [](int32_t err, hb_scanner_t s, hb_result_t* results, size_t count,
                                  void* extra) {
    for (size_t i = 0; i < count; ++i) vdb_result_destroy(results[i]);
    auto* seen = static_cast<Seen*>(extra);
    const auto* handle = Behind<VektDBScanHandle>(s, CKind::kScanner);
    seen->err = err;
    seen->closed = handle->scanner != nullptr && !handle->scanner->opened();
    seen->released = handle->vdbInode == nullptr;
    char name[16] = "";
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen->thread = name;
    seen->done.set_value();
  };
  Seen refused;
  scan->requestBatch(record, &refused);
  refused.done.get_future().get();
  EXPECT_EQ(refused.err, -EACCES);
  EXPECT_TRUE(refused.closed);
  EXPECT_TRUE(refused.released);
  EXPECT_THAT(refused.thread, testing::StartsWith("DBClntPool"));

  // The next request would open the scan again, as the user it may not act for; the destroy
  // reports that user and frees the handle, with nothing left to close.
  EXPECT_EQ(scan->openScan(), -EACCES);
  std::promise<int32_t> closed;
  scan->requestDestroy([](int32_t err, hb_scanner_t, void* extra) { Done(err, extra); }, &closed);
  EXPECT_EQ(closed.get_future().get(), -EACCES);
  std::promise<int32_t> gone;
  client->enqueueDestroyCall([](int32_t err, hb_client_t, void* extra) { Done(err, extra); },
                             &gone);
  EXPECT_EQ(gone.get_future().get(), 0);
}

}  // namespace
}  // namespace vekt::db
