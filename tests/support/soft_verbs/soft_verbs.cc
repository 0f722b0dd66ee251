// The software verbs layer: the functions that the transport resolves by name, served in process
// memory. Devices are what the test configures; no kernel device is involved.
#include "tests/support/soft_verbs/soft_verbs.h"

#include <fcntl.h>
#include <infiniband/verbs.h>
#include <netinet/in.h>
#include <rdma/rdma_cma.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace vekt::test {
namespace {

SoftVerbsControl g_control = {.nextPort = 20049};
std::mutex g_mutex;

struct SoftDevice {
  ibv_device device;
  ibv_context context;
  ibv_pd pd;
};
SoftDevice g_devices[kSoftMaxDevices];
ibv_device* g_deviceList[kSoftMaxDevices + 1];

bool Fail(int& count) {
  if (count <= 0) return false;
  count--;
  errno = g_control.failErrno != 0 ? g_control.failErrno : EIO;
  return true;
}

SoftDevice* DeviceOf(ibv_context* context) {
  for (SoftDevice& device : g_devices) {
    if (&device.context == context) return &device;
  }
  return nullptr;
}

void SetUpDevices() {
  for (int i = 0; i < kSoftMaxDevices; i++) {
    SoftDevice& soft = g_devices[i];
    soft = SoftDevice{};
    snprintf(soft.device.name, sizeof(soft.device.name), "soft%d", i);
    snprintf(soft.device.ibdev_path, sizeof(soft.device.ibdev_path), "%s",
             g_control.devices[i].ibdevPath);
    soft.device.transport_type = static_cast<ibv_transport_type>(g_control.devices[i].transport);
    soft.context.device = &soft.device;
    soft.pd.context = &soft.context;
  }
}

}  // namespace
}  // namespace vekt::test

using namespace vekt::test;

