#pragma once

#include <cstdint>

#include "dispatch/dispatch_wa.h"
#include "proto/rpcadmin.pb.h"
#include "rpc/frame/program_ids.h"
#include "rpc/server/program.h"

namespace vekt::fs {

class RpcServer;
struct RpcAdminWA;

// The administration program, which every server exports on its own RPC queue: the trace level,
// the connections of the server's bindings, the calls being served, remote shutdown and the RDMA
// reports. Its calls, their completions and its timer all run on that queue, so it takes no lock.
class RpcAdminServer final : public RpcProgram {
 public:
  // The records in one answer of a connection listing. A listing of at least this many is kept for
  // a while, so that its further pages come from the same snapshot.
  static constexpr int MaxConnectionsInReply = 1000;
  static constexpr uint64_t kRetainMillis = 2000;

  explicit RpcAdminServer(RpcServer& server) : RpcProgram(ProgramId::RpcAdminServer), rs_(server) {}

  void RequestArrived(RpcBinding* r, RpcCallContext* ctx, uint16_t procedureId, uint32_t hdrLen,
                      void* hdr) override;

 private:
  void DoTraceLevelProc(RpcAdminWA* wa, uint32_t hdrLen, void* hdr);
  void QueryBindingsProc(RpcAdminWA* wa, uint32_t hdrLen, void* hdr);
  void RemoveBindingProc(RpcAdminWA* wa, uint32_t hdrLen, void* hdr);
  void QueryContextsServe(RpcAdminWA* wa, uint32_t hdrLen, void* hdr);
  void ShutdownServe(RpcAdminWA* wa, uint32_t hdrLen, void* hdr);
  void RdmaDumpServerInfoServe(RpcAdminWA* wa, uint32_t hdrLen, void* hdr);
  void RdmaListEndPointServe(RpcAdminWA* wa, uint32_t hdrLen, void* hdr);
  static void InvalidateQueryBindings(void* server, int err);

  RpcServer& rs_;
  // A listing in progress or kept: a new one waits until it is dropped. Pages come only from a
  // valid one.
  bool iteratorInUse_ = false;
  bool iteratorValid_ = false;
  QueryBindingsResponse bindingsIterator_;
  GlobalDispatchWA timerWA_;
};

// Appends to `dest` the records of `src` from `start`, at most `count`, and says whether more
// follow; only then does `dest` get the `start` of the next page.
void CopyNumConnections(QueryBindingsResponse* dest, const QueryBindingsResponse& src, int start,
                        int count);

}  // namespace vekt::fs
