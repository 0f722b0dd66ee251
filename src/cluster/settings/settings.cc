#include "cluster/settings/settings.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "cluster/settings/init_params.h"
#include "dispatch/pool_settings.h"
#include "trace/trace.h"

namespace vekt::fs {

constinit ClientSettings g_settings;

namespace {

constexpr int64_t kPageBytes = 8192;
constexpr int kMinAdditionalPages = 2048;

template <typename T>
void SetIfPositive(Setting<T>& setting, int64_t value) {
  if (value > 0) setting = static_cast<T>(value);
}

int64_t Mebibytes(int mib) { return int64_t{mib} * (1 << 20); }

// For the limits that are 32-bit byte counts.
int64_t SaturatedMebibytes(int mib) {
  return std::min<int64_t>(Mebibytes(mib), std::numeric_limits<uint32_t>::max());
}

int SaturatedInt(int64_t value) {
  return static_cast<int>(std::min<int64_t>(value, std::numeric_limits<int>::max()));
}

bool EnvironmentEquals(const char* name, std::string_view expected) {
  const char* value = getenv(name);
  return value != nullptr && value == expected;
}

void ApplyIdentityParams(const VekClientInitParams& params) {
  g_settings.resolveUserAtServer = params.resolveUserAtServer;
  g_settings.uidCacheTimeoutMillis = params.uidCacheTimeoutSeconds * 1000;
  if (g_settings.uidCacheTimeoutMillis != 0) {
    VEKT_TRACE(Client, Info, "Uid cache timeout set to %d seconds", params.uidCacheTimeoutSeconds);
  } else {
    VEKT_TRACE(Client, Info, "Uid cache is disabled");
  }
  SetIfPositive(g_settings.ticketRefreshInterval, params.ticketRefreshInterval);
  if (EnvironmentEquals("VEKT_DAEMON", "vistaron")) g_settings.isPrivilegedProcess = true;
}

void ApplyClusterParams(const VekClientInitParams& params) {
  if (!params.hardMount) DisableHardMount(true);
  SetIfPositive(g_settings.highMemoryThresholdPercentageToDie,
                params.highMemoryThresholdPercentageToDie);
  g_settings.rpcServerSelectFuncType = params.rpcServerSelectFuncType;
  g_settings.shuffleZivuBindings = params.shuffleZivuBindings;
  SetIfPositive(g_settings.slowOpsTraceThreshold, params.slowOpsThreshold);
  if (const char* text = getenv("VEKT_CIDCACHE_EXPIRE_SECS")) {
    const int64_t seconds = strtoll(text, nullptr, 10);
    VEKT_TRACE(Client, Debug, "CidCache expiry = %lld", seconds);
    SetExpireCidCacheInSecs(static_cast<uint32_t>(seconds));
  }
}

void ApplyDataParams(const VekClientInitParams& params) {
  if (params.disableLocalIO) g_settings.configuredLocalIO = false;
  if (params.flushInline) g_settings.confFlushInline = true;
  g_settings.aggregateWrites = params.aggregateWrites;
  g_settings.idleFlusherEnabled = params.idleFlusherEnabled;
  g_settings.idleFlusherTimeout = params.idleFlusherTimeout;
  g_settings.flushUnaligned = params.flushUnaligned;
  g_settings.useAsyncDataProcs = useAsyncDataProcs();
}

void ApplyTabletLruLimit(int limitKB) {
  if (limitKB <= 0) return;
  const int entries = SaturatedInt(int64_t{limitKB} * 8);
  if (entries <= 513) {
    VEKT_TRACE(Client, Debug, "Ingnoring config for tablet lru limit as %d", entries);
    return;
  }
  VEKT_TRACE(Client, Debug, "Configuring tablet lru limit to %d", entries);
  g_settings.tabletLruLimit = entries;
}

void ApplyTableParams(const VekClientInitParams& params) {
  ClientSettings& s = g_settings;
  ApplyTabletLruLimit(params.tabletLruLimitKB);
  SetIfPositive(s.putBufferMemoryThreshold, Mebibytes(params.dbPutThresholdMB));
  SetIfPositive(s.putBufferPeriodicFlushInterval, params.dbPutThresholdSec);
  SetIfPositive(s.targetPutBufferSize, params.dbPutBufSize);
  SetIfPositive(s.tableSchemaTtlMillis, params.dbTableSchemaTTLMillis);
  SetIfPositive(s.tabletMapTtlMillis, params.dbTabletMapTTLMillis);
  SetIfPositive(s.tableCacheMaxLruSize, SaturatedMebibytes(params.dbTableCacheMaxLruSizeMB));
  SetIfPositive(s.tableCacheMaxSize, SaturatedMebibytes(params.dbTableCacheMaxSizeMB));
  s.tableCacheMaxLruSize = std::min(s.tableCacheMaxLruSize.get(), s.tableCacheMaxSize.get());
  SetIfPositive(s.blQueueSize, SaturatedMebibytes(params.blQueueSizeMB));
  SetIfPositive(s.blFlags, params.blFlags);

  VEKT_TRACE(Client, Debug,
             "PutBuffer memory threshold = %llu MB, flush interval = %lld secs, "
             "bufferSize =  %lld bytes,  rpcServerSelectFuncType: %llu",
             s.putBufferMemoryThreshold >> 20, s.putBufferPeriodicFlushInterval.get(),
             s.targetPutBufferSize.get(), s.rpcServerSelectFuncType.get());
  VEKT_TRACE(Client, Debug, "Schema ttl = %llu milliseconds", s.tableSchemaTtlMillis.get());
  VEKT_TRACE(Client, Debug, "TabletMap ttl = %llu milliseconds", s.tabletMapTtlMillis.get());
  VEKT_TRACE(Client, Debug, "tableCacheMaxLruSize = %lld bytes", s.tableCacheMaxLruSize.get());
  VEKT_TRACE(Client, Debug, "tableCacheMaxSize = %lld bytes", s.tableCacheMaxSize.get());
  VEKT_TRACE(Client, Debug, "BulkLoader queueSz= %lldMB flags=%lld", params.blQueueSizeMB,
             params.blFlags);
}

void ApplyPoolParams(const VekClientInitParams& params) {
  g_numThreadPoolThreads = params.numThreadPoolThreads;
  g_maxThreadPoolQueueSize = params.maxThreadPoolQueueSize;
  g_numHighPriThreadPoolThreads = params.highPriThreadPoolThreads;
  g_numDBAsyncWorkThreads = params.dbAsyncWorkThreads;
  g_maxThreadPoolBatchSize = params.maxThreadPoolBatchSize;
}

int ReadAheadSharePercent() {
  const char* text = getenv("VEKT_CLIENT_RASHARE");
  if (text == nullptr) return 0;
  const int64_t share = strtoll(text, nullptr, 10);
  if (share >= 0 && share <= 100) return static_cast<int>(share);
  VEKT_TRACE(Client, Err,
             "Invalid value for env variable VEKT_CLIENT_RASHARE, value should be between 0 to 100 "
             "percentage");
  return 0;
}

int AdditionalPages() {
  const char* text = getenv("VEKT_CLIENT_ADDITIONAL_SHMEM");
  if (text == nullptr) return 0;
  const int64_t bytes = strtoll(text, nullptr, 10);
  if (bytes >= kMinAdditionalPages * kPageBytes) return SaturatedInt(bytes / kPageBytes);
  VEKT_TRACE(Client, Err, "Too low value for env variable VEKT_CLIENT_ADDITIONAL_SHMEM %lld %s",
             bytes, text);
  return kMinAdditionalPages;
}

}  // namespace

void DisableHardMount(bool flag) { g_settings.disableHardMount = flag; }

void SetExpireCidCacheInSecs(uint32_t seconds) { g_settings.expireCidCacheInSecs = seconds; }

void ApplyInitParams(const VekClientInitParams& params) {
  ApplyClusterParams(params);
  ApplyIdentityParams(params);
  ApplyDataParams(params);
  ApplyTableParams(params);
  ApplyPoolParams(params);
}

bool useAsyncDataProcs() {
  static constinit Setting<bool> seen = false;
  if (EnvironmentEquals("VEKT_USE_ASYNC_DATA_PROCS", "1")) seen = true;
  return seen;
}

PagePoolSizes getEnvShMemVariables(int defSize) {
  if (const char* text = getenv("VEKT_CLIENT_SHMEM")) {
    const int64_t pages = strtoll(text, nullptr, 10);
    if (pages >= kMinPoolPages) {
      defSize = SaturatedInt(pages);
    } else {
      VEKT_TRACE(Client, Err, "Minimum value for VEKT_CLIENT_SHMEM is 2560 pages (i.e, 20 MB)");
    }
  }
  const float share = static_cast<float>(ReadAheadSharePercent()) / 100;
  const int additional = AdditionalPages();
  return {.total = SaturatedInt(int64_t{defSize} + additional),
          .readAhead = SaturatedInt(static_cast<int64_t>(share * static_cast<float>(defSize))),
          .large = additional};
}

}  // namespace vekt::fs
