// Every client that has been handed out, and the sweep for those nobody uses. Thread-safe.
#pragma once

#include <functional>

#include "cluster/fid.h"
#include "vekt/export.h"

namespace vekt::fs {

class FCClusterConfEntry;
class VekClient;
struct ClientOptions;

// Counts one more connection to the entry's shared client, making that first if there is none; with
// `newInstance`, to a new client of its own. Null, with the errno in `*retErr`, on failure. Blocks.
VekClient* GetClient(FCClusterConfEntry* cce, bool newInstance, int* retErr, int numRpcThreads);

// For a caller that brings the ZIVU addresses and settings itself, as the Java client does: counts
// one more connection to the entry's shared client, or else makes one from `options`, which the
// entry then holds. Without an entry the new client is listed but no entry names it. `*made` tells
// whether this call made the client (and so took `options.authority`). Null, with the errno in
// `*retErr`, on failure. Blocks.
VekClient* GetClient(const ClientOptions& options, FCClusterConfEntry* cce, int* retErr,
                     bool* made);

// The same for the entry's key-value store client, which the entry holds beside its ordinary one;
// one made here walks its paths from `storeRoot` from the start. Only when no other caller made
// one first does `describe` run, under the creation lock: it fills the options or answers the
// error for which nothing is made. Every client handed out counts one connection, for
// ReleaseKvClient to end. Blocks.
VekClient* GetKvClient(FCClusterConfEntry& cce, Fid storeRoot,
                       const std::function<int(ClientOptions*)>& describe, int* retErr, bool* made);
// The entry's key-value store client with one more connection, or null if it has none.
VekClient* ShareKvClient(FCClusterConfEntry& cce);

// Ends one connection to a key-value store client. The last one unlists it and clears the entry
// that names it, so that nobody is handed it again, and destroys it. Blocks.
void ReleaseKvClient(VekClient* client);

// Ends one connection; the caller may not use the client afterwards. If the sweep runs, the client
// is not handed out again. First sends every row that the client's tables hold buffered and
// waits for them (ClientPutBuffers::FlushOpenBuffers), for the process may exit next. The last
// connection to a client that no entry holds, and so nobody can be handed again, destroys it,
// unless a file of it is still open: then it stays until the process ends.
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
