#include "client/client_registry.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/coarse_clock.h"
#include "base/no_destructor.h"
#include "base/thread.h"
#include "client/client_config.h"
#include "client/cluster_conf_parser.h"
#include "client/process_startup.h"
#include "client/vek_client.h"
#include "cluster/client_options.h"
#include "cluster/containers/cid_cache.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr uint64_t kSoftMountAfterMillis = 30 * 60 * 1000;
constexpr uint64_t kPurgeAfterMillis = 60 * 60 * 1000;

// Held while a client is made, and taken before g_listMutex.
constinit std::mutex g_createMutex;
// Guards the list. A connection to an entry's client is also counted under it, so a client that is
// found without any while it is held can be taken away.
constinit std::mutex g_listMutex;

std::vector<VekClient*>& ClientList() {
  static NoDestructor<std::vector<VekClient*>> clients;
  return *clients;
}

// These two need g_listMutex.

void List(VekClient* client) {
  if (std::ranges::count(ClientList(), client) != 0) return;
  VEKT_TRACE(LibHdfsApiSupport, Debug, "AddClient: new client %p is created", client);
  ClientList().push_back(client);
}

bool Unlist(VekClient* client) {
  if (std::erase(ClientList(), client) == 0) return false;
  for (FCClusterConfEntry* entry : ccp()->Entries()) {
    if (entry->GetClient() == client) entry->SetClient(nullptr);
    if (entry->GetKVClient() == client) entry->SetKVClient(nullptr);
  }
  return true;
}

bool HeldByAnEntry(const VekClient* client) {
  return std::ranges::any_of(ccp()->Entries(), [client](const FCClusterConfEntry* entry) {
    return entry->GetClient() == client || entry->GetKVClient() == client;
  });
}

VekClient* TakeShared(FCClusterConfEntry& cce) {
  const std::lock_guard lock(g_listMutex);
  VekClient* const client = cce.GetClient();
  if (client == nullptr) return nullptr;
  if (client->IsMarkedForDisconnect()) {
    cce.SetClient(nullptr);
    return nullptr;
  }
  client->AddConnection();
  List(client);
  return client;
}

VekClient* TakeSharedKv(FCClusterConfEntry& cce) {
  const std::lock_guard lock(g_listMutex);
  VekClient* const client = cce.GetKVClient();
  if (client == nullptr) return nullptr;
  client->AddConnection();
  List(client);
  return client;
}

std::vector<VekClient*> UnlistStaleClients() {
  std::vector<VekClient*> stale;
  const std::lock_guard lock(g_listMutex);
  for (VekClient* client : ClientList()) {
    if (client->numConnected() != 0) continue;
    const uint64_t now = CoarseMonotonicMillis();
    const uint64_t idle = now - std::min(now, client->disconnectedTime());
    if (idle <= kSoftMountAfterMillis) continue;
    if (client->GetCidCache().isHardMount()) {
      client->GetCidCache().setHardMount(false);
    } else if (idle > kPurgeAfterMillis) {
      stale.push_back(client);
    }
  }
  for (VekClient* client : stale) Unlist(client);
  return stale;
}

void CleanupStaleClients(int intervalSeconds) {
  VEKT_TRACE(LibHdfsApiSupport, Debug,
             "Started stale clients cleaner with clean up interval %d seconds", intervalSeconds);
  for (;;) {
    SleepFor(std::chrono::seconds(intervalSeconds));
    for (VekClient* client : UnlistStaleClients()) VekClient::PutClient(client);
  }
}

}  // namespace

VekClient* GetClient(FCClusterConfEntry* cce, bool newInstance, int* retErr, int numRpcThreads) {
  if (cce == nullptr) {
    *retErr = EINVAL;
    return nullptr;
  }
  if (VekClient* shared = newInstance ? nullptr : TakeShared(*cce)) return shared;
  const std::lock_guard creating(g_createMutex);
  if (VekClient* shared = newInstance ? nullptr : TakeShared(*cce)) return shared;

  const VekClientInitParams params = CurrentInitParams();
  const ClientOptions options = {.clusterName = cce->GetClusterName(),
                                 .zivus = cce->GetClusterHostPorts(),
                                 .params = &params,
                                 .numRpcThreads = numRpcThreads,
                                 .dontCache = ProcessSiteSettings().disableNameCache,
                                 .jniEnv = ConfiguredJniEnv()};
  if (options.zivus.NumAddresses() == 0) {
    *retErr = EINVAL;
    return nullptr;
  }
  VekClient* const client = VekClient::GetClient(options, retErr);
  if (client == nullptr) return nullptr;

  const std::lock_guard lock(g_listMutex);
  client->AddConnection();
  List(client);
  if (!newInstance) cce->SetClient(client);
  return client;
}

