#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <ranges>
#include <string>

#include "base/ip_addr.h"
#include "rpc/binding/connection.h"

namespace vekt::fs {

enum ServerKeyType : int;

// The role bits of a binding. All but kBindingTakeAsFound also travel in frame headers.
inline constexpr uint32_t kBindingInternal = 0x01;
inline constexpr uint32_t kBindingExternal = 0x02;
inline constexpr uint32_t kBindingFileServer = 0x04;
inline constexpr uint32_t kBindingClient = 0x08;
inline constexpr uint32_t kBindingMirror = 0x10;
inline constexpr uint32_t kBindingTakeAsFound = 0x20;  // An incoming peer adds no addresses.
inline constexpr uint32_t kBindingMatchPeerId = 0x80;
inline constexpr uint32_t kBindingFlagMask = 0xbf;

// In a request for a binding only: do not answer with the in-process binding.
inline constexpr uint32_t kBindingNotLocal = 0x200;

// "1.2.3.4:5", "[::1]:5" or "INVALID IP:PORT".
std::string PeerText(const IpAddr& ip, uint16_t port);

// Whom a binding reaches: the peer's identity and its addresses, one connection slot each. Any
// thread may use it. Plain members are set before the binding is handed out and never change.
class BindingPeer {
 public:
  static constexpr int MaxIps = 16;

  BindingPeer();

  uint32_t flags() const { return flags_.load(std::memory_order_relaxed); }
  void set_flags(uint32_t flags) { flags_ |= flags & kBindingFlagMask; }  // Only ever adds.
  bool internal() const { return flags() & kBindingInternal; }
  bool external() const { return flags() & kBindingExternal; }
  bool client() const { return flags() & kBindingClient; }
  bool mirror() const { return flags() & kBindingMirror; }

  // Whether `flags` names roles that exclude each other.
  static bool RedFlags(uint32_t flags);

  uint64_t peerId() const { return peerId_; }
  void set_peerid(uint64_t peerId) { peerId_ = peerId; }

  // For the binding's user; the RPC layer does not look at it.
  uint16_t cookie() const { return cookie_; }
  void set_cookie(uint16_t cookie) { cookie_ = cookie; }

  const IpAddr& natIp() const { return natIp_; }
  const char* clusterName() const { return clusterName_; }  // Null if unknown; never freed.
  ServerKeyType GetKeyType() const { return keyType_; }
  bool IsPeerOnSameHost() const { return peerLocal_ && !external(); }

  // The connection slots in use, in order. A slot is complete before it is counted. Off the RPC
  // thread, use GetPeer to read its address: a slot whose address was removed is used again.
  int numIps() const { return numIps_.load(std::memory_order_acquire); }
  RpcConnection* Peer(int position) { return &peer_[peerIndex_[position]]; }
  auto connections() {
    return std::views::iota(0, numIps()) |
           std::views::transform([this](int position) -> auto& { return *Peer(position); });
  }

  // The first address, and the peer's port. False when there is no valid address.
  bool GetPeer(IpAddr* ip, uint16_t* port) const;

  // The same as text, for traces.
  std::string GetPeerSockAddr() const;
  bool GetPeerSockAddr(char* buffer, size_t length) const;

  // Every address, each as " [address]:port".
  std::string AddressesText() const;

  // The far end of a socket. A failure is logged and leaves the outputs alone.
  static void GetPeer(int sock, IpAddr* ip, uint16_t* port);
  static void GetPeerIp(int sock, IpAddr* ip);

  // The first port given holds.
  void SetRdmaPort(uint16_t rdmaPort);
  uint16_t rdmaPort() const { return rdmaPort_; }
  void RefreshRdmaConnections();

  uint16_t port_ = 0;           // Where the peer listens; 0 if it did not say.
  uint16_t listenPort_ = 0;     // The port of ours that the binding speaks for,
  uint16_t extListenPort_ = 0;  // and that port as an external peer reaches it.
  bool secure_ = false;         // Its frames have the secure form, and are sealed.
  bool peerLocal_ = false;
  IpAddr natIp_;
  uint32_t ipStatIdx_ = 0;

  // The peer connected to us and nobody here asked for it; it cannot be dialled.
  std::atomic<bool> anon_ = false;
  std::atomic<bool> isONC_ = false;
  // An ONC peer over RDMA: its calls' data and its replies go through the transport's hooks.
  std::atomic<bool> isRdmaOnc_ = false;
  std::atomic<bool> doNotTimeout_ = false;      // No call times out.
  std::atomic<bool> failAllOnTimeout_ = false;  // One time-out fails every call.

  // What the peer may do when it calls us on a secure binding.
  std::atomic<bool> allowImpersonation_ = false;
  std::atomic<bool> impersonationScoped_ = false;
  std::atomic<bool> isTenantUser_ = false;

 protected:
  IpAddr AddressOf(const RpcConnection& conn) const;
  IpAddr AddressAt(int position) const { return AddressOf(peer_[peerIndex_[position]]); }

 private:
  friend class BindingDirectory;
  friend class RpcBinding;
  friend class RpcConnection;

  // Both need the directory's lock. AddSlot returns null when all slots are in use.
  RpcConnection* AddSlot(const IpAddr& ip, bool wellKnown);
  void RemoveSlot(RpcConnection& conn);

  std::atomic<uint32_t> flags_ = 0;
  std::atomic<uint64_t> peerId_ = 0;
  std::atomic<uint16_t> cookie_ = 0;
  std::atomic<uint16_t> rdmaPort_ = 0;
  std::atomic<const char*> clusterName_ = nullptr;
  std::atomic<ServerKeyType> keyType_ = {};

  mutable std::mutex addressMutex_;  // Guards the slots' addresses off the RPC thread.
  std::atomic<int> numIps_ = 0;
  std::array<std::atomic<uint8_t>, MaxIps> peerIndex_;
  std::array<RpcConnection, MaxIps> peer_;
};

}  // namespace vekt::fs
