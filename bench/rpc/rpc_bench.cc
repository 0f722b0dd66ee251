// Calls between two processes on loopback, against a blocking socket that moves the same payload.

#include <netinet/tcp.h>

#include <deque>
#include <string>
#include <vector>

#include "base/check.h"
#include "base/sync_wrapper.h"
#include "bench/rpc/protocol.h"
#include "bench/support/compare.h"
#include "proto/security.pb.h"
#include "rpc/binding/binding.h"
#include "rpc/front/rpc_thr.h"
#include "rpc/net/socket_address.h"
#include "security/security.h"
#include "tests/rpc/echo/echo_peer.h"
#include "tests/rpc/echo/echo_program.h"
#include "tests/support/sandbox/paths.h"

namespace vekt::bench {
namespace {

using namespace vekt::fs;

// Runs for each Peer but acts once per process: a second Peer finds the RPC threads running and
// returns. The cluster is therefore joined even when the first Peer is a plain one, so that a
// later secure one finds its ticket in place.
void StartClient() {
  if (RpcThr::numRpcThrServers() != 0) return;
  VEKT_CHECK(RpcThr::Initialize(1, {.forceDisableVmSplice = true, .isClient = true}) > 0);
  JoinSecureCluster(/*withServerKey=*/true);
  Security* security = Security::GetSecurityInstance();
  TicketAndKey ticket;
  // The client holds the server key too, so it makes its own ticket and then stores it under the
  // cluster's name for the secure binding to use.
  VEKT_CHECK(security->GenerateTicketAndKey(ServerKey, {"ada", 1000, {1000}},
                                            {Security::MAX_EXPIRY_TIME}, {}, &ticket) == 0);
  VEKT_CHECK(security->SetTicketAndKey(ServerKey, kSecureCluster, ticket) == 0);
}

struct Peer {
  explicit Peer(bool secure = false) : process(CommandLine(secure)) {
    StartClient();
    // Lines are read in the order the peer prints them, RPC port first and bare port second. Each
    // read also waits for the peer, which prints only once both listeners are up.
    const auto rpcPort = static_cast<uint16_t>(std::stoi(process.ReadLine()));
    binding = BindToPort(rpcPort, 0, secure ? kSecureCluster : nullptr);
    barePort = static_cast<uint16_t>(std::stoi(process.ReadLine()));
    // Two bytes are left for the protobuf framing: with a field number below 16, one byte of tag
    // and one of length (98 fits in one) make 98 + 2 = 100 bytes, the size of the bare socket's
    // message.
    request.set_key(std::string(kSmallSize - 2, 'x'));
    Key reply;
    // One call up front proves that the peer answers and keeps the cost of a first call out of the
    // timings.
    VEKT_CHECK(RpcThr::SendRequest(binding, kEchoProgram, kSmall, &request, &reply) == 0);
  }

  static std::vector<std::string> CommandLine(bool secure) {
    std::vector<std::string> argv = {test::BuildDir() + "/bin/rpc_bench_peer"};
    if (secure) argv.push_back("secure");
    return argv;
  }

  // One process of each kind serves all the benchmarks.
  static Peer& Get(bool secure = false) {
    // Indexed by the flag: 0 is the plain peer, 1 the secure one. They are started on first use
    // and never deleted, so references to them hold until the process ends.
    static Peer* peers[2];
    if (peers[secure] == nullptr) peers[secure] = new Peer(secure);
    return *peers[secure];
  }

  test::Subprocess process;
  RpcBinding* binding;
  uint16_t barePort;
  Key request;
};

void Report(benchmark::State& state, Procedure procedure) {
  state.SetItemsProcessed(state.iterations());
  // Only the 128 KiB of bulk data count as bytes; the small message that goes with them is left
  // out for both sides alike.
  if (procedure != kSmall) state.SetBytesProcessed(state.iterations() * kBulkSize);
}

void Bare(benchmark::State& state, Procedure procedure) {
  const UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const SocketAddress address(IpAddr::FromIpv4(INADDR_LOOPBACK), Peer::Get().barePort);
  const int on = 1;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  // The peer serves one bare connection at a time, so this one must be closed before the next run
  // can be answered.
  VEKT_CHECK(connect(fd.get(), address.get(), address.size()) == 0);
  // Filling the buffer with the procedure sets the first byte, which the peer looks at. Replies
  // are received over the same buffer, but the peer echoes the small message, so that byte is
  // still right for the next round.
  std::vector<uint8_t> buffer(kSmallSize + kBulkSize, procedure);
  // kSmall moves 100 bytes each way, kBulkRequest 131172 out and 100 back, kBulkReply 100 out and
  // 131172 back.
  const size_t out = procedure == kBulkRequest ? buffer.size() : kSmallSize;
  const size_t in = procedure == kBulkReply ? buffer.size() : kSmallSize;
  for (auto _ : state) {
    VEKT_CHECK(SendAll(fd.get(), buffer.data(), out) && ReceiveAll(fd.get(), buffer.data(), in));
  }
  Report(state, procedure);
}

void Sync(benchmark::State& state, Procedure procedure, bool secure) {
  const Peer& peer = Peer::Get(secure);
  std::vector<char> buffer(kBulkSize, 'd');
  iovec data = {buffer.data(), buffer.size()};
  // Room for reply data is offered on each call, though the peer fills it only for kBulkReply. A
  // bulk request sends from the same buffer.
  SendOptions options = {.replyData = {&data, 1}};
  if (procedure == kBulkRequest) options.requestData = {&data, 1};
  Key reply;
  // Declared after the buffers and options, so that setting them up is outside its scope.
  const CountAllocations allocations(state);
  for (auto _ : state) {
    VEKT_CHECK(RpcThr::SendRequest(peer.binding, kEchoProgram, procedure, &peer.request, &reply,
                                   options) == 0);
  }
  Report(state, procedure);
}

// Keeps a number of calls in flight: each completion, on the RPC thread, starts the next call.
class Pipeline {
 public:
  Pipeline(const Peer& peer, int depth) : peer_(peer), calls_(depth) {}

