// Records through the C streams API on the mini cluster, as an application moves them, against a
// bare loopback socket moving the same bytes in the same run: a producer with the default settings
// sending a batch and flushing it, a consumer reading a backlog from its start, and one record from
// its send to a consumer that waits in its poll.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/support/compare.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/runnelcommon.pb.h"
#include "proto/streamdesc.pb.h"
#include "stream/admin/runnel_admin.h"
#include "vekt/streams.h"

namespace vekt::fs {
namespace {

using bench::Comparison;

// Records per iteration of the producer and the size of each consumer's backlog: about 1 MiB.
constexpr int kRecords100 = 10000;
constexpr int kRecords1K = 1000;

int RecordsOf(size_t size) { return size == 100 ? kRecords100 : kRecords1K; }

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

struct Counts {
  std::atomic<int> done{0};
  std::atomic<int> failed{0};
};

void Sent(int32_t err, streams_producer_record_t, int, int64_t, void* ctx) {
  auto* counts = static_cast<Counts*>(ctx);
  if (err != 0) counts->failed.fetch_add(1);
  counts->done.fetch_add(1);
}

// Records of one partition, made once and sent again and again: a record may be sent again once
// its send has called back, which a flush waits for.
struct Batch {
  Batch(const char* topic, size_t size, int count) : value(size, 'v') {
    Check(streams_topic_partition_create(topic, 0, &tp) == 0, "no partition");
    for (int i = 0; i < count; ++i) {
      streams_producer_record_t record = nullptr;
      Check(streams_producer_record_create(tp, nullptr, 0, value.data(),
                                           static_cast<uint32_t>(value.size()), &record) == 0,
            "no record");
      records.push_back(record);
    }
  }
  ~Batch() {
    for (streams_producer_record_t record : records) (void)streams_producer_record_destroy(record);
    (void)streams_topic_partition_destroy(tp);
  }

  // Sends every record and flushes; false unless every one was stored.
  bool SendAll(streams_producer_t producer) {
    Counts counts;
    for (streams_producer_record_t record : records) {
      if (streams_producer_send(producer, record, Sent, &counts) != 0) return false;
    }
    return streams_producer_flush(producer) == 0 &&
           counts.done.load() == static_cast<int>(records.size()) && counts.failed.load() == 0;
  }

  std::string value;
  streams_topic_partition_t tp = nullptr;
  std::vector<streams_producer_record_t> records;
};

// A stream of single-partition topics: p100 and p1k take the producers' batches, b100 and b1k hold
// a backlog of one batch each, and l and m carry the single records.
struct World {
  World() {
    int err = -1;
    RunnelAdmin admin(nullptr, &err, nullptr, nullptr);
    Check(err == 0, "no administration client");
    RunnelStreamDescriptor desc;
    desc.mutable_runnelattr()->set_defaultnumfeedspertopic(1);
    Check(admin.CreateStream("/s", &desc, nullptr) == 0, "no stream");
    for (const char* topic : {"/s:p100", "/s:p1k", "/s:b100", "/s:b1k", "/s:l", "/s:m"}) {
      Check(admin.CreateTopic(topic, 1, CreateTime) == 0, "no topic");
    }
    streams_producer_t producer = nullptr;
    Check(streams_producer_create(nullptr, &producer) == 0, "no producer");
    for (const size_t size : {size_t{100}, size_t{1024}}) {
      Batch batch(size == 100 ? "/s:b100" : "/s:b1k", size, RecordsOf(size));
      Check(batch.SendAll(producer), "the backlog was not stored");
    }
    Check(streams_producer_destroy(producer) == 0, "the producer did not close");
  }

