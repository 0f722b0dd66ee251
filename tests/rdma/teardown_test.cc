// A server that is not the last of its instance goes while the instance's threads serve the
// other: work already queued to those threads for it runs before its endpoints, pools and devices
// go, and nothing of it is left on a timer.
#include <gtest/gtest.h>
#include <infiniband/verbs.h>
#include <rdma/rdma_cma.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "base/ip_addr.h"
#include "dispatch/dispatch.h"
#include "rdma/connection/rdma_conn.h"
#include "rdma/endpoint/rdma_endpoint.h"
#include "rdma/endpoint/request.h"
#include "rdma/memory/buffer_pool.h"
#include "rdma/server/event_channel.h"
#include "rdma/work/work_areas.h"
#include "rpc/binding/connection.h"
#include "tests/rdma/soft_servers.h"

namespace vekt::fs {
namespace {

constexpr int kTeardownIid = 22;

class SecondServerTeardown : public SoftServers {
 protected:
  void SetUp() override {
    SoftServers::SetUp();
    if (IsSkipped()) return;
    Devices(1, 0);
    // The other server, built first, keeps the instance's threads running throughout.
    Build(kTeardownIid, 1, 0, &kDeviceIp, 1, Regular(0));
    othersIds_ = Counted(soft_->idsCreated) - Counted(soft_->idsDestroyed);
    othersQps_ = Counted(soft_->qpsCreated) - Counted(soft_->qpsDestroyed);
    going_ = Build(kTeardownIid, 0, 0, &kDeviceIp, 1, Regular(0));
    ASSERT_EQ(g_RdmaServer[kTeardownIid][0], going_);
  }

  // Destroys the server that goes on a thread of its own, as the RPC layer would; `destroyed` is
  // set once its destruction has returned.
  std::thread DestroyGoing() {
    std::unique_ptr<RdmaServer> going = std::move(servers_.back());
    servers_.pop_back();
    return std::thread([this, going = std::move(going)]() mutable {
      going.reset();
      idsLeft_ = Counted(soft_->idsCreated) - Counted(soft_->idsDestroyed);
      qpsLeft_ = Counted(soft_->qpsCreated) - Counted(soft_->qpsDestroyed);
      destroyed_ = true;
    });
  }

 public:  // Read by the callbacks that the test installs on the transport's queues.
  RdmaServer* going_ = nullptr;
  int othersIds_ = 0, othersQps_ = 0;
  std::atomic<int> idsLeft_ = -1, qpsLeft_ = -1;
  std::atomic<bool> destroyed_ = false;
};

// Work that the test queues to one of the instance's queues and that waits there, blocking it,
// until `release` says so; `running` tells that it has started.
struct Blocker {
  template <typename Released>
  void Queue(CpuQid queue, Released released) {
    release = std::move(released);
    GlobalDispatch::ExecuteAt(
        GlobalDispatch::GetMyInstanceId(), kTeardownIid, queue,
        [](void* arg, int) {
          auto* self = static_cast<Blocker*>(arg);
          self->running = true;
          EXPECT_TRUE(vekt::test::Eventually([self] { return self->release(); }));
        },
        this, 0, 0, &item);
    ASSERT_TRUE(vekt::test::Eventually([this] { return running.load(); }));
  }

