// Writes of the endpoint to a peer process on the software verbs layer, one at a time, against a
// program that posts the same writes on the layer directly and polls its own completion queue:
// what the transport adds to a transfer.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/check.h"
#include "bench/support/compare.h"
#include "dispatch/dispatch.h"
#include "rdma/connection/rdma_conn.h"
#include "rdma/endpoint/rdma_endpoint.h"
#include "rdma/server/rdma_server.h"
#include "rdma/verbs/verbs_table.h"
#include "rdma/work/work_areas.h"
#include "rpc/binding/connection.h"
#include "tests/support/sandbox/paths.h"
#include "tests/support/sandbox/sandbox.h"
#include "tests/support/sandbox/subprocess.h"
#include "tests/support/soft_verbs/soft_verbs.h"

namespace vekt::fs {
namespace {

using bench::Comparison;

constexpr int kIid = 17;
constexpr uint32_t kDeviceIp = 0x0a010203;  // 10.1.2.3, on lo:1 of the private namespace.
constexpr char kPeerAddress[] = "10.9.0.2";
constexpr size_t kMemory = 1 << 20;

// A peer process and a connection to it from an event channel of our own.
struct Link {
  std::unique_ptr<test::Subprocess> peer;
  uint64_t window = 0;
  uint32_t windowKey = 0;
  rdma_event_channel* channel = nullptr;
  rdma_cm_id* id = nullptr;

  int NextEvent() {
    pollfd wait{.fd = channel->fd, .events = POLLIN, .revents = 0};
    VEKT_CHECK(poll(&wait, 1, 20000) == 1);
    rdma_cm_event* event = nullptr;
    VEKT_CHECK(_rdma_get_cm_event(channel, &event) == 0);
    const int type = event->event;
    _rdma_ack_cm_event(event);
    return type;
  }

  // Starts the peer on `port` and connects to it with a queue pair of `pd` on `cq`.
  void Open(int port, ibv_pd* pd, ibv_cq* cq, const ibv_qp_init_attr* shape) {
    const std::string layer = test::BuildDir() + "/lib/libvekt_soft_verbs.so";
    peer = std::make_unique<test::Subprocess>(std::vector<std::string>{
        test::BuildDir() + "/bin/soft_peer", layer, kPeerAddress, std::to_string(port), "hello"});
    std::istringstream ready(peer->ReadLine());
    std::string word;
    ready >> word >> window >> windowKey;
    VEKT_CHECK(word == "ready");
    channel = _rdma_create_event_channel();
    VEKT_CHECK(_rdma_create_id(channel, &id, nullptr, RDMA_PS_TCP) == 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(kDeviceIp);
    to.sin_addr.s_addr = inet_addr(kPeerAddress);
    to.sin_port = htons(static_cast<uint16_t>(port));
    VEKT_CHECK(_rdma_resolve_addr(id, reinterpret_cast<sockaddr*>(&from),
                                  reinterpret_cast<sockaddr*>(&to), 1000) == 0);
    VEKT_CHECK(NextEvent() == RDMA_CM_EVENT_ADDR_RESOLVED);
    VEKT_CHECK(_rdma_resolve_route(id, 1000) == 0);
    VEKT_CHECK(NextEvent() == RDMA_CM_EVENT_ROUTE_RESOLVED);
    ibv_qp_init_attr attr = *shape;
    if (cq != nullptr) attr.send_cq = attr.recv_cq = cq;
    VEKT_CHECK(_rdma_create_qp(id, pd, &attr) == 0);
    rdma_conn_param param{};
    param.private_data = "hello";
    param.private_data_len = 5;
    VEKT_CHECK(_rdma_connect(id, &param) == 0);
    VEKT_CHECK(NextEvent() == RDMA_CM_EVENT_ESTABLISHED);
  }
};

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
    const int added = test::AddLocalAddress(kPeerAddress, 24);
    VEKT_CHECK(added == 0 || added == EEXIST);

    const std::string layer = test::BuildDir() + "/lib/libvekt_soft_verbs.so";
    VEKT_CHECK(LoadRdmaLibraries(layer.c_str(), layer.c_str()));
    auto* soft = reinterpret_cast<test::SoftVerbsControlFunc*>(
        dlsym(dlopen(layer.c_str(), RTLD_NOW | RTLD_NOLOAD), "SoftVerbsControl"))();
    soft->betweenProcesses = true;
    soft->nextPort = 20049;
    soft->numDevices = 1;
    // The device's sysfs tree names the interface that carries its address.
    const std::filesystem::path device = test::MakeTempDir() + "/dev0";
    std::filesystem::create_directories(device / "device" / "net" / "lo:1");
    soft->devices[0] = {
        .ibdevPath = {}, .ip = kDeviceIp, .maxQpWr = 4096, .maxSge = 16, .transport = 0};
    snprintf(soft->devices[0].ibdevPath, sizeof(soft->devices[0].ibdevPath), "%s", device.c_str());

    memory = static_cast<char*>(aligned_alloc(4096, kMemory));
    memset(memory, 7, kMemory);
    const rpc_rdma_attrs attrs{.port_type = PT_Regular, .rdmaPort = 0, .rpcPort = 6000};
    server = new RdmaServer(kIid, 0, 0, &kDeviceIp, 1, &attrs);
    server->RegisterMemory(memory, kMemory);
    RdmaDevice& dev = server->dev[0];