  // The first cluster of the process is the streams' default for good.
  MiniCluster cluster{{.observe = false}};
};

World& TheWorld() {
  static auto* const world = new World();  // for the process
  return *world;
}

// Processor seconds that the file servers' threads have run, all of them together, from each
// thread's schedstat (nanoseconds, where /proc/PID/stat counts clock ticks).
double NodeSeconds() {
  double seconds = 0;
  for (const MiniCluster::Node& node : TheWorld().cluster.Nodes()) {
    if (!node.name.starts_with("fsrv") || node.pid == 0) continue;
    std::error_code error;
    const std::string tasks = "/proc/" + std::to_string(node.pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
      std::ifstream stat(task.path() / "schedstat");
      double ran = 0;
      if (stat >> ran) seconds += ran / 1e9;
    }
  }
  return seconds;
}

void Produce(benchmark::State& state, size_t size) {
  TheWorld();
  streams_producer_t producer = nullptr;
  if (streams_producer_create(nullptr, &producer) != 0) return state.SkipWithError("no producer");
  {
    Batch batch(size == 100 ? "/s:p100" : "/s:p1k", size, RecordsOf(size));
    for (auto _ : state) {
      if (!batch.SendAll(producer)) {
        state.SkipWithError("a record was not stored");
        break;
      }
    }
  }
  (void)streams_producer_destroy(producer);
  state.SetBytesProcessed(state.iterations() * RecordsOf(size) * static_cast<int64_t>(size));
}

// Each iteration reads the whole backlog from its start, one message a poll.
void ConsumeBacklog(benchmark::State& state, size_t size) {
  TheWorld();
  const int count = RecordsOf(size);
  streams_config_t config = nullptr;
  streams_consumer_t consumer = nullptr;
  streams_topic_partition_t tp = nullptr;
  if (streams_config_create(&config) != 0 ||
      streams_config_set(config, "auto.offset.reset", "earliest") != 0 ||
      streams_consumer_create(config, &consumer) != 0 ||
      streams_topic_partition_create(size == 100 ? "/s:b100" : "/s:b1k", 0, &tp) != 0 ||
      streams_consumer_assign_partitions(consumer, &tp, 1) != 0) {
    state.SkipWithError("no consumer");
  }
  for (auto _ : state) {
    if (streams_consumer_seek_to_beginning(consumer, &tp, 1) != 0) {
      state.SkipWithError("no seek");
      break;
    }
    int read = 0;
    while (read < count) {
      streams_consumer_record_t* records = nullptr;
      uint32_t n = 0;
      uint32_t messages = 0;
      if (streams_consumer_poll(consumer, 10000, &records, &n) != 0 || n != 1 ||
          streams_consumer_record_get_message_count(records[0], &messages) != 0) {
        break;
      }
      read += static_cast<int>(messages);
      (void)streams_consumer_record_destroy(records[0]);
    }
    if (read != count) {
      state.SkipWithError("the backlog was not read");
      break;
    }
  }
  if (consumer != nullptr) (void)streams_consumer_destroy(consumer);
  if (tp != nullptr) (void)streams_topic_partition_destroy(tp);
  if (config != nullptr) (void)streams_config_destroy(config);
  state.SetBytesProcessed(state.iterations() * count * static_cast<int64_t>(size));
}

// Counts what a reader thread received, and lets the timing thread wait for the next one.
struct Arrivals {
  void Arrived() {
    count.fetch_add(1);
    count.notify_one();
  }
  // As Arrived, noting first when the reader had the record, for the timing thread to read once it
  // has seen the count.
  void ArrivedAt(std::chrono::steady_clock::time_point at) {
    last.store(at.time_since_epoch().count(), std::memory_order_relaxed);
    Arrived();
  }
  std::chrono::steady_clock::time_point Last() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(last.load(std::memory_order_relaxed)));
  }
  void WaitFor(int64_t n) {
    for (int64_t seen = count.load(); seen < n; seen = count.load()) count.wait(seen);
  }

  std::atomic<int64_t> count{0};
  std::atomic<std::chrono::steady_clock::rep> last{0};
};

// One 100-byte record from its send to a consumer waiting in its poll on another thread. A send
// waits in the producer's buffer for up to "streams.buffer.max.time.ms" (3 s by default) for more
// records, so the record is flushed, as an application that wants it seen at once does.
void OneRecord(benchmark::State& state) {
  TheWorld();
  streams_config_t config = nullptr;
  streams_consumer_t consumer = nullptr;
  streams_producer_t producer = nullptr;
  streams_topic_partition_t tp = nullptr;
  if (streams_config_create(&config) != 0 ||
      streams_config_set(config, "auto.offset.reset", "latest") != 0 ||
      streams_consumer_create(config, &consumer) != 0 ||
      streams_topic_partition_create("/s:l", 0, &tp) != 0 ||
      streams_consumer_assign_partitions(consumer, &tp, 1) != 0 ||
      streams_producer_create(nullptr, &producer) != 0) {
    state.SkipWithError("no consumer or producer");
  }
  Arrivals arrivals;
  std::atomic<bool> stop{false};
  std::jthread reader;
  if (!state.error_occurred()) {
    // The consumer's first poll finds the partition's end; nothing is sent before it has.
    streams_consumer_record_t* none = nullptr;
    uint32_t n = 0;
    (void)streams_consumer_poll(consumer, 0, &none, &n);
    if (n > 0) (void)streams_consumer_record_destroy(none[0]);
    reader = std::jthread([&] {
      while (!stop.load()) {
        streams_consumer_record_t* records = nullptr;
        uint32_t got = 0;
        if (streams_consumer_poll(consumer, 10000, &records, &got) == 0 && got == 1) {
          (void)streams_consumer_record_destroy(records[0]);
          arrivals.Arrived();
        }
      }
    });
  }
  Batch one("/s:l", 100, 1);
  int64_t sent = 0;
  for (auto _ : state) {
    if (!one.SendAll(producer)) {
      state.SkipWithError("the record was not stored");
      break;
    }
    arrivals.WaitFor(++sent);
  }
  stop.store(true);
  if (consumer != nullptr) (void)streams_consumer_wakeup(consumer);
  if (reader.joinable()) reader.join();
  if (producer != nullptr) (void)streams_producer_destroy(producer);
  if (consumer != nullptr) (void)streams_consumer_destroy(consumer);
  if (tp != nullptr) (void)streams_topic_partition_destroy(tp);
  if (config != nullptr) (void)streams_config_destroy(config);
}

