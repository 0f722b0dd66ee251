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
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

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

struct SoftCq {
  ibv_cq cq;  // First, so the verbs pointer is the record's.
  std::deque<ibv_wc> done;
};

struct SoftRecv {
  uint64_t wrId;
  std::vector<ibv_sge> sges;
};

struct SoftQp {
  ibv_qp qp;
  SoftQp* peer = nullptr;
  std::deque<SoftRecv> receives;
  bool signalAll = false;
};

struct SoftMr {
  ibv_mr mr;
  int access;
};
std::map<uint32_t, SoftMr*> g_mrs;  // By key: lkey and rkey are the same number.

// An event and the private data it carries, which it owns.
struct SoftEvent {
  rdma_cm_event event;
  uint8_t data[256];
};
std::map<rdma_event_channel*, std::deque<SoftEvent*>> g_events;

void Complete(ibv_cq* cq, uint64_t wrId, ibv_wc_status status, ibv_wc_opcode opcode,
              uint32_t length, uint32_t qpNum) {
  if (g_control.dropCompletions > 0) {
    g_control.dropCompletions--;
    return;
  }
  ibv_wc wc{};
  wc.wr_id = wrId;
  wc.status = status;
  wc.opcode = opcode;
  wc.byte_len = length;
  wc.qp_num = qpNum;
  reinterpret_cast<SoftCq*>(cq)->done.push_back(wc);
}

// The registration behind a key, when [addr, addr + length) lies inside it with the access asked.
SoftMr* Lookup(uint32_t key, uint64_t addr, uint64_t length, int access, ibv_pd* pd) {
  auto found = g_mrs.find(key);
  if (found == g_mrs.end()) return nullptr;
  SoftMr* mr = found->second;
  const auto start = reinterpret_cast<uintptr_t>(mr->mr.addr);
  if (mr->mr.pd != pd || addr < start || addr + length > start + mr->mr.length) return nullptr;
  if ((mr->access & access) != access) return nullptr;
  return mr;
}

uint64_t Total(const ibv_sge* sges, int count) {
  uint64_t total = 0;
  for (int i = 0; i < count; i++) total += sges[i].length;
  return total;
}

bool LocalOk(ibv_pd* pd, const ibv_sge* sges, int count, int access) {
  for (int i = 0; i < count; i++) {
    if (Lookup(sges[i].lkey, sges[i].addr, sges[i].length, access, pd) == nullptr) return false;
  }
  return true;
}

// Copies between the local list and one remote range, in list order.
void CopyRemote(const ibv_sge* sges, int count, uint64_t remote, bool toRemote) {
  for (int i = 0; i < count; i++) {
    auto* local = reinterpret_cast<void*>(sges[i].addr);
    auto* far = reinterpret_cast<void*>(remote);
    if (toRemote) {
      memcpy(far, local, sges[i].length);
    } else {
      memcpy(local, far, sges[i].length);
    }
    remote += sges[i].length;
  }
}

