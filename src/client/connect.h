// How an entry surface gets the client of a cluster. Thread-safe; everything here may block.
//
// Each client returned counts as one connection, which ReleaseClient (client_registry.h) ends.
#pragma once

#include <cstdint>

#include "vekt/export.h"

namespace vekt::fs {

class FCClusterConfEntry;
class VekClient;

// Every pointer may be null.
struct InitOptions {
  const char* logFile = nullptr;
  int numListenThreads = 0;
  int numRpcThreads = 1;           // VEKT_CLIENT_NUM_RPC_THREADS outranks it.
  uint32_t maxstrlen = 64;         // Of a string in a trace record.
  const char* confFile = nullptr;  // The cluster list.
  const char* processName = nullptr;
  const char* coreSitePath = nullptr;
};

// Reads the configuration and starts the process up; every connect does this first. Returns 0 or an
// errno, ENOENT for no core-site.xml. After a failure the next call goes on from the failed step.
[[nodiscard]] VEKT_EXPORT int init(const InitOptions& options = {});

// A count of 0 leaves the configured one.
struct ConnectOptions {
  int numRpcThreads = 1;
  bool isFerryGateway = false;
  int numThreadPoolThreads = 0;
  int numHighPriThreadPoolThreads = 0;
  int numDBAsyncWorkThreads = 0;
  int numFlusherThreads = 0;
  const char* coreSitePath = nullptr;
};

// The registry's entry of the named cluster, looked for again after a refresh of the cluster
// list and in DNS; null if there is none. `name` is not null.
FCClusterConfEntry* FindByName(const char* name);

// The shared client of the named cluster; or null and an errno, ENOENT for an unknown name.
VEKT_EXPORT VekClient* GetVekClient(const char* clusterName, int* retErr,
                                    const ConnectOptions& options = {});

// The same, and dumps the trace after a failure. `isCorra` selects the settings of the embedding
// object-store server. `err` may be null.
VEKT_EXPORT VekClient* connectCluster(const char* cluster, bool isCorra, int* err);
VEKT_EXPORT VekClient* connectCluster(const char* cluster, int* err = nullptr);
VEKT_EXPORT VekClient* connectCorraToCluster(const char* cluster, const char* corraCoreSitePath);

// `host` is "default", a cluster's name if `port` is 0, or else a ZIVU of the cluster, which need
// not be listed. A new instance is shared with nobody. Null with errno.
VEKT_EXPORT VekClient* connectCluster(const char* host, uint16_t port, bool newInstance);

// For the table APIs; both read dbclient.conf if given hosts, "default" or "host[:port],...".
VEKT_EXPORT VekClient* connectVektDBCluster(const char* hosts);
VEKT_EXPORT VekClient* connectVektDBClusterDefault(const char* hosts);

// The client of the cluster that an absolute path or a "reduza://" URI belongs to, or null.
VEKT_EXPORT VekClient* connectPath(const char* uri);

// Null before start-up, or without any cluster.
VEKT_EXPORT const char* getDefaultClusterName();

}  // namespace vekt::fs
