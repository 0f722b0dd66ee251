/*
 * Brings the process up by running a fixed table of steps under one mutex, with a counter that
 * remembers how far it got. Each step takes the same options and reports 0 or an error; a failure
 * stops the loop with the counter still at that step, so the next call tries it again. The order
 * of the table matters, since later steps use what earlier ones set up. The RPC time-out may also
 * be set from outside, before or after start-up, and a flag records that choice so that the steps
 * do not overwrite it.
 */
#include "client/process_startup.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <mutex>

#include "base/clock.h"
#include "base/stats.h"
#include "client/cluster_conf_parser.h"
#include "client/debug_program.h"
#include "cluster/call/client_stats.h"
#include "cluster/settings/client_tracing.h"
#include "cluster/settings/config_paths.h"
#include "cluster/settings/host_info.h"
#include "cluster/settings/java_vm.h"
#include "cluster/settings/settings.h"
#include "dispatch/task_executor.h"
#include "dispatch/thread_pool.h"
#include "file/data/data_path.h"
#include "file/handle/ra_runner.h"
#include "hsm/hsm_client.h"
#include "rdma/hooks/server_helper.h"
#include "rpc/binding/binding_settings.h"
#include "rpc/front/rpc_thr.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

using Options = const StartupOptions&;

constexpr int kDefaultRpcTimeoutSeconds = 300;
constexpr int kMinRpcTimeoutSeconds = 30;
constexpr int kMaxRpcTimeoutSeconds = 904;
constexpr int kMaxBindAttempts = 300;
constexpr int kDataExecutorThreads = 2;

constinit std::atomic<FCClusterConfParser*> g_registry = nullptr;
// A time-out that the program has set outranks the default and the site file's.
constinit std::atomic<bool> g_rpcTimeoutChosen = false;

// Converts the time-out of a whole call into that of one attempt, keeping 2 seconds back: 300
// gives (300 - 2) / 3 = 99, 30 gives 9 and 904 gives 300. A refused value, negative ones included,
// leaves the current setting as it was.
int ApplyRpcTimeout(int seconds) {
  if (seconds == 0) seconds = kDefaultRpcTimeoutSeconds;
  if (seconds > kMaxRpcTimeoutSeconds) return -1;
  if (seconds < kMinRpcTimeoutSeconds) {
    fprintf(stderr, "seconds should be either 0 or >= %d \n", kMinRpcTimeoutSeconds);
    errno = EINVAL;
    return -1;
  }
  BindingSettings::SetTimeoutSeconds((seconds - 2) / 3);
  return 0;
}

// A trace that cannot open its file goes to standard error, which is no reason to fail.
int StartTrace(Options) {
  InitGT();
  return 0;
}

int ReadClusterList(Options options) {
  // StartRpcRuntime reads the registry through ccp(), so this step has to come before it. It
  // reports no failure and is therefore not run a second time, which would replace a registry
  // already in use.
  g_registry = new FCClusterConfParser(
      {.clusterConfPath = options.clusterConfPath, .coreSitePath = options.coreSitePath});
  SetProcessClusterRegistry(g_registry);
  // A client reads its cluster's ZIVU nodes again from the same file when that file changes.
  if (options.clusterConfPath != nullptr) SetActiveClusterConfFile(options.clusterConfPath);
  return 0;
}

int StartRpcRuntime(Options options) {
  // This precedes the early return because a host program that runs the RPC runtime itself still
  // needs the time-out set.
  if (!g_rpcTimeoutChosen) (void)ApplyRpcTimeout(kDefaultRpcTimeoutSeconds);
  if (options.numRpcThreads == 0) return 0;
  // The debug tool needs a thread that listens. If the caller asked for none, one is started for
  // it.
  const bool servesDebugTool = options.numListenThreads == 0 && ClientDebugToolEnabled();
  const RpcStartOptions rpc{
      .processName = options.processName,
      .clusterName = options.followDefaultCluster ? ccp()->GetDefaultClusterName() : nullptr,
      .numThreads = servesDebugTool ? 1 : options.numListenThreads,
      .forceDisableVmSplice = true,
      .isClient = true};
  const bool retries = options.params != nullptr && options.params->bindRetries;
  // RDMA is on only where the settings turn it on, and then VEKT_RDMA_SUPPORT decides.
  const bool rdma = options.params != nullptr && !options.params->disableRdmaTransport;

  if (rdma) InitRdmaHelper(/*useStdErrForTrace=*/false);
  int result = RpcThr::Initialize(options.numRpcThreads, rpc);
  // Only an address in use is worth waiting for, and only if the parameters ask for it. The first
  // call above counts as one attempt, so the loop adds at most 299, one second apart. StartProcess
  // holds its mutex meanwhile, so other threads that are starting the process wait as long.
  for (int attempt = 1; result == -EADDRINUSE && retries && attempt < kMaxBindAttempts; ++attempt) {
    SleepFor(std::chrono::seconds(1));
    if (rdma) InitRdmaHelper(/*useStdErrForTrace=*/false);
    result = RpcThr::Initialize(options.numRpcThreads, rpc);
  }
  if (result >= 0) return 0;
  fprintf(stderr, "Failed to initialize Rpc, error %s(%d)\n", STRERROR(result), result);
  VEKT_TRACE(Client, Err, "common_init: failed with err: %d", result);
  return -result;
}

