// What the library does once per process before its first client exists.
#pragma once

#include "cluster/settings/init_params.h"

struct JNIEnv_;

namespace vekt::fs {

class FCClusterConfParser;

// What it points to is needed only during start-up.
struct StartupOptions {
  // Null starts only the trace, the registry, the RPC runtime and the statistics.
  const VekClientInitParams* params = nullptr;
  int numRpcThreads = 1;  // 0: the host program runs the RPC runtime itself.
  int numListenThreads = 0;
  const char* processName = nullptr;
  const char* clusterConfPath = nullptr;  // Null: the install directory's.
  const char* coreSitePath = nullptr;
  // Serve incoming calls as the default cluster's security option says, rather than in the clear.
  bool followDefaultCluster = false;
  JNIEnv_* jniEnv = nullptr;
};

// Runs the start-up steps that have not completed yet, and returns 0 or the errno of the one that
// failed. A later call goes on from there; once all have completed, it does nothing. Thread-safe.
[[nodiscard]] int StartProcess(const StartupOptions& options);

// StartProcess as the Java entry points and VekClient::GetClient call it.
[[nodiscard]] int JavaInit(const VekClientInitParams* params, JNIEnv_* jniEnv, int numRpcThreads);

bool ProcessStarted();

// The process's cluster registry; null until the first StartProcess, even one that then fails.
FCClusterConfParser* ccp();

// Sets the time-out of a whole call, 30 to 904 seconds; a third of it goes to each attempt. 0 is
// the default of 300. Returns 0, or -1 for any other value, with errno EINVAL if it is too small.
// Start-up keeps a time-out set before it; after 0 it applies the site file's, as without a call.
int SetRpcTimeoutSec(int seconds);

}  // namespace vekt::fs
