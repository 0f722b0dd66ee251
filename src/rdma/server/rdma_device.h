// One entry of the server's device table: a verbs device bound to one of the host's addresses, and
// the resources that every connection on it shares.
#pragma once

#include <netinet/in.h>

#include <cstdint>

struct ibv_device;
struct ibv_context;
struct ibv_pd;
struct ibv_cq;
struct ibv_comp_channel;
struct ibv_qp;
struct ibv_mr;
struct ibv_device_attr;
struct ibv_qp_init_attr;
struct rdma_cm_id;

namespace vekt::fs {

struct RdmaServer;

// A device whose set-up failed, or a slot without a device, has null `pd` and `cq`.
struct RdmaDevice {
  // Binds a connection-manager id to `ip` (host byte order) and makes the protection domain, the
  // completion queue and the queue-pair attributes that the device's connections share. A failure
  // is traced and leaves `pd` and `cq` null; the caller is not told.
  void Init(RdmaServer* server, ibv_device* device, int ip, unsigned id);
  // Destroys what Init made, newest first, and leaves the entry zeroed. Every queue pair on the
  // device must be gone and every registration with its protection domain withdrawn, since the
  // domain belongs to the bound id. Safe on an entry that was never set up.
  void DeInit();

  RdmaServer* rdmaServer;
  uint32_t ip;  // Host byte order.
  uint32_t devId;
  sockaddr_in sockaddr;
  ibv_device* dev;
  ibv_context* ctx;
  ibv_pd* pd;
  ibv_cq* cq;
  ibv_comp_channel* ch;
  ibv_qp* qp;
  ibv_qp* dummy_qp;
  ibv_mr* mr;
  ibv_device_attr* devAttr;
  ibv_qp_init_attr* qp_init_attr;
  rdma_cm_id* cmId;  // The bound id; `ctx` and `pd` are its own.
  uint64_t totalSubmits;
  uint64_t totalCompletions;
};

}  // namespace vekt::fs
