#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace vekt::fs {

class GatewayInfo;
class RpcBinding;

// A file server, shared by all the containers on it.
struct FServer {
  std::optional<std::string> hostname;
  std::vector<RpcBinding*> bindings;  // Never changed; empty only in slot 0.
  uint64_t markedDownAt = 0;          // CoarseMonotonicSeconds; 0 while it counts as alive.
  bool valid = true;                  // False for good once its connections have changed.
  uint32_t rrPortIdx = 0;

  std::shared_ptr<const GatewayInfo> ferryGwInfo;  // Null without a tiering gateway.
  std::vector<RpcBinding*> ferryGwBindings;

  bool isGood() const { return valid && markedDownAt == 0; }
  bool needsRenew(uint64_t now) const { return markedDownAt != 0 && now - markedDownAt >= 300; }
};

// Every file server that a cached container has named. A slot is never removed or moved, and its
// index is stamped into its bindings as their cookie. Index 0 means "no server" and is never good.
// Not thread-safe: the container table's lock guards it.
class ServerTable {
 public:
  ServerTable();

  // What makes one client choose other connections than the next.
  void SetConnectionKeys(uint32_t localAddressHash, uint32_t random);

  int size() const { return static_cast<int>(slots_.size()); }
  FServer& operator[](int index) { return *slots_[index]; }
  const FServer& operator[](int index) const { return *slots_[index]; }
  bool IsGood(int index) const { return index > 0 && index < size() && slots_[index]->isGood(); }

  // The slot that last took this binding, or 0.
  int OwnerOf(RpcBinding* binding) const;

  // The first valid slot that shares a binding with these, or 0.
  int Find(std::span<RpcBinding* const> bindings) const;

  int AddServer(std::vector<RpcBinding*> bindings);

  // A server keeps the first gateway that it is given.
  void UpdateFerryGwInfo(int index, const GatewayInfo& gateway, std::vector<RpcBinding*> bindings);

  // False if the slot is none or already invalid.
  bool Invalidate(int index);

  // Invalidates the slots of all these bindings but `spared`.
  void InvalidateServersInBindings(std::span<RpcBinding* const> bindings, int spared);

  // The connection that carries the container's requests, by the configured rule.
  RpcBinding* Connection(int index, uint32_t cid) {
    const FServer& server = *slots_[index];
    return server.bindings.size() == 1 ? server.bindings[0] : ChooseConnection(index, cid);
  }
  RpcBinding* GatewayConnection(int index, uint32_t cid) const;

  // `key` with the offset of the configured rule added.
  uint32_t GetHashKey(uint32_t key) const;

 private:
  RpcBinding* ChooseConnection(int index, uint32_t cid);

  std::vector<std::unique_ptr<FServer>> slots_;
  std::unordered_map<RpcBinding*, int> owners_;
  int invalidServerCount_ = 0;
  uint32_t localAddressHash_ = 0;
  uint32_t random_ = 0;
};

}  // namespace vekt::fs
