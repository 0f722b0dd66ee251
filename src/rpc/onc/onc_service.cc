/*
 * Connects an embedding gateway's ONC traffic to the server: it opens the ONC port, sets which
 * peers may use it, and takes in calls and connections from the RDMA transport. An RDMA peer is
 * entered in rdmaConnections_ under its placeholder socket by CreateAnonRdmaOnc, looked up there
 * for its calls, and removed by ReleaseAnonRdmaOnc. The map is shared between threads under
 * rdmaMutex_. Dispatching calls and retiring bindings are instead posted to the server's thread.
 */
#include "rpc/onc/onc_service.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <span>
#include <vector>

#include "base/unique_fd.h"
#include "dispatch/dispatch.h"
#include "rpc/binding/binding.h"
#include "rpc/binding/binding_instance.h"
#include "rpc/net/subnet_list.h"
#include "rpc/onc/onc_record.h"
#include "rpc/rdma_hooks.h"
#include "rpc/rpc_log.h"
#include "rpc/server/call_context.h"
#include "rpc/server/frame_dispatch.h"
#include "rpc/server/server.h"

namespace vekt::fs {
namespace {

constexpr char kDefaultOncSubnets[] = "127.0.0.1/8,::1/8";

}  // namespace

int OncService::ListenONC(uint16_t port, uint16_t rdmaPort) {
  const int result = server_.acceptor().Listen(port, PT_ONC, -1);
  // An RDMA port of 0 means TCP alone, so the local addresses are not even looked at.
  if (result <= 0 || rdmaPort == 0) return result;
  std::vector<uint32_t> ips;
  for (const IpAddr& ip : server_.allLocalIps()) {
    if (ip.has_ipv4()) ips.push_back(ip.ipv4());
  }
  if (server_.allLocalIps().empty()) {
    VEKT_LOG("No IPs found on the machine");
    std::fflush(CurrentLogStream());
    return -1;
  }
  // rpcPort is the port that Listen returned, not the one asked for: if `port` is 0 and Listen
  // gives 40001, the transport is told 40001.
  rpc_rdma_attrs attrs = {.port_type = PT_ONC,
                          .rdmaPort = rdmaPort,
                          .rpcPort = static_cast<uint16_t>(result),
                          .sq_depth = 512,
                          .max_send_sge = 16,
                          .rq_depth = 128,
                          .max_recv_sge = 16,
                          .credits = 128};
  // Without the hook no RDMA server starts, and the TCP port is still returned. `ips` and `attrs`
  // are locals, so the hook must copy whatever it keeps.
  if (g_RdmaHelper->InitRdmaServerFunc != nullptr) {
    g_RdmaHelper->InitRdmaServerFunc(server_.iid(), server_.moduleIdx(), server_.hostId(),
                                     ips.data(), static_cast<int>(ips.size()), &attrs);
  }
  return result;
}

void OncService::AcceptONCRequestsOnlyFrom(const char* subnetStr, CallbackFunc* cb, void* cbarg,
                                           RpcWorkArea* /*wa*/) {
  server_.acceptor().SetOncSubnets(
      SubnetList::ExtractSubnets(subnetStr != nullptr ? subnetStr : kDefaultOncSubnets));
  // Runs on the caller's thread before this returns, so the caller must not hold a lock that `cb`
  // takes.
  if (cb != nullptr) cb(cbarg, 0);
}

void OncService::ListenOnUdpSocket(int sock) {
  // A failure has been logged.
  (void)server_.loop().AddSocket(UniqueFd(sock), 0, Interest::kAddDatagram);
}

int OncService::HandleDataArrivedOnRdmaOnc(int iid, int qid, int sock, void* recvBuf,
                                           int recvBufLen, void* replyBuf, uint32_t replyBufSize,
                                           uint32_t rdmaHeaderSize, void* rdmaWA) {
  // `qid` picks the server just as `moduleIdx` does in CreateAnonRdmaOnc and ReleaseAnonRdmaOnc.
  RpcServer* server = RpcServer::Find(iid, qid);
  if (server == nullptr) return -1;
  VEKT_RPC_LOG(*server, 5,
               "DataArrivedOncRdma iid:%d, qid:%d, sock:%d, recvBuf:%llx, recvBufLen:%d, "
               "replyBuf:%llx, rdmaHeaderSize:%d, rdmaWA:%llx",
               iid, qid, sock, recvBuf, recvBufLen, replyBuf, rdmaHeaderSize, rdmaWA);
  return server->onc().DataArrivedOnRdmaOnc(sock, recvBuf, recvBufLen, replyBuf, replyBufSize,
                                            rdmaHeaderSize, rdmaWA);
}

int OncService::DataArrivedOnRdmaOnc(int sock, void* recvBuf, int recvBufLen, void* replyBuf,
                                     uint32_t replyBufSize, uint32_t rdmaHeaderSize, void* rdmaWA) {
  // The cast keeps the comparison signed. Against the unsigned constant, a length of -1 would
  // become 4294967295 and pass.
  if (recvBuf == nullptr || recvBufLen < static_cast<int>(kOncCallHeaderLen)) return -1;
  const std::span<uint8_t> message(static_cast<uint8_t*>(recvBuf), static_cast<size_t>(recvBufLen));
  const OncCallHeader call = OncCallHeader::Decode(message);
  VEKT_RPC_LOG(
      server_, 5, "RDMA ONC: len %d, msgtype %d, rpcvers %d, prog %d, progvers %d, proc %d",
      recvBufLen, call.msgType, call.rpcVersion, call.program, call.programVersion, call.procedure);
  RpcProgram* program = server_.LookupProgram(call.program);
  if (program == nullptr) {
    VEKT_LOG("***ONC prog not found, len %d, msgtype %d, rpcvers %d, prog %d, proc %d", recvBufLen,
             call.msgType, call.rpcVersion, call.program, call.procedure);
    return -1;
  }
  // The event loop's own sockets are tried first, then the placeholder sockets of RDMA peers. Both
  // lookups come before a context is allocated, so the -1 paths have nothing to release.
  RpcConnection* conn = server_.loop().FindConnection(sock);
  if (conn == nullptr) conn = FindRdmaConnection(sock);
  if (conn == nullptr) return -1;

  // This is the transport's thread; the call goes on from the server's, which owns the tables
  // that the dispatch reads and counts in.
  RpcCallContext* ctx = server_.bindings().contexts().Alloc();
  ctx->state = RpcCallContext::HaveONCHeader;
  ctx->sock = sock;
  ctx->program = program;
  ctx->procedureId = static_cast<uint16_t>(call.procedure);
  ctx->hdr.set_request(true);
  // This path makes no copy of the message, unlike OncRecordReader, so `recvBuf` has to stay
  // intact until the transport gets the reply.
  ctx->SetMessage(message);
  ctx->replyBuf = replyBuf;
  ctx->replyBufLen = replyBufSize;
  ctx->rdmaHeaderSize = rdmaHeaderSize;
  ctx->rdmaWA = rdmaWA;
  // Only parks the pointer for the posted function, which does the actual Attach on the server's
  // thread.
  ctx->conn = conn;
  // The queue item is the context's own globalWA, so posting allocates nothing, but the context
  // must not be reused before the function has run. Everything the function needs has to be set
  // before this call. The 0 returned below means queued, not dispatched.
  server_.bindings().Post(
      [](void* arg, int) {
        auto* received = static_cast<RpcCallContext*>(arg);
        received->Attach(*received->conn);
        DispatchNewCall(received);
      },
      ctx, 0, &ctx->globalWA);
  return 0;
}

RpcConnection* OncService::CreateAnonRdmaOnc(int sockfd, uint32_t ip, uint16_t listenPort,
                                             uint16_t destPort, int moduleIdx, int iid) {
  RpcServer* server = RpcServer::Find(iid, moduleIdx);
  if (server == nullptr) return nullptr;
  const IpAddr peer = IpAddr::FromIpv4(ip);
  RpcBinding* binding = server->bindings().directory().CreateUnlisted(peer, listenPort, false);
  binding->isRdmaOnc_ = true;
  binding->port_ = destPort;
  RpcConnection* conn = binding->Peer(0);
  conn->SetState(ConnectState::Connected);
  binding->SetState(ConnectState::Connected);
  OncService& onc = server->onc();
  // Taken only once the connection and its binding are marked connected, so a lookup in the map
  // cannot find a half-made one. An older entry under the same number is replaced.
  std::lock_guard lock(onc.rdmaMutex_);
  onc.rdmaConnections_[sockfd] = conn;
  VEKT_RPC_LOG(*server, 5,
               "Created AnonBinding with: [%s]:%u listenPort:%u binding:%p BindingInfo: isAnon:%d "
               "peerId:%llu flags:%u ",
               peer, 0, listenPort, binding, binding->anon_.load(), binding->peerId(),
               binding->flags());
  return conn;
}

void OncService::ReleaseAnonRdmaOnc(int sockfd, int moduleIdx, int iid) {
  RpcServer* server = RpcServer::Find(iid, moduleIdx);
  RpcConnection* conn = nullptr;
  // Without a server there is no entry to remove, but the socket is still closed below.
  if (server != nullptr) {
    OncService& onc = server->onc();
    std::lock_guard lock(onc.rdmaMutex_);
    if (auto found = onc.rdmaConnections_.find(sockfd); found != onc.rdmaConnections_.end()) {
      conn = found->second;
      onc.rdmaConnections_.erase(found);
    }
  }
  // Forgotten first, so that a socket that takes the number next is never mistaken for it.
  close(sockfd);
  if (conn == nullptr || conn->binding_ == nullptr) return;
  // The directory's unusable bindings are the RPC thread's.
  struct Gone {
    RpcServer* server;
    RpcConnection* conn;
    GlobalDispatchWA item;
  };
  // On the heap because the posted function runs after this one may have returned. The queue item
  // sits inside it, so a single allocation covers the arguments and the item.
  auto* gone = new Gone{server, conn, {}};
  server->bindings().Post(
      [](void* arg, int) {
        // Takes ownership, so the arguments and the queue item are freed when the function ends.
        std::unique_ptr<Gone> done(static_cast<Gone*>(arg));
        RpcBinding& binding = *done->conn->binding_;
        // The connection goes down first, then its binding, and the directory is told last, when
        // the binding is already Unusable.
        done->conn->SetState(ConnectState::Disconnect);
        binding.SetState(ConnectState::Unusable);
        done->server->bindings().directory().SetUnusableIfAnonymous(binding);
      },
      gone, 0, &gone->item);
}

// Uses find rather than operator[], which would insert a null entry for an unknown number. The
// null returned here becomes -1 in DataArrivedOnRdmaOnc.
RpcConnection* OncService::FindRdmaConnection(int sock) {
  std::lock_guard lock(rdmaMutex_);
  auto found = rdmaConnections_.find(sock);
  return found != rdmaConnections_.end() ? found->second : nullptr;
}

}  // namespace vekt::fs
