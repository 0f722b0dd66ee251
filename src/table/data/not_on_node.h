// After a try that succeeded, a server that said of some row that it does not hold the container
// is avoided from now on: the get and the put note it once per try, and the call still succeeds.
#pragma once

#include <cstdint>

#include "cluster/call/call.h"

namespace vekt::fs {

class ClientCore;

// Whether the try of an operation with `access` went to the container's master. The driver reads
// a snapshot's or a mirror's copies; any other container's master answers.
bool AskedMaster(ClientCore& core, Access access, uint32_t cid);

void NoteNotOnNode(ClientCore& core, uint32_t cid, const CallTry& attempt, bool isUpdate);

}  // namespace vekt::fs
