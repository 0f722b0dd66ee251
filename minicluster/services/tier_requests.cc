// The file server's tiering requests about containers and files: VCD listings and statistics,
// the start of a container's offload, audit events, purges, and the stripelets of the
// erasure-coded tier. The server keeps no VCDs of its own, so listings are empty.
#include <algorithm>

#include "minicluster/model/catalog.h"
#include "minicluster/model/inodes.h"
#include "minicluster/services/services.h"
#include "minicluster/store/keys.h"

namespace vekt::fs::minicluster {
namespace {

constexpr uint32_t kFirstInode = 32;  // ContainerRecord.nextinode starts here.

bool Exists(const Txn& txn, const FidMsg& fid) {
  return txn.Get(KeyOf(fid, Facet::kInode)).has_value();
}

// The lookup is there to check the container; the empty listing is complete, hence no more pages.
void ListVcds(Call& call, const ContainerVcdListRequest& request, ContainerVcdListResponse& reply) {
  call.Container(request.cid());
  reply.set_hasmore(false);
}

void VcdStats(Call& call, const ContainerVcdStatsRequest& request,
              ContainerVcdStatsResponse& reply) {
  const ContainerRecord container = call.Container(request.cid());
  // Counts the inode numbers handed out, without looking at the inodes themselves: a nextinode of
  // 40 gives 8.
  reply.set_numinumused(static_cast<int32_t>(container.nextinode() - kFirstInode));
  reply.set_totalblks(0);
  reply.set_purgedblks(0);
  reply.set_offloadedblks(0);
}

void InitiateOffload(Call& call, const ContainerInitiateOffloadRequest& request,
                     ContainerInitiateOffloadResponse& reply) {
  call.Container(request.cid());
  // The cookie joins the container id, in the high half, to the low 32 bits of the transaction
  // version: cid 5 at version 9 gives 0x500000009.
  reply.set_cookie((uint64_t{request.cid()} << 32) | (call.txn.version() & 0xffffffffu));
}

// The filelet's container is looked up if the request names one, otherwise the primary file's.
// That lookup is all the handling there is.
void Audit(Call& call, const TieredAuditRequest& request, TieredAuditResponse&) {
  call.Container(request.has_fileletfid() ? request.fileletfid().cid()
                                          : request.primaryfid().cid());
}

// A file of a container that is gone, or of another volume, makes its container stale.
void Purge(Call& call, const TieredDataPurgeRequest& request, TieredDataPurgeResponse& reply) {
  const ContainerRecord rw = call.Container(request.rwcid());
  for (const VcdListForFid& file : request.vcdlists()) {
    const uint32_t cid = file.fid().cid();
    // Find is used here, not call.Container, because a missing container is an answer to report
    // and must not end the request.
    const auto container = call.txn.Find<ContainerRecord>(KeyIn(Table::kContainer, cid));
    if (container && container->volume() == rw.volume()) continue;
    // Several files may share a container, so each cid is added to the list once.
    if (std::ranges::count(reply.stalecontainers(), cid) == 0) reply.add_stalecontainers(cid);
  }
}

// Takes its own copy of the inode, stamps mode and owner on it, saves it and reports its fid. Both
// ways of creating stripelets end here.
void MakeStripelet(Call& call, Inode inode, const SetattrMsg& sattr,
                   CreateStripeletResponse& reply) {
  AttrMsg& attr = *inode.mutable_attr();
  attr.set_mode(sattr.mode());
  attr.set_uid(sattr.uid());
  attr.set_gid(sattr.gid());
  Save(call.txn, inode);
  *reply.add_stripeletfids() = inode.fid();
}

// Serves two kinds of request, which may be combined: a number of stripelets with fids chosen
// here, and a list of fids chosen by the client.
void CreateStripelets(Call& call, const CreateStripeletRequest& request,
                      CreateStripeletResponse& reply) {
  call.Container(request.cid());
  for (uint32_t i = 0; i < request.numstripelets(); ++i) {
    MakeStripelet(call, AllocateInode(call.txn, request.cid(), FTRegular), request.sattr(), reply);
  }
  for (const FidMsg& fid : request.stripeletfids()) {
    // A fid of another container is reported as EEXIST too. The status keeps the first failure
    // only, and the remaining fids are still tried.
    if (fid.cid() != request.cid() || Exists(call.txn, fid)) {
      if (!reply.has_firstfailurestatus()) reply.set_firstfailurestatus(EEXIST);
      continue;
    }
    // AllocateInode supplies a filled-in inode; its fid is then replaced, so that the stripelet is
    // saved under the one the client asked for.
    Inode inode = AllocateInode(call.txn, request.cid(), FTRegular);
    *inode.mutable_fid() = fid;
    MakeStripelet(call, std::move(inode), request.sattr(), reply);
  }
}

void DeleteStripelets(Call& call, const DeleteStripeletRequest& request,
                      DeleteStripeletResponse& reply) {
  // Must precede the next line, which reads the first stripelet.
  Require(!request.stripelets().empty(), EINVAL);
  call.Container(request.stripelets(0).fid().cid());
  for (const StripeletInfo& stripelet : request.stripelets()) {
    // A missing stripelet does not stop the others. The reply lists just the fids destroyed, and
    // the status tells that at least one was absent.
    if (!Exists(call.txn, stripelet.fid())) {
      if (!reply.has_firstfailurestatus()) reply.set_firstfailurestatus(ENOENT);
      continue;
    }
    DestroyInode(call.txn, stripelet.fid());
    *reply.add_stripeletfids() = stripelet.fid();
  }
}

}  // namespace

// Only the statistics are registered for reading; the other six procedures take update access.
void AddTierRequestProcedures(Program& program) {
  program.Add(ContainerVcdListProc, Access::kUpdate, ListVcds);
  program.Add(ContainerVcdStatsProc, Access::kRead, VcdStats);
  program.Add(ContainerInitiateOffloadProc, Access::kUpdate, InitiateOffload);
  program.Add(TieredAuditProc, Access::kUpdate, Audit);
  program.Add(TieredDataPurgeProc, Access::kUpdate, Purge);
  program.Add(CreateStripeletProc, Access::kUpdate, CreateStripelets);
  program.Add(DeleteStripeletProc, Access::kUpdate, DeleteStripelets);
}

}  // namespace vekt::fs::minicluster
