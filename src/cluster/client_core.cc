/*
 * Builds the state that the client's areas share, then connects it to the cluster in a separate
 * step that can fail. The constructor settles names, modes and helper objects; ConnectToCluster
 * sets up the container cache, fetches the server ticket if the client starts from the root
 * volume, and records the root container last. Until that succeeds, rootCid() stays 0 unless
 * SetRootCid is called directly. Whether there is a root volume name, and whether this is a
 * key-value client, decides between asking ZIVU for the root and starting from a given container.
 */
#include "cluster/client_core.h"

#include <unistd.h>

#include <cerrno>

#include "base/coarse_clock.h"
#include "base/murmur_hash.h"
#include "cluster/containers/cid_cache.h"
#include "cluster/identity/ticket_keeper.h"
#include "cluster/settings/host_info.h"
#include "proto/common.pb.h"
#include "proto/security.pb.h"
#include "security/security.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Created while the base class is being initialized, before cidCache_ exists, so it only stores
// the pointer. Its lookups may run only once the constructor has made the cache.
class ZivuUsers final : public ClusterUsers {
 public:
  explicit ZivuUsers(ClientCore* core) : core_(core) {}

  int GetUserInfoFromZIVU(const char* name, uint32_t uid, UserInfo* user) override {
    return core_->GetCidCache().GetUserInfoFromZIVU(name, uid, user);
  }

  int GetUserCredsFromZIVU(const char* userName, const char* groupName, uint32_t* uid,
                           uint32_t* gid) override {
    // The cache takes int pointers. Signed and unsigned forms of a type may alias, so ids above
    // 2,147,483,647 keep their bits.
    return core_->GetCidCache().GetUserCredsFromZIVU(
        userName, groupName, reinterpret_cast<int*>(uid), reinterpret_cast<int*>(gid));
  }

 private:
  ClientCore* const core_;
};

bool IsSecure(const std::string& name) {
  return !name.empty() && Security::GetSecurityInstance()->IsSecurityEnabled(name.c_str());
}

// A key-value store client is given a container too, but has the root volume's name all the same.
bool HasRootVolume(const ClientOptions& options) {
  // Just one of the two root fields is enough to lose the root volume: a plain client with rootCid
  // 5 and no server gets an empty name, and ConnectToCluster then ends with EINVAL because it
  // needs both.
  return options.isKVStoreClient || (options.rootCid == 0 && options.rootCidServer == nullptr);
}

const VektClusterDefaults& ClusterDefaults() { return VektClusterDefaults::default_instance(); }

}  // namespace

// Members are initialized in the order of their declaration, and later ones read earlier ones: the
// paths use clusterName_, dataless names stay empty with id 0, and calls_ dereferences cidCache_.
// Keep that order in the class. A cluster "a" gets the paths "/vekt/a" and "/vekt/a/".
ClientCore::ClientCore(const ClientOptions& options)
    : ClientIdentity(IsSecure(options.clusterName), std::make_unique<ZivuUsers>(this)),
      clusterName_(options.clusterName),
      clusterPath_(clusterName_.empty() ? "" : "/vekt/" + clusterName_),
      clusterPathSlash_(clusterName_.empty() ? "" : clusterPath_ + "/"),
      clusterId_(clusterName_.empty() ? 0 : StringHash()(clusterName_)),
      rootVolumeName_(HasRootVolume(options) ? ClusterDefaults().clusterrootname() : ""),
      params_(options.params != nullptr ? *options.params : VekClientInitParams()),
      keyForZivu_(securityEnabled() && g_settings.isNfs4Client ? ZivuKey : ServerKey),
      dontCache_(options.dontCache && HasRootVolume(options)),
      disableDirentCache_(params_.disableDirentCache || options.dontCache),
      isKvStoreClient_(options.isKVStoreClient),
      isHostStatsLocal_(IsHostStatsLocal()),
      authority_(options.authority),
      cidCache_(std::make_unique<CidCache>(*this)),
      tickets_(std::make_unique<TicketKeeper>(*this)),
      calls_(*this, *cidCache_) {
  SetSeperateAuditPath(params_.setSeperateAuditPath);
}

