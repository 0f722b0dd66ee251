// Message fetches from the mini cluster, in the clear and sealed: one buffer per scan response that
// has rows, holding those rows where the reply says; replies whose data does not match their rows.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/iov_array.h"
#include "base/scope_exit.h"
#include "client/vek_client.h"
#include "cluster/containers/cid_cache.h"
#include "format/stream/keys.h"
#include "minicluster/fixture/mini_cluster.h"
#include "minicluster/model/cells.h"
#include "proto/dbserver.pb.h"
#include "proto/runnelserver.pb.h"
#include "rpc/frame/program_ids.h"
#include "rpc/front/rpc_thr.h"
#include "stream/client/runnel_client.h"
#include "stream/client/stream_clusters.h"
#include "stream/config/runnel_config.h"
#include "stream/service/stream_service.h"
#include "tests/support/sandbox/subprocess.h"

namespace vekt::fs {
namespace {

const MiniCluster::Proc kFetchProc = {ProgramId::RunnelServer, MessageFetchProc};

std::string Key(StringRef key) {
  std::string copy(key.view());
  key.ReleaseMem();
  return copy;
}

class MessageFetch : public testing::TestWithParam<bool> {
 protected:
  // `environment`: the nodes' settings (MiniClusterOptions::environment).
  explicit MessageFetch(bool observe = true,
                        std::vector<std::pair<std::string, std::string>> environment = {})
      : observed(observe),
        cluster({.secure = GetParam(), .observe = observe, .environment = std::move(environment)}) {
    stream = cluster.CreateTable("/s", {.families = {{1, "default"}, {2, "topicMeta"}},
                                        .wireSecure = GetParam(),
                                        .stream = true})[0];
    // Partition 1 has five rows, partition 2 three, partition 3 none.
    for (int feed : {1, 2}) {
      for (int64_t seq = 0; seq < (feed == 1 ? 5 : 3); ++seq) PutMessage(feed, seq);
    }
    if (err != 0) throw std::runtime_error("no streams client");
  }
  ~MessageFetch() override {
    if (observed) cluster.ClearRules();
    client.CloseClient(nullptr);
  }

  void PutMessage(int feed, int64_t seq) {
    minicluster::RowRecord row;
    row.set_key(MessageKey(feed, seq));
    row.set_puttime(1000 + seq);
    minicluster::FamilyCells cells;
    cells.columns.push_back(
        {"", {{.time = 1000 + seq, .payload = std::string(10 + seq * feed, 'a' + feed)}}});
    minicluster::StoredFamily& family = *row.add_families();
    family.set_id(1);
    family.set_cells(minicluster::WriteCells(cells));
    cluster.PutRow(stream.table(), row);
    keysOf[feed].push_back(row.key());
  }

  std::string MessageKey(int feed, int64_t seq) {
    return Key(keys.EncodeMsgKey("t", feed, 1, seq, false));
  }

  // With `waitMs` the fetch may wait: for that long, or for as long as the server likes when it
  // is below 0.
  // With `notify` a consumer's notification fetch, by listener "L".
  int Fetch(MessageFetchResponse* resp, IovArray* iovs, std::vector<int> feeds = {1, 2, 3},
            int64_t waitMs = 0, bool notify = false) {
    MessageFetchRequest req = Request(feeds, waitMs, notify);
    int bindErr = 0;
    RpcBinding* binding = Binding(&bindErr);
    if (binding == nullptr) return bindErr;
    return StreamService::RunnelMessageFetchRPC(binding, &req, resp, iovs);
  }

  MessageFetchRequest Request(const std::vector<int>& feeds, int64_t waitMs, bool notify = false) {
    MessageFetchRequest req;
    if (waitMs != 0) req.set_canwait(true);
    if (waitMs > 0) req.set_maxwaittimems(waitMs);
    req.set_listenerid("L");
    if (notify) req.set_isnotificationrpc(true);
    for (int feed : feeds) {
      ScanRequest& scan = *req.add_requests();
      *scan.mutable_tablet() = stream.fid();
      scan.set_startkey(MessageKey(feed, 0));
      scan.set_endkey(Key(keys.EncodeMsgKey("t", feed, 1)));
    }
    (void)stream_clusters::GetDefaultVekClient()->AddCredentials(req.mutable_creds());
    return req;
  }

