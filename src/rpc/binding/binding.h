#pragma once

#include <cstdint>

#include "base/cpu_queue.h"
#include "base/ip_addr.h"
#include "rpc/binding/binding_link.h"
#include "rpc/binding/binding_peer.h"
#include "rpc/binding/binding_settings.h"
#include "rpc/binding/call_sender.h"
#include "rpc/binding/data_receiver.h"
#include "rpc/binding/reply_sender.h"
#include "rpc/secure/binding_security.h"
#include "rpc/secure/ticket_refresh.h"
#include "rpc/secure/user_blacklist.h"

namespace vekt::fs {

class RpcBindingInstance;
class RpcBindingRequest;
class RpcProgram;
class RpcServer;

// The handle to one peer, for calls in both directions, over up to 16 connections. It belongs to
// one RPC thread. It is never freed, so its users keep plain pointers and may compare them.
class RpcBinding : public BindingSettings,
                   public BindingPeer,
                   public BindingLink,
                   public CallSender,
                   public ReplySender,
                   public DataReceiver,
                   public BindingSecurity,
                   public TicketRefresh,
                   public UserBlacklist {
 public:
  using Connection = RpcConnection;
  using ConnectState = fs::ConnectState;
  using enum fs::ConnectState;

  // Any thread. The binding to the peer that `request` describes: the same for the same peer, with
  // any new addresses added. It connects at its first call. A request for the server's own port on
  // this host gets the in-process binding.
  //
  // Null when the binding belongs to another cluster, the request has no address, or the server
  // that it names does not run.
  static RpcBinding* GetBindingTo(const RpcBindingRequest* request);

  // Any thread. A new binding to the programs of this process's server 0; null if it does not run.
  static RpcBinding* GetLocalBindingTo();

  explicit RpcBinding(RpcBindingInstance& instance);

  RpcBindingInstance& instance() const { return instance_; }
  RpcServer& server() const;
  int iid() const { return iid_; }
  int moduleIdx() const { return moduleIdx_; }
  CpuQid GetBindingCpuQ() const { return GetRPCQid(moduleIdx_); }

  // Any thread. The lowest IPv4 address of the first ipsConnected() slots, or of the first slot if
  // none is connected; 0 if one of those is not IPv4.
  uint32_t LowestPeerIp() const;

 private:
  RpcBindingInstance& instance_;
  const int iid_;
  const int moduleIdx_;
};

}  // namespace vekt::fs
