// After a try that succeeded, a server that said of some row that it does not hold the container
// is avoided from now on: the get and the put note it once per try, and the call still succeeds.
#pragma once

#include <cstdint>

#include "cluster/call/call.h"

namespace vekt::fs {

class ClientCore;

// The server of `attempt`, asked for the master or for any copy as the try was.
void NoteNotOnNode(ClientCore& core, uint32_t cid, const CallTry& attempt);

}  // namespace vekt::fs
