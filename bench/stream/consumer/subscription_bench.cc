// A consumer's subscriptions: 1000 topics of one stream subscribed without a group, against the
// gets of their topic rows issued by hand; and a group's new assignment, from the heartbeat reply
// that brings it to the assign callback of a waiting poll, against a bare loopback round trip.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/arena.h"
#include "bench/support/compare.h"
#include "client/vek_client.h"
#include "file/inode/inode.h"
#include "format/document/json_record.h"
#include "format/stream/keys.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/runnelserver.pb.h"
#include "proto/streamdesc.pb.h"
#include "stream/admin/runnel_admin.h"
#include "stream/client/runnel_client.h"
#include "stream/client/stream_info.h"
#include "stream/config/runnel_config.h"
#include "stream/consumer/listener.h"
#include "stream/consumer/results/result_set.h"
#include "stream/consumer/subscription/rebalance_callback.h"
#include "table/document/document_ops.h"
#include "table/ops/get_calls.h"
#include "table/ops/op_table.h"

namespace vekt::fs {
namespace {

using bench::Comparison;
using Clock = std::chrono::steady_clock;

constexpr int kTopics = 1000;
constexpr int kRowsPerGet = 100;
constexpr int kGroupPartitions = 8;

struct World {
  World() {
    if (err != 0) throw std::runtime_error("no administration client");
    RunnelStreamDescriptor desc;
    desc.mutable_runnelattr()->set_defaultnumfeedspertopic(1);
    if (admin.CreateStream("/s", &desc, nullptr) != 0 ||
        admin.CreateStream("/g", &desc, nullptr) != 0 ||
        admin.CreateTopic("/g:t", kGroupPartitions, CreateTime) != 0) {
      throw std::runtime_error("no stream");
    }
    for (int i = 0; i < kTopics; ++i) {
      names.push_back("/s:t" + std::to_string(i));
      topics.push_back("t" + std::to_string(i));
      if (admin.CreateTopic(names.back(), 1, CreateTime) != 0) {
        throw std::runtime_error("no topic");
      }
    }
  }

  // The first cluster of the process is the streams' default for good.
  MiniCluster cluster{{.observe = false}};
  int err = -1;
  RunnelAdmin admin{nullptr, &err, nullptr, nullptr};
  std::vector<std::string> names;   // full names
  std::vector<std::string> topics;  // within the stream
};

World& TheWorld() {
  static World world;
  return world;
}

// Counts the partitions assigned, and notes when the last assign callback came.
class Counter final : public ListenerRebalanceCallback {
 public:
  Counter() { IncRefCount(); }  // the benchmark's own

  void DoPartitionAssignCallback(JNIEnv_*, RunnelTopicFeed**, uint32_t n) override {
    const std::lock_guard lock(mutex_);
    assigned_ += n;
    ++calls_;
    last_ = Clock::now();
    called_.notify_all();
  }
  void DoPartitionRevokeCallback(JNIEnv_*, RunnelTopicFeed**, uint32_t) override {}

  // Waits for the assign callback after the `calls`th, and returns when it came; nothing if it
  // does not come within a minute.
  std::optional<Clock::time_point> WaitPast(uint64_t calls) {
    std::unique_lock lock(mutex_);
    if (!called_.wait_for(lock, std::chrono::minutes(1), [&] { return calls_ > calls; })) {
      return std::nullopt;
    }
    return last_;
  }
  uint64_t calls() {
    const std::lock_guard lock(mutex_);
    return calls_;
  }
  uint64_t assigned() {
    const std::lock_guard lock(mutex_);
    return assigned_;
  }

 private:
  void CleanUp(JNIEnv_*) override {}

