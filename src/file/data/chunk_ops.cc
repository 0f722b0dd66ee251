/*
 * Turns the operands of each chunk request into a protobuf message and the server's reply into the
 * caller's results. Fill and Trace only read the operation, while Apply takes the error and the
 * reply and writes through the pointers that the operation carries. What a reply tells about
 * containers and snapshots goes into the CidCache on the way. On an error the caller's outputs
 * stay as they were, and the error comes back as a positive number.
 */
#include "file/data/chunk_ops.h"

#include <algorithm>
#include <string>

#include "cluster/client_core.h"
#include "cluster/containers/cid_cache.h"
#include "file/data/data_errors.h"
#include "file/inode/inode.h"

namespace vekt::fs {

namespace {

// Serves the traces only. Without an inode the fid stands in for the name, so cid 2049, cinum 16
// and uniq 131 give "2049.16.131".
std::string NameOf(const Inode* inode, const Fid& fid) {
  if (inode != nullptr) return inode->name();
  return std::to_string(fid.cid) + "." + std::to_string(fid.cinum) + "." + std::to_string(fid.uniq);
}

}  // namespace

// A given inode wins over `primary`, which is read only when the inode is null.
Fid FetchFidsOp::Target() const { return inode != nullptr ? inode->primaryFid() : primary; }

void FetchFidsOp::Fill(Request& request) const {
  Target().CopyTo(request.mutable_primaryfid());
  request.set_chunkindex(chunkIndex);
  request.set_nchunks(fids->size());
}

void FetchFidsOp::Trace(TraceAs as) const {
  VEKT_CALL_TRACE(as, "GetFidMapProc PrimaryFid %llu.%llu.%llu chkIdx %lu nchunks %d name %s",
                  VEKT_FID(Target()), chunkIndex, fids->size(), NameOf(inode, Target()));
}

int FetchFidsOp::Apply(int err, const Reply& reply, CidCache& containers) const {
  const std::string name = NameOf(inode, Target());
  if (err != 0) {
    VEKT_TRACE(Client, Err,
               "Getfidmap failed for file %s, rpc error %s(%lld) for fid %llu.%llu.%llu", name,
               STRERROR(err), err, VEKT_FID(Target()));
    return PositiveError(err);
  }
  if (reply.has_eof()) {
    VEKT_TRACE(Client, Debug, "GetFidMap: File %s, eof: %lld", name, reply.eof());
    if (eof != nullptr) *eof = reply.eof();
  }
  VEKT_TRACE(Client, Debug, "GetFidMap: File %s, numfids %lld", name, reply.fid_size());
  *fids = fids->first(std::min<size_t>(fids->size(), reply.fid_size()));
  // The span now has the smaller of the two counts, so neither the caller's array nor the reply is
  // overrun. If 8 were wanted and 3 came, 3 remain, and entry i belongs to chunk chunkIndex + i.
  // The slots after the cut are not written.
  for (size_t i = 0; i < fids->size(); ++i) {
    (*fids)[i] = reply.fid(i);
    VEKT_TRACE(Client, Debug, "GetFidMap: %lld FETCHFID: %llu.%llu.%llu for chunk %lld", i,
               VEKT_FID(reply.fid(i)), chunkIndex + i);
  }
  // These are recorded even if the reply held no fids at all.
  for (const SnapMapEntry& entry : reply.snapmap()) {
    VEKT_TRACE(Client, Debug, "FetchFidsForChunks()::AddSnapMapEntry()");
    containers.AddSnapMapEntry(entry.snapcid(), entry.rwcid());
  }
  return 0;
}

Fid AllocateFidOp::Target() const { return inode->primaryFid(); }

void AllocateFidOp::Fill(Request& request) const {
  VEKT_TRACE(Client, Debug, ">AllocateFid: File %s, primaryFid %llu.%llu.%llu, cIdx %llu",
             inode->name(), VEKT_FID(Target()), chunkIndex);
  Target().CopyTo(request.mutable_primaryfid());
  request.set_chunkindex(chunkIndex);
  request.set_iptype(core->getIPType());
  request.set_ipv6support(true);
  request.set_checkpermsforowner(!core->isFuseClient());
  request.set_evenlyspreaddata(g_settings.confEvenlySpreadData);
}

void AllocateFidOp::Trace(TraceAs as) const {
  VEKT_CALL_TRACE(as, "AllocateFidProc primaryFid %llu.%llu.%llu chunkidx %lu name %s",
                  VEKT_FID(Target()), chunkIndex, inode->name());
}

int AllocateFidOp::Apply(int err, const Reply& reply, CidCache& containers) const {
  // A success whose fid has container 0 counts as a failure, and must be caught before *newFid is
  // overwritten.
  if (err == 0 && reply.fid().cid() == 0) err = EIO;
  if (err != 0) {
    VEKT_TRACE(Client, Err,
               "AllocateFid failed, File %s, error %s(%lld), primaryFid %lld.%lld.%lld",
               inode->name(), STRERROR(err), err, VEKT_FID(Target()));
    return PositiveError(err);
  }
  *newFid = reply.fid();
  VEKT_TRACE(Client, Debug, "AllocateFid File %s, resp.fid() %llu.%llu.%llu", inode->name(),
             VEKT_FID(*newFid));
  // Filed under the new fid's container, so this has to follow the assignment to *newFid.
  if (reply.has_cinfo()) {
    containers.AddContainerInfo(newFid->cid, reply.cinfo(), {.ctx = "AllocateFid"});
  }
  return 0;
}

void ImportFileChunkOp::Fill(Request& request) const {
  primary.CopyTo(request.mutable_primaryfid());
  request.set_chunkindex(chunkIndex);
  chunk.CopyTo(request.mutable_chunkfid());
  request.set_ipv6support(true);
}

void ImportFileChunkOp::Trace(TraceAs as) const {
  VEKT_CALL_TRACE(
      as, "Send ImportFileProc: for pfid %llu.%llu.%llu chunkFid %llu.%llu.%llu chunkIdx %d",
      VEKT_FID(primary), VEKT_FID(chunk), chunkIndex);
}

// Nothing is taken from the reply, although its type has room for a fid and container details.
int ImportFileChunkOp::Apply(int err, const Reply&) const { return PositiveError(err); }

}  // namespace vekt::fs
