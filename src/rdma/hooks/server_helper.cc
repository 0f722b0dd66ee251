/*
 * Fills the table of hooks through which the RPC layer reaches RDMA, and implements the functions
 * behind them. InitRdmaHelperFrom opens the RDMA libraries and resolves their functions before it
 * installs the working hooks; if that fails, only the two administration hooks are in place.
 * Connection requests and plain transfers become work areas through PrepareAndDispatchRdmaWA,
 * while readiness and endpoint counts are answered directly on the caller's thread. The table is
 * written without a lock, so the setup has to be finished before other threads call through it.
 */
#include "rdma/hooks/server_helper.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dispatch/dispatch.h"
#include "rdma/endpoint/rdma_endpoint.h"
#include "rdma/endpoint/request.h"
#include "rdma/onc/onc_reply.h"
#include "rdma/onc/onc_request.h"
#include "rdma/server/rdma_server.h"
#include "rdma/setup/access_info.h"
#include "rdma/setup/connect_steps.h"
#include "rdma/trace/rdma_trace.h"
#include "rdma/verbs/verbs_table.h"
#include "rpc/admin/admin_wa.h"
#include "rpc/binding/binding.h"

namespace vekt::fs {
namespace {

constexpr uint16_t kRpcAdminProgram = 3001;
constexpr uint16_t kDumpServerInfoProc = 7;
constexpr uint16_t kListEndPointProc = 8;

// The start of an administration report: the call completes on the caller's queue, through the
// RDMA server's step when there is a server, else here and now with ENOENT.
void StartAdminReport(RpcAdminWA* wa, CallbackFunc* cb, void* cbarg, RpcWorkArea* rpcWA,
                      uint16_t procedureId, CallbackFunc* step) {
  const int serverId = wa->binding()->moduleIdx();
  // The callback and the caller's queue are kept in `rpcWA`, whose dispatch item also carries the
  // step, so it has to live until the report is complete.
  rpcWA->doneCB_ = cb;
  rpcWA->cbarg_ = cbarg;
  int iid = 0;
  rpcWA->srcCpuQid_ = GlobalDispatch::GetMyQid(&iid);
  rpcWA->iid_ = static_cast<uint8_t>(iid);
  rpcWA->programId = kRpcAdminProgram;
  rpcWA->procedureId = procedureId;
  // The hook is still null when the libraries did not load, because the administration hooks are
  // installed before that is known. The caller then gets ENOENT, as when no server exists.
  RdmaServer* server = g_RdmaHelper->GetRdmaServerFunc != nullptr
                           ? g_RdmaHelper->GetRdmaServerFunc(iid, serverId)
                           : nullptr;
  if (server == nullptr) {
    RdmaTrace(Debug, "rpcadmin: No rdma server found for iid %d serverId %d", iid, serverId);
    return cb(cbarg, ENOENT);
  }
  GlobalDispatch::ExecuteAt(iid, iid, CpuQ_Rdma, step, wa, 0, 0, &rpcWA->globalWA);
}

void Dispatch(RpcConnection* conn, RdmaOpType type) {
  // With no callback the outcome is dropped: the caller does not learn, for example, that its
  // binding has no RDMA server.
  PrepareAndDispatchRdmaWA(conn, type, 0, nullptr, nullptr, nullptr, nullptr);
}

// Resolves every function in the global scope, in order, or reports the loader's error for the
// first that is missing. The table is stored only when all resolved.
const char* ResolveRdmaFunctions() {
  struct Resolved {
// The one list VEKT_RDMA_FUNCTIONS is expanded three times, as fields, as lookups and as stores,
// so a function added to it is covered by all three.
#define VEKT_RDMA_FIELD(name) decltype(&::name) name = nullptr;
    VEKT_RDMA_FUNCTIONS(VEKT_RDMA_FIELD)
#undef VEKT_RDMA_FIELD
  } resolved;
  // Clears any older error. A null result from dlsym is not in itself a failure, so each lookup is
  // judged by dlerror, which must not still hold an earlier message.
  dlerror();
// The return inside the macro leaves ResolveRdmaFunctions itself at the first missing name, before
// any store has run.
#define VEKT_RDMA_RESOLVE(name)                                                    \
  resolved.name = reinterpret_cast<decltype(&::name)>(dlsym(RTLD_DEFAULT, #name)); \
  if (const char* error = dlerror(); error != nullptr) return error;
  VEKT_RDMA_FUNCTIONS(VEKT_RDMA_RESOLVE)
#undef VEKT_RDMA_RESOLVE
#define VEKT_RDMA_STORE(name) _##name = resolved.name;
  VEKT_RDMA_FUNCTIONS(VEKT_RDMA_STORE)
#undef VEKT_RDMA_STORE
  return nullptr;
}

}  // namespace

void RdmaServerHelper::InitRdmaServer(int iid, int serverId, uint64_t hostId, uint32_t* ips,
                                      int numIps, rpc_rdma_attrs* rdmaAttrs) {
  // Nothing is called between construction and the test of `published`, so the constructor does
  // the whole setup. This function returns no error; after a failure it leaves `rdmaPort` unset.
  auto* server = new RdmaServer(iid, serverId, hostId, ips, numIps, rdmaAttrs);
  // A server that could not be set up is not published, and nothing else would free it.
  if (!server->published) return delete server;
  rdmaAttrs->rdmaPort = server->rdmaPort;
}

RdmaServer* RdmaServerHelper::GetRdmaServer(int iid, int serverId) {
  // Both indices must lie within the table; null means that no server is published in that place.
  return g_RdmaServer[iid][serverId];
}

void RdmaServerHelper::DumpServerInfo(RpcAdminWA* wa, CallbackFunc* cb, void* cbarg,
                                      RpcWorkArea* rpcWA) {
  StartAdminReport(wa, cb, cbarg, rpcWA, kDumpServerInfoProc, RdmaServer::DumpServerInfo);
}

void RdmaServerHelper::ListEndPoint(RpcAdminWA* wa, CallbackFunc* cb, void* cbarg,
                                    RpcWorkArea* rpcWA) {
  StartAdminReport(wa, cb, cbarg, rpcWA, kListEndPointProc, RdmaServer::ListEndPoint);
}

void RdmaServerHelper::RegisterMemory(int iid, void* start, size_t len) {
  // A later range for the same instance is ignored altogether: it is neither recorded nor
  // registered with the servers.
  if (g_RdmaMemoryStart[iid] != nullptr) return;  // The first range of an instance stays.
  g_RdmaMemoryStart[iid] = start;
  g_RdmaMemoryLen[iid] = len;
  for (RdmaServer* server : g_RdmaServer[iid]) {
    if (server != nullptr) server->RegisterMemory(start, len);
  }
}

void RdmaServerHelper::GetRdmaMemory(int iid, void** start, size_t* len) {
  *start = g_RdmaMemoryStart[iid];
  *len = g_RdmaMemoryLen[iid];
}

void RdmaServerHelper::AddRdmaConnection(RpcConnection* conn) { Dispatch(conn, AddConnection); }

void RdmaServerHelper::RemoveRdmaConnection(RpcConnection* conn) {
  Dispatch(conn, DeleteConnection);
}

void RdmaServerHelper::RdmaConnect(RpcConnection* conn) { Dispatch(conn, Connect); }

void RdmaServerHelper::RdmaDisconnect(RpcConnection* conn) { Dispatch(conn, Disconnect); }

void RdmaServerHelper::SetRdmaAccessInfo(RpcBinding* binding, RdmaAccessInfo* info) {
  AcceptPeerRdmaAccessInfo(binding, info);
}

void RdmaServerHelper::GetRdmaAccessInfo(RpcBinding* binding, RdmaAccessInfo* info) {
  HeaderRdmaAccessInfo(binding, info);
}

void RdmaServerHelper::RdmaAccessInfoLeftOut(RpcBinding* binding) {
  // The qualified name is needed: without it the call would find this member first and recurse
  // without end. The ONC functions below need it for the same reason.
  vekt::fs::RdmaAccessInfoLeftOut(binding);
}

void RdmaServerHelper::RdmaRead(RpcConnection* conn, int iovLen, iovec* localIov, iovec* remoteIov,
                                CallbackFunc* cb, void* cbarg) {
  PrepareAndDispatchRdmaWA(conn, Read, iovLen, localIov, remoteIov, cb, cbarg);
}

void RdmaServerHelper::RdmaWrite(RpcBinding* binding, int iovLen, iovec* localIov, iovec* remoteIov,
                                 CallbackFunc* cb, void* cbarg) {
  // Peer(0) needs at least one address. That connection only leads to the binding: a plain write
  // goes out on whichever inbound connection RdmaConnForOp picks later.
  if (binding->numIps() == 0) {
    if (cb != nullptr) cb(cbarg, EPERM);
    return;
  }
  PrepareAndDispatchRdmaWA(binding->Peer(0), Write, iovLen, localIov, remoteIov, cb, cbarg);
}

int RdmaServerHelper::IsRdmaReady(RpcBinding* binding) {
  RdmaEndPoint* ep = RdmaEndPointOf(binding);
  // Returns the value of `connected` itself, so a caller should test it for nonzero.
  return ep != nullptr ? std::atomic_ref(ep->info.connected).load(std::memory_order_acquire) : 0;
}

int RdmaServerHelper::RdmaEndPointInfo(RpcBinding* binding, RdmaEPInfo* info) {
  RdmaEndPoint* ep = RdmaEndPointOf(binding);
  // `info` is left untouched in this case.
  if (ep == nullptr) return ENOENT;
  *info = ep->Info();
  return 0;
}

// Cuts two lists at each other's boundaries, so that each output pair has equal lengths. Remote
// lengths 100, 50 and local lengths 60, 90 give pieces of 60, 40 and 50. It stops when either list
// runs out and ignores the rest of the other. Each piece uses up at least one entry, so with
// neither list empty the output arrays need room for up to numLIov + numRIov - 1 entries.
int RdmaServerHelper::PrepareRdmaIovecs(iovec* lIov, int numLIov, iovec* rIov, int numRIov,
                                        iovec* lRdmaIov, iovec* rRdmaIov, int* numRdmaIov) {
  struct Cursor {
    iovec* list;
    int count;
    // Before the first entry; Left is then 0, so the first Fill moves to entry 0, or returns false
    // for an empty list.
    int index = -1;
    size_t offset = 0;
    size_t Left() const { return index < 0 ? 0 : list[index].iov_len - offset; }
    // Moves past used-up entries; false at the end of the list.
    bool Fill() {
      // A loop and not a single step, so that entries of length zero are passed over and no empty
      // piece is produced.
      while (Left() == 0) {
        if (index + 1 >= count) return false;
        index++;
        offset = 0;
      }
      return true;
    }
    void* At() const { return static_cast<char*>(list[index].iov_base) + offset; }
  };
  Cursor local{lIov, numLIov};
  Cursor remote{rIov, numRIov};
  int n = 0;
  while (remote.Fill() && local.Fill()) {
    const size_t piece = std::min(remote.Left(), local.Left());
    rRdmaIov[n] = {remote.At(), piece};
    lRdmaIov[n] = {local.At(), piece};
    remote.offset += piece;
    local.offset += piece;
    n++;
  }
  *numRdmaIov = n;
  return 0;
}

void RdmaServerHelper::OncSendRdmaReply(void* rdmaWA, iovec* iov, int iovLen, CallbackFunc* cb,
                                        void* cbarg) {
  vekt::fs::OncSendRdmaReply(rdmaWA, iov, iovLen, cb, cbarg);
}

void RdmaServerHelper::OncSendRdmaRead(void* rdmaWA, iovec* iov, int iovLen, CallbackFunc* cb,
                                       void* cbarg) {
  vekt::fs::OncSendRdmaRead(rdmaWA, iov, iovLen, cb, cbarg);
}

void RdmaServerHelper::OncSendRdmaErrReply(void* rdmaWA) { vekt::fs::OncSendRdmaErrReply(rdmaWA); }

void InitRdmaHelper(bool useStdErrForTrace) { InitRdmaHelperFrom("", useStdErrForTrace); }

void InitRdmaHelperFrom(const char* folder, bool useStdErrForTrace) {
  // An unset variable or exactly `false` leaves the whole table as it is, without even the
  // administration hooks. Any other value goes on.
  const char* support = getenv("VEKT_RDMA_SUPPORT");
  if (support == nullptr || strcmp(support, "false") == 0) return;
  RdmaHelper& table = *g_RdmaHelper;
  // Filled first, so that the administration program can say that no server exists even where
  // the libraries are missing.
  table.DumpServerInfoFunc = RdmaServerHelper::DumpServerInfo;
  table.ListEndPointFunc = RdmaServerHelper::ListEndPoint;

  int opened = 0;
  // The list ends with a null pointer. RTLD_GLOBAL matters: ResolveRdmaFunctions searches the
  // global scope, and would not find symbols of a library opened without it. A bare name is looked
  // up on the loader's usual search path.
  for (const char* const* name = vekt_rdmalibs; *name != nullptr; name++) {
    const std::string path = *folder != '\0' ? std::string(folder) + "/" + *name : *name;
    // The handles stay open: the resolved functions are used for the life of the process.
    if (dlopen(path.c_str(), RTLD_LAZY | RTLD_GLOBAL) != nullptr) opened++;
  }
  if (opened < 2) return;
  // On this way out the resolved functions are not stored, and the hooks below stay as they were.
  if (const char* error = ResolveRdmaFunctions(); error != nullptr) {
    fprintf(stderr, "%s", error);
    return;
  }

  // Installed only after every library function is resolved, so no hook set here can lead to a
  // call through an unresolved pointer.
  table.InitRdmaServerFunc = RdmaServerHelper::InitRdmaServer;
  table.GetRdmaServerFunc = RdmaServerHelper::GetRdmaServer;
  table.RegisterMemoryFunc = RdmaServerHelper::RegisterMemory;
  table.GetRdmaMemoryFunc = RdmaServerHelper::GetRdmaMemory;
  table.AddRdmaConnectionFunc = RdmaServerHelper::AddRdmaConnection;
  table.RemoveRdmaConnectionFunc = RdmaServerHelper::RemoveRdmaConnection;
  table.RdmaConnectFunc = RdmaServerHelper::RdmaConnect;
  table.RdmaDisconnectFunc = RdmaServerHelper::RdmaDisconnect;
  table.SetRdmaAccessInfoFunc = RdmaServerHelper::SetRdmaAccessInfo;
  table.GetRdmaAccessInfoFunc = RdmaServerHelper::GetRdmaAccessInfo;
  table.RdmaAccessInfoLeftOutFunc = RdmaServerHelper::RdmaAccessInfoLeftOut;
  table.RdmaReadFunc = RdmaServerHelper::RdmaRead;
  table.RdmaWriteFunc = RdmaServerHelper::RdmaWrite;
  table.IsRdmaReadyFunc = RdmaServerHelper::IsRdmaReady;
  table.RdmaEndPointInfoFunc = RdmaServerHelper::RdmaEndPointInfo;
  table.PrepareRdmaIovecsFunc = RdmaServerHelper::PrepareRdmaIovecs;
  table.OncSendRdmaReplyFunc = RdmaServerHelper::OncSendRdmaReply;
  table.OncSendRdmaErrReplyFunc = RdmaServerHelper::OncSendRdmaErrReply;
  table.OncSendRdmaReadFunc = RdmaServerHelper::OncSendRdmaRead;
  InstallRdmaSetupSteps();
  // Set after the hooks and the setup steps are in place, so that it stands for a complete table.
  table.isRdmaLibrariesLoaded = true;

  g_UseStdErrForTrace = useStdErrForTrace;
  g_TraceLevel = 0;
  if (const char* level = getenv("VEKT_RDMA_TRACE_LEVEL"); level != nullptr) {
    fprintf(stderr, "Env VEKT_RDMA_TRACE_LEVEL set to %s\n", level);
    fflush(stderr);
    // Text that does not start with a number gives 0, the same as the default set above.
    g_TraceLevel = static_cast<int>(strtol(level, nullptr, 10));
  }
}

}  // namespace vekt::fs
