/*
 * Registers a mount or gateway with ZIVU and keeps that membership alive through heartbeats.
 * Registration settles the host name and id, sends them with the devices and statistics, and on
 * success stores the device list that later scans are compared with. Heartbeats deliver the
 * monitor's last outcome, carry out the commands in the reply and tell the caller when to register
 * again. Both take in the cluster group from their replies. They exclude each other through one
 * mutex, while a second, briefly held one lets the device listing run beside a blocked request.
 */
#include "cluster/posix/posix_client.h"

#include <atomic>

#include "base/clock.h"
#include "base/files.h"
#include "base/murmur_hash.h"
#include "base/stats.h"
#include "base/strings.h"
#include "cluster/client_core.h"
#include "cluster/containers/cid_cache.h"
#include "cluster/posix/cluster_group.h"
#include "cluster/posix/heartbeat_stats.h"
#include "cluster/posix/host_files.h"
#include "cluster/posix/network_devices.h"
#include "cluster/posix/nfs_monitor.h"
#include "cluster/posix/referrals.h"
#include "cluster/referral_monitor.h"
#include "rpc/front/rpc_thr.h"
#include "security/security.h"
#include "trace/gtrace.h"
#include "trace/trace.h"

namespace vekt::fs {

struct PosixClient::Membership {
  NfsMonitor monitor;
  std::vector<InterfaceInfo> devices = {};  // As ZIVU knows them.
  std::string extnfsInfoPath = {};          // Empty unless this client runs the referral monitor.
  // Set after the first success, so later registrations skip that step.
  bool nfsMonTicketPresent = false;
  // Counts gateway heartbeats towards the next device scan; starts over when a new registration is
  // requested.
  int numHeartBeats = 0;
};

namespace {

constexpr int kHeartbeatsPerDeviceScan = 8;
constexpr double kSlowScanSeconds = 4;

// Shared by all clients in the process, unlike the state in Membership.
std::atomic<bool> referralThrActive = false;
// Advances only after a successful heartbeat, so the one after a failure carries the same number
// again.
std::atomic<uint32_t> requestNum = 0;

// Registration and heartbeat share these rules and differ only in the name and in `stopOnEnosys`.
ZivuRetryRules MemberRules(const char* name, bool stopOnEnosys) {
  return {.name = name,
          .needsMaster = true,
          .stopOnEnosys = stopOnEnosys,
          .busyCounts = ZivuRetryRules::BusyCounts::kAlways,
          .softMountLimitsBusy = true};
}

void AddLocalAddressesOrExit(zivu::FileServerRegisterRequest* request) {
  IpAddr ips[16];
  const int count = RpcThr::GetLocalIpAddresses(ips, std::size(ips));
  // Covers both a failed lookup and an empty result. The environment variable only selects the
  // message; the process ends either way.
  if (count <= 0) {
    if (const char* subnets = getenv("VEKT_SUBNETS")) {
      VEKT_TRACE(Cidcache, Err,
                 "Could not find local IP address with mask %s for %s. Verify that the subnet mask "
                 "provided is valid.  Exiting",
                 subnets, request->hostname());
    } else {
      VEKT_TRACE(Cidcache, Err, "Could not find local IP address for %s. Exiting.",
                 request->hostname());
    }
    GT().Dump();
    exit(1);
  }
  // The span is cut to the number found, so unused slots of the array are not sent.
  for (const IpAddr& ip : std::span(ips, count)) {
    IPAddress* address =
        ip.has_ipv6() ? request->add_serveripv6addrs() : request->add_serveraddresses();
    ip.toIPAddress(address);
    address->set_hostname(request->hostname());
  }
}

// A host runs one gateway but any number of mounts.
bool ChooseFsId(const PosixClientKind& kind, const std::string& home, uint64_t* fsId) {
  // The chosen id is written back through this pointer, so a caller that passes the same variable
  // again keeps its id without another look at the file.
  if (*fsId != 0) {
    VEKT_TRACE(Cidcache, Debug, "fsid has been passed %llu ", *fsId);
    return true;
  }
  // A gateway uses the host id unchanged. A mount hashes its path with the host id as the seed, so
  // the same host and path give the same id after a restart. The mask clears the top bit: a hash
  // of 0x8000000000000001 becomes 1, which stays positive in the signed field of the request.
  const std::optional<uint64_t> hostId = readHostId(home);
  if (!hostId) {
    VEKT_TRACE(Cidcache, Debug, "Could not read hostid file");
    return false;
  }
  *fsId = kind.isNfsServer
              ? *hostId
              : MurmurHash64A(kind.mountPath.data(), kind.mountPath.size(), *hostId) & INT64_MAX;
  VEKT_TRACE(Cidcache, Debug, "fsid has been generated %llu ", *fsId);
  return true;
}

void DescribeKind(const PosixClientKind& kind, const std::string& owner,
                  zivu::FileServerRegisterRequest* request) {
  // ZIVU files both kinds with the NFS servers.
  request->set_nfsserver(true);
  request->set_clienttype(zivu::NFS_V4);
  request->set_ipv6support(true);
  // A gateway's description ends here; the fields below are for mounts.
  if (kind.isNfsServer) return request->add_featuresenabled("feature.vip.ack");

  request->set_registerasclient(true);
  zivu::PosixClientInfo* info = request->mutable_posixclientinfo();
  // Anything other than 0 or 1 becomes 2, so 7 and -1 are both sent as 2 and the cast gets no
  // other value.
  const int type =
      kind.posixClientType == 0 || kind.posixClientType == 1 ? kind.posixClientType : 2;
  info->set_clienttype(static_cast<zivu::PosixClientType>(type));
  info->set_mountpath(kind.mountPath);
  info->set_owner(owner);
}

void TraceRegisterTry(const ZivuTry& t, const std::string& mountPath, const std::string& user) {
  // ENOSYS is kept at Info here because it gets its own error message below.
  VEKT_TRACE_AT(Module::Cidcache,
                t.unreachable() && t.err != ENOSYS ? TraceLevel::Err : TraceLevel::Info,
                "Registering to ZIVU %s, with mount path %s, user %s", t.peer(), mountPath, user);
  VEKT_TRACE(Cidcache, Info, "Registering to ZIVU %s returned with %d", t.peer(), t.cause());
  // The most specific explanation comes first: a ticket problem, then ENOSYS, then the bare error
  // code.
  if (t.ticketProblem()) {
    VEKT_TRACE(Cidcache, Err,
               "Registration RPC failed since there is %s to reach ZIVU. Use vektlogin to obtain a "
               "ticket and retry",
               t.ticketProblem());
  } else if (t.err == ENOSYS) {
    VEKT_TRACE(Cidcache, Err,
               "Registration RPC failed possibly due to use of non impersonated ticket. Please use "
               "an impersonated ticket");
  } else if (t.err != 0) {
    VEKT_TRACE(Cidcache, Err, "Registering to ZIVU %s failed with %s(%d)", t.peer(),
               STRERROR(t.err), t.err);
  }
}

void TraceHeartbeatTry(const ZivuTry& t) {
  // For these two statuses the trace rises from Debug to Info and shows the status in place of the
  // call's error.
  const bool deferred = t.status == ESRCH || t.status == EROFS;
  VEKT_TRACE_AT(Module::Cidcache, deferred ? TraceLevel::Info : TraceLevel::Debug,
                "Heartbeating to ZIVU %s, return %lld", t.peer(), deferred ? t.status : t.err);
  if (t.ticketProblem()) {
    VEKT_TRACE(Cidcache, Err,
               "Heartbeat RPC failed since there is %s to reach ZIVU. Use vektlogin to obtain a "
               "ticket and retry",
               t.ticketProblem());
  } else if (t.err != 0) {
    VEKT_TRACE(Cidcache, Err, "Heartbeat RPC to ZIVU %s failed with error %s(%d)", t.peer(),
               STRERROR(t.err), t.err);
  }
}

template <typename Reply>
void AdoptGroup(const Reply& reply, bool isNfsServer) {
  // An empty list means nothing to take in, and referrals that arrive without clusters are ignored
  // too.
  if (reply.ccconfs().empty()) return;
  VEKT_TRACE(Cidcache, Info, "Received Cluster Group info numClusters %d numReferrals %d",
             reply.ccconfs_size(), reply.extnfsservers_size());
  UpdateGlobalNsClusters(reply.ccconfs(), isNfsServer);
  if (isNfsServer && !reply.extnfsservers().empty()) UpdateReferrals(reply.extnfsservers());
}

}  // namespace

PosixClient::PosixClient(ClientCore& core, const char* buildVersion)
    : core_(core),
      buildVersion_(buildVersion),
      membership_(new Membership{NfsMonitor(core.clusterName())}) {}

// Defined here because the unique_ptr needs the complete Membership type to delete it.
PosixClient::~PosixClient() = default;

int PosixClient::StartPosixClient() {
  // Such a client leaves the memory thresholds at zero, which keeps the checks switched off.
  if (core_.rootVolumeName().empty() || core_.IsKvStoreClient()) return 0;
  // A key that cannot be set is only traced; the result of start-up depends on the thresholds
  // alone.
  SetUserKeyAsFsrvUtilKey();
  return InitMemoryThresholds();
}

void PosixClient::SetUserKeyAsFsrvUtilKey() {
  if (!core_.dataSecurityOn()) return;
  const char* cluster = core_.clusterName().c_str();
  Security& security = *Security::GetSecurityInstance();
  TicketAndKey ticket;
  // Each condition does the next step, so the chain stops at the first failure. An existing key is
  // left in place. Otherwise the user key from the cluster's ServerKey ticket is installed under
  // FsrvUtilKey, the key type that NfsMonitor names for its calls.
  if (security.HasKey(FsrvUtilKey)) {
    VEKT_TRACE(Cidcache, Debug, "FsrvUtilKey is already set for cluster %s", cluster);
  } else if (security.GetTicketAndKeyForCluster(ServerKey, cluster, &ticket) != 0) {
    VEKT_TRACE(Cidcache, Debug, "Failed to get ticketAndKey for cluster %s", cluster);
  } else if (security.SetKey(FsrvUtilKey, ticket.userkey()) != 0) {
    VEKT_TRACE(Cidcache, Debug, "Failed to set FsrvUtilKey for cluster %s", cluster);
  } else {
    VEKT_TRACE(Cidcache, Debug, "FsrvUtilKey is set for cluster %s", cluster);
  }
}

int PosixClient::GenerateNfsMonTicket() { return core_.dataSecurityOn() ? ENOKEY : 0; }

int PosixClient::RegisterPosixClient(const PosixClientKind& kind, uint64_t* fsId, int* shutdown) {
  std::lock_guard exchange(exchangeMutex_);
  const std::string home = kind.home != nullptr ? kind.home : VektHome();
  const std::string user = core_.userName();
  zivu::FileServerRegisterRequest request;
  // Failures here, at the ticket or at the credentials return without touching `*shutdown`; a
  // missing host id and a failed request set it.
  if (const int err = GetHostName(home, request.mutable_hostname())) return err;
  AddLocalAddressesOrExit(&request);
  if (!ChooseFsId(kind, home, fsId)) {
    *shutdown = 1;
    return ENOENT;
  }
  {
    // Held just for the two assignments, so GetInterfaces need not wait for the request below.
    // Later reads in this method are covered by the exchange lock.
    std::lock_guard lock(nameMutex_);
    fsId_ = *fsId;
    hname_ = request.hostname();
  }
  // A failure leaves the flag unset, so the next registration tries again.
  if (kind.isNfsServer && !membership_->nfsMonTicketPresent) {
    if (const int err = GenerateNfsMonTicket()) {
      VEKT_TRACE(Cidcache, Err, "Could not generate the ticket to communicate to nfsmon, err %d",
                 err);
      return err;
    }
    membership_->nfsMonTicketPresent = true;
  }

  request.set_fileserverid(static_cast<int64_t>(*fsId));
  request.set_buildversion(buildVersion_);
  DescribeKind(kind, user, &request);
  if (const int err = core_.AddCredentials(request.mutable_creds())) return err;
  // Counters are reported as the change since the previous call, so fill the statistics once per
  // request; a second call would report only what happened in between.
  if (Stats* stats = serverStats()) FillHeartbeatStats(*stats, request.mutable_hbstats());
  // Kept in a local until ZIVU has accepted the registration. After a failure the stored list
  // still matches the last one accepted or noted by a scan.
  std::vector<InterfaceInfo> devices = PopulateDeviceInfo(fsId_, hname_);
  request.mutable_devices()->Add(devices.begin(), devices.end());

  zivu::FileServerRegisterResponse reply;
  const ZivuOutcome outcome = core_.GetCidCache().Run(
      MemberRules("RegisterPosixClient", /*stopOnEnosys=*/true), zivu::FileServerRegisterProc,
      request, &reply, [&](const ZivuTry& t) { TraceRegisterTry(t, kind.mountPath, user); });
  if (outcome.result() != 0) {
    VEKT_TRACE(Cidcache, Err, "Heartbeating to ZIVU %s failed with err %d, status %d",
               outcome.last.peer(), outcome.last.err, outcome.last.status);
    *shutdown = 1;
    return outcome.result();
  }

  membership_->devices = std::move(devices);
  // Receives a request to register again, which is dropped because that has just happened. The
  // monitor's result is not passed on either: the registration stands without it.
  bool justRegistered = false;
  membership_->monitor.HandleFileServerCmds(reply.fileservercmds(),
                                            reply.has_serverkey() ? &reply.serverkey() : nullptr,
                                            kind.isNfsServer, &justRegistered);
  // Must come before the group is taken in, or it would remove the files just written.
  RemoveGlobalNsFiles();
  AdoptGroup(reply, kind.isNfsServer);
  if (kind.isNfsServer) StartReferrals(*fsId);
  return 0;
}

// One monitor serves the whole process.
void PosixClient::StartReferrals(uint64_t fsId) {
  // The exchange returns the old value, so of two clients registering at once only one goes on. A
  // failed start resets the flag, which lets a later registration try again.
  if (referralThrActive.exchange(true)) return;
  // The id is written in hexadecimal: 255 gives /tmp/extnfsff.
  membership_->extnfsInfoPath = StringPrintf("/tmp/extnfs%lx", fsId);
  if (const int err = StartReferralMonitor(core_.threads(), membership_->extnfsInfoPath)) {
    VEKT_TRACE(Cidcache, Err, "Referral Monitor thread start failed %s (%d)", STRERROR(err), err);
    referralThrActive = false;
  }
}

bool PosixClient::DevicesChanged() {
  // True for the 8th, 16th and 24th call, so the calls between cost no scan.
  if (++membership_->numHeartBeats % kHeartbeatsPerDeviceScan != 0) return false;
  const uint64_t start = MonotonicMillis();
  std::vector<InterfaceInfo> devices = PopulateDeviceInfo(fsId_, hname_);
  const double seconds = static_cast<double>(MonotonicMillis() - start) / 1000;
  if (seconds > kSlowScanSeconds) {
    VEKT_TRACE(Cidcache, Err, "*** PopulateDeviceInfo() took %f seconds ***", seconds);
  }
  if (!ChangeInDeviceInfo(membership_->devices, devices)) return false;
  VEKT_TRACE(Cidcache, Debug,
             "Change in device information. Relinquish all vips and re-register with ZIVU");
  // The new list is stored at once, so the next scan does not report the same change again.
  // Resetting the count puts that scan eight heartbeats away.
  membership_->devices = std::move(devices);
  membership_->numHeartBeats = 0;
  return true;
}

int PosixClient::PosixClientHeartbeat(uint64_t fsId, int* reRegister, bool heartbeatAsNfs,
                                      uint32_t* heartbeatInterval) {
  std::lock_guard exchange(exchangeMutex_);
  NfsMonitor& monitor = membership_->monitor;
  // A device change takes the place of this heartbeat: nothing is sent to ZIVU. The flag is set
  // before the monitor is called, so the caller learns of the change even if that call fails.
  if (heartbeatAsNfs && DevicesChanged()) {
    if (reRegister != nullptr) *reRegister = 1;
    const int err = monitor.RelinquishAllVirtualIps();
    VEKT_TRACE(Cidcache, Debug, "Change in device information. Return %lld", err);
    return err;
  }

  zivu::FileServerHeartbeatRequest request;
  request.set_fileserverid(static_cast<int64_t>(fsId));
  // Set for mounts as well, as in the registration; a mount is told apart by `nfsclientheartbeat`
  // below.
  request.set_nfsserver(true);
  request.set_ipv6support(true);
  request.set_requestnum(requestNum);
  if (const int err = core_.AddCredentials(request.mutable_creds())) return err;
  if (heartbeatAsNfs) {
    // This copies the outcome without clearing it, so a heartbeat that fails leaves it to be sent
    // with the next.
    monitor.AddOutcome(&request);
    TakeExportsInfo(membership_->extnfsInfoPath, &request);
  } else {
    request.set_nfsclientheartbeat(true);
  }
  if (Stats* stats = serverStats()) FillHeartbeatStats(*stats, request.mutable_hbstats());
  // Adds a raised memory alarm to the same statistics message, even where no statistics segment
  // exists.
  if (tracksHeartbeats()) PopulateMemoryStats(request.mutable_hbstats());

  zivu::FileServerHeartbeatResponse reply;
  const ZivuOutcome outcome =
      core_.GetCidCache().Run(MemberRules("PosixClientHeartbeat", /*stopOnEnosys=*/false),
                              zivu::FileServerHeartbeatProc, request, &reply, TraceHeartbeatTry);
  if (const int err = outcome.result()) {
    VEKT_TRACE(Cidcache, Err, "Heartbeating to ZIVU %s failed with status %lld",
               outcome.last.peer(), err);
    return err;
  }

  // The outcome has now been delivered. It must be cleared before the new commands are handled,
  // since they may store a fresh answer that belongs to the next heartbeat.
  if (heartbeatAsNfs) monitor.ForgetOutcome();
  bool mustRegister = false;
  // No key is passed here, so the monitor is called only if there are commands to forward.
  monitor.HandleFileServerCmds(reply.fileservercmds(), nullptr, heartbeatAsNfs, &mustRegister);
  if (mustRegister && reRegister != nullptr) {
    *reRegister = 1;
    membership_->numHeartBeats = 0;
  }
  // Without this test an absent field would overwrite the caller's interval with the default
  // value.
  if (reply.has_heartbeatintervalmillisec()) *heartbeatInterval = reply.heartbeatintervalmillisec();
  if (reply.has_supportrdmatransport()) {
    core_.features().SetSupportRdmaTransport(reply.supportrdmatransport());
  }
  AdoptGroup(reply, heartbeatAsNfs);
  ++requestNum;
  return 0;
}

void PosixClient::GetInterfaces(ListInterfaceInfo* list) {
  // Takes only the name lock, so it can run while a heartbeat waits for ZIVU. Before the first
  // registration the records carry id 0 and an empty host name.
  std::lock_guard lock(nameMutex_);
  for (InterfaceInfo& device : PopulateDeviceInfo(fsId_, hname_)) {
    *list->add_devices() = std::move(device);
  }
}

zivu::ClusterGroupListResponse PosixClient::GetCGInfoAndUpdateGlobalConf() {
  constexpr char kName[] = "GetCGInfoAndUpdateGlobalConf";
  zivu::ClusterGroupListRequest request;
  zivu::ClusterGroupListResponse reply;
  // A credentials failure skips the request and joins the common error path below. No lock is
  // needed, as the method uses none of the membership state.
  int err = core_.AddCredentials(request.mutable_creds());
  if (err == 0) {
    // The status is passed as a function because the reply is filled in only during the call.
    err = core_.GetCidCache().SendReqToZIVUWithErrorHandling(
        ProgramId::ZIVUServer, zivu::ClusterGroupListProc, request, &reply, /*needsMaster=*/true,
        [&] { return reply.status(); });
  }
  if (err != 0) {
    VEKT_TRACE(Cidcache, Err, "%s: Failed to fetch CGInfo with error %s(%d)", kName, STRERROR(err),
               err);
    // Clearing first ensures that the caller gets just the status and message, with no remains of
    // a partial reply.
    reply.Clear();
    reply.set_status(err);
    reply.set_errmsg(
        StringPrintf("%s: Failed to fetch CGInfo with error %s (%d)", kName, STRERROR(err), err));
  } else if (!reply.ccconfs().empty()) {
    VEKT_TRACE(Cidcache, Info, "Received Cluster Group info numClusters %d", reply.ccconfs_size());
    UpdateGlobalNsClusters(reply.ccconfs(), /*isNfs4Server=*/false);
  }
  return reply;
}

}  // namespace vekt::fs
