// Fetching a cluster's server key, or a ticket, from its ZIVU nodes over RPC.
//
// The bindings are asked one at a time, in order. A node that is becoming master (status 3) is
// asked again every 3 seconds for as long as it says so; an RPC error or status 30 moves on to the
// next node; any other status ends the fetch, and 0 installs what came. Past the last node the
// fetch ends with EROFS (30).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/callback.h"
#include "dispatch/dispatch_wa.h"
#include "proto/zivu.pb.h"

namespace vekt::fs {

class RpcBinding;
struct FetchKind;

// The state of one fetch. The caller owns it, and leaves it alone from the call that takes it until
// its callback has started; it may then reuse or destroy it.
struct ServerKeyReqToZIVUWA {
  GlobalDispatchWA globWA;  // For the hand-back and the waits between tries.
  const FetchKind* kind = nullptr;

  zivu::GetServerKeyRequest serverKeyReq;
  zivu::GetServerKeyResponse serverKeyResp;
  zivu::GetServerTicketRequest serverTicketReq;
  zivu::GetServerTicketResponse serverTicketResp;

  std::vector<RpcBinding*> bindings;  // Not owned.
  int curBindingIndex = 0;
  int waitTimeInSecs = 0;
  std::string clusterName;  // The target cluster of a ticket.
  // Whether a fetched server key is also this process's own, as the default cluster's. Known
  // before the fetch starts, since the cluster list is not read on an RPC thread.
  bool defaultCluster = false;
  ServerKeyType keyType = ServerKey;

  CallbackFunc* cb = nullptr;
  void* cbarg = nullptr;
  CredentialsMsg creds;
  uint32_t srcCpuQid = 0;  // Where `cb` runs; 0 runs it on whichever thread ends the fetch.
  int srcInstance = 0;     // The dispatch instance of that queue.
};

// What a fetch does after one try. Free of I/O.
struct FetchStep {
  enum Kind { kNextBinding, kWaitForMaster, kInstall, kEnd };
  Kind kind;
  int err = 0;  // The fetch's result, for kEnd.
};
FetchStep DecideAfterTry(int rpcErr, int status, int bindingIndex, int numBindings);

// ZIVU's answers, besides success.
inline constexpr int kZivuNoPrivilege = 1;     // EPERM: the uid may not ask.
inline constexpr int kZivuBecomingMaster = 3;  // ESRCH: ask this node again later.
inline constexpr int kZivuTryAnother = 30;     // EROFS: ask the next node.
inline constexpr int kZivuMasterWaitSeconds = 3;

// The steps of a fetch. Replies arrive on RPC threads, and the waits run on their queues.
class ServerKeyRetriever {
 public:
  ServerKeyRetriever() = delete;

  // Both take a work area whose bindings, cluster name, credentials, callback and queue are set.
  static void GetAndInstallServerKeyAndTicket(ServerKeyReqToZIVUWA* wa);
  static void GetAndInstallTicket(ServerKeyReqToZIVUWA* wa);

 private:
  static void Send(ServerKeyReqToZIVUWA* wa);
  static void Resend(void* arg, int err);
  static void TryDone(void* arg, int err);
  static void Callback(ServerKeyReqToZIVUWA* wa, int status);
};

}  // namespace vekt::fs
