#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/ip_addr.h"
#include "rpc/binding/binding_peer.h"

namespace vekt::fs {

class RpcBinding;
class RpcBindingInstance;

// A peer, as a caller names it or as it names itself when it connects.
struct PeerDescription {
  // Ignores an address that is there already, and any after the sixteenth.
  void AddAddress(const IpAddr& ip);

  std::vector<IpAddr> ips;
  uint16_t port = 0;
  uint16_t listenPort = 0;
  IpAddr natIp;
  uint32_t flags = 0;
  uint64_t peerId = 0;
  bool isAnon = false;
  bool isSecure = false;
  std::optional<std::string> clusterName;
  ServerKeyType keyType = {};
};

// All bindings of one RPC thread: it makes them, finds them again by address and port, and recycles
// those of peers that have gone. Thread-safe unless said otherwise.
class BindingDirectory {
 public:
  // How long a binding stays unusable, for those who still point at it, before it is used again.
  static constexpr uint64_t kRecycleSeconds = 900;

  // May refuse a binding that was found. Runs under the directory's lock.
  using Admit = std::function<bool(RpcBinding& found)>;

  explicit BindingDirectory(RpcBindingInstance& instance);
  ~BindingDirectory();

  // `peer` has an address. Null, with nothing changed, if `admit` refuses the binding found or
  // another cluster has it.
  RpcBinding* FindOrCreate(const PeerDescription& peer, const Admit& admit = nullptr);

  // A binding with one slot that the directory does not list.
  RpcBinding* CreateUnlisted(const IpAddr& ip, uint16_t listenPort, bool secure);

  // A new binding to this process's own programs, and the one that is shared.
  RpcBinding* CreateInProcess();
  RpcBinding* localBinding();

  // RPC thread. A further slot, for a socket that the peer opened; null when there is none left.
  RpcConnection* AddUnlistedSlot(RpcBinding& binding, const IpAddr& ip);
  void RemoveSlot(RpcConnection& conn);

  // RPC thread. Makes a closed binding unusable if it is anonymous; returns whether it did.
  bool SetUnusableIfAnonymous(RpcBinding& binding);
  void RecycleUnusables(uint64_t nowSeconds);

  // The listed connections: of bindings that were asked for, or whose peer gave its addresses.
  std::vector<RpcConnection*> WellKnownConnections() const;

  size_t activeCount() const;
  size_t availCount() const;

 private:
  struct Address {
    IpAddr ip;
    uint16_t port;
    bool operator==(const Address& other) const { return ip == other.ip && port == other.port; }
  };
  struct AddressHash {
    size_t operator()(const Address& address) const { return address.ip.hash() + address.port; }
  };
  struct Unusable {
    RpcBinding* binding;
    uint64_t sinceSeconds;
  };

  // These need the lock.
  RpcBinding* AllocRpcBinding();
  RpcBinding* LookupWKBinding(const PeerDescription& peer, const IpAddr& ip, bool zeroPeerId) const;
  RpcBinding* Find(const PeerDescription& peer) const;
  void Extend(RpcBinding& binding, const PeerDescription& peer);
  RpcBinding* Create(const PeerDescription& peer);
  void SetCluster(RpcBinding& binding, const PeerDescription& peer);
  void AddListedSlot(RpcBinding& binding, const IpAddr& ip);
  void Unlist(RpcConnection& conn);

  RpcBindingInstance& instance_;
  std::once_flag localOnce_;
  RpcBinding* localBinding_ = nullptr;
  std::deque<Unusable> unusable_;  // Oldest first. RPC thread only.

  mutable std::mutex wkBindingMtx;  // Guards the rest. No connection is closed under it.
  std::unordered_map<Address, std::vector<RpcConnection*>, AddressHash> wellKnownConnections_;
  std::set<std::string> clusterNames_;
  std::vector<std::unique_ptr<RpcBinding>> all_;
  std::vector<RpcBinding*> availList_;
};

}  // namespace vekt::fs
