// 128 KiB sequential reads through hdfsPread of a 1 GiB file offloaded whole, against the same
// bytes not offloaded; and the same reads of a file whose stripelets' container is down, so that
// the gateway serves every byte, against a loopback socket that moves those bytes in the same
// requests and replies. The container is down because its only node is dead, and no timed read
// passes through the test fixture.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vekt/hdfs.h>

#include <algorithm>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/support/compare.h"
#include "minicluster/control/control.pb.h"
#include "proto/ferrygateway.pb.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

using bench::Comparison;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kLargeFile = 1024 * kMiB;
constexpr uint64_t kGatewayFile = 64 * kMiB;
constexpr uint32_t kReadSize = 128 << 10;
const MiniCluster::Proc kGatewayRead(FERRYGatewayServerProgramId, ferrygateway::VcdDataReadProc);

// Bytes of which a quarter are random and the rest compress: blocks are stored compressed.
std::string Mixed(uint64_t size, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, 'a');
  for (size_t at = 0; at < size; at += 4) bytes[at] = static_cast<char>(random());
  return bytes;
}

// The containers that hold the tier's stripelets.
std::set<uint32_t> StripeletContainers(MiniCluster& cluster) {
  std::set<uint32_t> cids;
  for (const std::string& entry : cluster.List("/.tier")) {
    cids.insert(cluster.Stat("/.tier/" + entry).fid.cid());
  }
  return cids;
}

// Makes the volume "cold", whose tier is erasure-coded with a gateway of its own.
void MakeColdTier(MiniCluster& cluster) {
  cluster.CreateVolume("cold", "/cold");
  const MiniCluster::Node gateway = cluster.StartGateway("gateway");
  minicluster::VolumeTierRecord tier;
  GatewayInfo& info = *tier.mutable_gateway();
  info.set_gatewayid(static_cast<int64_t>(gateway.id));
  IPAddress& ip = *info.add_serveraddresses();
  ip.set_host(static_cast<int32_t>(gateway.ip));
  ip.set_port(gateway.port);
  info.set_port(gateway.port);
  tier.set_ectier(true);
  tier.set_stripedepthmb(1);
  cluster.SetVolumeTier("cold", tier);
}

void Offload(MiniCluster& cluster, const std::string& path, uint64_t size) {
  minicluster::OffloadCommand offload;
  auto& all = *offload.add_purge();
  all.set_offset(0);
  all.set_length(size);
  cluster.Offload(path, offload);
}

hdfsFile Open(hdfsFS fs, const char* path) {
  hdfsFile file = hdfsOpenFile(fs, path, O_RDONLY, 0, 0, 0);
  if (file == nullptr) throw std::runtime_error(path);
  return file;
}

// The node of a gateway cluster that alone holds the stripelets' containers, killed before the
// reads. The cluster's other containers stay on the first three servers.
constexpr const char* kStripeletServer = "fsrv4";

// Writes and offloads the gateway's file, then takes its stripelets' container down: moved to a
// node of its own, which is killed. Every read of the file is then served by the gateway. The
// stripelets lie below /.tier, here a volume of its own, so that the path to the file stays up.
void OffloadBehindDownContainer(MiniCluster& cluster, const std::string& bytes) {
  cluster.CreateVolume("stripelets", "/.tier");
  MakeColdTier(cluster);
  cluster.Put("/cold/gateway", bytes);
  Offload(cluster, "/cold/gateway", kGatewayFile);
  const std::set<uint32_t> stripelets = StripeletContainers(cluster);
  if (stripelets.empty()) throw std::runtime_error("no stripelets");
  for (const uint32_t cid : {cluster.Stat("/").fid.cid(), cluster.Stat("/cold").fid.cid(),
                             cluster.Stat("/cold/gateway").fid.cid()}) {
    if (stripelets.contains(cid))
      throw std::runtime_error("the file shares its stripelets' container");
    const std::vector<std::string> servers = cluster.ServersOf(cid);
    if (std::find(servers.begin(), servers.end(), kStripeletServer) != servers.end()) {
      cluster.Place(cid, {"fsrv1", "fsrv2", "fsrv3"});
    }
  }
  for (const uint32_t cid : stripelets) cluster.Place(cid, {kStripeletServer});
  cluster.Kill(kStripeletServer);
}

