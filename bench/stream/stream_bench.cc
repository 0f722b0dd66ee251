// Streams through the mini cluster: cached stream opens against a guarded map, and message fetches
// against a bare loopback socket moving the same bytes in the same run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/iov_array.h"
#include "bench/support/compare.h"
#include "client/vek_client.h"
#include "cluster/containers/cid_cache.h"
#include "format/stream/keys.h"
#include "minicluster/fixture/mini_cluster.h"
#include "minicluster/model/cells.h"
#include "proto/dbserver.pb.h"
#include "proto/runnelserver.pb.h"
#include "stream/client/runnel_client.h"
#include "stream/client/stream_clusters.h"
#include "stream/client/stream_info.h"
#include "stream/service/stream_service.h"

namespace vekt::fs {
namespace {

using bench::Comparison;

// Members are built in the order declared: the cluster first, then err, then the client that is
// given err's address. Were err declared after client, its own initializer would put -1 back over
// whatever the client's constructor had stored.
struct World {
  World() {
    cluster.CreateTable("/s", {.families = {{1, "default"}, {2, "topicMeta"}}, .stream = true});
    // err starts at -1, so only a stored 0 counts as success. The handle in held is not given back
    // by this struct, so the opens and closes measured later work on a stream that already has a
    // holder.
    if (err != 0 || client.OpenStreamAndCache("/s", &held) != 0) {
      throw std::runtime_error("no stream");
    }
  }

  // Secure, so that a table's rows travel sealed when the table asks for it. The first cluster of
  // the process is the streams' default for good, so every benchmark uses this one.
  MiniCluster cluster{{.secure = true, .observe = false}};
  int err = -1;
  RunnelClient client{nullptr, &err, RunnelMagic::kAdmin};
  RunnelStreamInfo* held = nullptr;  // keeps the stream cached
};

// Built on the first call, which C++ makes safe when several benchmark threads arrive together. If
// the constructor throws, the next call tries again.
World& TheWorld() {
  static World world;
  return world;
}

void BM_CachedOpenAndClose(benchmark::State& state) {
  World& world = TheWorld();
  const std::string name = "/s";
  // Placed after TheWorld() so that building the cluster on first use does not count as
  // allocations of the loop.
  bench::CountAllocations count(state);
  for (auto _ : state) {
    RunnelStreamInfo* sinfo = nullptr;
    if (world.client.OpenStreamAndCache(name, &sinfo) != 0) state.SkipWithError("no stream");
    world.client.CloseStream(sinfo, 0);
  }
}
BENCHMARK(BM_CachedOpenAndClose)->Threads(1)->Threads(8);

// The least that a cache of counted handles by name can do.
void BM_GuardedMapLookup(benchmark::State& state) {
  static std::mutex mutex;
  // The count starts at 1, as if one holder stayed for good, so the add and subtract pairs below
  // never bring it to zero.
  static std::unordered_map<std::string, std::atomic<int>*> map = {{"/s", new std::atomic<int>(1)}};
  const std::string name = "/s";
  for (auto _ : state) {
    std::atomic<int>* count = nullptr;
    {
      // The lock covers both the lookup and the increment, while the decrement below needs only
      // the atomic.
      std::lock_guard lock(mutex);
      count = map.find(name)->second;
      count->fetch_add(1);
    }
    benchmark::DoNotOptimize(count->fetch_sub(1));
  }
}
BENCHMARK(BM_GuardedMapLookup)->Threads(1)->Threads(8);

constexpr size_t kRowBytes = 1 << 20;
constexpr int kRows = 50;

// The bytes are copied out before ReleaseMem, because the view refers to memory that the key gives
// up there.
std::string Key(StringRef key) {
  std::string copy(key.view());
  key.ReleaseMem();
  return copy;
}

// 50 rows of 1 MiB of one partition, in a stream whose rows travel sealed or in the clear.
struct FetchStream {
  FetchStream(MiniCluster& cluster, bool sealed) {
    RunnelKeyFormat keys;
    const minicluster::TabletRecord tablet = cluster.CreateTable(
        sealed ? "/sealed" : "/plain",
        {.families = {{1, "default"}, {2, "topicMeta"}}, .wireSecure = sealed, .stream = true})[0];
    std::string payload(kRowBytes, '\0');
    // The multiplication comes before the shift, and the cast keeps the low 8 bits of the result:
    // i = 1 gives 0x9E, and i = 2 gives 0x13C, stored as 0x3C. The payload therefore varies from
    // byte to byte.
    for (size_t i = 0; i < payload.size(); ++i)
      payload[i] = static_cast<char>(i * 2654435761u >> 24);
    // Sequence numbers run from 0 to 49 and the cell times from 1 to 50. Topic and partition
    // arguments stay the same, and must match those of the scan keys below.
    for (int64_t seq = 0; seq < kRows; ++seq) {
      minicluster::RowRecord row;
      row.set_key(Key(keys.EncodeMsgKey("t", 1, 1, seq, false)));
      minicluster::FamilyCells cells;
      cells.columns.push_back({"", {{.time = 1 + seq, .payload = payload}}});
      minicluster::StoredFamily& family = *row.add_families();
      family.set_id(1);
      family.set_cells(minicluster::WriteCells(cells));
      cluster.PutRow(tablet.table(), row);
    }
    ScanRequest& scan = *request.add_requests();
    *scan.mutable_tablet() = tablet.fid();
    // The scan starts at the key of the first row stored, sequence 0. Its end key is encoded
    // without a sequence number, so it does not depend on kRows.
    scan.set_startkey(Key(keys.EncodeMsgKey("t", 1, 1, 0, false)));
    scan.set_endkey(Key(keys.EncodeMsgKey("t", 1, 1)));
    VekClient& vek = *stream_clusters::GetDefaultVekClient();
    int serverId = 0;
    int err = 0;
    // The binding is looked up once here and reused by each fetch, which keeps the lookup out of
    // the measured time.
    binding = vek.GetCidCache().GetBinding(tablet.fid().cid(), false, &serverId, &err, false);
    (void)vek.AddCredentials(request.mutable_creds());
  }

