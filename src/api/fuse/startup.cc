// What a daemon calls before it serves files: start-up, its handle, registration and heartbeat,
// and the small questions it asks of the cluster.
#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "api/fuse/async_frame.h"
#include "api/fuse/read_ahead.h"
#include "api/fuse/support.h"
#include "api/fuse/trace_program.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/no_destructor.h"
#include "base/stats.h"
#include "client/cluster_conf_parser.h"
#include "client/connect.h"
#include "client/process_startup.h"
#include "client/vek_client.h"
#include "cluster/containers/cid_cache.h"
#include "cluster/settings/settings.h"
#include "dispatch/task_executor.h"
#include "dispatch/thread_pool.h"
#include "file/namespace/hidden_files.h"
#include "security/ticket/ticket_and_key_store.h"
#include "vekt/referrals.h"

using namespace vekt::fs;  // NOLINT(google-build-using-namespace)

// fuseInit reads and writes this record through its caller's pointer, so both sides must agree on
// the layout. Moving or resizing one of these fields stops the build here instead of shifting the
// values at run time.
static_assert(sizeof(init_params_t) == 80 && offsetof(init_params_t, chunksize) == 8 &&
              offsetof(init_params_t, lib_index) == 20 &&
              offsetof(init_params_t, ticket_path) == 24 &&
              offsetof(init_params_t, isNFS4Client) == 48 &&
              offsetof(init_params_t, numRpcThreads) == 56 &&
              offsetof(init_params_t, addReferralsCb) == 64);

namespace {

constexpr Entry kFuseApi = {Module::FuseAPI};

// The task executor of a daemon in asynchronous mode: its flushes and closes run there, and
// nothing that runs there waits for another of its tasks.
constexpr int kAsyncExecutorThreads = 2;

// The process names of the daemon variants, the first 15 characters of which the kernel keeps,
// and the prefix of their threads' names.
struct DaemonKind {
  // Matched as a prefix of the kernel's name, so it must not be longer than 15 characters, or it
  // could never match.
  std::string_view processName;
  // Must hold exactly one number conversion, which ThreadPrefix fills with the library index.
  const char* threadPrefix;
};
constexpr DaemonKind kDaemonKinds[] = {
    {"vekt-fuse-basic", "vfuseba%d"},
    {"vekt-fuse-comme", "vfuseco%d"},
    {"vekt-fuse-platf", "vfusepl%d"},
};
constexpr std::string_view kGaneshaName = "ganesha.nfsd";

// The longest path that a setting keeps.
constexpr size_t kMaxPathSetting = 4095;

// Finds the prefix from the process's own name as the kernel reports it. "vekt-fuse-basic" with
// index 2 gives "vfuseba2", and an unknown or unreadable name gives "vfuse2". Empty only when the
// file cannot be opened; fuseInit then passes no process name on.
std::string ThreadPrefix(uint32_t libIndex) {
  FILE* comm = nullptr;
  if (OpenRegularStream("/proc/self/comm", &comm) != 0) return {};
  char name[64] = {};
  // The width 63 leaves room for the NUL in `name`. The conversion stops at white space, which
  // also drops the newline at the end.
  const bool read = std::fscanf(comm, "%63s", name) == 1;
  std::fclose(comm);
  const std::string_view process = read ? name : "";
  const char* format = "vfuse%d";
  // This name has to match in full, while the daemon variants below match by their beginning.
  if (process == kGaneshaName) format = "vnfs4ga%d";
  for (const DaemonKind& kind : kDaemonKinds) {
    if (process.starts_with(kind.processName)) {
      format = kind.threadPrefix;
      break;
    }
  }
  char prefix[126];
  std::snprintf(prefix, sizeof(prefix), format, libIndex);
  return prefix;
}

}  // namespace

