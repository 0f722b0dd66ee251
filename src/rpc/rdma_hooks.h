// The RPC layer reaches the RDMA transport only through this table. Start-up fills it before any
// RPC thread runs, or leaves it null; every caller tests its slot first.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "base/callback.h"
#include "rpc/net/listen_sockets.h"

namespace vekt::fs {

// Declarations suffice, since the table only passes pointers to these types; the transport needs
// no binding or connection headers to see it.
class RdmaAccessInfo;
struct RdmaServer;
class RpcBinding;
class RpcConnection;
struct RpcAdminWA;
struct RpcWorkArea;

// Settings for starting an RDMA server. The zero defaults are placeholders for depths and credits,
// which the starter fills in as ListenONC does.
struct rpc_rdma_attrs {
  PortType port_type = PT_Regular;
  bool use_srq = false;
  uint16_t rdmaPort = 0;
  uint16_t rpcPort = 0;
  uint32_t sq_depth = 0;
  uint32_t max_send_sge = 0;
  uint32_t rq_depth = 0;
  uint32_t max_recv_sge = 0;
  uint32_t credits = 0;
};

struct RdmaEPInfo {
  uint64_t inBytes = 0;
  uint64_t outBytes = 0;
  int connected = 0;
};

// The members have no default initializers, so an instance must be created with `{}` for its empty
// slots to be null and testable.
struct RdmaHelper {
  using AdminHook = void(RpcAdminWA* wa, CallbackFunc* cb, void* cbarg, RpcWorkArea* rpcWA);
  using ConnectionHook = void(RpcConnection* conn);
  using AccessInfoHook = void(RpcBinding* binding, RdmaAccessInfo* info);
  using OncHook = void(void* rdmaWA, iovec* iov, int iovLen, CallbackFunc* cb, void* cbarg);

  // `ips` holds `numIps` IPv4 addresses as integers; ListenONC leaves IPv6 ones out.
  void (*InitRdmaServerFunc)(int iid, int serverId, uint64_t hostId, uint32_t* ips, int numIps,
                             rpc_rdma_attrs* rdmaAttrs);
  RdmaServer* (*GetRdmaServerFunc)(int iid, int serverId);
  AdminHook* DumpServerInfoFunc;
  AdminHook* ListEndPointFunc;
  void (*RegisterMemoryFunc)(int iid, void* start, size_t len);
  void (*GetRdmaMemoryFunc)(int iid, void** start, size_t* len);
  ConnectionHook* AddRdmaConnectionFunc;
  ConnectionHook* RemoveRdmaConnectionFunc;
  ConnectionHook* RdmaConnectFunc;
  ConnectionHook* RdmaDisconnectFunc;
  AccessInfoHook* SetRdmaAccessInfoFunc;
  AccessInfoHook* GetRdmaAccessInfoFunc;
  // The header that GetRdmaAccessInfoFunc last filled for the binding went without it: too long.
  void (*RdmaAccessInfoLeftOutFunc)(RpcBinding* binding);
  // One count serves both lists here and in RdmaWriteFunc, whereas PrepareRdmaIovecsFunc takes a
  // count for each.
  void (*RdmaReadFunc)(RpcConnection* conn, int iovLen, iovec* localIov, iovec* remoteIov,
                       CallbackFunc* cb, void* cbarg);
  void (*RdmaWriteFunc)(RpcBinding* binding, int iovLen, iovec* localIov, iovec* remoteIov,
                        CallbackFunc* cb, void* cbarg);
  int (*IsRdmaReadyFunc)(RpcBinding* binding);
  int (*RdmaEndPointInfoFunc)(RpcBinding* binding, RdmaEPInfo* info);
  int (*PrepareRdmaIovecsFunc)(iovec* lIov, int numLIov, iovec* rIov, int numRIov, iovec* lRdmaIov,
                               iovec* rRdmaIov, int* numRdmaIov);
  OncHook* OncSendRdmaReplyFunc;
  OncHook* OncSendRdmaReadFunc;
  void (*OncSendRdmaErrReplyFunc)(void* rdmaWA);
  bool isRdmaLibrariesLoaded;
};

// constinit makes the slots null before any dynamic initializer runs, and inline gives the whole
// program a single table.
inline constinit RdmaHelper RdmaDefaultHelper = {};
// The pointer is constant but the table is not, so slots can still be filled through it.
inline constexpr RdmaHelper* g_RdmaHelper = &RdmaDefaultHelper;

// Makes the null test for ConnectionHook slots; callers of the other slots, such as ListenONC,
// make their own.
inline void CallRdmaHook(RdmaHelper::ConnectionHook* hook, RpcConnection* conn) {
  if (hook != nullptr) hook(conn);
}

}  // namespace vekt::fs
