// Naming a table that may lie on another cluster: "/vekt/CLUSTER/path" is `path` of CLUSTER, any
// other path one of the default cluster's.
#pragma once

#include <cstddef>

namespace vekt::fs {
class InodeRef;
class VekClient;
}  // namespace vekt::fs

namespace vekt::db {

// Room for a cluster name or a path, its terminating NUL included.
inline constexpr size_t kClusterTableBuffer = 4096;

// Splits `rawpath` into `cluster` and `path`, buffers of kClusterTableBuffer bytes: the component
// after "/vekt/" and the rest from its first "/" on, or the default cluster and `rawpath` whole.
// 0, or -1, both buffers untouched, when there is no cluster name or either part does not fit.
int vdb_set_cluster_table(const char* rawpath, char* cluster, char* path);

// The file client of `cluster`, made on first use, and the table at `path` opened through it, held
// for the caller. `*client` is set even when the open fails. 0 or an errno value.
int vdb_set_client_inode(const char* cluster, const char* path, fs::VekClient** client,
                         fs::InodeRef* inode);

}  // namespace vekt::db
