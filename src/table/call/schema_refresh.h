// Has the server of one tablet bring its schema of the table up to a version: sent for every
// tablet after the table's attributes, replicas or upstreams change.
#pragma once

#include <cstdint>

#include "cluster/fid.h"

namespace vekt::fs {

class CallLoop;
class SchemaRefreshRequest;
class SchemaRefreshResponse;

// `request` carries the credentials to send; the tablet and the version are set here. Blocks; any
// thread but an RPC or dispatch one. 0, a positive errno, or a negated one when no server of the
// tablet's container could be bound.
[[nodiscard]] int SchemaRefresh(CallLoop& calls, const Fid& tablet, uint64_t vn,
                                SchemaRefreshRequest* request, SchemaRefreshResponse* reply);

}  // namespace vekt::fs