struct SequentialWorld {
  SequentialWorld() {
    MakeColdTier(unobserved);
    {
      const std::string bytes = Mixed(kLargeFile, 72);
      unobserved.Put("/cold/offloaded", bytes);
      unobserved.Put("/cold/resident", bytes);
    }
    Offload(unobserved, "/cold/offloaded", kLargeFile);
    const std::string gatewayBytes = Mixed(kGatewayFile, 73);
    OffloadBehindDownContainer(gatewayCluster, gatewayBytes);
    OffloadBehindDownContainer(counted, gatewayBytes);
    unobservedFs = hdfsConnect(unobserved.name().c_str(), 0);
    gatewayFs = hdfsConnect(gatewayCluster.name().c_str(), 0);
    countedFs = hdfsConnect(counted.name().c_str(), 0);
    offloaded = Open(unobservedFs, "/cold/offloaded");
    resident = Open(unobservedFs, "/cold/resident");
    throughGateway = Open(gatewayFs, "/cold/gateway");
    MeasureGatewayPattern(gatewayBytes);
  }

  // What the gateway's data reads of 128 KiB reads of the gateway file are on average: requests
  // per read and bytes per request, taken over 64 reads after the first (which fetches tokens), in
  // the observed twin of the gateway's cluster, made the same way. The reads that are timed, in
  // the unobserved cluster, must return the file's bytes with the stripelets' node dead.
  void MeasureGatewayPattern(const std::string& bytes) {
    hdfsFile twin = Open(countedFs, "/cold/gateway");
    std::string buffer(kReadSize, '\0');
    std::string twinBuffer(kReadSize, '\0');
    uint64_t sent = 0;
    counted.On(kGatewayRead).EditBytes([&sent](std::string&, std::string& data) {
      __atomic_add_fetch(&sent, data.size(), __ATOMIC_RELAXED);
    });
    constexpr int kReads = 64;
    for (int i = 0; i <= kReads; ++i) {
      if (i == 1) {
        counted.ClearCalls();
        __atomic_store_n(&sent, 0, __ATOMIC_RELAXED);
      }
      const tOffset at = static_cast<tOffset>(i) * kReadSize;
      if (hdfsPread(countedFs, twin, at, twinBuffer.data(), kReadSize) !=
              static_cast<tSize>(kReadSize) ||
          hdfsPread(gatewayFs, throughGateway, at, buffer.data(), kReadSize) !=
              static_cast<tSize>(kReadSize) ||
          std::string_view(bytes).substr(at, kReadSize) != buffer || twinBuffer != buffer) {
        throw std::runtime_error("gateway read");
      }
    }
    hdfsCloseFile(countedFs, twin);
    const size_t requests = counted.Count(kGatewayRead);
    if (requests < static_cast<size_t>(kReads))
      throw std::runtime_error("reads bypass the gateway");
    gatewayReadsPerRead = static_cast<double>(requests) / kReads;
    requestsPerRead = std::max<size_t>(1, (requests + kReads / 2) / kReads);
    bytesPerRequest = __atomic_load_n(&sent, __ATOMIC_RELAXED) / requests;
    counted.ClearRules();
  }

  // Clusters of their own names: the other benchmarks of the program keep theirs running. The
  // files read on both sides of one comparison share a cluster, and no timed read passes through
  // the fixture, a detour that no server makes.
  MiniCluster unobserved{{.name = "sequential-plain", .observe = false}};
  MiniCluster gatewayCluster{{.name = "sequential-gateway", .servers = 4, .observe = false}};
  MiniCluster counted{{.name = "sequential-counted", .servers = 4}};
  hdfsFS unobservedFs = nullptr;
  hdfsFS gatewayFs = nullptr;
  hdfsFS countedFs = nullptr;
  hdfsFile offloaded = nullptr;
  hdfsFile resident = nullptr;
  hdfsFile throughGateway = nullptr;
  double gatewayReadsPerRead = 0;
  size_t requestsPerRead = 0;
  size_t bytesPerRequest = 0;
};

SequentialWorld& TheSequentialWorld() {
  static SequentialWorld world;
  return world;
}

