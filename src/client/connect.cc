/*
 * Turns a cluster name, a host and port, a list of hosts, a path or a URI into a connected client.
 * The routes share three stages: init() brings the process up, a lookup finds the cluster's entry
 * in the registry or adds one, and GetClient counts a connection on the client of that entry.
 * Start-up state is guarded by g_initMutex and announced through g_initDone. Connects by name
 * report errors through an int pointer, those by host through errno.
 */
#include "client/connect.h"

#include <uriparser/Uri.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "base/scope_exit.h"
#include "base/strings.h"
#include "client/client_config.h"
#include "client/client_registry.h"
#include "client/cluster_conf_parser.h"
#include "client/paths/path_names.h"
#include "client/process_startup.h"
#include "client/vek_client.h"
#include "cluster/containers/cid_cache.h"
#include "cluster/settings/client_tracing.h"
#include "file/namespace/readdir_iter.h"
#include "trace/gtrace.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr std::string_view kScheme = "reduza";

// Held for the whole start-up, so that threads arriving meanwhile wait for its outcome instead of
// starting the process a second time.
constinit std::mutex g_initMutex;
constinit std::atomic<bool> g_initDone = false;
// Kept apart from g_initDone, so that when a later step of init() fails, the next attempt does not
// parse the options again.
constinit bool g_optionsRead = false;  // Guarded by g_initMutex.

VekClient* Fail(int err) {
  errno = err;
  return nullptr;
}

// A positive number in the environment wins. Unset, zero, negative or non-numeric text falls back
// to the request: asked for 4, "8" gives 8, while "abc" parses as 0 and gives 4.
int NumRpcThreads(int requested) {
  const char* text = getenv("VEKT_CLIENT_NUM_RPC_THREADS");
  const int fromEnvironment = text != nullptr ? static_cast<int>(strtol(text, nullptr, 10)) : 0;
  return fromEnvironment > 0 ? fromEnvironment : requested;
}

// The caller holds g_initMutex. A failed parse leaves the flag false, so the next init() reads the
// options again.
int ReadOptionsOnce(const char* coreSitePath) {
  if (g_optionsRead || SkipCoreSiteXml()) return 0;
  int err = 0;
  EditInitParams([&](VekClientInitParams& params) {
    if (parseOptions(&params, coreSitePath) != 0) err = errno;
  });
  g_optionsRead = err == 0;
  return err;
}

// GetVekClient counts a connection on the client it returns, so that client is remembered and the
// count given back once the list is written. `borrowed` stays null if the default entry already
// had a usable client, as no connection was taken then. The refresh comes last because it is what
// brings the new clusters into the registry.
void LearnClustersFromDefault() {
  VekClient* borrowed = nullptr;
  ccp()->UpdateClustersFromGNS(
      [&](const char* name, int* err) { return borrowed = GetVekClient(name, err); });
  if (borrowed != nullptr) borrowed->DropConnection();
  ccp()->RefreshClusters();
}

// Tries the registry, then the default cluster's list, then DNS, and repeats the lookup after both
// of the latter because they feed the registry instead of handing back an entry. A host still
// unknown gets an entry of its own, so an unlisted address is not refused.
FCClusterConfEntry* FindOrAddByHost(const char* host, uint16_t port) {
  if (EqualsIgnoreCase(host, "default")) return ccp()->GetDefaultClusterEntry();
  if (FCClusterConfEntry* entry = ccp()->LookupCluster(host, port)) return entry;
  LearnClustersFromDefault();
  if (FCClusterConfEntry* entry = ccp()->LookupCluster(host, port)) return entry;
  ccp()->LookupClusterInDns(host);
  if (FCClusterConfEntry* entry = ccp()->LookupCluster(host, port)) return entry;
  return ccp()->AddCluster(host, port);
}

// Carries the error from GetClient's out-parameter over to errno, which is where callers by host
// look for it.
VekClient* ConnectEntry(FCClusterConfEntry* entry, bool newInstance) {
  int err = 0;
  VekClient* const client = GetClient(entry, newInstance, &err, NumRpcThreads(1));
  return client != nullptr ? client : Fail(err);
}

