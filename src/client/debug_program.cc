/*
 * Answers debugging questions over RPC from a list of ready clients. RequestArrived parses a
 * message, runs the handler for its procedure and sends the reply. Handlers that look into a
 * container cache go through WithCidCache, which keeps the list's mutex while they work.
 * Withdrawing a client takes the same mutex, and so waits for a running question to finish.
 */
#include "client/debug_program.h"

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <vector>

#include "base/no_destructor.h"
#include "client/vek_client.h"
#include "cluster/containers/cache_debug.h"
#include "dispatch/work_area/async_wa_slabs.h"
#include "proto/clientdebug.pb.h"
#include "proto/fileserver.pb.h"
#include "rpc/front/rpc_thr.h"
#include "rpc/server/program.h"
#include "trace/log.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

struct ReadyClients {
  std::mutex mutex;                 // Held for as long as a call uses one of them.
  std::vector<VekClient*> clients;  // Oldest first.
};

ReadyClients& Ready() {
  static NoDestructor<ReadyClients> ready;
  return *ready;
}

// Runs `fill` on the oldest client's container cache. Without a client the status is ENOENT.
template <typename Reply, typename Fill>
void WithCidCache(Reply& reply, Fill fill) {
  ReadyClients& ready = Ready();
  // Covers `fill` as well as the lookup, so the client cannot be withdrawn halfway. It is released
  // before the reply is sent, so a slow send does not hold up a withdrawal.
  std::lock_guard lock(ready.mutex);
  if (ready.clients.empty()) return reply.set_status(ENOENT);
  fill(ready.clients.front()->GetCidCache());
}

void GetCidInfo(const GetCidInfoRequest& request, GetCidInfoResponse& reply) {
  WithCidCache(reply, [&](CidCache& cache) { FillCidInfo(cache, request.cid(), &reply); });
}

void DoCidCacheRefresh(const CidCacheRefreshRequest& request, ClientDebugResponse& reply) {
  WithCidCache(reply, [&](CidCache& cache) { ResetCidCacheEntry(cache, request.cid(), &reply); });
}

void DoServerInvalid(const ServerInvalidRequest& request, ClientDebugResponse& reply) {
  WithCidCache(reply,
               [&](CidCache& cache) { InvalidateServerEntry(cache, request.index(), &reply); });
}

void GetZivuInfo(const GetZivuInfoRequest& request, GetZivuInfoResponse& reply) {
  WithCidCache(reply, [&](CidCache& cache) { FillZivuInfo(cache, request.index(), &reply); });
}

// Uses no client, so it takes no lock here and reports 0 even when none is listed.
void GetClientWAInfo(const PrintServerRequest&, PrintServerResponse& reply) {
  FillClientWAInfo(reply);
  reply.set_status(0);
}

// Its handlers run on the RPC runtime's dispatch threads, which may wait for a reply to go out.
class ClientDebugProgram final : public RpcProgram {
 public:
  ClientDebugProgram() : RpcProgram(ClientDebugProgramId) {}

  void RequestArrived(RpcBinding* binding, RpcCallContext* context, uint16_t procedure,
                      uint32_t length, void* message) override {
    // Deduces the message types from the handler's signature. A request that does not parse still
    // gets a reply, with EINVAL, so its sender is not left waiting.
    const auto serve = [&]<typename Request, typename Reply>(
                           const char* name, void (*handler)(const Request&, Reply&)) {
      Request request;
      Reply reply;
      if (request.ParseFromArray(message, static_cast<int>(length))) {
        handler(request, reply);
      } else {
        VEKT_LOG("ClientDebug: Unable to parse %s request", name);
        reply.set_status(EINVAL);
      }
      RpcThr::SendReply(binding, context, &reply);
    };
    switch (procedure) {
      case CidInfoProc:
        return serve("GetCidInfoProc", GetCidInfo);
      case CidCacheRefreshProc:
        return serve("CidCacheRefreshProc", DoCidCacheRefresh);
      case ServerInvalidProc:
        return serve("ServerInvalidProc", DoServerInvalid);
      case ZivuInfoProc:
        return serve("GetZivuInfoProc", GetZivuInfo);
      case GetClientAsyncWAsProc:
        return serve("GetClientAsyncWAsProc", GetClientWAInfo);
      // An unknown procedure has no reply type to put a status in, so the call is rejected at the
      // RPC level.
      default:
        VEKT_LOG("ClientDebug: Got a request for proc %d", procedure);
        RpcThr::RejectCall(binding, context);
    }
  }
};

// Exports one program object per RPC server. ExportProgram is given their addresses, so they must
// stay put: a deque does not move its elements when it grows at the end, as a vector would.
void ExportDebugProgram() {
  static NoDestructor<std::deque<ClientDebugProgram>> programs;
  for (int i = 0; i < RpcThr::numRpcThrServers(); ++i) {
    RpcThr::ExportProgram(&programs->emplace_back(), i);
  }
  VEKT_TRACE(Client, Info, "client debugging is enabled");
}

}  // namespace

bool ClientDebugToolEnabled() {
  const char* value = getenv("VEKT_ENABLE_CLIENT_DEBUG_TOOL");
  return value != nullptr && strtol(value, nullptr, 10) == 1;
}

int OfferClientForDebug(VekClient& client) {
  static constinit std::once_flag exported;
  // Listing does not depend on the tool being enabled; the export does, and happens at most once
  // however many clients are offered.
  if (ClientDebugToolEnabled()) std::call_once(exported, ExportDebugProgram);
  std::lock_guard lock(Ready().mutex);
  Ready().clients.push_back(&client);
  return 0;
}

void WithdrawClientFromDebug(VekClient& client) {
  std::lock_guard lock(Ready().mutex);
  std::erase(Ready().clients, &client);
}

}  // namespace vekt::fs