  MessageFetchRequest request;
  RpcBinding* binding = nullptr;
};

// The library may call this function several times while it settles on an iteration count. The
// static slots, 0 for plain and 1 for sealed, keep the 50 rows from being written again each time.
// They have no lock, which suffices because both captures run on a single thread.
void Fetch(benchmark::State& state, bool sealed) {
  static FetchStream* streams[2] = {};
  FetchStream*& world = streams[sealed];
  if (world == nullptr) world = new FetchStream(TheWorld().cluster, sealed);  // for the process
  size_t bytes = 0;
  for (auto _ : state) {
    MessageFetchResponse reply;
    IovArray iovs(true);
    if (StreamService::RunnelMessageFetchRPC(world->binding, &world->request, &reply, &iovs) != 0) {
      state.SkipWithError("the fetch failed");
      break;
    }
    // Counts the bytes that actually arrived in the iovs instead of assuming 50 MiB, so a short
    // reply lowers the reported rate.
    for (int i = 0; i < iovs.niovs(); ++i) bytes += iovs.iov(i)->iov_len;
    // A reply without rows is reported as an error, which keeps the run out of the comparisons and
    // makes the program exit with a failure.
    if (iovs.niovs() == 0) {
      state.SkipWithError("the fetch found no rows");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
// UseRealTime also appends "/real_time" to the benchmark's name, and the comparisons below must
// spell that suffix out.
BENCHMARK_CAPTURE(Fetch, plain, false)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Fetch, sealed, true)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same bytes one way over a loopback socket, in pieces of a row.
void Loopback(benchmark::State& state) {
  sockaddr_in address = {AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}};
  auto* const generic = reinterpret_cast<sockaddr*>(&address);
  socklen_t size = sizeof(address);
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  const int out = socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel choose a port; getsockname then writes it into address, which connect
  // reads, so the order matters. The connect completes before accept is called because the listen
  // backlog holds the connection, so one thread can do both.
  if (bind(listener, generic, size) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, generic, &size) != 0 || connect(out, generic, size) != 0) {
    abort();
  }
  const int in = accept(listener, nullptr, nullptr);
  close(listener);
  const std::string data(kRowBytes, 'x');
  std::thread receiver([&] {
    std::string buffer(kRowBytes, '\0');
    // MSG_WAITALL gathers a full row per call. The loop ends when recv returns 0, after the sender
    // has shut down its side.
    while (recv(in, buffer.data(), buffer.size(), MSG_WAITALL) > 0) {
    }
  });
  for (auto _ : state) {
    for (int i = 0; i < kRows; ++i) {
      if (send(out, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size())) abort();
    }
  }
  // Must come before the join: without the end of stream, the receiver would wait in recv forever.
  // The socket it reads from is closed only once it has finished.
  shutdown(out, SHUT_WR);
  receiver.join();
  close(in);
  close(out);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRows * kRowBytes);
}
BENCHMARK(Loopback)->UseRealTime()->Unit(benchmark::kMillisecond);

// Both sides report bytes per second, so 0.8 asks for four fifths of the socket's rate: 4000 MB/s
// against 5000.
const Comparison kFetchPlain("fetch of 50 MiB vs a bare socket", "Fetch/plain/real_time",
                             "Loopback/real_time", 0.8);
const Comparison kFetchSealed("sealed fetch of 50 MiB vs a bare socket", "Fetch/sealed/real_time",
                              "Loopback/real_time", 0.5);

const Comparison kOpen("cached open and close vs a guarded map", "BM_CachedOpenAndClose/threads:1",
                       "BM_GuardedMapLookup/threads:1", 1 / 1.5);

}  // namespace
}  // namespace vekt::fs