  std::function<bool()> release;
  std::atomic<bool> running = false;
  GlobalDispatchWA item;
};

// The poller hands a completion on just as destruction stops it, and an id release of the server
// waits on its queue: both run while the server is whole, and its destruction returns with no id
// or queue pair of it left.
TEST_F(SecondServerTeardown, WorkQueuedForTheServerRunsBeforeItGoes) {
  // A receive buffer of the server's, lent as to a posted receive, whose completion goes to a
  // receiver that notes whether the server was still there.
  static SecondServerTeardown* self;
  static std::atomic<bool> arrivedAfterDestruction;
  static std::atomic<int> arrivals;
  self = this;
  arrivedAfterDestruction = false;
  arrivals = 0;
  RdmaBuffer* buffer = nullptr;
  rdma_cm_id* id = nullptr;
  OnQueue(kTeardownIid, [&] {
    RdmaBufferPool* pool = going_->pools.GetRdmaBufferPool(going_);
    pool->attached = true;
    buffer = pool->getRdmaBuffer();
    buffer->rdmaServer = going_;
    buffer->wrId.wrIdType = RdmaBuf;
    buffer->wrId.ptr = buffer;
    going_->bufferArrived = [](void* arg, int) {
      // Holds the queue until destruction waits for it, or has ended without it.
      EXPECT_TRUE(vekt::test::Eventually([] {
        return self->destroyed_.load() || GlobalDispatch::HasWaitingWork(kTeardownIid, CpuQ_Rdma);
      }));
      arrivedAfterDestruction = self->destroyed_.load();
      auto* arrived = static_cast<RdmaBuffer*>(arg);
      arrived->rdmaBufferPool->putRdmaBuffer(arrived);
      arrivals++;
    };
    RdmaDevice& device = going_->dev[0];
    ASSERT_EQ(_rdma_create_id(going_->ech->eventChannel, &id, nullptr, RDMA_PS_TCP), 0);
    ASSERT_EQ(_rdma_create_qp(id, device.pd, device.qp_init_attr), 0);
  });
  ASSERT_NE(buffer, nullptr);

  // The id release waits behind a blocker on its queue until destruction waits for that queue, or
  // has ended without it.
  Blocker freen;
  std::atomic<bool> releasedAfterDestruction = false;
  freen.Queue(CpuQ_RdmaFreen, [&] {
    if (!destroyed_ && !GlobalDispatch::HasWaitingWork(kTeardownIid, CpuQ_RdmaFreen)) return false;
    releasedAfterDestruction = destroyed_.load();
    return true;
  });
  OnQueue(kTeardownIid, [&] { RdmaDestroyId(id); });

  // On the server's queue, the probe lets destruction's first step there run, then waits for the
  // second, the poller's stop, and hands the completion on as the poller's last run would.
  struct Probe {
    static void Step(void* arg, int) {
      auto* probe = static_cast<Probe*>(arg);
      probe->running = true;
      EXPECT_TRUE(vekt::test::Eventually(
          [] { return GlobalDispatch::HasWaitingWork(kTeardownIid, CpuQ_Rdma); }));
      if (probe->steps++ == 0) {
        GlobalDispatch::Execute(Step, probe, 0, 0, &probe->item);
        return;
      }
      ibv_wc wc{};
      wc.wr_id = probe->buffer->wrId.AsWrId();
      wc.status = IBV_WC_SUCCESS;
      RdmaServer::DispatchRdmaEvent(&wc);
      probe->handedOn = true;
    }

    RdmaBuffer* buffer;
    int steps = 0;
    std::atomic<bool> running = false, handedOn = false;
    GlobalDispatchWA item;
  } probe{buffer};
  GlobalDispatch::ExecuteAt(GlobalDispatch::GetMyInstanceId(), kTeardownIid, CpuQ_Rdma, Probe::Step,
                            &probe, 0, 0, &probe.item);
  ASSERT_TRUE(vekt::test::Eventually([&] { return probe.running.load(); }));

  std::thread destruction = DestroyGoing();
  destruction.join();
  EXPECT_TRUE(probe.handedOn);
  EXPECT_EQ(arrivals, 1);
  EXPECT_FALSE(arrivedAfterDestruction);
  EXPECT_FALSE(releasedAfterDestruction);
  EXPECT_EQ(idsLeft_, othersIds_);
  EXPECT_EQ(qpsLeft_, othersQps_);
}

// A removal that waits on a timer for its connection to go idle ends before the server goes: the
// connection's post will not be polled any more, and the timer would find the endpoint gone.
TEST_F(SecondServerTeardown, ARemovalOnItsTimerEndsBeforeTheServerGoes) {
  RpcConnection rpc;
  rpc.ip_ = IpAddr::FromIpv4(0x0a000101);
  RdmaEndPoint* ep = MakeRdmaEndPoint(going_, nullptr);  // The server destroys it with itself.
  OnQueue(kTeardownIid, [&] {
    ep->AddDestination(&rpc, 7000);
    ep->outBoundConn[0].totalSubmits = 1;  // A post outstanding.
  });
  struct Removal {
    RdmaWA wa;
    std::atomic<int> ended = 0;  // 1000 + the error.
  } removal;
  removal.wa.Init();
  removal.wa.opType = DeleteConnection;
  removal.wa.ep = ep;
  removal.wa.conn = &rpc;
  removal.wa.srcCpuQid = CpuQ_Rdma;
  removal.wa.qid = CpuQ_Rdma;
  removal.wa.cbarg = &removal;
  removal.wa.cb = [](void* arg, int err) { static_cast<Removal*>(arg)->ended = 1000 + err; };
  GlobalDispatch::ExecuteAt(GlobalDispatch::GetMyInstanceId(), kTeardownIid, CpuQ_Rdma,
                            RdmaEPModify, &removal.wa, 0, 0, &removal.wa.globalWA);
  // It has looked and found the connection busy, and looks again on its timer.
  bool waiting = false;
  OnQueue(kTeardownIid, [&] { waiting = ep->outBoundConn[0].conn == &rpc; });
  ASSERT_TRUE(waiting);
  EXPECT_EQ(removal.ended, 0);

  DestroyGoing().join();
  EXPECT_EQ(removal.ended, 1000);
}

}  // namespace
}  // namespace vekt::fs