ibv_wc_status RunSend(SoftQp* self, const ibv_send_wr& wr, uint32_t* length) {
  ibv_pd* pd = self->qp.pd;
  *length = static_cast<uint32_t>(Total(wr.sg_list, wr.num_sge));
  SoftQp* peer = self->peer;
  if (g_control.flushAll || peer == nullptr || self->qp.state == IBV_QPS_ERR) {
    return IBV_WC_WR_FLUSH_ERR;
  }
  switch (wr.opcode) {
    case IBV_WR_SEND: {
      if (!LocalOk(pd, wr.sg_list, wr.num_sge, 0)) return IBV_WC_LOC_PROT_ERR;
      if (peer->receives.empty()) return IBV_WC_RNR_RETRY_EXC_ERR;
      SoftRecv recv = std::move(peer->receives.front());
      peer->receives.pop_front();
      uint64_t room = 0;
      for (const ibv_sge& sge : recv.sges) room += sge.length;
      if (room < *length) {
        Complete(peer->qp.recv_cq, recv.wrId, IBV_WC_LOC_LEN_ERR, IBV_WC_RECV, 0, peer->qp.qp_num);
        return IBV_WC_REM_INV_REQ_ERR;
      }
      // Gather the sender's list into the receiver's, both in order.
      size_t to = 0, toOffset = 0;
      for (int i = 0; i < wr.num_sge; i++) {
        auto* from = reinterpret_cast<const uint8_t*>(wr.sg_list[i].addr);
        uint32_t left = wr.sg_list[i].length;
        while (left > 0) {
          const uint32_t space = recv.sges[to].length - static_cast<uint32_t>(toOffset);
          const uint32_t n = left < space ? left : space;
          memcpy(reinterpret_cast<uint8_t*>(recv.sges[to].addr) + toOffset, from, n);
          from += n;
          left -= n;
          toOffset += n;
          if (toOffset == recv.sges[to].length) {
            to++;
            toOffset = 0;
          }
        }
      }
      Complete(peer->qp.recv_cq, recv.wrId, IBV_WC_SUCCESS, IBV_WC_RECV, *length, peer->qp.qp_num);
      return IBV_WC_SUCCESS;
    }
    case IBV_WR_RDMA_WRITE:
    case IBV_WR_RDMA_READ: {
      const bool write = wr.opcode == IBV_WR_RDMA_WRITE;
      if (!LocalOk(pd, wr.sg_list, wr.num_sge, write ? 0 : IBV_ACCESS_LOCAL_WRITE)) {
        return IBV_WC_LOC_PROT_ERR;
      }
      if (g_control.failRemoteAccess > 0) {
        g_control.failRemoteAccess--;
        return IBV_WC_REM_ACCESS_ERR;
      }
      const int access = write ? IBV_ACCESS_REMOTE_WRITE : IBV_ACCESS_REMOTE_READ;
      if (Lookup(wr.wr.rdma.rkey, wr.wr.rdma.remote_addr, *length, access, peer->qp.pd) ==
          nullptr) {
        return IBV_WC_REM_ACCESS_ERR;
      }
      CopyRemote(wr.sg_list, wr.num_sge, wr.wr.rdma.remote_addr, write);
      return IBV_WC_SUCCESS;
    }
    default:
      return IBV_WC_REM_INV_REQ_ERR;
  }
}

ibv_wc_opcode CompletionOf(ibv_wr_opcode opcode) {
  switch (opcode) {
    case IBV_WR_RDMA_WRITE:
      return IBV_WC_RDMA_WRITE;
    case IBV_WR_RDMA_READ:
      return IBV_WC_RDMA_READ;
    default:
      return IBV_WC_SEND;
  }
}

bool Fail(int& count);

int PostSend(ibv_qp* qp, ibv_send_wr* wr, ibv_send_wr** bad) {
  std::lock_guard lock(g_mutex);
  auto* self = reinterpret_cast<SoftQp*>(qp);
  if (Fail(g_control.failPostSend)) {
    *bad = wr;
    return errno;
  }
  for (; wr != nullptr; wr = wr->next) {
    if (g_control.maxPostSge != 0 && wr->num_sge > static_cast<int>(g_control.maxPostSge)) {
      *bad = wr;
      return EINVAL;
    }
    uint32_t length = 0;
    const ibv_wc_status status = RunSend(self, *wr, &length);
    if (status != IBV_WC_SUCCESS && g_control.errorsBreakQps) self->qp.state = IBV_QPS_ERR;
    // A failed request completes whether signalled or not, as a device reports errors.
    if (status != IBV_WC_SUCCESS || self->signalAll || (wr->send_flags & IBV_SEND_SIGNALED)) {
      Complete(qp->send_cq, wr->wr_id, status, CompletionOf(wr->opcode), length, qp->qp_num);
    }
    g_control.sendsPosted++;
  }
  return 0;
}

int PostRecv(ibv_qp* qp, ibv_recv_wr* wr, ibv_recv_wr**) {
  std::lock_guard lock(g_mutex);
  auto* self = reinterpret_cast<SoftQp*>(qp);
  for (; wr != nullptr; wr = wr->next) {
    if (g_control.flushAll) {
      Complete(qp->recv_cq, wr->wr_id, IBV_WC_WR_FLUSH_ERR, IBV_WC_RECV, 0, qp->qp_num);
      continue;
    }
    self->receives.push_back(
        {wr->wr_id, std::vector<ibv_sge>(wr->sg_list, wr->sg_list + wr->num_sge)});
  }
  return 0;
}

