// The process-wide tunables of the client, in one place.
//
// Start-up fills them from a VekClientInitParams (ApplyInitParams); a few are also changed later by
// an entry surface. The worker pools keep theirs in dispatch/pool_settings.h.
// Any thread may read or write any of them at any time.
#pragma once

#include <atomic>
#include <cstdint>

#include "vekt/export.h"

namespace vekt::fs {

struct VekClientInitParams;

// A value that reads and assigns like a plain T but is safe to share. It orders nothing else.
template <typename T>
class Setting {
 public:
  constexpr Setting(T initial) : value_(initial) {}  // NOLINT(google-explicit-constructor)

  T get() const { return value_.load(std::memory_order_relaxed); }
  operator T() const { return get(); }  // NOLINT(google-explicit-constructor)
  Setting& operator=(T value) {
    value_.store(value, std::memory_order_relaxed);
    return *this;
  }

 private:
  std::atomic<T> value_;
};

struct ClientSettings {
  // What kind of process this is.
  Setting<bool> isNfs4Client = false;
  Setting<bool> isPrivilegedProcess = false;  // Only reported in every request's credentials.
  Setting<bool> honorDisconnect = false;      // Replace a disconnected client at the next connect.
  Setting<uint64_t> highMemoryThresholdPercentageToDie = 0;  // 0: no limit.

  // Reaching the cluster.
  Setting<bool> disableHardMount = false;
  Setting<bool> shuffleZivuBindings = true;
  Setting<uint32_t> expireCidCacheInSecs = 43200;  // 0: container entries never expire.
  Setting<uint32_t> rpcServerSelectFuncType = 0;
  Setting<int> slowOpsTraceThreshold = 0;  // Milliseconds; 0: slow calls are not traced.

  // Identity.
  Setting<bool> resolveUserAtServer = false;
  Setting<uint64_t> uidCacheTimeoutMillis = 1'800'000;  // 0 disables the cache.
  Setting<int> ticketRefreshInterval = 30;              // Seconds between monitor cycles.

  // File data.
  Setting<bool> configuredLocalIO = true;
  Setting<bool> useAsyncDataProcs = false;
  Setting<bool> aggregateWrites = true;
  Setting<bool> flushUnaligned = false;
  Setting<bool> confFlushInline = false;
  Setting<bool> confFastLocalDirectIO = false;  // Inline writes are copied all the same.
  Setting<bool> confEvenlySpreadData = false;
  Setting<uint32_t> NumWBufToWaitBehind = 160;  // A file with more buffers stalls its writers.
  Setting<bool> idleFlusherEnabled = true;
  Setting<int> idleFlusherTimeout = 3;  // Seconds.
  Setting<uint16_t> maxRWClientSlabBufs = 1024;
  Setting<bool> corraConfTierDirectRead = true;

  // Tables. Sizes are in bytes.
  Setting<int> tabletLruLimit = 4099;  // Entries.
  Setting<uint64_t> putBufferMemoryThreshold = 32 << 20;
  Setting<int> putBufferPeriodicFlushInterval = 3;  // Seconds.
  Setting<uint64_t> targetPutBufferSize = 128 << 10;
  Setting<int64_t> tableSchemaTtlMillis = 10'000;
  Setting<uint64_t> tabletMapTtlMillis = 3'600'000;
  Setting<uint32_t> tableCacheMaxLruSize = 128 << 20;
  Setting<uint32_t> tableCacheMaxSize = 150 << 20;
  Setting<uint32_t> blQueueSize = 128 << 20;
  Setting<int> blFlags = 0;
};

extern constinit ClientSettings g_settings;

// For a program that embeds the client, before it makes one. With the flag set, no client turns to
// a hard mount; a lifetime of 0 keeps container records until they fail.
VEKT_EXPORT void DisableHardMount(bool flag);
VEKT_EXPORT void SetExpireCidCacheInSecs(uint32_t seconds);

// Copies into g_settings what `params` and the environment say about it.
void ApplyInitParams(const VekClientInitParams& params);

// Whether VEKT_USE_ASYNC_DATA_PROCS is "1" now or was at an earlier call.
bool useAsyncDataProcs();

// Sizes of the shared page pools, in 8 KiB pages.
struct PagePoolSizes {
  int total = 0;  // The whole segment, `large` included.
  int readAhead = 0;
  int large = 0;
};

inline constexpr int kMinPoolPages = 2560;

// The pool sizes for a configured size of `defSize` pages, as the environment amends it.
PagePoolSizes getEnvShMemVariables(int defSize);

}  // namespace vekt::fs
