#include "login/security_helper.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/cluster_conf.h"
#include "base/cpu_queue.h"
#include "base/files.h"
#include "login/server_key_fetch.h"
#include "security/security.h"
#include "security/security_log.h"

namespace vekt::fs {
namespace {

constexpr char serverTicketFileName[] = "conf/vektserverticket";
constexpr int kLocationSize = 256;

Security& SecurityCore() { return *Security::GetSecurityInstance(); }

std::string ServerTicketFileLocation() {
  char location[kLocationSize];
  SecurityHelper::GetServerTicketFileLocation(location, sizeof(location));
  return location;
}

// Prepares a fetch as the cluster's ZivuKey entry. A non-zero result ends it before it starts.
int PrepareFetch(RpcBinding** bindings, int numOfBindings, const char* zivuCluster,
                 const char* clusterName, void (*callback)(void*, int), void* arg,
                 ServerKeyReqToZIVUWA* wa) {
  TicketAndKey entry;
  if (const int err = SecurityCore().GetTicketAndKeyForCluster(ZivuKey, zivuCluster, &entry)) {
    return err;
  }
  wa->bindings.assign(bindings, bindings + std::max(numOfBindings, 0));
  wa->clusterName = clusterName;
  wa->cb = callback;
  wa->cbarg = arg;
  wa->creds = entry.usercreds();
  wa->srcCpuQid = GetMyQid(&wa->srcInstance);
  return 0;
}

// Asked before a key fetch starts: reading the list may resolve names, which the RPC thread that
// installs the key must not wait for.
bool IsDefaultCluster(const char* clusterName) {
  ClusterConfParser clusters(nullptr);
  const char* defaultCluster = clusters.GetDefaultClusterName();
  return defaultCluster != nullptr && strcmp(defaultCluster, clusterName) == 0;
}

}  // namespace

int SecurityHelper::GetServerTicketFileLocation(char* nameBuf, int nameBufLen) {
  if (nameBufLen > 0) {
    snprintf(nameBuf, nameBufLen, "%s/%s", VektHome().c_str(), serverTicketFileName);
  }
  return 0;
}

int SecurityHelper::LoadVektServerTicketEntries() {
  return SecurityCore().SetTicketAndKeyFile(ServerTicketFileLocation().c_str());
}

int SecurityHelper::AddNewVektServerTicketEntries() {
  return SecurityCore().AddNewVektServerTicketEntries(ServerTicketFileLocation().c_str());
}

int SecurityHelper::SetTicketAndKeyWithEncodedString(const char* clusterName,
                                                     const char* encodedLine) {
  return SecurityCore().SetTicketAndKeyWithEncodedString(clusterName, encodedLine);
}

int SecurityHelper::PopulateFsrvUtilsTicketForKey(const char* serverTicketFileLocation,
                                                  ServerKeyType keyType) {
  Security& security = SecurityCore();
  if (const int err = security.SetTicketAndKeyFile(serverTicketFileLocation)) {
    VEKT_SECURITY_LOG(0, "Failed to set the server ticket file %s, err (%d) %s\n",
                      serverTicketFileLocation, err, strerror(err));
    return -1;
  }
  ClusterConfParser clusters(nullptr);
  const char* defaultCluster = clusters.GetDefaultClusterName();
  if (defaultCluster == nullptr) return -1;
  const std::string clusterName = defaultCluster;

  TicketAndKey entry;
  if (const int err = security.GetTicketAndKeyForCluster(keyType, clusterName.c_str(), &entry)) {
    VEKT_SECURITY_LOG(0, "Could not find ticketandkey entry err (%d) %s\n", err, strerror(err));
    return -1;
  }
  const CredentialsMsg& creds = entry.usercreds();
  if (creds.gids().empty()) return -1;
  if (security.SetKey(FsrvUtilKey, entry.userkey()) != 0) return -1;

  const TicketUser user{.uid = creds.uid(), .gids = {creds.gids().begin(), creds.gids().end()}};
  TicketAndKey ticket;
  if (security.GenerateTicketAndKeyUsingServerKey(FsrvUtilKey, entry.userkey(), user,
                                                  {.expiryTime = TicketIssuer::MAX_EXPIRY_TIME}, {},
                                                  &ticket) != 0 ||
      security.SetTicketAndKey(FsrvUtilKey, clusterName.c_str(), ticket) != 0) {
    return -1;
  }
  return 0;
}

int SecurityHelper::PopulateFsrvUtilsTicket(const char* serverTicketFileLocation) {
  return PopulateFsrvUtilsTicketForKey(serverTicketFileLocation, ZivuKey);
}

int SecurityHelper::PopulateFsrvUtilsTicket() {
  return PopulateFsrvUtilsTicket(ServerTicketFileLocation().c_str());
}

int SecurityHelper::CheckTicketPresence(const char* clusterName, ServerKeyType keyType) {
  VEKT_SECURITY_LOG(2, "Checking the presence of server ticket for cluster %s.\n", clusterName);
  TicketAndKey held;
  return SecurityCore().GetTicketAndKeyForCluster(keyType, clusterName, &held);
}

int SecurityHelper::CheckKeyPresence(ServerKeyType keyType) {
  if (!HasKeySlot(keyType)) return EINVAL;
  return SecurityCore().HasKey(keyType) ? 0 : ENOENT;
}

void SecurityHelper::PopulateVektServerKey(RpcBinding** bindings, int numOfBindings,
                                           const char* clusterName, bool checkKeyPresence,
                                           void (*callback)(void*, int), void* arg,
                                           ServerKeyReqToZIVUWA* wa) {
  VEKT_SECURITY_LOG(2, "Call to populate the server key for cluster %s.\n", clusterName);
  if (!SecurityCore().IsSecurityEnabled(clusterName)) return callback(arg, 0);
  const int held =
      checkKeyPresence ? CheckKeyPresence(ServerKey) : CheckTicketPresence(clusterName, ServerKey);
  if (held == 0) return callback(arg, 0);
  if (const int err = LoadVektServerTicketEntries()) return callback(arg, err);
  if (const int err =
          PrepareFetch(bindings, numOfBindings, clusterName, clusterName, callback, arg, wa)) {
    return callback(arg, err);
  }
  wa->defaultCluster = IsDefaultCluster(clusterName);
  ServerKeyRetriever::GetAndInstallServerKeyAndTicket(wa);
}

void SecurityHelper::PopulateVektServerTicket(RpcBinding** bindings, int numOfBindings,
                                              const char* curClusterName,
                                              const char* targetClusterName, ServerKeyType keyType,
                                              void (*callback)(void*, int), void* arg,
                                              ServerKeyReqToZIVUWA* wa) {
  VEKT_SECURITY_LOG(2, "Call to populate the ticket for cluster %s.\n", targetClusterName);
  if (!HasKeySlot(keyType)) return callback(arg, EINVAL);
  if (!SecurityCore().IsSecurityEnabled(curClusterName)) return callback(arg, 0);
  if (CheckTicketPresence(targetClusterName, keyType) == 0) return callback(arg, 0);
  if (const int err = PrepareFetch(bindings, numOfBindings, curClusterName, targetClusterName,
                                   callback, arg, wa)) {
    return callback(arg, err);
  }
  wa->keyType = keyType;
  ServerKeyRetriever::GetAndInstallTicket(wa);
}

int SecurityHelper::PopulateVektServerKeyAwait(RpcBinding** bindings, int numOfBindings,
                                               const char* clusterName) {
  VEKT_SECURITY_LOG(2, "Call to populate the server key for cluster %s.\n", clusterName);
  if (!SecurityCore().IsSecurityEnabled(clusterName)) return 0;
  if (CheckTicketPresence(clusterName, ServerKey) == 0) {
    VEKT_SECURITY_LOG(1, "Server Ticket already present.\n");
    return 0;
  }
  if (IsRPCThread(GetMyQid())) return EDEADLK;  // The reply would wait for this very thread.
  if (const int err = LoadVektServerTicketEntries()) return err;

  struct Waiter {
    std::mutex mutex;
    std::condition_variable woken;
    bool wakeup = false;  // Guarded by mutex.
    int err = 0;
  } waiter;
  const auto wake = [](void* arg, int err) {
    VEKT_SECURITY_LOG(2, "Waking up the sync populate server key call\n");
    auto* self = static_cast<Waiter*>(arg);
    const std::lock_guard lock(self->mutex);
    self->err = err;
    self->wakeup = true;
    self->woken.notify_one();
  };
  ServerKeyReqToZIVUWA wa;
  if (const int err =
          PrepareFetch(bindings, numOfBindings, clusterName, clusterName, wake, &waiter, &wa)) {
    return err;
  }
  wa.srcCpuQid = 0;
  wa.defaultCluster = IsDefaultCluster(clusterName);
  VEKT_SECURITY_LOG(2, "Dispatching the sync call to populate the server key to RpC CPU\n");
  ServerKeyRetriever::GetAndInstallServerKeyAndTicket(&wa);
  std::unique_lock lock(waiter.mutex);
  waiter.woken.wait(lock, [&] { return waiter.wakeup; });
  return waiter.err;
}

}  // namespace vekt::fs
