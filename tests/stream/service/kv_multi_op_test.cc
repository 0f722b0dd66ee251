// Key-value multi-operations through a client: a batch is applied whole or not at all, the refused
// mutation is named, and the request goes to its container's master with the reply policy's
// retries.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <regex>
#include <string>

#include "base/strings.h"
#include "client/vek_client.h"
#include "cluster/containers/cid_cache.h"
#include "cluster/settings/settings.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/fileserver.pb.h"
#include "rpc/frame/program_ids.h"
#include "stream/service/stream_service.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_client.h"
#include "tests/support/trace_capture.h"

namespace vekt::fs {
namespace {

const MiniCluster::Proc kMultiOpProc = {ProgramId::FileServer, KvStoreMultiOpDBProc};

KvStoreKey Key(uint32_t number) {
  KvStoreKey key;
  key.set_type(UintKey);
  key.set_intkey(number);
  return key;
}

void AddSet(KvStoreMultiOpDBRequest& req, Fid store, uint32_t key, std::string value) {
  KvMutationMsg& mutation = *req.add_kvmutationmsg();
  mutation.set_setop(true);
  store.CopyTo(mutation.mutable_kvsetmsg()->mutable_fid());
  *mutation.mutable_kvsetmsg()->mutable_key() = Key(key);
  mutation.mutable_kvsetmsg()->set_value(std::move(value));
}

void AddRemove(KvStoreMultiOpDBRequest& req, Fid store, uint32_t key) {
  KvMutationMsg& mutation = *req.add_kvmutationmsg();
  mutation.set_setop(false);
  store.CopyTo(mutation.mutable_kvdeletemsg()->mutable_fid());
  *mutation.mutable_kvdeletemsg()->mutable_key() = Key(key);
}

class KvMultiOp : public testing::Test {
 protected:
  KvMultiOp() {
    clock.SkipSleeps();
    if (client->CreateKvStore(volume, "store", {.mode = 0666, .keytype = UintKey}, &store) != 0 ||
        client->CreateKvStore(volume, "other", {.mode = 0666, .keytype = UintKey}, &other) != 0) {
      throw std::runtime_error("no stores");
    }
  }

  std::optional<std::string> Lookup(Fid in, uint32_t key) {
    KvstoreLookupResponse found;
    if (client->LookupKV(in, Key(key), &found) != 0 || found.status() != 0) return std::nullopt;
    return found.value();
  }

  int Send(const KvStoreMultiOpDBRequest& req, KvStoreMultiOpDBResponse* resp) {
    KvStoreMultiOpDBRequest sent = req;
    FidMsg fid;
    store.CopyTo(&fid);
    return StreamService(*client).SendKVStoreMultiOpDBRequest(fid, &sent, resp);
  }

  MiniCluster cluster;
  ManualClock clock;
  TestClient client{cluster};
  const Fid volume = cluster.CreateVolume("data", "/data");
  Fid store;
  Fid other;  // in the same container
};

TEST_F(KvMultiOp, ABatchIsAppliedWholeOrNotAtAll) {
  ASSERT_EQ(store.cid, other.cid);
  KvStoreMultiOpDBRequest batch;
  AddSet(batch, store, 1, "one");
  AddSet(batch, store, 2, "");
  AddSet(batch, other, 1, "elsewhere");
  AddRemove(batch, store, 2);  // sees the set before it
  KvStoreMultiOpDBResponse resp;
  ASSERT_EQ(Send(batch, &resp), 0);
  EXPECT_FALSE(resp.has_failedindex());
  EXPECT_EQ(Lookup(store, 1), "one");
  EXPECT_EQ(Lookup(store, 2), std::nullopt);
  EXPECT_EQ(Lookup(other, 1), "elsewhere");

  // The third mutation removes a key that is not there: nothing of the batch stays, and the reply
  // says which one failed.
  KvStoreMultiOpDBRequest refused;
  AddSet(refused, store, 3, "three");
  AddRemove(refused, other, 1);
  AddRemove(refused, store, 99);
  AddSet(refused, store, 4, "four");
  KvStoreMultiOpDBResponse why;
  EXPECT_EQ(Send(refused, &why), ENOENT);
  EXPECT_EQ(why.status(), ENOENT);
  ASSERT_TRUE(why.has_failedindex());
  EXPECT_EQ(why.failedindex(), 2u);
  EXPECT_EQ(Lookup(store, 3), std::nullopt);
  EXPECT_EQ(Lookup(other, 1), "elsewhere");
  EXPECT_EQ(Lookup(store, 4), std::nullopt);

  // A set without its message is refused, not taken for an empty one.
  KvStoreMultiOpDBRequest malformed;
  malformed.add_kvmutationmsg()->set_setop(true);
  KvStoreMultiOpDBResponse bad;
  EXPECT_EQ(Send(malformed, &bad), EINVAL);
  EXPECT_EQ(bad.failedindex(), 0u);

  // Every request carried the caller's credentials.
  const auto sent = cluster.Requests<KvStoreMultiOpDBRequest>(kMultiOpProc);
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& request : sent) EXPECT_TRUE(request.has_creds());
}

TEST_F(KvMultiOp, FailuresAreRetriedAsTheReplyPolicySays) {
  constexpr int kTryLater = 119;  // what a busy server answers
  const struct {
    int status;
    bool once;  // or for every request
    int result;
    size_t requests;
  } kCases[] = {
      {kTryLater, false, EAGAIN, 3},
      {kTryLater, true, 0, 2},
      {ESTALE, false, ESTALE, 2},  // not set apart: the container is looked up again, once
      {EPERM, false, EPERM, 1},
  };
  client.SoftMount();
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.status << (c.once ? " once" : ""));
    cluster.ClearRules();
    cluster.ClearCalls();
    if (c.once) {
      cluster.On(kMultiOpProc).Once().Fail(c.status);
    } else {
      cluster.On(kMultiOpProc).Fail(c.status);
    }
    KvStoreMultiOpDBRequest batch;
    AddSet(batch, store, 1, std::to_string(c.status));
    KvStoreMultiOpDBResponse resp;
    EXPECT_EQ(Send(batch, &resp), c.result);
    EXPECT_EQ(cluster.Count(kMultiOpProc), c.requests);
    EXPECT_EQ(Lookup(store, 1),
              c.result == 0 ? std::optional(std::to_string(c.status)) : std::nullopt);
    if (c.result == 0) {
      KvStoreMultiOpDBRequest undo;
      AddRemove(undo, store, 1);
      ASSERT_EQ(Send(undo, &resp), 0);
    }
  }
}

