#include "cluster/zivu/zivu_queries.h"

#include <unistd.h>

#include <algorithm>

#include "cluster/client_core.h"
#include "cluster/identity/user_info.h"
#include "cluster/zivu/zivu_client.h"
#include "proto/zivu.pb.h"
#include "trace/trace.h"

// A request's traces for the two ways in which a try fails. `failure` takes the peer, the error's
// text and the error.
#define TRACE_RPC_FAILURE(t, ticketText, failure)                                            \
  do {                                                                                       \
    if ((t).ticketProblem()) {                                                               \
      VEKT_TRACE(Cidcache, Err,                                                              \
                 ticketText " %s to reach ZIVU. Use vektlogin to obtain a ticket and retry", \
                 (t).ticketProblem());                                                       \
    } else if ((t).err != 0) {                                                               \
      VEKT_TRACE(Cidcache, Err, failure, (t).peer(), STRERROR((t).err), (t).err);            \
    }                                                                                        \
  } while (false)

namespace vekt::fs {
namespace {

using Rules = ZivuRetryRules;

constexpr int kMegabyteShift = 20;

bool AsksToTryAgain(int status) {
  return status == ESRCH || status == EROFS || status == kZivuTryAnotherNode;
}

bool IsRefusal(int status) { return status != 0 && status != ESRCH && status != EROFS; }

void TraceResolutionDisabled() {
  VEKT_TRACE(Cidcache, Err, "Client asked to resolve users at ZIVU, but config is disabled");
}

void TraceResolveUserTry(const ZivuTry& t, const std::string& user) {
  if (t.ticketProblem()) {
    VEKT_TRACE(Cidcache, Err,
               "ResolveUser failed since there is %s to reach ZIVU. Use vektlogin to obtain a "
               "ticket and retry",
               t.ticketProblem());
  } else if (t.err != 0) {
    VEKT_TRACE(Cidcache, Err, "ResolveUser failed to ZIVU %s, username %s", t.peer(), user);
    VEKT_TRACE(Cidcache, Err, "ResolveUser failed for username %s, error %s(%lld)", user,
               STRERROR(t.err), t.err);
  } else if (t.status == EROFS) {
    VEKT_TRACE(Cidcache, Debug, "ResolveUser: username %s, zivu %s says try-again with errno %lld",
               user, t.peer(), t.status);
  } else if (AsksToTryAgain(t.status)) {
    VEKT_TRACE(Cidcache, Debug,
               "ResolveUser: zivu %s says try-again for username %s, with errno %lld", t.peer(),
               user, t.status);
  }
}

int LookUpVolumeByRoot(ZivuClient& zivu, const char* name, uint32_t rootCid,
                       zivu::VolumeLookupResponse* reply, const ZivuClient::TryObserver& observe) {
  zivu::VolumeLookupRequest request;
  request.set_rootcid(static_cast<int32_t>(rootCid));
  request.set_needclusterinfo(true);
  if (const int err = zivu.client().AddCredentials(request.mutable_creds())) return err;
  const Rules rules{.name = name, .needsMaster = true, .busyPause = Rules::BusyPause::kCapped};
  return zivu.Run(rules, zivu::VolumeLookupProc, request, reply, observe).result();
}

}  // namespace

int ZivuQueries::GetUserInfoFromZIVU(const char* username, uint32_t uid, UserInfo* user) {
  zivu::ResolveUserRequest request;
  if (username != nullptr) {
    request.set_username(username);
  } else {
    request.set_uid(static_cast<int32_t>(uid));
  }
  const std::string who = username != nullptr ? username : std::to_string(request.uid());
  VEKT_TRACE(Cidcache, Debug, "Enter GetUserInfoFromZIVU, username: %s", who);

  constexpr Rules kRules{.name = "GetUserInfoFromZIVU",
                         .busyPause = Rules::BusyPause::kCapped,
                         .tryAnother = Rules::TryAnother::kMove};
  zivu::ResolveUserResponse reply;
  const ZivuOutcome outcome = zivu_.Run(kRules, zivu::ResolveUserProc, request, &reply,
                                        [&](const ZivuTry& t) { TraceResolveUserTry(t, who); });
  const int err = outcome.result();
  if (outcome.err != 0) {
    VEKT_TRACE(Cidcache, Err,
               "GetUserInfoFromZIVU failed to ZIVU %s, could not get userinfo for user %s, error "
               "%lld",
               outcome.last.peer(), who, err);
  } else if (err == ENOTSUP) {
    TraceResolutionDisabled();
  }
  VEKT_TRACE(Cidcache, Debug, "Exit GetUserInfoFromZIVU, username: %s, err %d", who, err);
  if (err != 0) return err;

  if (!reply.creds().has_uid() || reply.creds().gids_size() == 0) return ENOENT;
  *user = UserInfo::From(reply.creds());
  user->name = reply.creds().username();
  return 0;
}

int ZivuQueries::GetUserCredsFromZIVU(const char* username, const char* groupname, int* uid,
                                      int* gid) {
  const char* user = username != nullptr ? username : "(nil)";
  const char* group = groupname != nullptr ? groupname : "(nil)";
  VEKT_TRACE(Cidcache, Debug, "Enter GetUserCredsFromZIVU, username: %s, groupname: %s", user,
             group);
  zivu::ResolveCredsRequest request;
  request.mutable_creds()->set_uid(getuid());
  if (username != nullptr) request.set_username(username);
  if (groupname != nullptr) request.set_groupname(groupname);

  zivu::ResolveCredsResponse reply;
  int err = zivu_.SendReqToZIVUWithErrorHandling(
      ProgramId::ZIVUServer, zivu::ResolveCredsProc, request, &reply, /*needsMaster=*/false,
      [&] { return reply.status() == ENOENT ? 0 : reply.status(); });
  if (err == 0) err = reply.status();

  if (err == 0) {
    if (username != nullptr) *uid = static_cast<int>(reply.uid());
    if (groupname != nullptr) *gid = static_cast<int>(reply.gid());
  } else if (err == ENOTSUP) {
    TraceResolutionDisabled();
  } else {
    VEKT_TRACE(Cidcache, Debug,
               "GetUserCredsFromZIVU failed, could not get username for user %s,groupname: %s "
               "error %lld",
               user, group, err);
  }
  return err;
}

int ZivuQueries::getContainerInfo(std::span<const uint32_t> cids,
                                  zivu::ContainerLookupResponse* reply) {
  reply->Clear();
  zivu::ContainerLookupRequest request;
  for (const uint32_t cid : cids) request.add_containerid(static_cast<int32_t>(cid));
  request.set_iptype(zivu_.client().getIPType());
  request.set_needferrygwinfo(isFerryGwCache_);
  if (const int err = zivu_.client().AddCredentials(request.mutable_creds())) return err;

  constexpr Rules kRules{.name = "getContainerInfo",
                         .busyCounts = Rules::BusyCounts::kAlways,
                         .tryAnother = Rules::TryAnother::kCountAndMove};
  const auto observe = [](const ZivuTry& t) {
    TRACE_RPC_FAILURE(t, "GetContainerInfo failed since there is",
                      "ContainerLookupProc to ZIVU %s failed, error %s(%lld)");
    if (AsksToTryAgain(t.status)) {
      VEKT_TRACE(Cidcache, Debug, "GetContainerInfo, zivu %s says try-again with errno %lld",
                 t.peer(), t.status);
    }
  };
  return zivu_.Run(kRules, zivu::ContainerLookupProc, request, reply, observe).result();
}

int ZivuQueries::IsMirror(uint32_t cid, bool* isMirror) {
  zivu::VolumeLookupResponse reply;
  const int err = LookUpVolumeByRoot(zivu_, "IsMirror", cid, &reply, [](const ZivuTry& t) {
    VEKT_TRACE(Cidcache, Debug, "VolumeLookupRequest to ZIVU %s, return %lldstatus: %lld", t.peer(),
               t.err, t.status);
    TRACE_RPC_FAILURE(t, "VolumeLookupRequest RPC failed since there is",
                      "VolumeLookupRequest RPC to ZIVU %s failed with %s(%lld)");
  });
  if (err == 0) *isMirror = reply.volinfo().volproperties().ismirrorvol();
  return err;
}

int ZivuQueries::GetVolumeProperties(uint32_t volId, zivu::VolumePropertiesLookupResponse* reply) {
  if (reply == nullptr) return EINVAL;
  zivu::VolumePropertiesLookupRequest request;
  request.set_volumeid(static_cast<int32_t>(volId));
  if (const int err = zivu_.client().AddCredentials(request.mutable_creds())) return err;

  constexpr Rules kRules{.name = "GetVolumeProperties",
                         .softFailoverPauses = false,
                         .busyPause = Rules::BusyPause::kFast};
  const auto observe = [&](const ZivuTry& t) {
    VEKT_TRACE(Cidcache, Debug, "GetVolumeProperties returns: %lld, numTries:%lld", t.err,
               t.numTries);
    const bool movesOn = t.unreachable() || t.status == EROFS;
    if (t.ticketProblem()) {
      VEKT_TRACE(Cidcache, Err,
                 "VolumePropertiesLookupRequest failed since there is %s to reach ZIVU. Use "
                 "vektlogin to obtain a ticket and retry",
                 t.ticketProblem());
    } else if (movesOn && t.hardMount) {
      VEKT_TRACE(Cidcache, Err,
                 "VolumePropertiesLookupRequest to ZIVU %s failed with err=%s, %lld, "
                 "volId=%lluZIVU backing off ...",
                 t.peer(), STRERROR(t.cause()), t.cause(), volId);
    } else if (movesOn) {
      VEKT_TRACE(Cidcache, Err,
                 "VolumePropertiesLookupRequest failed to ZIVU %s err=%s, %lld, volId=%llu, ZIVU: "
                 "backing off ...",
                 t.peer(), STRERROR(t.cause()), t.cause(), volId);
    } else if (IsRefusal(t.status)) {
      VEKT_TRACE(Cidcache, Err,
                 "VolumePropertiesLookupRequest to ZIVU %s failed, zivu returned err %s(%lld)",
                 t.peer(), STRERROR(t.status), t.status);
    }
  };
  const ZivuOutcome outcome =
      zivu_.Run(kRules, zivu::VolumePropertiesLookupProc, request, reply, observe);
  if (outcome.err != 0) {
    VEKT_TRACE(Cidcache, Err,
               "VolumePropertiesLookupRequest to ZIVU %s failed, RPC returned err %s(%lld)",
               outcome.last.peer(), STRERROR(outcome.err), outcome.err);
  }
  return outcome.result();
}

int ZivuQueries::GetVolumeProp(uint32_t volId, FidMsg* mntPnt, std::string* volumeName,
                               bool* isClusterRoot) {
  VEKT_TRACE(Cidcache, Debug, "Enter GetVolumeMountPoint %lld", volId);
  zivu::VolumePropertiesLookupResponse reply;
  if (GetVolumeProperties(volId, &reply) != 0 || !reply.volproperties().mounted()) {
    VEKT_TRACE(Cidcache, Err, "GetVolumeMountPoint: volume %llu is not mounted", volId);
    return -ENOENT;
  }
  *mntPnt = reply.volproperties().mountdirfid();
  *volumeName = reply.volproperties().volumename();
  *isClusterRoot = *volumeName == VektClusterDefaults::default_instance().clusterrootname();
  return 0;
}

int ZivuQueries::ListVolumeContainers(uint32_t nameCid, uint32_t startCid,
                                      zivu::VolumeContainersMapResponse* reply) {
  reply->Clear();
  zivu::VolumeContainersMapRequest request;
  request.set_namecontainer(static_cast<int32_t>(nameCid));
  request.set_startcontainerid(static_cast<int32_t>(startCid));
  request.set_iptype(zivu_.client().getIPType());
  if (const int err = zivu_.client().AddCredentials(request.mutable_creds())) return err;

  constexpr Rules kRules{.name = "ListVolumeContainers",
                         .softMountTriesOnce = true,
                         .busyCounts = Rules::BusyCounts::kAlways};
  const auto observe = [](const ZivuTry& t) {
    if (t.ticketProblem()) {
      VEKT_TRACE(Cidcache, Err,
                 "VolumeContainersMap failed since there is %s to reach ZIVU. Use vektlogin to "
                 "obtain a ticket and retry",
                 t.ticketProblem());
    } else if (t.err != 0 || t.status == EROFS) {
      VEKT_TRACE(Cidcache, Debug, "VolumeContainersMapProc failed to ZIVU %s, error %s(%lld) ",
                 t.peer(), STRERROR(t.cause()), t.cause());
    } else if (t.status == ESRCH) {
      VEKT_TRACE(Cidcache, Debug, "ListVolumeContainers: zivu %s, error: ESRCH", t.peer());
    } else {
      VEKT_TRACE(Cidcache, Debug, "ListVolumeContainers: zivu %s, error: %lld", t.peer(), t.status);
    }
    if (IsRefusal(t.status)) {
      VEKT_TRACE(Cidcache, Err, "ListVolumeContainers to ZIVU: %s failed, error %s(%lld) ",
                 t.peer(), STRERROR(t.status), t.status);
    }
  };
  return zivu_.Run(kRules, zivu::VolumeContainersMapProc, request, reply, observe).result();
}

int ZivuQueries::DeleteSnapshot(uint32_t snapshotId, const CredentialsMsg& userCreds) {
  zivu::SnapshotRemoveRequest request;
  request.set_snapshotid(static_cast<int32_t>(snapshotId));
  *request.mutable_creds() = userCreds;

  constexpr Rules kRules{.name = "DeleteSnapshot",
                         .needsMaster = true,
                         .busyPause = Rules::BusyPause::kCapped,
                         .tryAnother = Rules::TryAnother::kMove};
  const auto observe = [&](const ZivuTry& t) {
    if (t.ticketProblem()) {
      VEKT_TRACE(Cidcache, Err,
                 "SnapshotRemove failed since there is %s to reach ZIVU. Use vektlogin to obtain a "
                 "ticket and retry",
                 t.ticketProblem());
    } else if (t.err != 0) {
      VEKT_TRACE(Cidcache, Err,
                 "SnapshotRemove to ZIVU %s failed, error %s(%lld) for snapshotId %llu", t.peer(),
                 STRERROR(t.err), t.err, snapshotId);
    } else if (AsksToTryAgain(t.status)) {
      VEKT_TRACE(Cidcache, Debug,
                 "SnapshotRemove to ZIVU %s failed: snapshotId %llu, zivu says try-again with "
                 "errno %lld",
                 t.peer(), snapshotId, t.status);
    }
  };
  zivu::SnapshotRemoveResponse reply;
  return zivu_.Run(kRules, zivu::SnapshotRemoveProc, request, &reply, observe).result();
}

int ZivuQueries::getClusterInfo(zivu::ClusterInfoResponse* reply, bool diskUsageOnly) {
  zivu::ClusterInfoRequest request;
  request.set_diskusageonly(diskUsageOnly);
  request.set_iptype(zivu_.client().getIPType());
  if (const int err = zivu_.client().AddCredentials(request.mutable_creds())) return err;

  constexpr Rules kRules{
      .name = "getClusterInfo", .needsMaster = true, .busyPause = Rules::BusyPause::kCapped};
  const auto observe = [](const ZivuTry& t) {
    VEKT_TRACE(Cidcache, Debug, "ClusterInfoRequest to ZIVU %s, return %lld resp status %lld",
               t.peer(), t.err, t.status);
    TRACE_RPC_FAILURE(t, "ClusterInfoRequest RPC failed since there is no",
                      "ClusterInfoRequest to ZIVU %s failed with RPC error %s(%lld)");
    if (IsRefusal(t.status)) {
      VEKT_TRACE(Cidcache, Err, "ClusterInfoRequest failed to ZIVU %s, returned error %s(%lld)",
                 t.peer(), STRERROR(t.status), t.status);
    }
  };
  return zivu_.Run(kRules, zivu::ClusterInfoProc, request, reply, observe).result();
}

int ZivuQueries::getZkConnectInfo(zivu::GetZkConnectStringResponse* reply) {
  zivu::GetZkConnectStringRequest request;
  request.set_iptype(zivu_.client().getIPType());
  if (const int err = zivu_.client().AddCredentials(request.mutable_creds())) return err;

  constexpr Rules kRules{
      .name = "getZkConnectInfo", .stopOnEnosys = true, .busyPause = Rules::BusyPause::kCapped};
  const auto observe = [](const ZivuTry& t) {
    VEKT_TRACE(Cidcache, Debug,
               "GetZkConnectStringRequest to ZIVU %s, return %lld resp status %lld", t.peer(),
               t.err, t.status);
    if (t.err == ENOSYS) {
      VEKT_TRACE(Cidcache, Debug, "GetZkConnectStringRequest RPC not supported for ZIVU %s",
                 t.peer());
      return;
    }
    TRACE_RPC_FAILURE(t, "GetZkConnectStringRequest RPC failed since there is",
                      "GetZkConnectStringRequest to ZIVU %s failed with RPC error %s(%lld)");
    if (IsRefusal(t.status)) {
      VEKT_TRACE(Cidcache, Err,
                 "GetZkConnectStringRequest failed to ZIVU %s, returned error %s(%lld)", t.peer(),
                 STRERROR(t.status), t.status);
    }
  };
  return zivu_.Run(kRules, zivu::GetZkConnectStringProc, request, reply, observe).result();
}

std::optional<std::string> ZivuQueries::getZkConnectString() {
  zivu::GetZkConnectStringResponse direct;
  getZkConnectInfo(&direct);
  if (direct.has_zkconnectstring()) return direct.zkconnectstring();

  // Older clusters give it with the cluster's figures, the oldest only with all of them.
  zivu::ClusterInfoResponse info;
  for (const bool diskUsageOnly : {true, false}) {
    getClusterInfo(&info, diskUsageOnly);
    if (info.has_zkconnectstring()) return info.zkconnectstring();
  }
  return std::nullopt;
}

DiskStatus ZivuQueries::getDiskStatus() {
  zivu::ClusterInfoResponse info;
  getClusterInfo(&info, /*diskUsageOnly=*/true);
  const DiskStatus status = DiskStatusOf(info);
  VEKT_TRACE(Cidcache, Debug, "ClusterInfoRequest successful: capacity %lu, used %lu",
             status.capacity.value_or(0), status.used.value_or(0));
  return status;
}

int ZivuQueries::GetDiskStatusForFid(const FidMsg* fid, uint64_t* capacity, uint64_t* used) {
  if (fid == nullptr) {
    VEKT_TRACE(Cidcache, Err, "fid is NULL");
    return EINVAL;
  }
  zivu::VolumeLookupResponse reply;
  const int err =
      LookUpVolumeByRoot(zivu_, "GetDiskStatusForFid", fid->cid(), &reply, [](const ZivuTry& t) {
        VEKT_TRACE(Cidcache, Debug, "VolumeLookupRequest to ZIVU %s, return %lld", t.peer(), t.err);
        TRACE_RPC_FAILURE(t, "VolumeLookupRequest RPC failed since there is",
                          "VolumeLookupRequest to ZIVU %s failed with RPC error %s(%lld)");
      });
  if (err == ENOENT) {
    VEKT_TRACE(Cidcache, Debug,
               "VolumeLookupRequest returned ENOENT. Falling back toClusterInfoRequest");
    const DiskStatus cluster = getDiskStatus();
    if (!cluster.capacity || !cluster.used) return ENOENT;
    *capacity = *cluster.capacity;
    *used = *cluster.used;
    return 0;
  }
  if (err != 0) return err;

  const DiskStatus volume = DiskStatusOf(reply);
  *capacity = *volume.capacity;
  *used = *volume.used;
  VEKT_TRACE(Cidcache, Debug, "VolumeLookupRequest successful: fid %s capacity %lu, used %lu", *fid,
             *capacity, *used);
  return 0;
}

DiskStatus DiskStatusOf(const zivu::VolumeLookupResponse& reply) {
  const bool hasQuota = reply.volinfo().volproperties().volumequotasizemb() != 0;
  const zivu::VolumeQuotaInfo& quota = reply.volinfo().volquota();
  const uint64_t capacity = hasQuota ? quota.volumequotasizemb() : reply.clustercapacitysizemb();
  const uint64_t used = hasQuota ? quota.volumeusedsizemb() : reply.clusteroccupiedsizemb();
  return {capacity << kMegabyteShift, std::min(used, capacity) << kMegabyteShift};
}

DiskStatus DiskStatusOf(const zivu::ClusterInfoResponse& info) {
  DiskStatus status;
  if (info.has_clustercapacitysizemb()) {
    status.capacity = info.clustercapacitysizemb() << kMegabyteShift;
  }
  if (info.has_clusteroccupiedsizemb()) {
    status.used = std::min(info.clusteroccupiedsizemb() << kMegabyteShift,
                           status.capacity.value_or(UINT64_MAX));
  }
  return status;
}

}  // namespace vekt::fs
