#include "api/table/runtime/cluster_table.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "client/connect.h"
#include "client/paths/path_names.h"
#include "client/vek_client.h"
#include "file/inode/inode.h"

namespace vekt::db {

std::optional<ClusterTable> SplitClusterTable(std::string_view rawpath) {
  ClusterTable split;
  split.cluster = fs::parseClusterName(rawpath, &split.named);
  if (split.cluster.empty()) return std::nullopt;
  split.path = rawpath;
  if (split.named) {
    const std::string_view rest = rawpath.substr(kClusterPrefix.size());
    const size_t slash = rest.find('/');
    split.path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  return split;
}

int vdb_set_cluster_table(const char* rawpath, char* cluster, char* path) {
  const std::optional<ClusterTable> split = SplitClusterTable(rawpath);
  if (!split || split->cluster.size() >= kClusterTableBuffer ||
      split->path.size() >= kClusterTableBuffer) {
    return -1;
  }
  memcpy(cluster, split->cluster.c_str(), split->cluster.size() + 1);
  path[split->path.copy(path, split->path.size())] = '\0';
  return 0;
}

int ClientOfCluster(const std::string& cluster, fs::VekClient** client) {
  int err = 0;
  *client = fs::GetVekClient(cluster.c_str(), &err);
  if (err == 0 && *client == nullptr) err = ENOENT;
  return err;
}

int vdb_set_client_inode(const char* cluster, const char* path, fs::VekClient** client,
                         fs::InodeRef* inode) {
  if (const int err = ClientOfCluster(cluster, client); err != 0) return err;
  int err = 0;
  *inode = (*client)->tableOpener().OpenTable(path, nullptr, &err);
  if (err == 0 && !*inode) err = EIO;
  return err;
}

}  // namespace vekt::db
