/*
 * Sets up the process's trace buffer and adjusts how much the client modules write to it. InitGT
 * does the set-up under a lock and becomes a no-op once the buffer exists, so any entry point may
 * call it first. SetTracing can be called at any time afterwards to change the levels and the
 * buffer's mode.
 */
#include "cluster/settings/client_tracing.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "trace/gtrace.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// 2 << 20 is 2 * 1048576 = 2097152 bytes.
constexpr uint32_t kTraceBufferBytes = 2 << 20;

using enum Module::Id;
// SetTracing reaches just these modules; one that is not listed keeps its level, so a new
// client-side module has to be added here.
constexpr Module::Id kClientModules[] = {StripeletTokencache,
                                         ClntProfileRpc,
                                         Cidcache,
                                         Policycache,
                                         Client,
                                         Fidcache,
                                         Volcache,
                                         Pathcache,
                                         Fidmap,
                                         Inode,
                                         ApiCommon,
                                         JniCommon,
                                         Shmem,
                                         Table,
                                         FSCommon,
                                         Tabletcache,
                                         LibHdfsApi,
                                         LibHdfsApiSupport,
                                         LibHdfsFCClusterconf,
                                         StreamsClient,
                                         StreamsProducer,
                                         StreamsListener,
                                         BulkLoadClient,
                                         FuseAPI,
                                         Fuse,
                                         Fusell,
                                         FuseOps,
                                         FuseOpsAsync,
                                         FuseCommonAsync,
                                         FuseSupportAsync,
                                         FuseMonitor,
                                         FuseIno,
                                         NFSExport,
                                         NFSHandle,
                                         UniqCache,
                                         DirentCache};

}  // namespace

int InitGT(const char* logFile, uint32_t maxstrlen) {
  // constinit makes the mutex ready before any code runs, so InitGT also works from another static
  // object's constructor. The lock spans the check and the initialization, so two threads cannot
  // both initialize.
  static constinit std::mutex mutex;
  std::lock_guard lock(mutex);
  // The first successful call decides the file and string limit; the arguments of later ones are
  // ignored.
  if (GT().initialized()) return 0;
  if (const char* path = getenv("VEKT_GTRACE_DEFAULT_PATH")) logFile = path;

  const int err = GT().Initialize({.buffer = {.size = kTraceBufferBytes,
                                              .logFile = logFile != nullptr ? logFile : "",
                                              .maxstrlen = maxstrlen},
                                   .isFileClient = true});
  if (err != 0) {
    // Goes to stderr because there is no trace to write to. The failure is not remembered here, so
    // a later call tries again unless GT() by then counts as initialized.
    fprintf(stderr, "Failed to initialize trace buffer error: %s(%d)\n", STRERROR(err), err);
    return err;
  }
  GT().SetHeader({.program = "fileclient"});
  return 0;
}

void SetTracing(std::string_view levelName) {
  const std::optional<uint8_t> level = LevelNamed(levelName);
  // An unknown name leaves both the levels and the mode untouched.
  if (!level) return;
  for (const Module::Id module : kClientModules) SetModuleLevel(module, *level);
  // Without a buffer for the caller the levels are still set; only the mode change is skipped.
  if (GTraceSingleThread* buffer = GT().GetMyGT()) buffer->SetMode(GTraceMode::CONTINUOUS);
}

}  // namespace vekt::fs
