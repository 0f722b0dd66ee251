/*
 * Gathers start-up parameters from callers, core-site.xml, dbclient.conf and the environment. The
 * process-wide set is read and changed here under one mutex, while the writer count, the skip flag
 * and the Java environment are atomics. parseOptions fills the object its caller passes and takes
 * no lock for it; getDbClientConf and SetDBClientOptions go through EditInitParams. The writer
 * count links the two ways: setWriterThreads stores it, and parseOptions lets it outrank the file.
 */
#include "client/client_config.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/strings.h"
#include "client/paths/path_names.h"
#include "cluster/settings/config_paths.h"
#include "cluster/settings/settings.h"
#include "cluster/settings/site_settings.h"
#include "trace/error_text.h"

namespace vekt::fs {
namespace {

using Params = VekClientInitParams;

constinit std::mutex g_paramsMutex;  // Guards ProcessInitParams().
constinit std::atomic<int> g_hdfsNumWriterThreads = 0;
constinit std::atomic<bool> g_skipCoreSiteXml = false;
constinit std::atomic<JNIEnv_*> g_jniEnv = nullptr;

// The keys of core-site.xml that dbclient.conf may also set.
constexpr std::string_view kDbClientKeys[] = {
    "fs.vekt.threads",
    "fs.vekt.pool.threads",
    "fs.vekt.highpri.pool.threads",
    "fs.vekt.db.async.work.threads",
    "fs.vekt.pool.queue.max_size",
    "db.vekt.table.threshold.sec",
    "db.vekt.scan.disable.background.fetch",
    "fs.vekt.trace",
};

void ApplyDbClientProperty(const SiteProperty& property, Params& params) {
  // These two have no bounds in this file.
  if (property.Is("fs.vekt.pool.batch.size")) {
    params.maxThreadPoolBatchSize = static_cast<int>(property.Number());
  } else if (property.Is("db.vekt.scan.prefetch.bytes")) {
    params.scanPrefetchBytes = static_cast<int>(property.Number());
  } else if (std::ranges::any_of(kDbClientKeys, [&](auto key) { return property.Is(key); })) {
    ApplySiteProperty(property, &params);
  }
}

// A count already stored wins; otherwise the one in `params` is used, with negatives raised to 0,
// before get_numWriters() settles it. After setWriterThreads(8), a file that says 4 still leaves 8
// as the input. The result is stored back, so a later parse starts from it too, unless it is 0.
void SettleWriterThreads(Params& params) {
  const int forced = g_hdfsNumWriterThreads;
  params.numWriters = forced != 0 ? forced : std::max(params.numWriters, 0);
  g_hdfsNumWriterThreads = params.numWriters = params.get_numWriters();
}

template <typename Field>
Field Read(Field Params::*field) {
  const std::lock_guard lock(g_paramsMutex);
  return ProcessInitParams().*field;
}

}  // namespace

Params CurrentInitParams() {
  const std::lock_guard lock(g_paramsMutex);
  return ProcessInitParams();
}

// `edit` runs with the mutex held, and the mutex is not recursive: it must not call
// CurrentInitParams, setWriterThreads or a getter that uses Read.
void EditInitParams(const std::function<void(Params&)>& edit) {
  const std::lock_guard lock(g_paramsMutex);
  edit(ProcessInitParams());
}

int parseOptions(Params* params, const char* coreSitePath) {
  const std::optional<std::string> path = GetCoreSiteXmlPath(coreSitePath);
  if (!path) {
    errno = ENOENT;
    return -1;
  }
  std::vector<SiteProperty> properties;
  if (const int err = ReadSiteProperties(*path, &properties)) {
    errno = err;
    return -1;
  }
  int workingDirErr = 0;
  for (const SiteProperty& property : properties) {
    ApplySiteProperty(property, params);
    ProcessSiteSettings().Apply(property);
    // A bad directory does not stop the loop: the remaining properties and the writer count still
    // take effect, and the error is returned at the end. If the key occurs twice with a value, the
    // last one decides the result.
    if (property.value && property.Is("fs.vekt.working.dir")) {
      workingDirErr = setWorkingDirectory(property.value->c_str()) == 0 ? 0 : errno;
    }
  }
  if (const char* level = getenv("VEKT_CLIENT_DEBUG_LEVEL")) params->allTrace = level;
  SettleWriterThreads(*params);
  if (workingDirErr == 0) return 0;
  // Set last, since the calls after the failure may change errno.
  errno = workingDirErr;
  return -1;
}

int getDbClientConf() {
  const std::string path = VektHomePath("/conf/dbclient.conf");
  std::string text;
  // Read before the lock is taken, so that no other thread waits for the disk.
  if (const int err = ReadSmallFile(path, &text)) {
    fprintf(stderr,
            "Open dbClientConfFile file %s failed: %s (%d).             Metrics will not be "
            "recorded into DB\n",
            path.c_str(), STRERROR(err), err);
    errno = err;
    return -1;
  }
  EditInitParams([&](Params& params) {
    for (const std::string_view line : SplitTokens(text, "\n")) {
      const auto words = SplitTokens(line, "=");
      if (words.size() < 2) continue;
      ApplyDbClientProperty({std::string(words[0]), std::string(words[1])}, params);
    }
  });
  return 0;
}

void SetDBClientOptions(JNIEnv_* env, int numThreads, int dbPutBufferMaxMemMb, int rpcTimeoutSec,
                        const bool* doHardMount, const bool* skipCoreSiteXml) {
  setJNIEnv(env);
  if (dbPutBufferMaxMemMb != 0) {
    // Widened before multiplying: 2048 MB is 2147483648 bytes, one more than a 32-bit int can
    // hold.
    g_settings.putBufferMemoryThreshold = int64_t{dbPutBufferMaxMemMb} * (1 << 20);
  }
  if (skipCoreSiteXml != nullptr) g_skipCoreSiteXml = *skipCoreSiteXml;
  EditInitParams([&](Params& params) {
    if (numThreads != 0) params.OverrideDefaultNumberOfThreads(numThreads);
    if (rpcTimeoutSec != 0) {
      params.rpcTimeoutSec = rpcTimeoutSec;
      params.rpcTimeoutOverridden = true;
    }
    // A pointer, so that an explicit false can be told from no choice.
    if (doHardMount != nullptr) {
      params.hardMount = *doHardMount;
      params.hardMountOverridden = true;
    }
  });
}

bool SkipCoreSiteXml() { return g_skipCoreSiteXml; }

void setJNIEnv(JNIEnv_* env) { g_jniEnv = env; }

JNIEnv_* ConfiguredJniEnv() { return g_jniEnv; }

int setWriterThreads(int threads) {
  if (threads < 1) {
    errno = EINVAL;
    return -1;
  }
  // The count is kept twice: in the parameters for CurrentInitParams, and in the atomic for
  // SettleWriterThreads, which may be working on another object.
  const std::lock_guard lock(g_paramsMutex);
  ProcessInitParams().numWriters = threads;
  return g_hdfsNumWriterThreads.exchange(threads);
}

int getTableOpenThresholdSec() { return Read(&Params::tableOpenThresholdSec); }

bool IsScanBackGroundFetchEnabled() { return !Read(&Params::scanDisableBackgroundFetch); }

size_t GetScanPrefetchBytes() { return Read(&Params::scanPrefetchBytes); }

bool getAsyncSubscriptionCallbackEnabled() {
  return Read(&Params::asyncSubscriptionCallbackEnabled);
}

}  // namespace vekt::fs