VekClient* ConnectClusterOfPath(std::string_view path) {
  if (const int err = init()) return Fail(err);
  const std::string name = parseClusterName(path);
  return name.empty() ? nullptr : connectCluster(name.c_str());
}

// `prefix` is "scheme://authority".
VekClient* ConnectAuthority(const std::string& prefix) {
  UriUriA uri;
  if (uriParseSingleUriA(&uri, prefix.c_str(), nullptr) != URI_SUCCESS) return nullptr;
  const ScopeExit release([&] { uriFreeUriMembersA(&uri); });
  // uriparser marks an absent part with a null range, which becomes an empty string here. The
  // other ranges point into `prefix` without a terminator, so they are copied before strtol reads
  // one.
  const auto text = [](const UriTextRangeA& range) {
    return range.first != nullptr ? std::string(range.first, range.afterLast) : std::string();
  };
  const std::string host = text(uri.hostText);
  if (host.empty()) return nullptr;
  const long port = strtol(text(uri.portText).c_str(), nullptr, 10);
  return connectCluster(host.c_str(),
                        static_cast<uint16_t>(port > 0 ? port : ZIVUHost::kDefaultPort),
                        /*newInstance=*/false);
}

}  // namespace

// Stops at the first hit, so a name already in the registry costs neither a refresh nor a DNS
// query.
FCClusterConfEntry* FindByName(const char* name) {
  if (FCClusterConfEntry* entry = ccp()->LookupCluster(name)) return entry;
  ccp()->RefreshClusters();
  if (FCClusterConfEntry* entry = ccp()->LookupCluster(name)) return entry;
  ccp()->LookupClusterInDns(name);
  return ccp()->LookupCluster(name);
}

// The flag is tested without the lock for speed and again under it for threads that waited. It is
// set last, so a failed step leaves it false and the next call tries again. Once start-up has
// succeeded, the options of later calls have no effect here.
int init(const InitOptions& options) {
  if (g_initDone) return 0;
  const std::lock_guard lock(g_initMutex);
  if (g_initDone) return 0;

  if (const int err = InitGT(options.logFile, options.maxstrlen)) return std::abs(err);
  if (const int err = ReadOptionsOnce(options.coreSitePath)) return err;
  const VekClientInitParams params = CurrentInitParams();
  const int err = StartProcess({.params = &params,
                                .numRpcThreads = NumRpcThreads(options.numRpcThreads),
                                .numListenThreads = options.numListenThreads,
                                .processName = options.processName,
                                .clusterConfPath = options.confFile,
                                .coreSitePath = options.coreSitePath,
                                .followDefaultCluster = true,
                                .jniEnv = ConfiguredJniEnv()});
  if (err != 0) return err;
  // Installed before g_initDone lets other threads past without the lock.
  ReaddirIter::SetConnector([](const char* uri) -> Listing* { return connectPath(uri); });
  if (const int interval = ProcessSiteSettings().staleClientCleanInt; interval > 0) {
    if (const int threadErr = StartStaleClientCleaner(interval)) return threadErr;
  }
  g_initDone = true;
  return 0;
}

VekClient* GetVekClient(const char* clusterName, int* retErr, const ConnectOptions& options) {
  *retErr = clusterName == nullptr || *clusterName == '\0' ? EINVAL : 0;
  if (*retErr != 0) return nullptr;
  // Comes before init(), whose start-up works on a copy of these parameters taken at that moment.
  EditInitParams([&](VekClientInitParams& params) {
    const auto take = [](auto& field, int count) {
      if (count != 0) field = count;
    };
    take(params.numThreadPoolThreads, options.numThreadPoolThreads);
    take(params.highPriThreadPoolThreads, options.numHighPriThreadPoolThreads);
    take(params.dbAsyncWorkThreads, options.numDBAsyncWorkThreads);
    if (options.numFlusherThreads != 0) {
      params.OverrideDefaultNumberOfThreads(options.numFlusherThreads);
    }
  });
  *retErr = init({.numRpcThreads = options.numRpcThreads, .coreSitePath = options.coreSitePath});
  if (*retErr != 0) return nullptr;

  FCClusterConfEntry* const entry = FindByName(clusterName);
  if (entry == nullptr) {
    *retErr = ENOENT;
    return nullptr;
  }
  VekClient* const client = GetClient(entry, false, retErr, NumRpcThreads(options.numRpcThreads));
  // The client is shared, so it takes on the gateway mode of the latest caller. Its container
  // cache has a flag of its own and must change along with it.
  if (client != nullptr && client->isFerryGateway() != options.isFerryGateway) {
    client->SetFerryGateway(options.isFerryGateway);
    client->GetCidCache().SetIsFerryGwCache(options.isFerryGateway);
  }
  return client;
}