int PollCq(ibv_cq* cq, int entries, ibv_wc* wc) {
  std::lock_guard lock(g_mutex);
  auto* soft = reinterpret_cast<SoftCq*>(cq);
  int n = 0;
  for (; n < entries && !soft->done.empty(); n++) {
    wc[n] = soft->done.front();
    soft->done.pop_front();
  }
  return n;
}

SoftQp* MakeQp(ibv_pd* pd, const ibv_qp_init_attr* attr) {
  std::lock_guard lock(g_mutex);
  static uint32_t nextQpNum = 100;
  auto* soft = new SoftQp();
  g_control.qpsCreated++;
  soft->qp.context = pd->context;
  soft->qp.pd = pd;
  soft->qp.send_cq = attr->send_cq;
  soft->qp.recv_cq = attr->recv_cq;
  soft->qp.qp_type = attr->qp_type;
  soft->qp.qp_num = nextQpNum++;
  soft->qp.state = IBV_QPS_INIT;
  soft->signalAll = attr->sq_sig_all != 0;
  return soft;
}

void DestroyQp(ibv_qp* qp) {
  std::lock_guard lock(g_mutex);
  auto* soft = reinterpret_cast<SoftQp*>(qp);
  if (soft->peer != nullptr) soft->peer->peer = nullptr;
  delete soft;
  g_control.qpsDestroyed++;
}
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
    soft.context.ops.post_send = PostSend;
    soft.context.ops.post_recv = PostRecv;
    soft.context.ops.poll_cq = PollCq;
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

int SoftVerbsRead(const int* field) {
  std::lock_guard lock(g_mutex);
  return *field;
}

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
  std::lock_guard lock(g_mutex);
  if (Fail(g_control.failCompChannel)) return nullptr;
  auto* channel = new ibv_comp_channel{};
  channel->context = context;
  channel->fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  g_control.compChannelsCreated++;
  return channel;
}

int ibv_destroy_comp_channel(ibv_comp_channel* channel) {
  std::lock_guard lock(g_mutex);
  close(channel->fd);
  delete channel;
  g_control.compChannelsDestroyed++;
  return 0;
}

ibv_cq* ibv_create_cq(ibv_context* context, int cqe, void* cqContext, ibv_comp_channel* channel,
                      int) {
  std::lock_guard lock(g_mutex);
  if (Fail(g_control.failCreateCq)) return nullptr;
  auto* cq = &(new SoftCq())->cq;
  g_control.cqsCreated++;
  cq->context = context;
  cq->channel = channel;
  cq->cq_context = cqContext;
  cq->cqe = cqe;
  g_control.lastCqEntries = cqe;
  return cq;
}

int ibv_destroy_cq(ibv_cq* cq) {
  std::lock_guard lock(g_mutex);
  delete reinterpret_cast<SoftCq*>(cq);
  g_control.cqsDestroyed++;
  return 0;
}

ibv_qp* ibv_create_qp(ibv_pd* pd, ibv_qp_init_attr* attr) {
  if (Fail(g_control.failCreateQp)) return nullptr;
  return &MakeQp(pd, attr)->qp;
}

int ibv_destroy_qp(ibv_qp* qp) {
  DestroyQp(qp);
  return 0;
}

ibv_mr*(ibv_reg_mr)(ibv_pd* pd, void* addr, size_t length, int access) {
  std::lock_guard lock(g_mutex);
  if (Fail(g_control.failRegMr)) return nullptr;
  static uint32_t nextKey = 1;
  auto* soft = new SoftMr{.mr = {}, .access = access};
  ibv_mr* mr = &soft->mr;
  mr->context = pd->context;
  mr->pd = pd;
  mr->addr = addr;
  mr->length = length;
  mr->lkey = mr->rkey = nextKey++;
  g_mrs[mr->lkey] = soft;
  g_control.mrsRegistered++;
  return mr;
}

int ibv_dereg_mr(ibv_mr* mr) {
  std::lock_guard lock(g_mutex);
  g_mrs.erase(mr->lkey);
  delete reinterpret_cast<SoftMr*>(mr);
  g_control.mrsDeregistered++;
  return 0;
}

rdma_event_channel* rdma_create_event_channel() {
  std::lock_guard lock(g_mutex);
  if (Fail(g_control.failEventChannel)) return nullptr;
  auto* channel = new rdma_event_channel{};
  channel->fd = eventfd(0, EFD_CLOEXEC);
  g_control.eventChannelsCreated++;
  return channel;
}

