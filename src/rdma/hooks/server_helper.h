// The transport's side of the RPC layer's hook table: the entry points that fill it, and the
// process start-up that loads the verbs libraries and fills it. The RPC layer reaches none of this
// directly; it calls through the table's slots.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "base/callback.h"
#include "rdma/trace/rdma_trace.h"
#include "rpc/rdma_hooks.h"

namespace vekt::fs {

// The library names start-up tries, in order, each whatever became of the others.
inline constexpr const char* vekt_rdmalibs[] = {"libibverbs.so", "librdmacm.so", "libibverbs.so.1",
                                                "librdmacm.so.1", nullptr};

struct RdmaServerHelper {
  // Makes and publishes the server of (iid, serverId); `rdmaAttrs->rdmaPort` then names the port
  // it got, which its device chose when none was asked for. A server that cannot be set up is
  // not kept, and the attributes stay as they were.
  static void InitRdmaServer(int iid, int serverId, uint64_t hostId, uint32_t* ips, int numIps,
                             rpc_rdma_attrs* rdmaAttrs);
  static RdmaServer* GetRdmaServer(int iid, int serverId);
  static RdmaHelper::AdminHook DumpServerInfo;
  static RdmaHelper::AdminHook ListEndPoint;
  static void RegisterMemory(int iid, void* start, size_t len);
  static void GetRdmaMemory(int iid, void** start, size_t* len);
  static RdmaHelper::ConnectionHook AddRdmaConnection;
  static RdmaHelper::ConnectionHook RemoveRdmaConnection;
  static RdmaHelper::ConnectionHook RdmaConnect;
  static RdmaHelper::ConnectionHook RdmaDisconnect;
  static RdmaHelper::AccessInfoHook SetRdmaAccessInfo;
  static RdmaHelper::AccessInfoHook GetRdmaAccessInfo;
  static void RdmaAccessInfoLeftOut(RpcBinding* binding);
  static void RdmaRead(RpcConnection* conn, int iovLen, iovec* localIov, iovec* remoteIov,
                       CallbackFunc* cb, void* cbarg);
  static void RdmaWrite(RpcBinding* binding, int iovLen, iovec* localIov, iovec* remoteIov,
                        CallbackFunc* cb, void* cbarg);
  static int IsRdmaReady(RpcBinding* binding);
  static int RdmaEndPointInfo(RpcBinding* binding, RdmaEPInfo* info);
  // Pairs the two lists into pieces that each lie within one local and one remote entry, in order,
  // up to the smaller of the two totals. Empty entries give no piece. The outputs need room for
  // numLIov + numRIov - 1 pieces. Returns 0.
  static int PrepareRdmaIovecs(iovec* lIov, int numLIov, iovec* rIov, int numRIov, iovec* lRdmaIov,
                               iovec* rRdmaIov, int* numRdmaIov);
  static RdmaHelper::OncHook OncSendRdmaReply;
  static RdmaHelper::OncHook OncSendRdmaRead;
  static void OncSendRdmaErrReply(void* rdmaWA);
};

// Process start-up of the transport, before each start of the RPC runtime; a later run repeats
// the same steps with the same result. Unless VEKT_RDMA_SUPPORT is unset or exactly "false", the
// administration slots are filled; when at least two of the libraries open and every function
// resolves, all the others too, and the trace settings are set. Failures are printed on standard
// error.
void InitRdmaHelper(bool useStdErrForTrace);

// The same, opening the libraries from `folder` (bare names when empty).
void InitRdmaHelperFrom(const char* folder, bool useStdErrForTrace);

}  // namespace vekt::fs
