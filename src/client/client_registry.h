// Every client that has been handed out, and the sweep for those nobody uses. Thread-safe.
#pragma once

#include "vekt/export.h"

namespace vekt::fs {

class FCClusterConfEntry;
class VekClient;

// Counts one more connection to the entry's shared client, making that first if there is none; with
// `newInstance`, to a new client of its own. Null, with the errno in `*retErr`, on failure. Blocks.
VekClient* GetClient(FCClusterConfEntry* cce, bool newInstance, int* retErr, int numRpcThreads);

// Ends one connection; the caller may not use the client afterwards. If the sweep runs, the client
// is not handed out again.
VEKT_EXPORT void ReleaseClient(VekClient* client);

// These two return 0, or -1 for null.

// Lists a client that was made elsewhere. It may be swept unless it counts a connection.
VEKT_EXPORT int AddClient(VekClient* client);
// Destroys a listed client that nobody else uses.
VEKT_EXPORT int RemoveAndPurgeClient(VekClient* client);

// Once. Starts the thread that turns a client without connections soft after half an hour, so that
// its retries end, and destroys it after an hour.
[[nodiscard]] int StartStaleClientCleaner(int intervalSeconds);

}  // namespace vekt::fs
