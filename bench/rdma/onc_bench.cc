// ONC RPC over RDMA on the software verbs layer, served by the RPC server through the hook table:
// NULL calls against the same calls over TCP loopback, a 1 MiB READ whose data goes through a
// write chunk against a raw RDMA write of 1 MiB on the layer, and the process's CPU while one ONC
// connection is idle against its CPU once the connection has closed.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/check.h"
#include "bench/support/compare.h"
#include "dispatch/dispatch.h"
#include "rdma/endpoint/request.h"
#include "rdma/hooks/server_helper.h"
#include "rdma/server/rdma_server.h"
#include "rdma/setup/connect_steps.h"
#include "rdma/verbs/verbs_table.h"
#include "rpc/binding/binding.h"
#include "rpc/binding/work_area.h"
#include "rpc/onc/onc_service.h"
#include "rpc/server/call_context.h"
#include "rpc/server/program.h"
#include "rpc/server/server.h"
#include "tests/support/sandbox/paths.h"
#include "tests/support/sandbox/sandbox.h"
#include "tests/support/soft_verbs/soft_verbs.h"

namespace vekt::fs {
namespace {

using bench::Comparison;

constexpr uint32_t kDeviceIp = 0x0a010203;  // 10.1.2.3, on lo:1 of the private namespace.
constexpr uint16_t kOncRdmaPort = 20060;
constexpr uint16_t kRawPort = 20061;
constexpr uint32_t kNfs = 100003, kNull = 0, kRead = 6;
constexpr size_t kMiB = 1 << 20;
constexpr size_t kInline = 4096;
constexpr int kReceives = 4;
constexpr int kAccess = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ | IBV_ACCESS_REMOTE_WRITE;

void Put(std::string* out, uint32_t value) {
  const uint32_t wire = htonl(value);
  out->append(reinterpret_cast<const char*>(&wire), 4);
}

uint32_t Word(const void* at) {
  uint32_t wire;
  memcpy(&wire, at, 4);
  return ntohl(wire);
}

// The ONC call message: the call header with AUTH_NONE, then the arguments.
std::string OncCall(uint32_t xid, uint32_t procedure, const std::string& args) {
  std::string out;
  for (uint32_t word : {xid, 0u, 2u, kNfs, 3u, procedure, 0u, 0u, 0u, 0u}) Put(&out, word);
  return out + args;
}

// NULL, and READ of a count of bytes: inline over TCP, as the reply's data over RDMA, where the
// placement puts it into the client's write chunk.
class NfsStandIn final : public RpcProgram {
 public:
  NfsStandIn() : RpcProgram(kNfs), data_(static_cast<uint8_t*>(aligned_alloc(4096, kMiB))) {
    memset(data_, 5, kMiB);
  }

  uint8_t* memory() { return data_; }

  void RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t procedure, uint32_t length,
                      void* message) override {
    auto* call = new Call{binding, ctx};
    const auto* bytes = static_cast<const uint8_t*>(message);
    std::string header;
    for (uint32_t word : {Word(bytes), 1u, 0u, 0u, 0u, 0u}) Put(&header, word);
    uint32_t count = 0;
    if (procedure == kRead && length >= 44) {
      count = std::min<uint32_t>(Word(bytes + 40), kMiB);
      for (uint32_t word : {0u, count, count}) Put(&header, word);
    }
    if (binding->isRdmaOnc_) {
      // Behind the room for the transport's header, in the call's reply buffer.
      auto* buffer = static_cast<uint8_t*>(ctx->replyBuf);
      memcpy(buffer + ctx->rdmaHeaderSize, header.data(), header.size());
      call->iov[0] = {buffer, ctx->rdmaHeaderSize + header.size()};
      call->iov[1] = {data_, count};
    } else {
      call->reply.clear();
      Put(&call->reply, static_cast<uint32_t>(header.size() + count) | 0x80000000u);
      call->reply += header;
      call->reply.append(reinterpret_cast<const char*>(data_), count);
      call->iov[0] = {call->reply.data(), call->reply.size()};
      call->iov[1] = {};
    }
    binding->SendONCReply(ctx, count != 0 && binding->isRdmaOnc_ ? 2 : 1, call->iov, Sent, call,
                          &call->wa);
  }

