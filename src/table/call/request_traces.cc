/*
 * Writes the two error lines that table requests trace under their fid: one from the procedure
 * alone, since no server was bound, the other from the try, whose binding gives the peer's
 * address.
 */
#include "table/call/request_traces.h"

#include "cluster/call/call.h"
#include "rpc/binding/binding.h"
#include "trace/trace.h"

namespace vekt::fs {

void TraceNoServer(const Proc& proc, const Fid& fid) {
  VEKT_TRACE(Client, Err, "Rpc failed, %lld.%lld, no server found for cid %llu fid %llu.%llu.%llu",
             proc.progId, proc.procId, fid.cid, VEKT_FID(fid));
}

void TraceSlowRequest(const CallTry& attempt, const Fid& fid, int64_t millis) {
  VEKT_TRACE(Client, Err, "req to server %s rpc %d.%d tablet %u.%u.%u took %ld ms",
             attempt.binding->GetPeerSockAddr(), attempt.proc.progId, attempt.proc.procId,
             VEKT_FID(fid), millis);
}

}  // namespace vekt::fs
