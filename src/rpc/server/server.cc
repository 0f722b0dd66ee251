/*
 * Builds one RPC server and ties its parts together: the constructor opens the event loop and the
 * acceptor, exports the built-in programs and registers with the binding instance. ListenOn then
 * opens ports and sets up the local binding and RDMA, and Run starts the threads. A failure to
 * open is kept in `openError_` until ListenOn reports it, as a constructor cannot return one.
 * Other threads reach the loop by a posted callback or a wake.
 */
#include "rpc/server/server.h"

#include <cerrno>
#include <csignal>

#include "base/strings.h"
#include "base/thread.h"
#include "dispatch/dispatch.h"
#include "proto/security.pb.h"
#include "rpc/admin/admin_server.h"
#include "rpc/binding/binding.h"
#include "rpc/binding/binding_instance.h"
#include "rpc/frame/frame_prefix.h"
#include "rpc/rdma_hooks.h"
#include "rpc/rpc_log.h"
#include "rpc/secure/secure_server.h"
#include "security/security.h"

namespace vekt::fs {
namespace {

// Gives each instance a block of MAX_RPC_THREADS_PER_INSTANCE streams, so indexes do not clash
// while `moduleIdx` stays below that number.
int LogStreamIndex(const RpcServer& server) {
  return server.iid() * MAX_RPC_THREADS_PER_INSTANCE + server.moduleIdx();
}

}  // namespace

RpcServer* RpcServer::Find(int iid, int moduleIdx) {
  const RpcBindingInstance* instance = RpcBindingInstance::Find(iid, moduleIdx);
  return instance != nullptr ? instance->server() : nullptr;
}

RpcServer::RpcServer(const RpcServerOptions& options)
    : ServerSettings(options),
      HostAddresses(trace_),
      separateRpcThread_(options.separateRpcThread),
      bindings_(RpcBindingInstance::InitInstance(options.instanceId, options.moduleIdx)),
      ipStats_(options.ipStatsMem),
      listeners_(trace_),
      loop_(*this),
      acceptor_(*this) {
  SetServerLogStream(LogStreamIndex(*this), options.traceFp);
  if (options.clusterName != nullptr) {
    partOfSecureCluster = Security::GetSecurityInstance()->IsSecurityEnabled(options.clusterName);
  }
  DiscoverAddresses(options.populateHostNames, iid(), moduleIdx());
  openError_ = loop_.Open();
  if (openError_ == 0) openError_ = acceptor_.Open();
  ExportBuiltInPrograms();
  // Find can return this server only from here on, when its parts are built.
  bindings_.set_server(this);
}

RpcServer::~RpcServer() {
  // Another server may hold the place by now; its registration and log stream must stay.
  if (bindings_.server() != this) return;
  bindings_.set_server(nullptr);
  SetServerLogStream(LogStreamIndex(*this), nullptr);
}

void RpcServer::ExportBuiltInPrograms() {
  builtInPrograms_.push_back(std::make_unique<RpcAdminServer>(*this));
  builtInPrograms_.push_back(std::make_unique<SecureServer>());
  // The registry keeps bare pointers; `builtInPrograms_` owns the objects and keeps them alive.
  for (const auto& program : builtInPrograms_) ExportProgram(program.get(), GetRPCQid(moduleIdx()));
}

int RpcServer::ListenOn(uint16_t port, bool isWellKnownServer, uint16_t rdmaPort) {
  if (openError_ != 0) return -openError_;
  const int portIdx = listeners_.numPorts();
  if (portIdx >= ListenSockets::MaxPorts) return -E2BIG;
  for (const IpAddr& ip : allLocalIps()) VEKT_RPC_LOG(*this, 3, "Using IP [%s]:%u", ip, port);
  if (allLocalIps().empty()) {
    VEKT_LOG("No IPs found on the machine");
    return -1;
  }
  const int result = acceptor_.Listen(port, PT_Regular, portIdx);
  if (result < 0) return result;
  // Must be set before BindOwnAddresses, which falls back on ListenPort() when its port is 0.
  if (portIdx == 0) listenPort_ = static_cast<uint16_t>(result);
  // Asked for port 0 and given 40123, a well-known server binds its addresses under 40123; another
  // keeps `port` at 0 and, on a first listen, names 40123 only as `listenPort`.
  if (isWellKnownServer) port = static_cast<uint16_t>(result);
  BindOwnAddresses(port);
  if (rdmaPort_ == 0) rdmaPort_ = rdmaPort;
  StartRdma(port, rdmaPort);
  return result;
}

// Makes one binding that holds this host's own addresses and marks it Local, so that calls to them
// stay in process. It is there for good and must not time out.
void RpcServer::BindOwnAddresses(uint16_t port) {
  PeerDescription self = {
      .port = port, .listenPort = port != 0 ? port : ListenPort(), .keyType = ServerKey};
  for (const IpAddr& ip : allLocalIps()) self.AddAddress(ip);
  RpcBinding* binding = bindings_.directory().FindOrCreate(self);
  binding->doNotTimeout_ = true;
  binding->allowImpersonation_ = true;
  binding->impersonationScoped_ = false;
  binding->SetState(ConnectState::Local);
}

// Does nothing when no RDMA hook is installed. The hook gets only IPv4 addresses, and `attrs` goes
// both ways: the wanted ports in, the bound RDMA port out.
void RpcServer::StartRdma(uint16_t rpcPort, uint16_t rdmaPort) {
  if (g_RdmaHelper->InitRdmaServerFunc == nullptr) return;
  std::vector<uint32_t> ips;
  for (const IpAddr& ip : allLocalIps()) {
    if (ip.has_ipv4()) ips.push_back(ip.ipv4());
  }
  rpc_rdma_attrs attrs = {.rdmaPort = rdmaPort, .rpcPort = rpcPort};
  g_RdmaHelper->InitRdmaServerFunc(iid(), moduleIdx(), hostId(), ips.data(),
                                   static_cast<int>(ips.size()), &attrs);
  // The transport gives back the port its server got, which peers must be told: where none was
  // asked for, the one its device was bound to.
  if (rdmaPort_ == rdmaPort) rdmaPort_ = attrs.rdmaPort;
}

int RpcServer::Run(bool forever) {
  // Splicing to a socket that the peer has closed raises it. A handler of the host's own, such as a
  // Java virtual machine's, stays: it is the host's to choose, and it expects the signal.
  struct sigaction current = {};
  // `sa_handler` means something only without SA_SIGINFO, so both are tested before the default is
  // replaced.
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
      !(current.sa_flags & SA_SIGINFO)) {
    std::signal(SIGPIPE, SIG_IGN);
  }
  int err = StartDetachedThread(ThreadName(true), [this] { acceptor_.AcceptRequests(); });
  if (err != 0) return err;
  // The caller becomes the RPC thread here; the lines below serve `separateRpcThread`.
  if (!separateRpcThread_) loop_.Runner();
  err = StartDetachedThread(ThreadName(false), [this] { loop_.Runner(); });
  if (err == 0 && GetMyQid() != 0) GlobalDispatch::Dispatch(forever);
  return err;
}