void ReadOnward(benchmark::State& state, hdfsFS fs, hdfsFile file, uint64_t size) {
  std::string buffer(kReadSize, '\0');
  uint64_t offset = 0;
  for (auto _ : state) {
    if (hdfsPread(fs, file, static_cast<tOffset>(offset), buffer.data(), kReadSize) !=
        static_cast<tSize>(kReadSize)) {
      state.SkipWithError("short read");
      break;
    }
    offset = (offset + kReadSize) % size;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReadSize));
}

void BM_OffloadedSequentialRead(benchmark::State& state) {
  SequentialWorld& world = TheSequentialWorld();
  ReadOnward(state, world.unobservedFs, world.offloaded, kLargeFile);
}
BENCHMARK(BM_OffloadedSequentialRead)->UseRealTime();

void BM_ResidentSequentialRead(benchmark::State& state) {
  SequentialWorld& world = TheSequentialWorld();
  ReadOnward(state, world.unobservedFs, world.resident, kLargeFile);
}
BENCHMARK(BM_ResidentSequentialRead)->UseRealTime();

void BM_GatewaySequentialRead(benchmark::State& state) {
  SequentialWorld& world = TheSequentialWorld();
  ReadOnward(state, world.gatewayFs, world.throughGateway, kGatewayFile);
  state.counters["gateway_reads"] = world.gatewayReadsPerRead;
}
BENCHMARK(BM_GatewaySequentialRead)->UseRealTime();

// A peer on a loopback socket that answers each request of `kRequestSize` bytes with `reply`
// bytes, as the gateway answers a data read.
class LoopbackPeer {
 public:
  static constexpr size_t kRequestSize = 256;

  explicit LoopbackPeer(size_t reply) : reply_(reply, 'g') {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(0x7f000001)}};
    socklen_t length = sizeof(address);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("listen");
    }
    client_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(client_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
      throw std::runtime_error("connect");
    }
    server_ = accept(listener, nullptr, nullptr);
    close(listener);
    const int on = 1;
    for (const int fd : {client_, server_}) {
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackPeer() {
    shutdown(client_, SHUT_RDWR);
    thread_.join();
    close(client_);
    close(server_);
  }

  // One request and its whole reply. False if the connection failed.
  bool RoundTrip(std::string& buffer) {
    const std::string request(kRequestSize, 'q');
    return Write(client_, request) && Read(client_, buffer, reply_.size());
  }

 private:
  static bool Write(int fd, const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  static bool Read(int fd, std::string& buffer, size_t size) {
    buffer.resize(std::max(buffer.size(), size));
    for (size_t at = 0; at < size;) {
      const ssize_t n = recv(fd, buffer.data() + at, size - at, 0);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  void Serve() {
    std::string request;
    while (Read(server_, request, kRequestSize) && Write(server_, reply_)) {
    }
  }

  const std::string reply_;
  int client_ = -1;
  int server_ = -1;
  std::thread thread_;
};

// The gateway's share of one 128 KiB read of the gateway file, on a bare socket: as many
// requests, each answered with as many bytes.
void BM_LoopbackGatewayPattern(benchmark::State& state) {
  SequentialWorld& world = TheSequentialWorld();
  LoopbackPeer peer(world.bytesPerRequest);
  std::string buffer;
  for (auto _ : state) {
    for (size_t i = 0; i < world.requestsPerRead; ++i) {
      if (!peer.RoundTrip(buffer)) {
        state.SkipWithError("socket");
        break;
      }
    }
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * world.requestsPerRead * world.bytesPerRequest));
  state.counters["requests"] = static_cast<double>(world.requestsPerRead);
  state.counters["reply"] = static_cast<double>(world.bytesPerRequest);
}
BENCHMARK(BM_LoopbackGatewayPattern)->UseRealTime();

const Comparison kOffloaded("128 KiB sequential reads of 1 GiB, offloaded vs not",
                            "BM_OffloadedSequentialRead/real_time",
                            "BM_ResidentSequentialRead/real_time", 1 / 1.3);
const Comparison kThroughGateway("128 KiB reads served by the gateway vs a loopback socket",
                                 "BM_GatewaySequentialRead/real_time",
                                 "BM_LoopbackGatewayPattern/real_time", 1 / 1.5);

}  // namespace
}  // namespace vekt::fs