 private:
  struct Call {
    RpcBinding* binding;
    RpcCallContext* ctx;
    iovec iov[2] = {};
    std::string reply;
    RpcWorkArea wa;
  };

  static void Sent(void* call, int) { delete static_cast<Call*>(call); }

  uint8_t* data_;
};

int NextEvent(rdma_event_channel* channel) {
  pollfd wait{channel->fd, POLLIN, 0};
  VEKT_CHECK(poll(&wait, 1, 20000) == 1);
  rdma_cm_event* event = nullptr;
  VEKT_CHECK(_rdma_get_cm_event(channel, &event) == 0);
  const int type = event->event;
  _rdma_ack_cm_event(event);
  return type;
}

// One connection of the layer from our own event channel, completion queue and memory.
struct Client {
  explicit Client(uint16_t port) {
    channel = _rdma_create_event_channel();
    VEKT_CHECK(_rdma_create_id(channel, &id, nullptr, RDMA_PS_TCP) == 0);
    sockaddr_in to = InitSockAddr(kDeviceIp, port);
    VEKT_CHECK(_rdma_resolve_addr(id, nullptr, reinterpret_cast<sockaddr*>(&to), 1000) == 0);
    VEKT_CHECK(NextEvent(channel) == RDMA_CM_EVENT_ADDR_RESOLVED);
    VEKT_CHECK(_rdma_resolve_route(id, 1000) == 0);
    VEKT_CHECK(NextEvent(channel) == RDMA_CM_EVENT_ROUTE_RESOLVED);
    cq = _ibv_create_cq(id->verbs, 64, nullptr, nullptr, 0);
    ibv_qp_init_attr attr{};
    attr.send_cq = attr.recv_cq = cq;
    attr.qp_type = IBV_QPT_RC;
    attr.cap.max_send_wr = attr.cap.max_recv_wr = 16;
    attr.cap.max_send_sge = attr.cap.max_recv_sge = 2;
    VEKT_CHECK(_rdma_create_qp(id, id->pd, &attr) == 0);
    memory = static_cast<uint8_t*>(aligned_alloc(4096, kMiB));
    memoryMr = _ibv_reg_mr(id->pd, memory, kMiB, kAccess);
    buffersMr = _ibv_reg_mr(id->pd, buffers, sizeof(buffers), IBV_ACCESS_LOCAL_WRITE);
    for (int i = 0; i < kReceives; i++) PostReceive(i);
    rdma_conn_param param{};
    param.responder_resources = param.initiator_depth = 1;
    VEKT_CHECK(_rdma_connect(id, &param) == 0);
    VEKT_CHECK(NextEvent(channel) == RDMA_CM_EVENT_ESTABLISHED);
  }
  ~Client() {
    _rdma_disconnect(id);
    _rdma_destroy_qp(id);
    _rdma_destroy_id(id);
    _ibv_dereg_mr(memoryMr);
    _ibv_dereg_mr(buffersMr);
    _ibv_destroy_cq(cq);
    _rdma_destroy_event_channel(channel);
    free(memory);
  }

  void PostReceive(int slot) {
    ibv_sge sge{reinterpret_cast<uintptr_t>(buffers[slot]), kInline, buffersMr->lkey};
    ibv_recv_wr wr{};
    wr.wr_id = static_cast<uint64_t>(slot);
    wr.sg_list = &sge;
    wr.num_sge = 1;
    ibv_recv_wr* bad = nullptr;
    VEKT_CHECK(ibv_post_recv(id->qp, &wr, &bad) == 0);
  }

  // Posts one request and waits, spinning, for its completion and, if asked, a receive: the
  // length received.
  uint32_t Run(ibv_send_wr* wr, bool replied) {
    ibv_send_wr* bad = nullptr;
    VEKT_CHECK(ibv_post_send(id->qp, wr, &bad) == 0);
    bool sent = false, received = !replied;
    uint32_t length = 0;
    ibv_wc wc;
    while (!sent || !received) {
      if (ibv_poll_cq(cq, 1, &wc) != 1) {
        std::this_thread::yield();
        continue;
      }
      VEKT_CHECK(wc.status == IBV_WC_SUCCESS);
      if (wc.opcode == IBV_WC_RECV) {
        length = wc.byte_len;
        PostReceive(static_cast<int>(wc.wr_id));
        received = true;
      } else {
        sent = true;
      }
    }
    return length;
  }