// Processor seconds that each thread of this process has run, by thread id.
std::vector<std::pair<std::string, double>> OwnThreadSeconds() {
  std::vector<std::pair<std::string, double>> threads;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream stat(task.path() / "schedstat");
    double ran = 0;
    if (stat >> ran) threads.emplace_back(task.path().filename().string(), ran / 1e9);
  }
  return threads;
}

// A consumer with nothing to read, polled with a 1 s time-out for 10 s an iteration: what its
// threads (and the nodes) spend on processors while it waits. An idle consumer must not spin.
void IdlePoll(benchmark::State& state) {
  TheWorld();
  streams_config_t config = nullptr;
  streams_consumer_t consumer = nullptr;
  streams_topic_partition_t tp = nullptr;
  if (streams_config_create(&config) != 0 ||
      streams_config_set(config, "auto.offset.reset", "latest") != 0 ||
      streams_consumer_create(config, &consumer) != 0 ||
      streams_topic_partition_create("/s:idle", 0, &tp) != 0 ||
      streams_consumer_assign_partitions(consumer, &tp, 1) != 0) {
    state.SkipWithError("no consumer");
  }
  double clientSeconds = 0;
  double busiestSeconds = 0;
  double nodeSeconds = 0;
  int64_t polls = 0;
  for (auto _ : state) {
    const auto before = OwnThreadSeconds();
    const double nodesBefore = NodeSeconds();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      streams_consumer_record_t* records = nullptr;
      uint32_t got = 0;
      (void)streams_consumer_poll(consumer, 1000, &records, &got);
      for (uint32_t i = 0; i < got; ++i) (void)streams_consumer_record_destroy(records[i]);
      ++polls;
    }
    nodeSeconds += NodeSeconds() - nodesBefore;
    for (const auto& [tid, ran] : OwnThreadSeconds()) {
      double was = 0;
      for (const auto& [oldTid, oldRan] : before) {
        if (oldTid == tid) was = oldRan;
      }
      clientSeconds += ran - was;
      busiestSeconds = std::max(busiestSeconds, ran - was);
    }
  }
  const double seconds = 10.0 * static_cast<double>(state.iterations());
  state.counters["client_ms_per_s"] = 1e3 * clientSeconds / seconds;
  state.counters["busiest_thread_ms_per_s"] = 1e3 * busiestSeconds / seconds;
  state.counters["node_ms_per_s"] = 1e3 * nodeSeconds / seconds;
  state.counters["polls"] = static_cast<double>(polls);
  if (consumer != nullptr) (void)streams_consumer_destroy(consumer);
  if (tp != nullptr) (void)streams_topic_partition_destroy(tp);
  if (config != nullptr) (void)streams_config_destroy(config);
}

// The records of one iteration of the latency benchmarks below, whose median is its time. Only
// the medians count as time, so these run a fixed number of iterations.
constexpr int kTimed = 21;

double Median(std::vector<double>& seconds) {
  std::ranges::nth_element(seconds, seconds.begin() + seconds.size() / 2);
  return seconds[seconds.size() / 2];
}

