/*
 * Walks a byte range piece by piece and sends a file server one advice request for each, waiting
 * for each before starting the next. AdvicePlan cuts the range, the fid lookup turns a file offset
 * into the fid to address, and a server of that fid's container gets the request. An error before
 * the server search ends the operation, while one in the search, the sending or the reply costs
 * only its own piece and is just traced.
 */
#include "file/async/async_file_advice.h"

#include <cerrno>

#include "cluster/call/fsrv_comms.h"
#include "file/async/async_chunk_fids.h"
#include "file/data/chunk_fids.h"
#include "file/data/file_advice.h"
#include "file/inode/inode.h"
#include "proto/fileserver.pb.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::fs {

Async AsyncFileAdvice::AdviseFile(const Inode& inode, AdviseFileType type, uint64_t startOff,
                                  uint64_t length, bool adviseFid, const std::string* accessToken,
                                  uint64_t tokenExpiryTime, const CredentialsMsg* creds) {
  if (!AdviseFileType_IsValid(type)) co_return EINVAL;
  CredentialsMsg credentials;
  // Filled once into the coroutine's own frame, so the fid lookups and the copies in all requests
  // name the same user.
  if (const int err = co_await FsrvComms::AddCredentials(core_, creds, &credentials); err != 0) {
    VEKT_TRACE(Client, Err, "AdviseFile: AddCreds error %s(%lld)", STRERROR(err), err);
    co_return err;
  }
  AdvicePlan plan(inode, startOff, length, adviseFid);
  ChunkPiece piece;
  uint64_t fileOff = 0;
  while (plan.Next(&piece, &fileOff)) {
    // `fileOff` serves to find the chunk; the request itself carries `piece.offset`.
    FidLookup lookup = ChunkFids::LookupFor(inode, fileOff);
    if (adviseFid) {
      lookup.fid = inode.primaryFid();
    } else if (const int err = co_await fids_.GetFidForOffsetAsync(&lookup, &credentials);
               err != 0) {
      VEKT_TRACE(Client, Debug,
                 "AdviseFile: GetFidmap failed for file %s at off %lld len %lld error %lld",
                 inode.name(), fileOff, piece.length, err);
      co_return err;
    }
    // End of file stops the whole plan with result 0, whereas a zero cid below skips just this
    // piece.
    if (lookup.eof) break;
    if (lookup.fid.cid == 0) continue;  // No chunk stored here.
    VEKT_TRACE(
        Client, Debug,
        "AdviseFile: file %s off %lld len %lld req sent for fid %llu.%llu.%llu off %lld len %lld",
        inode.name(), fileOff, piece.length, VEKT_FID(lookup.fid), piece.offset, piece.length);
    // A message of its own for each piece: nothing of the last one's goes along.
    AdviseFileRequest request;
    request.set_type(type);
    *request.mutable_creds() = credentials;
    lookup.fid.CopyTo(request.mutable_fid());
    request.set_offset(piece.offset);
    request.set_count(piece.length);
    // The expiry time goes out only together with a token; without one both fields stay unset.
    if (accessToken != nullptr) {
      request.set_tieredtokenexpirytime(tokenExpiryTime);
      request.set_tieredaccesstoken(*accessToken);
    }
    CallTry attempt = {.proc = VEKT_FS_PROC(AdviseFileProc)};
    // The container lookup may wait for ZIVU: it runs on the file's queue, which can wait.
    co_await OnQueue(lookup.fid);
    if (co_await FsrvComms::GetBinding(core_, lookup.fid, Access::kRead, &attempt) != 0) {
      VEKT_TRACE(Client, Debug, "AdviseFile: Failed for file %s, no server found for cid %llu",
                 inode.name(), lookup.fid.cid);
      continue;
    }
    AdviseFileResponse reply;
    int err = co_await FsrvComms::SendRequestToServer(core_, attempt, &request, &reply, {});
    // The reply's status counts only if the call itself succeeded, so a transport error is never
    // overwritten.
    if (err == 0) err = reply.status();
    if (err != 0) {
      VEKT_TRACE(
          Client, Debug,
          "AdviseFile: Failed for file %s, error %s(%lld), fid %llu.%llu.%llu off %lld len %lld",
          inode.name(), STRERROR(err), err, VEKT_FID(lookup.fid), piece.offset, piece.length);
    }
  }
  co_return 0;
}

}  // namespace vekt::fs
