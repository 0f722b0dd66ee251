// How far the replicas and secondary indexes of a table have come with its puts.
#pragma once

#include "cluster/fid.h"
#include "table/data/index_sync.h"

namespace vekt::fs {

class ClientCore;
class TableReplicaListResponse;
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

// Whether the replicas and indexes in a listing of the table's replicas with their statistics have
// caught up with the caller's latest put time.
IndexSyncState HaveIndexesSynced(const TableReplicaListResponse& replicas, int64_t maxPutTs);

}  // namespace vekt::fs
