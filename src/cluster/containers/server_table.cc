#include "cluster/containers/server_table.h"

#include "cluster/settings/settings.h"
#include "cluster/zivu/zivu_list.h"
#include "proto/common.pb.h"
#include "rpc/binding/binding.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Values of g_settings.rpcServerSelectFuncType. Any other means "by container and local address".
enum SelectRule : uint32_t { kByContainer = 1, kByContainerAndProcess = 2, kRoundRobin = 3 };

}  // namespace

ServerTable::ServerTable() {
  slots_.push_back(std::make_unique<FServer>());
  slots_[0]->valid = false;
}

void ServerTable::SetConnectionKeys(uint32_t localAddressHash, uint32_t random) {
  localAddressHash_ = localAddressHash;
  random_ = random;
}

int ServerTable::OwnerOf(RpcBinding* binding) const {
  const auto found = owners_.find(binding);
  return found != owners_.end() ? found->second : 0;
}

int ServerTable::Find(std::span<RpcBinding* const> bindings) const {
  for (RpcBinding* binding : bindings) {
    const int index = OwnerOf(binding);
    if (slots_[index]->valid) return index;
  }
  return 0;
}

int ServerTable::AddServer(std::vector<RpcBinding*> bindings) {
  const int index = size();
  for (RpcBinding* binding : bindings) {
    owners_[binding] = index;
    binding->set_cookie(index);
  }
  slots_.emplace_back(std::make_unique<FServer>())->bindings = std::move(bindings);
  return index;
}

void ServerTable::UpdateFerryGwInfo(int index, const GatewayInfo& gateway,
                                    std::vector<RpcBinding*> bindings) {
  FServer& server = *slots_[index];
  if (server.ferryGwInfo != nullptr && server.ferryGwInfo->has_gatewayid()) return;
  VEKT_TRACE(Cidcache, Debug,
             "FGW:Updating serverTab entry with ferrygw info and bindings, serverIdx: %d", index);
  for (RpcBinding* binding : bindings) binding->set_cookie(index);
  server.ferryGwInfo = std::make_shared<GatewayInfo>(gateway);
  server.ferryGwBindings = std::move(bindings);
}

bool ServerTable::Invalidate(int index) {
  if (index <= 0 || index >= size() || !slots_[index]->valid) return false;
  slots_[index]->valid = false;
  ++invalidServerCount_;
  return true;
}

void ServerTable::InvalidateServersInBindings(std::span<RpcBinding* const> bindings, int spared) {
  for (RpcBinding* binding : bindings) {
    const int index = OwnerOf(binding);
    if (index == spared || !Invalidate(index)) continue;
    VEKT_TRACE(Cidcache, Debug, "Invalidate serverIdx %d %s as we got new serverInfo", index,
               PeerText(binding));
    VEKT_TRACE(Cidcache, Debug, "Now invalidServerCount %d", invalidServerCount_);
  }
}

uint32_t ServerTable::GetHashKey(uint32_t key) const {
  switch (g_settings.rpcServerSelectFuncType.get()) {
    case kByContainer:
      return key;
    case kByContainerAndProcess:
      return key + random_;
    default:
      return key + localAddressHash_;
  }
}

RpcBinding* ServerTable::ChooseConnection(int index, uint32_t cid) {
  FServer& server = *slots_[index];
  const uint32_t count = server.bindings.size();
  // The offset counts twice here, and once for gateways.
  const uint32_t key =
      g_settings.rpcServerSelectFuncType == kRoundRobin ? ++server.rrPortIdx : GetHashKey(cid);
  return server.bindings[GetHashKey(key) % count];
}

RpcBinding* ServerTable::GatewayConnection(int index, uint32_t cid) const {
  const std::vector<RpcBinding*>& bindings = slots_[index]->ferryGwBindings;
  return bindings.empty() ? nullptr : bindings[GetHashKey(cid) % bindings.size()];
}

}  // namespace vekt::fs