int FindClientIds(Options) {
  IpAddr ip;
  RpcThr::GetLocalIpAddresses(&ip, 1);
  SetClientAddress(ip);
  return 0;
}

// From here on the security core takes the metadata service's key from the key store, which
// answers "disabled" on a node without one.
int InstallKeySource(Options) {
  InstallHsmKeySource();
  return 0;
}

int StartStatistics(Options) {
  InitClientStats();
  ClientStats& counters = ClientCounters();
  VektThreadPool::SetQueueCounters(reinterpret_cast<uint64_t*>(&counters.thrpoolsize),
                                   reinterpret_cast<uint64_t*>(&counters.highprithrpoolsize));
  return 0;
}

int ApplySettings(Options options) {
  SetTracing(options.params->allTrace);
  ApplyInitParams(*options.params);
  return 0;
}

int ApplyRpcTimeouts(Options options) {
  const VekClientInitParams& params = *options.params;
  // A value below 30, such as 0, leaves the default that StartRpcRuntime applied. So does one
  // above 904, which ApplyRpcTimeout refuses; its result is dropped, as a bad setting is no reason
  // to fail.
  if (params.rpcTimeoutSec >= kMinRpcTimeoutSeconds && !g_rpcTimeoutChosen) {
    (void)ApplyRpcTimeout(params.rpcTimeoutSec);
  }
  VEKT_TRACE(Client, Debug, "connect timeout value : %d", params.connectTimeout);
  if (params.connectTimeout > 0) BindingSettings::SetConnectTimeoutMillis(params.connectTimeout);
  if (params.bindingInactiveThreshold != 0) {
    BindingSettings::SetBindingInactiveThreshold(params.bindingInactiveThreshold);
  }
  VEKT_TRACE(Client, Debug, "binding inactive threshold seconds : requested %d actual %d",
             params.bindingInactiveThreshold, BindingSettings::BindingInactiveThreshold() / 10);
  return 0;
}

// Without parameters there is no segment.
int StartDataPath(Options options) {
  VekClientInitParams defaults;
  defaults.memPoolSize = 0;
  return DataPath::StartDataPath(options.params != nullptr ? *options.params : defaults);
}

int StartReadAhead(Options options) {
  return g_RARunner().init(options.params->NumReadAheadThreads());
}

int StartAsyncDataThreads(Options) {
  if (!g_settings.useAsyncDataProcs) return 0;
  if (const int err = VektThreadPool::Init()) return err;
  return AsyncTaskExecutor::Init(kDataExecutorThreads);
}

enum class When { kAlways, kWithParams };

// A step returns 0 or an errno. One that fails must leave things so that it can be run again.
struct ProcessStep {
  When when;
  int (*run)(Options);
};

// g_stepsDone is an index into this table, so the position of a step is also its place in the
// progress of start-up.
constexpr ProcessStep kProcessSteps[] = {
    {When::kAlways, StartTrace},
    {When::kAlways, ReadClusterList},
    {When::kAlways, StartRpcRuntime},
    {When::kAlways, FindClientIds},
    {When::kAlways, StartStatistics},
    {When::kAlways, InstallKeySource},
    {When::kWithParams, ApplySettings},
    {When::kWithParams, ApplyRpcTimeouts},
    // The process-wide pools and threads of each area, which may read g_settings.
    {When::kAlways, StartDataPath},
    {When::kWithParams, StartReadAhead},
    {When::kWithParams, StartAsyncDataThreads},
};

constinit std::mutex g_startupMutex;
constinit std::atomic<size_t> g_stepsDone = 0;  // Written under g_startupMutex.

}  // namespace

int StartProcess(const StartupOptions& options) {
  // This comes before the early return, so a caller's JNI environment is passed on even if the
  // process was started earlier without one.
  InitGlobalJVM(options.jniEnv);
  if (ProcessStarted()) return 0;
  std::lock_guard lock(g_startupMutex);
  // The condition is tested again under the lock, as another thread may have finished the work
  // while this one waited. If step 2 fails, the counter stays at 2 and the next call begins there.
  // `continue` still advances the counter: a step skipped for lack of parameters counts as done,
  // and a later call that has parameters does not run it.
  for (; !ProcessStarted(); ++g_stepsDone) {
    const ProcessStep& step = kProcessSteps[g_stepsDone];
    if (step.when == When::kWithParams && options.params == nullptr) continue;
    if (const int err = step.run(options)) return err < 0 ? -err : err;
  }
  VEKT_TRACE(Client, Debug, "JavaInit: succeeded");
  return 0;
}

int JavaInit(const VekClientInitParams* params, JNIEnv_* jniEnv, int numRpcThreads) {
  return StartProcess({.params = params, .numRpcThreads = numRpcThreads, .jniEnv = jniEnv});
}

bool ProcessStarted() { return g_stepsDone == std::size(kProcessSteps); }

FCClusterConfParser* ccp() { return g_registry; }

int SetRpcTimeoutSec(int seconds) {
  const int result = ApplyRpcTimeout(seconds);
  // A refused value leaves the earlier choice in force. After 60 the flag is set and both start-up
  // steps leave the time-out alone; after 0 it is cleared, so they apply the default and then the
  // parameters' value.
  if (result == 0) g_rpcTimeoutChosen = seconds != 0;
  return result;
}

}  // namespace vekt::fs
