#pragma once

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "base/strings.h"
#include "cluster/client_core.h"
#include "cluster/containers/cid_cache.h"
#include "minicluster/fixture/mini_cluster.h"
#include "rpc/binding/binding.h"
#include "tests/support/test_client.h"

namespace vekt::fs {

// A mini cluster and a connected container cache, without the rest of the client.
struct CacheRig {
  explicit CacheRig(const MiniClusterOptions& options = {}) : cluster(options) {
    clientOptions = OptionsFor(cluster, nullptr);
    g_settings.shuffleZivuBindings = false;
    if (Connect() != 0) throw std::runtime_error("cannot connect");
    cluster.ClearCalls();
  }

  int Connect() {
    core = std::make_unique<ClientCore>(clientOptions);
    return core->ConnectToCluster(clientOptions);
  }

  CidCache& cache() { return core->GetCidCache(); }

  void MountSoft() {
    g_settings.disableHardMount = true;
    cache().setHardMount(false);
  }

  std::string NodeOf(const RpcBinding* binding) {
    if (binding == nullptr) return "none";
    for (const MiniCluster::Node& node : cluster.Nodes()) {
      if (node.port == binding->port_) return node.name;
    }
    return "unknown";
  }

  // The node that GetBinding chooses, or "error N".
  std::string Choose(uint32_t cid, bool isUpdate, int position = -1) {
    int err = 0;
    binding = cache().GetBinding(cid, isUpdate, &serverId, &err, false, position);
    return binding != nullptr ? NodeOf(binding) : StringPrintf("error %d", err);
  }

  // The nodes that received a procedure, in order, as one text.
  std::string Receivers(MiniCluster::Proc proc) {
    std::string names;
    for (const auto& call : cluster.Calls(proc)) names += (names.empty() ? "" : " ") + call.node;
    return names;
  }

  MiniCluster cluster;
  ClientOptions clientOptions;
  std::unique_ptr<ClientCore> core;
  RpcBinding* binding = nullptr;  // Both of the last Choose.
  int serverId = 0;
};

}  // namespace vekt::fs