  // Sends an ONC call with its transport header and returns the length of the reply.
  uint32_t Call(const std::string& message) {
    memcpy(buffers[kReceives], message.data(), message.size());
    ibv_sge sge{reinterpret_cast<uintptr_t>(buffers[kReceives]),
                static_cast<uint32_t>(message.size()), buffersMr->lkey};
    ibv_send_wr wr{};
    wr.wr_id = kReceives;
    wr.sg_list = &sge;
    wr.num_sge = 1;
    wr.opcode = IBV_WR_SEND;
    wr.send_flags = IBV_SEND_SIGNALED;
    return Run(&wr, /*replied=*/true);
  }

  rdma_event_channel* channel = nullptr;
  rdma_cm_id* id = nullptr;
  ibv_cq* cq = nullptr;
  uint8_t* memory = nullptr;
  ibv_mr* memoryMr = nullptr;
  ibv_mr* buffersMr = nullptr;
  uint8_t buffers[kReceives + 1][kInline] = {};
};

// RFC 8166 headers of version 1: a call without chunks, and one whose reply data may go into a
// write chunk of one segment.
std::string Header(uint32_t xid, const Client* writeChunk = nullptr, uint32_t length = 0) {
  std::string out;
  for (uint32_t word : {xid, 1u, static_cast<uint32_t>(kReceives), 0u, 0u}) Put(&out, word);
  if (writeChunk != nullptr) {
    const auto at = reinterpret_cast<uintptr_t>(writeChunk->memory);
    for (uint32_t word : {1u, 1u, writeChunk->memoryMr->rkey, length,
                          static_cast<uint32_t>(at >> 32), static_cast<uint32_t>(at)}) {
      Put(&out, word);
    }
  }
  Put(&out, 0);  // End of the write list.
  Put(&out, 0);  // No reply chunk.
  return out;
}

struct Rig {
  Rig() {
    VEKT_CHECK(test::Isolated());
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    strcpy(request.ifr_name, "lo:1");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(kDeviceIp);
    memcpy(&request.ifr_addr, &address, sizeof(address));
    VEKT_CHECK(ioctl(fd, SIOCSIFADDR, &request) == 0);
    close(fd);

    const std::string layer = test::BuildDir() + "/lib/libvekt_soft_verbs.so";
    VEKT_CHECK(LoadRdmaLibraries(layer.c_str(), layer.c_str()));
    auto* soft = reinterpret_cast<test::SoftVerbsControlFunc*>(
        dlsym(dlopen(layer.c_str(), RTLD_NOW | RTLD_NOLOAD), "SoftVerbsControl"))();
    soft->betweenProcesses = true;
    if (soft->nextPort == 0) soft->nextPort = 20049;
    soft->numDevices = 1;
    const std::filesystem::path device = test::MakeTempDir() + "/dev0";
    std::filesystem::create_directories(device / "device" / "net" / "lo:1");
    soft->devices[0] = {
        .ibdevPath = {}, .ip = kDeviceIp, .maxQpWr = 4096, .maxSge = 16, .transport = 0};
    snprintf(soft->devices[0].ibdevPath, sizeof(soft->devices[0].ibdevPath), "%s", device.c_str());

    InstallRdmaSetupSteps();
    server = new RpcServer({.separateRpcThread = true});
    server->ExportProgram(&program, CpuQ_Rpc);
    // Its own port too, without RDMA: work queued for its thread from others wakes the thread
    // through it.
    VEKT_CHECK(server->ListenOn(0) > 0);
    RdmaHelper& hooks = RdmaDefaultHelper;
    hooks.InitRdmaServerFunc = RdmaServerHelper::InitRdmaServer;
    hooks.GetRdmaServerFunc = RdmaServerHelper::GetRdmaServer;
    hooks.OncSendRdmaReplyFunc = RdmaServerHelper::OncSendRdmaReply;
    hooks.OncSendRdmaReadFunc = RdmaServerHelper::OncSendRdmaRead;
    hooks.OncSendRdmaErrReplyFunc = RdmaServerHelper::OncSendRdmaErrReply;
    const int port = server->onc().ListenONC(0, kOncRdmaPort);
    VEKT_CHECK(port > 0);
    tcpPort = static_cast<uint16_t>(port);
    VEKT_CHECK(server->Run() == 0);
    rdma = g_RdmaServer[server->iid()][0];
    VEKT_CHECK(rdma != nullptr);
    rdma->RegisterMemory(program.memory(), kMiB);
    StartRawPeer();
  }