  std::mutex mutex_;
  std::condition_variable called_;
  uint64_t assigned_ = 0;
  uint64_t calls_ = 0;
  Clock::time_point last_;
};

std::unique_ptr<ListenerImpl> Consumer(const char* group, const char* reset = "latest") {
  RunnelConfig config;
  config.SetGroupId(group);
  if (config.SetAutoOffsetReset(reset) != 0) throw std::runtime_error("no such policy");
  config.SetBufferMaxSize(0);  // assignments only: nothing is fetched
  int err = -1;
  auto consumer = std::make_unique<ListenerImpl>(&config, &err);
  if (err != 0) throw std::runtime_error("no consumer");
  return consumer;
}

// Under "latest" the topic rows come with the last sequence of each partition, one statistics call
// per partition; under "earliest" without.
void BM_SubscribeTopics(benchmark::State& state, const char* reset) {
  World& world = TheWorld();
  std::vector<const char*> names;
  for (const std::string& name : world.names) names.push_back(name.c_str());
  auto consumer = Consumer("", reset);
  Counter counter;
  for (auto _ : state) {
    const uint64_t before = counter.assigned();
    const uint64_t calls = counter.calls();
    const Clock::time_point start = Clock::now();
    if (consumer->SubscribeTopics(nullptr, names.data(), kTopics, &counter) != 0) {
      state.SkipWithError("the subscription failed");
      break;
    }
    const std::optional<Clock::time_point> last = counter.WaitPast(calls);
    if (!last) {
      state.SkipWithError("no assign callback");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(*last - start).count());
    if (counter.assigned() - before != kTopics) {
      state.SkipWithError("not every partition was assigned");
      break;
    }
    if (consumer->Unsubscribe(nullptr) != 0) {
      state.SkipWithError("the unsubscription failed");
      break;
    }
  }
}
BENCHMARK_CAPTURE(BM_SubscribeTopics, earliest, "earliest")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SubscribeTopics, latest, "latest")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The same topic rows in gets of the size the subscription uses.
void BM_TopicRowGets(benchmark::State& state) {
  World& world = TheWorld();
  int err = -1;
  RunnelClient client(nullptr, &err, RunnelMagic::kConsumer);
  RunnelStreamInfo* sinfo = nullptr;
  if (err != 0 || client.OpenStreamAndCache("/s", &sinfo) != 0) {
    state.SkipWithError("no stream");
    return;
  }
  RunnelKeyFormat keys;
  std::vector<StringRef> rowKeys;
  for (const std::string& topic : world.topics) {
    rowKeys.push_back(keys.EncodeTopicMetaKey(StringRef(topic), false));
  }
  OpTable table = sinfo->vekClient()->OpTableOf(*sinfo->inode());
  const StringRef field(RunnelInternalDefaults::default_instance().cftopicmeta());
  for (auto _ : state) {
    for (int at = 0; at < kTopics; at += kRowsPerGet) {
      Arena arena;
      int* errs = nullptr;
      JsonRecord* records[kRowsPerGet] = {};
      const int got =
          jsonGet(table, &arena, &rowKeys[at], kRowsPerGet, &field, 1, &errs, records, false);
      const bool whole = got == 0 && errs != nullptr && records[kRowsPerGet - 1] != nullptr;
      apiCommonFreeArenas(arena.getNext());
      if (!whole) {
        state.SkipWithError("a get failed");
        break;
      }
    }
  }
  for (StringRef& key : rowKeys) key.ReleaseMem();
  client.CloseStream(sinfo, 0);
  client.CloseClient(nullptr);
}
BENCHMARK(BM_TopicRowGets)->UseRealTime()->Unit(benchmark::kMillisecond);

// What a synchronous poll does with the queued subscription work, until none is left.
void RunSubscriptionWork(ListenerImpl& consumer) {
  if (consumer.snapshotPerSubscrWorkQMap() == 0) consumer.runSubscriptionWorkItems(nullptr);
}

// A member of the group of stream /g whose share changes with every iteration, as a second member
// joins and leaves; its heartbeat brings the new share, which a poll waiting in another thread
// applies. Under "latest" the end of each partition that it gains is looked up first.
void BM_HeartbeatAssignment(benchmark::State& state, const char* reset) {
  (void)TheWorld();
  const char* topics[] = {"/g:t"};
  // A group of its own for each run, which its members leave at the end.
  static int runs = 0;
  const std::string group = "g" + std::to_string(runs++);
  auto member = Consumer(group.c_str(), reset);
  auto other = Consumer(group.c_str(), reset);
  Counter counter;
  if (member->SubscribeTopics(nullptr, topics, 1, &counter) != 0) {
    state.SkipWithError("no subscription");
    return;
  }
  RunSubscriptionWork(*member);
  // The periodic refresh puts the stream into the heartbeat.
  member->RefreshTopicSubscriptions(nullptr, nullptr);
  RunSubscriptionWork(*member);
  std::mutex mutex;
  Clock::time_point arrived;
  member->SetHeartbeatArrivalHook([&] {
    const std::lock_guard lock(mutex);
    arrived = Clock::now();
  });
  std::atomic<bool> stop = false;
  std::thread poller([&] {
    while (!stop) {
      auto* set = new ListenerResultSet(1, 1 << 20, 1 << 20, -1, member.get());
      (void)member->Poll(set, 100000);
      delete set;
    }
  });

  bool joined = false;
  for (auto _ : state) {
    if (joined ? other->Unsubscribe(nullptr) != 0
               : other->SubscribeTopics(nullptr, topics, 1, nullptr) != 0) {
      state.SkipWithError("the other member did not change");
      break;
    }
    RunSubscriptionWork(*other);
    joined = !joined;
    const uint64_t calls = counter.calls();
    member->Heartbeat();
    const std::optional<Clock::time_point> called = counter.WaitPast(calls);
    member->WaitForHeartbeats();
    if (!called) {
      state.SkipWithError("no new assignment came");
      break;
    }
    {
      const std::lock_guard lock(mutex);
      state.SetIterationTime(std::chrono::duration<double>(*called - arrived).count());
    }
    // The acknowledgement goes before the next change.
    member->WaitForSubscriptionWork();
  }
  stop = true;
  member->Wakeup();
  poller.join();
  member->SetHeartbeatArrivalHook({});
  for (ListenerImpl* consumer : {member.get(), other.get()}) {
    (void)consumer->Unsubscribe(nullptr);
    RunSubscriptionWork(*consumer);
  }
}
BENCHMARK_CAPTURE(BM_HeartbeatAssignment, earliest, "earliest")
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_HeartbeatAssignment, latest, "latest")
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// One small message there and back over a loopback socket, answered by a thread of this process.
void BM_LoopbackRoundTrip(benchmark::State& state) {
  sockaddr_in address = {AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}};
  auto* const generic = reinterpret_cast<sockaddr*>(&address);
  socklen_t size = sizeof(address);
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  const int out = socket(AF_INET, SOCK_STREAM, 0);
  if (bind(listener, generic, size) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, generic, &size) != 0 || connect(out, generic, size) != 0) {
    abort();
  }
  const int in = accept(listener, nullptr, nullptr);
  close(listener);
  const int on = 1;
  setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  setsockopt(in, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  constexpr size_t kMessage = 128;
  std::thread echo([in] {
    char buffer[kMessage];
    while (recv(in, buffer, sizeof(buffer), MSG_WAITALL) == sizeof(buffer)) {
      if (send(in, buffer, sizeof(buffer), 0) != sizeof(buffer)) break;
    }
  });
  char buffer[kMessage] = {};
  for (auto _ : state) {
    if (send(out, buffer, sizeof(buffer), 0) != sizeof(buffer) ||
        recv(out, buffer, sizeof(buffer), MSG_WAITALL) != sizeof(buffer)) {
      abort();
    }
  }
  shutdown(out, SHUT_WR);
  echo.join();
  close(in);
  close(out);
}
BENCHMARK(BM_LoopbackRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

const Comparison kSubscribe("subscribing 1000 topics vs ten gets of 100 topic rows",
                            "BM_SubscribeTopics/earliest/manual_time", "BM_TopicRowGets/real_time",
                            1 / 1.5);
const Comparison kSubscribeLatest("the same, from each partition's end",
                                  "BM_SubscribeTopics/latest/manual_time",
                                  "BM_TopicRowGets/real_time", 1 / 1.5);
const Comparison kAssignment("heartbeat assignment to its callback vs a loopback round trip",
                             "BM_HeartbeatAssignment/earliest/manual_time",
                             "BM_LoopbackRoundTrip/real_time", 1 / 3.0);
const Comparison kAssignmentLatest("the same, from each partition's end",
                                   "BM_HeartbeatAssignment/latest/manual_time",
                                   "BM_LoopbackRoundTrip/real_time", 1 / 3.0);

}  // namespace
}  // namespace vekt::fs
