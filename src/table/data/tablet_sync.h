// How far replication has come for a key range of one tablet.
#pragma once

#include "cluster/fid.h"

namespace vekt::fs {

class ClientCore;
struct TableRef;
class TabletBucketReplTimeRequest;
class TabletBucketReplTimeResponse;

// Asks the server of the request's tablet about the key range that the caller has filled in, with
// the caller's credentials. The result is 0; ERANGE or ESTALE straight from the reply, for the
// caller to look the tablet up again; another positive errno; or negative when no server could be
// bound and nothing was sent. Blocking, on any thread but an RPC or dispatch thread.
[[nodiscard]] int DBCheckTabletSyncStateRPC(ClientCore& core, const TableRef& table,
                                            TabletBucketReplTimeRequest* request,
                                            TabletBucketReplTimeResponse* reply);

}  // namespace vekt::fs