// For index 2, a file server's instance 1 gives "fsrv1.RpcCon2" and "fsrv1.Rpc2"; a process named
// app gives "appRConn2" and "appRpc2".
std::string RpcServer::ThreadName(bool isConnThr) const {
  if (fsrv())
    return StringPrintf(isConnThr ? "fsrv%d.RpcCon%d" : "fsrv%d.Rpc%d", iid(), moduleIdx());
  return StringPrintf(isConnThr ? "%sRConn%d" : "%sRpc%d", GetProcessName().c_str(), moduleIdx());
}

void RpcServer::StopReadNotify(int sock, bool keepWrite, uint16_t /*srcPort*/) {
  PauseReading(sock, true, keepWrite);
}

void RpcServer::ResumeReadNotify(int sock, bool keepWrite, uint16_t /*srcPort*/) {
  PauseReading(sock, false, keepWrite);
}

// On the RPC thread, which alone may change a socket: another thread could meet a descriptor that
// has been closed and given to someone else.
void RpcServer::PauseReading(int sock, bool pause, bool keepWrite) {
  struct Change {
    RpcServer* server;
    int sock;
    bool pause;
    bool keepWrite;
    GlobalDispatchWA wa;
  };
  // Carries its own dispatch work area, so it must stay on the heap until the callback runs; the
  // callback's unique_ptr then frees it.
  auto* change = new Change{this, sock, pause, keepWrite};
  bindings_.Post(
      [](void* arg, int) {
        std::unique_ptr<Change> done(static_cast<Change*>(arg));
        if (RpcSocket* socket = done->server->loop_.FindSocket(done->sock)) {
          socket->PauseReading(done->pause, done->keepWrite);
        }
      },
      change, 0, &change->wa);
}

void RpcServer::Poke() {
  // Without a port of its own, as when it serves ONC over RDMA only, it wakes through its eventfd.
  const uint16_t port = ListenPort();
  // The empty frame is a bare prefix, whose size depends on whether the cluster is secure.
  const size_t frameLen = FramePrefix::Size(partOfSecureCluster);
  const bool woke = port == 0 ? loop_.Wake() : poker_.Poke(port, getClientBindPort(), frameLen);
  if (woke) Count(bindings_.stats().pokes);
}

void RpcServer::Wake() {
  if (loop_.Wake()) Count(bindings_.stats().pokes);
}

}  // namespace vekt::fs