  // The raw baseline's peer: an id of our own that listens, accepts one connection and lends 1 MiB
  // for the client's writes.
  void StartRawPeer() {
    rawChannel = _rdma_create_event_channel();
    VEKT_CHECK(_rdma_create_id(rawChannel, &rawListener, nullptr, RDMA_PS_TCP) == 0);
    sockaddr_in any = InitSockAddr(kDeviceIp, kRawPort);
    VEKT_CHECK(_rdma_bind_addr(rawListener, reinterpret_cast<sockaddr*>(&any)) == 0);
    VEKT_CHECK(_rdma_listen(rawListener, 4) == 0);
    std::thread connecting([this] { raw = std::make_unique<Client>(kRawPort); });
    pollfd wait{rawChannel->fd, POLLIN, 0};
    VEKT_CHECK(poll(&wait, 1, 20000) == 1);
    rdma_cm_event* event = nullptr;
    VEKT_CHECK(_rdma_get_cm_event(rawChannel, &event) == 0);
    VEKT_CHECK(event->event == RDMA_CM_EVENT_CONNECT_REQUEST);
    rawPeer = event->id;
    _rdma_ack_cm_event(event);
    rawCq = _ibv_create_cq(rawPeer->verbs, 64, nullptr, nullptr, 0);
    ibv_qp_init_attr attr{};
    attr.send_cq = attr.recv_cq = rawCq;
    attr.qp_type = IBV_QPT_RC;
    attr.cap.max_send_wr = attr.cap.max_recv_wr = 16;
    attr.cap.max_send_sge = attr.cap.max_recv_sge = 2;
    VEKT_CHECK(_rdma_create_qp(rawPeer, rawPeer->pd, &attr) == 0);
    rawMemory = static_cast<uint8_t*>(aligned_alloc(4096, kMiB));
    rawMr = _ibv_reg_mr(rawPeer->pd, rawMemory, kMiB, kAccess);
    rdma_conn_param param{};
    param.responder_resources = param.initiator_depth = 1;
    VEKT_CHECK(_rdma_accept(rawPeer, &param) == 0);
    VEKT_CHECK(NextEvent(rawChannel) == RDMA_CM_EVENT_ESTABLISHED);
    connecting.join();
  }

  // A connected TCP socket to the ONC port.
  int TcpClient() const {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in to = InitSockAddr(0x7f000001, tcpPort);
    VEKT_CHECK(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0);
    return fd;
  }

