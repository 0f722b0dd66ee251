#include "rpc/binding/binding_directory.h"

#include <algorithm>

#include "base/clock.h"
#include "base/strings.h"
#include "rpc/binding/binding.h"
#include "rpc/binding/binding_instance.h"
#include "rpc/rdma_hooks.h"
#include "rpc/rpc_log.h"
#include "rpc/server/server.h"
#include "security/security.h"

namespace vekt::fs {
namespace {

constexpr uint32_t kLoopback = 0x7f000001;

bool SameRoute(const RpcBinding& binding, const PeerDescription& peer) {
  return binding.listenPort_ == peer.listenPort && binding.natIp_ == peer.natIp &&
         binding.client() == ((peer.flags & kBindingClient) != 0);
}

bool SameIdentity(const RpcBinding& binding, const PeerDescription& peer) {
  if (!(peer.flags & (kBindingClient | kBindingMatchPeerId))) return true;
  if (binding.peerId() == peer.peerId || (peer.isAnon && peer.peerId == 0)) return true;
  return !binding.anon_ && !peer.isAnon && (binding.peerId() == 0 || peer.peerId == 0);
}

bool IsSecure(const PeerDescription& peer) {
  if (peer.isSecure) return true;
  if (!peer.clusterName) return partOfSecureCluster;
  return isSecurityEnabled ||
         Security::GetSecurityInstance()->IsSecurityEnabled(peer.clusterName->c_str());
}

// A node may go by two cluster names, but only if all else about it is the same.
bool DiffersFrom(RpcBinding& binding, const std::vector<IpAddr>& known,
                 const PeerDescription& peer) {
  if (binding.peerId() != peer.peerId) {
    VEKT_LOG("Old peerId %llx new peerId %llx", binding.peerId(), peer.peerId);
    return true;
  }
  if (binding.flags() & ~peer.flags & (kBindingExternal | kBindingClient)) {
    VEKT_LOG("%u %u ", binding.flags(), peer.flags);
    return true;
  }
  if (known.size() < peer.ips.size()) return true;
  for (const IpAddr& ip : peer.ips) {
    if (std::ranges::find(known, ip) != known.end()) continue;
    VEKT_LOG("This node now has an IP address %sthat was not reported earlier", ip);
    return true;
  }
  return false;
}

std::string ListText(const std::vector<IpAddr>& ips) {
  std::string text;
  for (const IpAddr& ip : ips) text += " " + ip.toString() + " ";
  return text;
}

bool VerifyBinding(RpcBinding& binding, const PeerDescription& peer) {
  const char* cluster = binding.clusterName();
  if (!peer.clusterName || cluster == nullptr || *peer.clusterName == cluster) return true;
  std::vector<IpAddr> known;
  for (const RpcConnection& conn : binding.connections()) known.push_back(conn.ip_);
  if (!DiffersFrom(binding, known, peer)) return true;
  VEKT_LOG(
      "This node was earlier reported as belonging to cluster %s, with the IP addresses:%s\n"
      "This node is now reported to belong to cluster %s and has the following IP addresses:%s",
      cluster, ListText(known), *peer.clusterName, ListText(peer.ips));
  return false;
}

void TraceBinding(const RpcBinding& binding, const PeerDescription& peer, bool created) {
  const RpcServer& server = binding.server();
  if (server.tracelevel() < 5) return;
  const std::string input = StringPrintf("[%s]:%u isAnon:%d listenPort:%d peerId:%lu flags:0x%x",
                                         peer.ips[0].toString().c_str(), peer.port, peer.isAnon,
                                         peer.listenPort, peer.peerId, peer.flags);
  const std::string info = StringPrintf(
      "BindingInfo binding:%p BindingInfo: isAnon:%d peerId:%lu flags:0x%x natIp:extPort [%s]:%u",
      static_cast<const void*>(&binding), binding.anon_.load(), binding.peerId(), binding.flags(),
      peer.natIp.toString().c_str(), server.extListenPort());
  if (created) {
    VEKT_LOG("GetBindingTo: Created Binding %p with input: %s \n%s", &binding, input, info);
  } else {
    VEKT_LOG("GetBindingTo: Returning existing binding on input: %s %s", input, info);
  }
  for (size_t i = 1; i < peer.ips.size(); ++i) {
    VEKT_LOG("GetBindingTo: binding %p ip[%d] [%s]:%u", &binding, i, peer.ips[i], peer.port);
  }
}

}  // namespace

void PeerDescription::AddAddress(const IpAddr& ip) {
  if (ips.size() < BindingPeer::MaxIps && std::ranges::find(ips, ip) == ips.end())
    ips.push_back(ip);
}

BindingDirectory::BindingDirectory(RpcBindingInstance& instance) : instance_(instance) {}
BindingDirectory::~BindingDirectory() = default;

RpcBinding* BindingDirectory::FindOrCreate(const PeerDescription& peer, const Admit& admit) {
  std::lock_guard lock(wkBindingMtx);
  RpcBinding* binding = Find(peer);
  if (binding == nullptr) {
    binding = Create(peer);
    TraceBinding(*binding, peer, /*created=*/true);
    return binding;
  }
  TraceBinding(*binding, peer, /*created=*/false);
  if ((admit && !admit(*binding)) || !VerifyBinding(*binding, peer)) return nullptr;
  Extend(*binding, peer);
  return binding;
}

// A binding whose peer has no id yet is preferred, on any of the addresses.
RpcBinding* BindingDirectory::Find(const PeerDescription& peer) const {
  for (const bool zeroPeerId : {true, false}) {
    for (const IpAddr& ip : peer.ips) {
      if (RpcBinding* binding = LookupWKBinding(peer, ip, zeroPeerId)) return binding;
    }
  }
  return nullptr;
}

// The newest match.
RpcBinding* BindingDirectory::LookupWKBinding(const PeerDescription& peer, const IpAddr& ip,
                                              bool zeroPeerId) const {
  const auto listed = wellKnownConnections_.find({ip, peer.port});
  if (listed == wellKnownConnections_.end()) return nullptr;
  for (const RpcConnection* conn : listed->second | std::views::reverse) {
    RpcBinding* binding = conn->binding_;
    if (!SameRoute(*binding, peer)) continue;
    if (zeroPeerId ? binding->peerId() == 0 : SameIdentity(*binding, peer)) return binding;
  }
  return nullptr;
}

void BindingDirectory::Extend(RpcBinding& binding, const PeerDescription& peer) {
  binding.set_flags(peer.flags);
  if (binding.clusterName() == nullptr) SetCluster(binding, peer);
  if (static_cast<size_t>(binding.numIps()) < peer.ips.size()) {
    if (peer.isAnon && (peer.flags & kBindingTakeAsFound)) return;
    for (const IpAddr& ip : peer.ips) {
      if (binding.numIps() == BindingPeer::MaxIps) break;
      if (LookupWKBinding(peer, ip, /*zeroPeerId=*/false) != nullptr) continue;
      // The lookup passes over an anonymous binding whose peer has another id than the request.
      const auto has = [&ip](RpcConnection& conn) { return conn.ip_ == ip; };
      if (std::ranges::any_of(binding.connections(), has)) continue;
      VEKT_RPC_LOG(binding.server(), 3,
                   "GetBindingTo: adding new connection to existing binding %p ip[%d] [%s]:%u",
                   &binding, binding.numIps(), ip, peer.port);
      AddListedSlot(binding, ip);
    }
  }
  if (!peer.isAnon) binding.anon_ = false;
}

RpcBinding* BindingDirectory::Create(const PeerDescription& peer) {
  RpcServer& server = *instance_.server();
  RpcBinding* binding = AllocRpcBinding();
  binding->anon_ = peer.isAnon;
  binding->port_ = peer.port;
  binding->listenPort_ = peer.listenPort;
  binding->extListenPort_ = server.extListenPort() != 0 ? server.extListenPort() : peer.listenPort;
  binding->peerLocal_ = server.IsLocalIP(peer.ips[0]);
  binding->natIp_ = peer.natIp;
  binding->secure_ = IsSecure(peer);
  binding->set_peerid(peer.peerId);
  binding->set_flags(peer.flags);
  binding->ipStatIdx_ = server.ipStats().AllocEntry(peer.ips[0], peer.port);
  SetCluster(*binding, peer);
  for (const IpAddr& ip : peer.ips) AddListedSlot(*binding, ip);
  return binding;
}

void BindingDirectory::SetCluster(RpcBinding& binding, const PeerDescription& peer) {
  binding.keyType_ = peer.keyType;
  if (peer.clusterName)
    binding.clusterName_ = clusterNames_.insert(*peer.clusterName).first->c_str();
  binding.RequireTicket();
}

void BindingDirectory::AddListedSlot(RpcBinding& binding, const IpAddr& ip) {
  RpcConnection* conn = binding.AddSlot(ip, /*wellKnown=*/true);
  wellKnownConnections_[{ip, binding.port_}].push_back(conn);
  CallRdmaHook(g_RdmaHelper->AddRdmaConnectionFunc, conn);
}

void BindingDirectory::Unlist(RpcConnection& conn) {
  CallRdmaHook(g_RdmaHelper->RemoveRdmaConnectionFunc, &conn);
  if (!conn.wellKnownConnection_.exchange(false)) return;
  const auto listed = wellKnownConnections_.find({conn.ip_, conn.binding_->port_});
  std::erase(listed->second, &conn);
  if (listed->second.empty()) wellKnownConnections_.erase(listed);
}

RpcBinding* BindingDirectory::CreateUnlisted(const IpAddr& ip, uint16_t listenPort, bool secure) {
  RpcServer& server = *instance_.server();
  std::lock_guard lock(wkBindingMtx);
  RpcBinding* binding = AllocRpcBinding();
  binding->anon_ = true;
  binding->listenPort_ = listenPort;
  binding->peerLocal_ = server.IsLocalIP(ip);
  binding->secure_ = secure;
  binding->ipStatIdx_ = server.ipStats().AllocEntry(ip, listenPort);
  CallRdmaHook(g_RdmaHelper->AddRdmaConnectionFunc, binding->AddSlot(ip, /*wellKnown=*/false));
  return binding;
}

RpcBinding* BindingDirectory::CreateInProcess() {
  RpcServer& server = *instance_.server();
  IpAddr ip = IpAddr::FromIpv4(kLoopback);
  if (server.GetLocalIpAddresses(&ip, 1) == 0) {
    VEKT_LOG("Could not find local IP addresses, check VEKT_SUBNETS");
  }
  std::lock_guard lock(wkBindingMtx);
  RpcBinding* binding = AllocRpcBinding();
  binding->Peer(0)->ip_ = ip;
  binding->peerLocal_ = true;
  binding->ipStatIdx_ = server.ipStats().AllocEntry(ip, 1);
  binding->doNotTimeout_ = true;
  binding->allowImpersonation_ = true;
  binding->SetState(ConnectState::Program);
  return binding;
}

RpcBinding* BindingDirectory::localBinding() {
  std::call_once(localOnce_, [this] { localBinding_ = CreateInProcess(); });
  return localBinding_;
}

RpcConnection* BindingDirectory::AddUnlistedSlot(RpcBinding& binding, const IpAddr& ip) {
  std::lock_guard lock(wkBindingMtx);
  return binding.AddSlot(ip, /*wellKnown=*/false);
}

void BindingDirectory::RemoveSlot(RpcConnection& conn) {
  std::lock_guard lock(wkBindingMtx);
  Unlist(conn);
  conn.binding_->RemoveSlot(conn);
}

// Under the lock, because a caller may be adopting the binding at this moment.
bool BindingDirectory::SetUnusableIfAnonymous(RpcBinding& binding) {
  std::lock_guard lock(wkBindingMtx);
  if (!binding.anon_) return false;
  for (RpcConnection& conn : binding.connections()) Unlist(conn);
  unusable_.push_back({&binding, MonotonicMillis() / 1000});
  return true;
}

void BindingDirectory::RecycleUnusables(uint64_t nowSeconds) {
  while (!unusable_.empty() && unusable_.front().sinceSeconds + kRecycleSeconds < nowSeconds) {
    RpcBinding* binding = unusable_.front().binding;
    unusable_.pop_front();
    instance_.server()->ipStats().FreeEntry(binding->ipStatIdx_);
    std::lock_guard lock(wkBindingMtx);
    availList_.push_back(binding);
  }
}

RpcBinding* BindingDirectory::AllocRpcBinding() {
  if (availList_.empty()) return all_.emplace_back(std::make_unique<RpcBinding>(instance_)).get();
  RpcBinding* binding = availList_.back();
  availList_.pop_back();
  std::destroy_at(binding);
  return std::construct_at(binding, instance_);
}

std::vector<RpcConnection*> BindingDirectory::WellKnownConnections() const {
  std::lock_guard lock(wkBindingMtx);
  std::vector<RpcConnection*> connections;
  for (const auto& [address, listed] : wellKnownConnections_) {
    connections.insert(connections.end(), listed.begin(), listed.end());
  }
  return connections;
}

size_t BindingDirectory::activeCount() const {
  std::lock_guard lock(wkBindingMtx);
  return all_.size() - availList_.size();
}

size_t BindingDirectory::availCount() const {
  std::lock_guard lock(wkBindingMtx);
  return availList_.size();
}

}  // namespace vekt::fs
