// The server's own RPCs over the library's runtime: its security set-up, an RPC server whose calls
// go to the server, bindings to its peers, and requests and replies that it serialized itself.
#include <sys/uio.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "api/embed/entries.h"
#include "api/embed/handles.h"
#include "base/cluster_conf.h"
#include "base/ip_addr.h"
#include "base/no_destructor.h"
#include "login/security_helper.h"
#include "proto/common.pb.h"
#include "rpc/binding/binding.h"
#include "rpc/front/rpc_thr.h"
#include "rpc/server/call_context.h"
#include "security/security.h"
#include "trace/trace.h"

extern "C" {
VEKT_EXPORT char* diz_ClusterName = nullptr;
}

namespace vekt::fs {

// The default cluster that the server's security set-up found, or null.
const char* ClusterName() {
  return std::atomic_ref(diz_ClusterName).load(std::memory_order_acquire);
}

namespace {

// Makes `name` the default cluster's. A name that another thread may still be reading is kept to
// the process's end, where it stays reachable.
void NameCluster(const char* name) {
  static constinit std::mutex naming;
  static NoDestructor<std::vector<std::unique_ptr<char, decltype(&free)>>> earlier;
  const std::lock_guard lock(naming);
  const char* current = ClusterName();
  if (current != nullptr && strcmp(current, name) == 0) return;
  char* copy = strdup(name);
  if (copy == nullptr) return;
  if (current != nullptr) earlier->emplace_back(const_cast<char*>(current), &free);
  std::atomic_ref(diz_ClusterName).store(copy, std::memory_order_release);
}

// The longest ticket file path that the set-up loads.
constexpr size_t kMaxTicketPath = 1023;

// 0 and the path of the user's ticket file, or ENOSPC for one too long to load.
int UserTicketPath(const Security& security, std::string* path) {
  *path = security.UserTicketFile();
  if (path->size() > kMaxTicketPath) {
    VEKT_TRACE(Client, Err, "InitSecurity: ticket file path of %zu bytes is too long",
               path->size());
    return ENOSPC;
  }
  return 0;
}

// The reply's bytes to the server's copy callback, in the form the RPC front hands them over.
struct ReplyBytes {
  static void Hand(int length, uint8_t* bytes, void* arg) {
    const auto* reply = static_cast<const ReplyBytes*>(arg);
    reply->crf(length, bytes, reply->arg);
  }

  RespCopyCallbackFunc crf;
  void* arg;
};

// What an asynchronous request or reply keeps until its completion, which frees it: the server's
// iovec may live on its stack, its bytes do not.
struct PendingRequest {
  static void Done(void* arg, int err) {
    auto* pending = static_cast<PendingRequest*>(arg);
    CallbackFunc* cb = pending->cb;
    void* cbArg = pending->cbArg;
    delete pending;
    cb(cbArg, err);
  }

  ReplyBytes bytes;
  iovec data;
  CallbackFunc* cb;
  void* cbArg;
};

struct PendingReply {
  static void Done(void* arg, int err) {
    auto* pending = static_cast<PendingReply*>(arg);
    CallbackFunc* cb = pending->cb;
    void* cbArg = pending->cbArg;
    delete pending;
    cb(cbArg, err);
  }

  iovec data;
  CallbackFunc* cb;
  void* cbArg;
};

// The server's function for the calls that arrive. Set before the first call can arrive.
constinit std::atomic<RpcThrUpCallFunc*> serverUpCall = nullptr;

// The binding that a call arrives on is the server's to send on too, for as long as the
// connections it came on last.
void CallArrived(uint32_t instance, uint64_t binding, uint64_t ctx, int progId, int procId,
                 uint8_t* msg, int length) {
  EmbedHandles::AddCallBinding(reinterpret_cast<RpcBinding*>(binding),
                               reinterpret_cast<const RpcCallContext*>(ctx)->bindingEpoch);
  serverUpCall.load(std::memory_order_acquire)(instance, binding, ctx, progId, procId, msg, length);
}

}  // namespace
}  // namespace vekt::fs

using vekt::fs::ClusterName;
using vekt::fs::EmbedHandles;
using vekt::fs::RpcThr;

int InitSecurity(bool server) {
  using namespace vekt::fs;
  // The list's options, the security one among them, go where the security core keeps them.
  InstallClusterOptionSink();
  ClusterConfParser clusters(DefaultClusterConfPath().c_str());
  const char* name = clusters.GetDefaultClusterName();
  if (name == nullptr) {
    VEKT_TRACE(Client, Err, "InitSecurity: no default cluster in %s",
               DefaultClusterConfPath().c_str());
    return ENOENT;
  }
  NameCluster(name);
  Security* security = Security::GetSecurityInstance();
  if (!security->IsSecurityEnabled(ClusterName())) return 0;

  if (server) {
    if (const int err = SecurityHelper::PopulateFsrvUtilsTicket(); err != 0) {
      VEKT_TRACE(Client, Err, "InitSecurity: no utilities ticket: %s(%d)", STRERROR(err), err);
      return err;
    }
  } else {
    std::string path;
    if (const int err = UserTicketPath(*security, &path); err != 0) return err;
    if (const int err = security->SetTicketAndKeyFile(path.c_str()); err != 0) {
      VEKT_TRACE(Client, Err, "InitSecurity: ticket file %s not loaded: %s(%d)", path.c_str(),
                 STRERROR(err), err);
      return err;
    }
  }
  TicketAndKey ticket;
  if (const int err = security->GetTicketAndKeyForCluster(ServerKey, ClusterName(), &ticket);
      err != 0) {
    VEKT_TRACE(Client, Err, "InitSecurity: no server ticket for cluster %s: %s(%d)", ClusterName(),
               STRERROR(err), err);
    return err;
  }
  for (const ServerKeyType type : {ServerKey, FsrvUtilKey}) {
    if (const int err = security->SetKey(type, ticket.userkey()); err != 0) return err;
  }
  return 0;
}