// As OneRecord, but each iteration times kTimed records one after another and counts the median of
// their times, as a latency is quoted. A record's time runs from its send to the consumer's poll
// returning it, stamped on the reader's thread; the next record still waits for both the flush and
// the arrival. `flush_us` is the median of the send and flush alone, from the same records.
void OneRecordMedian(benchmark::State& state) {
  TheWorld();
  streams_config_t config = nullptr;
  streams_consumer_t consumer = nullptr;
  streams_producer_t producer = nullptr;
  streams_topic_partition_t tp = nullptr;
  if (streams_config_create(&config) != 0 ||
      streams_config_set(config, "auto.offset.reset", "latest") != 0 ||
      streams_consumer_create(config, &consumer) != 0 ||
      streams_topic_partition_create("/s:m", 0, &tp) != 0 ||
      streams_consumer_assign_partitions(consumer, &tp, 1) != 0 ||
      streams_producer_create(nullptr, &producer) != 0) {
    state.SkipWithError("no consumer or producer");
  }
  Arrivals arrivals;
  std::atomic<bool> stop{false};
  std::jthread reader;
  if (!state.error_occurred()) {
    streams_consumer_record_t* none = nullptr;
    uint32_t n = 0;
    (void)streams_consumer_poll(consumer, 0, &none, &n);
    if (n > 0) (void)streams_consumer_record_destroy(none[0]);
    reader = std::jthread([&] {
      while (!stop.load()) {
        streams_consumer_record_t* records = nullptr;
        uint32_t got = 0;
        if (streams_consumer_poll(consumer, 10000, &records, &got) == 0 && got == 1) {
          const auto at = std::chrono::steady_clock::now();
          (void)streams_consumer_record_destroy(records[0]);
          arrivals.ArrivedAt(at);
        }
      }
    });
  }
  Batch one("/s:m", 100, 1);
  int64_t sent = 0;
  std::vector<double> seconds(kTimed);
  std::vector<double> flushes(kTimed);
  std::vector<double> flushMedians;
  const double nodeStart = NodeSeconds();
  for (auto _ : state) {
    for (int i = 0; i < kTimed; ++i) {
      const auto start = std::chrono::steady_clock::now();
      if (!one.SendAll(producer)) {
        state.SkipWithError("the record was not stored");
        break;
      }
      flushes[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      arrivals.WaitFor(++sent);
      seconds[i] = std::chrono::duration<double>(arrivals.Last() - start).count();
    }
    state.SetIterationTime(Median(seconds));
    flushMedians.push_back(Median(flushes));
  }
  if (!flushMedians.empty()) state.counters["flush_us"] = Median(flushMedians) * 1e6;
  // The nodes' processor time a record, threads that serve no record among it.
  if (sent > 0) state.counters["node_us"] = (NodeSeconds() - nodeStart) * 1e6 / sent;
  stop.store(true);
  if (consumer != nullptr) (void)streams_consumer_wakeup(consumer);
  if (reader.joinable()) reader.join();
  if (producer != nullptr) (void)streams_producer_destroy(producer);
  if (consumer != nullptr) (void)streams_consumer_destroy(consumer);
  if (tp != nullptr) (void)streams_topic_partition_destroy(tp);
  if (config != nullptr) (void)streams_config_destroy(config);
}

// The first half of that way: the send of one record and its flush, which returns once it is
// stored.
void FlushOne(benchmark::State& state) {
  TheWorld();
  streams_producer_t producer = nullptr;
  if (streams_producer_create(nullptr, &producer) != 0) return state.SkipWithError("no producer");
  {
    Batch one("/s:p100", 100, 1);
    for (auto _ : state) {
      if (!one.SendAll(producer)) {
        state.SkipWithError("the record was not stored");
        break;
      }
    }
  }
  (void)streams_producer_destroy(producer);
}

// A connected pair of loopback sockets.
struct SocketPair {
  SocketPair() {
    sockaddr_in address = {AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}};
    auto* const generic = reinterpret_cast<sockaddr*>(&address);
    socklen_t size = sizeof(address);
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    out = socket(AF_INET, SOCK_STREAM, 0);
    if (bind(listener, generic, size) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, generic, &size) != 0 || connect(out, generic, size) != 0) {
      abort();
    }
    in = accept(listener, nullptr, nullptr);
    close(listener);
    const int one = 1;
    setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(in, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~SocketPair() {
    close(in);
    close(out);
  }

  int in = -1, out = -1;
};

// A batch's bytes one way and a byte back once all have arrived, as a flush waits for its records
// to be stored and a backlog's reader for the last of them.
void LoopbackBatch(benchmark::State& state, size_t size) {
  const size_t bytes = RecordsOf(size) * size;
  SocketPair pair;
  std::jthread peer([&] {
    std::string buffer(bytes, '\0');
    while (recv(pair.in, buffer.data(), bytes, MSG_WAITALL) == static_cast<ssize_t>(bytes)) {
      if (send(pair.in, "k", 1, 0) != 1) return;
    }
  });
  const std::string data(bytes, 'v');
  char ack = 0;
  for (auto _ : state) {
    if (send(pair.out, data.data(), bytes, 0) != static_cast<ssize_t>(bytes) ||
        recv(pair.out, &ack, 1, MSG_WAITALL) != 1) {
      abort();
    }
  }
  shutdown(pair.out, SHUT_WR);
  peer.join();
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

// One record's 100 bytes to a reader thread that hands each arrival over as the consumer's does.
void LoopbackOne(benchmark::State& state) {
  SocketPair pair;
  Arrivals arrivals;
  std::jthread reader([&] {
    char buffer[100];
    while (recv(pair.in, buffer, sizeof buffer, MSG_WAITALL) == sizeof buffer) arrivals.Arrived();
  });
  const char record[100] = {};
  int64_t sent = 0;
  for (auto _ : state) {
    if (send(pair.out, record, sizeof record, 0) != sizeof record) abort();
    arrivals.WaitFor(++sent);
  }
  shutdown(pair.out, SHUT_WR);
  reader.join();
}

// A record's round trip on bare sockets, with the hand-offs of the way above: 100 bytes to a peer
// thread, which sends them back to a reader thread, which hands each arrival to the timing thread.
// As there, a round trip ends when the reader has the bytes, stamped on its thread. The median of
// kTimed is an iteration's time.
void LoopbackRoundTripMedian(benchmark::State& state) {
  SocketPair pair;
  Arrivals arrivals;
  std::jthread peer([&] {
    char buffer[100];
    while (recv(pair.in, buffer, sizeof buffer, MSG_WAITALL) == sizeof buffer) {
      if (send(pair.in, buffer, sizeof buffer, 0) != sizeof buffer) return;
    }
    shutdown(pair.in, SHUT_WR);
  });
  std::jthread reader([&] {
    char buffer[100];
    while (recv(pair.out, buffer, sizeof buffer, MSG_WAITALL) == sizeof buffer) {
      arrivals.ArrivedAt(std::chrono::steady_clock::now());
    }
  });
  const char record[100] = {};
  int64_t sent = 0;
  std::vector<double> seconds(kTimed);
  for (auto _ : state) {
    for (double& taken : seconds) {
      const auto start = std::chrono::steady_clock::now();
      if (send(pair.out, record, sizeof record, 0) != sizeof record) abort();
      arrivals.WaitFor(++sent);
      taken = std::chrono::duration<double>(arrivals.Last() - start).count();
    }
    state.SetIterationTime(Median(seconds));
  }
  shutdown(pair.out, SHUT_WR);
  peer.join();
  reader.join();
}

BENCHMARK_CAPTURE(Produce, 100, 100)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Produce, 1K, 1024)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ConsumeBacklog, 100, 100)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ConsumeBacklog, 1K, 1024)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LoopbackBatch, 100, 100)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LoopbackBatch, 1K, 1024)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(OneRecord)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(IdlePoll)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(FlushOne)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(LoopbackOne)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(OneRecordMedian)->Iterations(50)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(LoopbackRoundTripMedian)->Iterations(50)->UseManualTime()->Unit(benchmark::kMicrosecond);

const Comparison kComparisons[] = {
    {"a default producer's 100-byte records vs a bare socket", "Produce/100/real_time",
     "LoopbackBatch/100/real_time", 0},
    {"a default producer's 1 KiB records vs a bare socket", "Produce/1K/real_time",
     "LoopbackBatch/1K/real_time", 0},
    {"a backlog of 100-byte records consumed vs a bare socket", "ConsumeBacklog/100/real_time",
     "LoopbackBatch/100/real_time", 0},
    {"a backlog of 1 KiB records consumed vs a bare socket", "ConsumeBacklog/1K/real_time",
     "LoopbackBatch/1K/real_time", 0},
    {"one record from send to a waiting poll vs a bare socket", "OneRecord/real_time",
     "LoopbackOne/real_time", 0},
    {"one record's whole way vs its send and flush alone", "OneRecord/real_time",
     "FlushOne/real_time", 0},
    // At most one and a half round trips of the socket.
    {"one record from send to a waiting poll, median, vs a socket's round trip",
     "OneRecordMedian/iterations:50/manual_time",
     "LoopbackRoundTripMedian/iterations:50/manual_time", 1 / 1.5},
};

}  // namespace
}  // namespace vekt::fs
