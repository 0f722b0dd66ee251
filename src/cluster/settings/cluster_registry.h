// The clusters that a process knows: from core-site.xml, the cluster list file and discovery.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/cluster_conf.h"
#include "cluster/settings/site_settings.h"
#include "cluster/settings/zivu_addresses.h"

namespace vekt::fs {

class VekClient;

// A cluster, and the clients of it that the entry surfaces share. Thread-safe.
class FCClusterConfEntry : public ClusterConfEntry {
 public:
  explicit FCClusterConfEntry(ClusterConfEntry line) : ClusterConfEntry(std::move(line)) {}

  ZivuIpPortInfo GetClusterHostPorts() const {
    return ZivuIpPortInfo::PopulateZivuIpPortInfo(GetZIVUHosts());
  }

  VekClient* GetClient() const { return client_; }
  VekClient* GetKVClient() const { return kvClient_; }
  void SetClient(VekClient* client) { client_ = client; }
  void SetKVClient(VekClient* client) { kvClient_ = client; }

 private:
  std::atomic<VekClient*> client_ = nullptr;
  std::atomic<VekClient*> kvClient_ = nullptr;
};

// Thread-safe. It only grows, so an entry lives as long as the registry; the first is the default
// cluster. Whatever adds an entry resolves host names, and blocks. Lookups answer null for a miss.
class ClusterRegistry {
 public:
  using Entry = FCClusterConfEntry;

  struct Sources {
    const char* clusterConfPath = nullptr;  // Null: the install directory's.
    const char* coreSitePath = nullptr;     // See GetCoreSiteXmlPath.
    bool parseConfOptions = true;           // Read core-site.xml; without one, read no cluster.
    bool initGT = true;
  };

  explicit ClusterRegistry(const Sources& sources);

  // Whether the cluster list file was read at construction.
  bool initSuccess() const { return initSuccess_; }
  const SiteSettings& site() const { return site_; }

  Entry* GetDefaultClusterEntry() const;
  const char* GetDefaultClusterName() const;
  // Names match in any case.
  Entry* LookupCluster(std::string_view name) const;
  // The cluster with a ZIVU at that host name or address and port; by name if the port is 0.
  Entry* LookupCluster(std::string_view host, uint16_t port) const;
  // Here the name must match exactly.
  bool ClusterContainsIP(std::string_view name, const IpAddr& ip, int port) const;
  std::vector<Entry*> Entries() const;

  // Null if the line is rejected.
  Entry* ParseAndAddCluster(std::string_view line);
  // A cluster named "host:port", with that one ZIVU.
  Entry* AddCluster(std::string_view host, int port);
  // Adds the cluster that a "reduza://host:port" URI names, if any. EINVAL for another scheme.
  int ParseURI(const std::string& uri);

  // The cluster list file. Each int result is 0 or an errno.

  // Adds the file's clusters that are not known yet. Known ones stay as they are.
  int RefreshClusters();
  // The same, but lists the file's usable clusters, and stops at `limit` of them.
  [[nodiscard]] int GetClusters(std::vector<std::string>* names,
                                size_t limit = std::numeric_limits<size_t>::max());
  // 1 if the file has changed since the last such call, or this is the first; else 0; -1 on error.
  int isFileModified();
  // False if the file cannot be read. Its clusters come with the next refresh.
  bool SetNewClusterConfFile(const char* path);
  // Moves a new file into place, readable by all, while nobody reads the list.
  [[nodiscard]] int RenameGlobalClusterConfFile(const char* from, const char* to);

 private:
  void ReadSite(const std::string& path);
  int ReadClusterLines(std::vector<std::string>* lines) const;
  Entry* FindFirst(const std::function<bool(const Entry&)>& matches) const;

  SiteSettings site_;
  bool initSuccess_ = false;
  std::atomic<time_t> lastModified_ = 0;

  mutable std::shared_mutex fileLock_;  // Guards the path and the file that it names.
  std::string clusterConfFile_;

  mutable std::mutex tableMutex_;
  std::vector<std::unique_ptr<Entry>> clusterTable_;  // Guarded by tableMutex_.
};

// The registry that start-up made for the whole process; null before that.
ClusterRegistry* ProcessClusterRegistry();
void SetProcessClusterRegistry(ClusterRegistry* registry);

}  // namespace vekt::fs
