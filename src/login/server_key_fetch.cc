#include "login/server_key_fetch.h"

#include <cerrno>

#include "dispatch/dispatch.h"
#include "rpc/binding/binding.h"
#include "rpc/front/rpc_thr.h"
#include "rpc/secure/user_blacklist.h"
#include "security/security.h"
#include "security/security_log.h"

namespace vekt::fs {

// How the two fetches differ: the message, and what is done with a successful reply.
struct FetchKind {
  const char* requestName;
  uint16_t procedure;
  const RpcThr::Message* (*request)(const ServerKeyReqToZIVUWA&);
  RpcThr::Message* (*reply)(ServerKeyReqToZIVUWA&);
  int (*status)(const ServerKeyReqToZIVUWA&);
  int (*install)(const ServerKeyReqToZIVUWA&);
};

namespace {

Security& SecurityInstance() { return *Security::GetSecurityInstance(); }

void UpdateBlacklistInfo(const zivu::GetServerKeyResponse& reply) {
  if (reply.blacklistedaes().empty()) return;
  BlacklistUpdate update;
  for (const zivu::BlacklistedAeMsg& user : reply.blacklistedaes()) {
    update.uids.push_back(user.id());
    update.blacklistTimes.push_back(user.blacklisttime());
  }
  UserBlacklist::BlacklistUsersAndCloseConnections(std::move(update), 0);
}

// A ticket of `keyType` for the fetch's user, sealed with `key`, that never runs out.
int MakeTicket(const ServerKeyReqToZIVUWA& wa, ServerKeyType keyType, const Key& key) {
  const TicketUser user{.uid = wa.creds.uid(),
                        .gids = {wa.creds.gids().begin(), wa.creds.gids().end()}};
  TicketAndKey ticket;
  VEKT_SECURITY_LOG(2, "Generating the server ticket and key using server key received.\n");
  if (const int err = SecurityInstance().GenerateTicketAndKeyUsingServerKey(
          keyType, key, user, {.expiryTime = TicketIssuer::MAX_EXPIRY_TIME}, {}, &ticket)) {
    return err;
  }
  VEKT_SECURITY_LOG(2, "Setting the server key and ticket in the ticket and keystore.\n");
  return SecurityInstance().SetTicketAndKey(keyType, wa.clusterName.c_str(), ticket);
}

int InstallServerKeyAndTicket(const ServerKeyReqToZIVUWA& wa) {
  const zivu::GetServerKeyResponse& reply = wa.serverKeyResp;
  if (!reply.has_serverkey()) return EINVAL;
  UpdateBlacklistInfo(reply);
  VEKT_SECURITY_LOG(2, "Received the server key from zivu.\n");
  // Only the default cluster's keys serve this process; another cluster's key only seals a ticket.
  if (wa.defaultCluster) {
    if (const int err = SecurityInstance().SetKey(ServerKey, reply.serverkey())) return err;
    if (reply.has_clusterkey()) {
      if (const int err = SecurityInstance().SetKey(ClusterKey, reply.clusterkey())) return err;
    }
  }
  return MakeTicket(wa, ServerKey, reply.serverkey());
}

int InstallTicket(const ServerKeyReqToZIVUWA& wa) {
  if (!wa.serverTicketResp.has_serverticket()) return EINVAL;
  VEKT_SECURITY_LOG(2, "Received the server ticket from zivu.\n");
  return SecurityInstance().SetTicketAndKey(wa.keyType, wa.clusterName.c_str(),
                                            wa.serverTicketResp.serverticket());
}

constexpr FetchKind kServerKeyFetch = {
    .requestName = "GetServerKeyRequest",
    .procedure = zivu::GetServerKeyProc,
    .request = [](const ServerKeyReqToZIVUWA& wa) -> const RpcThr::Message* {
      return &wa.serverKeyReq;
    },
    .reply = [](ServerKeyReqToZIVUWA& wa) -> RpcThr::Message* { return &wa.serverKeyResp; },
    .status = [](const ServerKeyReqToZIVUWA& wa) { return wa.serverKeyResp.status(); },
    .install = InstallServerKeyAndTicket,
};

constexpr FetchKind kTicketFetch = {
    .requestName = "GetServerTicketRequest",
    .procedure = zivu::GetServerTicketProc,
    .request = [](const ServerKeyReqToZIVUWA& wa) -> const RpcThr::Message* {
      return &wa.serverTicketReq;
    },
    .reply = [](ServerKeyReqToZIVUWA& wa) -> RpcThr::Message* { return &wa.serverTicketResp; },
    .status = [](const ServerKeyReqToZIVUWA& wa) { return wa.serverTicketResp.status(); },
    .install = InstallTicket,
};

}  // namespace

FetchStep DecideAfterTry(int rpcErr, int status, int bindingIndex, int numBindings) {
  const FetchStep next = bindingIndex + 1 < numBindings
                             ? FetchStep{FetchStep::kNextBinding}
                             : FetchStep{FetchStep::kEnd, kZivuTryAnother};
  if (rpcErr != 0) return next;
  switch (status) {
    case 0:
      return {FetchStep::kInstall};
    case kZivuBecomingMaster:
      return {FetchStep::kWaitForMaster};
    case kZivuTryAnother:
      return next;
    default:
      return {FetchStep::kEnd, status};
  }
}

void ServerKeyRetriever::GetAndInstallServerKeyAndTicket(ServerKeyReqToZIVUWA* wa) {
  wa->kind = &kServerKeyFetch;
  wa->serverKeyReq.Clear();
  *wa->serverKeyReq.mutable_creds() = wa->creds;
  wa->serverKeyReq.set_sendblacklistinfo(true);
  VEKT_SECURITY_LOG(2, "Dispatching the async call to populate server key to RPC CPU\n");
  wa->curBindingIndex = 0;
  wa->waitTimeInSecs = 0;
  Send(wa);
}

void ServerKeyRetriever::GetAndInstallTicket(ServerKeyReqToZIVUWA* wa) {
  wa->kind = &kTicketFetch;
  wa->serverTicketReq.Clear();
  *wa->serverTicketReq.mutable_creds() = wa->creds;
  wa->serverTicketReq.set_clustername(wa->clusterName);
  wa->serverTicketReq.set_keytype(wa->keyType);
  VEKT_SECURITY_LOG(2, "Dispatching the async call to populate ticket to RPC CPU\n");
  wa->curBindingIndex = 0;
  wa->waitTimeInSecs = 0;
  Send(wa);
}

void ServerKeyRetriever::Send(ServerKeyReqToZIVUWA* wa) {
  if (wa->curBindingIndex >= static_cast<int>(wa->bindings.size())) {
    return Callback(wa, kZivuTryAnother);
  }
  RpcThr::Message* reply = wa->kind->reply(*wa);
  reply->Clear();
  RpcThr::SendRequestAsync(wa->bindings[wa->curBindingIndex], ZivuProgramId, wa->kind->procedure,
                           wa->kind->request(*wa), reply, TryDone, wa);
}

void ServerKeyRetriever::Resend(void* arg, int /*err*/) {
  Send(static_cast<ServerKeyReqToZIVUWA*>(arg));
}

void ServerKeyRetriever::TryDone(void* arg, int err) {
  auto* wa = static_cast<ServerKeyReqToZIVUWA*>(arg);
  VEKT_SECURITY_LOG(2, "Received the call back from the zivu request\n");
  const int status = err == 0 ? wa->kind->status(*wa) : 0;
  const FetchStep step =
      DecideAfterTry(err, status, wa->curBindingIndex, static_cast<int>(wa->bindings.size()));

  const RpcBinding* binding = wa->bindings[wa->curBindingIndex];
  const uint32_t ip = binding->LowestPeerIp();
  const auto at = [&](int shift) { return static_cast<int>((ip >> shift) & 0xff); };
  const char* name = wa->kind->requestName;
  const int port = binding->port_;
  if (err != 0) {
    VEKT_SECURITY_LOG(
        1, "RPC to ZIVU %d.%d.%d.%d:%d failed with error: %d. Will try the next ZIVU..\n\n", at(24),
        at(16), at(8), at(0), port, err);
  } else if (status == kZivuBecomingMaster || status == kZivuTryAnother) {
    VEKT_SECURITY_LOG(
        1, "%s RPC to ZIVU %d.%d.%d.%d:%d failed with status: %d. Will try the next ZIVU..\n\n",
        name, at(24), at(16), at(8), at(0), port, status);
  } else if (status == kZivuNoPrivilege) {
    VEKT_SECURITY_LOG(0,
                      "%s RPC to ZIVU %d.%d.%d.%d:%d failed with status: %d. The provided uid %d "
                      "lacks privileges to send this RPC.\n\n",
                      name, at(24), at(16), at(8), at(0), port, status, wa->creds.uid());
  } else if (status != 0) {
    VEKT_SECURITY_LOG(0, "%s RPC to ZIVU %d.%d.%d.%d:%d failed with status: %d. Exiting..\n\n",
                      name, at(24), at(16), at(8), at(0), port, status);
  }

  switch (step.kind) {
    case FetchStep::kWaitForMaster:
      wa->waitTimeInSecs = kZivuMasterWaitSeconds;
      VEKT_SECURITY_LOG(2, "Waiting for %d secs as ZIVU is becoming master.\n", wa->waitTimeInSecs);
      VEKT_SECURITY_LOG(2, "Sleeping for %d before retrying for server key\n", wa->waitTimeInSecs);
      return GlobalDispatch::AddTimed(uint64_t(wa->waitTimeInSecs) * 1000, Resend, wa, 0,
                                      GlobalDispatch::id(), &wa->globWA);
    case FetchStep::kNextBinding:
      VEKT_SECURITY_LOG(2, "Trying the next ZIVU.\n");
      ++wa->curBindingIndex;
      return Send(wa);
    case FetchStep::kInstall:
      return Callback(wa, wa->kind->install(*wa));
    case FetchStep::kEnd:
      return Callback(wa, step.err);
  }
}

void ServerKeyRetriever::Callback(ServerKeyReqToZIVUWA* wa, int status) {
  CallbackFunc* const cb = wa->cb;
  void* const cbarg = wa->cbarg;
  const uint32_t qid = wa->srcCpuQid;
  int instance = 0;
  const uint32_t here = GetMyQid(&instance);
  if (qid == 0 || (qid == here && instance == wa->srcInstance)) return cb(cbarg, status);
  VEKT_SECURITY_LOG(2, "Dispatching to CPU %d for the call back\n", qid);
  GlobalDispatch::ExecuteAt(instance, wa->srcInstance, qid, cb, cbarg, status, 0, &wa->globWA);
}

}  // namespace vekt::fs