  NfsStandIn program;
  RpcServer* server = nullptr;
  RdmaServer* rdma = nullptr;
  uint16_t tcpPort = 0;
  rdma_event_channel* rawChannel = nullptr;
  rdma_cm_id* rawListener = nullptr;
  rdma_cm_id* rawPeer = nullptr;
  ibv_cq* rawCq = nullptr;
  uint8_t* rawMemory = nullptr;
  ibv_mr* rawMr = nullptr;
  std::unique_ptr<Client> raw;
};

// Built once and kept for the process.
Rig& TheRig() {
  static Rig* rig = new Rig();
  return *rig;
}

void BM_OncNull_Rdma(benchmark::State& state) {
  Rig& rig = TheRig();
  Client client(kOncRdmaPort);
  uint32_t xid = 0;
  for (auto _ : state) {
    ++xid;
    if (client.Call(Header(xid) + OncCall(xid, kNull, "")) != 28 + 24) {
      state.SkipWithError("a wrong reply");
    }
  }
  (void)rig;
}
BENCHMARK(BM_OncNull_Rdma)->UseRealTime();

void BM_OncNull_Tcp(benchmark::State& state) {
  Rig& rig = TheRig();
  const int fd = rig.TcpClient();
  uint32_t xid = 0;
  char reply[64];
  for (auto _ : state) {
    std::string call = OncCall(++xid, kNull, "");
    std::string record;
    Put(&record, static_cast<uint32_t>(call.size()) | 0x80000000u);
    record += call;
    VEKT_CHECK(send(fd, record.data(), record.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(record.size()));
    size_t got = 0;
    while (got < 4 + 24) {
      const ssize_t n = recv(fd, reply + got, sizeof(reply) - got, 0);
      VEKT_CHECK(n > 0);
      got += static_cast<size_t>(n);
    }
  }
  close(fd);
}
BENCHMARK(BM_OncNull_Tcp)->UseRealTime();

void BM_OncReadWriteChunk(benchmark::State& state) {
  Rig& rig = TheRig();
  Client client(kOncRdmaPort);
  std::string args;
  Put(&args, static_cast<uint32_t>(kMiB));
  uint32_t xid = 0;
  for (auto _ : state) {
    ++xid;
    // The reply's header echoes the write chunk; the 1 MiB went into the client's memory.
    if (client.Call(Header(xid, &client, kMiB) + OncCall(xid, kRead, args)) != 52 + 36) {
      state.SkipWithError("a wrong reply");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
  (void)rig;
}
BENCHMARK(BM_OncReadWriteChunk)->UseRealTime();

void BM_RawLayerWrite(benchmark::State& state) {
  Rig& rig = TheRig();
  Client& client = *rig.raw;
  for (auto _ : state) {
    ibv_sge sge{reinterpret_cast<uintptr_t>(client.memory), static_cast<uint32_t>(kMiB),
                client.memoryMr->lkey};
    ibv_send_wr wr{};
    wr.wr_id = 1;
    wr.sg_list = &sge;
    wr.num_sge = 1;
    wr.opcode = IBV_WR_RDMA_WRITE;
    wr.send_flags = IBV_SEND_SIGNALED;
    wr.wr.rdma.remote_addr = reinterpret_cast<uintptr_t>(rig.rawMemory);
    wr.wr.rdma.rkey = rig.rawMr->rkey;
    client.Run(&wr, /*replied=*/false);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_RawLayerWrite)->UseRealTime();

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The process's CPU over 10 s, as the iteration's time: with one idle ONC connection (1), once it
// has closed (0). Its speed is the inverse of the CPU, so the ratio of the two is the closed
// process's CPU over the connected one's.
void BM_OncIdleCpu(benchmark::State& state) {
  Rig& rig = TheRig();
  for (auto _ : state) {
    std::unique_ptr<Client> client;
    if (state.range(0) == 1) {
      client = std::make_unique<Client>(kOncRdmaPort);
      VEKT_CHECK(client->Call(Header(1) + OncCall(1, kNull, "")) == 28 + 24);
      // Idle from the moment the poller waits for the device.
      while (rig.rdma->cqWait.load() != RdmaServer::kCqArmed) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    } else {
      while (RdmaEndPointCount(rig.rdma) != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    const double before = ProcessCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    state.SetIterationTime(std::max(ProcessCpuSeconds() - before, 1e-6));
    client.reset();
  }
}
BENCHMARK(BM_OncIdleCpu)->Arg(1)->Arg(0)->Iterations(1)->UseManualTime();

const Comparison kNullCalls("ONC NULL calls over the soft RDMA layer vs over TCP loopback",
                            "BM_OncNull_Rdma/real_time", "BM_OncNull_Tcp/real_time", 1.0);
const Comparison kReadChunk("1 MiB ONC READ through a write chunk vs a raw soft-layer RDMA write",
                            "BM_OncReadWriteChunk/real_time", "BM_RawLayerWrite/real_time", 0.8);
// At most 1.1 times the CPU is a speed of at least 0.91.
const Comparison kIdle("process CPU with one idle ONC connection vs after it closed",
                       "BM_OncIdleCpu/1/iterations:1/manual_time",
                       "BM_OncIdleCpu/0/iterations:1/manual_time", 0.91);

}  // namespace
}  // namespace vekt::fs