    ours.Open(7481, dev.pd, nullptr, dev.qp_init_attr);
    ours.id->qp->qp_context = new RdmaQpContext();
    endpoint = new RdmaEndPoint(server, nullptr);
    conn = &endpoint->inBoundConn[0];
    conn->conn = &rpcConnection;
    conn->state = RdmaConn::Connected;
    conn->SetDevice(&dev);
    conn->peerMemInfo.set_rkey(ours.windowKey);
    conn->ids[0] = ours.id;

    // The baseline's own registration, completion queue and connection, to a second peer.
    baseMemory = static_cast<char*>(aligned_alloc(4096, kMemory));
    memset(baseMemory, 7, kMemory);
    baseMr = _ibv_reg_mr(dev.pd, baseMemory, kMemory, IBV_ACCESS_LOCAL_WRITE);
    baseCq = _ibv_create_cq(dev.pd->context, 64, nullptr, nullptr, 0);
    baseline.Open(7482, dev.pd, baseCq, dev.qp_init_attr);
  }

  static void Done(void* arg, int err) {
    auto* rig = static_cast<Rig*>(arg);
    rig->err = err;
    rig->done.store(true, std::memory_order_release);
  }

  // One write of `length` bytes through the endpoint, from the server's queue, until its callback.
  int WriteThroughEndpoint(size_t length) {
    wa.Init();
    wa.wrId.wrIdType = RdmaWa;
    wa.wrId.ptr = &wa;
    wa.opType = Write;
    wa.iid = kIid;
    wa.srcCpuQid = CpuQ_Rdma;
    wa.cb = Done;
    wa.cbarg = this;
    wa.ep = endpoint;
    wa.rdmaConn = conn;
    wa.rdmaServer = server;
    wa.localAddr[0] = {memory, length};
    wa.remoteAddr[0] = {reinterpret_cast<void*>(ours.window), length};
    wa.nvec = 1;
    done.store(false, std::memory_order_relaxed);
    GlobalDispatch::ExecuteAt(
        GlobalDispatch::GetMyInstanceId(), kIid, CpuQ_Rdma,
        [](void* arg, int) {
          auto* rig = static_cast<Rig*>(arg);
          rig->endpoint->RdmaWrite(&rig->wa);
        },
        this, 0, 0, &item);
    while (!done.load(std::memory_order_acquire)) {
    }
    return err;
  }

  // The same write posted on the layer directly.
  int WriteDirectly(size_t length) {
    ibv_sge sge{reinterpret_cast<uintptr_t>(baseMemory), static_cast<uint32_t>(length),
                baseMr->lkey};
    ibv_send_wr wr{};
    wr.wr_id = 1;
    wr.sg_list = &sge;
    wr.num_sge = 1;
    wr.opcode = IBV_WR_RDMA_WRITE;
    wr.send_flags = IBV_SEND_SIGNALED;
    wr.wr.rdma.remote_addr = baseline.window;
    wr.wr.rdma.rkey = baseline.windowKey;
    ibv_send_wr* bad = nullptr;
    VEKT_CHECK(ibv_post_send(baseline.id->qp, &wr, &bad) == 0);
    // Each empty poll takes the layer's lock, which the thread bringing the completion needs too.
    ibv_wc wc;
    while (ibv_poll_cq(baseCq, 1, &wc) != 1) std::this_thread::yield();
    return wc.status;
  }

  char* memory = nullptr;
  RdmaServer* server = nullptr;
  Link ours;
  RdmaEndPoint* endpoint = nullptr;
  RdmaConn* conn = nullptr;
  RpcConnection rpcConnection;
  RdmaWA wa;
  GlobalDispatchWA item;
  std::atomic<bool> done = false;
  int err = 0;

  char* baseMemory = nullptr;
  ibv_mr* baseMr = nullptr;
  ibv_cq* baseCq = nullptr;
  Link baseline;
};

// Built once and kept for the process: its peers end with it.
Rig& TheRig() {
  static Rig* rig = new Rig();
  return *rig;
}

void BM_EndpointWrite(benchmark::State& state) {
  Rig& rig = TheRig();
  const auto length = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    if (rig.WriteThroughEndpoint(length) != 0) state.SkipWithError("the write failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}
BENCHMARK(BM_EndpointWrite)->Arg(4096)->Arg(kMemory)->UseRealTime();

void BM_LayerWrite(benchmark::State& state) {
  Rig& rig = TheRig();
  const auto length = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    if (rig.WriteDirectly(length) != IBV_WC_SUCCESS) state.SkipWithError("the write failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}
BENCHMARK(BM_LayerWrite)->Arg(4096)->Arg(kMemory)->UseRealTime();

// One transfer at a time, so for 4 KiB the speed is the inverse of the latency: at most 1.5 times
// the baseline's is a speed of at least 0.67 of it.
const Comparison kLarge("1 MiB writes through the endpoint vs the layer directly",
                        "BM_EndpointWrite/1048576/real_time", "BM_LayerWrite/1048576/real_time",
                        0.8);
const Comparison kSmall("4 KiB writes through the endpoint vs the layer directly",
                        "BM_EndpointWrite/4096/real_time", "BM_LayerWrite/4096/real_time", 0.67);

}  // namespace
}  // namespace vekt::fs
