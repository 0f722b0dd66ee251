#include "cluster/zivu/zivu_list_keeper.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/clock.h"
#include "base/cluster_conf.h"
#include "base/coarse_clock.h"
#include "cluster/client_core.h"
#include "cluster/settings/cluster_registry.h"
#include "cluster/settings/config_paths.h"
#include "cluster/settings/zivu_addresses.h"
#include "cluster/zivu/hoststats_binding.h"
#include "cluster/zivu/zivu_client.h"
#include "proto/clustermetrics.pb.h"
#include "proto/zivu.pb.h"
#include "rpc/front/rpc_thr.h"
#include "trace/trace.h"

namespace vekt::fs {

bool isHostStats_ = false;
std::atomic<bool> zivu_flag = false;

namespace {

constexpr uint64_t zivuRereadPeriodInSec = 600;
constexpr uint64_t kUpdateIntervalMillis = 30'000;

int64_t getZivuConfFileMtime() {
  struct stat status;
  return stat(ActiveClusterConfFile().c_str(), &status) == 0 ? status.st_mtime : -1;
}

std::vector<ZivuEndpoint> ReadClusterLine(const std::string& clusterName) {
  ClusterConfParser parser(ActiveClusterConfFile().c_str());
  while (const ClusterConfEntry* entry = parser.GetNextEntry()) {
    if (entry->GetClusterName() != clusterName) continue;
    std::vector<ZivuEndpoint> nodes;
    for (const ZIVUHost& host : entry->GetZIVUHosts()) {
      nodes.push_back({{host.GetIPs().begin(), host.GetIPs().end()}, host.GetPort()});
    }
    if (!nodes.empty()) return nodes;
    VEKT_TRACE(Cidcache, Err, "ZIVU conf file has invalid entry for cluster %s", clusterName);
  }
  VEKT_TRACE(Cidcache, Err, "ZIVU conf file doesn't have entry for the cluster %s", clusterName);
  return {};
}

// The first port of `node` that the table lacks.
RpcBinding* FirstNewBinding(const ZivuClient& zivu, const ZivuEndpoint& node, int additionalPorts,
                            const std::vector<ZivuSlot>& known) {
  for (int k = 0; k <= additionalPorts; ++k) {
    RpcBinding* binding = zivu.BindingTo(node.ips, node.port + k);
    if (binding == nullptr) {
      VEKT_TRACE(Cidcache, Debug, "Binding to IP %s port %u is NULL",
                 node.ips.empty() ? IpAddr() : node.ips[0], node.port);
    } else if (std::ranges::find(known, binding, &ZivuSlot::binding) != known.end()) {
      VEKT_TRACE(Cidcache, Debug, "ZIVU %s already exists in ZIVU info", PeerText(binding));
    } else {
      return binding;
    }
  }
  return nullptr;
}

zivu::ContainerRootLookupRequest NodeListRequest(const std::string& clusterName) {
  zivu::ContainerRootLookupRequest request;
  request.set_srcclustername(clusterName);
  request.set_wantzivuips(true);
  AddSupportedFeatures(&request);
  return request;
}

}  // namespace

void AddSupportedFeatures(zivu::ContainerRootLookupRequest* request) {
  request->add_supportedfeatures(VektClusterDefaults::default_instance().featureset62());
  request->set_ipv6support(true);
}

UnreachableZivuFile ZivuListKeeper::File() const {
  const ClientCore& client = zivu_.client();
  return {UnreachableZivuFile::PathOf(client.isHostStatsLocal()), client.clusterName()};
}

void ZivuListKeeper::InitZivuBindings(const ZivuIpPortInfo& configured) {
  {
    std::lock_guard lock(mutex_);
    zivuConfFileLastMtime_ = getZivuConfFileMtime();
    zivuConfLastCheckedTime_ = zivuConfLastReReadTime_ = CoarseMonotonicSeconds();
  }
  const ZivuList recorded = File().Read();
  const size_t nodes = std::clamp<size_t>(configured.zivus.size(), 1, ZivuTabSz);
  // Where not all fit, every node keeps a slot and the further ports go.
  const int portsPerNode = std::min<int>(recorded.numAdditionalIpPorts + 1, ZivuTabSz / nodes);
  additionalNumIpPorts_ = recorded.numAdditionalIpPorts;

  std::vector<ZivuSlot> slots;
  for (uint32_t i = 0; i < std::min(configured.zivus.size(), ZivuTabSz); ++i) {
    const auto& node = configured.zivus[i];
    for (int j = 0; j < portsPerNode && !node.ips.empty(); ++j) {
      for (size_t k = 0; k < node.ips.size(); ++k) {
        VEKT_TRACE(Cidcache, Info, "ZIVU IPAddr %s at [%d][%d]", node.ips[k], i, k);
      }
      VEKT_TRACE(Cidcache, Info, "ZIVU Port %u at [%d][%d]", node.port + j, i, j);
      slots.push_back({zivu_.BindingTo(node.ips, node.port + j), i});
    }
  }
  table_.Reset(std::move(slots));
  InitUnreachableZivus(recorded);
}

void ZivuListKeeper::InitUnreachableZivus(const ZivuList& unreachable) {
  std::vector<ZivuSlot> slots = table_.Snapshot().slots;
  for (size_t i = 0; i < slots.size(); ++i) {
    VEKT_TRACE(Cidcache, Debug, "zivu %s at index %d", PeerText(slots[i].binding), i);
  }
  size_t addresses = 0;
  for (const ZivuEndpoint& node : unreachable.host) addresses += node.ips.size();
  if (addresses == 0 || addresses == slots.size() || slots.empty()) return;

  std::vector<RpcBinding*> bindings;
  for (size_t i = 0; i < unreachable.host.size(); ++i) {
    const ZivuEndpoint& node = unreachable.host[i];
    if (node.ips.empty()) {
      VEKT_TRACE(Cidcache, Debug, "zivu index %d has 0 ips", i);
      continue;
    }
    bindings.push_back(zivu_.BindingTo(node.ips, node.port));
    VEKT_TRACE(Cidcache, Info, "Unreachable zivu %s from file", PeerText(bindings.back()));
  }
  table_.MoveToBack(bindings);

  slots = table_.Snapshot().slots;
  for (size_t i = 0; i < slots.size(); ++i) {
    VEKT_TRACE(Cidcache, Debug, "Rearranged zivu %s at index %d", PeerText(slots[i].binding), i);
  }
  zivu_flag = true;
}

int ZivuListKeeper::GetClientClass(const zivu::ContainerRootLookupResponse& reply) const {
  return fs::GetClientClass(reply, [this](const IpAddr& ip, int port) {
    const ClusterRegistry* registry = ProcessClusterRegistry();
    return registry != nullptr &&
           registry->ClusterContainsIP(zivu_.client().clusterName(), ip, port);
  });
}

int ZivuListKeeper::ProcessZIVUIPs(const zivu::ContainerRootLookupResponse& reply, int ipClass) {
  ZivuList list = ZivuListOf(reply, ipClass);
  std::lock_guard lock(installMutex_);
  if (observer_) observer_(list);
  if (list.host.empty()) return 0;

  std::vector<RpcBinding*> bindings;
  for (const ZivuEndpoint& node : list.host) {
    for (size_t i = 0; i < node.ips.size(); ++i) {
      VEKT_TRACE(Cidcache, Debug, "copyZivuIPsFromMaster: zivu ip[%d]:%s", i, node.ips[i]);
    }
    bindings.push_back(zivu_.BindingTo(node.ips, node.port));
    VEKT_TRACE(Cidcache, Debug, "Received %s zivu ip from zivu: %s",
               node.isValid ? "valid" : "invalid", PeerText(bindings.back()));
  }
  table_.Install(&list, bindings);
  return PersistUnreachableZivus(list);
}

int ZivuListKeeper::PersistUnreachableZivus(const ZivuList& list) {
  ZivuList unreachable = list;
  std::erase_if(unreachable.host,
                [](const auto& node) { return node.isValid || node.ips.empty(); });
  const UnreachableZivuFile file = File();
  if (!file.UnreachableZivuInfoChanged(unreachable)) {
    VEKT_TRACE(Cidcache, Debug, "No need to persist unreachablezivus");
    return 0;
  }
  if (isHostStats_) {
    VEKT_TRACE(Cidcache, Debug, "Persisting zivu info in Hoststats");
  } else if (zivu_.client().isHostStatsLocal()) {
    return AskHoststatsToPersist();
  } else {
    VEKT_TRACE(Cidcache, Debug, "Hoststats process is not configured");
    VEKT_TRACE(Cidcache, Debug, "Persisting zivuinfo to local uid file");
  }
  return file.WriteZivuInfoToFile(unreachable);
}

int ZivuListKeeper::AskHoststatsToPersist() {
  clustermetrics::ExecuteCommandRequest request;
  clustermetrics::ExecuteCommandResponse reply;
  request.set_commandid(clustermetrics::WRITE_ZIVU_INFO_TO_FILE);
  // Lets the service see whether it has rewritten the file since we looked.
  request.set_reqtime(ZivuInfoFileModTime());
  int err = zivu_.client().AddCredentials(request.mutable_creds());
  if (err == 0) {
    RpcBinding* binding = LocalHoststatsBinding(zivu_.client().clusterName());
    err = binding == nullptr
              ? EPIPE
              : RpcThr::SendRequest(binding, HoststatsProgramId, clustermetrics::ExecuteCommandProc,
                                    &request, &reply);
  }
  if (err != 0 || reply.status() != 0) {
    VEKT_TRACE(Cidcache, Debug, "ZivuInfoUpdate failed scheduled in hoststats, err %d status %d",
               err, reply.status());
    return err != 0 ? err : EIO;
  }
  VEKT_TRACE(Cidcache, Debug, "ZivuInfoUpdate scheduled in hoststats");
  return 0;
}

bool ZivuListKeeper::MayReread(bool now) const {
  return now || CoarseMonotonicSeconds() > zivuConfLastCheckedTime_ + zivuRereadPeriodInSec;
}

bool ZivuListKeeper::RereadIfEdited(bool now) {
  if (!MayReread(now) || !NeedRereadZivuInfo(/*checkRereadTimeout=*/false)) return false;
  VEKT_TRACE(Cidcache, Debug, "ZIVU conf file was modified, re-reading ZIVU info");
  return rereadZivuInfo();
}

bool ZivuListKeeper::RereadIfEditedOrOld() {
  return NeedRereadZivuInfo(/*checkRereadTimeout=*/true) && rereadZivuInfo();
}

// A true result claims the reread for the caller.
bool ZivuListKeeper::NeedRereadZivuInfo(bool checkRereadTimeout) {
  const uint64_t now = CoarseMonotonicSeconds();
  std::lock_guard lock(mutex_);
  zivuConfLastCheckedTime_ = now;
  if (rereadingZivuInfo_) return false;
  const int64_t mtime = getZivuConfFileMtime();
  if (std::exchange(zivuConfFileLastMtime_, mtime) != mtime) {
    VEKT_TRACE(Cidcache, Debug, "ZIVU conf file was modified, should read ZIVU info");
    rereadingZivuInfo_ = true;
  } else if (checkRereadTimeout && zivuConfLastReReadTime_ + zivuRereadPeriodInSec < now) {
    VEKT_TRACE(Cidcache, Debug, "zivuRereadInterval timedout, should read ZIVU info");
    rereadingZivuInfo_ = true;
  }
  return rereadingZivuInfo_;
}

bool ZivuListKeeper::rereadZivuInfo() {
  const uint64_t start = CoarseMonotonicSeconds();
  std::unique_lock lock(mutex_);
  rereadingZivuInfo_ = true;
  lock.unlock();

  VEKT_TRACE(Cidcache, Debug, "Rereading ZIVU conf file");
  const bool added = AddNodesFromClusterList();

  lock.lock();
  rereadingZivuInfo_ = false;
  zivuConfLastReReadTime_ = start;
  return added;
}

bool ZivuListKeeper::AddNodesFromClusterList() {
  const std::string& clusterName = zivu_.client().clusterName();
  const std::vector<ZivuEndpoint> listed = ReadClusterLine(clusterName);
  if (listed.empty()) return false;

  const std::vector<ZivuSlot> known = table_.Snapshot().slots;
  std::vector<RpcBinding*> fresh;
  for (const ZivuEndpoint& node : listed) {
    RpcBinding* binding = FirstNewBinding(zivu_, node, additionalNumIpPorts_, known);
    if (binding != nullptr && fresh.size() < ZivuTabSz) fresh.push_back(binding);
  }
  if (fresh.empty()) {
    VEKT_TRACE(Cidcache, Debug, "No new ZIVUs found, not updating ZIVUs info");
    return false;
  }
  VEKT_TRACE(Cidcache, Debug, "Found %d new ZIVUs", fresh.size());

  const zivu::ContainerRootLookupRequest request = NodeListRequest(clusterName);
  zivu::ContainerRootLookupResponse reply;
  bool added = false;
  for (RpcBinding* binding : fresh) {
    const int err = ZivuClient::SendOn(binding, ProgramId::ZIVUServer,
                                       zivu::ContainerRootLookupProc, request, &reply);
    if (err != 0) {
      VEKT_TRACE(Cidcache, Err, "Failed to reach new ZIVU %s, error %s(%lld)", PeerText(binding),
                 STRERROR(err), err);
      continue;
    }
    VEKT_TRACE(Cidcache, Debug, "Received Zivu Ips from %s", PeerText(binding));
    if (!table_.Append(binding, table_.NextZivuIndex())) break;
    added = true;
    if (reply.status() != 0) {
      VEKT_TRACE(Cidcache, Err, "ContainerLookup failed to ZIVU: %s, error %s(%lld)",
                 PeerText(binding), STRERROR(reply.status()), reply.status());
    } else if (reply.ipports_size() > 0) {
      ProcessZIVUIPs(reply, zivu_.client().ipClass());
      VEKT_TRACE(Cidcache, Debug, "Updated ZIVUs info for the cluster %s", clusterName);
      break;
    }
  }
  if (!added) {
    VEKT_TRACE(Cidcache, Debug, "None of the new ZIVUs are reachable, not updating ZIVUs info");
  }
  return added;
}

void ZivuListKeeper::UpdateZivuInfo() {
  std::unique_lock lock(mutex_);
  // The update's own request comes back here when it too runs out of nodes.
  if (updater_ == std::this_thread::get_id()) return;
  zivuInfoUpdateCond_.wait(lock, [this] { return updater_ == std::thread::id(); });
  if (MonotonicMillis() - zivuInfoUpdatedTime_ <= kUpdateIntervalMillis) return;
  updater_ = std::this_thread::get_id();
  lock.unlock();

  const int err = UpdateZivuInfoFile();

  lock.lock();
  updater_ = {};
  if (err == 0) zivuInfoUpdatedTime_ = MonotonicMillis();
  zivuInfoUpdateCond_.notify_all();
}

void ZivuListKeeper::NoteListIsFresh() {
  std::lock_guard lock(mutex_);
  zivuInfoUpdatedTime_ = MonotonicMillis();
}

int ZivuListKeeper::UpdateZivuInfoFile() {
  zivu::ContainerRootLookupRequest request = NodeListRequest(zivu_.client().clusterName());
  request.set_rootpath(VektClusterDefaults::default_instance().clusterrootname());
  if (const int err = zivu_.client().AddCredentials(request.mutable_creds())) return err;

  zivu::ContainerRootLookupResponse reply;
  const int err = zivu_.SendReqToZIVUWithErrorHandling(
      ProgramId::ZIVUServer, zivu::ContainerRootLookupProc, request, &reply, /*needsMaster=*/false,
      [&] { return reply.status() == ENOENT ? 0 : reply.status(); });
  if (err != 0 || reply.ipports_size() == 0) return err;
  return ProcessZIVUIPs(reply, GetClientClass(reply));
}

}  // namespace vekt::fs