// Runs the common start-up first and then lays the daemon's choices over the settings. The record
// is mostly input, but `chunksize` is written back for the daemon to read. The thread pools of
// asynchronous mode come last, when the settings that size them are in place.
int fuseInit(const char* logFile, init_params_t* config) {
  if (config == nullptr) return VEKT_REFUSE(kFuseApi, "fuseInit: NULL parameters");
  return kFuseApi.Run([&]() -> int {
    // Worked out once per process and kept, since the options below point into it. A later call
    // with another library index still gets the first call's prefix.
    static const std::string prefix = ThreadPrefix(config->lib_index);
    const InitOptions options = {
        .logFile = logFile,
        .numListenThreads = 1,
        .numRpcThreads = config->numRpcThreads == 0 ? 1 : static_cast<int>(config->numRpcThreads),
        .maxstrlen = 128,
        .confFile = config->conf_file,
        .processName = prefix.empty() ? nullptr : prefix.c_str(),
        .coreSitePath = config->core_site_path};
    if (init(options) != 0) return Fail(EIO);
    g_maxRASessions = config->ra_sessions;
    if (config->ticket_path != nullptr) {
      // A longer path is cut to 4095 characters without an error.
      SetUserTicketPath(std::string_view(config->ticket_path).substr(0, kMaxPathSetting));
    }
    // The referral callbacks are taken over only for this kind of client; for others the globals
    // stay as they were.
    if (config->isNFS4Client) {
      g_settings.isNfs4Client = true;
      addReferralsCb = config->addReferralsCb;
      clearReferralsCb = config->clearReferralsCb;
    }
    usePhantomFilesDir = config->usePhantomFilesDir;
    config->chunksize = ProcessSiteSettings().fuseChunkSize;
    // Only ever switches the setting on: a false here leaves what the configuration chose, unlike
    // the two settings below, which are overwritten either way.
    if (config->flushInline) g_settings.confFlushInline = true;
    g_settings.confFastLocalDirectIO = config->fastLocalDirectIO;
    g_settings.confEvenlySpreadData = config->evenlySpreadData;
    VEKT_TRACE(FuseAPI, Err, "fuseInit: log %s, monitor segment %u, library %u, asynchronous %d",
               logFile != nullptr ? logFile : "(default)", config->mauv_shmid, config->lib_index,
               config->asyncMode);
    // The container id of the special fids is derived from this index, so it has to be set before
    // the daemon looks up such an entry.
    SetLibraryIndex(config->lib_index);
    if (config->asyncMode) {
      if (VektThreadPool::InitForClient() != 0) return Fail(EIO);
      CreateAsyncPools(config->isNFS4Client, g_settings.maxRWClientSlabBufs);
      if (AsyncTaskExecutor::Init(kAsyncExecutorThreads) != 0) return Fail(EIO);
    }
    return 0;
  });
}

// Clears *fs before it tries anything and stores the handle as its last step, so a handle that is
// not null means that every step went through.
int fuseConnectCluster(const char* cluster, hdfsFS* fs, uint64_t* clusterid) {
  if (fs == nullptr) return VEKT_REFUSE(kFuseApi, "fuseConnectCluster: NULL handle");
  *fs = nullptr;
  if (cluster == nullptr) return Fail(EINVAL);
  return kFuseApi.Run([&]() -> int {
    int err = 0;
    VekClient* client = connectCluster(cluster, &err);
    // Only an unknown cluster is worth a second try, and there is just one; other errors are
    // reported at once.
    if (client == nullptr && err == ENOENT && ccp() != nullptr) {
      // A cluster the list does not know yet: read the list again, and ask the name service.
      (void)ccp()->RefreshClusters();
      (void)ccp()->LookupClusterInDns(cluster);
      client = connectCluster(cluster, &err);
    }
    // A failure that left no error number is reported as EIO, so that it cannot pass for a
    // success.
    if (client == nullptr) return Fail(err != 0 ? err : EIO);
    hdfsFS handle = GetFSFromClient(client, nullptr, kNoUid);
    if (handle == nullptr) return Fail(EINVAL);
    // Optional for the caller, and written only once there is a handle.
    if (clusterid != nullptr) *clusterid = client->clusterId();
    client->SetFuseClient(true);
    client->StopCachingNames();
    // One hour. The call names no client, so it is not bound to this cluster's connection.
    SetExpireCidCacheInSecs(3600);
    ExportTraceProgram();
    // The daemon sets the user of each request itself.
    SetFSHandleType(handle, FUSE);
    *fs = handle;
    return 0;
  });
}

