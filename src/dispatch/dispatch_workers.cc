#include "dispatch/dispatch_workers.h"

#include <algorithm>
#include <string>

#include "dispatch/dispatch.h"
#include "dispatch/pool_settings.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

static_assert(kFirstZivuWorkQueue + g_numZIVUAsyncWorkThreads <= kFirstAsyncWorkQueue);

int CreateAsyncThreads(uint32_t firstQueue, uint32_t count, const std::string& prefix) {
  for (uint32_t i = 0; i < count; ++i) {
    const std::string name = prefix + std::to_string(i);
    if (int err = StartQueueThread(name.c_str(), 0, firstQueue + i)) return err;
  }
  return 0;
}

int Start(WorkerRole role) {
  const bool forTables = role == WorkerRole::kTable;
  const uint32_t wanted = g_numDBAsyncWorkThreads;
  const uint32_t count = std::clamp(wanted, 1u, kMaxAsyncWorkThreads);
  g_numDBAsyncWorkThreads = count;
  if (forTables) {
    if (wanted > count) VEKT_TRACE(Client, Err, "Capping the Db Async Work Threads to %d", count);
    VEKT_TRACE(Client, Info, "Setting count of DBAsyncWorkThreads as %d", count);
  } else if (wanted > count) {
    VEKT_TRACE(Client, Err, "Capping the Client Fsrv Work Threads to %d", count);
  }

  const char* prefix = forTables ? "DBAsyncWork" : "FsrvWorker";
  if (int err = CreateAsyncThreads(kFirstAsyncWorkQueue, count, prefix)) return err;
  return CreateAsyncThreads(kFirstZivuWorkQueue, g_numZIVUAsyncWorkThreads, "ZIVUWorker");
}

}  // namespace

int StartDispatchWorkers(WorkerRole role) {
  static const int result = Start(role);
  return result;
}

}  // namespace vekt::fs
