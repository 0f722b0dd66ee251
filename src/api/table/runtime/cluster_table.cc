#include "api/table/runtime/cluster_table.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "client/connect.h"
#include "client/paths/path_names.h"
#include "client/vek_client.h"
#include "file/inode/inode.h"
#include "file/path/path_text.h"

namespace vekt::db {

std::optional<ClusterTable> SplitClusterTable(std::string_view rawpath) {
  ClusterTable split;
  split.cluster = fs::parseClusterName(rawpath, &split.named);
  if (split.cluster.empty()) return std::nullopt;
  split.path = rawpath;
  if (split.named) {
    // A run of slashes is one separator, before the name as after it: "/vekt//c1//t" is "/t" of
    // c1, as parseClusterName and a trail path into c1 read it.
    std::string_view rest = rawpath.substr(kClusterPrefix.size());
    fs::TakeComponent(&rest);
    split.path =
        rest.empty() ? std::string_view() : std::string_view(rest.data() - 1, rest.size() + 1);
  }
  return split;
}

int vdb_set_cluster_table(const char* rawpath, char* cluster, char* path) {
  const std::optional<ClusterTable> split = SplitClusterTable(rawpath);
  if (!split) return -1;
  // Replication's own split keeps the rest from the first slash after the prefix on.
  std::string_view rest = rawpath;
  if (split->named) {
    rest = rest.substr(kClusterPrefix.size());
    const size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (split->cluster.size() >= kClusterTableBuffer || rest.size() >= kClusterTableBuffer) {
    return -1;
  }
  memcpy(cluster, split->cluster.c_str(), split->cluster.size() + 1);
  path[rest.copy(path, rest.size())] = '\0';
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