int fuseRegister(hdfsFS fs, const char* fusemnt, int posixClientType, uint64_t* fsId, int* shutdown,
                 bool registerAsNfs, uint32_t /*hb_interval*/, const char* fuse_home) {
  if (fs == nullptr || fusemnt == nullptr || fsId == nullptr || shutdown == nullptr) {
    return Fail(EINVAL);
  }
  VekClient* const client = GetVekClntFromFS(fs);
  if (client == nullptr) return -1;
  return kFuseApi.Run([&]() -> int {
    // Set up by the first registration only; the language makes other threads wait for it, and
    // later calls reuse the result. It comes before the request, so the counters are in place when
    // the client registers.
    static Stats* const stats = [] {
      Stats* shared = Stats::CreateShm(Stats::GetFsrvPort(), 212872, StatsProcessIdFuse, 0666);
      if (shared == nullptr) {
        VEKT_TRACE(FuseAPI, Err, "Create/Attach to stats shared memory failed.");
        // The counters then stay private to the process.
        static NoDestructor<Stats> own;
        shared = &*own;
      }
      // Reached with the shared segment or the private counters, so the process has somewhere to
      // count in both cases.
      SetServerStats({shared, 1});
      return shared;
    }();
    (void)stats;
    return client->RegisterPosixClient({.isNfsServer = registerAsNfs,
                                        .mountPath = fusemnt,
                                        .posixClientType = posixClientType,
                                        .home = fuse_home},
                                       fsId, shutdown);
  });
}

// Only the handle is checked here; `reRegister` and `heartbeatInterval` go to the client as they
// came.
int fuseHeartbeat(hdfsFS fs, uint64_t fsId, int* reRegister, bool heartbeatAsNfs,
                  uint32_t* heartbeatInterval) {
  if (fs == nullptr) return Fail(EINVAL);
  VekClient* const client = GetVekClntFromFS(fs);
  if (client == nullptr) return -1;
  return kFuseApi.Run([&]() -> int {
    return client->PosixClientHeartbeat(fsId, reRegister, heartbeatAsNfs, heartbeatInterval);
  });
}

// Only tells whether the handle has a client. The session count is ignored here: fuseInit has set
// the limit for the whole process.
int fuseMarkClient(hdfsFS fs, uint32_t /*maxRASessions*/) {
  return GetVekClntFromFS(fs) != nullptr ? 0 : -1;
}

// Fills `list` with copies that the caller has to free. *count is -1 after a failure past the
// argument check, and otherwise the number of entries filled.
int fuseGetClusters(char** list, int num, int* count) {
  if (count == nullptr || (list == nullptr && num > 0)) return Fail(EINVAL);
  *count = -1;
  if (ccp() == nullptr) return Fail(EIO);
  return kFuseApi.Run([&]() -> int {
    std::vector<std::string> names;
    // A negative `num` counts as 0. This failure returns the positive error number itself, so a
    // caller has to test for anything but 0.
    if (ccp()->GetClusters(&names, num < 0 ? 0 : static_cast<size_t>(num)) != 0) {
      return errno != 0 ? errno : EIO;
    }
    int copied = 0;
    for (const std::string& name : names) {
      list[copied] = strdup(name.c_str());
      // Running out of memory ends the list early and is still a success: *count covers just the
      // copies made before.
      if (list[copied] == nullptr) break;
      ++copied;
    }
    *count = copied;
    return 0;
  });
}

// 1 for a member, 0 for none and -1 for a failure, so the result must not be used as a plain truth
// value. A null handle counts as no member.
int fuseIsPartOfGroup(hdfsFS fs, uid_t uid, gid_t gid) {
  if (fs == nullptr) return 0;
  VekClient* const client = GetVekClntFromFS(fs);
  if (client == nullptr) return -1;
  return kFuseApi.Run([&]() -> int { return client->IsPartOfGroup(uid, gid) ? 1 : 0; });
}

int fusePopulateUserInfo(hdfsFS fs, uid_t uid, gid_t gid, uint32_t clientIp) {
  if (fs == nullptr) return VEKT_REFUSE(kFuseApi, "Null fs");
  if (GetVekClntFromFS(fs) == nullptr) return -1;
  // The identity is kept per thread, so this has to be called on the thread that then makes the
  // request. The handle is only checked, not changed.
  VekClient::SetThreadLocalUserInfo(uid, {}, gid, {}, clientIp);
  return 0;
}

// Either output may be null. While the cluster has not told its capacity and use, the call fails
// with EIO and stores nothing.
int fuseGetDiskStatus(hdfsFS fs, uint64_t* capacity, uint64_t* used) {
  if (fs == nullptr) return VEKT_REFUSE(kFuseApi, "Null fs");
  VekClient* const client = GetVekClntFromFS(fs);
  if (client == nullptr) return -1;
  return kFuseApi.Run([&] { return ZeroOrFail(CopyDiskStatus(*client, capacity, used)); });
}

// Milliseconds in one number, not the seconds and microseconds of gettimeofday.
uint64_t get_time_of_day() { return CurrentTimeMillis(); }
