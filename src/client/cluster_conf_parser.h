// The cluster registry together with the clients that its entries hold.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "cluster/settings/cluster_discovery.h"
#include "cluster/settings/cluster_registry.h"

namespace vekt::fs {

// Thread-safe. Destroying it destroys the clients of its entries.
class FCClusterConfParser : public ClusterRegistry {
 public:
  explicit FCClusterConfParser(const Sources& sources = {}) : ClusterRegistry(sources) {}
  ~FCClusterConfParser();

  // See cluster_discovery.h.
  int LookupClusterInDns(const std::string& name) { return fs::LookupClusterInDns(*this, name); }
  Entry* LookupVektDBCluster(std::string_view hosts) const {
    return fs::LookupVektDBCluster(*this, hosts);
  }
  Entry* AddVektDBCluster(std::string_view hosts) { return fs::AddVektDBCluster(*this, hosts); }

  // Gives the shared client of a cluster, or null and an errno.
  using Connector = std::function<VekClient*(const char* clusterName, int* err)>;

  // Has the default cluster's ZIVU rewrite the global cluster list file, and makes that this
  // registry's file; its clusters come with the next refresh. `connect` is called only if the
  // default cluster has no usable client. Returns 0 or an errno.
  int UpdateClustersFromGNS(const Connector& connect);
};

}  // namespace vekt::fs