  // The connection to the server of the stream's tablet.
  RpcBinding* Binding(int* err) {
    int serverId = 0;
    return stream_clusters::GetDefaultVekClient()->GetCidCache().GetBinding(
        stream.fid().cid(), false, &serverId, err, false);
  }

  const bool observed;
  MiniCluster cluster;
  RunnelKeyFormat keys;
  minicluster::TabletRecord stream;
  std::map<int, std::vector<std::string>> keysOf;
  int err = -1;
  RunnelClient client{nullptr, &err, RunnelMagic::kConsumer};
};

TEST_P(MessageFetch, EachResponseWithRowsLandsInABufferOfItsOwn) {
  MessageFetchResponse resp;
  IovArray iovs(true);
  ASSERT_EQ(Fetch(&resp, &iovs), 0);
  EXPECT_EQ(resp.has_msgfetchkey(), GetParam());
  ASSERT_EQ(resp.responses_size(), 3);
  ASSERT_EQ(iovs.niovs(), 2);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const ScanResponse& response = resp.responses(i);
    const std::vector<std::string>& stored = keysOf[i + 1];
    ASSERT_EQ(response.rows_size(), static_cast<int>(stored.size()));
    // Each row sits where the reply's lengths put it, beginning with its key.
    const std::string_view buffer(static_cast<const char*>(iovs.iov(i)->iov_base),
                                  iovs.iov(i)->iov_len);
    size_t at = 0;
    for (int r = 0; r < response.rows_size(); ++r) {
      const ScanRow& row = response.rows(r);
      ASSERT_LE(at + row.keylength(), buffer.size());
      EXPECT_EQ(buffer.substr(at, row.keylength()), stored[r]);
      at += row.keylength();
      for (const FamilyValueIndex& value : row.values()) at += value.length();
    }
    EXPECT_EQ(at, buffer.size());
  }
  EXPECT_EQ(resp.responses(2).rows_size(), 0);
}

// Buffers of several MiB, and a fetcher thread's sealed fetches one after another, larger and
// smaller: each lands whole, byte for byte.
TEST_P(MessageFetch, LargeRowsLandWholeFetchAfterFetch) {
  std::string payload(5 << 20, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 2654435761u >> 13);
  minicluster::RowRecord row;
  row.set_key(MessageKey(4, 0));
  minicluster::FamilyCells cells;
  cells.columns.push_back({"", {{.time = 1, .payload = payload}}});
  minicluster::StoredFamily& family = *row.add_families();
  family.set_id(1);
  family.set_cells(minicluster::WriteCells(cells));
  cluster.PutRow(stream.table(), row);
  const std::string expected = row.key() + payload;

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    MessageFetchResponse large;
    IovArray landed(true);
    ASSERT_EQ(Fetch(&large, &landed, {4}), 0);
    ASSERT_EQ(landed.niovs(), 1);
    EXPECT_TRUE(std::string_view(static_cast<const char*>(landed.iov(0)->iov_base),
                                 landed.iov(0)->iov_len) == expected);

    MessageFetchResponse small;
    IovArray few(true);
    ASSERT_EQ(Fetch(&small, &few), 0);
    ASSERT_EQ(few.niovs(), 2);
    const std::string_view first(static_cast<const char*>(few.iov(0)->iov_base),
                                 few.iov(0)->iov_len);
    EXPECT_EQ(first.substr(0, keysOf[1][0].size()), keysOf[1][0]);
    EXPECT_EQ(first.substr(keysOf[1][0].size(), 10), std::string(10, 'b'));
  }
}

