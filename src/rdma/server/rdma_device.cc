/*
 * Fills and clears one entry of the server's device table. Init works on a local id and completion
 * channel and copies them into the entry only once the completion queue exists, so an early return
 * leaves nothing there but the server pointer and perhaps the device attributes. The poller skips
 * entries without a completion queue, which keeps a failed device out of its way. The server's
 * event channel must exist first, and the order of devices matters because the first one bound may
 * fix the server's port.
 */
#include "rdma/server/rdma_device.h"

#include <arpa/inet.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "rdma/server/event_channel.h"
#include "rdma/server/rdma_server.h"
#include "rdma/trace/rdma_trace.h"
#include "rdma/verbs/verbs_table.h"

namespace vekt::fs {

namespace {

// Equal to the size of the poller's array, so one ibv_poll_cq call can take everything from a
// queue filled to this depth.
constexpr int kCqEntries = 8192;
constexpr uint32_t kMaxWorkRequests = 2048;
constexpr uint32_t kMaxSge = 8;

}  // namespace

void RdmaDevice::DeInit() {
  // A completion queue cannot be destroyed while a queue pair uses it, nor a completion channel
  // while a queue uses it, so the users go first.
  if (dummy_qp != nullptr) _ibv_destroy_qp(dummy_qp);
  delete qp_init_attr;
  if (cq != nullptr) _ibv_destroy_cq(cq);
  if (ch != nullptr) _ibv_destroy_comp_channel(ch);
  delete devAttr;
  // The protection domain in `pd` came with this id, so it is not freed on its own.
  if (cmId != nullptr) _rdma_destroy_id(cmId);
  *this = RdmaDevice{};
}

void RdmaDevice::Init(RdmaServer* server, ibv_device* device, int address, unsigned index) {
  rdmaServer = server;
  rdma_event_channel* channel = server->ech != nullptr ? server->ech->eventChannel : nullptr;
  if (channel == nullptr) return;

  rdma_cm_id* id = nullptr;
  if (_rdma_create_id(channel, &id, nullptr, RDMA_PS_TCP) != 0) {
    RdmaTrace(Err, "rdma_create_id(eventChannel=0x%llx) failed with errno: %d ", Hex(channel),
              errno);
    return;
  }
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(static_cast<uint32_t>(address));
  // A server that does not listen is known by the port its first device was bound to, so every
  // later device takes that port too; a listening server's devices leave its port to the listener.
  bound.sin_port = server->isServer ? 0 : htons(server->rdmaPort);
  if (_rdma_bind_addr(id, reinterpret_cast<struct sockaddr*>(&bound)) != 0) {
    RdmaTrace(Err, "rdma_bind_addr(rdmaCmId=0x%llx) failed with errno: %d", Hex(id), errno);
    _rdma_destroy_id(id);
    return;
  }
  // Binding to port 0 lets the system choose a port, which the id then holds. If the first device
  // gets port 40000, rdmaPort becomes 40000 and the next device asks for 40000 as well.
  if (server->rdmaPort == 0) {
    sockaddr_in local;
    memcpy(&local, &id->route.addr.src_addr, sizeof(local));
    server->rdmaPort = ntohs(local.sin_port);
  }
  ibv_comp_channel* compChannel = _ibv_create_comp_channel(id->verbs);
  if (compChannel == nullptr) {
    RdmaTrace(Err, "ibv_create_comp_channel(rdmaCmId=0x%llx) failed with errno: %d", Hex(id),
              errno);
    _rdma_destroy_id(id);
    return;
  }
  // Covers the two local objects, newest first. devAttr is not among them: once allocated it stays
  // in the entry until DeInit deletes it.
  auto undo = [&] {
    _ibv_destroy_comp_channel(compChannel);
    _rdma_destroy_id(id);
  };
  // The listener takes the channel's events without blocking.
  if (const int flags = fcntl(compChannel->fd, F_GETFL);
      flags == -1 || fcntl(compChannel->fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    RdmaTrace(Err, "fcntl on the completion channel of rdmaCmId=0x%llx failed, errno: %d", Hex(id),
              errno);
    undo();
    return;
  }
  devAttr = new ibv_device_attr{};
  if (_ibv_query_device(id->verbs, devAttr) != 0) {
    RdmaTrace(Err, "ibv_query_device(rdmaCmId=0x%llx) failed with errno: %d", Hex(id), errno);
    undo();
    return;
  }
  const ibv_device_attr& attr = *devAttr;
  RdmaTrace(Info,
            "Device Info vendor_part_id:%u vendor_id:%u hw_ver:%u max_pd:%d max_mr:%d "
            "max_mr_size:%llu max_cq:%d max_cqe:%d max_qp:%d max_qp_wr:%d max_sge:%d ",
            attr.vendor_part_id, attr.vendor_id, attr.hw_ver, attr.max_pd, attr.max_mr,
            static_cast<unsigned long long>(attr.max_mr_size), attr.max_cq, attr.max_cqe,
            attr.max_qp, attr.max_qp_wr, attr.max_sge);
  // Both limits are signed, so this check also keeps the unsigned casts below from turning a
  // negative value into a huge one.
  if (attr.max_qp_wr < 1 || attr.max_sge < 1) {
    RdmaTrace(Err,
              "device(rdmaCmId=0x%llx) does not have minimum capability max_qp_wr:%d, max_sge:%d",
              Hex(id), attr.max_qp_wr, attr.max_sge);
    undo();
    return;
  }
  ibv_cq* completions = _ibv_create_cq(id->verbs, kCqEntries, this, compChannel, 0);
  if (completions == nullptr) {
    RdmaTrace(Err, "ibv_create_cq(rdmaCmId=0x%llx) failed with errno: %d", Hex(id), errno);
    undo();
    return;
  }
  cq = completions;
  qp_init_attr = new ibv_qp_init_attr{};
  // The smaller of the device's limit and the cap above: a device that reports 16384 work requests
  // gets 2048, one that reports 1000 keeps 1000.
  const uint32_t workRequests = std::min(static_cast<uint32_t>(attr.max_qp_wr), kMaxWorkRequests);
  const uint32_t sge = std::min(static_cast<uint32_t>(attr.max_sge), kMaxSge);
  qp_init_attr->cap.max_send_wr = workRequests;
  qp_init_attr->cap.max_recv_wr = workRequests;
  qp_init_attr->cap.max_send_sge = sge;
  qp_init_attr->cap.max_recv_sge = sge;
  qp_init_attr->qp_type = IBV_QPT_RC;
  qp_init_attr->send_cq = cq;
  qp_init_attr->recv_cq = cq;
  const rpc_rdma_attrs* attrs = server->rdmaAttrs;
  if (attrs != nullptr && attrs->port_type == PT_ONC) {
    // The ONC server's own depths hold as given, whatever the device reports.
    qp_init_attr->cap.max_send_wr = attrs->sq_depth;
    qp_init_attr->cap.max_recv_wr = attrs->rq_depth;
    qp_init_attr->cap.max_send_sge = attrs->max_send_sge;
    qp_init_attr->cap.max_recv_sge = attrs->max_recv_sge;
  }
  // Unconnected and never used: it keeps the completion queue from being idle on some devices.
  dummy_qp = _ibv_create_qp(id->pd, qp_init_attr);
  // A failure here is tolerated: set-up goes on, and DeInit skips the null pointer.
  if (dummy_qp != nullptr) {
    RdmaTrace(Debug, "Dummy Qp created for dev qp_num:%d", static_cast<int>(dummy_qp->qp_num));
  }
  ip = static_cast<uint32_t>(address);
  // From here the entry owns the id and the completion channel, and DeInit releases them; no later
  // step returns early.
  cmId = id;
  dev = device;
  devId = index;
  sockaddr = bound;
  ctx = id->verbs;
  ch = compChannel;
  pd = id->pd;
  totalSubmits = 0;
  totalCompletions = 0;
  // The address is in host byte order, so its top byte is the first number printed: 0x0a000005
  // appears as 10.0.0.5.
  RdmaTrace(Debug, "Bind successful for devId %d pd 0x%llx id 0x%llx %u.%u.%u.%u:%u",
            static_cast<int>(devId), Hex(pd), Hex(id), ip >> 24, (ip >> 16) & 0xff,
            (ip >> 8) & 0xff, ip & 0xff, static_cast<unsigned>(server->rdmaPort));
}

}  // namespace vekt::fs
