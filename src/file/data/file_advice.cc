/*
 * Turns advice on a file's range into one request per piece and sends each to a server of the fid
 * that stores it. AdvicePlan clips the range and cuts it, AdviseFile finds each piece's fid, and
 * SendPiece does the exchange. Errors of single pieces are traced and dropped, whereas
 * AdviseFidForRanges, which sends a ready-made request, returns its error.
 */
#include "file/data/file_advice.h"

#include <algorithm>
#include <cerrno>

#include "cluster/client_core.h"
#include "cluster/containers/cid_cache.h"
#include "file/data/chunk_fids.h"
#include "file/inode/inode.h"
#include "proto/fileserver.pb.h"
#include "rpc/binding/binding.h"

namespace vekt::fs {

AdvicePlan::AdvicePlan(const Inode& inode, uint64_t startOff, uint64_t length, bool adviseFid)
    : layout_{.chunkSize = adviseFid ? 0 : inode.chunkSize(), .dataInPrimaryFid = true} {
  // A start past the end is pulled back to it and leaves nothing to send. With 256 MiB chunks, the
  // first 300 MiB of a longer file go out as 64 KiB, 256 MiB less 64 KiB, and 44 MiB.
  const uint64_t size = inode.fileSize();
  off_ = std::min(startOff, size);
  left_ = size - off_;
  if (length != 0) left_ = std::min(left_, length);
}

int FileAdvice::AdviseFile(const Inode& inode, AdviseFileType type, uint64_t startOff,
                           uint64_t length, bool adviseFid, const std::string* accessToken,
                           uint64_t tokenExpiryTime) {
  if (!AdviseFileType_IsValid(type)) return EINVAL;
  AdviseFileRequest request;
  request.set_type(type);
  if (const int err = core_.AddCredentials(request.mutable_creds())) return err;
  if (accessToken != nullptr) {
    request.set_tieredtokenexpirytime(tokenExpiryTime);
    request.set_tieredaccesstoken(*accessToken);
  }

  AdvicePlan plan(inode, startOff, length, adviseFid);
  ChunkPiece piece;
  // From here on startOff is the file offset of the current piece.
  while (plan.Next(&piece, &startOff)) {
    FidLookup lookup = ChunkFids::LookupFor(inode, startOff);
    if (adviseFid) {
      lookup.fid = inode.primaryFid();
    } else if (const int err = chunks_.GetFidForOffset(lookup)) {
      // Pieces sent so far stand, and the caller still gets 0.
      VEKT_TRACE(Client, Debug,
                 "AdviseFile: GetFidmap failed for file %s at off %lld len %lld error %lld",
                 inode.name(), startOff, piece.length, err);
      break;
    }
    // No chunk follows the last, so the loop ends; a hole has no server to advise, but later
    // chunks may.
    if (lookup.eof) break;
    if (lookup.fid.cid == 0) continue;
    VEKT_TRACE(
        Client, Debug,
        "AdviseFile: file %s off %lld len %lld req sent for fid %llu.%llu.%llu off %lld len %lld",
        inode.name(), startOff, piece.length, VEKT_FID(lookup.fid), piece.offset, piece.length);
    // The request is reused: only fid, offset and count change, while type, credentials and token
    // stay.
    lookup.fid.CopyTo(request.mutable_fid());
    request.set_offset(piece.offset);
    request.set_count(piece.length);
    SendPiece(inode, request);
  }
  return 0;
}

// Returns nothing, so that a piece that fails does not keep the next from being sent.
void FileAdvice::SendPiece(const Inode& inode, const AdviseFileRequest& request) {
  const Fid fid = request.fid();
  CallTry attempt = {.proc = VEKT_FS_PROC(AdviseFileProc)};
  int err = 0;
  attempt.binding = core_.GetCidCache().GetBinding(fid.cid, false, &attempt.serverId, &err);
  if (attempt.binding == nullptr) {
    VEKT_TRACE(Client, Debug, "AdviseFile: Failed for file %s, no server found for cid %llu",
               inode.name(), fid.cid);
    return;
  }
  AdviseFileResponse reply;
  TryTimer timer;
  timer.Start();
  err = CallLoop::Transmit(attempt, &request, &reply);
  if (const int64_t millis = timer.ProfileMillis(); millis >= 0) {
    VEKT_TRACE(ClntProfileRpc, Debug,
               "Profile: CltRpcDone: server %s name %s took %ld msec for Proc AdviseFile error %d "
               "FID %llu.%llu.%llu off %lld len %lld",
               attempt.binding->GetPeerSockAddr(), inode.name(), millis, err, VEKT_FID(fid),
               request.offset(), request.count());
  }
  // The reply's status counts only once the exchange itself has succeeded.
  if (err == 0) err = reply.status();
  if (err != 0) {
    VEKT_TRACE(
        Client, Debug,
        "AdviseFile: Failed for file %s, error %s(%lld), fid %llu.%llu.%llu off %lld len %lld",
        inode.name(), STRERROR(err), err, VEKT_FID(fid), request.offset(), request.count());
  }
}

int FileAdvice::AdviseFidForRanges(uint32_t rwCid, AdviseFileRequest* req) {
  if (const int err = core_.AddCredentials(req->mutable_creds())) return err;
  VEKT_TRACE(Client, Debug, "AdviseFidForRanges: fid %llu.%llu.%llu, rangeCount %d",
             VEKT_FID(req->fid()), req->ranges_size());
  int serverId = 0, err = 0;
  // The server is chosen by `rwCid`, not by the container of the request's own fid.
  RpcBinding* binding = core_.GetCidCache().GetBinding(rwCid, false, &serverId, &err);
  if (binding == nullptr) {
    VEKT_TRACE(Client, Debug,
               "AdviseFidForRanges: Failed for fid %llu.%llu.%llu, no server found for cid %llu",
               VEKT_FID(req->fid()), rwCid);
    return err;
  }
  AdviseFileResponse reply;
  err = RpcThr::SendRequest(binding, kFileServerProgram, AdviseFileProc, req, &reply);
  if (err == 0) err = reply.status();
  if (err != 0) {
    VEKT_TRACE(Client, Err, "AdviseFidForRanges: Failed for fid %llu.%llu.%llu with error %d",
               VEKT_FID(req->fid()), err);
  }
  return err;
}

}  // namespace vekt::fs