// Every function here is looked up by name, so all are visible.
#pragma GCC visibility push(default)
extern "C" {

SoftVerbsControl* SoftVerbsControl() { return &g_control; }

ibv_device** ibv_get_device_list(int* count) {
  std::lock_guard lock(g_mutex);
  SetUpDevices();
  const int n = g_control.numDevices < kSoftMaxDevices ? g_control.numDevices : kSoftMaxDevices;
  for (int i = 0; i < n; i++) g_deviceList[i] = &g_devices[i].device;
  g_deviceList[n] = nullptr;
  if (count != nullptr) *count = n;
  return g_deviceList;
}

int ibv_query_device(ibv_context* context, ibv_device_attr* attr) {
  if (Fail(g_control.failQueryDevice)) return errno;
  SoftDevice* device = DeviceOf(context);
  if (device == nullptr) return EINVAL;
  const SoftDeviceConfig& config = g_control.devices[device - g_devices];
  *attr = ibv_device_attr{};
  attr->vendor_id = 0x5f;
  attr->max_qp = 4096;
  attr->max_qp_wr = config.maxQpWr;
  attr->max_sge = config.maxSge;
  attr->max_cq = 4096;
  attr->max_cqe = 65536;
  attr->max_mr = 4096;
  attr->max_pd = 64;
  attr->max_mr_size = ~0ULL;
  return 0;
}

ibv_comp_channel* ibv_create_comp_channel(ibv_context* context) {
  if (Fail(g_control.failCompChannel)) return nullptr;
  auto* channel = new ibv_comp_channel{};
  channel->context = context;
  channel->fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  g_control.compChannelsCreated++;
  return channel;
}

int ibv_destroy_comp_channel(ibv_comp_channel* channel) {
  close(channel->fd);
  delete channel;
  g_control.compChannelsDestroyed++;
  return 0;
}

ibv_cq* ibv_create_cq(ibv_context* context, int cqe, void* cqContext, ibv_comp_channel* channel,
                      int) {
  if (Fail(g_control.failCreateCq)) return nullptr;
  auto* cq = new ibv_cq{};
  cq->context = context;
  cq->channel = channel;
  cq->cq_context = cqContext;
  cq->cqe = cqe;
  g_control.lastCqEntries = cqe;
  return cq;
}

ibv_qp* ibv_create_qp(ibv_pd* pd, ibv_qp_init_attr* attr) {
  if (Fail(g_control.failCreateQp)) return nullptr;
  static uint32_t nextQpNum = 100;
  auto* qp = new ibv_qp{};
  qp->context = pd->context;
  qp->pd = pd;
  qp->send_cq = attr->send_cq;
  qp->recv_cq = attr->recv_cq;
  qp->qp_type = attr->qp_type;
  qp->qp_num = nextQpNum++;
  return qp;
}

ibv_mr*(ibv_reg_mr)(ibv_pd* pd, void* addr, size_t length, int access) {
  static uint32_t nextKey = 1;
  auto* mr = new ibv_mr{};
  mr->context = pd->context;
  mr->pd = pd;
  mr->addr = addr;
  mr->length = length;
  mr->lkey = mr->rkey = nextKey++;
  (void)access;
  return mr;
}

int ibv_dereg_mr(ibv_mr* mr) {
  delete mr;
  return 0;
}

rdma_event_channel* rdma_create_event_channel() {
  if (Fail(g_control.failEventChannel)) return nullptr;
  auto* channel = new rdma_event_channel{};
  channel->fd = eventfd(0, EFD_CLOEXEC);
  return channel;
}

int rdma_create_id(rdma_event_channel* channel, rdma_cm_id** id, void* context,
                   rdma_port_space ps) {
  if (Fail(g_control.failCreateId)) return -1;
  auto* made = new rdma_cm_id{};
  made->channel = channel;
  made->context = context;
  made->ps = ps;
  *id = made;
  g_control.idsCreated++;
  return 0;
}

int rdma_destroy_id(rdma_cm_id* id) {
  delete id;
  g_control.idsDestroyed++;
  return 0;
}

int rdma_bind_addr(rdma_cm_id* id, sockaddr* addr) {
  if (Fail(g_control.failBind)) return -1;
  if (addr->sa_family != AF_INET) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  sockaddr_in in;
  memcpy(&in, addr, sizeof(in));
  if (in.sin_addr.s_addr == INADDR_ANY) {
    memcpy(&id->route.addr.src_addr, &in, sizeof(in));
    return 0;
  }
  for (int i = 0; i < g_control.numDevices && i < kSoftMaxDevices; i++) {
    if (g_control.devices[i].ip != ntohl(in.sin_addr.s_addr)) continue;
    if (in.sin_port == 0) in.sin_port = htons(g_control.nextPort++);
    memcpy(&id->route.addr.src_addr, &in, sizeof(in));
    id->verbs = &g_devices[i].context;
    id->pd = &g_devices[i].pd;
    return 0;
  }
  errno = EADDRNOTAVAIL;
  return -1;
}

int rdma_listen(rdma_cm_id* id, int backlog) {
  if (Fail(g_control.failListen)) return -1;
  sockaddr_in in;
  memcpy(&in, &id->route.addr.src_addr, sizeof(in));
  g_control.listens++;
  g_control.lastBacklog = backlog;
  g_control.lastListenPort = ntohs(in.sin_port);
  return 0;
}

// The rest of connection management is not served yet: these say so, so a caller takes its failure
// path.
int rdma_resolve_addr(rdma_cm_id*, sockaddr*, sockaddr*, int) { return errno = ENOSYS, -1; }
int rdma_resolve_route(rdma_cm_id*, int) { return errno = ENOSYS, -1; }
int rdma_connect(rdma_cm_id*, rdma_conn_param*) { return errno = ENOSYS, -1; }
int rdma_accept(rdma_cm_id*, rdma_conn_param*) { return errno = ENOSYS, -1; }
int rdma_reject(rdma_cm_id*, const void*, uint8_t) { return errno = ENOSYS, -1; }
int rdma_disconnect(rdma_cm_id*) { return errno = ENOSYS, -1; }
int rdma_create_qp(rdma_cm_id*, ibv_pd*, ibv_qp_init_attr*) { return errno = ENOSYS, -1; }
void rdma_destroy_qp(rdma_cm_id*) {}
int rdma_get_cm_event(rdma_event_channel*, rdma_cm_event**) { return errno = EAGAIN, -1; }
int rdma_ack_cm_event(rdma_cm_event*) { return 0; }
__be16 rdma_get_dst_port(rdma_cm_id*) { return 0; }

}  // extern "C"
#pragma GCC visibility pop
