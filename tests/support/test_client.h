#pragma once

#include <stdexcept>
#include <string>

#include "client/cluster_conf_parser.h"
#include "client/process_startup.h"
#include "client/vek_client.h"
#include "cluster/containers/cid_cache.h"
#include "minicluster/fixture/mini_cluster.h"

namespace vekt::fs {

// Starts the process up, with `params` if this is the first time, and says how to reach `cluster`.
inline ClientOptions OptionsFor(MiniCluster& cluster, const VekClientInitParams* params) {
  if (JavaInit(params, nullptr, 1) != 0) throw std::runtime_error("start-up failed");
  ccp()->RefreshClusters();
  const FCClusterConfEntry* entry = ccp()->LookupCluster(cluster.name());
  if (entry == nullptr) throw std::runtime_error("unlisted cluster " + cluster.name());
  return {.clusterName = cluster.name(), .zivus = entry->GetClusterHostPorts(), .params = params};
}

// A client of a mini cluster, for as long as this object lives. Link vekt_client and
// vekt_minicluster. It is hard-mounted unless `params` or SoftMount says otherwise.
class TestClient {
 public:
  explicit TestClient(MiniCluster& cluster, const VekClientInitParams& params = {}) {
    int err = 0;
    client_ = VekClient::GetClient(OptionsFor(cluster, &params), &err);
    if (client_ == nullptr) throw std::runtime_error("GetClient: " + std::to_string(err));
  }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;
  ~TestClient() { VekClient::PutClient(client_); }

  VekClient* get() const { return client_; }
  VekClient* operator->() const { return client_; }
  VekClient& operator*() const { return *client_; }

  void SoftMount() { client_->GetCidCache().setHardMount(false); }

 private:
  VekClient* client_;
};

}  // namespace vekt::fs
