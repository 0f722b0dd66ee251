// What a request to the table service traces in place of the call loop's own lines: that no server
// of its container could be bound, so that nothing was sent, and that a try was slow. The table
// requests name the fid they were bound for.
#pragma once

#include <cstdint>

#include "cluster/call/proc.h"
#include "cluster/fid.h"

namespace vekt::fs {

struct CallTry;

void TraceNoServer(const Proc& proc, const Fid& fid);

// A try that reached the slow-request threshold, `millis` long with the back-off of its reply.
void TraceSlowRequest(const CallTry& attempt, const Fid& fid, int64_t millis);

}  // namespace vekt::fs