VekClient* GetClient(const ClientOptions& options, FCClusterConfEntry* cce, int* retErr,
                     bool* made) {
  *made = false;
  if (cce != nullptr) {
    if (VekClient* shared = TakeShared(*cce)) return shared;
  }
  const std::lock_guard creating(g_createMutex);
  if (cce != nullptr) {
    if (VekClient* shared = TakeShared(*cce)) return shared;
  }
  VekClient* const client = VekClient::GetClient(options, retErr);
  if (client == nullptr) return nullptr;
  *made = true;

  const std::lock_guard lock(g_listMutex);
  client->AddConnection();
  List(client);
  if (cce != nullptr) cce->SetClient(client);
  return client;
}

VekClient* GetKvClient(FCClusterConfEntry& cce, Fid storeRoot,
                       const std::function<int(ClientOptions*)>& describe, int* retErr,
                       bool* made) {
  *made = false;
  if (VekClient* shared = TakeSharedKv(cce)) return shared;
  const std::lock_guard creating(g_createMutex);
  if (VekClient* shared = TakeSharedKv(cce)) return shared;
  ClientOptions options;
  if (const int err = describe(&options)) {
    *retErr = err;
    return nullptr;
  }
  VekClient* const client = VekClient::GetClient(options, retErr);
  if (client == nullptr) return nullptr;
  *made = true;
  // Before anyone else can be handed the client: a path walked from the cluster's root instead
  // would name other entries.
  client->SetKvStoreRoot(storeRoot);

  const std::lock_guard lock(g_listMutex);
  client->AddConnection();
  List(client);
  cce.SetKVClient(client);
  return client;
}

VekClient* ShareKvClient(FCClusterConfEntry& cce) { return TakeSharedKv(cce); }

void ReleaseKvClient(VekClient* client) {
  {
    const std::lock_guard lock(g_listMutex);
    if (client->DropConnection() != 0 || !Unlist(client)) return;
  }
  VekClient::PutClient(client);
}

void ReleaseClient(VekClient* client) {
  // What the connection buffered goes out now, not with the periodic flush: the process may end
  // once its connections are closed. The client stays counted meanwhile, so no sweep takes it.
  client->putBuffers().FlushOpenBuffers();
  client->MarkDisconnected();
  {
    const std::lock_guard lock(g_listMutex);
    if (client->DropConnection() != 0) return;
    // A client that an entry holds is handed out again. One that none holds (a new instance, or a
    // Java client of a cluster the list does not name) can never be, and ends with its last
    // connection, unless a file of it is still open, which keeps it.
    if (HeldByAnEntry(client) || client->GetInodeTable().counts().held != 0) return;
    if (!Unlist(client)) return;
  }
  VEKT_TRACE(LibHdfsApiSupport, Debug, "ReleaseClient: client %p that no entry holds ends", client);
  VekClient::PutClient(client);
}

int AddClient(VekClient* client) {
  if (client == nullptr) {
    VEKT_TRACE(LibHdfsApiSupport, Debug, "Cannot add null client to the global list");
    return -1;
  }
  const std::lock_guard lock(g_listMutex);
  List(client);
  return 0;
}

int RemoveAndPurgeClient(VekClient* client) {
  if (client == nullptr) {
    VEKT_TRACE(LibHdfsApiSupport, Debug, "null client");
    return -1;
  }
  if (const std::lock_guard lock(g_listMutex); !Unlist(client)) {
    VEKT_TRACE(LibHdfsApiSupport, Debug, "client not found");
    return 0;
  }
  VekClient::PutClient(client);
  return 0;
}

int StartStaleClientCleaner(int intervalSeconds) {
  const int err =
      StartDetachedThread("StaleClients", [=] { CleanupStaleClients(intervalSeconds); });
  if (err == 0) g_settings.honorDisconnect = true;
  return err;
}

}  // namespace vekt::fs