TEST_P(MessageFetch, DataOfAnotherSizeThanTheRowsSayIsRefused) {
  const struct {
    const char* what;
    std::function<void(MessageFetchResponse&)> edit;
  } kCases[] = {
      {"a row declared longer",
       [](MessageFetchResponse& r) {
         r.mutable_responses(0)->mutable_rows(0)->set_keylength(r.responses(0).rows(0).keylength() +
                                                                1);
       }},
      {"a row declared shorter",
       [](MessageFetchResponse& r) { r.mutable_responses(1)->mutable_rows(0)->set_keylength(1); }},
      {"a row declared in a response that had none",
       [](MessageFetchResponse& r) { r.mutable_responses(2)->add_rows()->set_keylength(4); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    cluster.ClearRules();
    cluster.On(kFetchProc).EditReply<MessageFetchResponse>(c.edit);
    MessageFetchResponse resp;
    IovArray iovs(true);
    EXPECT_EQ(Fetch(&resp, &iovs), EPROTO);
  }
  // Rows declared on a reply that brings no data at all.
  cluster.ClearRules();
  cluster.On(kFetchProc)
      .Answer<MessageFetchRequest, MessageFetchResponse>(
          [](const MessageFetchRequest&, MessageFetchResponse& reply) {
            reply.set_status(0);
            reply.add_responses()->add_rows()->set_keylength(9);
          });
  MessageFetchResponse resp;
  IovArray iovs(true);
  EXPECT_EQ(Fetch(&resp, &iovs), EPROTO);
  // A reply status is the result, with no buffers read.
  cluster.ClearRules();
  cluster.On(kFetchProc).Fail(ENOENT);
  IovArray none(true);
  EXPECT_EQ(Fetch(&resp, &none), ENOENT);
  EXPECT_EQ(StreamService::RunnelMessageFetchRPC(nullptr, nullptr, &resp, &none), EINVAL);
}

// The top-level field numbers of a message as protoc reads it without our definitions, with the
// value of each scalar and "{" for a message.
std::vector<std::string> TopFields(const std::string& bytes) {
  const std::string decoded =
      test::RunProgram({"sh", "-c", "protoc --decode_raw 2>&1"}, bytes).output;
  std::vector<std::string> fields;
  std::istringstream lines(decoded);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == ' ' || line[0] == '}') continue;
    fields.push_back(line);
  }
  return fields;
}

