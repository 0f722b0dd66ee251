// What every streams client of the process shares: the file client of the default cluster, the
// prefix that names that cluster in stream paths, and the clients of the other clusters that
// stream paths have named. Thread-safe.
//
// A stream path that begins with "/vekt/NAME/" names a stream of cluster NAME; any other path names
// a stream of the default cluster. The default cluster's own prefix is dropped from a stream's name
// so that /vekt/c1/s and /s are one stream when c1 is the default cluster.
//
// Clusters, once connected, stay for the life of the process; a failed connection is tried again
// next time. Connections are made under the one lock of this table, so a slow cluster delays every
// thread that resolves a cluster meanwhile. A caller may hold a client's stream lock while it calls
// in here, never the reverse.
#pragma once

#include <cstdint>

#include "base/string_ref.h"

struct JNIEnv_;

namespace vekt::fs {

class VekClient;

namespace stream_clusters {

inline constexpr StringRef kClusterPathPrefix = "/vekt/";

// Connects the default cluster once per process, with the RPC time-out in whole seconds (none below
// one second) and the mount mode. 0; or the connection's errno, -1 when it left none.
[[nodiscard]] int SetClientOptions(JNIEnv_* env, int rpcTimeoutMs, bool hardMount);

// Null until the default cluster is connected.
VekClient* GetDefaultVekClient();
// "/vekt/" and the default cluster's name, without a terminator; null and 0 before it is known.
void GetDefaultClusterPrefixInfo(const char** name, uint32_t* namesz);

// The name a stream is known by: `streamName` less the default cluster's prefix when a '/' and more
// follow that prefix. A view of the same bytes; returns the number of bytes dropped.
int GetNormalizedStreamName(StringRef streamName, StringRef* normalizedName);

// Where the path within its cluster begins: after "/vekt/NAME", else 0.
int GetIndexOfStreamPath(StringRef streamName);

// The file client of the cluster that `path` names, connecting it on first use; null when the path
// names no cluster or it cannot be reached.
VekClient* LookupOrAddCluster(const char* path);

}  // namespace stream_clusters
}  // namespace vekt::fs
