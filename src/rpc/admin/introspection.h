// What the administration program reports about the RPC thread that it runs on. RPC thread only.
#pragma once

#include "base/ip_addr.h"
#include "proto/rpcadmin.pb.h"

namespace vekt::fs {

// The host that a request names: `host`, else `hostipaddr`, else none.
template <typename Request>
IpAddr RequestedHost(const Request& request) {
  IpAddr host;
  if (request.has_host()) {
    host.set_ipv4(static_cast<uint32_t>(request.host()));
  } else if (request.has_hostipaddr()) {
    host.CopyFrom(&request.hostipaddr());
  }
  return host;
}

class ContextPool;
class RpcBindingInstance;

// Appends the connections of the thread's bindings: every connection, or every connection of each
// binding that has one to the request's host, listed once for each such connection. `clearerrors`
// lists only the first connection of bindings that have errors, and then clears the counts.
void ListConnections(RpcBindingInstance& instance, const QueryBindingsRequest& request,
                     QueryBindingsResponse* list);

// Appends up to `count` of the contexts in use, oldest first, after skipping `start`. The list's
// `start` becomes the number appended, and `hasmore` says whether any were left.
void ListContexts(const ContextPool& pool, int start, int count, QueryContextsResponse* list);

}  // namespace vekt::fs