// The stream servers read the fetch by field number, and the consumer's fields have theirs: the
// credentials and the consumer's id where the servers look for them, the sealing key where they
// put it.
TEST_P(MessageFetch, RequestAndReplyKeepTheServersFieldNumbers) {
  if (system("protoc --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no protoc";
  MessageFetchResponse resp;
  IovArray iovs(true);
  ASSERT_EQ(Fetch(&resp, &iovs), 0);
  const std::vector<std::string> sent = TopFields(cluster.Calls(kFetchProc).back().request);
  EXPECT_EQ(sent, (std::vector<std::string>{"1 {", "1 {", "1 {", "3 {", "4: \"L\""}));

  MessageFetchRequest consumer;
  consumer.set_bufsz(262144);
  consumer.set_listenerid("l");
  consumer.set_canwait(true);
  consumer.set_isnotificationrpc(true);
  consumer.set_notificationrpcseq(5);
  consumer.set_consumerid(client.config().clientIdNum());
  EXPECT_EQ(TopFields(consumer.SerializeAsString()),
            (std::vector<std::string>{"2: 262144", "4: \"l\"", "5: 1", "6: 1", "7: 5",
                                      "9: " + std::to_string(client.config().clientIdNum())}));

  const std::vector<std::string> answered = TopFields(resp.SerializeAsString());
  // Partition 3 has nothing to read: the reply says it is quiet.
  std::vector<std::string> expected = {"1: 0", "2 {", "2 {", "2 {", "4 {"};
  if (GetParam()) expected.emplace_back("6 {");
  EXPECT_EQ(answered, expected);
  MessageFetchResponse moves;
  moves.set_isnewlistener(true);
  moves.add_activetoinactivefeeds()->set_topicname("p");
  moves.add_inactivetoactivefeeds()->set_topicname("q");
  moves.set_encryptedlength(7);
  EXPECT_EQ(TopFields(moves.SerializeAsString()),
            (std::vector<std::string>{"3: 1", "4 {", "5 {", "7: 7"}));
}

// A fetch that may wait and finds no rows is held until a row is written for it, while the same
// connection's other calls are served; when its time is up, it is answered without rows. The time
// it asks for is long, so that the row in its answer says that the write ended the wait.
TEST_P(MessageFetch, AFetchThatMayWaitIsHeldUntilARowComesForIt) {
  MessageFetchResponse held;
  IovArray heldIovs(true);
  int heldErr = -1;
  std::thread waiting([&] { heldErr = Fetch(&held, &heldIovs, {3}, 60000); });
  cluster.WaitForCalls(kFetchProc, 1);
  MessageFetchResponse other;
  IovArray otherIovs(true);
  const int otherErr = Fetch(&other, &otherIovs, {1});
  PutMessage(3, 0);
  waiting.join();
  ASSERT_EQ(otherErr, 0);
  ASSERT_EQ(other.responses_size(), 1);
  EXPECT_EQ(other.responses(0).rows_size(), 5);
  ASSERT_EQ(heldErr, 0);
  ASSERT_EQ(held.responses_size(), 1);
  EXPECT_EQ(held.responses(0).rows_size(), 1);
  EXPECT_EQ(heldIovs.niovs(), 1);

  MessageFetchResponse empty;
  IovArray none(true);
  ASSERT_EQ(Fetch(&empty, &none, {4}, -1), 0);
  ASSERT_EQ(empty.responses_size(), 1);
  EXPECT_EQ(empty.responses(0).status(), 0);
  EXPECT_EQ(empty.responses(0).rows_size(), 0);
  EXPECT_EQ(none.niovs(), 0);
}

// A partition that a fetch found nothing in is quiet for its consumer until it has rows again,
// which the consumer's notification fetches tell, each again until the partition is read; a node
// that does not know the consumer says so at once.
TEST_P(MessageFetch, AQuietPartitionIsToldWhenItHasRowsAgain) {
  const std::string quiet = keysOf[1][0].substr(0, keysOf[1][0].size() - 16);
  auto names = [](const auto& infos) {
    std::vector<std::string> prefixes;
    for (const MessageFetchResponse::FeedInfo& info : infos) prefixes.push_back(info.topicname());
    return prefixes;
  };
  MessageFetchResponse resp;
  IovArray iovs(true);
  ASSERT_EQ(Fetch(&resp, &iovs, {1}), 0);
  EXPECT_TRUE(resp.activetoinactivefeeds().empty());
  resp.Clear();
  ASSERT_EQ(Fetch(&resp, &iovs, {3}), 0);
  const std::string three = MessageKey(3, 0).substr(0, quiet.size());
  EXPECT_EQ(names(resp.activetoinactivefeeds()), std::vector<std::string>{three});
  ASSERT_EQ(resp.activetoinactivefeeds_size(), 1);
  EXPECT_EQ(resp.activetoinactivefeeds(0).tablefid().SerializeAsString(),
            stream.table().SerializeAsString());

  MessageFetchResponse first;
  ASSERT_EQ(Fetch(&first, &iovs, {}, 60000, true), 0);
  EXPECT_TRUE(first.isnewlistener());

  MessageFetchResponse woken;
  int wokenErr = -1;
  const size_t calls = cluster.Count(kFetchProc);
  std::thread waiting([&] {
    IovArray none(true);
    wokenErr = Fetch(&woken, &none, {}, 60000, true);
  });
  cluster.WaitForCalls(kFetchProc, calls + 1);
  PutMessage(3, 0);
  waiting.join();
  ASSERT_EQ(wokenErr, 0);
  EXPECT_FALSE(woken.isnewlistener());
  EXPECT_EQ(names(woken.inactivetoactivefeeds()), std::vector<std::string>{three});

  // Told again, after the wait, until it is read.
  MessageFetchResponse again;
  ASSERT_EQ(Fetch(&again, &iovs, {}, 1, true), 0);
  EXPECT_EQ(names(again.inactivetoactivefeeds()), std::vector<std::string>{three});
  ASSERT_EQ(Fetch(&resp, &iovs, {3}), 0);
  again.Clear();
  ASSERT_EQ(Fetch(&again, &iovs, {}, 1, true), 0);
  EXPECT_TRUE(again.inactivetoactivefeeds().empty());
}

INSTANTIATE_TEST_SUITE_P(PlainAndSealed, MessageFetch, testing::Bool());

// Without the fixture's detour a node holds a fetch that waits on its RPC thread, with no thread
// of its own, and serves it again as the store changes or its time comes.
class UnobservedFetch : public MessageFetch {
 protected:
  explicit UnobservedFetch(std::vector<std::pair<std::string, std::string>> environment = {})
      : MessageFetch(/*observe=*/false, std::move(environment)) {}
};

// A row written by another process (the test's own) reaches the held fetch; one that finds
// nothing is answered, empty, once its time is up, while another that waits longer stays held
// until its row comes, and a fetch that finds rows is answered at once beside them.
TEST_P(UnobservedFetch, AHeldFetchIsAnsweredByARowFromAnyProcessOrWhenItsTimeIsUp) {
  MessageFetchResponse held;
  IovArray heldIovs(true);
  int heldErr = -1;
  std::thread waiting([&] { heldErr = Fetch(&held, &heldIovs, {3}, 60000); });
  MessageFetchResponse brief;
  IovArray none(true);
  ASSERT_EQ(Fetch(&brief, &none, {4}, 20), 0);
  ASSERT_EQ(brief.responses_size(), 1);
  EXPECT_EQ(brief.responses(0).status(), 0);
  EXPECT_EQ(brief.responses(0).rows_size(), 0);
  EXPECT_EQ(none.niovs(), 0);
  MessageFetchResponse other;
  IovArray otherIovs(true);
  ASSERT_EQ(Fetch(&other, &otherIovs, {1}, 60000), 0);
  ASSERT_EQ(other.responses_size(), 1);
  EXPECT_EQ(other.responses(0).rows_size(), 5);

  PutMessage(3, 0);
  waiting.join();
  ASSERT_EQ(heldErr, 0);
  ASSERT_EQ(held.responses_size(), 1);
  EXPECT_EQ(held.responses(0).rows_size(), 1);
  EXPECT_EQ(heldIovs.niovs(), 1);
}

INSTANTIATE_TEST_SUITE_P(PlainAndSealed, UnobservedFetch, testing::Bool());

// The node's settings that keep the watcher of held fetches from finding them by itself: its looks
// ten minutes apart, and no lingering once none is held, so that it sleeps until the next one is.
// The nodes take them from the environment that they start in, which the cluster gives them.
class WokenFetch : public UnobservedFetch {
 protected:
  WokenFetch()
      : UnobservedFetch(
            {{"MINICLUSTER_WATCH_LOOK_MS", "600000"}, {"MINICLUSTER_WATCH_LINGER_MS", "0"}}) {}
};

// Only the watcher's wakes answer a held fetch here: at another process's row, well before the
// fetch's time (the ten seconds that the node holds one at most, when it would be answered with the
// row all the same) and the watcher's next look. The first fetch starts the watcher, which then
// waits on the store; the second comes while it sleeps, and must wake it.
TEST_P(WokenFetch, AHeldFetchIsAnsweredAtAnotherProcesssRow) {
  struct Answer {
    MessageFetchResponse reply;
    std::promise<int> done;
  };
  for (const int feed : {3, 4}) {
    SCOPED_TRACE(feed);
    const MessageFetchRequest req = Request({feed}, 10000);
    int bindErr = 0;
    RpcBinding* const binding = Binding(&bindErr);
    ASSERT_NE(binding, nullptr) << bindErr;
    Answer held;
    std::string landing(1 << 20, '\0');
    iovec into = {landing.data(), landing.size()};
    SendOptions send = {.replyData = {&into, 1}};
    send.asyncCB = [](void* arg, int err) { static_cast<Answer*>(arg)->done.set_value(err); };
    send.asyncCBarg = &held;
    // An asynchronous send returns 0 and reports to its callback whatever happens to it.
    EXPECT_EQ(RpcThr::SendRequest(binding, ProgramId::RunnelServer, MessageFetchProc, &req,
                                  &held.reply, send),
              0);
    std::future<int> answered = held.done.get_future();
    // The reply lands in `held` and `landing` whenever the node sends it, at the latest when its
    // hold is up: a check below that fails and leaves the round waits for it first.
    const ScopeExit settled([&] {
      if (answered.valid()) answered.wait();
    });
    // Sent after the held fetch on the same connection, so answered after it was set aside.
    MessageFetchResponse other;
    IovArray otherIovs(true);
    ASSERT_EQ(Fetch(&other, &otherIovs, {1}), 0);
    ASSERT_EQ(other.responses(0).rows_size(), 5);

    PutMessage(feed, 0);
    if (answered.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "the held fetch was not answered at the row";
      // A call that the node's RPC thread serves has it look at the held fetches itself.
      ASSERT_EQ(Fetch(&other, &otherIovs, {1}), 0);
    }
    ASSERT_EQ(answered.get(), 0);
    EXPECT_EQ(held.reply.status(), 0);
    ASSERT_EQ(held.reply.responses_size(), 1);
    EXPECT_EQ(held.reply.responses(0).rows_size(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndSealed, WokenFetch, testing::Bool());

}  // namespace
}  // namespace vekt::fs