TEST_F(KvMultiOp, ASnapshotWithoutServersFailsAndSaysWhere) {
  KvStoreMultiOpDBRequest batch;
  AddSet(batch, store, 1, "one");
  KvStoreMultiOpDBResponse stored;
  ASSERT_EQ(Send(batch, &stored), 0);
  cluster.Snapshot("data", "snap");
  const Fid frozen(cluster.Stat("/data/.snapshot/snap/store").fid);
  ASSERT_NE(frozen.cid, store.cid);

  // No master: the call fails, never 0 for a request not carried out, and the snapshot is
  // unchanged.
  cluster.DropMaster(frozen.cid);
  client->GetCidCache().setHardMount(false);
  EXPECT_EQ(Lookup(frozen, 1), "one");
  KvStoreMultiOpDBRequest onCopy;
  AddSet(onCopy, frozen, 2, "two");
  FidMsg fid;
  frozen.CopyTo(&fid);
  KvStoreMultiOpDBResponse refused;
  EXPECT_NE(StreamService(*client).SendKVStoreMultiOpDBRequest(fid, &onCopy, &refused), 0);
  EXPECT_EQ(Lookup(frozen, 2), std::nullopt);

  // No server at all: the container cache's error, and the trace names the procedure and the fid.
  for (const std::string& server : cluster.ServersOf(frozen.cid)) cluster.Kill(server);
  cluster.ClearCalls();
  TraceCapture trace;
  KvStoreMultiOpDBResponse none;
  EXPECT_NE(StreamService(*client).SendKVStoreMultiOpDBRequest(fid, &onCopy, &none), 0);
  EXPECT_FALSE(none.has_status());
  EXPECT_EQ(cluster.Count(kMultiOpProc), 0u);
  const std::string text = trace.Take();
  const std::string expected = "Rpc failed, 28.100, no server found for cid " +
                               std::to_string(frozen.cid) + " fid " + std::to_string(frozen.cid) +
                               "." + std::to_string(frozen.cinum) + "." +
                               std::to_string(frozen.uniq);
  EXPECT_NE(text.find(expected), std::string::npos) << text;
}

// A slow try names the server, the procedure and the fid it was bound for, once, in place of the
// call loop's own wording; producer ids are traced alike.
TEST_F(KvMultiOp, ASlowTryNamesTheServerAndTheFid) {
  const int savedThreshold = g_settings.slowOpsTraceThreshold;
  g_settings.slowOpsTraceThreshold = 10;  // The back-off after the first "try again quickly".
  cluster.On(kMultiOpProc).Times(1).Fail(20028);
  KvStoreMultiOpDBRequest batch;
  AddSet(batch, store, 1, "one");
  KvStoreMultiOpDBResponse resp;
  TraceCapture trace;
  EXPECT_EQ(Send(batch, &resp), 0);
  g_settings.slowOpsTraceThreshold = savedThreshold;
  const std::string lines = trace.Take();
  const std::regex slow(
      StringPrintf("req to server [0-9.]+:[0-9]+ rpc 28\\.100 tablet %u\\.%u\\.%u took 10 ms\n",
                   VEKT_FID(store)));
  EXPECT_TRUE(std::regex_search(lines, slow)) << lines;
  EXPECT_EQ(lines.find(" took "), lines.rfind(" took ")) << lines;
  EXPECT_EQ(lines.find("to fileserver"), std::string::npos) << lines;
}

}  // namespace
}  // namespace vekt::fs