int InitRpcServer(void* processNm, uint32_t /*processNmLen*/, uint32_t port, uint32_t numThreads,
                  int* progIds, uint32_t numProgIds, uint32_t moduleIdx, bool isClient,
                  RpcThrUpCallFunc fn) {
  using namespace vekt::fs;
  if (processNm == nullptr || (progIds == nullptr && numProgIds > 0) || fn == nullptr) {
    return EINVAL;
  }
  serverUpCall.store(fn, std::memory_order_release);
  RpcThr::set_upCall(CallArrived);
  RpcStartOptions options;
  options.processName = static_cast<const char*>(processNm);
  options.port = static_cast<uint16_t>(port);
  options.clusterName = ClusterName();
  options.numThreads = static_cast<int>(numThreads);
  options.progIds = {progIds, numProgIds};
  options.isClient = isClient;
  options.enableAsyncSendReply = true;
  const int started = RpcThr::InitializeIndex(static_cast<int>(moduleIdx), options);
  if (started < 0) {
    VEKT_TRACE(Client, Err, "InitRpcServer: index %u on port %u did not start: %s(%d)", moduleIdx,
               port, STRERROR(-started), -started);
    return -started;
  }
  return 0;
}

uint64_t GetBinding(void* /*hName*/, uint32_t /*hNameLen*/, DizIpAddr* ips, uint32_t numIps,
                    uint32_t port, uint32_t /*srcPort*/, bool isSecure, uint32_t /*moduleIdx*/,
                    uint32_t flags, uint64_t peerId) {
  if (ips == nullptr && numIps > 0) return 0;
  vekt::fs::RpcBindingRequest request;
  if (const char* cluster = ClusterName(); cluster != nullptr) request.set_clustername(cluster);
  request.set_port(port);
  for (const DizIpAddr& given : std::span(ips, numIps)) {
    const auto& ip = reinterpret_cast<const vekt::fs::IpAddr&>(given);
    if (ip.isValid()) ip.toIPAddress(request.add_ip());
  }
  request.set_peerid(peerId);
  request.set_issecure(isSecure);
  request.set_flags(flags);
  vekt::fs::RpcBinding* binding = vekt::fs::RpcBinding::GetBindingTo(&request);
  if (binding == nullptr) return 0;
  EmbedHandles::AddBinding(binding);
  return reinterpret_cast<uintptr_t>(binding);
}

int SendRequest(uint64_t binding, int progId, int procId, bool encryptProtobuf, bool hasRdmaPayload,
                struct iovec* iov, RespCopyCallbackFunc crf, void* cbarg1, DizCallbackFunc cb,
                void* cbarg2) {
  using namespace vekt::fs;
  if (binding == 0 || iov == nullptr || (iov->iov_base == nullptr && iov->iov_len > 0) ||
      crf == nullptr) {
    return EINVAL;
  }
  RpcBinding* peer = EmbedHandles::Binding(binding);
  if (peer == nullptr) return EBADF;
  // With RDMA the front attaches no request bytes, and the server's bytes are the whole request.
  if (hasRdmaPayload) return EOPNOTSUPP;
  const auto prog = static_cast<uint16_t>(progId);
  const auto proc = static_cast<uint16_t>(procId);
  if (cb == nullptr) {
    ReplyBytes bytes{crf, cbarg1};
    const SendOptions options = {.requestData = {iov, 1},
                                 .encryptProtobuf = encryptProtobuf,
                                 .envCB = ReplyBytes::Hand,
                                 .envCBArg = &bytes};
    return RpcThr::SendRequest(peer, prog, proc, nullptr, nullptr, options);
  }
  auto* pending = new PendingRequest{{crf, cbarg1}, *iov, cb, cbarg2};
  const SendOptions options = {.requestData = {&pending->data, 1},
                               .encryptProtobuf = encryptProtobuf,
                               .envCB = ReplyBytes::Hand,
                               .envCBArg = &pending->bytes,
                               .asyncCB = PendingRequest::Done,
                               .asyncCBarg = pending};
  return RpcThr::SendRequest(peer, prog, proc, nullptr, nullptr, options);
}

int SendReply(uint64_t binding, uint64_t ctx, struct iovec* ciovec, DizCallbackFunc cb,
              void* cbarg) {
  using namespace vekt::fs;
  if (binding == 0 || ctx == 0 || ciovec == nullptr ||
      (ciovec->iov_base == nullptr && ciovec->iov_len > 0)) {
    return EINVAL;
  }
  auto* peer = reinterpret_cast<RpcBinding*>(binding);
  auto* context = reinterpret_cast<RpcCallContext*>(ctx);
  ReplyOptions options;
  if (cb == nullptr) {
    options.data = {ciovec, 1};
    return RpcThr::SendReply(peer, context, nullptr, options);
  }
  auto* pending = new PendingReply{*ciovec, cb, cbarg};
  options.data = {&pending->data, 1};
  options.doneCB = PendingReply::Done;
  options.cbarg = pending;
  return RpcThr::SendReply(peer, context, nullptr, options);
}
