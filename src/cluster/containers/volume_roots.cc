#include "cluster/containers/volume_roots.h"

#include <atomic>

#include "base/topology.h"
#include "cluster/client_core.h"
#include "cluster/containers/container_source.h"
#include "cluster/settings/settings.h"
#include "cluster/zivu/zivu_client.h"
#include "proto/zivu.pb.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

using RootRequest = zivu::ContainerRootLookupRequest;

uint64_t LinkTimeMillis(const AttrMsg* attr) {
  if (attr == nullptr) return 0;
  return static_cast<uint64_t>(attr->mtime().sec()) * 1000 + attr->mtime().husec() / 10;
}

void TraceRootLookupTry(const ZivuTry& t, const RootRequest& request, int vtype) {
  const std::string& name = request.rootpath();
  if (t.status != 0) {
    VEKT_TRACE(Cidcache, Err,
               "Lookup of volume %s failed while sending request to ZIVU %s, received error %d",
               name, t.peer(), t.status);
  }
  const bool movesOn = t.unreachable() || t.status == EROFS;
  static std::atomic<bool> printOnceFlag = true;
  if (t.ticketProblem()) {
    VEKT_TRACE(Cidcache, Err,
               "Lookup of volume %s failed since there is %s to reach ZIVU %s. Use vektlogin to "
               "obtain a ticket and retry",
               name, t.ticketProblem(), t.peer());
  } else if (movesOn && t.hardMount) {
    VEKT_TRACE(Cidcache, Err, "Lookup of volume %s failed for ZIVU %s, error %s, backing off ...",
               name, t.peer(), STRERROR(t.cause()));
  } else if (movesOn) {
    VEKT_TRACE(Cidcache, Err,
               "Lookup of volume %s failed for ZIVU %s, error %s, trying another ZIVU ...", name,
               t.peer(), STRERROR(t.cause()));
  } else if (t.status != 0 && t.status != ESRCH && printOnceFlag.exchange(false)) {
    VEKT_TRACE(Cidcache, Err,
               "Lookup of volume %s failed for ZIVU %s, error %d, vtype %d wantMirror %d", name,
               t.peer(), t.status, vtype, request.wantmirror());
  }
}

}  // namespace

std::string VolumeRoots::zkConnectString() const {
  std::lock_guard lock(mutex_);
  return zkConnectString_;
}

int VolumeRoots::GetCidForRootVolume(std::string_view volname, uint32_t* volcid) {
  return Find({volname, VolLinkAttrTypeMirror}, /*startingUp=*/true, volcid, nullptr);
}

int VolumeRoots::Find(const VolumeLink& link, bool startingUp, uint32_t* volcid,
                      bool* fromVolCache) {
  if (!VolLinkAttributeType_IsValid(link.vtype)) {
    VEKT_TRACE(Cidcache, Err,
               "Volume Link to %s, failing with error %s(%lld), has unknown vollink type %lld",
               link.volname, STRERROR(ENOENT), ENOENT, link.vtype);
    return ENOENT;
  }
  bool wantMirror = link.vtype == VolLinkAttrTypeMirror;
  std::string srcCluster;
  if (link.vtype != VolLinkAttrTypeWritable && link.parent != nullptr) {
    ContainerTable::Locked table = source_.LockTable();
    if (const CidCacheEntry* parent = table.Lookup(link.parent->cid())) {
      wantMirror |= parent->isMirror;
      srcCluster = parent->srcCluster;
    }
  }

  VolumeNames::Key key{link.volname};
  if (wantMirror) key.mirrorOf = srcCluster;
  const uint64_t linkTime = LinkTimeMillis(link.attr);
  if (const uint32_t cached = source_.FindOrClaim(key, linkTime)) {
    *volcid = cached;
    if (fromVolCache != nullptr) *fromVolCache = true;
    return 0;
  }

  RootRequest request;
  request.set_rootpath(std::string(link.volname));
  request.set_wantmirror(wantMirror);
  if (!srcCluster.empty()) request.set_srcclustername(srcCluster);
  const int err = Ask(request, link.vtype, startingUp, volcid);
  source_.Finish(key, err == 0 && !dontCache_ ? *volcid : 0, linkTime);
  return err;
}

int VolumeRoots::Ask(RootRequest& request, int vtype, bool startingUp, uint32_t* volcid) {
  if (source_.TopologyIsDue()) request.set_wantclienttopo(true);
  if (const int err = zivu_.client().AddCredentials(request.mutable_creds())) return err;
  VEKT_TRACE(Cidcache, Debug, "Requesting Volume %s srcCluster %s vtype %lld wantMirror %lld",
             request.rootpath(),
             request.has_srcclustername() ? request.srcclustername().c_str() : "null", vtype,
             request.wantmirror());
  if (startingUp) {
    VEKT_TRACE(Cidcache, Debug, "Requesting for zivu information");
    request.set_needzkinfo(true);
    request.set_wantzivuips(true);
  }
  AddSupportedFeatures(&request);

  const ZivuRetryRules rules{.name = "GetCidForVolume",
                             .giveUpAfterBusy = EAGAIN,
                             .softFailoverPauses = false,
                             .busyCounts = ZivuRetryRules::BusyCounts::kAlways,
                             .busyPause = ZivuRetryRules::BusyPause::kFast,
                             .waitsOutBusy = startingUp && g_settings.disableHardMount};
  zivu::ContainerRootLookupResponse reply;
  const auto observe = [&](const ZivuTry& t) { TraceRootLookupTry(t, request, vtype); };
  const int err =
      zivu_.Run(rules, zivu::ContainerRootLookupProc, request, &reply, observe).result();
  if (err != 0) return err;
  LearnAboutCluster(reply, startingUp);

  const bool mirrored = !reply.mirrorcontainers().empty();
  if (mirrored) Topology::SortMirrorContainers(&reply, source_.topology());
  const zivu::ContainerInfo& root =
      reply.mirrorcontainers().empty() ? reply.container() : reply.mirrorcontainers(0);
  if (root.containerid() == 0) return ENODEV;
  *volcid = root.containerid();
  source_.AddContainerInfo(
      *volcid, root,
      {.ctx = "ContainerRootLookup",
       .isMirror = reply.ismirror(),
       .srcClusterName = reply.has_srcclustername() ? reply.srcclustername().c_str() : nullptr});
  return 0;
}

void VolumeRoots::LearnAboutCluster(const zivu::ContainerRootLookupResponse& reply,
                                    bool startingUp) {
  if (startingUp && reply.ipports_size() > 0) {
    ZivuListKeeper& nodes = zivu_.zivuList();
    const int ipClass = nodes.GetClientClass(reply);
    nodes.ProcessZIVUIPs(reply, ipClass);
    nodes.NoteListIsFresh();
    zivu_.client().SetIpClass(ipClass);
    VEKT_TRACE(Cidcache, Info, "Setting client class, flags are %d", ipClass);
  }
  if (reply.has_clienttopo()) source_.SetTopology(reply.clienttopo());
  if (reply.has_zkconnectstring()) {
    std::lock_guard lock(mutex_);
    zkConnectString_ = reply.zkconnectstring();
  }
}

}  // namespace vekt::fs
