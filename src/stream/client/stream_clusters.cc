/*
 * Resolves stream paths to cluster clients through one table shared by the whole process. Start-up
 * connects the default cluster, fills in its prefix and publishes its client pointer last; the
 * name helpers test that pointer and then read the prefix without the mutex. Lookups by cluster
 * name take the mutex and connect what the table lacks. Before publication a stream name comes
 * back unshortened.
 */
#include "stream/client/stream_clusters.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "client/client_config.h"
#include "client/connect.h"
#include "client/paths/path_names.h"
#include "trace/trace.h"

namespace vekt::fs::stream_clusters {
namespace {

// Never destroyed: streams objects on any thread may use it until the process ends.
struct Shared {
  std::mutex mutex;
  // Published last, with release, so that whoever sees it also sees the prefix and its entry.
  std::atomic<VekClient*> defaultClient{nullptr};
  std::string defaultPrefix;                             // set once, before publication
  std::unordered_map<std::string, VekClient*> clusters;  // under `mutex`
};

Shared& State() {
  static Shared* const shared = new Shared;
  return *shared;
}

}  // namespace

int SetClientOptions(JNIEnv_* env, int rpcTimeoutMs, bool hardMount) {
  Shared& shared = State();
  // Tested again under the mutex: this load spares later calls the lock, the second stops two
  // first callers from both connecting. Once a default client exists, the options of later calls
  // are ignored.
  if (shared.defaultClient.load(std::memory_order_acquire) != nullptr) return 0;
  std::lock_guard lock(shared.mutex);
  if (shared.defaultClient.load(std::memory_order_relaxed) != nullptr) return 0;

  const bool skipCoreSite = false;
  SetDBClientOptions(env, 64, 0, rpcTimeoutMs / 1000, &hardMount, &skipCoreSite);
  // Cleared so that a failure reports this connection's error and not one left by an earlier call;
  // still 0 after a failure, it becomes -1.
  errno = 0;
  VekClient* client = connectVektDBClusterDefault(nullptr);
  const char* name = client != nullptr ? getDefaultClusterName() : nullptr;
  if (client == nullptr || name == nullptr) {
    const int err = errno;
    return err != 0 ? err : -1;
  }
  // Lets a path that spells out the default cluster's name find this client in LookupOrAddCluster.
  shared.clusters.emplace(name, client);
  shared.defaultPrefix = std::string(kClusterPathPrefix.view()) + name;
  VEKT_TRACE(StreamsClient, Info, "Opening default cluster (%s) prefix (%s) vekclient (%p)", name,
             shared.defaultPrefix.c_str(), static_cast<void*>(client));
  shared.defaultClient.store(client, std::memory_order_release);
  return 0;
}

VekClient* GetDefaultVekClient() { return State().defaultClient.load(std::memory_order_acquire); }

void GetDefaultClusterPrefixInfo(const char** name, uint32_t* namesz) {
  Shared& shared = State();
  if (GetDefaultVekClient() == nullptr) {
    *name = nullptr;
    *namesz = 0;
    return;
  }
  *name = shared.defaultPrefix.data();
  *namesz = static_cast<uint32_t>(shared.defaultPrefix.size());
}

int GetNormalizedStreamName(StringRef streamName, StringRef* normalizedName) {
  *normalizedName = streamName;
  // The acquire load in here pairs with the release store, which is why the prefix may be read
  // without the mutex.
  if (GetDefaultVekClient() == nullptr) return 0;
  const std::string& prefix = State().defaultPrefix;
  const size_t p = prefix.size();
  const std::string_view name = streamName.view();
  // With the prefix "/vekt/c1", "/vekt/c1/s" becomes "/s" and 8 is returned. "/vekt/c1/" stays
  // whole because nothing follows the slash, and "/vekt/c10/s" because the byte after the prefix
  // is no slash.
  if (name.size() > p + 1 && name.starts_with(prefix) && name[p] == '/') {
    *normalizedName = StringRef(name.data() + p, name.size() - p);
    return static_cast<int>(p);
  }
  return 0;
}

int GetIndexOfStreamPath(StringRef streamName) {
  const std::string_view name = streamName.view();
  if (!name.starts_with(kClusterPathPrefix.view())) return 0;
  // The search starts after "/vekt/": "/vekt/c1/s" gives 8, while "/vekt/c1" has no further slash
  // and gives 0.
  const size_t slash = name.find('/', kClusterPathPrefix.size());
  return slash != std::string_view::npos ? static_cast<int>(slash) : 0;
}

VekClient* LookupOrAddCluster(const char* path) {
  const std::string name = parseClusterName(path != nullptr ? path : "");
  if (name.empty()) return nullptr;
  Shared& shared = State();
  // Held across the connection too, so that two threads naming the same new cluster end up with
  // one client.
  std::lock_guard lock(shared.mutex);
  if (auto found = shared.clusters.find(name); found != shared.clusters.end()) {
    return found->second;
  }
  VekClient* client = connectCluster(name.c_str());
  if (client == nullptr) {
    VEKT_TRACE(StreamsClient, Err, "Cannot open cluster, %s", name.c_str());
    return nullptr;
  }
  VEKT_TRACE(StreamsClient, Info, "Open cluster (%s) vekclient (%p)", name.c_str(),
             static_cast<void*>(client));
  shared.clusters.emplace(name, client);
  return client;
}

}  // namespace vekt::fs::stream_clusters