  void Run(int64_t count) {
    // With a depth of 10 and a count of 20, the first 10 starts leave toStart_ at 10 and the first
    // 10 completions use that up. Completions 11 to 19 find nothing left to start, and the 20th
    // brings toFinish_ to 0 and signals.
    toStart_ = toFinish_ = count;
    // The first calls start on the RPC thread, where completions run too, so the counters need no
    // lock.
    OnRpcThread(0, [this] {
      for (Call& call : calls_) {
        call.pipeline = this;
        Start(&call);
      }
    });
    // Returns after the last completion, when no call is in flight, so the pipeline can be run
    // again or destroyed.
    VEKT_CHECK(done_.Wait() == 0);
  }

 private:
  struct Call {
    Pipeline* pipeline;
    Key reply;
    RpcWorkArea wa;
  };

  void Start(Call* call) {
    // The counter may drop below zero, once for each slot that finds no work; the next Run sets it
    // anew.
    if (toStart_-- <= 0) return;
    peer_.binding->SendRequest(kEchoProgram, kSmall, &peer_.request, 0, nullptr, 300, &call->reply,
                               Finished, call, &call->wa);
  }

  static void Finished(void* arg, int err) {
    auto* call = static_cast<Call*>(arg);
    Pipeline& pipeline = *call->pipeline;
    VEKT_CHECK(err == 0);
    // The last completion must not touch the pipeline after signalling: the waiting thread may
    // already be starting another Run or destroying it.
    if (--pipeline.toFinish_ == 0) return pipeline.done_.Signal(0);
    pipeline.Start(call);
  }

  const Peer& peer_;
  // Sized once by the constructor, as requests in flight hold pointers to these elements.
  std::deque<Call> calls_;
  int64_t toStart_ = 0;
  int64_t toFinish_ = 0;
  SyncWrapper done_;
};

void InFlight(benchmark::State& state, int depth, bool secure) {
  // The timed loop makes a single Run of max_iterations calls, so handing over to the RPC thread
  // and waiting for it are paid once, not per call.
  Pipeline pipeline(Peer::Get(secure), depth);
  pipeline.Run(2 * depth);  // Both sides touch their memory first.
  while (state.KeepRunningBatch(state.max_iterations)) pipeline.Run(state.max_iterations);
  Report(state, kSmall);
}

// Much of the work is done by other threads and the peer process, which the caller's CPU time
// would miss, hence real time. It also adds "/real_time" to the names that kComparisons has to
// match.
BENCHMARK_CAPTURE(Bare, small, kSmall)->UseRealTime();
BENCHMARK_CAPTURE(Sync, small, kSmall, false)->UseRealTime();
BENCHMARK_CAPTURE(Sync, secure, kSmall, true)->UseRealTime();
BENCHMARK_CAPTURE(InFlight, 1, 1, false)->UseRealTime();
BENCHMARK_CAPTURE(InFlight, 10, 10, false)->UseRealTime();
BENCHMARK_CAPTURE(InFlight, 64, 64, false)->UseRealTime();
BENCHMARK_CAPTURE(InFlight, 10000, 10000, false)->UseRealTime();
BENCHMARK_CAPTURE(InFlight, secure64, 64, true)->UseRealTime();
BENCHMARK_CAPTURE(Bare, bulk_reply, kBulkReply)->UseRealTime();
BENCHMARK_CAPTURE(Sync, bulk_reply, kBulkReply, false)->UseRealTime();
BENCHMARK_CAPTURE(Bare, bulk_request, kBulkRequest)->UseRealTime();
BENCHMARK_CAPTURE(Sync, bulk_request, kBulkRequest, false)->UseRealTime();

// Each row pairs two registered names, spelled as the library reports them: function, capture
// name, suffix. A final 0 sets no target.
const Comparison kComparisons[] = {
    {"rpc: synchronous call vs bare socket", "Sync/small/real_time", "Bare/small/real_time", 0.5},
    {"rpc: one call in flight, not crossing threads, vs bare socket", "InFlight/1/real_time",
     "Bare/small/real_time", 0},
    {"rpc: 64 calls in flight vs bare socket", "InFlight/64/real_time", "Bare/small/real_time", 4},
    {"rpc: 128 KiB replies vs bare socket", "Sync/bulk_reply/real_time",
     "Bare/bulk_reply/real_time", 0.5},
    {"rpc: 128 KiB requests vs bare socket", "Sync/bulk_request/real_time",
     "Bare/bulk_request/real_time", 0},
    {"rpc: secure call vs plain", "Sync/secure/real_time", "Sync/small/real_time", 0.8},
    {"rpc: 64 secure calls in flight vs plain", "InFlight/secure64/real_time",
     "InFlight/64/real_time", 0},
    {"rpc: 10000 calls in flight vs 10", "InFlight/10000/real_time", "InFlight/10/real_time", 0},
};

}  // namespace
}  // namespace vekt::bench
