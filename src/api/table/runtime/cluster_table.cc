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
namespace {

constexpr std::string_view kClusterPrefix = "/vekt/";

}  // namespace

int vdb_set_cluster_table(const char* rawpath, char* cluster, char* path) {
  const std::string_view raw = rawpath;
  const std::string name = fs::parseClusterName(raw);
  if (name.empty()) return -1;
  std::string_view rest = raw;
  if (raw.starts_with(kClusterPrefix)) {
    rest = raw.substr(kClusterPrefix.size());
    const size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (name.size() >= kClusterTableBuffer || rest.size() >= kClusterTableBuffer) return -1;
  memcpy(cluster, name.c_str(), name.size() + 1);
  path[rest.copy(path, rest.size())] = '\0';
  return 0;
}

int vdb_set_client_inode(const char* cluster, const char* path, fs::VekClient** client,
                         fs::InodeRef* inode) {
  int err = 0;
  *client = fs::GetVekClient(cluster, &err);
  if (err != 0) return err;
  if (*client == nullptr) return ENOENT;
  *inode = (*client)->tableOpener().OpenTable(path, nullptr, &err);
  if (err == 0 && !*inode) err = EIO;
  return err;
}

}  // namespace vekt::db
