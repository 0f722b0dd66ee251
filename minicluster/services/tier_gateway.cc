// A tiering gateway: the file transfer jobs of the volumes it serves, which advance one step at
// each status poll, the check of which VCDs it still holds, and the stripe manager's stripes.
// It serves a volume whose tier names its node id; for any other it answers as a gateway that
// was not assigned the volume.
#include <algorithm>

#include "minicluster/model/catalog.h"
#include "minicluster/model/inodes.h"
#include "minicluster/services/services.h"
#include "minicluster/store/keys.h"
#include "proto/ferrygateway.pb.h"

namespace vekt::fs::minicluster {
namespace {

using namespace ferrygateway;  // NOLINT: this file is all about its messages.

// Schedule counts fids in chunks of this size when a file's own chunksize is 0.
constexpr uint64_t kBlockBytes = 8192;

// Fills *volume as soon as the record is found to have a gateway, before the node is compared, so
// it may be set even when the answer is false. Callers read it only after true.
bool ServesVolume(const Call& call, uint32_t volumeId, VolumeRecord* volume) {
  const std::optional<VolumeRecord> found =
      call.txn.Find<VolumeRecord>(KeyIn(Table::kVolume, volumeId));
  if (!found || !found->has_tier() || !found->tier().has_gateway()) return false;
  *volume = *found;
  // With an empty node name no node record is loaded, and any volume that has a gateway counts as
  // served.
  const uint64_t self =
      call.invocation.node.empty() ? 0 : LoadNode(call.txn, call.invocation.node).id();
  return call.invocation.node.empty() ||
         static_cast<uint64_t>(found->tier().gateway().gatewayid()) == self;
}

std::vector<TransferJobRecord> AllJobs(const Txn& txn) {
  return txn.LoadAll<TransferJobRecord>(KeyIn(Table::kTransfer));
}

// The key is the job's uniq, so saving a job again replaces its earlier state.
void Save(Txn& txn, const TransferJobRecord& job) {
  txn.Save(KeyIn(Table::kTransfer, job.uniq()), job);
}

// These are the states Advance can still move on from. Schedule uses them to find a transfer
// already under way, and an abort is accepted only in one of them.
bool Active(const TransferJobRecord& job) {
  return job.state() == FILE_QUEUED || job.state() == FILE_TRANSFER_IN_PROGRESS ||
         job.state() == FILE_ABORT_IN_PROGRESS;
}

// Copies the stored state and opcode straight into the reply's enums. Of the ftid it builds,
// JobFor looks only at uniq when the client sends it back.
void Describe(const TransferJobRecord& job, FileTransferResponse& reply) {
  reply.set_transferstatus(static_cast<FileTransferStatus>(job.state()));
  reply.set_opcode(static_cast<FidTransferOp>(job.opcode()));
  FileTransferId& ftid = *reply.mutable_ftid();
  ftid.add_shahash(job.file().cid());
  // The second hash word holds cinum in its high half and uniq in its low half: cinum 40 and uniq
  // 7 give 0x2800000007. The widening to 64 bits must come before the shift.
  ftid.add_shahash((uint64_t{job.file().cinum()} << 32) | job.file().uniq());
  ftid.set_uniq(job.uniq());
  FileTransferStats& stats = *reply.mutable_stats();
  stats.set_totalfids(job.totalfids());
  stats.set_completedfids(job.completedfids());
  stats.set_failedfids(0);
}

// A queued job starts, one that runs finishes one more fid, and one being aborted ends aborted.
void Advance(TransferJobRecord& job) {
  if (job.state() == FILE_QUEUED) {
    job.set_state(FILE_TRANSFER_IN_PROGRESS);
  } else if (job.state() == FILE_TRANSFER_IN_PROGRESS) {
    // A queued job of 3 fids needs four polls: the first starts it, the next three raise the count
    // to 3, and the last of these also sets success. Later polls match no branch and change
    // nothing.
    job.set_completedfids(job.completedfids() + 1);
    if (job.completedfids() >= job.totalfids()) job.set_state(FILE_TRANSFER_SUCCESS);
  } else if (job.state() == FILE_ABORT_IN_PROGRESS) {
    job.set_state(FILE_TRANSFER_ABORTED);
  }
}

// An ftid selects exactly the job with that uniq, and no match gives nullopt. Without one, the
// last job that AllJobs yields for the primary fid wins, finished or not.
std::optional<TransferJobRecord> JobFor(const Txn& txn, const FileTransferRequest& request) {
  std::optional<TransferJobRecord> latest;
  for (const TransferJobRecord& job : AllJobs(txn)) {
    if (request.has_ftid()) {
      if (job.uniq() == request.ftid().uniq()) return job;
    } else if (SameObject(job.file(), request.primaryfid())) {
      latest = job;
    }
  }
  return latest;
}

void Schedule(Call& call, const FileTransferRequest& request, uint32_t volume,
              FileTransferResponse& reply) {
  // A refusal while loading the inode becomes null, so that the client gets FILE_NOT_FOUND in the
  // reply and not a failed call.
  const std::shared_ptr<const Inode> file = [&]() -> std::shared_ptr<const Inode> {
    try {
      return SharedInode(call.txn, request.primaryfid());
    } catch (const Refusal&) {
      return nullptr;
    }
  }();
  if (file == nullptr || file->attr().type() != FTRegular) {
    return reply.set_transferstatus(FILE_NOT_FOUND);
  }
  if (!IsSuperuser(call.caller) && !ActsAsOwner(call.caller, *file)) {
    return reply.set_transferstatus(FILE_PERMISSION_DENIED);
  }
  // An empty file would round to a job of 0 fids, so it is turned away before the job is built.
  if (file->attr().size() == 0) return reply.set_transferstatus(FILE_EMPTY);
  const std::vector<TransferJobRecord> jobs = AllJobs(call.txn);
  for (const TransferJobRecord& job : jobs) {
    // A file has one active job at a time. A second request, even with the other opcode, gets the
    // running job's ftid and counts. Describe comes first because the status it sets, which may be
    // queued or aborting, is then replaced by in progress.
    if (Active(job) && SameObject(job.file(), request.primaryfid())) {
      Describe(job, reply);
      return reply.set_transferstatus(FILE_TRANSFER_IN_PROGRESS);
    }
  }
  TransferJobRecord job;
  // Numbers start at 1 and go one above the last job loaded, which relies on AllJobs yielding jobs
  // in ascending order of uniq.
  job.set_uniq(jobs.empty() ? 1 : jobs.back().uniq() + 1);
  *job.mutable_file() = request.primaryfid();
  job.set_volume(volume);
  job.set_opcode(request.opcode());
  job.set_state(FILE_QUEUED);
  const uint64_t chunk = file->attr().chunksize() > 0 ? file->attr().chunksize() : kBlockBytes;
  // Rounds up, so a partial last chunk counts as a fid: 20000 bytes in chunks of 8192 give (20000
  // + 8191) / 8192 = 3.
  job.set_totalfids(static_cast<int32_t>((file->attr().size() + chunk - 1) / chunk));
  // FileTransfer compares this uid with the caller's before it lets anyone but a superuser poll or
  // abort the job.
  job.set_owner(call.caller.uid());
  Save(call.txn, job);
  Describe(job, reply);
}

// OFFLOAD and RECALL create a job through Schedule; ABORT and STATUS act on one that exists.
// Expected failures are reported in transferstatus, while an opcode outside these four is refused
// with EINVAL.
void FileTransfer(Call& call, const FileTransferRequest& request, FileTransferResponse& reply) {
  reply.set_filepath(request.filepath());
  VolumeRecord volume;
  if (!ServesVolume(call, request.volid(), &volume)) {
    return reply.set_transferstatus(FILE_VOL_NOT_ASSIGNED);
  }
  if (request.opcode() == OFFLOAD || request.opcode() == RECALL) {
    return Schedule(call, request, request.volid(), reply);
  }
  std::optional<TransferJobRecord> job = JobFor(call.txn, request);
  // Only request.volid() was checked against this gateway, so a job of another volume is answered
  // as if it did not exist.
  if (!job || job->volume() != request.volid()) {
    return reply.set_transferstatus(FILE_JOB_NOT_AVAILABLE);
  }
  if (!IsSuperuser(call.caller) && job->owner() != call.caller.uid()) {
    return reply.set_transferstatus(FILE_PERMISSION_DENIED);
  }
  if (request.opcode() == ABORT) {
    if (!Active(*job)) return reply.set_transferstatus(FILE_JOB_NOT_AVAILABLE);
    // Aborting only marks the job. The next status poll takes it to FILE_TRANSFER_ABORTED through
    // Advance.
    job->set_state(FILE_ABORT_IN_PROGRESS);
  } else if (request.opcode() == STATUS) {
    // Polling is what drives a job, so a status request also writes and needs update access.
    Advance(*job);
  } else {
    Require(false, EINVAL);
  }
  Save(call.txn, *job);
  Describe(*job, reply);
}

bool SameVcd(const LocalVcdidMsg& a, const LocalVcdidMsg& b) {
  return a.cycleid() == b.cycleid() && a.seqnum() == b.seqnum() && a.localext() == b.localext();
}

// The answers are positional: ispresent gets one entry for each requested VCD, in request order.
// An unserved volume is refused with ENODEV.
void IsVcdPresent(Call& call, const IsVcdPresentRequest& request, IsVcdPresentResponse& reply) {
  VolumeRecord volume;
  Require(ServesVolume(call, static_cast<uint32_t>(request.volumeid()), &volume), ENODEV);
  const auto& held = volume.tier().gatewayvcds();
  for (const LocalVcdidMsg& vcd : request.lvcdids()) {
    reply.add_ispresent(std::ranges::any_of(held, [&](const auto& h) { return SameVcd(h, vcd); }));
  }
}

void AllocStripe(Call& call, const CGAllocStripeRequest& request, CGAllocStripeResponse& reply) {
  Require(request.containergroupid() != 0 && request.numstripes() > 0, EINVAL);
  const std::string group = KeyIn(Table::kStripe, request.containergroupid());
  // Numbering goes on above the highest cinum stored for the group: with stripes 1, 2 and 5, a
  // request for two gets 6 and 7, and the gap at 3 and 4 stays. An empty group starts at 1.
  uint32_t next = 1;
  for (const FidMsg& stripe : call.txn.LoadAll<FidMsg>(group)) {
    next = std::max(next, stripe.cinum() + 1);
  }
  for (uint32_t i = 0; i < request.numstripes(); ++i) {
    FidMsg& stripe = *reply.add_stripeids();
    stripe.set_cid(request.containergroupid());
    stripe.set_cinum(next + i);
    stripe.set_uniq(1);
    call.txn.Save(KeyIn(Table::kStripe, stripe.cid(), stripe.cinum()), stripe);
  }
}

// Each stripe must name the request's container group, or the call is refused with EINVAL; one
// that is not stored gives ENOENT.
void DeleteStripe(Call& call, const CGDeleteStripeRequest& request, CGDeleteStripeResponse&) {
  for (const FidMsg& stripe : request.stripeids()) {
    Require(stripe.cid() == request.containergroupid(), EINVAL);
    Require(call.txn.Erase(KeyIn(Table::kStripe, stripe.cid(), stripe.cinum())), ENOENT);
  }
}

}  // namespace

void AddTierGatewayProcedures(Program& program) {
  program.Add(FileTransferProc, Access::kUpdate, FileTransfer);
  program.Add(IsVcdPresentProc, Access::kRead, IsVcdPresent);
  program.Add(CGAllocStripeProc, Access::kUpdate, AllocStripe);
  program.Add(CGDeleteStripeProc, Access::kUpdate, DeleteStripe);
}

}  // namespace vekt::fs::minicluster
