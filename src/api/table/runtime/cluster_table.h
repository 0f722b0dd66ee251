// Naming a table that may lie on another cluster: "/vekt/CLUSTER/path" is `path` of CLUSTER, any
// other path one of the default cluster's. Replication resolves its tables so, and a connection
// the tables of its calls (connection.h), each through the client of the table's own cluster.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vekt::fs {
class InodeRef;
class VekClient;
}  // namespace vekt::fs

namespace vekt::db {

// Room for a cluster name or a path, its terminating NUL included.
inline constexpr size_t kClusterTableBuffer = 4096;

// What names a cluster in a table path.
inline constexpr std::string_view kClusterPrefix = "/vekt/";

// A table path taken apart: the cluster and the path within it, a view into the path taken apart.
struct ClusterTable {
  std::string cluster;
  std::string_view path;
  bool named = false;  // Whether the path began with kClusterPrefix.
};

// The component after "/vekt/" and the rest after it from its last slash on (a run of slashes is
// one separator), or the default cluster and `rawpath` whole; none when there is no cluster name.
// The rest is empty for "/vekt/NAME" and "/vekt/NAME/".
std::optional<ClusterTable> SplitClusterTable(std::string_view rawpath);

// The cluster of SplitClusterTable and the rest of `rawpath` after "/vekt/" from its first "/" on
// (or `rawpath` whole), into the caller's `cluster` and `path`, buffers of kClusterTableBuffer
// bytes. 0, or -1, both buffers untouched, when there is no cluster name or either part does not
// fit.
int vdb_set_cluster_table(const char* rawpath, char* cluster, char* path);

// The shared file client of `cluster`, made on first use: 0, or the error of finding or connecting
// it, ENOENT for a cluster that is not listed.
[[nodiscard]] int ClientOfCluster(const std::string& cluster, fs::VekClient** client);

// The file client of `cluster`, made on first use, and the table at `path` opened through it, held
// for the caller. `*client` is set even when the open fails. 0 or an errno value.
int vdb_set_client_inode(const char* cluster, const char* path, fs::VekClient** client,
                         fs::InodeRef* inode);

}  // namespace vekt::db
