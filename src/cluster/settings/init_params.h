// Every tunable that an entry surface can hand to the client's start-up, with its default.
#pragma once

#include <cstdint>
#include <string>

namespace vekt::fs {

// A plain record: whoever fills it does so before start-up reads it. Unless a comment says
// otherwise, a count, size or time of 0 leaves the built-in value, and empty text means "not set".
struct VekClientInitParams {
  // Tracing.
  std::string allTrace;      // A level name for SetTracing.
  int slowOpsThreshold = 0;  // Milliseconds.

  // RPC.
  int rpcTimeoutSec = 0;                  // Applied from 30 up.
  int connectTimeout = 0;                 // Milliseconds.
  uint32_t bindingInactiveThreshold = 0;  // Seconds.
  int rpcServerSelectFuncType = 0;
  bool bindRetries = false;  // Keep trying to start the RPC runtime while its port is in use.
  bool disableRdmaTransport = true;
  bool hardMount = true;
  bool shuffleZivuBindings = true;
  bool useSingleFsrvPort = false;
  // A caller fixed the value, so the configuration file leaves it alone.
  bool rpcTimeoutOverridden = false;
  bool hardMountOverridden = false;

  // Identity.
  std::string spoofedUser = "root";
  std::string spoofedGroup = "root";
  int spoofedUid = 0;
  int spoofedGid = 0;
  std::string ssoTokenPath;
  uint64_t uidCacheTimeoutSeconds = 1800;  // 0 disables the cache.
  int ticketRefreshInterval = 30;          // Seconds.
  bool resolveUserAtServer = false;
  bool setSeperateAuditPath = false;

  // Files.
  int memPoolSize = 2560;  // 8 KiB pages; 0 means no pool.
  int numWriters = 0;
  int overriddenDefaultNumberOfThreads = 0;
  int maxRAThreads = 0;
  int javaRAThreadsPerStream = 2;
  int idleFlusherTimeout = 3;  // Seconds.
  uint64_t fuseChunkSize = 2 << 20;
  uint16_t maxRWClientSlabBufs = 1024;
  bool aggregateWrites = true;
  bool readBuffering = true;
  bool idleFlusherEnabled = true;
  bool flushUnaligned = false;
  bool flushInline = false;
  bool disableLocalIO = false;
  bool disableDirentCache = false;
  bool corraDirectTieredDataRead = true;

  // Tables and streams.
  int dbPutBufSize = 0;
  int dbPutThresholdMB = 0;
  int dbPutThresholdSec = 0;
  int dbTableSchemaTTLMillis = 10'000;
  int dbTabletMapTTLMillis = 3'600'000;
  int dbTableCacheMaxLruSizeMB = 128;
  int dbTableCacheMaxSizeMB = 150;
  int tabletLruLimitKB = 0;
  int tableOpenThresholdSec = 3600;
  int blQueueSizeMB = 0;
  int blFlags = 0;
  uint64_t scanPrefetchBytes = 0;
  bool scanDisableBackgroundFetch = false;
  bool asyncSubscriptionCallbackEnabled = false;

  // Worker pools.
  int numThreadPoolThreads = 10;
  int maxThreadPoolQueueSize = 10'000;
  int maxThreadPoolBatchSize = 128;
  uint32_t highPriThreadPoolThreads = 2;
  uint32_t dbAsyncWorkThreads = 2;

  // The process.
  uint32_t highMemoryThresholdPercentageToDie = 0;
  bool bailOutOnLibMismatch = true;

  // A negative count is ignored.
  void OverrideDefaultNumberOfThreads(int count) {
    if (count >= 0) overriddenDefaultNumberOfThreads = count;
  }

  int GetDefaultNumberOfFlushers() const { return aggregateWrites ? 8 : 64; }

  // How many flusher threads the write queue gets.
  int get_numWriters() const {
    if (numWriters != 0) return numWriters;
    if (overriddenDefaultNumberOfThreads != 0) return overriddenDefaultNumberOfThreads;
    return GetDefaultNumberOfFlushers();
  }

  // How many read-ahead threads to start.
  int NumReadAheadThreads() const {
    if (maxRAThreads == 0) return 16;
    return maxRAThreads < 0 ? 0 : maxRAThreads > 64 ? 64 : maxRAThreads;
  }
};

}  // namespace vekt::fs
