/*
 * Keeps a peer's addresses in connection slots and renders them as text for traces. The slots in
 * peer_ never move; peerIndex_ holds their order, with the first numIps_ entries in use and the
 * others free. AddSlot fills the next free slot before raising the count, and RemoveSlot moves an
 * entry out of the used range. addressMutex_ lets other threads copy an address while AddSlot may
 * be replacing it.
 */
#include "rpc/binding/binding_peer.h"

#include "base/strings.h"
#include "rpc/net/socket_address.h"
#include "rpc/rdma_hooks.h"
#include "trace/log.h"

namespace vekt::fs {

std::string PeerText(const IpAddr& ip, uint16_t port) {
  if (!ip.isValid()) return "INVALID IP:PORT";
  return StringPrintf(ip.has_ipv4() ? "%s:%u" : "[%s]:%u", ip.toString().c_str(), port);
}

BindingPeer::BindingPeer() {
  for (uint8_t slot = 0; slot < MaxIps; ++slot) peerIndex_[slot] = slot;
}

bool BindingPeer::RedFlags(uint32_t flags) {
  // True if `flags` has a bit of each mask: 0x06 is external and file server, which clash, while
  // 0x0a is external and client, which do not.
  const auto both = [flags](uint32_t a, uint32_t b) { return (flags & a) && (flags & b); };
  return both(kBindingExternal, kBindingFileServer) || both(kBindingFileServer, kBindingClient) ||
         both(kBindingClient, kBindingMirror);
}

IpAddr BindingPeer::AddressOf(const RpcConnection& conn) const {
  std::lock_guard lock(addressMutex_);
  return conn.ip_;
}

bool BindingPeer::GetPeer(IpAddr* ip, uint16_t* port) const {
  return peer_[peerIndex_[0]].GetPeer(ip, port);
}

std::string BindingPeer::GetPeerSockAddr() const { return PeerText(AddressAt(0), port_); }

bool BindingPeer::GetPeerSockAddr(char* buffer, size_t length) const {
  const IpAddr ip = AddressAt(0);
  CopyToBuffer(PeerText(ip, port_), {buffer, length});
  return ip.isValid();
}

std::string BindingPeer::AddressesText() const {
  std::string text;
  for (int i = 0; i < numIps(); ++i) {
    text += StringPrintf(" [%s]:%u", AddressAt(i).toString().c_str(), port_);
  }
  return text;
}

void BindingPeer::GetPeer(int sock, IpAddr* ip, uint16_t* port) {
  SocketAddress peer;
  if (const int err = peer.ReadPeer(sock)) {
    VEKT_LOG("GetPeer getpeername: error %d for socket %d", err, sock);
    return;
  }
  *ip = peer.ip();
  *port = peer.port();
  if (!ip->isValid() || *port == 0) {
    VEKT_LOG("GetPeer ERROR getpeername: address %s port %u for socket %d", *ip, *port, sock);
  }
}

void BindingPeer::GetPeerIp(int sock, IpAddr* ip) {
  SocketAddress peer;
  if (const int err = peer.ReadPeer(sock)) {
    VEKT_LOG("GetPeerIp getpeername: error %d for socket %d", err, sock);
    return;
  }
  *ip = peer.ip();
}

void BindingPeer::SetRdmaPort(uint16_t rdmaPort) {
  uint16_t none = 0;
  // The exchange succeeds only while the port is still 0, so once one is set, later calls return
  // before the hooks.
  if (!rdmaPort_.compare_exchange_strong(none, rdmaPort)) return;
  for (auto& conn : connections()) CallRdmaHook(g_RdmaHelper->AddRdmaConnectionFunc, &conn);
}

void BindingPeer::RefreshRdmaConnections() {
  for (auto& conn : connections()) CallRdmaHook(g_RdmaHelper->RdmaDisconnectFunc, &conn);
  // A second pass, so that every connection has been through the disconnect hook before the first
  // is connected again.
  for (auto& conn : connections()) CallRdmaHook(g_RdmaHelper->RdmaConnectFunc, &conn);
}

RpcConnection* BindingPeer::AddSlot(const IpAddr& ip, bool wellKnown) {
  const int position = numIps();
  if (position == MaxIps) return nullptr;
  RpcConnection* conn = Peer(position);
  {
    std::lock_guard lock(addressMutex_);
    conn->ip_ = ip;
  }
  conn->wellKnownConnection_ = wellKnown;
  conn->rdmaConnectTried_ = false;
  conn->SetState(ConnectState::Disconnect);
  // The release store pairs with the acquire load in numIps(), so a thread that counts this slot
  // also sees what was written to it above.
  numIps_.store(position + 1, std::memory_order_release);
  return conn;
}

// The slot moves to the end of those in use, so that it is the next to be taken.
void BindingPeer::RemoveSlot(RpcConnection& conn) {
  const int last = numIps() - 1;
  int position = 0;
  while (position < last && Peer(position) != &conn) ++position;
  VEKT_CHECK(Peer(position) == &conn);
  const uint8_t slot = peerIndex_[position];
  // Removing slot 0 from the order 0, 1, 2 gives 1, 2, 0 with two in use, and the next AddSlot
  // takes slot 0 again.
  for (; position < last; ++position) peerIndex_[position] = peerIndex_[position + 1].load();
  peerIndex_[last] = slot;
  conn.SetState(ConnectState::Unusable);
  numIps_ = last;
}

}  // namespace vekt::fs
