/*
 * Takes a connection from dialling or adoption to its close. Connect leaves it Connecting; the
 * next writable event leads to NotifyConnected, which asks the socket how the connect ended and
 * then tells the binding. An adopted socket is reported to the binding straight away.
 * CloseConnection forgets the conversation, gives up the socket and hands the unwritten frames to
 * the binding.
 */
#include "rpc/binding/connection.h"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "base/clock.h"
#include "rpc/binding/binding.h"
#include "rpc/binding/binding_instance.h"
#include "rpc/binding/dial.h"
#include "rpc/rdma_hooks.h"
#include "rpc/rpc_log.h"
#include "rpc/server/server.h"

namespace vekt::fs {
namespace {

constexpr int kFramesToSettle = 16;

// The calls that move enough data to be worth an RDMA connection.
bool WantsRdma(uint16_t program, uint16_t procedure, bool inFileServer) {
  constexpr uint16_t kFileReadMC = 122, kFileWriteMC = 123, kSendOp = 1, kResyncData = 11;
  constexpr uint16_t kRdmaTestProgram = 1234;
  switch (program) {
    case ProgramId::FileServer:
      // Reads qualify only outside a file server, writes in either case.
      return procedure == kFileWriteMC || (procedure == kFileReadMC && !inFileServer);
    case ProgramId::ReplicationServer:
      return inFileServer && (procedure == kSendOp || procedure == kResyncData);
    default:
      return program == kRdmaTestProgram;
  }
}

}  // namespace

int RpcConnection::sock() const { return hasSocket() ? socket_->fd() : -1; }

// The port is filled in even when the result is false; `ip` is then left as it was.
bool RpcConnection::GetPeer(IpAddr* ip, uint16_t* port) const {
  *port = binding_->port_;
  const IpAddr address = binding_->AddressOf(*this);
  if (address.isValid()) *ip = address;
  return address.isValid();
}

std::string RpcConnection::GetPeerSockAddr() const {
  return PeerText(binding_->AddressOf(*this), binding_->port_);
}

int RpcConnection::Connect() {
  RpcServer& server = binding_->server();
  CallRdmaHook(g_RdmaHelper->AddRdmaConnectionFunc, this);
  UniqueFd fd;
  int err = ConnectTo(server, ip_, binding_->port_, server.getClientBindPort(), &fd);
  // The shared source port can serve only one connection to an endpoint.
  if (err == EADDRNOTAVAIL) err = ConnectTo(server, ip_, binding_->port_, 0, &fd);
  // Logged while `fd` still holds the number, as AddSocket takes it over below.
  VEKT_RPC_LOG(server, 3, "Connect to peer [%s]:%u, binding %p sock %d, err %d", ip_,
               binding_->port_, binding_, fd.get(), err);
  RpcSocket* socket = nullptr;
  if (err == 0) {
    err = server.loop().AddSocket(std::move(fd), binding_->listenPort_, Interest::kAddConnecting,
                                  &socket);
  }
  SetState(err == 0 ? ConnectState::Connecting : ConnectState::Failed);
  if (err != 0) return err;
  TakeSocket(*socket);
  connectStartTime_ = MonotonicMillis() / 1000;
  return 0;
}

void RpcConnection::Adopt(RpcSocket& socket) {
  TakeSocket(socket);
  binding_->SocketReady(*this, /*dialled=*/false);
}

void RpcConnection::TakeSocket(RpcSocket& socket) {
  socket_ = &socket;
  socket.set_conn(this);
  writer_.Open(binding_->server().doVmSplice());
  Count(binding_->instance().stats().numConnects);
}

void RpcConnection::NotifyReadyToWrite() {
  // Writable while Connecting means that the connect has ended, not that it succeeded;
  // NotifyConnected reads the outcome.
  if (connectState() == ConnectState::Connecting) return NotifyConnected();
  writer_.Flush();
}

void RpcConnection::NotifyConnected() {
  const RpcServer& server = binding_->server();
  int err = 0;
  VEKT_RPC_LOG(server, 5, "NOTIFY CONNECTED, ip %s, port %d, sock %d, err %d", ip_, binding_->port_,
               sock(), err);
  socklen_t length = sizeof(err);
  if (getsockopt(sock(), SOL_SOCKET, SO_ERROR, &err, &length) != 0) {
    err = errno;
    ReportSystemError("getsockopt", err);
  }
  if (err == 0) err = socket_->Watch(Interest::kConnected);
  if (err != 0) {
    VEKT_RPC_LOG(server, 1, "connect failed, ip %s, port %d, sock %d, err %d", ip_, binding_->port_,
                 sock(), err);
    return CloseConnection(err);
  }
  binding_->SocketReady(*this, /*dialled=*/true);
}

void RpcConnection::CloseConnection(int err) {
  if (binding_->IsInProcess()) return;
  RpcStats& stats = binding_->instance().stats();
  const bool wasConnected = connectState() == ConnectState::Connected;
  SetState(ConnectState::Disconnect);
  // Assigns the base class alone: sequence, peer id and handshake start anew with the next socket,
  // while the address, the RDMA flag and the queued frames stay.
  static_cast<Conversation&>(*this) = {};
  if (err != 0) {
    ++binding_->errors_;
    Count(stats.err[1]);
    if (err == ECONNRESET) Count(stats.err[0]);
  }
  CallRdmaHook(g_RdmaHelper->RdmaDisconnectFunc, this);
  // The binding counts this connection until ConnectionClosed, hence the subtraction.
  VEKT_RPC_LOG(binding_->server(), 3,
               "Closing connection [%s]:%u, anon %d, ipsConn %d, binding %p, sock %d, err %d", ip_,
               binding_->port_, binding_->anon_, binding_->ipsConnected() - wasConnected, binding_,
               sock(), err);

  // However orderly the close, the calls that it cuts off have not succeeded.
  const int callErr = err != 0 ? err : ECONNABORTED;
  // `socket_` is emptied before Shut, so that hasSocket() is already false in whatever Shut sets
  // off.
  if (RpcSocket* socket = std::exchange(socket_, nullptr)) {
    Count(stats.numDisconnects);
    socket->Shut(callErr);
  }
  // Comes last, because the binding now deals with the calls and frames left over and must find
  // this connection without a socket.
  binding_->ConnectionClosed(*this, wasConnected, writer_.Close(), callErr);
}

// Requests and replies are counted apart: the 17th of either kind settles the handshake, while 16
// of both do not. The capabilities in that frame are the last to be stored.
void RpcConnection::updateCounters(uint32_t capabilities, bool isRequest) {
  if (!handshake_) peerCapabilities_ = capabilities;
  if (++(isRequest ? seenRequests_ : seenReplies_) > kFramesToSettle) handshake_ = true;
}

bool RpcConnection::CanRdmaConnect(const RpcWorkArea& wa) {
  if (binding_->rdmaPort() == 0 || wa.isReply() || !handshake_) return false;
  // The exchange stands last, so a call that does not qualify leaves the one attempt to a later
  // call.
  return WantsRdma(wa.programId, wa.procedureId, binding_->server().fsrv()) &&
         !rdmaConnectTried_.exchange(true);
}

}  // namespace vekt::fs
