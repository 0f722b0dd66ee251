// Producer ids, and whether a table lies in a snapshot.
#include <cerrno>
#include <cstdint>
#include <string>

#include "client/vek_client.h"
#include "cluster/call/call.h"
#include "cluster/call/proc.h"
#include "cluster/containers/cid_cache.h"
#include "file/inode/inode.h"
#include "proto/runnelserver.pb.h"
#include "stream/service/stream_service.h"
#include "table/call/op_base.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Sent to a live master only, every reply status left to the reply policy.
struct InitPidOp : HandsReplyBack<InitPidOp> {
  using Request = InitPIDRequest;
  using Reply = InitPIDResponse;
  static constexpr Access kAccess = Access::kUpdateReadOnCopy;
  static constexpr Proc kProc = {kStreamProgram, InitPIDProc, "InitPIDProc"};

  Fid tablet;
  const Request* request;
  Reply* out;

  Fid Target() const { return tablet; }
  void Fill(Request& sent) const { sent = *request; }
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "InitPIDProc tablet %u.%u.%u", VEKT_FID(tablet));
  }
};

}  // namespace

int StreamService::InitProducerID(Inode& table, InitPIDRequest* req, InitPIDResponse* resp) {
  // The tablet comes from the request, not from a lookup by key, so the caller must fill in
  // tabletfid first. If it is unset, mutable_tabletfid creates an empty one and the call is
  // addressed to whatever Fid that converts to.
  const Fid tablet(*req->mutable_tabletfid());
  const int err = client_.calls().Run(InitPidOp{.tablet = tablet, .request = req, .out = resp});
  if (err != 0) {
    // The table serves only this trace: its name is fetched on failure alone.
    const std::string name = table.name();
    VEKT_TRACE(Client, Err, "InitProducerID failed for table %s, error = %s, fid %llu.%llu.%llu",
               name.c_str(), STRERROR(err), VEKT_FID(tablet));
  }
  // No cached tablet is dropped here, even for ESTALE or ERANGE, unlike in the consumers'
  // requests.
  return err;
}

bool StreamService::VerifySnapshotInode(Inode& table) {
  // Judged by the container id of the table's primary fid alone.
  return client_.GetCidCache().IsSnapOrMirror(table.primaryFid().cid);
}

}  // namespace vekt::fs
