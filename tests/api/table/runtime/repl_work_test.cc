// Replication operations as the pool's workers run them.
#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "api/table/runtime/admin.h"
#include "api/table/runtime/connection.h"
#include "api/table/runtime/repl_handle.h"
#include "dispatch/pool_settings.h"
#include "dispatch/thread_pool.h"
#include "tests/api/table/runtime/rig.h"
#include "vekt/table.h"
#include "vekt/table_replication.h"

namespace vekt::db {
namespace {

// Holds its worker until `go` is ready, once it has given the rest of its batch back.
struct PoolWork final : fs::ClientAsyncHandle {
  void doWork() override {
    fs::VektThreadPool::LetOthersTakeTheRest();
    if (go.valid()) {
      holding.set_value();
      go.wait();
    }
    done.set_value();  // Nothing of it is touched after.
  }
  std::shared_future<void> go;
  std::promise<void> holding;
  std::promise<void> done;
  std::shared_future<void> ran = done.get_future().share();
};

void Outcome(int32_t err, hb_admin_t, hb_repl_desc_t, void* extra) {
  static_cast<std::promise<int32_t>*>(extra)->set_value(err);
}

void Destroyed(int32_t err, hb_admin_t, void* extra) {
  static_cast<std::promise<int32_t>*>(extra)->set_value(err);
}

using ReplWork = HandleRig;

// An operation opens its tables and waits for the server's replies on the worker that took it:
// the handles that worker took with it go to other workers meanwhile. Every worker is held while
// the operation and the work behind it are queued, so that the first one let go takes both.
TEST_F(ReplWork, TheRestOfAWorkersBatchRunsWhileAnOperationWaitsForItsReply) {
  cluster.CreateTable("/dst", {.families = {{1, "f"}, {2, "g"}}});
  vdb_repl_desc_t rp = nullptr;
  ASSERT_EQ(vdb_create_repl(&rp), 0);
  ASSERT_EQ(vdb_repl_set_src(rp, "/t"), 0);
  ASSERT_EQ(vdb_repl_set_dst(rp, "/dst"), 0);
  VektDBAdminHandle* const admin = conn->getAdminHandle();
  ASSERT_TRUE(admin->Publish(CKind::kAdmin));
  const fs::MiniCluster::Gate gate = cluster.On(Table(fs::TableReplicaAddProc)).Hold();
  std::promise<int32_t> added;
  PoolWork probe;
  {
    std::promise<void> letGo;
    const std::shared_future<void> go = letGo.get_future().share();
    std::vector<std::unique_ptr<PoolWork>> holds(fs::g_numThreadPoolThreads.load());
    for (auto& hold : holds) {
      hold = std::make_unique<PoolWork>();
      hold->go = go;
      ASSERT_TRUE(fs::VektThreadPool::EnqueueHandle(hold.get(), false));
    }
    for (auto& hold : holds) hold->holding.get_future().wait();
    ASSERT_EQ(vdb_admin_repl_add_replica(admin->cHandle(), rp, Outcome, &added), 0);
    ASSERT_TRUE(fs::VektThreadPool::EnqueueHandle(&probe, false));
    letGo.set_value();
    for (auto& hold : holds) hold->ran.wait();
  }
  gate.WaitFor();
  EXPECT_EQ(probe.ran.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the work behind the operation waits for its reply";
  gate.Open();
  probe.ran.wait();
  EXPECT_EQ(added.get_future().get(), 0);
  std::promise<int32_t> destroyed;
  ASSERT_EQ(vdb_admin_destroy(admin->cHandle(), Destroyed, &destroyed), 0);
  EXPECT_EQ(destroyed.get_future().get(), 0);
  EXPECT_EQ(vdb_repl_destory_config(rp), 0);
}

}  // namespace
}  // namespace vekt::db