// Defined here because the header only forward-declares CidCache and TicketKeeper, and unique_ptr
// needs the complete types to delete them.
ClientCore::~ClientCore() = default;

int ClientCore::ConnectToCluster(const ClientOptions& options) {
  const char* name = clusterName_.empty() ? "(no-name)" : clusterName_.c_str();
  const auto& zivus = options.zivus.zivus;
  // A key-value client counts as seeded although it has a root volume name.
  const bool seeded = isKvStoreClient_ || rootVolumeName_.empty();
  // The first address and port serve only the traces; an empty list gives a blank address and port
  // 0.
  const bool hasZivu = !zivus.empty() && !zivus.front().ips.empty();
  const IpAddr firstIp = hasZivu ? zivus.front().ips.front() : IpAddr();
  const uint16_t firstPort = hasZivu ? zivus.front().port : 0;
  VEKT_TRACE(Client, Debug, "Init: cluster %s pid %d", name, getpid());
  VEKT_TRACE(Client, Debug, "Init: cluster %s, ZIVU IP %s Port %d, numZIVUs %d", name, firstIp,
             firstPort, zivus.size());

  // Shared memory would show a file server the process's user, not the one that it acts as.
  if (defaultUser().clientUid != getuid()) g_settings.configuredLocalIO = false;
  // There is no ZIVU to ask again for a container that was given.
  if (rootVolumeName_.empty()) SetExpireCidCacheInSecs(0);

  // Init overwrites this with the root container it finds; a seeded start keeps the caller's
  // value.
  uint32_t cid = options.rootCid;
  int err = 0;
  if (!seeded) {
    err = cidCache_->Init(rootVolumeName_, options.zivus,
                          {options.dontCache, params_.useSingleFsrvPort}, &cid);
  } else if (cid != 0 && options.rootCidServer != nullptr) {
    cidCache_->Init(cid, *options.rootCidServer, options.zivus,
                    {.useSingleFsrvPort = params_.useSingleFsrvPort});
  } else {
    err = EINVAL;
  }
  if (err != 0) {
    VEKT_TRACE(Client, Err,
               "Init: Failed to initialize cidCache for cluster %s, ZIVU [%s]:%u, error %lld", name,
               firstIp, firstPort, err);
    return err;
  }

  if (!seeded) {
    VEKT_TRACE(Client, Info, "Populating Server Ticket And Key");
    if ((err = tickets_->PopulateServerTicketAndKey(options.zivus)) != 0) {
      VEKT_TRACE(Client, Err, "Error %d returned during population of server ticket and key.", err);
      return err;
    }
    VEKT_TRACE(Client, Info, "Populated the server key and ticket successfully");
  }
  // A key-value client's root is not the container it was seeded with, but the id one above
  // rwcontainermin.
  SetRootCid(isKvStoreClient_ ? ClusterDefaults().rwcontainermin() + 1 : cid);
  VEKT_TRACE(Client, Debug, "set disableDirentCache to %lld", disableDirentCache_.get());
  VEKT_TRACE(Client, Debug, "Init: cluster %s, ZIVU [%s]:%u", name, firstIp, firstPort);
  return 0;
}

void ClientCore::SetRootCid(uint32_t cid) {
  rootCid_ = cid;
  rootCidLastRefreshed_ = static_cast<uint32_t>(CoarseMonotonicSeconds());
}

IPType ClientCore::getIPType() const {
  // Bits outside the mask are dropped, and a class with neither family set falls back to the
  // internal addresses.
  const int families = ipClass_ & INTERNAL_EXTERNAL_BOTH;
  return families == 0 ? INTERNAL_ONLY : static_cast<IPType>(families);
}

}  // namespace vekt::fs
