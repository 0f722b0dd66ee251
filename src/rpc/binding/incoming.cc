/*
 * Finds or makes the connection to which an accepted socket belongs, from the peer's address and
 * what its header says. GetConnectionTo returns the connection that the socket already has.
 * Otherwise a header with a port and addresses leads to a search for a shared binding, and any
 * other header to an unlisted binding of its own through CreateAnon. The search describes the
 * peer, asks the directory, clears dead duplicates and then picks a slot to adopt the socket. A
 * null result means that the socket got no connection.
 */
#include "rpc/binding/incoming.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "rpc/binding/binding.h"
#include "rpc/binding/binding_instance.h"
#include "rpc/rpc_log.h"
#include "rpc/server/call_context.h"
#include "rpc/server/server.h"

namespace vekt::fs {
namespace {

// IPv4 addresses come before IPv6 ones, so the first entry, by which a translated peer is known,
// is IPv4 whenever the header lists one.
std::vector<IpAddr> AdvertisedAddresses(const RpcHeader& header) {
  std::vector<IpAddr> ips;
  for (const uint32_t number : header.ipaddr()) ips.push_back(IpAddr::FromIpv4(number));
  for (const std::string& bytes : header.ipv6addr()) {
    ips.emplace_back().set_ipv6(bytes.data(), bytes.size());
  }
  return ips;
}

// A peer whose source address is not among those that it advertises is behind an address
// translation. `*source` then becomes its first address, by which it is known.
PeerDescription DescribePeer(const RpcSocket& socket, const RpcCallContext& ctx, IpAddr* source) {
  const RpcServer& server = socket.server();
  const RpcHeader& header = ctx.hdr;
  // Flag bits outside the mask are dropped from the peer's word, and matching by peer id is
  // switched on here whatever the header says.
  PeerDescription peer = {
      .port = static_cast<uint16_t>(header.port()),
      .listenPort = socket.srcPort(),
      .flags = (header.flags() & kBindingFlagMask) | kBindingMatchPeerId,
      .peerId = header.myid(),
      .isAnon = true,
      .keyType = ctx.keyType,
  };
  const std::vector<IpAddr> advertised = AdvertisedAddresses(header);
  // For a peer that lists A and B but arrives from N, the source becomes A and natIp becomes N.
  // The list must not be empty, which GetConnectionTo has checked.
  if (std::ranges::find(advertised, *source) == advertised.end()) {
    // Between file servers, or when the server is told to ignore such addresses, natIp stays
    // unset, but the source is still replaced.
    const bool amongFileServers = (peer.flags & kBindingFileServer) && server.fsrv();
    if (!amongFileServers && !server.ignoreNatIp()) peer.natIp = *source;
    *source = advertised[0];
  } else if (source->has_ipv4()) {
    VEKT_RPC_LOG(server, 3, "Found IPv4 address %s in hdr->ipaddr, search its binding", *source);
  } else {
    VEKT_RPC_LOG(server, 3, "Found IPv6 address %s in hdr->ipv6addr, search its binding", *source);
  }
  for (const IpAddr& ip : advertised) {
    VEKT_RPC_LOG(server, 3, "RpcBindingRequest adding address %s index %d to binding request", ip,
                 peer.ips.size());
    peer.AddAddress(ip);
  }
  // True only if the external flag is set and the internal one is not; with both set, the port
  // that the socket came in on is kept.
  const bool externalOnly =
      (peer.flags & (kBindingExternal | kBindingInternal)) == kBindingExternal;
  if (externalOnly && server.extListenPort() != 0) peer.listenPort = server.extListenPort();
  return peer;
}

// A peer has at most one connection from each of its addresses to each of ours. When one more
// comes, those that we hold are dead ones of which we were not told. Returns whether it closed any.
bool CloseDuplicates(RpcBinding& binding, const IpAddr& source) {
  const RpcServer& server = binding.server();
  // The limit for one source address: with two local addresses and one external, the third
  // connection found closes all three.
  const size_t myIpCount = server.GetNumLocalIpAddresses() + server.externalIps().size();
  std::vector<RpcConnection*> duplicates;
  for (RpcConnection& conn : binding.connections()) {
    if (conn.ip_ != source) continue;
    // Met before the limit is reached, one such connection is enough to leave all the others open.
    if (conn.connectState() == ConnectState::Disconnect ||
        conn.connectState() == ConnectState::Failed)
      return false;
    // Gathered first and closed together, after which the function returns, so the walk over the
    // connections never resumes on a list that closing may have changed.
    duplicates.push_back(&conn);
    if (duplicates.size() < myIpCount) continue;
    for (RpcConnection* duplicate : duplicates) {
      VEKT_LOG("Closing duplicate connection from [%s]:%u sock %d", duplicate->ip_, binding.port_,
               duplicate->sock());
      duplicate->CloseConnection(ECONNRESET);
    }
    return true;
  }
  return false;
}

// Prefers a slot of this address that has no socket. If the binding knows the address but its
// slots are in use or blacklisted, it asks the directory for one more. An address that the binding
// does not know gets null, as does a refusal by the directory.
RpcConnection* FindSlot(RpcBinding& binding, const IpAddr& source) {
  bool knownAddress = false;
  for (RpcConnection& conn : binding.connections()) {
    if (conn.ip_ != source) continue;
    if (!conn.hasSocket() && conn.connectState() != ConnectState::BlackList) return &conn;
    knownAddress = true;
  }
  BindingDirectory& directory = binding.instance().directory();
  if (RpcConnection* added = knownAddress ? directory.AddUnlistedSlot(binding, source) : nullptr) {
    return added;
  }
  VEKT_LOG(
      "Dropping connection as there are too many connection in BindingIt might be a case of "
      "duplicate Ips or slow connections");
  VEKT_LOG("Connection in questions are::");
  for (const RpcConnection& conn : binding.connections()) {
    VEKT_LOG("[%s]:%u", conn.ip_, binding.port_);
  }
  return nullptr;
}

RpcConnection* FindExistingOrCreateAnon(RpcSocket& socket, const RpcCallContext& ctx) {
  RpcServer& server = socket.server();
  IpAddr source;
  uint16_t sourcePort = 0;
  RpcBinding::GetPeer(socket.fd(), &source, &sourcePort);
  if (!source.isValid()) return nullptr;
  VEKT_RPC_LOG(
      server, 3,
      "Find existing or create anonymous connection for This IP %s, This Port %u listening "
      "on port %u, sock %d",
      source, sourcePort, socket.srcPort(), socket.fd());
  // A sender leaves loopback out of the local addresses in its header, so DescribePeer would
  // mistake such a peer for one behind an address translation.
  if (source.isLoopBack()) {
    VEKT_RPC_LOG(server, 3, "Create anonymous connection for loopback address: [%s]:%u", source,
                 sourcePort);
    return CreateAnon(socket, /*isONCOrKafka=*/false);
  }
  VEKT_RPC_LOG(server, 3, "Find existing anonymous connection for non-loopback address: [%s]:%u",
               source, sourcePort);

  // May change `source`, so the duplicate check and the slot search below go by the peer's known
  // address and not by the one the socket shows.
  const PeerDescription peer = DescribePeer(socket, ctx, &source);
  // The header is the peer's word: it does not get to speak for this process, nor to change the
  // form of the frames in mid-stream.
  const auto mayJoin = [&socket, &ctx](RpcBinding& found) {
    return !found.IsInProcess() && found.secure_ == socket.secure() && found.MayJoin(ctx);
  };
  BindingDirectory& directory = server.bindings().directory();
  RpcBinding* binding = directory.FindOrCreate(peer, mayJoin);
  // Closing the duplicates may close the whole binding, and the second search then makes a new one.
  if (binding != nullptr && binding->anon_ && CloseDuplicates(*binding, source)) {
    binding = directory.FindOrCreate(peer, mayJoin);
  }
  // With no binding to share, the socket still gets one of its own.
  if (binding == nullptr) return CreateAnon(socket, /*isONCOrKafka=*/false);

  binding->SetRdmaPort(static_cast<uint16_t>(ctx.hdr.rdmaport()));
  RpcConnection* conn = FindSlot(*binding, source);
  if (conn != nullptr) {
    conn->Adopt(socket);
  } else if (binding->anon_ && binding->connectState() == ConnectState::Disconnect) {
    binding->CloseAllConnections(ECONNRESET);  // It was made for this socket, and has no other.
  }
  return conn;
}

}  // namespace

RpcConnection* GetConnectionTo(RpcSocket& socket, const RpcCallContext& ctx) {
  if (socket.conn() != nullptr) return socket.conn();
  const RpcHeader& header = ctx.hdr;
  // Both parts are needed: the port helps to identify the binding, and DescribePeer relies on at
  // least one address.
  if (header.has_port() && header.ipaddr_size() + header.ipv6addr_size() > 0) {
    return FindExistingOrCreateAnon(socket, ctx);
  }
  return CreateAnon(socket, /*isONCOrKafka=*/false);
}

// The binding takes the listening port of the socket, not the peer's source port. With
// isONCOrKafka set it is made as not secure, whatever the socket says; otherwise it follows the
// socket.
RpcConnection* CreateAnon(RpcSocket& socket, bool isONCOrKafka) {
  IpAddr ip;
  RpcBinding::GetPeerIp(socket.fd(), &ip);
  if (!ip.isValid()) {
    VEKT_LOG("Failed to create anon for socket %d port %d", socket.fd(), socket.srcPort());
    return nullptr;
  }
  RpcServer& server = socket.server();
  RpcBinding* binding = server.bindings().directory().CreateUnlisted(
      ip, socket.srcPort(), !isONCOrKafka && socket.secure());
  // The new binding's first slot takes the socket before the connection is returned, so the caller
  // gets it ready for use.
  binding->Peer(0)->Adopt(socket);
  VEKT_RPC_LOG(server, 5,
               "Created AnonBinding with: %s listenPort:%u binding:%p BindingInfo: isAnon:%d "
               "peerId:%llu flags:%u ",
               ip, socket.srcPort(), binding, binding->anon_, binding->peerId(), binding->flags());
  return binding->Peer(0);
}

}  // namespace vekt::fs
