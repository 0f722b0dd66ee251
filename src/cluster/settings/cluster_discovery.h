// Ways to find a cluster that the registry does not know yet. Any thread; all of them block.
#pragma once

#include <string>
#include <string_view>

#include "cluster/settings/cluster_registry.h"

namespace vekt::fs {

// Adds the cluster lines held by the TXT records of `name`. Returns 0, or an errno if DNS gave no
// usable answer; look the cluster up afterwards. DNS cannot change a known cluster's options.
int LookupClusterInDns(ClusterRegistry& registry, const std::string& name);

// A table store's connect string is "host[:port],host[:port],...".

// The known cluster of the first of those hosts that has one, or null.
FCClusterConfEntry* LookupVektDBCluster(const ClusterRegistry& registry, std::string_view hosts);

// Adds a cluster of those hosts, named after the first as it is written. Null on failure.
FCClusterConfEntry* AddVektDBCluster(ClusterRegistry& registry, std::string_view hosts);

}  // namespace vekt::fs