void SoftVerbsPushEvent(rdma_event_channel* channel, int type, rdma_cm_id* id, const void* data,
                        int length) {
  std::lock_guard lock(g_mutex);
  auto* pending = new SoftEvent{};
  pending->event.id = id;
  // Stored as the bytes a library would store, whatever this header knows of the value.
  memcpy(&pending->event.event, &type, sizeof(type));
  length = length < 0 ? 0 : (length > 255 ? 255 : length);
  if (length > 0) memcpy(pending->data, data, static_cast<size_t>(length));
  pending->event.param.conn.private_data = length > 0 ? pending->data : nullptr;
  pending->event.param.conn.private_data_len = static_cast<uint8_t>(length);
  g_events[channel].push_back(pending);
  // The channel's descriptor is readable while events wait, as the library's is.
  const uint64_t one = 1;
  if (write(channel->fd, &one, sizeof(one)) != sizeof(one)) abort();
}

void rdma_destroy_event_channel(rdma_event_channel* channel) {
  std::lock_guard lock(g_mutex);
  for (SoftEvent* pending : g_events[channel]) delete pending;
  g_events.erase(channel);
  close(channel->fd);
  delete channel;
  g_control.eventChannelsDestroyed++;
}

int rdma_create_id(rdma_event_channel* channel, rdma_cm_id** id, void* context,
                   rdma_port_space ps) {
  std::lock_guard lock(g_mutex);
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
  std::lock_guard lock(g_mutex);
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

int rdma_create_qp(rdma_cm_id* id, ibv_pd* pd, ibv_qp_init_attr* attr) {
  if (Fail(g_control.failCreateQp)) return -1;
  id->qp = &MakeQp(pd != nullptr ? pd : id->pd, attr)->qp;
  return 0;
}

// Joins two queue pairs as the two ends of one connection.
void SoftVerbsJoin(ibv_qp* a, ibv_qp* b) {
  std::lock_guard lock(g_mutex);
  reinterpret_cast<SoftQp*>(a)->peer = reinterpret_cast<SoftQp*>(b);
  reinterpret_cast<SoftQp*>(b)->peer = reinterpret_cast<SoftQp*>(a);
  a->state = b->state = IBV_QPS_RTS;
}

// The rest of connection management is not served yet: these say so, so a caller takes its failure
// path.
int rdma_resolve_addr(rdma_cm_id*, sockaddr*, sockaddr*, int) { return errno = ENOSYS, -1; }
int rdma_resolve_route(rdma_cm_id*, int) { return errno = ENOSYS, -1; }
int rdma_connect(rdma_cm_id*, rdma_conn_param*) { return errno = ENOSYS, -1; }
int rdma_accept(rdma_cm_id*, rdma_conn_param*) { return errno = ENOSYS, -1; }
int rdma_reject(rdma_cm_id*, const void*, uint8_t) {
  std::lock_guard lock(g_mutex);
  g_control.rejects++;
  return 0;
}
int rdma_disconnect(rdma_cm_id*) { return errno = ENOSYS, -1; }
void rdma_destroy_qp(rdma_cm_id* id) {
  if (id->qp == nullptr) return;
  DestroyQp(id->qp);
  id->qp = nullptr;
}
int rdma_get_cm_event(rdma_event_channel* channel, rdma_cm_event** event) {
  std::lock_guard lock(g_mutex);
  auto found = g_events.find(channel);
  if (found == g_events.end() || found->second.empty()) return errno = EAGAIN, -1;
  *event = &found->second.front()->event;
  found->second.pop_front();
  if (found->second.empty()) {
    uint64_t count;
    if (read(channel->fd, &count, sizeof(count)) != sizeof(count)) abort();
  }
  g_control.eventsTaken++;
  return 0;
}

int rdma_ack_cm_event(rdma_cm_event* event) {
  std::lock_guard lock(g_mutex);
  delete reinterpret_cast<SoftEvent*>(event);
  g_control.eventsAcked++;
  return 0;
}
__be16 rdma_get_dst_port(rdma_cm_id*) { return 0; }

}  // extern "C"
#pragma GCC visibility pop
