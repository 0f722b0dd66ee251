// What serving a call adds to merely carrying it, and so to every benchmark of the client.
#include "bench/support/compare.h"
#include "minicluster/fixture/mini_cluster.h"
#include "rpc/binding/binding.h"
#include "rpc/front/rpc_thr.h"
#include "security/security.h"

namespace vekt::fs {
namespace {

constexpr uint32_t kBlock = 8192;
// A multiple of kBlock, so a write is described by exactly 16 blocks, and a divisor of kFileSize,
// so that offsets wrap to 0 evenly.
constexpr uint32_t kTransfer = 128 << 10;
constexpr uint32_t kFileSize = 32 << 20;

// Brings up a cluster of one server and a direct binding to it. The security option is set and
// parsing declared done before the RPC layer is initialised for the same cluster name. A failed
// step aborts, since nothing could be measured.
struct Target {
  Target() {
    Security& security = *Security::GetSecurityInstance();
    if (security.SetClusterOption(cluster.name().c_str(), "secure", "false") != 0) abort();
    security.SetParsingDone();
    if (RpcThr::InitializeIndex(0, {.clusterName = cluster.name().c_str()}) < 0) abort();
    RpcBindingRequest request;
    request.add_ip()->set_host(static_cast<int32_t>(cluster.NodeNamed("fsrv1").ip));
    request.set_port(cluster.NodeNamed("fsrv1").port);
    request.set_clustername(cluster.name());
    binding = RpcBinding::GetBindingTo(&request);

    SetattrMsg unchunked;
    unchunked.set_chunksize(0);
    // The file is filled to its full size, so a read at any offset that Measure picks finds data.
    file = cluster.Put("/file", std::string(kFileSize, '\0'), unchunked);
  }

  MiniCluster cluster{{.servers = 1, .observe = false}};
  RpcBinding* binding;
  FidMsg file;
};

Target& TheTarget() {
  static Target target;
  return target;
}

// The baselines make the same calls for a fid of no container, which is refused at once.
template <typename Reply, typename Request>
void Measure(benchmark::State& state, bool served, FSProg proc, Request& request, FidMsg& fid,
             const SendOptions& options = {}) {
  // The fid is a reference into the request itself, so this fills in the message. For the refused
  // calls it stays empty.
  if (served) fid = TheTarget().file;
  request.mutable_creds()->set_uid(0);
  Reply reply;
  for (auto _ : state) {
    // Only requests with an offset move through the file. The first pass uses 131072, and the
    // 256th wraps to 0.
    if constexpr (requires { request.offset(); }) {
      request.set_offset((request.offset() + kTransfer) % kFileSize);
    }
    const int err = RpcThr::SendRequest(TheTarget().binding, FileServerProgramId, proc, &request,
                                        &reply, options);
    // A refused call must still make the trip: err has to be 0 and only the reply's status may
    // show the refusal. Otherwise the baseline would not time a full exchange.
    if (err != 0 || (reply.status() == 0) != served) return state.SkipWithError("wrong outcome");
  }
  if constexpr (requires { request.count(); }) {
    state.SetBytesProcessed(state.iterations() * request.count());
  }
}

void Getattr(benchmark::State& state, bool served) {
  // Builds the cluster before timing starts. The refused case would otherwise first reach it
  // inside the timed loop.
  TheTarget();
  GetattrRequest request;
  Measure<GetattrResponse>(state, served, GetattrProc, request, *request.mutable_node());
}

void Write(benchmark::State& state, bool served) {
  TheTarget();
  WriteFileRequest request;
  request.set_count(kTransfer);
  request.set_isremote(true);
  // No checksum is set on the 16 entries, which agrees with data whose checksum is 0.
  for (uint32_t i = 0; i < kTransfer / kBlock; ++i) request.add_blockinfo()->set_length(kBlock);
  std::string data(kTransfer, 'x');  // An even number of equal words has checksum 0.
  // The iovec only points at data, which must therefore live until Measure returns.
  const iovec buffer = {data.data(), data.size()};
  Measure<WriteFileResponse>(state, served, FileWriteMCProc, request, *request.mutable_fid(),
                             {.requestData = {&buffer, 1}});
}

void Read(benchmark::State& state) {
  TheTarget();
  ReadFileRequest request;
  request.set_count(kTransfer);
  request.set_isremote(true);
  std::string data(kTransfer, '\0');
  iovec buffer = {data.data(), data.size()};
  Measure<ReadFileResponse>(state, true, FileReadMCProc, request, *request.mutable_fid(),
                            {.replyData = {&buffer, 1}});
}

BENCHMARK_CAPTURE(Getattr, served, true)->UseRealTime();
BENCHMARK_CAPTURE(Getattr, refused, false)->UseRealTime();
BENCHMARK_CAPTURE(Write, served, true)->UseRealTime();
BENCHMARK_CAPTURE(Write, refused, false)->UseRealTime();
BENCHMARK(Read)->UseRealTime();

// The read is set against the refused write because that carries the same 128 KiB, though in the
// other direction.
const bench::Comparison kComparisons[] = {
    {"mini cluster getattr vs a refused call", "Getattr/served/real_time",
     "Getattr/refused/real_time", 0},
    {"mini cluster 128 KiB write vs the transfer alone", "Write/served/real_time",
     "Write/refused/real_time", 0},
    {"mini cluster 128 KiB read vs the transfer alone", "Read/real_time", "Write/refused/real_time",
     0},
};

}  // namespace
}  // namespace vekt::fs
