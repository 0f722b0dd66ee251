// What an administration request traces when no server of its container could be bound, so that
// nothing was sent.
#pragma once

#include "cluster/call/proc.h"
#include "cluster/fid.h"
#include "trace/trace.h"

namespace vekt::fs {

inline void TraceNoServer(const Proc& proc, const Fid& fid) {
  VEKT_TRACE(Client, Err, "Rpc failed, %lld.%lld, no server found for cid %llu fid %llu.%llu.%llu",
             proc.progId, proc.procId, fid.cid, VEKT_FID(fid));
}

}  // namespace vekt::fs
