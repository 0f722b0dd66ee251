// The executor, file-system handles, and the conversions of the server's records.
#include <cerrno>
#include <string>

#include "api/embed/entries.h"
#include "api/embed/handles.h"
#include "api/embed/prologue.h"
#include "base/strings.h"
#include "client/connect.h"
#include "client/paths/path_names.h"
#include "client/vek_client.h"
#include "dispatch/task_executor.h"
#include "dispatch/thread_pool.h"
#include "dispatch/work_area/corra_timer.h"
#include "proto/common.pb.h"

namespace vekt::fs {
namespace {

constexpr int kMaxGroups = 16;
constexpr std::string_view kClusterPrefix = "/vekt/";

int ConnectForHandle(const std::string& name, bool hasName, bool isCorra, uint64_t* fs) {
  int err = 0;
  VekClient* client = nullptr;
  if (hasName && !name.empty() && !EqualsIgnoreCase(name, "default")) {
    client = connectCluster(name.c_str(), isCorra, &err);
  } else {
    client = GetClientFromPath("/", nullptr, isCorra, &err);
  }
  if (client == nullptr) return err != 0 ? err : ENOENT;
  if (err = VektThreadPool::Init(); err != 0) return err;
  EmbedHandles::AddClient(client);
  *fs = reinterpret_cast<uintptr_t>(client);
  if (isCorra) CorraTimerInit(*client, /*directTieredReads=*/false);
  return 0;
}

// Connecting may wait for the cluster, so it runs on the executor and calls back there.
Async GetFileSystemOp(std::string name, bool hasName, bool isCorra, uint64_t* fs) {
  co_return co_await EndOnExecutor([&] { return ConnectForHandle(name, hasName, isCorra, fs); });
}

}  // namespace

int fsAsyncInit(int numPoolThreads) { return AsyncTaskExecutor::Init(numPoolThreads); }

void GetFileSystem(const char* clusterName, bool isCorra, uint64_t* fs, CallbackFunc* cb,
                   void* cbArg) {
  if (cb == nullptr || fs == nullptr) return Refuse("GetFileSystem", EINVAL, cb, cbArg);
  if (const int err = ExecutorRuns(); err != 0) return Refuse("GetFileSystem", err, cb, cbArg);
  Guarded(Reply::kErrorNumber, cb, cbArg, [&] {
    std::string name = clusterName != nullptr ? clusterName : "";
    Start(GetFileSystemOp(std::move(name), clusterName != nullptr, isCorra, fs), cb, cbArg,
          WAPool::kCount);
  });
}

void ConvertToFidMsg(FidMsg& fidMsg, const Fid& fid) { fid.CopyTo(&fidMsg); }

void CreateCredentials(const Creds& creds, CredentialsMsg& credsMsg) {
  credsMsg.Clear();
  credsMsg.set_uid(creds.uid);
  const int groups = creds.numGroups < kMaxGroups ? creds.numGroups : kMaxGroups;
  for (int i = 0; i < groups; ++i) credsMsg.add_gids(creds.gids[i]);
}

VekClient* GetClientFromPath(const char* uri, const char** newPath, bool isCorra, int* err) {
  int ignored = 0;
  if (err == nullptr) err = &ignored;
  *err = EINVAL;
  if (uri == nullptr || uri[0] != '/') return nullptr;
  bool pathHasCluster = false;
  const std::string name = parseClusterName(uri, &pathHasCluster);
  if (name.empty()) return nullptr;
  VekClient* client = connectCluster(name.c_str(), isCorra, err);
  if (client == nullptr) {
    if (*err == 0) *err = ENOENT;
    return nullptr;
  }
  if (pathHasCluster && newPath != nullptr) *newPath = uri + kClusterPrefix.size() + name.size();
  *err = 0;
  return client;
}

}  // namespace vekt::fs
