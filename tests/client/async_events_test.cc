/*
 * Checks that an asynchronous request finishes exactly once, through its callback or through its
 * event queue, despite retries, a killed server or a closing client. Each Getattr holds the
 * buffers and the event for one request and records how it ended. Tests send through it, disturb
 * the cluster, then wait for the callback, collect from the queue or close the client before they
 * compare.
 */
#include "cluster/call/async_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "base/cpu_queue.h"
#include "dispatch/dispatch.h"
#include "tests/support/test_client.h"
#include "tests/support/threads.h"

namespace vekt::fs {
namespace {

// The client gets pointers to the request, reply and event, so an object must stay in place until
// its request has finished.
struct Getattr {
  static void Done(void* arg, int err) {
    auto* self = static_cast<Getattr*>(arg);
    self->result = err;
    self->doneOn = GetMyQid();
    // Incremented last: whoever sees the count through Await may then read result and doneOn.
    ++self->completions;
  }

  void Send(VekClient& client, RpcEventQueue& queue, Fid fid, bool withCallback) {
    fid.CopyTo(request.mutable_node());
    ASSERT_EQ(client.AddCredentials(request.mutable_creds()), 0);
    // Without a callback the finished event is left for GetEvents to collect.
    client.SendAsyncRpcRequest(fid, VEKT_FS_PROC(GetattrProc), &request, &reply, &queue, &event,
                               {.cb = withCallback ? Done : nullptr, .cbarg = this});
  }

  // Works only for requests sent with a callback, since nothing else raises the count.
  bool Await() const {
    return test::Eventually([this] { return completions > 0; });
  }

  GetattrRequest request;
  GetattrResponse reply;
  RpcEvent event;
  int result = -1;
  uint32_t doneOn = 0;
  std::atomic<int> completions = 0;
};

class Events : public testing::Test {
 protected:
  MiniCluster cluster_;
  const Fid file_ = cluster_.Put("/file", "data");
  // Optional, so that a test can close the client while its requests are still pending.
  std::optional<TestClient> client_{std::in_place, cluster_};
  RpcEventQueue queue_{**client_};
};

TEST_F(Events, EachFinishesOnceThoughItsServerIsKilled) {
  constexpr int kEvents = 100;
  // Holds all 100 requests at the server, so that they are outstanding when it is killed.
  const MiniCluster::Gate gate = cluster_.On(GetattrProc).Times(kEvents).Hold();
  cluster_.On(GetattrProc).Times(20).Fail(20028);
  std::vector<Getattr> calls(kEvents);
  for (int i = 0; i < kEvents; ++i) calls[i].Send(**client_, queue_, file_, i % 2 == 0);
  gate.WaitFor(kEvents);
  cluster_.Kill(cluster_.Calls(GetattrProc).front().node);
  gate.Open();

  std::set<RpcEvent*> collected;
  // The 50 requests without a callback arrive in ten batches of five. A failed insert would mean
  // an event was delivered twice.
  for (RpcEvent* batch[5]; collected.size() < kEvents / 2;) {
    ASSERT_EQ(queue_.GetEvents(kEvents, batch, 5), 5);
    for (RpcEvent* event : batch) ASSERT_TRUE(collected.insert(event).second);
  }
  for (int i = 0; i < kEvents; i += 2) ASSERT_TRUE(calls[i].Await());
  // Closing the client before counting gives a late second completion no chance to slip past the
  // checks.
  client_.reset();
  for (int i = 0; i < kEvents; ++i) {
    // Even requests must have one completion and odd ones one collected event, so a sum of 1 rules
    // out loss and double delivery.
    EXPECT_EQ(calls[i].completions + collected.count(&calls[i].event), 1u);
    EXPECT_EQ(calls[i].event.err, 0);
    EXPECT_EQ(calls[i].reply.attr().size(), 4u);
  }
}

TEST_F(Events, FinalErrorsComeBack) {
  cluster_.On(GetattrProc).Fail(ENOSYS);
  Getattr refused, homeless;
  refused.Send(**client_, queue_, file_, true);
  // An empty Fid ends with EINVAL before anything is sent, so the single call counted below is the
  // refused one.
  homeless.Send(**client_, queue_, Fid(), true);
  ASSERT_TRUE(refused.Await() && homeless.Await());
  EXPECT_EQ(refused.result, ENOSYS);
  EXPECT_EQ(homeless.result, EINVAL);
  EXPECT_EQ(cluster_.Count(GetattrProc), 1u);
}

TEST_F(Events, ClosingTheClientEndsThoseThatWouldRetryForEver) {
  cluster_.On(GetattrProc).Fail(119);
  std::vector<Getattr> calls(10);
  for (Getattr& call : calls) call.Send(**client_, queue_, file_, true);
  client_.reset();
  // There is no Await here: the callbacks must have run by the time the client is destroyed.
  for (const Getattr& call : calls) {
    EXPECT_EQ(call.completions, 1);
    EXPECT_EQ(call.result, ECANCELED);
  }
}

TEST_F(Events, AnRpcThreadCanSendOneThatNeedsZivuAndGetsItBack) {
  (*client_)->GetCidCache().RemoveEntryForCid(file_.cid);
  cluster_.On(GetattrProc).Once().Fail(ESRCH);
  Getattr call;
  // Dispatch takes a plain function and a pointer, so the capturing lambda travels as the argument
  // and must outlive the dispatched work.
  std::function<void()> send = [&] { call.Send(**client_, queue_, file_, true); };
  GlobalDispatchWA wa;
  GlobalDispatch::ExecuteAt(
      CpuQ_Rpc, [](void* arg, int) { (*static_cast<std::function<void()>*>(arg))(); }, &send, 0, 0,
      &wa);
  ASSERT_TRUE(call.Await());
  EXPECT_EQ(call.result, 0);
  // The completion returns to the kind of queue that sent the request. That thread must not block
  // on the lookup or the retry, as both need RPC threads to progress.
  EXPECT_EQ(call.doneOn, CpuQ_Rpc);
}

}  // namespace
}  // namespace vekt::fs