VekClient* connectCluster(const char* cluster, bool isCorra, int* err) {
  constexpr ConnectOptions kCorra = {.numRpcThreads = 4,
                                     .numThreadPoolThreads = 64,
                                     .numFlusherThreads = 64,
                                     .coreSitePath = "/conf/corra-core-site.xml"};
  int ignored = 0;
  VekClient* const client =
      GetVekClient(cluster, err != nullptr ? err : &ignored, isCorra ? kCorra : ConnectOptions{});
  if (client == nullptr) {
    GT().Dump();
    fflush(stdout);
    fflush(stderr);
  }
  return client;
}

VekClient* connectCluster(const char* cluster, int* err) {
  return connectCluster(cluster, /*isCorra=*/false, err);
}

VekClient* connectCorraToCluster(const char* cluster, const char* corraCoreSitePath) {
  int err = 0;
  return GetVekClient(cluster, &err,
                      {.numDBAsyncWorkThreads = 64, .coreSitePath = corraCoreSitePath});
}

// Unlike a connect by name, this adds an entry for an unknown host instead of answering ENOENT.
VekClient* connectCluster(const char* host, uint16_t port, bool newInstance) {
  if (const int err = init()) return Fail(err);
  if (host == nullptr) return Fail(EINVAL);
  return ConnectEntry(FindOrAddByHost(host, port), newInstance);
}

VekClient* connectVektDBCluster(const char* hosts) {
  if (getDbClientConf() != 0 || init() != 0 || hosts == nullptr) return nullptr;
  FCClusterConfEntry* entry = nullptr;
  if (EqualsIgnoreCase(hosts, "default")) {
    entry = ccp()->GetDefaultClusterEntry();
  } else if ((entry = ccp()->LookupVektDBCluster(hosts)) == nullptr) {
    entry = ccp()->AddVektDBCluster(hosts);
  }
  return ConnectEntry(entry, /*newInstance=*/false);
}

// init() has to run before the default name is asked for, since there is none until start-up.
VekClient* connectVektDBClusterDefault(const char* hosts) {
  if (init() != 0) return nullptr;
  if (hosts != nullptr) return connectVektDBCluster(hosts);
  const char* const name = getDefaultClusterName();
  return name != nullptr ? connectCluster(name) : nullptr;
}

VekClient* connectPath(const char* uri) {
  if (uri == nullptr || *uri == '\0') {
    VEKT_TRACE(LibHdfsApiSupport, Err, "NULL uri");
    return Fail(EINVAL);
  }
  const std::string_view text = uri;
  if (text.starts_with('/')) return ConnectClusterOfPath(text);

  const size_t colon = text.find(':');
  if (colon == text.npos || !text.substr(colon).starts_with("://") ||
      !EqualsIgnoreCase(text.substr(0, kScheme.size()), kScheme)) {
    return nullptr;
  }
  // The path is not parsed, as a file's name may hold what a URI may not.
  const size_t authority = colon + 3;
  const size_t path = std::min(text.find('/', authority), text.size());
  return path == authority ? ConnectClusterOfPath(text.substr(path))
                           : ConnectAuthority(std::string(text.substr(0, path)));
}

const char* getDefaultClusterName() {
  return ccp() != nullptr ? ccp()->GetDefaultClusterName() : nullptr;
}

}  // namespace vekt::fs
